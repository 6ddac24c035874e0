// File removal and rename that try again, a bounded number of times, while another process holds
// the file.
//
// A file counts as held when the OS error is EACCES, the Windows sharing violation, EBUSY or
// ETXTBSY. `eacces_error_retry_count` is how many more tries follow the first while the file is
// held, `sleep_between_retries` the pause between them (it must be above 0 whenever the count is
// not 0: ValueError "sleep_between_retries must be > 0"). With `allowed_on_main_thread` false the
// pauses assert that they are not on the main thread. Success after retries logs
// "{} succeeded after {} attempts"; a missing file is no failure for the removal (logged at info);
// every other failure raises the `os::OSError` at once. The rename never replaces an existing
// destination (EEXIST), as on Windows. The calling thread sleeps; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/seconds.h"

namespace quarn::retryable_file_system_operations {

void remove_if_exists(const std::string& sys_path, bool allowed_on_main_thread, int eacces_error_retry_count = 0,
                      std::optional<Seconds> sleep_between_retries = std::nullopt);

void rename(const std::string& old_sys_path, const std::string& new_sys_path, bool allowed_on_main_thread,
            int eacces_error_retry_count = 0, std::optional<Seconds> sleep_between_retries = std::nullopt);

// The retry loop itself: `operation` raises `os::OSError` on failure; `description` names it in
// the log ("Remove a.txt"). With `missing_is_success`, ENOENT ends the loop quietly.
void run_with_retries(std::string_view description, const std::function<void()>& operation, bool missing_is_success,
                      bool allowed_on_main_thread, int eacces_error_retry_count,
                      std::optional<Seconds> sleep_between_retries);

// Whether an OS error means that another process holds the file.
bool is_held_by_another_process(int error_number, std::optional<int> winerror);

}  // namespace quarn::retryable_file_system_operations
