// The sign-in pane over a real Qt WebEngine browser, on a private X server where Xvfb is installed
// (else on Qt's offscreen platform), against the loopback service over real HTTPS. The browser
// trusts the service's certificate authority through the user's certificate database (a private
// HOME for the process), never through an exception of the pane. The UI manager's completion and
// quit are a recording delegate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/authentication_notifications.h"
#include "app/quarn_authentication.h"
#include "app/quarn_oauth2_session.h"
#include "app/ui/login_view_controller.h"
#include "app/ui/modal_alert.h"
#include "app/ui/qt/qt_forms.h"
#include "app/ui/ui_test_support.h"
#include "conf/configuration.h"
#include "desktop_utils/event.h"
#include "local_service/private_files.h"
#include "local_service/tls_identity.h"
#include "support/notification_recorder.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/x_display.h"
#include "util/network/loopback_fixture.h"
#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"

// Qt's headers come after the program's, whose names Qt's keyword macros would change.
#include <QApplication>
#include <QPixmap>
#include <QWidget>

namespace quarn::ui {
namespace {

using test_support::NotificationRecorder;
using test_support::ScopedEnvironmentVariable;

// What the process's browsers share: one certificate authority for every loopback service of the
// process, trusted in a certificate database under a private HOME, and the display.
struct WebEnvironment {
  test_support::TempDir dir;
  std::filesystem::path ca_folder;
  std::filesystem::path home;
  std::optional<test_support::XDisplay> display;
  bool ready = false;
};

WebEnvironment& web_environment() {
  static WebEnvironment* environment = [] {
    auto* env = new WebEnvironment;
    env->ca_folder = env->dir.path() / "ca";
    std::filesystem::create_directories(env->ca_folder);
    local_service::TlsIdentity::load_or_create(env->ca_folder);
    env->home = env->dir.path() / "home";
    const auto nssdb = env->home / ".pki" / "nssdb";
    std::filesystem::create_directories(nssdb);
    const auto certutil = os::find_program_on_path("certutil");
    if (!certutil) return env;
    const std::string db = "sql:" + nssdb.string();
    if (test_support::run_program(*certutil, {"-d", db, "-N", "--empty-password"}).exit_code != 0) return env;
    if (test_support::run_program(*certutil, {"-d", db, "-A", "-t", "C,,", "-n", "loopback service CA", "-i",
                                               (env->ca_folder / "ca.pem").string()})
            .exit_code != 0) {
      return env;
    }
    // The browser's helper process refuses to run as root inside its sandbox; CI machines have no GPU.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 1);
    if (QCoreApplication::instance() == nullptr) {
      if (auto started = test_support::XDisplay::start()) env->display.emplace(std::move(*started));
      if (env->display) {
        ::setenv("DISPLAY", env->display->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      }
    }
    env->ready = true;
    return env;
  }();
  return *environment;
}

// The real pane, with every call and callback noted (UI thread only).
class NotingPane final : public LoginPane {
 public:
  explicit NotingPane(std::unique_ptr<LoginPane> pane) : pane_(std::move(pane)) {}

  void open(LoginPaneCallbacks callbacks, LoginPaneSettings settings) override {
    ++opens;
    settings_ = settings;
    auto navigated = std::move(callbacks.navigated);
    callbacks.navigated = [this, navigated](const std::string& url) {
      this->navigated.push_back(url);
      if (navigated) navigated(url);
    };
    pane_->open(std::move(callbacks), std::move(settings));
  }
  void close() override { pane_->close(); }
  bool is_open() const override { return pane_->is_open(); }
  void navigate(const std::string& url) override {
    navigations.push_back(url);
    pane_->navigate(url);
  }
  void navigate_to_resource(const std::string& resource) override {
    resources.push_back(resource);
    pane_->navigate_to_resource(resource);
  }
  void inject_javascript(const std::string& script) override {
    scripts.push_back(script);
    pane_->inject_javascript(script);
  }
  Form* view() override { return pane_->view(); }

  std::size_t navigated_to(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(navigated, [prefix](const std::string& url) { return url.starts_with(prefix); }));
  }

  int opens = 0;
  LoginPaneSettings settings_;
  std::vector<std::string> navigated;
  std::vector<std::string> navigations;
  std::vector<std::string> resources;
  std::vector<std::string> scripts;

 private:
  std::unique_ptr<LoginPane> pane_;
};

class RecordingDelegate final : public LoginViewDelegate {
 public:
  struct Completion {
    std::string code;
    std::string flow;
    bool allowed;
  };
  // Declines as the UI manager does when the sign-in is no longer wanted; otherwise takes the code.
  void complete_authentication(const std::string& code, const std::string& used_flow,
                               const std::function<void()>&, const std::function<bool()>& should_allow_login) override {
    std::lock_guard lock(mutex_);
    completions_.push_back({code, used_flow, should_allow_login()});
  }
  void handle_quit() override { ++quits; }

  std::vector<Completion> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  std::atomic<int> quits{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Completion> completions_;
};

class LoginViewControllerTest : public test_support::LoopbackServiceTest {
 protected:
  local_service::LocalServiceOptions service_options() override {
    // Every service of the process is signed by the one authority the browser trusts.
    const auto data = dir.path() / "service";
    local_service::make_private_folder(data);
    local_service::make_private_folder(data / "keys");
    std::filesystem::copy_file(web_environment().ca_folder / "ca.pem", data / "ca.pem");
    std::filesystem::copy_file(web_environment().ca_folder / "keys" / "ca.key", data / "keys" / "ca.key");
    auto options = LoopbackServiceTest::service_options();
    options.data_dir = data;
    return options;
  }

  void SetUp() override {
    if (!web_environment().ready) GTEST_SKIP() << "certutil is not installed: the browser cannot trust the service";
    LoopbackServiceTest::SetUp();
    home_ = std::make_unique<ScopedEnvironmentVariable>("HOME", web_environment().home.string());
    NotificationCenter::reset_shared_instance();
    Configuration::reset_shared_instance();
    Configuration::get_shared_instance()
        .set("api.key", local_service::kDefaultClientId)
        .set("api.client_secret", local_service::kDefaultClientSecret)
        .set("api.oauth_url", service->base_url() + "oauth2/")
        .set("api.oauth_authorize_url", service->base_url() + "api/oauth2/")
        .set("api.redirect_url", service->base_url() + "static/sync_redirect.html");
    // The process's OAuth2 client builds the authorization URL from this service's addresses.
    NetworkLayerOptions network;
    network.session = std::make_shared<QuarnSession>(session_options());
    QuarnOAuth2Session::init_shared_instance(network, "device-9", "host-9");
    toolkit_ = &testing::qt_test_toolkit();
  }

  void TearDown() override {
    controller_.reset();
    toolkit_ = nullptr;
    home_.reset();
    QuarnOAuth2Session::reset_shared_instance();
    Configuration::reset_shared_instance();
    NotificationCenter::reset_shared_instance();
    if (service) LoopbackServiceTest::TearDown();
  }

  // The controller over the real pane, enabled (the pane opens on the UI thread).
  void make_controller(LoginAuthentication authentication = {}, WebLoginViewControllerOptions options = {}) {
    auto pane = toolkit_->create_login_pane();
    ASSERT_NE(pane, nullptr) << "Qt WebEngine is not available";
    auto noting = std::make_unique<NotingPane>(std::move(pane));
    pane_ = noting.get();
    if (!options.profile_folder) options.profile_folder = dir.path() / "browser";
    if (!options.stored_login_name) options.stored_login_name = [] { return std::string(); };
    if (!options.user_is_logged_in) options.user_is_logged_in = [] { return false; };
    if (!options.show_alert) {
      options.show_alert = [](std::string_view, std::string_view, std::string_view, Form*) {
        return AlertBoxButton::SecondButton;
      };
    }
    controller_ = std::make_unique<WebLoginViewController>(delegate_, std::move(authentication), std::move(noting),
                                                           toolkit_->dispatcher(), std::move(options));
    controller_->enable(true);
  }

  bool run_until(const std::function<bool()>& condition) {
    return testing::process_events_until(*toolkit_, condition, std::chrono::seconds(60));
  }
  std::string authorize_prefix() const { return service->base_url() + "api/oauth2/authorize"; }
  std::string redirect_prefix() const { return service->base_url() + "static/sync_redirect.html"; }
  std::size_t authorize_requests() const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.method == "GET" && r.path == "/api/oauth2/authorize" ? 1 : 0;
    return n;
  }

  UiToolkit* toolkit_ = nullptr;
  RecordingDelegate delegate_;
  NotingPane* pane_ = nullptr;
  std::unique_ptr<WebLoginViewController> controller_;

 private:
  std::unique_ptr<ScopedEnvironmentVariable> home_;
};

TEST_F(LoginViewControllerTest, ACodeRedirectCompletesTheSignInWithItsFlowTag) {
  service->auto_approve("alice@example.com");
  make_controller();
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return !delegate_.completions().empty(); }));
  const auto completion = delegate_.completions().front();
  EXPECT_FALSE(completion.code.empty());
  EXPECT_EQ(completion.flow, WebLoginViewController::kFlowPersistent);
  EXPECT_TRUE(completion.allowed);
  // The redirect carrying the code was stopped before it loaded: the service never served it.
  for (const auto& r : service->requests()) EXPECT_NE(r.path, "/static/sync_redirect.html");
  EXPECT_EQ(pane_->navigated_to(redirect_prefix()), 1u);
  EXPECT_EQ(pane_->settings_.profile_folder, dir.path() / "browser");
  EXPECT_TRUE(pane_->settings_.user_agent.starts_with("Quarn Sync/")) << pane_->settings_.user_agent;
}

TEST_F(LoginViewControllerTest, AnErrorRedirectGivesOneNotificationAndOneReload) {
  service->set_authorize_error("access_denied", "");
  NotificationRecorder<AuthorizationFailedNotification> failures;
  // The service answers the reload with its sign-in form.
  auto cleared = NotificationCenter::get_shared_instance().subscribe<AuthorizationFailedNotification>(
      "test", [&](const AuthorizationFailedNotification&) { service->set_authorize_error(""); });
  make_controller();
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to(authorize_prefix()) >= 1; }));
  EXPECT_EQ(failures.count(), 1u);
  ASSERT_FALSE(failures.received().empty());
  EXPECT_EQ(failures.received().front().error_code(), "access_denied");
  EXPECT_EQ(failures.received().front().error_description(), AuthorizationFailedNotification::kUnknownError);
  EXPECT_EQ(pane_->navigations.size(), 2u);
  EXPECT_EQ(authorize_requests(), 2u);
  EXPECT_TRUE(delegate_.completions().empty());
}

TEST_F(LoginViewControllerTest, ARedirectWhileSignedInIsDeclinedWithoutAReload) {
  service->auto_approve("alice@example.com");
  make_controller();
  // The stored session signed the user in meanwhile.
  constexpr SyncAppStatusDetail signed_in{{{
      {SyncAppStatusValue::LOGGED_OUT, false},
      {SyncAppStatusValue::ERROR, false},
      {SyncAppStatusValue::PAUSED, false},
      {SyncAppStatusValue::OFFLINE, false},
      {SyncAppStatusValue::IN_PROGRESS, false},
      {SyncAppStatusValue::SCANNING, false},
      {SyncAppStatusValue::COMPLETE, true},
  }}};
  NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(signed_in, SyncAppStatusValue::COMPLETE));
  ASSERT_FALSE(controller_->logged_out());
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return !delegate_.completions().empty(); }));
  EXPECT_FALSE(delegate_.completions().front().allowed);
  // A later page shows on its own: no reload was asked for in between.
  controller_->navigate_to_updating_resource();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to("qrc:/login/updating.html") == 1; }));
  EXPECT_EQ(pane_->navigations.size(), 1u);
  EXPECT_EQ(authorize_requests(), 1u);
}

TEST_F(LoginViewControllerTest, ANavigationErrorShowsTheErrorPage) {
  // Nothing listens at the authorize address any more.
  const std::string unreachable = service->base_url();
  service->stop();
  make_controller();
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to("qrc:/login/network_error.html") == 1; }));
  EXPECT_EQ(pane_->resources, std::vector<std::string>{"network_error.html"});
  EXPECT_TRUE(pane_->navigations.front().starts_with(unreachable));
}

TEST_F(LoginViewControllerTest, TheUpdatingPageComesFromTheProgramsResources) {
  make_controller();
  controller_->navigate_to_updating_resource();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to("qrc:/login/updating.html") == 1; }));
}

TEST_F(LoginViewControllerTest, TheScriptedSignInRunsOnlyAtTheLatestUrl) {
  QuarnAuthentication authentication("alice@example.com", "alice-pw");
  make_controller(LoginAuthentication{.username = [&] { return authentication.username(); },
                                      .should_do_autologin = [&] { return authentication.should_do_autologin(); },
                                      .autologin_script = [&] { return authentication.get_ui_autologin_js_script(); }},
                  WebLoginViewControllerOptions{.autologin_retry_wait = [](const Event& cancelled) {
                    cancelled.wait();
                    return false;
                  }});
  controller_->navigate_to_login_url();
  // The script fills in the service's form and submits it; the form's answer is the redirect.
  ASSERT_TRUE(run_until([&] { return !delegate_.completions().empty(); }));
  EXPECT_EQ(pane_->scripts.size(), 1u);
  EXPECT_FALSE(delegate_.completions().front().code.empty());

  // A page the sign-in form led to (a refused password shows the form again) runs no script.
  service->add_user("carol@example.com", "carol-pw", "Carol");
  QuarnAuthentication wrong("carol@example.com", "not-carols-pw");
  controller_.reset();
  service->clear_requests();
  make_controller(LoginAuthentication{.username = [&] { return wrong.username(); },
                                      .should_do_autologin = [&] { return wrong.should_do_autologin(); },
                                      .autologin_script = [&] { return wrong.get_ui_autologin_js_script(); }},
                  WebLoginViewControllerOptions{.autologin_retry_wait = [](const Event& cancelled) {
                    cancelled.wait();
                    return false;
                  }});
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] {
    return std::ranges::count_if(service->requests(), [](const auto& r) {
             return r.method == "POST" && r.path == "/api/oauth2/authorize";
           }) == 1 &&
           pane_->navigated.size() >= 2;
  }));
  EXPECT_EQ(pane_->scripts.size(), 1u);
}

TEST_F(LoginViewControllerTest, AnAttachmentDownloadReachesTheOpenerForHttpsOnly) {
  // The opener on PATH notes its arguments.
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto noted = dir.path() / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << noted.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnvironmentVariable on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const auto opened = [&] {
    std::vector<std::string> lines;
    std::ifstream in(noted);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  make_controller({}, WebLoginViewControllerOptions{.open_url = {}});
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to(authorize_prefix()) == 1; }));
  // A link of the page to a file the browser would save, and one to a data address.
  const std::string attachment = service->base_url() + "static/attachment.pdf";
  pane_->inject_javascript("var a = document.createElement('a'); a.href = 'data:application/octet-stream,abc';"
                           "a.download = 'x.bin'; document.body.appendChild(a); a.click();");
  pane_->inject_javascript("window.location.href = '" + attachment + "';");
  ASSERT_TRUE(run_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{attachment});
  // Nothing was saved: the download went to the browser.
  EXPECT_FALSE(std::filesystem::exists(web_environment().home / "Downloads" / "terms.pdf"));
}

TEST_F(LoginViewControllerTest, ClosingTheWindowAsksThenQuits) {
  std::vector<std::string> titles;
  std::string_view answer = AlertBoxButton::SecondButton;
  make_controller({}, WebLoginViewControllerOptions{
                          .show_alert = [&](std::string_view message, std::string_view title, std::string_view type,
                                            Form* owner) {
                            titles.push_back(std::string(title));
                            EXPECT_EQ(message, "");
                            EXPECT_EQ(type, AlertBoxType::OK_CANCEL);
                            EXPECT_NE(owner, nullptr);
                            return answer;
                          }});
  ASSERT_TRUE(run_until([&] { return pane_->is_open(); }));
  QWidget* window = qt::form_widget(pane_->view());
  ASSERT_NE(window, nullptr);

  window->close();  // Cancel: the window stays
  ASSERT_TRUE(run_until([&] { return titles.size() == 1; }));
  EXPECT_EQ(titles.front(), "Are you sure you want to exit Quarn Sync?");
  EXPECT_TRUE(pane_->is_open());
  EXPECT_EQ(delegate_.quits.load(), 0);

  answer = AlertBoxButton::DefaultButton;
  window->close();  // OK: closed, and the program quits
  ASSERT_TRUE(run_until([&] { return delegate_.quits.load() == 1; }));
  EXPECT_FALSE(pane_->is_open());
  EXPECT_FALSE(controller_->is_view_visible());
}

// The retries' waits: each blocks until the test releases it or its reload is replaced.
struct RetryGate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int cancelled = 0;
  int tickets = 0;  // waits that may run out

  // The wait, holding the gate for as long as a retry may use it.
  static std::function<bool(const Event&)> wait(const std::shared_ptr<RetryGate>& gate) {
    return [gate](const Event& cancel) { return gate->wait_on(cancel); };
  }
  bool wait_on(const Event& cancel) {
    {
      std::lock_guard lock(mutex);
      ++started;
    }
    while (!cancel.is_set()) {
      std::unique_lock lock(mutex);
      if (tickets > 0) {
        --tickets;
        return true;
      }
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    ++cancelled;
    return false;
  }
  std::pair<int, int> counts() {
    std::lock_guard lock(mutex);
    return {started, cancelled};
  }
};

TEST_F(LoginViewControllerTest, TenReloadsLeaveOneRetryTimer) {
  service->add_user("carol@example.com", "carol-pw", "Carol");
  QuarnAuthentication authentication("carol@example.com", "");  // the user name only: the form is not sent
  auto gate = std::make_shared<RetryGate>();
  make_controller(LoginAuthentication{.username = [&] { return authentication.username(); },
                                      .should_do_autologin = [] { return true; },
                                      .autologin_script = [&] { return authentication.get_ui_autologin_js_script(); }},
                  WebLoginViewControllerOptions{.autologin_retry_wait = RetryGate::wait(gate)});
  for (int reload = 1; reload <= 10; ++reload) {
    controller_->navigate_to_login_url();
    ASSERT_TRUE(run_until([&] { return gate->counts().first == reload && gate->counts().second == reload - 1; }))
        << "reload " << reload << ": " << gate->counts().first << " retries started, " << gate->counts().second
        << " cancelled";
  }
  // One retry waits; its time running out reloads the page once.
  const std::size_t navigations = pane_->navigations.size();
  {
    std::lock_guard lock(gate->mutex);
    gate->tickets = 1;
  }
  ASSERT_TRUE(run_until([&] { return gate->counts().first == 11; }));
  EXPECT_EQ(pane_->navigations.size(), navigations + 1);
  EXPECT_EQ(gate->counts().second, 9);
}

// A service signed by an authority that the browser's own certificate store does not know, as a
// deployment with its own CA is: the CA bundle that the program's HTTPS requests trust decides
// (here the HTTP client's bundle, which the start-up names in CURL_CA_BUNDLE when it builds no file
// of its own).
class LoginViewOwnAuthorityTest : public LoginViewControllerTest {
 protected:
  local_service::LocalServiceOptions service_options() override { return LoopbackServiceTest::service_options(); }

  void SetUp() override {
    LoginViewControllerTest::SetUp();
    if (IsSkipped()) return;
    Configuration::get_shared_instance().set("system_configured_ca_certs", false);
  }
  void trust_bundle(const std::vector<std::string>& pems) {
    const std::filesystem::path bundle = dir.path() / "https-bundle.pem";
    std::ofstream out(bundle);
    for (const std::string& pem : pems) out << pem;
    out.close();
    bundle_ = std::make_unique<ScopedEnvironmentVariable>("CURL_CA_BUNDLE", bundle.string());
  }
  // The sign-in window as the user sees it, kept with the build's test artefacts.
  void keep_screenshot(const std::string& name) {
    auto* rooted = dynamic_cast<qt::QtRootedForm*>(pane_->view());
    if (rooted == nullptr) return;
    const auto path = testing::ui_artifacts_dir() / (name + ".png");
    rooted->form_root()->grab().save(QString::fromStdString(path.string()));
  }

 private:
  std::unique_ptr<ScopedEnvironmentVariable> bundle_;
};

TEST_F(LoginViewOwnAuthorityTest, ThePageOfAnAuthorityInTheProgramsBundleLoadsAndSignsIn) {
  trust_bundle({local_service::TlsIdentity::create().ca_certificate_pem, service->ca_certificate_pem()});
  service->auto_approve("alice@example.com");
  make_controller();
  EXPECT_TRUE(pane_->settings_.trusted_ca_bundle.has_value());
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return !delegate_.completions().empty() || !pane_->resources.empty(); }));
  EXPECT_TRUE(pane_->resources.empty()) << ::testing::PrintToString(pane_->resources);
  ASSERT_FALSE(delegate_.completions().empty());
  EXPECT_FALSE(delegate_.completions().front().code.empty());
  EXPECT_GE(authorize_requests(), 1u);
}

TEST_F(LoginViewOwnAuthorityTest, AnAuthorityTheBundleDoesNotHoldIsRefusedAndTheErrorPageSaysItIsTheCertificate) {
  trust_bundle({local_service::TlsIdentity::create().ca_certificate_pem});
  service->auto_approve("alice@example.com");
  make_controller();
  controller_->navigate_to_login_url();
  ASSERT_TRUE(run_until([&] { return pane_->navigated_to("qrc:/login/network_error.html") == 1; }));
  EXPECT_EQ(pane_->resources, std::vector<std::string>{"network_error.html#certificate"});
  EXPECT_EQ(pane_->navigated_to("qrc:/login/network_error.html#certificate"), 1u);
  EXPECT_TRUE(delegate_.completions().empty());
  EXPECT_EQ(authorize_requests(), 0u);
  keep_screenshot("sign_in_certificate_error");
}

}  // namespace
}  // namespace quarn::ui
