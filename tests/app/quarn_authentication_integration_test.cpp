// Signing in against the loopback service over HTTPS: the password grant, the stored session in a
// fresh process, the code exchange of a web sign-in, the race of the two sign-ins of a start, the
// user lookup, device refusals, sign-out, and tokens kept out of logs and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

#include "app/authentication_notifications.h"
#include "app/quarn_authentication.h"
#include "app/quarn_authorization.h"
#include "app/sign_in_browser.h"
#include "app/sign_in_fixture.h"
#include "app/sign_in_front_end.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/run_program.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;

// Signs in against a local service and checks what each way in leaves behind: notifications,
// preferences, the stored refresh token and the session renewer. QuarnAuthentication is driven
// directly for passwords, stored sessions and codes, or through a pasted-URL front end for web
// sign-ins. Faults added to the service refuse, replace or hold back chosen answers, so the races
// follow an order set by the test and not by timing. The OAuth session, the preferences and the
// credential store are shared between the objects of a test, which is why running renewers are
// stopped before that state is reused.
class QuarnAuthenticationTest : public test_support::SignInTest {
 protected:
  QuarnAuthenticationOptions options() const { return {.network = lookup_network}; }
  std::string stored(const std::string& login = "alice@example.com") const {
    // A login without a token reads as an empty string, so comparing with "" means nothing is
    // stored.
    return storage->retrieve_token(login).value_or("");
  }
  // Alice signed in during an earlier run: her user id and login are preferences, her refresh
  // token is in the credential store.
  void alice_signed_in_earlier() {
    set_preference(PreferenceKey::USER_ID, std::to_string(service->user_id("alice@example.com")));
    set_preference(PreferenceKey::LOGIN_NAME, "alice@example.com");
    storage->store_token("alice@example.com", service->issue_tokens("alice@example.com").refresh_token);
    // Starts the request log afresh, so counts made later in the test leave out this preparation.
    service->clear_requests();
  }
  // A code for Alice from the authorize page, for the configured redirect.
  std::string code_for_alice() {
    service->auto_approve("alice@example.com");
    // The callbacks are empty because this object is used just to build the authorize URL; the
    // code is taken from the landing URL by hand.
    QuarnAuthorization authorization([](const std::string&) {}, [](const std::string&, const std::string&) {});
    auto landed = test_support::follow_authorize_page(*service, authorization.generate_authorization_url());
    // If the page led nowhere or carried no code, the result is an empty string and the exchange
    // made with it fails in the calling test.
    return test_support::url_query_value(landed.value_or(""), "code").value_or("");
  }
};

TEST_F(QuarnAuthenticationTest, APasswordGrantStoresTheTokenAndAFreshProcessSignsInFromIt) {
  // Recorders are created before the sign-in, since the notification is posted while
  // authenticate() runs.
  NotificationRecorder<UserLoggedInNotification> logged_in;
  // The third argument selects the password grant; the tests of stored sessions and of codes pass
  // false.
  QuarnAuthentication authentication("alice@example.com", "alice-pw", true, options());
  ASSERT_TRUE(authentication.authenticate());
  const std::string alice_id = std::to_string(service->user_id("alice@example.com"));
  // Alice belongs to no enterprise, so the announcement carries the fake id.
  EXPECT_EQ(logged_in.received(), std::vector<UserLoggedInNotification>{UserLoggedInNotification(
                                      alice_id, std::string(QuarnAuthentication::kFakeEnterpriseId))});
  EXPECT_TRUE(authentication.is_signed_in());
  EXPECT_TRUE(authentication.has_previous_session_renewer());
  EXPECT_TRUE(authentication.session_renewer()->is_running());
  EXPECT_TRUE(token_works(oauth().access_token()));
  EXPECT_EQ(get_preference(PreferenceKey::USER_ID).text(), alice_id);
  EXPECT_EQ(get_preference(PreferenceKey::LOGIN_NAME).text(), "alice@example.com");
  EXPECT_EQ(get_preference(PreferenceKey::DISPLAY_USER_NAME).text(), "Alice");
  EXPECT_EQ(get_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean(), true);
  EXPECT_TRUE(authentication.ssl_cipher().starts_with("('")) << authentication.ssl_cipher();
  // Kept to show further down that the child's refresh replaced the stored token.
  const std::string first_refresh_token = stored();
  ASSERT_FALSE(first_refresh_token.empty());
  // The renewer is stopped and the database closed before the child starts, because both processes
  // work on the same stored token and the same sync.db.
  authentication.session_renewer()->stop();
  PreferencesManager::get_shared_instance().close();

  // The next run of the program: another process, the same preferences and credential store.
  const auto child =
      test_support::run_program("/proc/self/exe", {"--gtest_filter=StoredSessionChild.SignsInFromTheStoredSession"},
                                {{"QUARN_SIGN_IN_CHILD_BASE_URL", service->base_url()},
                                 {"QUARN_SIGN_IN_CHILD_CA", ca_file.string()},
                                 {"QUARN_SIGN_IN_CHILD_DB", (dir.path() / "sync.db").string()},
                                 {"QUARN_SIGN_IN_CHILD_STORAGE", storage->service()}});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // A skipped child also exits with 0, so this printed line is what proves that it signed in, and
  // as the same user.
  EXPECT_NE(child.out.find("signed in as " + alice_id), std::string::npos) << child.out;
  // The one refresh is the child's: the parent signed in with a password and its renewer is
  // stopped.
  EXPECT_EQ(token_requests("refresh_token"), 1u);
  EXPECT_NE(stored(), first_refresh_token);
  EXPECT_FALSE(stored().empty());
}

// Runs only as the child of the test above.
TEST(StoredSessionChild, SignsInFromTheStoredSession) {
  const char* base_url = std::getenv("QUARN_SIGN_IN_CHILD_BASE_URL");
  // An ordinary run of the whole test program has no such variable and skips this test; it does
  // work when the parent test starts it with the variables set.
  if (base_url == nullptr) GTEST_SKIP() << "runs as the child of a sign-in test";
  NotificationCenter::reset_shared_instance();
  Configuration::reset_shared_instance();
  // The endpoints below are appended directly, so the base URL has to end in a slash for "oauth2/"
  // to become a path of its own.
  const std::string base(base_url);
  Configuration::get_shared_instance()
      .set("api.key", local_service::kDefaultClientId)
      .set("api.client_secret", local_service::kDefaultClientSecret)
      .set("api.oauth_url", base + "oauth2/")
      .set("api.oauth_authorize_url", base + "api/oauth2/")
      .set("api.redirect_url", base + "static/sync_redirect.html")
      .set("api.url", base + "2.0/")
      .set("api.upload_url", base + "api/2.0/")
      .set("api.ping_url", base + "ping");
  NetworkLayerOptions network;
  QuarnSessionOptions session;
  // The service's certificate is checked against the CA file handed over by the parent; without it
  // the HTTPS connection would not verify.
  session.ca_file = std::getenv("QUARN_SIGN_IN_CHILD_CA");
  network.session = std::make_shared<QuarnSession>(session);
  QuarnOAuth2Session::init_shared_instance(network, "device-9", "host-9");
  // The parent's database, which holds the user id and login of the earlier sign-in.
  PreferencesManager::init_shared_instance(std::string(std::getenv("QUARN_SIGN_IN_CHILD_DB")));
  // Uses the parent's storage service name, so the lookup reaches the token stored there.
  ScopedSecureStorageOverride storage(std::make_shared<SecureStorage>(
      std::make_shared<os::SecretServiceCredentialStore>(), std::getenv("QUARN_SIGN_IN_CHILD_STORAGE")));
  // Neither login nor password is given, which leaves the stored preferences and token as the sole
  // way to sign in.
  QuarnAuthentication authentication({}, {}, false,
                                     QuarnAuthenticationOptions{.network = std::make_shared<NetworkLayer>(network)});
  ASSERT_TRUE(authentication.authenticate());
  // The parent searches the output for this text, so the two wordings have to change together.
  std::cout << "signed in as " << authentication.user_id() << std::endl;
  authentication.session_renewer()->stop();
  // stop() is followed by join() so that the renewer's thread is gone before the preferences and
  // the OAuth session it may use are reset.
  authentication.session_renewer()->join();
  PreferencesManager::get_shared_instance().close();
  PreferencesManager::reset_shared_instance();
  QuarnOAuth2Session::reset_shared_instance();
}

TEST_F(QuarnAuthenticationTest, TheEnterpriseOfTheUserIsAnnouncedAndAUserWithoutOneGetsTheFakeOne) {
  // The enterprise comes first because Carol's account is created with its id.
  const local_service::Id acme = service->state().accounts().add_enterprise("Acme");
  service->state().accounts().add_user("carol@example.com", "carol-pw", "Carol", acme);
  struct Case {
    std::string login, password, enterprise_id, enterprise_name;
  };
  const std::vector<Case> cases = {
      {"alice@example.com", "alice-pw", "FakeEnterpriseID", "FakeEnterpriseName"},
      {"carol@example.com", "carol-pw", std::to_string(acme), "Acme"},
  };
  // The order matters: Carol signs in over Alice's preferences, so her turn also shows that the
  // fake enterprise id and name are replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    NotificationRecorder<UserLoggedInNotification> logged_in;
    QuarnAuthentication authentication(c.login, c.password, true, options());
    ASSERT_TRUE(authentication.authenticate());
    ASSERT_EQ(logged_in.count(), 1u);
    EXPECT_EQ(logged_in.received()[0].enterprise_id(), c.enterprise_id);
    EXPECT_EQ(get_preference(PreferenceKey::ENTERPRISE_ID).text(), c.enterprise_id);
    EXPECT_EQ(get_preference(PreferenceKey::ENTERPRISE_NAME).text(), c.enterprise_name);
    authentication.session_renewer()->stop();
  }
}

// The stored-session sign-in of a start and a web sign-in complete at the same time: whichever
// completes second gives up and revokes what it obtained; one announcement, one session renewer.
TEST_F(QuarnAuthenticationTest, TwoSignInsThatCompleteTogetherAnnounceOnceAndStartOneRenewer) {
  // Runs the race both ways round, so neither kind of sign-in can win merely by its kind.
  for (const bool stored_session_first : {true, false}) {
    SCOPED_TRACE(stored_session_first ? "the stored session completes first" : "the web sign-in completes first");
    // Also clears the request log, which lets the revocations be counted for each round alone.
    alice_signed_in_earlier();
    service->auto_approve("alice@example.com");
    NotificationRecorder<UserLoggedInNotification> logged_in;
    NotificationRecorder<SessionRenewalFailureNotification> failures;
    QuarnAuthentication authentication({}, {}, false, options());
    PastedUrlSignInFrontEnd browser(test_support::pasting_user(*service));
    bool stored_session_signed_in = false;
    WebSignInOutcome web;
    auto stored_session = [&] { stored_session_signed_in = authentication.authenticate(); };
    auto web_sign_in = [&] { web = sign_in_with(browser, authentication); };

    // The first path's user lookup is held back until the second path has its tokens.
    local_service::FaultRule hold;
    // The lookup follows the token grant, so the held path already owns tokens but has not
    // completed.
    hold.method = "GET";
    hold.path = "/2.0/users/me";
    hold.hold = true;
    service->add_fault(hold);
    // The two lambdas have different types; wrapping one in std::function gives the conditional
    // expression a common type.
    std::thread first(stored_session_first ? std::function<void()>(stored_session) : web_sign_in);
    // Waiting for the held answer before starting the second thread fixes which path is first.
    ASSERT_TRUE(testing::wait_until([&] { return service->held_answers() == 1; }));
    std::thread second(stored_session_first ? std::function<void()>(web_sign_in) : stored_session);
    // The grant the second path sends: the web sign-in exchanges a code when the stored session is
    // first, otherwise the stored session sends a refresh.
    const std::string second_grant = stored_session_first ? "authorization_code" : "refresh_token";
    EXPECT_TRUE(testing::wait_until([&] {
      for (const auto& r : service->requests()) {
        // A nonzero status means the request has been answered, not merely received, so the second
        // path's tokens have been issued by then.
        if (r.path == "/oauth2/token" && r.body.find("grant_type=" + second_grant) != std::string::npos && r.status) {
          return true;
        }
      }
      return false;
    }));
    service->release_held_answers();
    first.join();
    second.join();

    // The path started first wins. In the first round the stored session reports true, while the
    // web sign-in reports signed_in false and already_signed_in true.
    EXPECT_EQ(stored_session_signed_in, stored_session_first);
    EXPECT_EQ(web.signed_in, !stored_session_first);
    EXPECT_EQ(web.already_signed_in, stored_session_first);
    EXPECT_EQ(logged_in.count(), 1u);
    // Losing the race is not a failed sign-in, so no failure is posted although one path gave up.
    EXPECT_EQ(failures.count(), 0u);
    EXPECT_TRUE(authentication.is_signed_in());
    ASSERT_TRUE(authentication.session_renewer());
    // The second completer revoked its access and refresh tokens; the session's tokens work.
    EXPECT_EQ(requests_to("POST", "/oauth2/revoke"), 2u);
    EXPECT_TRUE(token_works(oauth().access_token()));
    // A renewal spends the stored refresh token. It would throw if the loser had left its own
    // revoked token in the store.
    EXPECT_NO_THROW(SessionRenewer::renew_session_synchronously(oauth().access_token(), "alice@example.com", false));
    authentication.session_renewer()->stop();
    // The renewer's thread has to end before the token is deleted and the next round stores
    // another.
    authentication.session_renewer()->join();
    storage->delete_token("alice@example.com");
  }
}

// A web sign-in is completing (its user lookup held) when the stored session's refresh is made; the
// web sign-in completes first, and only then is the refresh answered. The refreshed token the
// service hands out is of no use then: it must not take the place of the session's stored token,
// or the next renewal ends the session.
TEST_F(QuarnAuthenticationTest, ARefreshAnsweredAfterAWebSignInCompletedLeavesTheSessionsStoredToken) {
  alice_signed_in_earlier();
  service->auto_approve("alice@example.com");
  NotificationRecorder<UserLoggedInNotification> logged_in;
  QuarnAuthentication authentication({}, {}, false, options());
  PastedUrlSignInFrontEnd browser(test_support::pasting_user(*service));

  local_service::FaultRule lookup;
  lookup.method = "GET";
  lookup.path = "/2.0/users/me";
  lookup.hold = true;
  service->add_fault(lookup);
  local_service::FaultRule refresh;
  refresh.method = "POST";
  refresh.path = "/oauth2/token";
  // The web sign-in's code exchange goes to the same path; without this filter it would be held as
  // well and never reach its lookup.
  refresh.body_contains = "grant_type=refresh_token";
  refresh.hold = true;
  service->add_fault(refresh);

  // Remembered so that the moment the web sign-in stores its own token can be recognised.
  const std::optional<std::string> earlier_token = storage->retrieve_token("alice@example.com");
  WebSignInOutcome web;
  std::thread web_sign_in([&] { web = sign_in_with(browser, authentication); });
  // The first held answer is the web sign-in's lookup. It has to be in place before the refresh is
  // made, because the release below frees the oldest one.
  ASSERT_TRUE(testing::wait_until([&] { return service->held_answers() == 1; }));
  // Starts as true, so the false expected at the end must come from authenticate() itself.
  bool stored_session_signed_in = true;
  std::thread stored_session([&] { stored_session_signed_in = authentication.authenticate(); });
  ASSERT_TRUE(testing::wait_until([&] { return service->held_answers() == 2; }));
  // Frees one of the two held answers and leaves the refresh waiting.
  ASSERT_EQ(service->release_held_answers(1), 1u);  // the web sign-in's lookup
  // The web sign-in stores its token, then waits for the refresh under way to install its own.
  ASSERT_TRUE(testing::wait_until([&] { return storage->retrieve_token("alice@example.com") != earlier_token; }));
  // Read while the refresh is still held, so this can only be the web sign-in's token.
  const std::optional<std::string> web_token = storage->retrieve_token("alice@example.com");
  service->release_held_answers();  // the refresh
  web_sign_in.join();
  stored_session.join();
  ASSERT_TRUE(web.signed_in);
  // The refresh was answered after the web token was stored; writing its result to the store would
  // make the two differ.
  EXPECT_EQ(storage->retrieve_token("alice@example.com"), web_token);

  // The stored-session path learns that the session is already taken and reports false, without a
  // second announcement.
  EXPECT_FALSE(stored_session_signed_in);
  EXPECT_EQ(logged_in.count(), 1u);
  ASSERT_TRUE(authentication.session_renewer());
  EXPECT_NO_THROW(SessionRenewer::renew_session_synchronously(oauth().access_token(), "alice@example.com", false))
      << "the stored token is the web sign-in's";
  authentication.session_renewer()->stop();
  authentication.session_renewer()->join();
  storage->delete_token("alice@example.com");
}

TEST_F(QuarnAuthenticationTest, ASignInWhoseUserLookupFailsIsAFailedSignIn) {
  struct Case {
    unsigned status;
    std::string code;
    // The number of lookups expected before the sign-in gives up.
    std::size_t lookups;
  };
  // A refused token is asked again (up to three times); any other failure at once ends it.
  for (const Case& c : {Case{404, "not_found", 1}, Case{401, "unauthorized", 3}}) {
    SCOPED_TRACE(c.status);
    service->clear_requests();
    local_service::FaultRule lookup;
    lookup.method = "GET";
    lookup.path = "/2.0/users/me";
    lookup.status = c.status;
    lookup.code = c.code;
    // Keeps the fault active until it is removed; with 401 the lookup is made three times and each
    // one has to be refused.
    lookup.times = -1;
    const int fault = service->add_fault(lookup);
    NotificationRecorder<UserLoggedInNotification> logged_in;
    NotificationRecorder<SessionRenewalFailureNotification> failures;
    QuarnAuthentication authentication("alice@example.com", "alice-pw", true, options());
    EXPECT_FALSE(authentication.authenticate());
    // Removed before the checks, so that the next case meets just its own fault.
    service->remove_fault(fault);
    EXPECT_EQ(logged_in.count(), 0u);
    EXPECT_EQ(failures.count(), 1u);
    EXPECT_FALSE(authentication.is_signed_in());
    EXPECT_FALSE(authentication.has_previous_session_renewer());
    EXPECT_EQ(requests_to("GET", "/2.0/users/me"), c.lookups);
    // The password grant had already succeeded, so the access and the refresh token it gave are
    // both revoked.
    EXPECT_EQ(requests_to("POST", "/oauth2/revoke"), 2u);
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(oauth().access_token(), "");
    // Compared with true and not with false, because the preference may also be unset after a
    // failed sign-in.
    EXPECT_NE(get_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean(), true);
  }
}

TEST_F(QuarnAuthenticationTest, ACodeAnswerWithoutARefreshTokenIsAFailedSignInLoggedWithoutTheToken) {
  // A genuine code, fetched before the fault is added, so the failure cannot be blamed on the
  // code.
  const std::string code = code_for_alice();
  local_service::FaultRule answer;
  answer.method = "POST";
  answer.path = "/oauth2/token";
  answer.body_contains = "grant_type=authorization_code";
  // The answer is a well-formed success, which leaves the missing refresh_token as the reason for
  // the failure.
  answer.status = 200;
  answer.content_type = "application/json";
  answer.body = R"({"access_token":"lonely-access-token-00042","token_type":"bearer"})";
  service->add_fault(answer);
  test_support::LogCapture log;
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  QuarnAuthentication authentication({}, {}, false, options());
  // A failure gives false twice; a completed sign-in gives true and false, as the test of tokens
  // in logs shows.
  EXPECT_EQ(authentication.get_token_from_code_and_set_up_session_renewer(code), std::make_pair(false, false));
  EXPECT_EQ(failures.count(), 1u);
  EXPECT_TRUE(log.contains("Authentication response was missing tokens"));
  // The access token did arrive, so the logged message must not quote the answer it complains
  // about.
  EXPECT_FALSE(log.contains("lonely-access-token-00042"));
  EXPECT_FALSE(authentication.has_previous_session_renewer());
}

TEST_F(QuarnAuthenticationTest, AStartWithoutAUsableStoredSessionPostsTheFailure) {
  test_support::LogCapture log;
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  // No login is given and no earlier user is stored, so there is nothing to try.
  EXPECT_FALSE(QuarnAuthentication({}, {}, false, options()).authenticate());
  EXPECT_TRUE(log.contains("Nothing to authenticate against."));
  EXPECT_EQ(failures.count(), 1u);

  // A command-line user other than the stored one skips the stored session.
  alice_signed_in_earlier();
  EXPECT_FALSE(QuarnAuthentication("bob@example.com", {}, false, options()).authenticate());
  // The recorder spans both attempts: one failure from the first and one from the second make two.
  EXPECT_EQ(failures.count(), 2u);
  // The mismatch between Bob and the stored Alice is settled before a token request is sent, so
  // her refresh token is not spent.
  EXPECT_EQ(requests_to("POST", "/oauth2/token"), 0u);
}

TEST_F(QuarnAuthenticationTest, SigningInAsAnotherUserMarksTheChangeOnce) {
  // Stands for an earlier user whose login differs from both logins used below.
  set_preference(PreferenceKey::USER_ID, "111");
  set_preference(PreferenceKey::LOGIN_NAME, "old@example.com");
  for (const auto& [login, password] :
       {std::pair{"alice@example.com", "alice-pw"}, std::pair{"bob@example.com", "bob-pw"}}) {
    SCOPED_TRACE(login);
    QuarnAuthentication authentication(login, password, true, options());
    ASSERT_TRUE(authentication.authenticate());
    EXPECT_EQ(get_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED).boolean(), true);
    EXPECT_EQ(get_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME).text(), "old@example.com");
    authentication.session_renewer()->stop();
  }
}

TEST_F(QuarnAuthenticationTest, DeviceRefusalsOfASignInShowTheirAlerts) {
  // A refusal code leads either to an alert, listed by its id, or to the device pinning
  // notification; in this table no code leads to both.
  struct Case {
    std::string code;
    std::vector<std::string> questions;
    bool device_pinning_failed;
  };
  const std::vector<Case> cases = {
      {"unauthorized_device", {"UNAUTHORIZED_DEVICE"}, false},
      {"exceeded_device_limits", {"EXCEEDED_DEVICE_LIMIT"}, false},
      {"unsupported_device_pinning_runtime", {}, true},
      {"missing_device_id", {}, true},
  };
  // Three ways of signing in times four codes give twelve combinations, which are expected to
  // react alike.
  for (const std::string way : {"password", "code", "redirect"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way + " " + c.code);
      NotificationRecorder<SessionRenewalFailureNotification> failures;
      NotificationRecorder<DevicePinningFailedNotification> pinning;
      NotificationRecorder<AuthorizationFailedNotification> authorization_failures;
      // The question log grows over the whole test, so its size is noted here and just the later
      // entries are compared.
      const auto before = questions->ids().size();
      QuarnAuthentication authentication("alice@example.com", "alice-pw", way == "password", options());
      if (way == "password") {
        service->add_fault(token_fault(400, c.code));
        EXPECT_FALSE(authentication.authenticate());
      } else if (way == "code") {
        // The code is obtained first; the fault then refuses its exchange.
        const std::string code = code_for_alice();
        service->add_fault(token_fault(400, c.code));
        EXPECT_EQ(authentication.get_token_from_code_and_set_up_session_renewer(code), std::make_pair(false, false));
      } else {
        // The service's sign-in page refuses the device and redirects with the code.
        service->set_authorize_error(c.code, "Refused for this device");
        PastedUrlSignInFrontEnd browser(test_support::pasting_user(*service));
        EXPECT_EQ(sign_in_with(browser, authentication).error_code, c.code);
        // Cleared again, because the setting would otherwise still refuse the device in the next
        // case.
        service->set_authorize_error("");
      }
      EXPECT_EQ(failures.count(), 1u);
      EXPECT_EQ(pinning.count(), c.device_pinning_failed ? 1u : 0u);
      // A refused device is reported through its own alert or notification and not as a failed
      // authorization as well.
      EXPECT_EQ(authorization_failures.count(), 0u);
      const auto ids = questions->ids();
      // If two alerts came before this case, the comparison starts at index 2; an empty range
      // matches a case without questions.
      EXPECT_EQ(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), c.questions);
    }
  }
}

TEST_F(QuarnAuthenticationTest, ABlockedDeviceIsRefusedByTheServiceItself) {
  service->set_device_pinning("alice@example.com", true);
  // Blocks the id this client presents. The refusal then comes from the service's own device rules
  // and not from an injected fault.
  service->state().accounts().block_device(service->user_id("alice@example.com"), kDeviceId);
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  EXPECT_FALSE(QuarnAuthentication("alice@example.com", "alice-pw", true, options()).authenticate());
  EXPECT_EQ(questions->ids(), std::vector<std::string>{"UNAUTHORIZED_DEVICE"});
  EXPECT_EQ(failures.count(), 1u);
}

TEST_F(QuarnAuthenticationTest, AWebSignInSignsInAndARedirectWithAnotherStateIsRefused) {
  service->auto_approve("alice@example.com");
  NotificationRecorder<UserLoggedInNotification> logged_in;
  NotificationRecorder<AuthorizationFailedNotification> refused;
  QuarnAuthentication authentication({}, {}, false, options());

  PastedUrlSignInFrontEnd tampered(test_support::pasting_user(
      *service, [](std::string url) { return url.replace(url.find("state=") + 6, 4, "XXXX"); }));
  const WebSignInOutcome wrong_state = sign_in_with(tampered, authentication);
  EXPECT_EQ(wrong_state.error_code, "invalid_state_parameter");
  EXPECT_FALSE(wrong_state.signed_in);
  ASSERT_EQ(refused.count(), 1u);
  EXPECT_EQ(refused.received()[0].error_code(), "invalid_state_parameter");
  // The state is checked before the code is used, so the tampered redirect causes no token
  // request.
  EXPECT_EQ(token_requests("authorization_code"), 0u);

  PastedUrlSignInFrontEnd browser(test_support::pasting_user(*service));
  // The same authentication object is used again: a refused redirect must not keep a later,
  // correct one from signing in.
  const WebSignInOutcome outcome = sign_in_with(browser, authentication);
  EXPECT_TRUE(outcome.signed_in);
  EXPECT_EQ(logged_in.count(), 1u);
  EXPECT_EQ(stored().empty(), false);
  EXPECT_TRUE(token_works(oauth().access_token()));
  authentication.session_renewer()->stop();
}

TEST_F(QuarnAuthenticationTest, SignOutRevokesTheSessionAndForgetsTheStoredToken) {
  QuarnAuthentication authentication("alice@example.com", "alice-pw", true, options());
  ASSERT_TRUE(authentication.authenticate());
  EXPECT_TRUE(authentication.has_previous_refresh_token());
  // Copied beforehand, since clearing the session also empties the token held by the OAuth
  // session.
  const std::string access_token = oauth().access_token();
  // The renewer is stopped before the sign-out so that it does not renew a session that is being
  // revoked.
  authentication.session_renewer()->stop();
  authentication.clear_auth_session();
  EXPECT_FALSE(token_works(access_token));
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(oauth().access_token(), "");
  EXPECT_FALSE(authentication.is_signed_in());
  EXPECT_FALSE(authentication.has_previous_refresh_token());
  EXPECT_EQ(get_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean(), false);
  // The login name outlives the sign-out; the signed-in flag and the tokens do not.
  EXPECT_EQ(get_preference(PreferenceKey::LOGIN_NAME).text(), "alice@example.com");
}

// Every token and code of a session's life: none reaches a log line or a file outside the
// credential store.
TEST_F(QuarnAuthenticationTest, TokensAndCodesNeverReachALogLineOrAFile) {
  // Begins before the first sign-in, so the lines written while tokens are being obtained are
  // captured too.
  test_support::LogCapture log;
  std::vector<std::string> secrets;
  // Called after each step that changes the tokens, because a renewal or a new sign-in replaces
  // the earlier pair.
  auto keep = [&] {
    secrets.push_back(oauth().access_token());
    secrets.push_back(stored());
  };
  {
    QuarnAuthentication authentication("alice@example.com", "alice-pw", true, options());
    ASSERT_TRUE(authentication.authenticate());
    keep();
    authentication.session_renewer()->stop();
    authentication.session_renewer()->join();
    // Renews by hand once the background renewer has ended, which yields a second pair of tokens
    // without waiting for its schedule.
    SessionRenewer("alice@example.com").renew_session_synchronously_and_handle_exceptions(oauth().access_token());
    keep();
  }
  {
    // Signs in from the token the block above left in the store, so that block must not clear its
    // session.
    QuarnAuthentication authentication({}, {}, false, options());
    ASSERT_TRUE(authentication.authenticate());
    keep();
    authentication.session_renewer()->stop();
    authentication.session_renewer()->join();
  }
  {
    const std::string code = code_for_alice();
    secrets.push_back(code);
    QuarnAuthentication authentication({}, {}, false, options());
    // This object was built without a login, so the name is set before the code is exchanged.
    authentication.set_username("alice@example.com");
    EXPECT_EQ(authentication.get_token_from_code_and_set_up_session_renewer(code), std::make_pair(true, false));
    keep();
    authentication.session_renewer()->stop();
    authentication.session_renewer()->join();
    authentication.clear_auth_session();
  }
  // Guards the searches below: an empty secret would be found at position 0 of each line and file,
  // and a very short one could match by chance.
  for (const auto& secret : secrets) ASSERT_GE(secret.size(), 16u);
  for (const auto& record : log.records()) {
    if (record.pathname.find("local_service") != std::string::npos) continue;  // the service's own lines
    for (const auto& secret : secrets) EXPECT_EQ(record.line.find(secret), std::string::npos) << record.line;
  }
  // Closed first, so that the scan reads the database as it is left on disk.
  PreferencesManager::get_shared_instance().close();
  std::vector<std::filesystem::path> roots = {dir.path()};
  // The temporary home of the test session (scripts/with-keyring), where the keyring keeps its file.
  if (const char* home = std::getenv("HOME"); home != nullptr && std::getenv("QUARN_WITH_KEYRING_SESSION") != nullptr) {
    // HOME is added just when the keyring session variable is set; otherwise it would be the
    // developer's real home directory.
    roots.emplace_back(home);
  }
  for (const auto& root : roots) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied)) {
      // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes. A file of exactly that size is still read, a
      // larger one is passed over.
      if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Reads the raw bytes, zero bytes included, so binary files are searched to their end. The
      // parentheses around the first iterator keep the line from being parsed as a function
      // declaration.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
  }
}

// The script the sign-in page runs: every value stays inside its string literal, and the form is
// submitted once per run.
TEST_F(QuarnAuthenticationTest, TheSignInScriptKeepsEveryValueInsideItsLiteral) {
  // Reads the single-quoted literals of `script`; the text between them is returned as code.
  auto split = [](const std::string& script, std::vector<std::string>& literals) {
    std::string code;
    // Copies code until a quote opens a literal; the inner loop then moves the same index to the
    // closing quote, and this loop's ++i steps past it.
    for (std::size_t i = 0; i < script.size(); ++i) {
      if (script[i] != '\'') {
        code += script[i];
        continue;
      }
      std::string value;
      for (++i; i < script.size() && script[i] != '\''; ++i) {
        if (script[i] != '\\') {
          value += script[i];
          continue;
        }
        // Takes the character after the backslash, so an escaped quote counts as part of the value
        // and does not end the literal.
        const char e = script[++i];
        if (e == 'n')
          value += '\n';
        else if (e == 'r')
          value += '\r';
        else if (e == 't')
          value += '\t';
        else if (e == 'x')
          value += static_cast<char>(std::stoi(script.substr(i + 1, 2), nullptr, 16)), i += 2;
        else if (e == 'u')
          value += script.substr(i + 1, 4) == "2028" ? "\u2028" : "\u2029", i += 4;
        else
          value += e;
      }
      literals.push_back(value);
      // Leaves an empty pair of quotes where the literal was, so the code can be compared whatever
      // the values are.
      code += "''";
    }
    return code;
  };
  // From harmless to hostile: the second pair has quotes and a backslash, the third tries to close
  // the literal and the call, and adds control characters, a Unicode line separator and a closing
  // script tag.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"alice@example.com", "plain-pw"},
      {"o'brien@example.com", "pa'ss\"wo\\rd"},
      {"x');alert(1);//", "line\nbreak\r\t\x01 \u2028</script>"},
  };
  for (const auto& [user, password] : values) {
    SCOPED_TRACE(user);
    QuarnAuthentication authentication(user, password, false, options());
    EXPECT_TRUE(authentication.should_do_autologin());
    std::vector<std::string> first_literals;
    const std::string first = split(authentication.get_ui_autologin_js_script(), first_literals);
    // Had the third login escaped from its literal, alert(1) would show up in this code. The five
    // empty pairs match the five literals checked next.
    EXPECT_EQ(first,
              "setTimeout(function() { document.querySelector('').value = ''; document.querySelector('').value = ''; "
              "document.querySelector('').click(); }, 1000);");
    EXPECT_EQ(first_literals,
              (std::vector<std::string>{"input[name=login]", user, "input[name=password]", password, "[type=submit]"}));
    std::vector<std::string> second_literals;
    // The object remembers that it has submitted the form: a second script fills in the login but
    // neither the password nor the click.
    EXPECT_EQ(split(authentication.get_ui_autologin_js_script(), second_literals),
              "setTimeout(function() { document.querySelector('').value = ''; }, 1000);");
    EXPECT_EQ(second_literals, (std::vector<std::string>{"input[name=login]", user}));
  }
  // Without a password there is nothing to submit, so a login alone does not start the automatic
  // sign-in.
  EXPECT_FALSE(QuarnAuthentication("alice@example.com", {}, false, options()).should_do_autologin());
}

TEST_F(QuarnAuthenticationTest, SavingTheDetailsWithoutAUserIdIsRefused) {
  // No sign-in has taken place on this object, so it has no user id to save.
  EXPECT_THROW(QuarnAuthentication({}, {}, false, options()).save_authenticated_user_info_in_preferences(),
               InvalidAuthenticationError);
}

}  // namespace
}  // namespace quarn
