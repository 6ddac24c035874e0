// The command line of the quarn-sync program, run as a child process: the password never reaches
// the log whatever its spelling, -ppid waits for exactly the process given, -cm stops at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/parent_process.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::run_program;
using Environment = std::map<std::string, std::optional<std::string>>;

// A file that does not exist yet reads as an empty string: the stream fails to open, so the first
// iterator already equals the end. The waiting test below relies on this when it polls a log the
// program has not created.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty optional stands for a variable that must be unset, so a password or mode set in the
// developer's shell cannot leak into a run. XDG_DATA_HOME points into the caller's temporary
// folder, so that folder has to outlive the program.
Environment packaged_build(const test_support::TempDir& data) {
  return {{"SYNC_ENV", std::nullopt},
          {"SYNC_MODE", std::nullopt},
          {"XDG_DATA_HOME", data.path().string()},
          {"QUARN_FROZEN_BUILD", "1"},
          {"QUARN_SYNC_PASSWORD", std::nullopt}};
}

TEST(CommandLineProgramTest, NoSpellingOfThePasswordReachesTheLog) {
  const std::string secret = "Zq7-hunter2-secret";
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string standard_input;
  };
  // The seventh row gives a password twice and then the secret again as a loose argument. The last
  // option wins, so "decoy" is dropped, and the stray copy belongs to no option yet must still
  // stay out of the log.
  const std::vector<Case> cases = {
      {{"-pw", secret}, {}, ""},
      {{"-pw=" + secret}, {}, ""},
      {{"--password", secret}, {}, ""},
      {{"--password=" + secret}, {}, ""},
      {{"--pas=" + secret}, {}, ""},
      {{"--passw", secret}, {}, ""},
      {{"-u", "me@example.com", "-pw", "decoy", "--pas=" + secret, secret}, {}, ""},
      {{"--password-stdin"}, {}, secret + "\n"},
      {{}, {{"QUARN_SYNC_PASSWORD", secret}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "environment" : c.arguments.front());
    test_support::TempDir data;
    const fs::path log = data / "q.log";
    std::vector<std::string> arguments = {"-v", "-lf", log.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Environment environment = packaged_build(data);
    // Assignment replaces the entry of the base environment, so the last case turns the unset
    // QUARN_SYNC_PASSWORD into the secret.
    for (const auto& [name, value] : c.environment) environment[name] = value;

    // Both programs read the password; the command-line run also tries to sign in with it.
    for (const std::string program : {"quarn-sync", "quarn-sync-cli"}) {
      SCOPED_TRACE(program);
      // Both programs write to the same path. Without the removal, the second one's checks could
      // be met by lines the first one left.
      fs::remove(log);
      test_support::RunningProgram child(built_program_path(program), arguments, environment, c.standard_input);
      // The signal is sent only after this line is out, so the start has got far enough for the
      // log to hold what is checked below.
      ASSERT_TRUE(child.wait_for_output("Platform: ")) << child.err();
      child.send_signal(SIGTERM);
      EXPECT_EQ(child.wait().exit_code, 0) << child.err();
      const std::string text = read_file(log);
      EXPECT_THAT(text, HasSubstr("Calling start_application: "));
      EXPECT_THAT(text, HasSubstr("A password is given for the direct sign-in"));  // it was read as the password
      EXPECT_THAT(text, Not(HasSubstr(secret)));
      // A fragment is searched for as well, so a log that cut or masked only part of the secret
      // would still fail.
      EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    }
  }
}

TEST(CommandLineProgramTest, AnEmptyPasswordOnStandardInputIsAClearError) {
  test_support::TempDir data;
  const ProgramResult result =
      run_program(built_program_path("quarn-sync"), {"--password-stdin", "-lf", (data / "q.log").string()},
                  packaged_build(data));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("quarn-sync: The password given is empty"));
}

TEST(CommandLineProgramTest, CompileModeStopsRightAfterLoggingTheStart) {
  test_support::TempDir data;
  const fs::path log = data / "q.log";
  const ProgramResult result =
      run_program(built_program_path("quarn-sync"), {"-cm", "-pt", "-y", "-lf", log.string()}, packaged_build(data));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("Launching Quarn Sync\n"));
  EXPECT_THAT(text, HasSubstr(std::string(80, '#')));
  EXPECT_THAT(text, HasSubstr("Application started in compile mode.  Quitting...."));
  // The stop comes before the start leaves its migration record in the data folder, which a normal
  // start must find untouched.
  EXPECT_FALSE(fs::exists(data / "Quarn Sync" / "last_migration_version"));
}

TEST(CommandLineProgramTest, TheProgramWaitsForTheParentProcessGivenThenStarts) {
  test_support::TempDir data;
  // This must be spawned before the program, because only a process older than the program is
  // accepted as its parent. Its 600 seconds outlast the 120 second deadline used below, so it does
  // not end by itself during the first wait.
  os::ChildProcess parent = os::spawn_process({"sleep", "600"});
  int out[2];
  // Close-on-exec keeps the two original descriptors from staying open in spawned programs; the
  // write end is handed over explicitly as standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  os::UniqueFd out_read(out[0]);
  os::UniqueFd out_write(out[1]);
  // A developer's build, which writes its log's warnings to standard output too.
  Environment environment = packaged_build(data);
  environment["QUARN_FROZEN_BUILD"] = "0";
  // The variables are set in the test's own environment, which the spawned program inherits, so
  // this loop has to run before the spawn.
  for (const auto& [name, value] : environment) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  os::ChildProcess program = os::spawn_process(
      {built_program_path("quarn-sync"), "-ppid", std::to_string(parent.pid()), "--logs-folder", (data / "logs").string()},
      {.stdout_fd = out_write.get()});
  ::unsetenv("QUARN_FROZEN_BUILD");
  // While the test holds a write end, the pipe never reports end of file, even after the program
  // has exited.
  out_write.reset();

  std::string output;
  // Everything read is kept and searched as a whole, so text that arrived during an earlier read
  // still counts.
  auto read_until = [&](const std::string& text) {
    output += test_support::read_pipe(out_read.get(), text);
    return output.find(text) != std::string::npos;
  };
  const fs::path log = data / "logs" / "Quarn Sync-4.0.8127.log";
  // The file is read again on each turn and checked before the deadline, so a line that is already
  // there succeeds without a sleep.
  auto logged = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (read_file(log).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  // Seeing this line first proves that the program has reached its wait. Otherwise the missing
  // "Run mode" below could just mean a slow start.
  ASSERT_TRUE(logged("wait until parent process: " + std::to_string(parent.pid()) + " dies")) << read_file(log);
  // While it waits, nothing of the start report: what the output holds so far.
  output += test_support::read_pipe(out_read.get(), "Run mode", 100ms);
  EXPECT_THAT(output, Not(HasSubstr("Run mode")));
  ASSERT_TRUE(parent.handle().send_signal(SIGTERM));
  // Waiting also reaps the child. Until then an ended process keeps its id in the process table.
  ASSERT_TRUE(parent.wait(60s));
  EXPECT_TRUE(logged("Parent process: " + std::to_string(parent.pid()) + " successfully quit")) << read_file(log);
  EXPECT_TRUE(read_until("Platform: ")) << output;
  ASSERT_TRUE(program.handle().send_signal(SIGTERM));
  const std::optional<int> status = program.wait(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ParentProcessTest, OnlyAnOlderLivingProcessIsTakenAsTheParentGiven) {
  EXPECT_FALSE(take_parent_process(std::nullopt));
  // Our own parent started before us: it is the one.
  const std::optional<os::ProcessHandle> parent = take_parent_process(::getppid());
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->pid(), ::getppid());
  // A process started after this one holds a reused id: it counts as ended, and is left alone.
  os::ChildProcess younger = os::spawn_process({"sleep", "600"});
  EXPECT_FALSE(take_parent_process(younger.pid()));
  // The process is still running, so the refusal above came from its later start and not from its
  // having ended.
  EXPECT_FALSE(younger.handle().has_exited());
  ASSERT_TRUE(younger.handle().send_signal(SIGKILL));
  // Once reaped, the id is free, which is what the last check needs.
  ASSERT_TRUE(younger.wait(60s));
  // An id nobody has (any more) counts as ended.
  EXPECT_FALSE(take_parent_process(younger.pid()));
}

}  // namespace
}  // namespace quarn
