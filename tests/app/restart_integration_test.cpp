// A restart with real processes: the relauncher starts the client again only once the first process
// has ended, and the restarter of a running process hands that process over to the relauncher.
//
// The proof that the first process had ended is the single-instance lock: the first process holds
// it until it ends, and a client started while it is held stops at once as a second instance
// instead of running.
#include "app/sync_app_restarter.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <filesystem>

#include "app/relauncher.h"
#include "app/sync_app_notification.h"
#include "app/sync_app_terminator.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "support/death_test_dir.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/thread_test_utils.h"
#include "platform/application_lock.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::read_pipe;
using test_support::ScopedEnvironmentVariable;

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end = os::UniqueFd(fds[0]);
    write_end = os::UniqueFd(fds[1]);
  }
  os::UniqueFd read_end;
  os::UniqueFd write_end;
};

// The client runs as a packaged build with its data in `data`, so that it logs to its file only.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  test_support::DeathTestDir dir_;
  ScopedEnvironmentVariable data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnvironmentVariable env_{"SYNC_ENV", std::nullopt};
  ScopedEnvironmentVariable mode_{"SYNC_MODE", std::nullopt};
  ScopedEnvironmentVariable frozen_{"QUARN_FROZEN_BUILD", "1"};
};

TEST_F(RestartTest, TheRelauncherStartsTheClientOnlyAfterTheFirstProcessHasEnded) {
  // The first process holds the single-instance lock for as long as it lives: it alone has the
  // locked open file.
  const std::string lock_path = get_application_lock_file_sys_path();
  os::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(lock.get(), 0);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  os::ChildProcess first = os::spawn_process({"sleep", "600"}, {.passed_fds = {{lock.get(), 3}}});
  lock.reset();

  Pipe out;
  Pipe err;
  os::ChildProcess relauncher = os::spawn_process(
      {built_program_path(std::string(kRelauncherProgramName)), "do_not_wait_for_message", "--wait-fd", "3", "--",
       built_program_path("quarn-sync"), "--logs-folder", (dir_ / "logs").string()},
      {.stdout_fd = out.write_end.get(), .stderr_fd = err.write_end.get(),
       .passed_fds = {{first.handle().fd(), 3}}});
  out.write_end.reset();
  err.write_end.reset();

  const std::string waiting = read_pipe(err.read_end.get(), "to end\n");
  EXPECT_THAT(waiting, HasSubstr("waiting for process " + std::to_string(first.pid()) + " to end"));
  EXPECT_FALSE(relauncher.handle().has_exited());
  ASSERT_TRUE(first.handle().send_signal(SIGTERM));
  ASSERT_TRUE(first.wait(60s));

  // The client runs until told to stop: once it has reported, it is (it was started with the logs
  // folder of this test alone). Its standard output ends when the relauncher and it have ended.
  std::string client_output = read_pipe(out.read_end.get(), "Platform: ");
  for (const pid_t pid : test_support::processes_with_argument((dir_ / "logs").string())) ::kill(pid, SIGTERM);
  client_output += read_pipe(out.read_end.get(), "");
  const std::optional<int> status = relauncher.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string messages = waiting + read_pipe(err.read_end.get(), "");
  EXPECT_THAT(messages, HasSubstr("started " + built_program_path("quarn-sync")));
  EXPECT_THAT(messages, Not(HasSubstr("already running")));
  EXPECT_THAT(client_output, HasSubstr("Run mode: GEN4\n"));
}

TEST_F(RestartTest, TheRelauncherRefusesWhatItCannotWaitFor) {
  const std::string relauncher = built_program_path(std::string(kRelauncherProgramName));
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;
  };
  // Descriptor 0 (standard input) is no pidfd.
  const std::vector<Case> cases = {
      {{"--", "true"}, 2, "--wait-fd is required"},
      {{"--wait-fd", "3"}, 2, "the program to start is missing"},
      {{"--wait-fd", "x", "--", "true"}, 2, "--wait-fd needs a number, not 'x'"},
      {{"sometimes", "--wait-fd", "3", "--", "true"}, 2, "unknown argument 'sometimes'"},
      {{"--wait-fd", "0", "--", "true"}, 1, "descriptor 0 is not a process's pidfd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = test_support::run_program(relauncher, c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
  // "restart_minimized" starts the client with its window hidden.
  const RelaunchRequest minimized = parse_relauncher_arguments(
      {"restart_minimized", "--wait-fd", "3", "--", "/opt/q/quarn-sync", "-x", "-v", "--maximized"});
  EXPECT_EQ(minimized.program_and_arguments, (std::vector<std::string>{"/opt/q/quarn-sync", "-v"}));
}

TEST_F(RestartTest, ARestartHandsThisProcessToTheRelauncherThenShutsDown) {
  const fs::path data = dir_ / "data" / "Quarn Sync";
  // The running client: it holds the single-instance lock, and shuts down when asked to.
  EXPECT_EXIT(
      {
        if (!get_application_file_lock()) ::_exit(10);
        NotificationCenter::get_shared_instance().subscribe<RequestSyncShutdownNotification>(
            "test", [](const RequestSyncShutdownNotification& request) {
              if (!request.due_to_auto_update()) ::_exit(11);
              SyncAppTerminator::terminate();
            });
        SyncAppRestarter({.relauncher = built_program_path(std::string(kRelauncherProgramName)),
                          .program = built_program_path("quarn-sync"),
                          .arguments = {"--logs-folder", (dir_ / "logs").string()}})
            .restart();
        ::_exit(12);  // the shutdown request ended the process before
      },
      ExitedWithCode(0), "");
  // The client started again once the first had ended: it got the lock and migrated; told to stop,
  // it ends in order (an orderly end removes the lock file).
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return fs::exists(data / "last_migration_version") &&
               !test_support::processes_with_argument((dir_ / "logs").string()).empty();
      },
      120s));
  for (const pid_t pid : test_support::processes_with_argument((dir_ / "logs").string())) ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(get_application_lock_file_sys_path()); }, 120s));
}

TEST(SyncAppRestarterTest, ARelauncherThatCannotBeStartedRaisesBeforeAnyShutdownIsRequested) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto subscription = NotificationCenter::get_shared_instance().subscribe<RequestSyncShutdownNotification>(
      "test", [requests](const RequestSyncShutdownNotification&) { ++*requests; });
  SyncAppRestarter restarter({.relauncher = "/nonexistent/quarn-sync-relauncher", .program = "/bin/true"});
  EXPECT_THROW(restarter.restart(), std::system_error);
  EXPECT_EQ(*requests, 0);
  NotificationCenter::get_shared_instance().unsubscribe("test", subscription);
}

TEST(SyncAppRestarterTest, TheRelauncherIsTheOneBesideThisProgramAndGetsThePidfdAndTheClient) {
  const SyncAppRestarter restarter;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(restarter.command().relauncher, (self.parent_path() / kRelauncherProgramName).string());
  EXPECT_EQ(restarter.command().program, self.string());
  EXPECT_EQ(SyncAppRestarter::relauncher_argv({.relauncher = "/r", .program = "/p", .arguments = {"-x"}}, 3),
            (std::vector<std::string>{"/r", "do_not_wait_for_message", "--wait-fd", "3", "--", "/p", "-x"}));
}

}  // namespace
}  // namespace quarn
