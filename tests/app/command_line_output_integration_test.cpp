// What quarn-sync-cli prints, read from its standard output as a user reads the terminal, against
// the loopback service: a usage of its own.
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

using CommandLineOutputTest = ClientProgramTest;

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
