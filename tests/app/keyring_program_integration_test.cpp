// Both programs against a keyring that answers at the start and then hangs: every call that reads or
// stores a secret goes unanswered. The sign-in is kept in the encrypted file instead of being thrown
// away, and the next run signs in from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/client_program_fixture.h"
#include "support/private_bus.h"
#include "support/run_program.h"
#include "support/unanswering_secret_service.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

class HangingKeyringProgramTest : public ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    keyring_ = std::make_unique<test_support::UnansweringSecretService>(bus_.address());
    ASSERT_TRUE(keyring_->started()) << "the stand-in keyring did not take its name";
  }

  // The environment of a run of `program` on the bus of the hanging keyring.
  Environment environment_of(const std::string& program) {
    Environment with_bus = program == "quarn-sync" ? environment_with_display() : environment();
    with_bus["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    return with_bus;
  }

  test_support::PrivateBus bus_;
  std::unique_ptr<test_support::UnansweringSecretService> keyring_;
};

TEST_F(HangingKeyringProgramTest, EachProgramKeepsItsSignInInTheEncryptedFileAndSignsInFromItNextTime) {
  const fs::path credentials = home_ / ".local/share/Quarn Sync/credentials.enc";
  for (const std::string program : {"quarn-sync-cli", "quarn-sync"}) {
    SCOPED_TRACE(program);
    fs::remove(credentials);
    fs::remove(log_);
    {
      std::vector<std::string> arguments = {"-o", service_overrides(), "-lf", log_.string(), "-u", login_,
                                            "--password-stdin"};
      if (program == "quarn-sync-cli") arguments.insert(arguments.begin(), "-c");
      RunningProgram run(built_program_path(program), arguments, environment_of(program), password_ + "\n");
      ASSERT_TRUE(eventually_reading(run, [&] { return logged(log_, "Starting the sync framework..."); }, 150s))
          << run.err() << read_file(log_);
      EXPECT_TRUE(in_order(read_file(log_), {"did not answer in time",
                                             "The Secret Service cannot keep credentials in this session; keeping "
                                             "them in the encrypted file"}));
      EXPECT_THAT(read_file(log_), ::testing::Not(HasSubstr("User will be logged out")));
      EXPECT_TRUE(fs::exists(credentials));
      run.send_signal(SIGTERM);
      EXPECT_EQ(run.wait().exit_code, 0);
    }
    {
      SCOPED_TRACE("the next run, with the keyring hanging still");
      fs::remove(log_);
      RunningProgram again(built_program_path("quarn-sync-cli"), cli_arguments(), environment_of("quarn-sync-cli"));
      ASSERT_TRUE(wait_until_syncing(again, 150s));
      again.send_signal(SIGTERM);
      EXPECT_EQ(again.wait().exit_code, 0);
    }
  }
}

}  // namespace
}  // namespace quarn
