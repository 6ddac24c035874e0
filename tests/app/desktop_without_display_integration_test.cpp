// The desktop program in a session without a display (no DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM) runs without a window. Before its first sign-in and set-up, which need one, it
// says on standard error that it cannot open a display for them, instead of waiting in silence;
// signed in and set up once, it syncs without a word about it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

TEST_F(ClientProgramTest, WithoutADisplayTheDesktopProgramSaysThatItsFirstSignInNeedsOne) {
  const std::vector<std::string> arguments = {"-o", service_overrides(), "-lf", log_.string()};
  const std::string needs_a_display = "quarn-sync: cannot open display: the first sign-in and set-up need a window";
  std::vector<std::string> with_password = arguments;
  with_password.insert(with_password.end(), {"-u", login_, "--password-stdin"});
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string standard_input;
  };
  for (const Case& c : {Case{"nobody signed in, no password", arguments, ""},
                        Case{"a password given: the set-up after the sign-in needs a window too", with_password,
                             password_ + "\n"}}) {
    SCOPED_TRACE(c.what);
    RunningProgram desktop(built_program_path("quarn-sync"), c.arguments, environment(), c.standard_input);
    EXPECT_TRUE(eventually_reading(desktop, [&] { return desktop.err().find(needs_a_display) != std::string::npos; }))
        << desktop.err();
    EXPECT_THAT(desktop.err(), HasSubstr("quarn-sync-cli -u LOGIN"));
    desktop.send_signal(SIGTERM);
    EXPECT_EQ(desktop.wait().exit_code, 0);
  }
  {
    SCOPED_TRACE("signed in and set up once (by the command-line run): it syncs without a window");
    ASSERT_NO_FATAL_FAILURE(sign_in_once());
    RunningProgram desktop(built_program_path("quarn-sync"), arguments, environment());
    ASSERT_TRUE(eventually_reading(desktop, [&] { return logged(log_, "Starting the sync framework..."); }))
        << desktop.err() << read_file(log_);
    EXPECT_THAT(desktop.err(), Not(HasSubstr("cannot open display")));
    desktop.send_signal(SIGTERM);
    EXPECT_EQ(desktop.wait().exit_code, 0);
  }
}

}  // namespace
}  // namespace quarn
