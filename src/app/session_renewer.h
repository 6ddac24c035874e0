// Keeps the signed-in session alive: exchanges the stored refresh token for a new access token and
// a new refresh token on a timer (once every `api.token_refresh_interval` seconds on average,
// randomised by plus or minus half), and at once whenever the engine reports a refused access
// token (AuthenticationStatusChangedNotification AUTH_FAILED with that token). A renewal that cannot
// succeed ends the session with SessionRenewalFailureNotification; a network failure reports the
// client OFFLINE and renews again when the client is reported ONLINE.
//
//   auto renewer = std::make_shared<SessionRenewer>("user@example.com");
//   renewer->start();        // "SessionRenewalThread"
//   ...
//   renewer->stop();
//
// `renew_session_synchronously` is the one synchronous renewal of the process (the stored-session
// sign-in, and every renewal of the loop): one process-wide lock serialises it, and a token that
// another renewal already replaced costs no request, so a refresh token is never sent twice.
//
// Owned by QuarnAuthentication once a sign-in succeeds; lives until stop() or the end of the
// process. Threads: "SessionRenewalThread" runs the loop; the notification callbacks only queue
// entries and set the network-up event; any thread may call the synchronous renewals (an engine
// thread whose request was refused, "SyncAppThread" while it signs in). The renewal lock (level
// session_renewal) is held across the refresh request and the credential-store write and never
// while a notification is posted. `State::mutex` (leaf) guards the two subscriptions only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop_utils/event.h"
#include "util/blocking_queue.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {

class SyncThread;

class SessionRenewer {
 public:
  static constexpr std::string_view kThreadName = "SessionRenewalThread";
  static constexpr std::string_view kSubscriberName = "SessionRenewer";

  struct Options {
    // The timer's wait for the nominal interval in seconds; none: default_timer_wait.
    std::function<double(double interval)> timer_wait;
  };

  // A login name that is empty is an assertion failure ("You must have a valid username in the
  // session renewer").
  explicit SessionRenewer(std::string login_name, Options options = {});
  // Stops the loop and waits for it, bounded.
  ~SessionRenewer();
  SessionRenewer(const SessionRenewer&) = delete;
  SessionRenewer& operator=(const SessionRenewer&) = delete;

  // Starts the loop on "SessionRenewalThread" (once).
  void start(bool daemon = true);
  // Ends the loop, also while it waits for the network or for the queue.
  void stop();
  // Waits for the loop to end, at most the thread wait timeout.
  void join();
  bool is_running() const;
  const std::string& login_name() const { return state_->login_name; }

  // Renews `access_token_to_renew` and handles every known failure: retry answers, time-outs and
  // unusable answers are tried again (paced by the OAUTH2 back-off bucket); a network failure
  // reports the client offline; a refusal, a missing refresh token, a credential store that cannot
  // be written or a refused device ends the session. Never raises those failures.
  void renew_session_synchronously_and_handle_exceptions(const std::string& access_token_to_renew);

  // When `access_token_to_renew` (none counts as empty) is the access token the OAuth2 session
  // holds: refreshes with the refresh token stored for `login_name` and stores the new one (an
  // answer without a new refresh token keeps the stored one). Otherwise another renewal already
  // replaced it and nothing is sent. Then posts AUTH_READY with the new access token and returns
  // the refresh token now stored. Raises OAuth2ValidationException when no refresh token is stored,
  // and the refresh request's and the credential store's failures.
  static std::string renew_session_synchronously(const std::optional<std::string>& access_token_to_renew = std::nullopt,
                                                 const std::optional<std::string>& login_name = std::nullopt,
                                                 bool automatic_retry = true);

  // Posts AuthenticationStatusChangedNotification(no adapter, AUTH_READY, token) and records
  // SESSION_RENEWAL_SUCCESS.
  static void send_session_ready_and_record_analytics(const std::string& access_token);
  // Posts SessionRenewalFailureNotification and records SESSION_RENEWAL_FAILURE.
  static void send_session_failure_and_record_analytics();

  // randomize_timeout(interval, 0.5): uniformly between half and one and a half times the interval.
  static double default_timer_wait(double interval);

  // The process-wide lock of token requests: every renewal holds it across its refresh and the
  // credential-store write, and the sign-in's grants are made under it too, so that no two token
  // requests of the process overlap and none replaces the session's access token behind another.
  static RankedMutex& renewal_lock();

 private:
  struct State {
    std::string login_name;
    Options options;
    BlockingQueue<std::string> queue;  // access tokens to renew (an entry may be empty)
    Event network_up;
    Event stop;
    RankedMutex mutex{LockLevel::leaf};
    std::optional<Subscription> failure_watch;  // guarded by mutex; from start() to the loop's end
    std::optional<Subscription> online_watch;   // guarded by mutex
  };

  static void run(const std::shared_ptr<State>& state);
  static void renew_and_handle_exceptions(const std::shared_ptr<State>& state, const std::string& access_token);
  static void went_offline(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
