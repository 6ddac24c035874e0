// Signs the user in and keeps the signed-in user's identity: the password grant of a command-line
// run, the silent sign-in with the refresh token stored by the previous session, and the exchange
// of the authorization code a web sign-in obtained. Each attempt ends with UserLoggedInNotification
// (after which the session renewer starts) or SessionRenewalFailureNotification.
//
//   QuarnAuthentication authentication;                 // owned by the application object
//   if (authentication.authenticate()) ...              // "SyncAppThread", at start
//   auto [signed_in, already] = authentication.get_token_from_code_and_set_up_session_renewer(code);
//
// Only the refresh token is kept across runs, in the credential store under the login name; the
// access token lives in QuarnOAuth2Session. Every grant is made under the renewal lock and leaves
// the session's access token as it was: a sign-in installs its tokens only once it completes.
//
// Completing a sign-in ("check, store, announce") is one protocol whichever path completes: under
// `mutex_` a completer claims the completion (waiting while another completer holds it); it looks
// the user up and stores the refresh token with no lock held; under `mutex_` it sets the signed-in
// flag and hands the claim back; it announces with no lock held. A completer that finds the user
// signed in by the other path gives up and revokes the tokens it obtained, so that one announcement
// is made and one session renewer runs. A sign-in whose user lookup fails is a failed sign-in.
//
// Threads: "SyncAppThread" (authenticate), the web sign-in's completion thread (the code exchange);
// any thread may read the properties. `mutex_` (level leaf) guards every member below it and is
// never held across a network call, a credential-store call, a preference write or a post.
#pragma once

#include <atomic>
#include <chrono>

#include <condition_variable>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/session_renewer.h"
#include "util/lock_rank.h"
#include "util/network/network_layer.h"

namespace quarn {

// The user's details were to be saved while no user id is known.
class InvalidAuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QuarnAuthenticationOptions {
  // The network layer of the current-user lookup; none: the shared one.
  std::shared_ptr<NetworkLayer> network;
  // The options of the session renewer a sign-in starts.
  SessionRenewer::Options renewer;
  // How often the current-user lookup is asked while the service refuses the new access token.
  int user_lookup_attempts = 3;
};

class QuarnAuthentication {
 public:
  static constexpr std::string_view kFakeEnterpriseId = "FakeEnterpriseID";
  static constexpr std::string_view kFakeEnterpriseName = "FakeEnterpriseName";

  explicit QuarnAuthentication(std::string username = {}, std::string password = {}, bool direct_login = false,
                               QuarnAuthenticationOptions options = {});
  ~QuarnAuthentication();
  QuarnAuthentication(const QuarnAuthentication&) = delete;
  QuarnAuthentication& operator=(const QuarnAuthentication&) = delete;

  // Signs in at start: the password grant of a command-line run, else the stored session, else
  // nothing. True when a user is signed in and the session renewer was started. Network failures
  // of the stored session's refresh (time-outs included) and a user look-up of it that failed
  // without refusing the token reach the caller, which reports the client offline and calls
  // again; the stored session is kept. (The password grant's time-out: password_grant_timed_out.)
  bool authenticate();

  // Exchanges the code of a web sign-in (sent with `redirect_uri`, the one its authorization URL
  // named; none: the configured one). Answers (signed in now, was already signed in). Token
  // failures are reported (logs, notifications, alerts) and never raised.
  std::pair<bool, bool> get_token_from_code_and_set_up_session_renewer(
      const std::optional<std::string>& code, const std::optional<std::string>& redirect_uri = std::nullopt);

  // Sign-out: revokes the access token, deletes the stored refresh token and forgets the session.
  void clear_auth_session();

  // Whether LOGIN_NAME is set and the credential store holds a refresh token for it.
  bool has_previous_refresh_token() const;
  // Whether both a user name and a password were given.
  bool should_do_autologin() const;
  // The script the sign-in page runs to fill in (and, once per run, submit) the sign-in form.
  std::string get_ui_autologin_js_script();
  // Writes the user's details to the preferences; InvalidAuthenticationError without a user id.
  void save_authenticated_user_info_in_preferences();

  std::string username() const;
  void set_username(std::string username);
  bool has_previous_session_renewer() const;
  // "(cipher name, protocol, secret bits)" of the current-user answer; empty before one.
  std::string ssl_cipher() const;
  std::string user_id() const;
  std::string enterprise_id() const;
  std::string enterprise_name() const;
  std::string display_name() const;
  std::string home_host() const;
  bool is_signed_in() const;
  // Whether the last password grant failed because the service did not answer in time (or could
  // not be reached within the request's budget), not because it refused: the caller may try again
  // once the service is reachable.
  bool password_grant_timed_out() const { return password_grant_timed_out_; }
  // Whether the service refused the last password grant (a wrong user name or password).
  bool password_grant_refused() const { return password_grant_refused_; }
  // When the last password grant timed out because its back-off budget held it: the time from which
  // the budget lets a grant go again.
  std::optional<std::chrono::system_clock::time_point> password_grant_allowed_after() const {
    const auto ticks = password_grant_allowed_after_.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  }
  std::shared_ptr<SessionRenewer> session_renewer() const;

 private:
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  // unreachable: the user look-up of a stored session failed for a reason other than authentication.
  enum class Completion { signed_in, already_signed_in, failed, unreachable };
  enum class LookUp { found, refused, unreachable };

  // The three token requests; each leaves the session's access token as it was.
  std::optional<Tokens> password_grant();
  // Second: false when the other path signed the user in meanwhile (the caller is not to go on).
  std::pair<std::optional<Tokens>, bool> stored_session_tokens(const std::string& stored_login,
                                                               const std::string& stored_user_id);
  std::optional<Tokens> code_exchange_tokens(const std::string& code, const std::optional<std::string>& redirect_uri);
  // Both tokens of a token endpoint's answer; none (logged) when either is missing.
  static std::optional<Tokens> tokens_of_answer(const nlohmann::json& answer);

  // Stores a stored session's successor refresh token as soon as the service hands it out, unless
  // another sign-in has completed or is completing (its token is the session's then). Holds the
  // completion claim while it stores.
  void store_rotated_refresh_token(const std::string& login, const std::string& rotated);
  // A stored session whose user lookup could not reach the service keeps its token for the next try.
  void keep_refresh_token_for_next_try(const std::string& refresh_token);
  Completion complete_sign_in(const Tokens& tokens, bool user_initiated);
  // Looks the user up with `access_token` and keeps the details; refused when the service refused
  // the token or answered without a usable user, unreachable on any other failure.
  LookUp look_up_current_user(const std::string& access_token);
  // Announces the outcome of this path; true when it signed the user in (and started the renewer).
  bool announce(Completion completion);
  // Once no completion is under way: whether the user is signed in.
  bool signed_in_once_settled();
  void start_session_renewer();
  // Revokes tokens this object obtained and does not keep.
  void revoke(const Tokens& tokens);

  // A copy of a member, read under mutex_.
  template <typename T>
  T locked(const T& member) const {
    std::lock_guard guard(mutex_);
    return member;
  }

  const QuarnAuthenticationOptions options_;
  const std::string password_;
  const bool direct_login_;

  mutable RankedMutex mutex_{LockLevel::leaf};
  std::condition_variable_any completion_done_;  // waits on mutex_ while completing_
  std::string username_;
  std::string user_id_;
  std::string enterprise_id_;
  std::string enterprise_name_;
  std::string display_name_;
  std::string home_host_;
  std::string ssl_cipher_;
  bool automatic_sign_in_attempted_ = false;
  bool signed_in_ = false;
  bool completing_ = false;  // a completer holds the claim
  std::shared_ptr<SessionRenewer> session_renewer_;
  std::atomic<bool> password_grant_timed_out_{false};
  std::atomic<bool> password_grant_refused_{false};
  std::atomic<std::chrono::system_clock::rep> password_grant_allowed_after_{0};  // 0: none
};

}  // namespace quarn
