// The processor identifier, as the Windows build's platform utilities report it; on Linux the
// processor description of /proc/cpuinfo (util/platform_utils). Any thread.
#pragma once

#include <string>

namespace quarn::win_platform_utils {

std::string get_hardware_type();

}  // namespace quarn::win_platform_utils
