/*
 * Each function keeps its text in a local static, so the platform is asked once and the processor
 * text builds on the cached hardware type.
 */
#include "util/platform_utils.h"

#include "desktop_utils/os_utils.h"
#include "os/system_info.h"

namespace quarn::platform_utils {

std::string get_hardware_type() {
  static const std::string type = [] {
    if (auto description = os::read_processor_description()) return *description;
    return os::read_uname().machine;
  }();
  return type;
}

std::string get_processor_string() {
  static const std::string text = get_hardware_type() + "/" + (is_64_bit() ? "64bit" : "32bit");
  return text;
}

}  // namespace quarn::platform_utils
