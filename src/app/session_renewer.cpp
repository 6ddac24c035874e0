/*
 * Runs a loop that takes access tokens from a queue and exchanges each for a new one. Entries come
 * from refused-token reports, from the timer when the queue stays empty, and from the return of
 * the network; `stop` adds an empty one just to wake the loop. `renew_and_handle_exceptions`
 * repeats `renew_session_synchronously` until it succeeds, the session ends, the network fails or
 * `stop` is set. After a network failure `network_up` holds the loop back until ONLINE is
 * reported. The thread shares ownership of `State`, while the notification callbacks hold it
 * weakly.
 */
#include "app/session_renewer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/authentication_notifications.h"
#include "app/invalid_device_error_handler.h"
#include "app/quarn_oauth2_session.h"
#include "conf/configuration.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/sanitize_utils.h"
#include "desktop_utils/timing.h"
#include "log/log.h"
#include "log/performance_analytics.h"
#include "os/credential_store.h"
#include "sync/core/sync_thread.h"
#include "sync/sync_performance_analytics.h"
#include "util/network/backoff_budget.h"
#include "util/network/http_errors.h"
#include "util/secure_storage/secure_storage.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

void record_authentication_event(std::string_view identifier) {
  PerformanceAnalytics::get_shared_instance().record_event(identifier, 1, PerformanceGroups::AUTHENTICATION);
}

}  // namespace

SessionRenewer::SessionRenewer(std::string login_name, Options options) : state_(std::make_shared<State>()) {
  quarn_assert(!login_name.empty(), "You must have a valid username in the session renewer");
  state_->login_name = std::move(login_name);
  state_->options = std::move(options);
  // Filled in here so that the loop can call it without testing for an empty function.
  if (!state_->options.timer_wait) state_->options.timer_wait = default_timer_wait;
  // Starts set: the network counts as up until a renewal fails on it, otherwise the first round
  // would wait for an ONLINE report.
  state_->network_up.set();
}

SessionRenewer::~SessionRenewer() {
  stop();
  join();
}

RankedMutex& SessionRenewer::renewal_lock() {
  static RankedMutex lock{LockLevel::session_renewal};
  return lock;
}

double SessionRenewer::default_timer_wait(double interval) { return randomize_timeout(interval, 0.5); }

// A second call does nothing, also after the loop has ended, because `thread_` stays set and
// `stop` is never cleared. A stopped renewer is therefore not restarted; a new one is needed.
void SessionRenewer::start(bool daemon) {
  if (thread_) return;
  // Subscribed before the thread runs, so that no refusal reported meanwhile is missed.
  std::weak_ptr<State> weak = state_;
  Subscription failures = NotificationCenter::get_shared_instance().subscribe<AuthenticationStatusChangedNotification>(
      kSubscriberName, [weak](const AuthenticationStatusChangedNotification& notification) {
        // Successful renewals post this same notification type with AUTH_READY; without this test
        // each of them would queue another renewal.
        if (notification.status() != AuthenticationStatus::AUTH_FAILED) return;
        if (auto s = weak.lock()) s->queue.put(notification.access_token());
      });
  {
    // Stored before the thread starts, so that the clean-up at the end of `run` finds it however
    // soon the loop ends.
    std::lock_guard guard(state_->mutex);
    state_->failure_watch = failures;
  }
  // The thread captures the state, not `this`: the destructor's wait is bounded, and a loop still
  // busy after it must not touch a destroyed renewer.
  thread_ = std::make_shared<SyncThread>([state = state_] { run(state); }, std::string(kThreadName), daemon);
  thread_->start();
}

// The loop can block in two places, on `network_up` and on the queue, so both are woken. `stop` is
// set first, because the loop must already see it when it takes the empty entry; otherwise it
// would treat that entry as a token to renew.
void SessionRenewer::stop() {
  state_->stop.set();
  state_->network_up.set();
  try {
    state_->queue.put(std::string());
  } catch (const QueueShutDown&) {
  }
}

void SessionRenewer::join() {
  if (thread_) thread_->join();
}

bool SessionRenewer::is_running() const { return thread_ && thread_->is_alive(); }

void SessionRenewer::run(const std::shared_ptr<State>& state) {
  auto& center = NotificationCenter::get_shared_instance();
  // Read once as the loop begins: a later change of the setting does not reach a running loop.
  const double interval = Configuration::get_shared_instance().get_double("api.token_refresh_interval");
  while (!state->stop.is_set()) {
    state->network_up.wait();
    // `stop` also sets `network_up`, so the end of this wait does not prove that the network is
    // back.
    if (state->stop.is_set()) break;
    std::string entry;
    try {
      // A queued token ends the wait at once. With an interval of 1000 s the default timer waits
      // between 500 and 1500 s.
      entry = state->queue.get(true, Seconds(state->options.timer_wait(interval)));
    } catch (const QueueEmpty&) {
      // The timer ran out: the next round renews the token the session holds now.
      state->queue.put(QuarnOAuth2Session::get_shared_instance().access_token());
      // The token goes through the queue, not straight to a renewal, so it lines up behind entries
      // that arrived meanwhile and the next round first waits for the network.
      continue;
    }
    // Several requests refused with the same token queue it several times. The first entry
    // replaces it; the others then find a different token in the session and send no request.
    if (!state->stop.is_set()) renew_and_handle_exceptions(state, entry);
  }
  std::lock_guard guard(state->mutex);
  if (state->failure_watch) {
    center.unsubscribe(kSubscriberName, *state->failure_watch);
    state->failure_watch.reset();
  }
  if (state->online_watch) {
    center.unsubscribe(kSubscriberName, *state->online_watch);
    state->online_watch.reset();
  }
}

// Runs on the caller's thread and does not need `start`. It shares the loop's state, so after
// `stop` it returns without trying.
void SessionRenewer::renew_session_synchronously_and_handle_exceptions(const std::string& access_token_to_renew) {
  renew_and_handle_exceptions(state_, access_token_to_renew);
}

// A handler that returns settles the matter; one that runs to its end leads to another try with
// the same `access_token`. If another thread has renewed in between, that try sends nothing and
// succeeds.
void SessionRenewer::renew_and_handle_exceptions(const std::shared_ptr<State>& state, const std::string& access_token) {
  auto current_token = [] { return sanitized_token_or_code(QuarnOAuth2Session::get_shared_instance().access_token()); };
  auto end_session = [] { send_session_failure_and_record_analytics(); };
  while (!state->stop.is_set()) {
    try {
      // Automatic retry is off because this loop repeats the request itself and checks `stop`
      // before each try.
      renew_session_synchronously(access_token, state->login_name, false);
      return;
    } catch (const OAuth2NeedToRetryException&) {
      QLOG_WARNING("Retrying session renewal because of receiving OAuth2NeedToRetryException");
    } catch (const UnauthorizedDeviceException& error) {
      QLOG_WARNING("Device id was invalid. {:>}", error);
      end_session();
      InvalidDeviceErrorHandler::handle_unauthorized_device_error();
      return;
    } catch (const ExceedDeviceLimitException& error) {
      // The older token limit reads the same to the user here: the device is not allowed.
      QLOG_WARNING("Device id was invalid. {:>}", error);
      end_session();
      InvalidDeviceErrorHandler::handle_unauthorized_device_error();
      return;
    } catch (const DevicePinningException& error) {
      // No usable device id was sent: the session ends as for the other refusals of the device.
      QLOG_WARNING("Device pinning failed. Pinning enabled and device_id was 0. {:>}", error);
      end_session();
      NotificationCenter::get_shared_instance().notify(DevicePinningFailedNotification());
      return;
    } catch (const OAuth2ValidationException& error) {
      QLOG_WARNING("Exception while attempting to refresh token: {}: {:>}", current_token(), error);
      end_session();
      return;
    } catch (const os::CredentialStoreError& error) {
      QLOG_WARNING("Exception while attempting to refresh token: {}: {:>}", current_token(), error);
      // Subscribers hear of the storage failure before they hear that the session has ended.
      NotificationCenter::get_shared_instance().notify(SessionStorageFailedNotification(false));
      end_session();
      return;
    } catch (const BadResponseException& error) {
      QLOG_WARNING("Exception while attempting to refresh token: {}: {:>}", current_token(), error);
    } catch (const InvalidJSONResponse& error) {
      QLOG_WARNING("Exception while attempting to refresh token: {}: {:>}", current_token(), error);
    } catch (const BackoffTimeout& error) {
      // The OAUTH2 bucket stays closed beyond the request's deadline (a long Retry-After): a try
      // before it opens would be held back at once, so the renewal waits for it (stop ends the wait).
      QLOG_DEBUG("Timeout attempting to renew. Will try again.");
      // The lower bound covers a budget that has opened by now: 3 s in the past gives -3 and waits
      // 1 s, while 90 s ahead waits about 90 s.
      const Seconds wait = std::max(Seconds(error.allowed_after() - std::chrono::system_clock::now()), Seconds(1));
      QLOG_INFO("The session renewal waits {:.0f} s until its back-off budget allows a try", wait.count());
      if (state->stop.wait(wait)) return;
    } catch (const HttpTimeout&) {
      QLOG_DEBUG("Timeout attempting to renew. Will try again.");
    } catch (const HttpRequestError& error) {
      QLOG_WARNING("Network exception while trying to renew session synchronously. : {:>}", error);
      // The failed token is not queued again here; the ONLINE callback queues whichever token the
      // session holds by then.
      went_offline(state);
      return;
    }
  }
}

void SessionRenewer::went_offline(const std::shared_ptr<State>& state) {
  auto& center = NotificationCenter::get_shared_instance();
  {
    std::lock_guard guard(state->mutex);
    // Cleared before subscribing: in the reverse order an ONLINE report arriving in between could
    // set the event, and this line would erase it.
    state->network_up.clear();
    // Further failures during the same outage, also from other threads, share the one
    // subscription.
    if (!state->online_watch) {
      std::weak_ptr<State> weak = state;
      state->online_watch = center.subscribe<CommunicationStatusChangedNotification>(
          kSubscriberName, [weak](const CommunicationStatusChangedNotification& notification) {
            if (notification.status() != CommunicationStatus::ONLINE) return;
            auto s = weak.lock();
            if (!s) return;
            {
              std::lock_guard guard(s->mutex);
              // Waits on the mutex until `went_offline` has stored the subscription. A second
              // ONLINE report running alongside finds it gone and leaves, so one outage queues one
              // renewal.
              if (!s->online_watch) return;
              NotificationCenter::get_shared_instance().unsubscribe(kSubscriberName, *s->online_watch);
              s->online_watch.reset();
            }
            s->network_up.set();
            s->queue.put(QuarnOAuth2Session::get_shared_instance().access_token());
          });
    }
  }
  // Posted after the mutex is released, since subscribers run code that may need other locks, and
  // after the subscription exists, so that an ONLINE report following at once is not missed.
  center.notify(CommunicationStatusChangedNotification("", CommunicationStatus::OFFLINE));
}

std::string SessionRenewer::renew_session_synchronously(const std::optional<std::string>& access_token_to_renew,
                                                        const std::optional<std::string>& login_name,
                                                        bool automatic_retry) {
  auto& oauth = QuarnOAuth2Session::get_shared_instance();
  const std::string user = login_name.value_or("");
  std::string refresh_token;
  std::string access_token;
  {
    // Reading the stored token, comparing and refreshing form one step under the lock. If two
    // threads bring T1, the first replaces it with T2; the second then sees T1 differ from T2 and
    // skips the request.
    std::lock_guard guard(renewal_lock());
    const std::string to_renew = access_token_to_renew.value_or("");
    std::optional<std::string> stored = secure_storage().retrieve_token(user);
    // A caller without a token passes the empty string, which matches when the session's token is
    // empty too, so the stored refresh token is used.
    if (to_renew == oauth.access_token()) {
      if (!stored) {
        throw OAuth2ValidationException(
            "", fmt::format("Cannot do OAuth2 refresh for {} as there is no refresh token", user));
      }
      QLOG_INFO("Attempting OAuth2 token refresh for access token: {} using refresh token: {}",
                sanitized_token_or_code(to_renew), sanitized_token_or_code(*stored));
      NetworkOptions options{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2),
                             .automatic_retry = automatic_retry,
                             .requires_json_response = true};
      const nlohmann::json answer = oauth.refresh_session(*stored, options);
      const auto access = answer.find("access_token");
      if (access == answer.end() || !access->is_string() || access->get<std::string>().empty()) {
        // Puts the old token back before raising. A further try with `to_renew` then still matches
        // the session and sends a request, instead of taking the token as already replaced.
        oauth.set_access_token(to_renew);
        throw BadResponseExpectedJson("The refresh answer carried no access token");
      }
      const auto refresh = answer.find("refresh_token");
      if (refresh != answer.end() && refresh->is_string() && !refresh->get<std::string>().empty()) {
        refresh_token = refresh->get<std::string>();
        // Written while the lock is held, so the next renewal reads the rotated token and not the
        // spent one. A failure here passes to the caller and AUTH_READY is not posted.
        secure_storage().store_token(user, refresh_token);
      } else {
        // The service did not rotate the refresh token: the stored one stays valid.
        QLOG_INFO("The refresh answer carried no new refresh token; the stored one stays in use");
        refresh_token = *stored;
      }
    } else {
      QLOG_DEBUG(
          "Asked to refresh token, but it wasn't the current auth token. refreshing token from QuarnOAuthSession");
      // Nothing was sent on this path, so a missing stored token is no error here and gives an
      // empty result.
      refresh_token = stored.value_or("");
    }
    // Read under the lock, so that it belongs with the refresh token returned and not to a later
    // renewal.
    access_token = oauth.access_token();
  }
  // Reached on both paths: a caller whose token was already replaced also triggers AUTH_READY,
  // with the token now in use. The lock is free by then, so a subscriber may start a renewal
  // itself.
  send_session_ready_and_record_analytics(access_token);
  return refresh_token;
}

void SessionRenewer::send_session_ready_and_record_analytics(const std::string& access_token) {
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_READY, access_token));
  record_authentication_event(AuthenticationIdentifiers::SESSION_RENEWAL_SUCCESS);
}

void SessionRenewer::send_session_failure_and_record_analytics() {
  NotificationCenter::get_shared_instance().notify(SessionRenewalFailureNotification());
  record_authentication_event(AuthenticationIdentifiers::SESSION_RENEWAL_FAILURE);
}

}  // namespace quarn
