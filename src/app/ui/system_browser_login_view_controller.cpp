/*
 * Runs each browser sign-in as an attempt made of a front end and a thread.
 * navigate_to_login_url() cancels the previous attempt, records the new pair under `mutex_` and
 * starts the thread, which goes through run_attempt(): build the authorization URL, block for the
 * final redirect, extract the code and hand it to `complete_`. A status subscription updates
 * `logged_out_`, which the completion can read through the function it is given. The threads use
 * `this`, so the destructor cancels and joins them before the members go.
 */
#include "app/ui/system_browser_login_view_controller.h"

#include "app/authentication_notifications.h"
#include "app/quarn_authorization.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

SystemBrowserLoginViewController::SystemBrowserLoginViewController(BrowserSignInCompletion complete,
                                                                   LoginAuthentication authentication,
                                                                   LoopbackSignInOptions front_end_options)
    : complete_(std::move(complete)),
      authentication_(std::move(authentication)),
      front_end_options_(std::move(front_end_options)) {
  status_subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      WebLoginViewController::kSubscriber, [this](const SyncAppStatusNotification& notification) {
        logged_out_ = notification.status_has(SyncAppStatusValue::LOGGED_OUT);
      });
}

SystemBrowserLoginViewController::~SystemBrowserLoginViewController() {
  if (status_subscription_) {
    NotificationCenter::get_shared_instance().unsubscribe(WebLoginViewController::kSubscriber, *status_subscription_);
  }
  cancel_attempt();
  std::vector<std::shared_ptr<SyncThread>> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(finished_);
    if (thread_) threads.push_back(std::exchange(thread_, nullptr));
  }
  // Joined without holding `mutex_`. The bound is per thread, so two threads that do not end can
  // hold the destructor for about ten seconds.
  for (const auto& thread : threads) thread->join(Seconds(5));
}

void SystemBrowserLoginViewController::enable(bool enabled) {
  enabled_ = enabled;
  if (enabled) QLOG_INFO("The sign-in page opens in the system browser");
}

void SystemBrowserLoginViewController::cancel_attempt() {
  std::lock_guard lock(mutex_);
  if (front_end_) front_end_->cancel();
}

void SystemBrowserLoginViewController::navigate_to_login_url() {
  auto front_end = std::make_shared<LoopbackSignInFrontEnd>(front_end_options_);
  // The lambda keeps its own reference to the front end, so a later request can replace
  // `front_end_` while this attempt still uses the old one.
  auto thread = std::make_shared<SyncThread>([this, front_end] { run_attempt(front_end); }, "BrowserSignInThread", true);
  {
    std::lock_guard lock(mutex_);
    // One attempt at a time: the one waiting gives up.
    if (front_end_) front_end_->cancel();
    front_end_ = front_end;
    // Ended threads are dropped here, otherwise the list would grow with every request until the
    // destructor runs.
    std::erase_if(finished_, [](const std::shared_ptr<SyncThread>& t) { return !t->is_alive(); });
    if (thread_) finished_.push_back(std::exchange(thread_, nullptr));
    thread_ = thread;
  }
  thread->start();
}

void SystemBrowserLoginViewController::run_attempt(const std::shared_ptr<LoopbackSignInFrontEnd>& front_end) {
  const std::optional<std::string> redirect_uri = front_end->redirect_uri();
  std::optional<std::string> code;
  // `code` is filled during process_final_redirect_url() below and stays empty when the error
  // callback runs instead. Device-pinning errors are logged but post no notification.
  QuarnAuthorization authorization([&code](const std::string& given) { code = given; },
                                   [](const std::string& error_code, const std::string& error_description) {
                                     QLOG_WARNING("Authorization failed due to {}({})", error_code, error_description);
                                     if (!is_device_pinning_error_code(error_code)) {
                                       NotificationCenter::get_shared_instance().notify(
                                           AuthorizationFailedNotification(error_code, error_description));
                                     }
                                   },
                                   redirect_uri);
  // The first non-empty name wins: the username function if one is set, then LOGIN_NAME, then
  // GEN3_LOGIN_NAME. With none of them the URL is generated with an empty login.
  std::string login = authentication_.username ? authentication_.username() : std::string();
  if (login.empty()) login = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  if (login.empty()) login = get_preference(PreferenceKey::GEN3_LOGIN_NAME).text().value_or("");
  const std::string url = authorization.generate_authorization_url("", login);
  QLOG_INFO("Loading login view url: {}", sanitized_url(url));
  const std::optional<std::string> final_url = front_end->obtain_final_redirect(url);
  // Without a final redirect the attempt ends quietly: neither the completion nor the failure
  // notification is called from here.
  if (!final_url) return;
  authorization.process_final_redirect_url(*final_url);
  if (!code) return;
  // A failed exchange is not retried here: the user asks again from the menu ("Log in").
  complete_(*code, std::string(kFlow), redirect_uri.value_or(""), [this] { return logged_out_.load(); });
}

}  // namespace quarn::ui
