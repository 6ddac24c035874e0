// The quarn-sync program as a process: its installed layout, and writes to a pipe whose reader
// has gone.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "os/process.h"
#include "os/unique_fd.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::run_program;
using test_support::ScopedEnvironmentVariable;
using test_support::TempDir;
using test_support::read_file;
using namespace std::chrono_literals;

// The cmake that configured the build tree the tests run from.
std::string cmake_of_the_build(const std::string& binary_dir) {
  std::ifstream cache(binary_dir + "/CMakeCache.txt");
  const std::string key = "CMAKE_COMMAND:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "cmake";
}

// A developer's build writes its warnings to standard output too; "-ps 0" gives one at every start.
const std::regex kConsoleLogLine(R"(\d+ WARNING +MainThread +\S+ +The profile snapshot period must be at least 1 s)");

TEST(InstalledProgramTest, AMovedInstallationRunsAsThePackagedBuild) {
  TempDir dir;
  const char* binary_dir = std::getenv("QUARN_TEST_BINARY_DIR");
  ASSERT_NE(binary_dir, nullptr);
  auto install = run_program(cmake_of_the_build(binary_dir), {"--install", binary_dir, "--prefix", "/opt/quarn-sync"},
                             {{"DESTDIR", (dir / "stage").string()}});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const fs::path staged = dir / "stage/opt/quarn-sync";
  ASSERT_TRUE(fs::is_regular_file(staged / "bin/quarn-sync")) << install.out;
  ASSERT_TRUE(fs::is_regular_file(staged / "bin/quarn-sync.installed")) << install.out;

  // Neither the prefix nor the place matters: only the layout does.
  fs::create_directories(dir / "moved");
  fs::rename(staged, dir / "moved/elsewhere");
  const std::string program = (dir / "moved/elsewhere/bin/quarn-sync").string();
  const auto run = [&](std::optional<std::string> frozen) {
    return test_support::run_program_until_output(program, {"-ps", "0"},
                                                  {{"SYNC_ENV", std::nullopt},
                                                   {"SYNC_MODE", std::nullopt},
                                                   {"XDG_DATA_HOME", (dir / "data").string()},
                                                   {"QUARN_FROZEN_BUILD", frozen}},
                                                  "Platform: ", SIGTERM);
  };

  // Packaged: the log goes to its file only, not to standard output.
  auto packaged = run(std::nullopt);
  ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
  EXPECT_THAT(packaged.out, HasSubstr("Run mode: GEN4\n"));
  EXPECT_FALSE(std::regex_search(packaged.out, kConsoleLogLine)) << packaged.out;
  EXPECT_THAT(read_file(dir / "data/Quarn Sync/Logs/Quarn Sync-4.0.8127.log"), HasSubstr("Starting Quarn Sync"));

  // The environment still decides first.
  auto forced = run("0");
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(std::regex_search(forced.out, kConsoleLogLine)) << forced.out;

  // Without the marker the same program is a developer's build.
  fs::remove(dir / "moved/elsewhere/bin/quarn-sync.installed");
  auto unmarked = run(std::nullopt);
  ASSERT_EQ(unmarked.exit_code, 0) << unmarked.err;
  EXPECT_TRUE(std::regex_search(unmarked.out, kConsoleLogLine)) << unmarked.out;
}

TEST(BrokenPipeTest, OutputToAPipeWhoseReaderHasGoneNeverKillsTheProgram) {
  TempDir data;
  ScopedEnvironmentVariable data_home("XDG_DATA_HOME", data.path().string());
  ScopedEnvironmentVariable env("SYNC_ENV", std::nullopt);
  ScopedEnvironmentVariable mode("SYNC_MODE", std::nullopt);
  ScopedEnvironmentVariable frozen("QUARN_FROZEN_BUILD", "1");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"-lf", (data / "q.log").string()}}) {
    SCOPED_TRACE(arguments[0]);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    os::UniqueFd read_end(fds[0]);
    os::UniqueFd write_end(fds[1]);
    read_end.reset();  // nobody will read what the program prints
    std::vector<std::string> argv{built_program_path("quarn-sync")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The child starts with SIGPIPE's default action: only the program itself can ignore it.
    os::ChildProcess child = os::spawn_process(argv, {.stdout_fd = write_end.get()});
    write_end.reset();
    if (arguments[0] == "-lf") {
      // It runs until told to stop: once the application runs, it is.
      const bool running = quarn::testing::wait_until(
          [&] { return read_file(data / "q.log").find("SyncApp is starting up.") != std::string::npos; }, 120s);
      EXPECT_TRUE(running);
      child.handle().send_signal(SIGTERM);
    }
    const std::optional<int> status = child.wait(120s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace quarn
