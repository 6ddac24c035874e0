/*
 * Runs one external helper process against this process's own id. start() spawns it and splits the
 * control of it in two: the reaper thread shares the ChildProcess and waits on it, while the
 * record in helper_ keeps a duplicated pidfd for signals and exit checks. start_if_allowed() may
 * be called repeatedly and replaces a helper that has ended. stop() sets stopped_ for good, so
 * later starts return without doing anything.
 */
#include "app/cpu_limit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conf/configuration.h"
#include "desktop_utils/frozen_build.h"
#include "log/log.h"
#include "os/registry.h"
#include "os/unique_fd.h"
#include "platform/file_manager/file_manager.h"
#include "sync/core/sync_thread.h"

namespace quarn {

namespace {

bool is_executable_file(const std::string& sys_path) {
  std::error_code error;
  // The error_code form turns a missing or unreadable path into false instead of an exception. The
  // regular-file test is needed because a folder can pass X_OK as well.
  return std::filesystem::is_regular_file(sys_path, error) && ::access(sys_path.c_str(), X_OK) == 0;
}

// A second pidfd of the child, so that signalling and watching it never share the reaper's.
os::ProcessHandle duplicate_handle(const os::ChildProcess& child) {
  // The close-on-exec variant keeps the copy out of programs this process starts later; 0 asks for
  // the lowest free descriptor.
  const int fd = ::fcntl(child.handle().fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot duplicate the helper's pidfd");
  std::optional<os::ProcessHandle> handle = os::ProcessHandle::adopt(os::UniqueFd(fd));
  if (!handle) throw std::system_error(EBADF, std::generic_category(), "the helper's pidfd is no pidfd");
  return std::move(*handle);
}

}  // namespace

CPULimit::CPULimit(std::chrono::milliseconds stop_wait) : stop_wait_(stop_wait) {}

CPULimit::~CPULimit() { stop(); }

std::string CPULimit::helper_sys_path() {
  const std::string name = Configuration::get_shared_instance().get_string("client.sync_monitor_executable_name");
  std::optional<std::string> installed;
  try {
    installed = FileManager::get_cpulimit_executable_file_sys_path();
  } catch (const os::RegistryError&) {
    // No installation folder in the registry: as one without the file.
  }
  if (installed && is_executable_file(*installed)) return *installed;
  if (std::optional<std::string> on_path = os::find_program_on_path(name)) return *on_path;
  if (installed) return *installed;
  throw os::OSError(ENOENT, fmt::format("{} is neither in an installation folder nor on PATH", name));
}

std::vector<std::string> CPULimit::helper_command_line() {
  const auto max_cpu = Configuration::get_shared_instance().get_int("cpulimit.max_cpu");
  return {helper_sys_path(), "-l", std::to_string(max_cpu), "-p", std::to_string(::getpid())};
}

void CPULimit::start_if_allowed() noexcept {
  try {
    if (!is_frozen_build()) return;
    std::lock_guard lock(mutex_);
    // Read under the lock in which stop() sets it, so a start racing with shutdown either records
    // its helper before stop() takes it or finds the flag set.
    if (stopped_) return;
    if (helper_ && !helper_->process.has_exited()) return;
    start();
  } catch (const std::exception& failure) {
    // Reading the setting or writing the log can throw too, and an exception leaving a noexcept
    // function would end the process.
    try {
      QLOG_ERROR("Exception while starting {:>} Monitor : {:>}",
                 Configuration::get_shared_instance().get_string("client.app_name"), failure.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void CPULimit::start() {
  // Drops the record of an ended helper first, so a failure below leaves helper_ empty and the
  // next call tries again.
  helper_.reset();
  const std::vector<std::string> arguments = helper_command_line();
  QLOG_DEBUG("starting cpulimit with {}", arguments);
  // Shared because the reaper's lambda goes on using the child after this function has returned.
  auto child = std::make_shared<os::ChildProcess>(os::spawn_process(arguments));
  os::ProcessHandle process = duplicate_handle(*child);
  auto reaper = std::make_shared<SyncThread>(
      [child] {
        try {
          // A false result just means that 24 hours passed without an exit, so the wait is
          // repeated.
          while (!child->wait(std::chrono::hours(24))) {
          }
        } catch (const std::exception& failure) {
          QLOG_WARNING("Cannot reap the cpulimit helper {}: {}", child->pid(), failure.what());
        }
      },
      "CPULimitReaper", /*daemon=*/true);
  try {
    reaper->start();
  } catch (...) {
    // Nobody would reap it: it goes now.
    process.send_signal(SIGKILL);
    child->wait(stop_wait_);
    throw;
  }
  // Recorded last, so a filled helper_ implies that its reaper was started.
  helper_.emplace(Helper{std::move(process), std::move(reaper)});
  QLOG_DEBUG("cpulimit successfully started");
}

void CPULimit::stop() noexcept {
  std::optional<Helper> helper;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taking the record out under the lock lets the waits below run without it, and a second
    // stop() finds nothing to do.
    helper.swap(helper_);
  }
  if (!helper) return;
  try {
    const os::ProcessHandle& process = helper->process;
    if (!process.has_exited()) {
      process.send_signal(SIGTERM);
      if (!process.wait_for_exit(stop_wait_)) {
        QLOG_WARNING("The cpulimit helper {} did not end on SIGTERM; killing it", process.pid());
        process.send_signal(SIGKILL);
        process.wait_for_exit(stop_wait_);
      }
    }
    // With the default of 2000 ms the two waits above take up to 4 s before the reaper is joined.
    helper->reaper->join(Seconds(stop_wait_));
  } catch (const std::exception& failure) {
    try {
      QLOG_ERROR("Cannot stop the cpulimit helper: {}", failure.what());
    } catch (...) {
    }
  }
}

std::optional<pid_t> CPULimit::helper_pid() const {
  std::lock_guard lock(mutex_);
  // An ended helper counts as none, since the system may give its pid to another process.
  if (!helper_ || helper_->process.has_exited()) return std::nullopt;
  return helper_->process.pid();
}

}  // namespace quarn
