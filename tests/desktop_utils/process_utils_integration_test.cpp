#include "desktop_utils/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "os/process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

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
