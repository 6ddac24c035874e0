/*
 * Runs the sign-in page in a browser pane and turns its final redirect into a completed
 * authentication. Navigations are posted to the dispatcher; a login navigation that finds the pane
 * closed is remembered until it opens. The redirect goes to the authorization object, which calls
 * back with a code, passed to the delegate on a worker, or with an error, which reloads the page.
 * A scripted sign-in may run on the login page, followed by one delayed reload if the user is
 * still not logged in. mutex_ guards the latest address, the pending navigation, the retry event
 * and the workers.
 */
#include "app/ui/login_view_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/authentication_notifications.h"
#include "app/ui/modal_alert.h"
#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "desktop_utils/event.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "os/text.h"
#include "platform/file_manager/file_manager.h"
#include "platform/proxy_settings_cache/proxy_url.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"
#include "util/localization_utils.h"
#include "util/network/network_layer.h"
#include "util/network/quarn_session.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

// The error page's part that tells a refused certificate from an unreachable address.
constexpr const char* kCertificateErrorFragment = "#certificate";

// The CA bundle the program's HTTPS requests trust, when it is a file; the sign-in browser trusts
// the same authorities.
std::optional<std::filesystem::path> https_trust_bundle() {
  // A failure to read the options is logged and ends in no bundle, so it does not stop the pane
  // from opening.
  try {
    std::optional<std::filesystem::path> bundle = QuarnSession::options_from_configuration().ca_file;
    std::error_code error;
    // The overload with an error code makes a path that cannot be examined count as no file
    // instead of throwing.
    if (bundle && std::filesystem::is_regular_file(*bundle, error)) return bundle;
  } catch (const std::exception& error) {
    QLOG_WARNING("The sign-in browser trusts only its own certificate store: {}", error.what());
  }
  return std::nullopt;
}

// How long the default wait gives a scripted sign-in before the login page is loaded again.
constexpr Seconds kAutologinRetryDelay{30.0};

std::string config_text(std::string_view key) { return Configuration::get_shared_instance().get_string(key); }

// Text made only of blanks gives an empty string. Removing '\r' matters to content_disposition,
// which splits its lines at '\n' alone.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The value of the Content-Disposition header among "name: value" lines, if any.
std::optional<std::string> content_disposition(std::string_view headers) {
  // Takes one line per round, including a last one without a line end; the first match wins. For
  // "Content-Disposition: attachment; filename=a.pdf\r\n" the name is compared in lower case and
  // the result is "attachment; filename=a.pdf".
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would not end.
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (os::ascii_lower(trimmed(line.substr(0, colon))) == "content-disposition") return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Whether the browser may be given `url`: only web addresses. The opener dispatches any scheme to
// its handler (file:, custom handlers of other programs), which a page must not choose.
bool is_web_address(std::string_view url) {
  const std::string scheme = os::ascii_lower(url.substr(0, url.find(':')));
  return url.find(':') != std::string_view::npos && (scheme == "https" || scheme == "http") &&
         url.substr(scheme.size()).starts_with("://");
}

// A missing or empty LOGIN_NAME falls back to GEN3_LOGIN_NAME; with neither set the result is
// empty.
std::string default_stored_login_name() {
  std::string login = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  if (login.empty()) login = get_preference(PreferenceKey::GEN3_LOGIN_NAME).text().value_or("");
  return login;
}

}  // namespace

WebLoginViewController::WebLoginViewController(LoginViewDelegate& delegate, LoginAuthentication authentication,
                                               std::unique_ptr<LoginPane> pane, Dispatcher& dispatcher,
                                               WebLoginViewControllerOptions options)
    : delegate_(delegate),
      authentication_(std::move(authentication)),
      pane_(std::move(pane)),
      dispatcher_(dispatcher),
      options_(std::move(options)),
      authorization_([this](const std::string& code) { on_authorization_success(code); },
                     [this](const std::string& error_code, const std::string& error_description) {
                       on_authorization_failure(error_code, error_description);
                     }),
      error_page_(config_text("client.login_error_page_name")),
      updating_page_(config_text("client.updating_page_name")) {
  // Hooks left empty get their defaults from here on, so the methods below call them without a
  // test. profile_folder may stay unset; open_pane then looks for a folder.
  if (!options_.show_alert) {
    options_.show_alert = [](std::string_view message, std::string_view title, std::string_view type, Form* owner) {
      return ModalAlert::show_alert_box(message, title, type, owner);
    };
  }
  if (!options_.open_url) options_.open_url = [](const std::string& url) { open_url_in_browser(url); };
  if (!options_.stored_login_name) options_.stored_login_name = default_stored_login_name;
  if (!options_.user_is_logged_in) {
    options_.user_is_logged_in = [] {
      return get_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean().value_or(false);
    };
  }
  if (!options_.autologin_retry_wait) {
    // The wait yields true when the event was set, so the negation means "the delay ran out, go
    // on" and false means "cancelled".
    options_.autologin_retry_wait = [](const Event& cancelled) { return !cancelled.wait(kAutologinRetryDelay); };
  }
  // logged_out_ follows the latest status notification. It is read in on_navigated and, while an
  // authentication is being completed, through the callback given to the delegate.
  status_subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [this](const SyncAppStatusNotification& notification) {
        logged_out_ = notification.status_has(SyncAppStatusValue::LOGGED_OUT);
      });
}

WebLoginViewController::~WebLoginViewController() {
  // The order matters: status notifications stop first, then the retry is cancelled so that its
  // worker wakes instead of sitting out the delay, and only then are the workers joined.
  if (status_subscription_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *status_subscription_);
  cancel_autologin_retry();
  std::vector<std::shared_ptr<SyncThread>> workers;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out so that the joins run without mutex_. A worker on its way out may
    // need that mutex, as the retry does to see whether it is still the pending one.
    workers.swap(workers_);
  }
  for (const auto& worker : workers) worker->join(Seconds(5));
  // Calls still waiting in the dispatcher now find the token expired and do nothing.
  alive_.reset();
  if (pane_ && pane_->is_open()) pane_->close();
}

// The posted wrapper holds alive_ weakly and drops the call once the token is gone, which is why
// callers can pass lambdas that capture `this`.
void WebLoginViewController::post(std::function<void()> call, std::string what) {
  dispatcher_.post(
      [weak = std::weak_ptr<char>(alive_), call = std::move(call)] {
        if (!weak.expired()) call();
      },
      std::move(what));
}

// Reads the flow in use at the moment of the call, so a switch to the fallback shows in the next
// authentication.
std::string WebLoginViewController::flow_tag() const {
  return std::string(fallback_.load() ? kFlowFallback : kFlowPersistent);
}

std::string WebLoginViewController::latest_login_url() const {
  std::lock_guard lock(mutex_);
  return latest_login_url_;
}

// Null while the pane is closed; an alert shown then has no owner.
Form* WebLoginViewController::get_main_view() { return pane_->is_open() ? pane_->view() : nullptr; }

// ------------------------------------------------------------------------------------------------
// Opening and closing

void WebLoginViewController::enable(bool enabled) {
  // Set at once, ahead of the posted call, so that navigations and earlier posted calls already
  // see the latest wish.
  enabled_ = enabled;
  post(
      [this, enabled] {
        // Acts only if the wish still stands. With enable(true) directly followed by
        // enable(false), the first call may find enabled_ false and open nothing, and the second
        // finds no open pane to close.
        if (enabled && enabled_.load()) {
          open_pane();
        } else if (!enabled && !enabled_.load() && pane_->is_open()) {
          pane_->close();
          open_ = false;
        }
      },
      "LoginView.enable");
}

void WebLoginViewController::open_pane() {
  // A repeated enable(true) therefore keeps the page that is showing.
  if (pane_->is_open()) return;
  LoginPaneCallbacks callbacks{
      .navigating = ui_entry("LoginView.navigating", [this](const std::string& url) { on_navigating(url); }),
      .navigated = ui_entry("LoginView.navigated", [this](const std::string& url) { on_navigated(url); }),
      .navigate_error = ui_entry("LoginView.navigate_error",
                                 [this](const std::string& url, int status_code, const std::string& frame) {
                                   on_navigate_error(url, status_code, frame);
                                 }),
      .file_downloading = ui_entry("LoginView.file_downloading",
                                   [this](const std::string& url, const std::optional<std::string>& headers) {
                                     on_file_downloading(url, headers);
                                   }),
      // Not guarded: the question it shows runs its own event loop.
      .window_closing = [this] { window_closing(); },
      .switch_to_fallback =
          ui_entry("LoginView.switch_to_fallback", [this](const std::string& reason) { switch_to_fallback(reason); }),
  };
  LoginPaneSettings settings{
      .window_title = fmt::format(fmt::runtime(L("{} Login")), config_text("client.app_name")),
      .user_agent = NetworkLayer::get_user_agent_string(),
      .profile_folder = std::nullopt,
      .final_redirect_prefix = config_text("api.redirect_url"),
      .device_trust_answer = std::string(kDeviceTrustUnavailable),
      .trusted_ca_bundle = https_trust_bundle(),
  };
  // In the fallback flow no folder is looked up and the browser opens without a stored profile.
  // Otherwise a folder given in the options wins over the file manager's directory.
  if (!fallback_.load()) {
    try {
      if (options_.profile_folder) {
        settings.profile_folder = options_.profile_folder;
      } else if (auto folder =
                     WindowsFileManager::get_directory_sys_path(DirectoryType::SYNC_WEBVIEW2_DATA_DIRECTORY, true)) {
        settings.profile_folder = std::filesystem::path(*folder);
      }
    } catch (const std::exception& error) {
      // Without its folder the browser keeps nothing: the sign-in still works.
      QLOG_WARNING("The sign-in browser's folder cannot be made ({}): it keeps no profile", error.what());
    }
    // Whether the lookup threw or merely found nothing, the pane opens without a profile, so the
    // flow is marked as fallback and flow_tag reports it that way.
    if (!settings.profile_folder) fallback_ = true;
  }
  QLOG_INFO("Opening the sign-in pane ({})", flow_tag());
  pane_->open(std::move(callbacks), std::move(settings));
  open_ = true;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    // Read and cleared in one step under the lock, so a remembered navigation is made once. This
    // comes after open(), because navigations are turned back while the pane is closed.
    pending = std::exchange(pending_, Pending::NONE);
  }
  // A navigation asked for while the pane was closed is made now, so that the pane never opens
  // blank (a start in the notification area, then "Log in" from the menu).
  if (pending == Pending::LOGIN_URL) navigate_to_login_url();
  if (pending == Pending::UPDATING) navigate_to_updating_resource();
}

void WebLoginViewController::switch_to_fallback(const std::string& reason) {
  // The exchange lets only the first request through. A request that comes when open_pane has
  // already chosen the fallback ends here too.
  if (fallback_.exchange(true)) return;
  record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::LOGIN_FLOW_CHANGED),
                              .module = "ui_manager",
                              .extra_tags = {{"reason", reason}}});
  QLOG_WARNING("The sign-in browser asked to fall back ({}): the sign-in goes on without a stored profile", reason);
  post(
      [this] {
        // The profile folder is handed over only when a pane opens, so the change needs a close
        // and a new opening; open_pane then sees fallback_ set and leaves the folder out.
        if (pane_->is_open()) pane_->close();
        open_ = false;
        // If the view was disabled meanwhile the pane stays closed, and the navigation below is
        // remembered for the next opening.
        if (enabled_.load()) open_pane();
        navigate_to_login_url();
      },
      "LoginView.switch_to_fallback");
}

void WebLoginViewController::window_closing() {
  // The question runs after the window's close event has returned.
  dispatcher_.queue(
      [weak = std::weak_ptr<char>(alive_), this] {
        if (weak.expired()) return;
        const std::string title =
            fmt::format(fmt::runtime(L("Are you sure you want to exit {}?")), config_text("client.app_name"));
        const std::string_view answer = options_.show_alert("", title, AlertBoxType::OK_CANCEL, get_main_view());
        // The token is tested again because the alert runs an event loop, during which this object
        // can be destroyed. Any answer but the default button leaves the pane as it was.
        if (weak.expired() || answer != AlertBoxButton::DefaultButton) return;
        if (pane_->is_open()) pane_->close();
        open_ = false;
        delegate_.handle_quit();
      },
      "LoginView.window_closing");
}

// ------------------------------------------------------------------------------------------------
// Navigations

void WebLoginViewController::navigate_to_login_url() {
  // The name supplied by the authentication comes first, then the stored one. If both are empty,
  // the address is generated with an empty login.
  std::string login = authentication_.username ? authentication_.username() : std::string();
  if (login.empty()) login = options_.stored_login_name();
  const std::string url = authorization_.generate_authorization_url("", login);
  {
    std::lock_guard lock(mutex_);
    // Kept for on_navigated, which starts the scripted sign-in only on this address.
    latest_login_url_ = url;
  }
  // A reload replaces the retry of the page it replaces: one retry is pending at a time.
  cancel_autologin_retry();
  QLOG_INFO("Loading login view url: {}", sanitized_url(url));
  navigate(url);
}

void WebLoginViewController::navigate_to_updating_resource() { navigate_to_resource(updating_page_); }

void WebLoginViewController::navigate(const std::string& url) {
  post(
      [this, url] {
        // Judged when the call runs, not when it was asked for, since the pane may have closed in
        // between. The address itself is not kept: LOGIN_URL makes open_pane generate a new one.
        if (!enabled_.load() || !pane_->is_open()) {
          QLOG_INFO("Not navigating to {} because the login view is not enabled.", sanitized_url(url));
          std::lock_guard lock(mutex_);
          pending_ = Pending::LOGIN_URL;
          return;
        }
        pane_->navigate(url);
      },
      "LoginView.navigate");
}

void WebLoginViewController::navigate_to_resource(const std::string& resource) {
  post(
      [this, resource] {
        if (!enabled_.load() || !pane_->is_open()) {
          QLOG_INFO("Not navigating to {} because the login view is not enabled.", resource);
          // Only the updating page is remembered; an error page meant for a closed pane is
          // dropped. There is a single slot, so a login navigation followed by the updating page
          // leaves UPDATING.
          if (resource == updating_page_) {
            std::lock_guard lock(mutex_);
            pending_ = Pending::UPDATING;
          }
          return;
        }
        pane_->navigate_to_resource(resource);
      },
      "LoginView.navigate_to_resource");
}

void WebLoginViewController::on_navigating(const std::string& url) {
  QLOG_INFO("Windows login webview navigating to url: {}", sanitized_url(url));
}

void WebLoginViewController::on_navigated(const std::string& url) {
  QLOG_INFO("Windows login webview navigated to url: {}", sanitized_url(url));
  const std::string redirect_url = config_text("api.redirect_url");
  // The login state decides only what is logged; a final redirect is processed in either case.
  if (logged_out_.load()) {
    QLOG_INFO("Login flow attempts to match navigated url: {} with expected redirect url: {}", sanitized_url(url),
              redirect_url);
  } else if (url != config_text("ui.about_blank")) {
    QLOG_WARNING("Login flow navigation occurred when user is not logged out.");
  }
  // A prefix test, because the outcome follows the configured address as parameters. The setting
  // must not be empty: every address starts with an empty prefix, so the first page loaded would
  // pass for the final redirect.
  if (!redirect_url.empty() && url.starts_with(redirect_url)) {
    authorization_.process_final_redirect_url(url);
    return;
  }
  const bool autologin = authentication_.should_do_autologin && authentication_.should_do_autologin();
  // Both addresses are decoded because the same one may come back escaped differently, for example
  // with "%40" for "@". Other pages, such as a further step of the sign-in, do not match and get
  // no script.
  if (autologin && percent_decode(url) == percent_decode(latest_login_url())) perform_autologin();
}

// Both kinds of failure load the same error page; a certificate error only adds the fragment to
// its name.
void WebLoginViewController::on_navigate_error(const std::string& url, int status_code, const std::string& frame) {
  QLOG_ERROR("Encountered a web browser navigation error.  Loading login error page. Url: {}, Status Code: {}, Frame: {}",
             sanitized_url(url), status_code, frame);
  // The error page says which: a refused certificate is no fault of the internet connection.
  navigate_to_resource(is_certificate_error(status_code) ? error_page_ + kCertificateErrorFragment : error_page_);
}

void WebLoginViewController::on_file_downloading(const std::string& url, const std::optional<std::string>& headers) {
  // An engine that shows the response's headers: only an attachment is handed on. One that does
  // not reports only what it would not display, which is the attachment.
  bool attachment = !headers.has_value();
  if (headers) {
    if (const auto disposition = content_disposition(*headers)) {
      QLOG_INFO("Content-Disposition field of HTTP header for url {} is {}", sanitized_url(url), *disposition);
      // Letter case does not matter: "Attachment; filename=a.pdf" counts, plain "inline" does not.
      // Headers without this field leave the value false, and the download is not handed on.
      attachment = os::ascii_lower(*disposition).find("attachment") != std::string::npos;
    }
  } else {
    QLOG_INFO("The sign-in page started a download of {}", sanitized_url(url));
  }
  if (!attachment) return;
  if (!is_web_address(url)) {
    QLOG_WARNING("The sign-in page's download of {} is not opened: only http and https addresses are",
                 sanitized_url(url));
    return;
  }
  options_.open_url(url);
  record_app_metric(
      AppMetric{.metric_type = std::string(DashboardMetrics::LOGIN_FILE_DOWNLOAD), .module = std::string(kMetricModule)});
}

// ------------------------------------------------------------------------------------------------
// The final redirect

void WebLoginViewController::on_authorization_success(const std::string& code) {
  // The completion runs on a worker, so the thread that reported the redirect does not wait for
  // it. The delegate gets two callbacks: one reloads the login page, the other reads logged_out_
  // each time it is asked, giving the present state and not a copy from now.
  run_on_worker(
      [this, code] {
        delegate_.complete_authentication(
            code, flow_tag(), [this] { navigate_to_login_url(); }, [this] { return logged_out_.load(); });
      },
      "CompleteAuthenticationThread");
}

void WebLoginViewController::on_authorization_failure(const std::string& error_code,
                                                      const std::string& error_description) {
  QLOG_WARNING("Authorization failed due to {}({})", error_code, error_description);
  // A refused device has had its own alert.
  if (!is_device_pinning_error_code(error_code)) {
    NotificationCenter::get_shared_instance().notify(AuthorizationFailedNotification(error_code, error_description));
  }
  QLOG_INFO("Login flow authentication failed. Reloading login url.");
  // This generates the address anew instead of loading again the one whose authorization failed.
  navigate_to_login_url();
}

// ------------------------------------------------------------------------------------------------
// The scripted sign-in

void WebLoginViewController::perform_autologin() {
  // The script source is called without a test, so an authentication whose should_do_autologin can
  // answer true must supply it as well.
  const std::string script = authentication_.autologin_script();
  QLOG_DEBUG("Performing autologin via UI with Javascript");
  pane_->inject_javascript(script);
  // Nothing here learns whether the script worked; the retry finds out later from the login state.
  start_autologin_retry();
}

void WebLoginViewController::start_autologin_retry() {
  // Each retry has an event of its own, which serves both as its cancel signal and as its identity
  // when the worker compares it with retry_cancelled_.
  auto cancelled = std::make_shared<Event>();
  {
    std::lock_guard lock(mutex_);
    // The earlier retry is signalled before its event is replaced, because cancel_autologin_retry
    // reaches only the event stored in the member.
    if (retry_cancelled_) retry_cancelled_->set();
    retry_cancelled_ = cancelled;
  }
  run_on_worker(
      [this, cancelled] {
        // Waits without holding mutex_, so that another thread can cancel or replace this retry in
        // the meantime.
        if (!options_.autologin_retry_wait(*cancelled)) return;
        {
          // Only the retry still pending reloads; a cancelled one ends here.
          std::lock_guard lock(mutex_);
          if (cancelled->is_set() || retry_cancelled_ != cancelled) return;
          // Cleared before the reload, since this retry is no longer pending. The block ends here
          // because navigate_to_login_url takes mutex_ itself.
          retry_cancelled_.reset();
        }
        // Asked only after the delay, so a scripted sign-in that succeeded in that time is seen
        // and its result is not disturbed by a reload.
        if (options_.user_is_logged_in()) {
          QLOG_DEBUG("no retry");
          return;
        }
        QLOG_DEBUG("retry login page");
        navigate_to_login_url();
      },
      "AutoLoginRetry");
}

// Does nothing when no retry is pending. Setting the event wakes the waiting worker; clearing the
// member also stops one whose wait has just run out, as its comparison then fails.
void WebLoginViewController::cancel_autologin_retry() {
  std::lock_guard lock(mutex_);
  if (retry_cancelled_) retry_cancelled_->set();
  retry_cancelled_.reset();
}

void WebLoginViewController::run_on_worker(std::function<void()> work, std::string name) {
  auto thread = std::make_shared<SyncThread>(std::move(work), std::move(name), true);
  {
    std::lock_guard lock(mutex_);
    // Finished workers are dropped whenever a new one is added, so the list does not grow with
    // each retry or sign-in.
    std::erase_if(workers_, [](const std::shared_ptr<SyncThread>& worker) { return !worker->is_alive(); });
    workers_.push_back(thread);
  }
  // Started after the lock is released, because the work may take mutex_ itself.
  thread->start();
}

}  // namespace quarn::ui
