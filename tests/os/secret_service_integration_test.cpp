// Against the real Secret Service of the session (scripts/with-keyring gives the test run a private
// D-Bus session with an unlocked gnome-keyring in a temporary HOME). Without one the tests are
// skipped on a developer's machine and fail in CI.
#include "os/secret_service.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kService = "Quarn Sync Test";

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (secret_service_answers(10s, &why)) return;
    if (running_in_ci()) {
      FAIL() << "No Secret Service on the session bus (run the tests through scripts/with-keyring): " << why;
    }
    GTEST_SKIP() << "No Secret Service on the session bus: " << why;
  }
  void TearDown() override {
    for (const auto& account : accounts_) {
      try {
        store_.delete_password(kService, account);
      } catch (const CredentialStoreError&) {
      }
    }
  }

  // An account name of this test alone (tests run in parallel against one keyring).
  std::string account(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    accounts_.push_back(std::string(name) + "-" + info->name() + "-" + std::to_string(::getpid()));
    return accounts_.back();
  }

  SecretServiceCredentialStore store_{20s};
  std::vector<std::string> accounts_;
};

TEST_F(SecretServiceTest, StoresReadsReplacesAndDeletesPasswords) {
  const std::string ann = account("ann");
  const std::string bob = account("bob");
  EXPECT_EQ(store_.get_password(kService, ann), std::nullopt);

  store_.set_password(kService, ann, "ann-refresh-token-1");
  store_.set_password(kService, bob, "bob-refresh-token");
  EXPECT_EQ(store_.get_password(kService, ann), "ann-refresh-token-1");
  EXPECT_EQ(store_.get_password(kService, bob), "bob-refresh-token");
  EXPECT_EQ(store_.get_password("Another Service", ann), std::nullopt);

  store_.set_password(kService, ann, "ann-refresh-token-2");
  EXPECT_EQ(store_.get_password(kService, ann), "ann-refresh-token-2");

  const std::string text = std::string("quotes \" NUL") + '\0' + " \u00e9\U0001F600";
  store_.set_password(kService, ann, text);
  EXPECT_EQ(store_.get_password(kService, ann), text);

  store_.delete_password(kService, ann);
  EXPECT_EQ(store_.get_password(kService, ann), std::nullopt);
  EXPECT_EQ(store_.get_password(kService, bob), "bob-refresh-token");
  EXPECT_THROW(store_.delete_password(kService, ann), PasswordDeleteError);
}

// The test session's keyring is made unlocked: its calls need no prompt, so they get the call
// timeout; a store made for people gives a prompt the time a person needs.
TEST_F(SecretServiceTest, AnUnlockedKeyringIsReadyAndNeedsNoPromptTime) {
  EXPECT_EQ(secret_service_keyring_state(10s), KeyringState::ready);
  EXPECT_GE(SecretServiceCredentialStore().prompt_timeout(), std::chrono::minutes(1));
  EXPECT_LT(SecretServiceCredentialStore().call_timeout(), SecretServiceCredentialStore().prompt_timeout());
}

TEST_F(SecretServiceTest, ASecretThatIsNotTextIsADecodeError) {
  const std::string ann = account("ann");
  // Planted by another program under the same attributes.
  SecretSchema schema{};
  schema.name = "org.quarn.sync.Credential";
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  const char bytes[] = "\xff\xfe\x00binary";
  SecretValue* value = secret_value_new(bytes, sizeof bytes - 1, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error,
                                                "service", std::string(kService).c_str(), "account", ann.c_str(),
                                                nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);

  EXPECT_THROW(store_.get_password(kService, ann), CredentialDecodeError);
  store_.delete_password(kService, ann);
}

TEST_F(SecretServiceTest, NamesThatAreNotTextAreRefusedBeforeTheCall) {
  EXPECT_THROW(store_.get_password(kService, "bad\xff"), CredentialStoreAccessError);
  EXPECT_THROW(store_.set_password(kService, account("ann"), "\xc3("), PasswordSetError);
}

// A bus that accepts connections and never answers, as a hung session bus or service would.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& socket_path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // Accepts and holds every connection without a word until the test ends.
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int fd = ::accept(listener_.get(), nullptr, nullptr);
        if (fd < 0) return;
        held_.emplace_back(fd);
      }
    });
  }
  ~SilentBus() {
    acceptor_.request_stop();
    ::shutdown(listener_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
  std::jthread acceptor_;
};

TEST(SecretServiceTimeoutTest, ACallToAServiceThatNeverAnswersEndsAtItsTimeout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh child process: the process's connection to the session bus is made once and kept.
  EXPECT_EXIT(
      {
        test_support::TempDir dir;
        SilentBus bus(dir / "bus");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
        const auto started = std::chrono::steady_clock::now();
        bool timed_out = false;
        try {
          SecretServiceCredentialStore(300ms).get_password(kService, "ann");
        } catch (const CredentialStoreAccessError& error) {
          timed_out = std::string_view(error.what()).find("did not answer") != std::string_view::npos;
          std::fprintf(stderr, "%s\n", error.what());
        }
        std::string why;
        bool answers = secret_service_answers(300ms, &why);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // Generous: each call may take its timeout and the cancellation grace of 2 s.
        std::_Exit(timed_out && !answers && elapsed < 30s ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "did not answer looking up a password within 0.3 s");
}

}  // namespace
}  // namespace quarn::os
