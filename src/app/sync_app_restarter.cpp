/*
 * Builds the relauncher's command line from this process's own executable and arguments, spawns it
 * with a pidfd of this process, and posts the shutdown request last. A failure to open the pidfd
 * or to spawn throws, so the program then keeps running.
 */
#include "app/sync_app_restarter.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line_parser.h"
#include "app/sync_app_notification.h"
#include "log/log.h"
#include "os/process.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// Goes both into the `--wait-fd` argument and into the descriptor mapping of the spawn; the two
// must agree.
constexpr int kWaitFdInRelauncher = 3;

std::filesystem::path own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace

SyncAppRestarter::SyncAppRestarter() {
  const std::filesystem::path program = own_executable();
  command_.relauncher = (program.parent_path() / kRelauncherProgramName).string();
  command_.program = program.string();
  command_.arguments = arguments_for_restart(CommandLineParser::get_shared_instance().parsed_arguments());
}

std::vector<std::string> SyncAppRestarter::relauncher_argv(const RestartCommand& command, int wait_fd) {
  // With `wait_fd` 3 and the single argument `-x` this gives: relauncher, mode, `--wait-fd`, `3`,
  // `--`, program, `-x`.
  std::vector<std::string> argv{command.relauncher, command.mode, "--wait-fd", std::to_string(wait_fd), "--",
                                command.program};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  return argv;
}

void SyncAppRestarter::restart() {
  const std::vector<std::string> argv = relauncher_argv(command_, kWaitFdInRelauncher);
  QLOG_DEBUG("About to restart Quarn Sync with args: {}", fmt::join(argv, " "));
  // This process is alive while it opens its own pidfd, so the pidfd names it and nothing else.
  std::optional<os::ProcessHandle> self = os::ProcessHandle::open(::getpid());
  // Without the pidfd the relauncher would have nothing to wait on, so nothing is spawned.
  if (!self) throw std::system_error(ESRCH, std::generic_category(), "pidfd of this process");
  os::ChildProcess relauncher = os::spawn_process(
      argv, {.passed_fds = {{self->fd(), kWaitFdInRelauncher}}, .new_session = true});
  QLOG_DEBUG("Started the relauncher (pid {})", relauncher.pid());
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification(true));
}

}  // namespace quarn
