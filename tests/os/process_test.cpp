#include "os/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using namespace std::chrono_literals;

// The descriptor numbers a process holds open (from /proc).
std::set<int> open_descriptors(pid_t pid) {
  std::set<int> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    numbers.insert(std::stoi(entry.path().filename().string()));
  }
  return numbers;
}

// A child that only sleeps, ended and reaped when the object goes.
struct SleepingChild {
  explicit SleepingChild(const SpawnOptions& options) : child(spawn_process({"sleep", "600"}, options)) {}
  ~SleepingChild() {
    child.handle().send_signal(SIGKILL);
    child.wait(10s);
  }
  ChildProcess child;
};

TEST(SpawnProcessTest, TheChildGetsTheStandardAndThePassedDescriptorsOnly) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // without O_CLOEXEC, as a careless library would open it
  int passed[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);

  struct Case {
    const char* what;
    SpawnOptions options;
    std::set<int> held;
  };
  const std::vector<Case> cases = {
      {"by default", {}, {0, 1, 2}},
      {"passing one", {.passed_fds = {{passed[0], 3}}}, {0, 1, 2, 3}},
      {"passing two", {.passed_fds = {{passed[0], 3}, {passed[1], 4}}}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Descriptors closed by the spawn's own actions are gone before the exec; a close-on-exec one
    // may still show while the exec runs, and is not looked for.
    SleepingChild sleeping(c.options);
    // The program may open a file of its own for a moment as it starts (its locale): what it holds
    // once it sleeps is what it was given.
    std::set<int> held = open_descriptors(sleeping.child.pid());
    for (int tries = 0; tries < 100 && held != c.held; ++tries) {
      ::usleep(50'000);
      held = open_descriptors(sleeping.child.pid());
    }
    EXPECT_EQ(held, c.held);
  }
  // Passed descriptors leave a gap among the child's numbers: refused, nothing started.
  EXPECT_THROW(spawn_process({"sleep", "600"}, {.passed_fds = {{passed[0], 4}}}), std::invalid_argument);
  for (int fd : {leaked[0], leaked[1], passed[0], passed[1]}) ::close(fd);
}

TEST(FindProgramOnPathTest, TheFirstExecutableFileOfAnAbsoluteFolder) {
  test_support::TempDir dir;
  auto executable = [&](const std::string& name) {
    const auto file = dir.write(name, "#!/bin/sh\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
  };
  executable("relative/tool");
  dir.write("plain/tool", "not executable");
  std::filesystem::create_directories(dir / "folder/tool");
  const std::string first = executable("first/tool");
  executable("second/tool");
  const std::string absolute = dir.path().string();
  struct Case {
    std::string path;
    std::string program;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {absolute + "/plain:" + absolute + "/folder:" + absolute + "/first:" + absolute + "/second", "tool", first},
      {"relative:" + absolute + "/second", "tool", absolute + "/second/tool"},
      {"::" + absolute + "/plain", "tool", std::nullopt},
      {absolute + "/first", "first/tool", std::nullopt},
      {absolute + "/first", "", std::nullopt},
  };
  const auto previous_folder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // the relative entry would find its tool from here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.program);
    test_support::ScopedEnvironmentVariable path("PATH", c.path);
    EXPECT_EQ(find_program_on_path(c.program), c.expected);
  }
  std::filesystem::current_path(previous_folder);
}

}  // namespace
}  // namespace quarn::os
