// The browser sign-in with a loopback redirect: the system browser opened through "xdg-open" (here
// a stand-in on PATH that fetches the page with curl, as a browser would follow its redirects)
// completes against the service's authorize page; the listener serves one redirect and closes,
// answers other paths 404, refuses a redirect with another state, and gives up after its time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/authentication_notifications.h"
#include "app/loopback_sign_in.h"
#include "app/pasted_url_sign_in.h"
#include "app/quarn_authentication.h"
#include "app/sign_in_browser.h"
#include "app/sign_in_fixture.h"
#include "support/local_service_client.h"
#include "support/notification_recorder.h"
#include "support/scoped_environment_variable.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;

class LoopbackSignInTest : public test_support::SignInTest {
 protected:
  QuarnAuthenticationOptions options() const { return {.network = lookup_network}; }

  // An "xdg-open" that fetches its one argument with curl, following redirects, in the background
  // (as a browser the opener starts), and notes the arguments it was given.
  void install_browser_opener() {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    arguments_file = dir.path() / "opener-arguments";
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$#\" \"$@\" > '" << arguments_file.string() << "'\n"
           << "( curl -s -o /dev/null -L --max-time 60 --cacert '" << ca_file.string() << "' \"$1\" ) </dev/null "
           << ">/dev/null 2>&1 &\n";
    script.close();
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_override = std::make_unique<test_support::ScopedEnvironmentVariable>(
        "PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  std::filesystem::path arguments_file;
  std::unique_ptr<test_support::ScopedEnvironmentVariable> path_override;
};

TEST_F(LoopbackSignInTest, TheSystemBrowserCompletesAgainstTheAuthorizePage) {
  install_browser_opener();
  service->auto_approve("alice@example.com");
  NotificationRecorder<UserLoggedInNotification> logged_in;
  QuarnAuthentication authentication({}, {}, false, options());
  LoopbackSignInFrontEnd browser(LoopbackSignInOptions{.time_limit = std::chrono::seconds(60)});
  const WebSignInOutcome outcome = sign_in_with(browser, authentication, "alice@example.com");
  ASSERT_TRUE(outcome.signed_in) << outcome.error_code;
  EXPECT_EQ(logged_in.count(), 1u);
  EXPECT_TRUE(token_works(oauth().access_token()));
  EXPECT_FALSE(storage->retrieve_token("alice@example.com").value_or("").empty());

  // The opener got the authorization URL as its one argument; the code was exchanged with the
  // loopback redirect the URL named.
  std::ifstream noted(arguments_file);
  std::string count, argument;
  std::getline(noted, count);
  std::getline(noted, argument);
  EXPECT_EQ(count, "1");
  const auto redirect = test_support::url_query_value(argument, "redirect_uri");
  ASSERT_TRUE(redirect);
  EXPECT_TRUE(redirect->starts_with("http://127.0.0.1:")) << *redirect;
  EXPECT_TRUE(redirect->ends_with(std::string(LoopbackSignInFrontEnd::kRedirectPath)));
  bool exchanged_with_it = false;
  for (const auto& r : service->requests()) {
    if (r.path != "/oauth2/token" || r.body.find("grant_type=authorization_code") == std::string::npos) continue;
    exchanged_with_it = test_support::url_query_value("?" + r.body, "redirect_uri") == redirect;
  }
  EXPECT_TRUE(exchanged_with_it);
  authentication.session_renewer()->stop();

  // One redirect, then the listener is gone.
  test_support::HttpsClient late(service->ca_certificate_pem());
  EXPECT_EQ(late.request("GET", *redirect + "?code=x&state=y", "", {}, std::chrono::seconds(5)).status, 0);
}

// A browser in the test's hands: it first asks the listener for other things, then delivers the
// authorize page's redirect, optionally with another state.
class ScriptedBrowser {
 public:
  ScriptedBrowser(local_service::LocalService& service, bool change_state)
      : service_(service), change_state_(change_state) {}
  ~ScriptedBrowser() {
    if (thread_.joinable()) thread_.join();
  }
  bool open(const std::string& url) {
    thread_ = std::thread([this, url] {
      auto landed = test_support::follow_authorize_page(service_, url);
      if (!landed) return;
      std::string target = *landed;
      const std::string base = target.substr(0, target.find('/', std::string("http://").size()));
      test_support::HttpsClient client(service_.ca_certificate_pem());
      other_path_status = client.request("GET", base + "/favicon.ico").status;
      if (change_state_) target.replace(target.find("state=") + 6, 4, "XXXX");
      client.reset_connection();
      const auto reply = client.request("GET", target);
      redirect_status = reply.status;
      page = reply.body;
    });
    return true;
  }

  long other_path_status = 0;
  long redirect_status = 0;
  std::string page;

 private:
  local_service::LocalService& service_;
  const bool change_state_;
  std::thread thread_;
};

TEST_F(LoopbackSignInTest, OtherPathsAreWaitedPastAndARedirectWithAnotherStateIsRefused) {
  service->auto_approve("alice@example.com");
  for (const bool change_state : {true, false}) {
    SCOPED_TRACE(change_state ? "another state" : "its own state");
    NotificationRecorder<AuthorizationFailedNotification> refused;
    QuarnAuthentication authentication({}, {}, false, options());
    WebSignInOutcome outcome;
    {
      ScriptedBrowser user(*service, change_state);
      LoopbackSignInFrontEnd browser(
          LoopbackSignInOptions{.open_browser = [&user](const std::string& url) { return user.open(url); },
                                .time_limit = std::chrono::seconds(60)});
      outcome = sign_in_with(browser, authentication);
    }
    if (change_state) {
      EXPECT_EQ(outcome.error_code, "invalid_state_parameter");
      ASSERT_EQ(refused.count(), 1u);
      EXPECT_EQ(refused.received()[0].error_code(), "invalid_state_parameter");
      EXPECT_FALSE(outcome.signed_in);
    } else {
      EXPECT_TRUE(outcome.signed_in);
      EXPECT_EQ(refused.count(), 0u);
      authentication.session_renewer()->stop();
    }
  }
  EXPECT_EQ(token_requests("authorization_code"), 1u);
}

TEST_F(LoopbackSignInTest, TheListenerAnswersOnlyItsRedirectPathAndGivesUpAfterItsTime) {
  std::string redirect;
  long other = 0, posted = 0;
  std::thread browser;
  // The attempt's time runs out only once the browser's two requests have been answered.
  std::atomic<bool> answered{false};
  LoopbackSignInFrontEnd front_end(LoopbackSignInOptions{
      .open_browser =
          [&](const std::string&) {
            browser = std::thread([&] {
              test_support::HttpsClient client(service->ca_certificate_pem());
              other = client.request("GET", redirect.substr(0, redirect.rfind('/')) + "/other").status;
              client.reset_connection();
              posted = client.request("POST", redirect + "?code=c&state=s", "x").status;
              answered = true;
            });
            return true;
          },
      .time_limit = std::chrono::seconds(5)});
  redirect = *front_end.redirect_uri();
  EXPECT_FALSE(front_end.obtain_final_redirect("https://example.invalid/authorize"));
  browser.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(other, 404);
  EXPECT_EQ(posted, 405);

  // A browser that cannot be opened ends the attempt at once.
  LoopbackSignInFrontEnd no_browser(LoopbackSignInOptions{.open_browser = [](const std::string&) { return false; }});
  no_browser.redirect_uri();
  EXPECT_FALSE(no_browser.obtain_final_redirect("https://example.invalid/authorize"));

  // cancel() ends a waiting attempt.
  LoopbackSignInFrontEnd cancelled(LoopbackSignInOptions{.open_browser = [](const std::string&) { return true; }});
  std::thread canceller([&] {
    std::this_thread::yield();
    cancelled.cancel();
  });
  EXPECT_FALSE(cancelled.obtain_final_redirect("https://example.invalid/authorize"));
  canceller.join();
}

TEST_F(LoopbackSignInTest, ThePasteFrontEndAsksAgainForALineThatIsNotTheFinalPage) {
  service->auto_approve("alice@example.com");
  std::string shown;
  std::vector<std::optional<std::string>> lines;
  int read = 0;
  PastedUrlSignInFrontEnd terminal(
      PastedUrlSignInOptions{.write = [&shown](std::string_view text) { shown.append(text); },
                             .read_line = [&]() -> std::optional<std::string> {
                               if (read++ == 0) return "  https://elsewhere.example/?code=1  ";
                               auto landed = test_support::follow_authorize_page(*service, test_support::url_in(shown));
                               return "  " + landed.value_or("") + "  ";
                             }});
  QuarnAuthentication authentication({}, {}, false, options());
  EXPECT_TRUE(sign_in_with(terminal, authentication).signed_in);
  EXPECT_EQ(read, 2);
  EXPECT_NE(shown.find("That is not the address of the last page"), std::string::npos);
  authentication.session_renewer()->stop();

  // The end of the input gives up.
  PastedUrlSignInFrontEnd closed(PastedUrlSignInOptions{.write = [](std::string_view) {},
                                                        .read_line = [] { return std::optional<std::string>(); }});
  EXPECT_FALSE(closed.obtain_final_redirect("https://example.invalid/authorize"));
}

}  // namespace
}  // namespace quarn
