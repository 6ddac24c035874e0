// Starts the program anew: the relauncher (`quarn-sync-relauncher`, installed beside the program)
// is started for this process, then the orderly shutdown is requested; once this process has
// ended, the relauncher starts the program again with the arguments it was given.
//
//   SyncAppRestarter().restart();   // returns after requesting the shutdown
//
// This process is handed to the relauncher as a pidfd (its descriptor 3), so the relauncher waits
// for exactly this process, whatever becomes of its id. The relauncher is started with posix_spawn
// and an argument vector, in a session of its own, with no other descriptor of this process.
//
// Threads: any thread may restart; the object is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

inline constexpr std::string_view kRelauncherProgramName = "quarn-sync-relauncher";

// What the relauncher is asked to do: `mode` is "do_not_wait_for_message" (start the program again
// once this process has ended) or "restart_minimized" (the same, with the window hidden).
struct RestartCommand {
  std::string relauncher;
  std::string program;
  std::vector<std::string> arguments;
  std::string mode = "do_not_wait_for_message";
};

class SyncAppRestarter {
 public:
  // This program: the relauncher beside this executable, this executable, and the arguments the
  // user started it with (arguments_for_restart of the parsed command line).
  SyncAppRestarter();
  explicit SyncAppRestarter(RestartCommand command) : command_(std::move(command)) {}

  // Starts the relauncher (throws std::system_error when it cannot be started, before any shutdown
  // is requested), then posts RequestSyncShutdownNotification with `due_to_auto_update` true.
  void restart();

  const RestartCommand& command() const { return command_; }

  // The relauncher's argument vector for a pidfd of the process to wait for at `wait_fd`.
  static std::vector<std::string> relauncher_argv(const RestartCommand& command, int wait_fd);

 private:
  RestartCommand command_;
};

}  // namespace quarn
