// The sign-in pane where there is no embedded browser: the system browser (a stand-in that follows
// the loopback service's authorize page over real HTTPS and then calls the loopback redirect, as a
// browser would) brings the code back, and the completion gets it with the redirect it was issued for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/quarn_oauth2_session.h"
#include "app/sign_in_browser.h"
#include "app/ui/system_browser_login_view_controller.h"
#include "conf/configuration.h"
#include "os/process.h"
#include "support/run_program.h"
#include "util/network/loopback_fixture.h"
#include "util/notification_center.h"

namespace quarn::ui {
namespace {

class SystemBrowserLoginViewControllerTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    NotificationCenter::reset_shared_instance();
    Configuration::reset_shared_instance();
    Configuration::get_shared_instance()
        .set("api.key", local_service::kDefaultClientId)
        .set("api.client_secret", local_service::kDefaultClientSecret)
        .set("api.oauth_url", service->base_url() + "oauth2/")
        .set("api.oauth_authorize_url", service->base_url() + "api/oauth2/")
        .set("api.redirect_url", service->base_url() + "static/sync_redirect.html");
    NetworkLayerOptions network;
    network.session = std::make_shared<QuarnSession>(session_options());
    QuarnOAuth2Session::init_shared_instance(network, "device-9", "host-9");
  }
  void TearDown() override {
    for (auto& browser : browsers_) browser.join();
    QuarnOAuth2Session::reset_shared_instance();
    Configuration::reset_shared_instance();
    NotificationCenter::reset_shared_instance();
    LoopbackServiceTest::TearDown();
  }

  // The browser: opens the page in the background and follows it to the loopback redirect.
  LoopbackSignInOptions browser() {
    return LoopbackSignInOptions{.open_browser = [this](const std::string& url) {
                                   std::lock_guard lock(mutex_);
                                   opened_.push_back(url);
                                   browsers_.emplace_back([this, url] {
                                     const auto curl = os::find_program_on_path("curl");
                                     auto landed = test_support::follow_authorize_page(*service, url);
                                     if (curl && landed) test_support::run_program(*curl, {"-s", "-o", "/dev/null", *landed});
                                   });
                                   return true;
                                 },
                                 .time_limit = std::chrono::seconds(60)};
  }

  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

TEST_F(SystemBrowserLoginViewControllerTest, TheCodeComesBackWithTheLoopbackRedirectItWasIssuedFor) {
  service->auto_approve("alice@example.com");
  struct Completed {
    std::string code, flow, redirect_uri;
    bool allowed = false;
  };
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Completed> completed;
  SystemBrowserLoginViewController controller(
      [&](const std::string& code, const std::string& flow, const std::string& redirect_uri,
          const std::function<bool()>& allowed) {
        std::lock_guard lock(mutex);
        completed = Completed{code, flow, redirect_uri, allowed()};
        done.notify_all();
      },
      LoginAuthentication{.username = [] { return std::string("alice@example.com"); }}, browser());
  controller.enable(true);
  EXPECT_FALSE(controller.is_view_visible());
  controller.navigate_to_login_url();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return completed.has_value(); }));
  }
  EXPECT_FALSE(completed->code.empty());
  EXPECT_EQ(completed->flow, SystemBrowserLoginViewController::kFlow);
  EXPECT_TRUE(completed->allowed);
  EXPECT_TRUE(completed->redirect_uri.starts_with("http://127.0.0.1:")) << completed->redirect_uri;
  std::lock_guard lock(mutex_);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(test_support::url_query_value(opened_.front(), "redirect_uri"), completed->redirect_uri);
  EXPECT_EQ(test_support::url_query_value(opened_.front(), "quarn_login"), "alice@example.com");
}

// No browser opens (no embedded one, no system one): the address is shown instead and the listener
// stays open. Texts that are not the redirect are passed over; the address the user's own browser
// ended on, pasted back, completes the sign-in, and the window is closed.
TEST_F(SystemBrowserLoginViewControllerTest, WithoutABrowserTheShownAddressAndThePastedRedirectSignIn) {
  service->auto_approve("alice@example.com");
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> shown;
  std::function<void(const std::string&)> paste;
  int closes = 0;
  std::optional<std::string> code;
  LoopbackSignInOptions options{
      .open_browser = [](const std::string&) { return false; },
      .time_limit = std::chrono::seconds(60),
      .show_address =
          [&](const std::string& url, std::function<void(const std::string&)> pasted) {
            std::lock_guard lock(mutex);
            shown = url;
            paste = std::move(pasted);
            changed.notify_all();
            return true;
          },
      .close_address =
          [&] {
            std::lock_guard lock(mutex);
            ++closes;
            changed.notify_all();
          },
  };
  SystemBrowserLoginViewController controller(
      [&](const std::string& given, const std::string&, const std::string&, const std::function<bool()>&) {
        std::lock_guard lock(mutex);
        code = given;
        changed.notify_all();
      },
      LoginAuthentication{.username = [] { return std::string("alice@example.com"); }}, options);
  controller.enable(true);
  controller.navigate_to_login_url();
  std::string address;
  std::function<void(const std::string&)> paste_text;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return shown.has_value(); }));
    address = *shown;
    paste_text = paste;
  }
  EXPECT_TRUE(address.starts_with(service->base_url() + "api/oauth2/authorize")) << address;
  // The user's browser signs in; its redirect to the listener is not followed, but pasted back.
  const std::optional<std::string> landed = test_support::follow_authorize_page(*service, address);
  ASSERT_TRUE(landed.has_value());
  paste_text("  not the address  ");
  paste_text("http://127.0.0.1:1/redirect?code=other");
  paste_text(*landed + "\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return code.has_value() && closes == 1; }));
  }
  EXPECT_FALSE(code->empty());
  // The window's field outlives the attempt: a late paste goes nowhere.
  paste_text(*landed);
}

}  // namespace
}  // namespace quarn::ui
