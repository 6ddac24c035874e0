// The last step of every way out of the process: show what the shutdown action asks for, then end
// the process at once with the action's exit code.
//
//   SyncAppTerminator::terminate(ShutdownAction::PROMPT_TO_UPLOAD_LOGS, title, text);   // never returns
//
// What the action shows goes to the shutdown reporter: the crash report that offers to upload the
// logs, or the explanation of a system issue. Until the user interface installs its own, the
// reporter writes both to the process's original standard error. Whatever the reporter does, even
// when it throws, the terminator logs "Terminating Sync App Delegate.  Goodbye.", closes in order
// the databases no thread is using (an orderly end only), writes out every log handler and ends the
// process with `_exit`, running no further clean-up of the runtime (no
// static destructors, no handlers of atexit), so that the other threads never see the program torn
// down under them.
//
// Threads: `terminate` may be called on any thread and ends the process from it; the reporter is
// swapped under a mutex and called outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/shutdown_action.h"

namespace quarn {

// Shows what a shutdown action asks for, on the calling thread (a dialog waits for the user).
class ShutdownReporter {
 public:
  virtual ~ShutdownReporter() = default;
  // The crash report: "{app} quit unexpectedly" with the reason, and the offer to upload the logs.
  virtual void report_crash(const std::string& title, const std::string& message) = 0;
  // The explanation of a known problem of the user's system.
  virtual void explain_system_issue(const std::string& title, const std::string& message) = 0;
};

// The reporter of a process without a user interface: both reports on the original standard error.
class ConsoleShutdownReporter final : public ShutdownReporter {
 public:
  void report_crash(const std::string& title, const std::string& message) override;
  void explain_system_issue(const std::string& title, const std::string& message) override;
};

class SyncAppTerminator {
 public:
  SyncAppTerminator() = delete;

  // Runs the action's report, then ends the process with its exit code. Never returns.
  [[noreturn]] static void terminate(std::string_view shutdown_action = ShutdownAction::NONE,
                                     const std::string& title = {}, const std::string& message = {});

  // The exit code of an orderly end (the actions with exit code 0) from now on: a command-line run
  // that ends on a restart request says so to whoever started it.
  static void set_orderly_exit_code(int exit_code);

  // The reporter that `terminate` uses from now on; null restores the console reporter.
  static void set_reporter(std::shared_ptr<ShutdownReporter> reporter);

 private:
  [[noreturn]] static void terminate_process(std::string_view shutdown_action);
};

}  // namespace quarn
