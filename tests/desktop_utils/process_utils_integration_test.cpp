#include "desktop_utils/process_utils.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os/process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Ends and reaps the processes of one test, also when the test stops early.
struct ProcessesOfTheTest {
  pid_t killer = 0;
  pid_t newcomer = 0;
  ProcessesOfTheTest() = default;
  ProcessesOfTheTest(const ProcessesOfTheTest&) = delete;
  ProcessesOfTheTest& operator=(const ProcessesOfTheTest&) = delete;
  ~ProcessesOfTheTest() {
    for (pid_t pid : {killer, newcomer}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A new child of this process under a chosen process id (clone3 with set_tid, which needs the
// checkpoint/restore capability); it only waits for signals. -errno when the id cannot be given.
pid_t child_with_pid(pid_t pid) {
  pid_t wanted[1] = {pid};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    for (;;) ::pause();
  }
  return child > 0 ? static_cast<pid_t>(child) : -errno;
}

TEST(ProcessUtils, AProcessIdTakenOverAfterTheFirstWaitIsNeverSignalled) {
  // kill_after_wait runs in a traced fork of this process. When its first wait for the target has
  // run out (the exit of a poll that timed out), the target ends and is reaped, and a new process
  // is given the target's id before kill_after_wait goes on: it must signal no one but the target.
  os::ChildProcess target = os::spawn_process({"sleep", "60"});
  const pid_t target_pid = target.pid();
  ProcessesOfTheTest processes;
  const pid_t killer = ::fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(kill_after_wait(target_pid, 0.2s) ? 0 : 1);
  }
  processes.killer = killer;
  int status = 0;
  ASSERT_EQ(::waitpid(killer, &status, 0), killer);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, killer, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);

  bool taken_over = false;
  int clone_error = 0;
  std::uint64_t last_call = 0;
  int pass_signal = 0;
  while (true) {
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, killer, nullptr, pass_signal), 0);
    pass_signal = 0;
    ASSERT_EQ(::waitpid(killer, &status, 0), killer);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, killer, sizeof info, &info), 0);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) last_call = info.entry.nr;
    const bool poll_timed_out = info.op == PTRACE_SYSCALL_INFO_EXIT && info.exit.rval == 0 &&
                                (last_call == SYS_poll || last_call == SYS_ppoll);
    if (poll_timed_out && !taken_over) {
      taken_over = true;
      ASSERT_TRUE(target.handle().send_signal(SIGKILL));
      ASSERT_TRUE(target.wait(10s));
      const pid_t newcomer = child_with_pid(target_pid);
      if (newcomer > 0) processes.newcomer = newcomer;
      clone_error = newcomer > 0 ? 0 : -newcomer;
    }
  }
  processes.killer = 0;  // reaped
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "kill_after_wait reports the target gone";
  ASSERT_TRUE(taken_over) << "the first wait never ran out";
  if (processes.newcomer == 0) GTEST_SKIP() << "a process id cannot be chosen here (clone3 set_tid: errno " << clone_error << ")";
  EXPECT_EQ(processes.newcomer, target_pid);
  const pid_t ended = ::waitpid(processes.newcomer, nullptr, WNOHANG);
  if (ended == processes.newcomer) processes.newcomer = 0;  // reaped: its id is free again
  EXPECT_EQ(ended, 0) << "the process now under the id was signalled";
}

TEST(ProcessUtils, ChildThatIgnoresTerminateIsKilled) {
  // SIGTERM is blocked in the child from its first instruction, so only SIGKILL can end it.
  os::ChildProcess child = os::spawn_process({"sleep", "60"}, {.blocked_signals = {SIGTERM}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kill_after_wait(child.pid(), 0.3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::optional<int> status = child.wait(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(ProcessUtils, ChildThatHonoursTerminateEndsByIt) {
  os::ChildProcess child = os::spawn_process({"sleep", "60"});
  EXPECT_FALSE(confirm_process_quits(child.pid(), 0.1s));
  EXPECT_TRUE(kill_after_wait(child.pid(), 0.5s));
  std::optional<int> status = child.wait(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(ProcessUtils, EndedOrMissingProcessesCountAsQuit) {
  os::ChildProcess child = os::spawn_process({"true"});
  EXPECT_TRUE(confirm_process_quits(child.pid(), 10s));  // a zombie has ended
  EXPECT_TRUE(kill_after_wait(child.pid(), 1s));
  ASSERT_TRUE(child.wait(10s));
  EXPECT_TRUE(confirm_process_quits(0x3ffffff0, 0s));    // beyond any pid
}

TEST(ProcessUtils, SpawnUsesAnArgumentVectorNotAShell) {
  // A shell would expand the "*" and run the "; false"; as one argument it is just a missing file.
  os::ChildProcess child = os::spawn_process({"ls", "/nonexistent-quarn-dir/*; false"}, {.discard_output = true});
  std::optional<int> status = child.wait(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);  // ls: cannot access
  EXPECT_THROW(os::spawn_process({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace quarn
