// The relauncher program (`quarn-sync-relauncher`): it waits for the process it was started for to
// end, then starts the client again with the given arguments, and ends without waiting for it.
//
//   quarn-sync-relauncher [do_not_wait_for_message | restart_minimized] --wait-fd N
//                         [--timeout SECONDS] -- PROGRAM [ARGUMENT...]
//
// `--wait-fd` names an inherited pidfd of the process to wait for (the client hands itself over
// so, which no reuse of its process id can confuse). "restart_minimized" starts the client with its
// window hidden (without -x/--maximized); "do_not_wait_for_message", the default, starts it as
// given. A process that has not ended within the timeout (120 s by default) is left alone and
// nothing is started: a second client would only find the first one still running.
//
// Exit codes: 0 the client was started; 1 the wait gave up or the client could not be started;
// 2 a malformed command line. Messages go to standard error, prefixed with the program's name.
// Single-threaded.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn {

class RelauncherUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RelaunchRequest {
  bool restart_minimized = false;
  int wait_fd = -1;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::vector<std::string> program_and_arguments;
};

// Parses the relauncher's arguments (without its own name); throws RelauncherUsageError.
RelaunchRequest parse_relauncher_arguments(const std::vector<std::string>& arguments);

// Waits and starts the client; the program's exit code.
int run_relauncher(const RelaunchRequest& request);

// The whole program: parse, then run.
int relauncher_main(int argc, char** argv);

}  // namespace quarn
