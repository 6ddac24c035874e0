#include "app/cpu_limit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/frozen_build.h"
#include "os/process.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "support/machine_registry.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironmentVariable;

// Waits, bounded, for a condition that another process makes true.
bool eventually(const std::function<bool()>& condition) {
  return quarn::testing::wait_until(condition, 10s, 5ms);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// The state letter of the process (/proc/<pid>/stat: R running, S waiting, ...), or 0.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? 0 : stat[end_of_name + 2];
}

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> numbers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    numbers.insert(std::stoi(entry.path().filename().string()));
  }
  return numbers;
}

// Whether the process is gone and reaped: its pidfd reports the end and no zombie is left to wait for.
bool ended_and_reaped(const os::ProcessHandle& process) {
  if (!process.has_exited()) return false;
  return !fs::exists("/proc/" + std::to_string(process.pid()));
}

class CPULimitTest : public test_support::ConfigurationTest {
 protected:
  CPULimitTest() {
    fs::create_directories(install_);
    registry_.set_vendor_values(R"("InstallPath": ")" + install_.string() + R"(")");
  }

  // A helper in the installation folder: a script that appends its command line to "starts" (one
  // line per start, the items separated by "|"), then runs `then`.
  void install_helper(const std::string& name, const std::string& then = "exec sleep 600") {
    const fs::path script = install_ / name;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "line=\"$0\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
                          << "echo \"$line\" >> '" << starts_.string() << "'\n"
                          << then << "\n";
    fs::permissions(script, fs::perms::owner_all);
    helper_name_.emplace("client.sync_monitor_executable_name", ConfigValue(name));
  }
  std::vector<std::string> starts() const { return lines_of(starts_); }
  // Whether the helper now sleeps in `sleep` (the script has done its part). Its arguments are in
  // place only once the exec is through, descriptors closed on exec included; as it starts, `sleep`
  // opens files of its own for a moment (its locale), so only once it waits in its sleep is what it
  // holds what it was given.
  static bool sleeping(pid_t pid) {
    return command_line_of(pid) == std::vector<std::string>{"sleep", "600"} && state_of(pid) == 'S';
  }

  test_support::TempDir dir_;
  fs::path install_ = dir_ / "install";
  fs::path starts_ = dir_ / "starts";
  test_support::ScopedMachineRegistry registry_{dir_};
  ScopedEnvironmentVariable packaged_{std::string(kFrozenBuildVariable), "1"};
  std::optional<ScopedConfigurationOverride> helper_name_;
};

TEST_F(CPULimitTest, ARunFromSourcesStartsNoHelper) {
  install_helper("record-argv");
  ScopedEnvironmentVariable from_sources(std::string(kFrozenBuildVariable), "0");
  test_support::LogCapture capture;
  CPULimit limit(50ms);
  limit.start_if_allowed();
  EXPECT_EQ(limit.helper_pid(), std::nullopt);
  EXPECT_FALSE(capture.contains("starting cpulimit"));
  EXPECT_TRUE(starts().empty());
}

TEST_F(CPULimitTest, TheHelperGetsItsPathThePercentageAndOurProcessId) {
  install_helper("record-argv");
  ScopedConfigurationOverride percent("cpulimit.max_cpu", ConfigValue(40));
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec: the helper must not get it all the same
  test_support::LogCapture capture;
  CPULimit limit(50ms);
  limit.start_if_allowed();
  const std::optional<pid_t> pid = limit.helper_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return sleeping(*pid); }));

  const std::string path = (install_ / "record-argv").string();
  const std::string own_pid = std::to_string(::getpid());
  EXPECT_EQ(starts(), std::vector<std::string>{path + "|-l|40|-p|" + own_pid});
  EXPECT_EQ(CPULimit::helper_command_line(), (std::vector<std::string>{path, "-l", "40", "-p", own_pid}));
  EXPECT_TRUE(capture.contains(R"(starting cpulimit with [")" + path + R"(", "-l", "40", "-p", ")" + own_pid + R"("])"));
  EXPECT_TRUE(capture.contains("cpulimit successfully started"));
  // Nothing but the standard descriptors reached it.
  for (int number : open_descriptors(*pid)) EXPECT_LE(number, 2) << "descriptor " << number << " was inherited";
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST_F(CPULimitTest, AMissingHelperIsLoggedAndNothingIsRaised) {
  struct Case {
    const char* what;
    std::string registry;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not in the installation folder", R"({"SOFTWARE\\Quarn\\QuarnSync": {"InstallPath": ")" + install_.string() + R"("}})",
       "Exception while starting Quarn Sync Monitor : cannot start " + (install_ / "no-such-helper").string()},
      {"no installation folder known", "{}",
       "Exception while starting Quarn Sync Monitor : no-such-helper is neither in an installation folder nor on PATH"},
  };
  ScopedConfigurationOverride name("client.sync_monitor_executable_name", ConfigValue("no-such-helper"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.set(c.registry);
    test_support::LogCapture capture;
    CPULimit limit(50ms);
    limit.start_if_allowed();
    EXPECT_EQ(limit.helper_pid(), std::nullopt);
    bool logged = false;
    for (const auto& record : capture.records()) {
      if (record.level == log::Level::ERROR && record.message.starts_with(c.expected)) logged = true;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(CPULimitTest, OneHelperPerProcessWhileItRuns) {
  install_helper("record-argv");
  // The shared instance is the process's one.
  CPULimit::reset_shared_instance();
  CPULimit& shared = CPULimit::get_shared_instance();
  EXPECT_EQ(&shared, &CPULimit::get_shared_instance());

  test_support::LogCapture capture;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { shared.start_if_allowed(); });
  for (auto& caller : callers) caller.join();
  shared.start_if_allowed();
  const std::optional<pid_t> pid = shared.helper_pid();
  ASSERT_TRUE(pid.has_value());
  int started = 0;
  for (const std::string& message : capture.messages()) started += message == "cpulimit successfully started";
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(eventually([&] { return sleeping(*pid); }));
  EXPECT_EQ(starts().size(), 1u);

  // After the stop of the shutdown, no helper is started any more.
  shared.stop();
  shared.start_if_allowed();
  EXPECT_EQ(shared.helper_pid(), std::nullopt);
  EXPECT_EQ(starts().size(), 1u);
  CPULimit::reset_shared_instance();
}

TEST_F(CPULimitTest, AHelperThatEndsOnItsOwnIsReapedAndReplacedByTheNextStart) {
  install_helper("record-argv", "exit 3");
  CPULimit limit(50ms);
  limit.start_if_allowed();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !limit.helper_pid().has_value(); }));
  const std::vector<std::string> first = starts();
  limit.start_if_allowed();
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1], first[0]);
  // Neither helper is left as a zombie: no child of ours remains to be waited for.
  ASSERT_TRUE(eventually([&] {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  }));
}

TEST_F(CPULimitTest, StopEndsTheHelperAndKillsOneThatIgnoresTheRequest) {
  struct Case {
    const char* what;
    std::string then;
  };
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "exec sleep 600"},
      {"ignores SIGTERM", "trap '' TERM\nexec sleep 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_helper("record-argv", c.then);
    CPULimit limit(50ms);
    limit.start_if_allowed();
    const std::optional<pid_t> pid = limit.helper_pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(eventually([&] { return sleeping(*pid); }));
    std::optional<os::ProcessHandle> process = os::ProcessHandle::open(*pid);
    ASSERT_TRUE(process.has_value());
    limit.stop();
    EXPECT_TRUE(ended_and_reaped(*process));
    EXPECT_EQ(limit.helper_pid(), std::nullopt);
  }
}

TEST_F(CPULimitTest, DebiansCpulimitIsFoundOnPathAndStopped) {
  if (!os::find_program_on_path("cpulimit")) GTEST_SKIP() << "the cpulimit package is not installed";
  // The default setting names Debian's helper; the installation folder has none.
  CPULimit limit(2s);
  limit.start_if_allowed();
  const std::optional<pid_t> pid = limit.helper_pid();
  ASSERT_TRUE(pid.has_value());
  const std::string path = *os::find_program_on_path("cpulimit");
  // The spawn may return while the exec is still under way.
  ASSERT_TRUE(eventually([&] { return !command_line_of(*pid).empty(); }));
  EXPECT_EQ(command_line_of(*pid), (std::vector<std::string>{path, "-l", "75", "-p", std::to_string(::getpid())}));
  EXPECT_EQ(os::process_name(*pid), "cpulimit");
  std::optional<os::ProcessHandle> process = os::ProcessHandle::open(*pid);
  ASSERT_TRUE(process.has_value());
  limit.stop();
  EXPECT_TRUE(ended_and_reaped(*process));
}

}  // namespace
}  // namespace quarn
