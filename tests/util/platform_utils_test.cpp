/*
 * Checks that the processor string joins the hardware type, a slash and the pointer width of this
 * build.
 */
#include "util/platform_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/system_info.h"

namespace quarn {
namespace {

TEST(PlatformUtilsTest, ProcessorStringIsHardwareTypeAndProcessWidth) {
  const std::string hardware = platform_utils::get_hardware_type();
  EXPECT_FALSE(hardware.empty());
  // Where the system gives no description, only the non-empty check above applies.
  if (const auto description = os::read_processor_description()) {
    EXPECT_EQ(hardware, *description);
  }
  const std::string width = sizeof(void*) == 8 ? "64bit" : "32bit";
  EXPECT_EQ(platform_utils::get_processor_string(), hardware + "/" + width);
}

}  // namespace
}  // namespace quarn
