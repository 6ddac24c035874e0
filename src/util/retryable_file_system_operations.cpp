/*
 * Removal and rename each wrap one attempt in a lambda that turns a failed system call into an
 * `os::OSError`, and hand it to `run_with_retries`. The loop decides from the error's code alone
 * whether to finish, pause and try again, or let the error out. An attempt must therefore throw
 * with the original errno for retries to work.
 */
#include "util/retryable_file_system_operations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "desktop_utils/errors.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "os/os_error.h"

namespace quarn::retryable_file_system_operations {

bool is_held_by_another_process(int error_number, std::optional<int> winerror) {
  return error_number == EACCES || error_number == EBUSY || error_number == ETXTBSY ||
         winerror == os::kWinErrorSharingViolation;
}

void run_with_retries(std::string_view description, const std::function<void()>& operation, bool missing_is_success,
                      bool allowed_on_main_thread, int eacces_error_retry_count,
                      std::optional<Seconds> sleep_between_retries) {
  // With a count of 0 no pause is ever reached, so a missing duration is accepted then.
  if (eacces_error_retry_count != 0 && (!sleep_between_retries || sleep_between_retries->count() <= 0)) {
    throw ValueError("sleep_between_retries must be > 0");
  }
  // `retries` counts the failed attempts so far: with a count of 2 the operation runs at most
  // three times with two pauses, and the third failure is rethrown.
  for (int retries = 0;; ++retries) {
    try {
      operation();
      if (retries > 0) QLOG_WARNING("{:>} succeeded after {:>} attempts", description, retries);
      return;
    } catch (const os::OSError& error) {
      // This also covers a file that was held at first and had vanished by a later try.
      if (missing_is_success && error.error_number() == ENOENT) {
        QLOG_INFO("Nothing to remove as the specified file doesn't exist. {}", description);
        return;
      }
      if (!is_held_by_another_process(error.error_number(), error.winerror()) || retries >= eacces_error_retry_count) {
        throw;
      }
    }
    // Getting here means `retries` was below the count, so the count is above 0 and the check at
    // the top has made sure the duration holds a value.
    if (allowed_on_main_thread) {
      main_or_background_thread_sleep(*sleep_between_retries);
    } else {
      background_thread_sleep(*sleep_between_retries);
    }
  }
}

namespace {

std::string base_name(const std::string& sys_path) { return std::filesystem::path(sys_path).filename().string(); }

void rename_without_replacing(const std::string& old_sys_path, const std::string& new_sys_path) {
  if (::renameat2(AT_FDCWD, old_sys_path.c_str(), AT_FDCWD, new_sys_path.c_str(), RENAME_NOREPLACE) == 0) return;
  // EINVAL is the answer of a file system that doesn't know the flag, ENOSYS that of a kernel
  // without the call. Other errors, EEXIST among them, are final for this attempt.
  if (errno != EINVAL && errno != ENOSYS) os::raise_last_os_error("Cannot rename", old_sys_path);
  // A file system without no-replace renames: check first (a narrow race remains there).
  struct stat st {};
  // `lstat` doesn't follow links, so a dangling symbolic link at the destination also counts as
  // existing.
  if (::lstat(new_sys_path.c_str(), &st) == 0) os::raise_os_error(EEXIST, "Cannot rename", new_sys_path);
  if (::rename(old_sys_path.c_str(), new_sys_path.c_str()) != 0) os::raise_last_os_error("Cannot rename", old_sys_path);
}

}  // namespace

void remove_if_exists(const std::string& sys_path, bool allowed_on_main_thread, int eacces_error_retry_count,
                      std::optional<Seconds> sleep_between_retries) {
  run_with_retries(
      "Remove " + base_name(sys_path),
      [&] {
        if (::unlink(sys_path.c_str()) != 0) os::raise_last_os_error("Cannot remove", sys_path);
      },
      true, allowed_on_main_thread, eacces_error_retry_count, sleep_between_retries);
}

void rename(const std::string& old_sys_path, const std::string& new_sys_path, bool allowed_on_main_thread,
            int eacces_error_retry_count, std::optional<Seconds> sleep_between_retries) {
  // A missing source is a failure here, unlike in the removal. EEXIST doesn't count as held, so an
  // occupied destination is reported without a retry.
  run_with_retries(
      "Rename " + base_name(old_sys_path), [&] { rename_without_replacing(old_sys_path, new_sys_path); }, false,
      allowed_on_main_thread, eacces_error_retry_count, sleep_between_retries);
}

}  // namespace quarn::retryable_file_system_operations
