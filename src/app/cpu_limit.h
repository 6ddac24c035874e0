// Keeps the client's processor use at or below `cpulimit.max_cpu` percent (default 75) by starting
// a helper program that watches this process:
//
//   CPULimit::get_shared_instance().start_if_allowed();   // each time syncing starts
//   CPULimit::get_shared_instance().stop();               // at shutdown
//
// Only a packaged build (`is_frozen_build()`) starts the helper. Its command line is exactly five
// items: the helper's path, "-l", `cpulimit.max_cpu`, "-p", this process's id (the arguments of
// Debian's "cpulimit").
//
// The helper's path. The setting `client.sync_monitor_executable_name` names it ("cpulimit" on
// Linux). The installation folder's file of that name
// (`FileManager::get_cpulimit_executable_file_sys_path()`) is used when it is an executable file;
// otherwise, for a plain name, the first executable file of that name in the absolute folders of
// PATH (so an installation that ships no helper of its own uses the system's /usr/bin/cpulimit);
// otherwise the installation folder's path, whose start then fails. An installation folder that the
// registry does not name counts as one without the file.
//
// One helper per process: a call while the started helper runs does nothing; one whose helper has
// ended on its own starts a new one. The helper is started with posix_spawn, inherits no descriptor
// beyond standard input, output and error, and is not waited for: a daemon thread "CPULimitReaper"
// reaps it when it ends, so it never stays a zombie. `stop()` ends it (SIGTERM; SIGKILL when it is
// still there after `stop_wait`) and reaps it; afterwards the object starts no helper any more. The
// destructor stops too. Neither call raises: a failure to start is logged at ERROR "Exception while
// starting <application name> Monitor : <failure>" and the caller goes on.
//
// Threads: any thread may call. `mutex_` guards the helper's record and the stopped flag; it is
// never held while waiting for the helper to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/singleton.h"
#include "os/process.h"

namespace quarn {

class SyncThread;

class CPULimit final : public Singleton<CPULimit> {
 public:
  static constexpr bool explicit_init_required = false;
  static constexpr std::chrono::milliseconds DEFAULT_STOP_WAIT{2000};

  // `stop_wait`: how long `stop` waits for the helper after each signal.
  explicit CPULimit(std::chrono::milliseconds stop_wait = DEFAULT_STOP_WAIT);
  ~CPULimit();

  // Starts the helper in a packaged build unless one started here still runs, or `stop` was called.
  void start_if_allowed() noexcept;
  // Ends the started helper, if any, and reaps it; bounded by twice `stop_wait` (and the reaper's
  // end).
  void stop() noexcept;

  // The process id of the helper started here while it runs; none otherwise.
  std::optional<pid_t> helper_pid() const;

  // The command line `start_if_allowed` uses. Raises when the helper's path cannot be found out.
  static std::vector<std::string> helper_command_line();

 private:
  struct Helper {
    os::ProcessHandle process;  // a pidfd of its own: signalled and watched here, reaped by the reaper
    std::shared_ptr<SyncThread> reaper;
  };

  static std::string helper_sys_path();
  void start();  // under mutex_; raises

  const std::chrono::milliseconds stop_wait_;
  mutable std::mutex mutex_;
  std::optional<Helper> helper_;  // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_
};

}  // namespace quarn
