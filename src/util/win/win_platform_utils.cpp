/*
 * Answers the hardware query by forwarding to the general platform helper.
 */
#include "util/win/win_platform_utils.h"

#include "util/platform_utils.h"

namespace quarn::win_platform_utils {

std::string get_hardware_type() { return platform_utils::get_hardware_type(); }

}  // namespace quarn::win_platform_utils
