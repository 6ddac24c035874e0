// The sign-in pane's controller over an embedded browser (a LoginPane of the UI port): it loads
// the service's authorization URL, watches every completed navigation for the final redirect,
// hands the redirect's code to the UI manager's completion on "CompleteAuthenticationThread",
// reports a redirect's error as AuthorizationFailedNotification and reloads, shows the local
// error page when a page cannot be loaded and the updating page during the update check, runs the
// scripted sign-in of a command-line run (and retries it after a pause, one retry pending at a
// time), opens downloads the page starts in the default browser (http and https addresses only),
// asks before its window is closed, and falls back to a browser without a persistent profile when
// its browser cannot go on.
//
//   WebLoginViewController login(delegate, authentication, std::move(pane), dispatcher);
//   login.enable(true);
//   login.navigate_to_login_url();           // any thread
//
// Threads: the LoginViewController operations may be called from any thread; the pane is driven
// only on the UI thread, through the dispatcher (posted), and its callbacks arrive there.
// `navigate_to_login_url` also runs on "CompleteAuthenticationThread" (a failed completion) and on
// "AutoLoginRetry". `mutex_` (a leaf) guards the latest sign-in URL, the pending navigation and the
// retry; it is never held while the pane, the delegate or the notification center is called. The
// enabled, open and logged-out flags are atomics. Built and destroyed on the UI thread; the
// destructor cancels the retry and joins (bounded) the threads this object started.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/quarn_authorization.h"
#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/login_pane.h"
#include "util/notification_center.h"

namespace quarn {
class Event;
class SyncThread;
}  // namespace quarn

namespace quarn::ui {

// What the pane asks of the UI manager.
class LoginViewDelegate {
 public:
  virtual ~LoginViewDelegate() = default;
  // Exchanges the code (on the caller's thread, "CompleteAuthenticationThread"); calls
  // `failure_handler` when it did not sign the user in; `should_allow_login` answers whether a
  // sign-in is still wanted.
  virtual void complete_authentication(const std::string& code, const std::string& used_flow,
                                       const std::function<void()>& failure_handler,
                                       const std::function<bool()>& should_allow_login) = 0;
  virtual void handle_quit() = 0;
};

// What the pane asks of the application's authentication.
struct LoginAuthentication {
  std::function<std::string()> username;
  std::function<bool()> should_do_autologin;
  std::function<std::string()> autologin_script;
};

struct WebLoginViewControllerOptions {
  // Shows a modal alert and answers its button; none: ModalAlert::show_alert_box.
  std::function<std::string_view(std::string_view message, std::string_view title, std::string_view type, Form* owner)>
      show_alert;
  // Opens an address in the default browser; none: open_url_in_browser.
  std::function<void(const std::string& url)> open_url;
  // The folder of the browser's persistent profile; none: the data folder's sign-in browser folder.
  std::optional<std::filesystem::path> profile_folder;
  // The login name to prefill when the authentication has none; none: the preferences LOGIN_NAME,
  // then GEN3_LOGIN_NAME.
  std::function<std::string()> stored_login_name;
  // The preference USER_IS_CURRENTLY_LOGGED_IN; none: the preference.
  std::function<bool()> user_is_logged_in;
  // Waits before the scripted sign-in is retried: true when the wait ran out, false when
  // `cancelled` was set first. None: 30 s on the event.
  std::function<bool(const Event& cancelled)> autologin_retry_wait;
};

class WebLoginViewController final : public LoginViewController {
 public:
  static constexpr std::string_view kSubscriber = "LoginViewController";
  static constexpr std::string_view kMetricModule = "login_view_controller";
  // The flow tags of the two browsers.
  static constexpr std::string_view kFlowPersistent = "QtWebEngine";
  static constexpr std::string_view kFlowFallback = "QtWebEngineOffTheRecord";
  // What the page's device-trust question answers: there is no device-trust library here.
  static constexpr std::string_view kDeviceTrustUnavailable = "unavailable";

  // On the UI thread. The delegate and the dispatcher must outlive the controller. Subscribes to
  // SyncAppStatusNotification (the logged-out flag).
  WebLoginViewController(LoginViewDelegate& delegate, LoginAuthentication authentication,
                         std::unique_ptr<LoginPane> pane, Dispatcher& dispatcher,
                         WebLoginViewControllerOptions options = {});
  ~WebLoginViewController() override;
  WebLoginViewController(const WebLoginViewController&) = delete;
  WebLoginViewController& operator=(const WebLoginViewController&) = delete;

  // LoginViewController
  void enable(bool enabled) override;
  void navigate_to_login_url() override;
  void navigate_to_updating_resource() override;
  bool is_view_visible() override { return open_.load(); }

  // The pane's window, as the owner of dialogs (UI thread); none while closed.
  Form* get_main_view();
  // The user closes the window: asks, and quits on OK (UI thread).
  void window_closing();
  // Reopens the pane with the fall-back browser for the rest of the run (any thread).
  void switch_to_fallback(const std::string& reason);

  std::string flow_tag() const;
  bool logged_out() const { return logged_out_.load(); }
  std::string latest_login_url() const;

 private:
  enum class Pending { NONE, LOGIN_URL, UPDATING };

  // Pane callbacks (UI thread).
  void on_navigating(const std::string& url);
  void on_navigated(const std::string& url);
  void on_navigate_error(const std::string& url, int status_code, const std::string& frame);
  void on_file_downloading(const std::string& url, const std::optional<std::string>& headers);

  // The redirect's handlers (the caller's thread).
  void on_authorization_success(const std::string& code);
  void on_authorization_failure(const std::string& error_code, const std::string& error_description);

  void open_pane();
  void navigate(const std::string& url);
  void navigate_to_resource(const std::string& resource);
  void perform_autologin();
  void start_autologin_retry();
  void cancel_autologin_retry();
  void run_on_worker(std::function<void()> work, std::string name);
  // Posts `call` to the UI thread; it runs only while this object exists.
  void post(std::function<void()> call, std::string what);

  LoginViewDelegate& delegate_;
  LoginAuthentication authentication_;
  std::unique_ptr<LoginPane> pane_;  // UI thread only
  Dispatcher& dispatcher_;
  WebLoginViewControllerOptions options_;
  QuarnAuthorization authorization_;
  const std::string error_page_;
  const std::string updating_page_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::atomic<bool> enabled_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> logged_out_{true};
  std::atomic<bool> fallback_{false};
  std::optional<Subscription> status_subscription_;

  mutable std::mutex mutex_;  // a leaf; guards the members below
  std::string latest_login_url_;
  Pending pending_ = Pending::NONE;
  std::shared_ptr<Event> retry_cancelled_;
  std::vector<std::shared_ptr<SyncThread>> workers_;
};

}  // namespace quarn::ui
