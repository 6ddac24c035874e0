// For the tests of signing in and of session renewal: the loopback service over real HTTPS, the
// program's configuration pointed at it, the process's OAuth2 session and a network layer for the
// user lookup that trust its CA (with a back-off clock that never really sleeps), a real
// preferences database in a temporary folder, the refresh token kept in the Secret Service of the
// test session (scripts/with-keyring; the tests skip without one), and a recorder of the questions
// put to the user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/quarn_oauth2_session.h"
#include "conf/configuration.h"
#include "oracle/answerers.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "os/secret_service.h"
#include "sync/preferences_manager.h"
#include "util/network/backoff_budget.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/notification_center.h"
#include "util/secure_storage/secure_storage.h"

namespace quarn::test_support {

// Answers every question put to the user at once, and keeps their ids in order.
class RecordingUserMessageAnswerer final : public QuestionTypeBasedAnswerer<UserMessage> {
 public:
  std::vector<std::string> ids() const {
    std::lock_guard guard(mutex_);
    return ids_;
  }

 protected:
  void _attempt_to_answer(const std::string&, const QuestionPtr& question, const AnswerPtr& answer) override {
    {
      std::lock_guard guard(mutex_);
      ids_.push_back(static_cast<const UserMessage&>(*question).user_message_id());
    }
    answer->set_result(true);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

class SignInTest : public LoopbackServiceTest {
 protected:
  static constexpr const char* kDeviceId = "device-9";

  void SetUp() override {
    LoopbackServiceTest::SetUp();
    if (!os::secret_service_answers(std::chrono::seconds(5))) {
      GTEST_SKIP() << "no Secret Service in this session (run the tests through scripts/with-keyring)";
    }
    NotificationCenter::reset_shared_instance();
    Configuration::reset_shared_instance();
    configure(Configuration::get_shared_instance());
    NetworkLayerOptions network;
    network.session = std::make_shared<QuarnSession>(session_options());
    network.clock = std::make_shared<FakeBackoffClock>();
    network.random = [] { return 0.5; };
    QuarnOAuth2Session::init_shared_instance(network, kDeviceId, "host-9");
    lookup_network = std::make_shared<NetworkLayer>(network);
    PreferencesManager::reset_shared_instance();
    PreferencesManager::init_shared_instance((dir.path() / "sync.db").string());
    storage = std::make_shared<SecureStorage>(std::make_shared<os::SecretServiceCredentialStore>(),
                                              "Quarn Sync test " + std::to_string(service->port()));
    storage_override = std::make_unique<ScopedSecureStorageOverride>(storage);
    SyncOracle::reset_shared_instance();
    SyncOracle::get_shared_instance().register_answerer(questions);
    service->add_user("bob@example.com", "bob-pw", "Bob");
  }
  void TearDown() override {
    if (storage) {
      for (const char* login : {"alice@example.com", "bob@example.com", "carol@example.com"}) {
        storage->delete_token(login);
      }
    }
    storage_override.reset();
    SyncOracle::reset_shared_instance();
    PreferencesManager::get_shared_instance().close();
    PreferencesManager::reset_shared_instance();
    QuarnOAuth2Session::reset_shared_instance();
    Configuration::reset_shared_instance();
    NotificationCenter::reset_shared_instance();
    LoopbackServiceTest::TearDown();
  }

  void configure(Configuration& config) const {
    config.set("api.key", local_service::kDefaultClientId)
        .set("api.client_secret", local_service::kDefaultClientSecret)
        .set("api.oauth_url", service->base_url() + "oauth2/")
        .set("api.oauth_authorize_url", service->base_url() + "api/oauth2/")
        .set("api.redirect_url", service->base_url() + "static/sync_redirect.html")
        .set("api.url", service->api_url())
        .set("api.upload_url", service->upload_url())
        .set("api.ping_url", service->base_url() + "ping");
  }

  // The token requests of one grant type the service received.
  std::size_t token_requests(const std::string& grant_type) const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) {
      if (r.method == "POST" && r.path == "/oauth2/token" &&
          r.body.find("grant_type=" + grant_type) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::size_t requests_to(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }
  // Whether the service still accepts the access token.
  bool token_works(const std::string& access_token) {
    NetworkRequest r;
    r.target_url = api("users/me");
    r.headers = {{"Authorization", "Bearer " + access_token}};
    r.identifier = std::string(BackoffBudgetIdentifier::USER_INFORMATION);
    r.requires_json_response = false;
    return lookup_network->request(r).status == 200;
  }
  // A token fault answering `status` with the OAuth2 error `code`.
  local_service::FaultRule token_fault(unsigned status, const std::string& code, int times = 1) const {
    local_service::FaultRule rule;
    rule.method = "POST";
    rule.path = "/oauth2/token";
    rule.status = status;
    rule.code = code;
    rule.times = times;
    return rule;
  }
  OAuth2& oauth() { return QuarnOAuth2Session::get_shared_instance(); }

  std::shared_ptr<NetworkLayer> lookup_network;
  std::shared_ptr<SecureStorage> storage;
  std::unique_ptr<ScopedSecureStorageOverride> storage_override;
  std::shared_ptr<RecordingUserMessageAnswerer> questions = std::make_shared<RecordingUserMessageAnswerer>();
};

}  // namespace quarn::test_support
