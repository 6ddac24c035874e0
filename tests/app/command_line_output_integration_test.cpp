// What quarn-sync-cli prints, read from its standard output as a user reads the terminal, against
// the loopback service: who is signed in and where it syncs, "Up to date" once the first pass is
// over, renames with the name they had, problems in the words of the problem-files window (once
// while they happen, once in the list at the end), and a usage of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::RunningProgram;
using namespace test_support::client_program;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

using CommandLineOutputTest = ClientProgramTest;

TEST_F(CommandLineOutputTest, AnEmptyAccountSaysWhoIsSignedInWhereItSyncsAndThatItIsUpToDate) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(cli.wait_for_output("Signed in as " + login_ + ", syncing ~/Quarn Sync\n")) << cli.out() << cli.err();
  // Nothing changes on either side: the end of the first pass alone says so.
  ASSERT_TRUE(cli.wait_for_output("Up to date\n")) << cli.out();
  cli.send_signal(SIGINT);
  const ProgramResult result = cli.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(in_order(result.out, {"Platform: ", "Signed in as " + login_ + ", syncing ~/Quarn Sync\n",
                                    "Up to date\n", "No problems\n"}))
      << result.out;
  EXPECT_EQ(lines_starting(result.out, "Up to date").size(), 1u) << result.out;
}

TEST_F(CommandLineOutputTest, ANameTheServiceRefusesIsShownOnceLiveAndOnceInTheListInTheWindowsWords) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(cli.wait_for_output("Up to date\n")) << cli.out() << cli.err();
  // The service refuses a name that ends with a blank; the quotes show where the name ends.
  const std::string name = "ends with a blank.txt ";
  write_file(sync_folder() / name, "refused by its name");
  write_file(sync_folder() / "fine.txt", "accepted");
  ASSERT_TRUE(cli.wait_for_output("failed \"" + name + "\": ")) << cli.out();
  ASSERT_TRUE(wait_for_output_after(cli, "uploaded fine.txt\n", "Up to date\n")) << cli.out();
  ASSERT_TRUE(service_->find(user_, "fine.txt").has_value());
  cli.send_signal(SIGINT);
  const ProgramResult result = cli.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  const std::vector<std::string> live = lines_starting(result.out, "failed ");
  ASSERT_EQ(live.size(), 1u) << result.out;
  const std::string text = live.front().substr(("failed \"" + name + "\": ").size());
  EXPECT_THAT(text, HasSubstr("Unsupported Name"));
  for (const char* code : {"ITEM_NAME_NOT_VALID", "UNSUPPORTED_NAME", "(Quarn)", "(Local)"}) {
    EXPECT_THAT(result.out, Not(HasSubstr(code))) << result.out;
  }
  const std::vector<std::string> listed = lines_starting(result.out, "  ");
  EXPECT_EQ(listed, (std::vector<std::string>{"  \"" + name + "\": " + text})) << result.out;
  EXPECT_TRUE(in_order(result.out, {live.front(), "1 problem:\n", listed.front()})) << result.out;
}

TEST_F(CommandLineOutputTest, RenamesOnEitherSideArePrintedAsRenamesWithTheOldName) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(cli.wait_for_output("Up to date\n")) << cli.out() << cli.err();
  fs::create_directories(sync_folder() / "docs");
  write_file(sync_folder() / "docs" / "draft.txt", "words");
  ASSERT_TRUE(cli.wait_for_output("uploaded docs/draft.txt\n")) << cli.out();
  ASSERT_TRUE(eventually([&] { return service_->find(user_, "docs/draft.txt").has_value(); }));

  fs::rename(sync_folder() / "docs" / "draft.txt", sync_folder() / "docs" / "final.txt");
  EXPECT_TRUE(cli.wait_for_output("renamed docs/draft.txt to docs/final.txt on Quarn\n")) << cli.out();
  ASSERT_TRUE(eventually([&] { return service_->find(user_, "docs/final.txt").has_value(); }));

  service_->rename(user_, *service_->find(user_, "docs/final.txt"), "published.txt");
  EXPECT_TRUE(cli.wait_for_output("renamed docs/final.txt to docs/published.txt locally\n")) << cli.out();
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "docs" / "published.txt"); }));
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(CommandLineOutputTest, HelpNamesTheCommandLineProgramAndOnlyTheOptionsItActsOn) {
  const ProgramResult result = test_support::run_program(built_program_path("quarn-sync-cli"), {"--help"}, environment());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::StartsWith("Usage: quarn-sync-cli [options]\n"));
  for (const char* option : {"-u, --username USERNAME", "--password-stdin", "--password-file FILE", "-v, --verbose",
                             "-lf, --log-file-sys-path", "-s, --slow-mode", "--version", "77   the password was refused"}) {
    EXPECT_THAT(result.out, HasSubstr(option));
  }
  // The window's switches, packaging and the options nothing reads are the desktop program's.
  for (const char* option : {"--minimized", "--maximized", "--command-line", "--compile-mode", "--diagnostics-mode",
                             "Usage: quarn-sync [", "255"}) {
    EXPECT_THAT(result.out, Not(HasSubstr(option)));
  }
  // The desktop program's usage is its own.
  const ProgramResult desktop = test_support::run_program(built_program_path("quarn-sync"), {"--help"}, environment());
  EXPECT_EQ(desktop.exit_code, 0);
  EXPECT_THAT(desktop.out, ::testing::StartsWith("Usage: quarn-sync [options]\n"));
  EXPECT_THAT(desktop.out, HasSubstr("-x, --maximized"));

  // A malformed line names the program it was given to.
  const ProgramResult malformed =
      test_support::run_program(built_program_path("quarn-sync-cli"), {"-n", "elsewhere"}, environment());
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_THAT(malformed.err, HasSubstr("quarn-sync-cli: error: argument -n/--no_changes_expected: invalid choice"));
}

}  // namespace
}  // namespace quarn
