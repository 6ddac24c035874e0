// The program's description of the processor it runs on, as the User-Agent and the start-up log show
// it: the hardware type, "/", and the pointer width of the running process ("64bit" or "32bit").
//
// The library's `quarn::get_processor_string()` (desktop_utils/os_utils) names the architecture word
// instead; these live in their own namespace so that the two never meet. Worked out once per process;
// any thread may call.
#pragma once

#include <string>

namespace quarn::platform_utils {

// The processor as the platform reports it: on Linux the description in /proc/cpuinfo, or the
// machine word of uname when it names none.
std::string get_hardware_type();

// "Intel(R) Xeon(R) CPU @ 2.20GHz/64bit".
std::string get_processor_string();

}  // namespace quarn::platform_utils
