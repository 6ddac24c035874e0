/*
 * Starts a program once another process has ended. relauncher_main turns the command line into a
 * RelaunchRequest and passes it to run_relauncher, which waits on the inherited pidfd, marks the
 * descriptors from 3 up close-on-exec and spawns the program. A malformed command line leaves the
 * parser as RelauncherUsageError and becomes exit code 2; a wait that gives up or a start that
 * fails becomes 1.
 */
#include "app/relauncher.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "os/process.h"
#include "os/unique_fd.h"

namespace quarn {
namespace {

constexpr std::string_view kName = "quarn-sync-relauncher";

constexpr std::string_view kUsage =
    "usage: quarn-sync-relauncher [do_not_wait_for_message | restart_minimized] --wait-fd N [--timeout SECONDS]\n"
    "                             -- PROGRAM [ARGUMENT...]\n"
    "Waits for the process whose pidfd is descriptor N to end, then starts PROGRAM with the arguments\n"
    "(restart_minimized: without -x/--maximized) and ends without waiting for it.\n";

void say(const std::string& text) { std::fputs(fmt::format("{}: {}\n", kName, text).c_str(), stderr); }

// Accepts a whole non-negative decimal number: "12s" stops before its end, "-1" is below zero and
// a value too big for long long sets the error, so each of these is refused.
long long number(const std::string& option, const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw RelauncherUsageError(fmt::format("{} needs a number, not '{}'", option, text));
  }
  return value;
}

}  // namespace

RelaunchRequest parse_relauncher_arguments(const std::vector<std::string>& arguments) {
  RelaunchRequest request;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    // Stepping i here makes the loop's own ++i pass over the value: in "--wait-fd 5 -- app" it
    // goes from 0 to 1 here and then to 2, the "--", in the loop.
    auto value = [&]() -> const std::string& {
      if (i + 1 == arguments.size()) throw RelauncherUsageError(argument + " needs a value");
      return arguments[++i];
    };
    if (argument == "do_not_wait_for_message") {
      request.restart_minimized = false;
    } else if (argument == "restart_minimized") {
      request.restart_minimized = true;
    } else if (argument == "--wait-fd") {
      // The cap comes before the cast to int, so a huge number cannot wrap round to a small valid
      // descriptor: 4294967299 becomes 1048576 and not 3.
      request.wait_fd = static_cast<int>(std::min<long long>(number(argument, value()), 1 << 20));
    } else if (argument == "--timeout") {
      request.timeout = std::chrono::seconds(number(argument, value()));
    } else {
      throw RelauncherUsageError(fmt::format("unknown argument '{}'", argument));
    }
  }
  request.program_and_arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (request.wait_fd < 0) throw RelauncherUsageError("--wait-fd is required");
  if (request.program_and_arguments.empty()) throw RelauncherUsageError("the program to start is missing");
  if (request.restart_minimized) {
    auto& argv = request.program_and_arguments;
    // The program's own name at index 0 is kept, and begin() + 1 is valid because the list was
    // just found not empty.
    argv.erase(std::remove_if(argv.begin() + 1, argv.end(),
                              [](const std::string& a) { return a == "-x" || a == "--maximized"; }),
               argv.end());
  }
  return request;
}

int run_relauncher(const RelaunchRequest& request) {
  std::optional<os::ProcessHandle> process = os::ProcessHandle::adopt(os::UniqueFd(request.wait_fd));
  if (!process) {
    say(fmt::format("descriptor {} is not a process's pidfd", request.wait_fd));
    return 1;
  }
  say(fmt::format("waiting for process {} to end", process->pid()));
  if (!process->wait_for_exit(request.timeout)) {
    say(fmt::format("process {} did not end within {} s; nothing is started", process->pid(),
                    std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count()));
    return 1;
  }
  // The client gets nothing of this process but its standard descriptors.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The descriptors were marked and not closed, so they stay usable here and vanish only in the
  // client when it executes.
  try {
    os::ChildProcess client = os::spawn_process(request.program_and_arguments);
    say(fmt::format("started {} (pid {})", request.program_and_arguments.front(), client.pid()));
  } catch (const std::exception& error) {
    say(fmt::format("cannot start {}: {}", request.program_and_arguments.front(), error.what()));
    return 1;
  }
  return 0;
}

int relauncher_main(int argc, char** argv) {
  try {
    const RelaunchRequest request = parse_relauncher_arguments(std::vector<std::string>(argv + 1, argv + argc));
    return run_relauncher(request);
  } catch (const RelauncherUsageError& error) {
    say(error.what());
    // data() ends in a zero byte here because kUsage views a whole string literal.
    std::fputs(kUsage.data(), stderr);
    return 2;
  } catch (const std::exception& error) {
    say(error.what());
    return 1;
  }
}

}  // namespace quarn
