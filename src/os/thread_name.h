// The system name of the calling thread, as `ps -L`, `top -H`, debuggers and crash reports show
// it. Linux keeps 15 bytes of a thread's name; a longer name is cut on a character boundary.
//
// Free function without shared state; any thread may call it for itself.
#pragma once

#include <string_view>

namespace quarn::os {

void set_current_thread_name(std::string_view name);

}  // namespace quarn::os
