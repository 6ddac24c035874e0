/*
 * Signs a user in by password, by the stored refresh token or by the code of a web sign-in, and
 * signs the user out. Each way yields tokens for complete_sign_in, which looks the user up, stores
 * the details and the refresh token and only then gives the shared session its access token;
 * announce then notifies and starts the renewer. mutex_ guards the user's details and the flags
 * signed_in_ and completing_. completing_ gives one sign-in its turn, so that slow work runs
 * without the mutex while others wait on completion_done_. The renewal lock may be held when
 * mutex_ is taken, so the reverse order could deadlock.
 */
#include "app/quarn_authentication.h"

#include <fmt/format.h>

#include <exception>

#include "app/authentication_notifications.h"
#include "app/invalid_device_error_handler.h"
#include "app/quarn_oauth2_session.h"
#include "conf/configuration.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "log/performance_analytics.h"
#include "os/credential_store.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/preferences_manager.h"
#include "sync/sync_performance_analytics.h"
#include "util/network/backoff_budget.h"
#include "util/network/http_errors.h"
#include "util/notification_center.h"
#include "util/secure_storage/secure_storage.h"

namespace quarn {
namespace {

void record_authentication_event(std::string_view identifier) {
  PerformanceAnalytics::get_shared_instance().record_event(identifier, 1, PerformanceGroups::AUTHENTICATION);
}

// The access token of one sign-in, before it is the session's.
class GivenAccessToken final : public AccessTokenSource {
 public:
  explicit GivenAccessToken(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }

 private:
  std::string token_;
};

// Makes a token request of the OAuth2 session under the renewal lock, and puts the session's
// access token back as it was: a sign-in's tokens become the session's only once it completes.
template <typename Request>
nlohmann::json token_request(Request&& request) {
  // The lock is held over the whole request, so nobody else who takes it can change the access
  // token between the copy below and its return. A token set in between would be lost to the older
  // copy.
  std::lock_guard guard(SessionRenewer::renewal_lock());
  auto& oauth = QuarnOAuth2Session::get_shared_instance();
  const std::string previous = oauth.access_token();
  try {
    nlohmann::json answer = request(oauth);
    oauth.set_access_token(previous);
    return answer;
  } catch (...) {
    // The old token goes back on a failure too, since the request may have changed the session
    // before it raised.
    oauth.set_access_token(previous);
    throw;
  }
}

std::string text_member(const nlohmann::json& object, const char* key) {
  // A missing key, a null and an answer that is no object all give the empty string, so callers
  // need to test only for emptiness.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Other values come back as their JSON text: the number 42 gives "42", so an id sent as a number
  // still works.
  return it->dump();
}

// A single-quoted JavaScript string literal of `text` that no value can end or extend: quotes,
// backslashes, line breaks and every other control character are escaped, and so are "<" (no
// "</script>") and the two line separators JavaScript counts as line breaks.
std::string js_string_literal(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: the byte 0xe2 would be negative there, and so would
    // pass as less than 0x20 below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\x3c";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two hex digits with a leading zero: the byte 0x01 becomes \x01, which a digit after it
          // cannot change.
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // The separators U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. Here i
          // moves on by two and the loop by one more, so all three bytes are replaced by one
          // escape.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          // Bytes of other characters pass as they are, so UTF-8 text stays whole.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

}  // namespace

QuarnAuthentication::QuarnAuthentication(std::string username, std::string password, bool direct_login,
                                         QuarnAuthenticationOptions options)
    : options_(std::move(options)),
      password_(std::move(password)),
      direct_login_(direct_login),
      username_(std::move(username)) {
  for (std::string_view identifier : enum_values<AuthenticationIdentifiers>()) {
    PerformanceAnalytics::get_shared_instance().mark_event_for_remote_logging(identifier,
                                                                              PerformanceGroups::AUTHENTICATION);
  }
}

QuarnAuthentication::~QuarnAuthentication() = default;

// ---- sign-in at start

bool QuarnAuthentication::authenticate() {
  // The preferences hold the user of the last completed sign-in; both the id and the login are
  // needed to try that session again.
  const std::string last_user_id = get_preference(PreferenceKey::USER_ID).text().value_or("");
  const std::string last_user_name = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  const std::string user = username();
  std::optional<Tokens> tokens;
  bool user_initiated = false;
  // The password is used only when the caller asked for a direct login. With a name but no
  // password the stored session is tried, and it is taken only if the name matches.
  if (!user.empty() && !password_.empty() && direct_login_) {
    tokens = password_grant();
    user_initiated = true;
  } else if (!last_user_id.empty() && !last_user_name.empty()) {
    auto [stored, go_on] = stored_session_tokens(last_user_name, last_user_id);
    // Another sign-in is complete already, so this ends without a failure notification.
    if (!go_on) return false;
    tokens = std::move(stored);
  } else {
    QLOG_INFO("Nothing to authenticate against. last_user_id: {}, last_user_name: {}, username: {}", last_user_id,
              last_user_name, user);
  }
  // Without tokens the result is failed, so announce below reports the failure of each way in one
  // place.
  const Completion completion = tokens ? complete_sign_in(*tokens, user_initiated) : Completion::failed;
  // Only a stored session ends up here: complete_sign_in turns an unreachable service into failed
  // when the user started the sign-in.
  if (completion == Completion::unreachable) {
    // The tokens are good but the service did not answer the look-up: nobody is signed out, and
    // the caller signs in again once the service answers.
    throw HttpConnectionError("The current user could not be looked up: the service did not answer");
  }
  if (completion == Completion::already_signed_in) {
    QLOG_INFO("Bailing out on renew_session_synchronously because user is already logged in");
    return false;
  }
  if (completion == Completion::signed_in) {
    record_authentication_event(user_initiated ? AuthenticationIdentifiers::DIRECT_LOGIN_SUCCESS
                                               : AuthenticationIdentifiers::STORED_SESSION_RENEWAL_SUCCESS);
  }
  return announce(completion);
}

std::optional<QuarnAuthentication::Tokens> QuarnAuthentication::password_grant() {
  const std::string user = username();
  // The outcome of an earlier try is cleared first, so that these three members describe this try
  // alone.
  password_grant_timed_out_ = false;
  password_grant_refused_ = false;
  password_grant_allowed_after_ = 0;
  QLOG_INFO("Attempting to authenticate user {} against Quarn servers using the supplied credentials", user);
  const NetworkOptions request{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2),
                               .automatic_retry = true,
                               .timeout = Configuration::get_shared_instance().get_double(
                                   "quarn_authentication.quarn_password_authentication_timeout"),
                               .requires_json_response = true};
  nlohmann::json answer;
  try {
    answer = token_request([&](OAuth2& oauth) { return oauth.get_token_with_password(user, password_, request); });
  } catch (const OAuth2ValidationException& error) {
    QLOG_INFO("Direct login for OAuth2 failed. Please check your credentials. exception: {}", error);
    record_authentication_event(AuthenticationIdentifiers::DIRECT_LOGIN_FAILURE);
    // Only this answer counts as a refusal of the credentials. The two failures below are recorded
    // as failed logins too, but leave the flag false because the answer itself was unusable.
    password_grant_refused_ = true;
    return std::nullopt;
  } catch (const BadResponseException& error) {
    QLOG_INFO("Direct login for OAuth2 failed. Please check your credentials. exception: {}", error);
    record_authentication_event(AuthenticationIdentifiers::DIRECT_LOGIN_FAILURE);
    return std::nullopt;
  } catch (const InvalidJSONResponse& error) {
    QLOG_INFO("Direct login for OAuth2 failed. Please check your credentials. exception: {}", error);
    record_authentication_event(AuthenticationIdentifiers::DIRECT_LOGIN_FAILURE);
    return std::nullopt;
  } catch (const DevicePinningException& error) {
    InvalidDeviceErrorHandler::handle_sign_in_refusal(error, true);
    return std::nullopt;
  } catch (const HttpTimeout& error) {
    QLOG_WARNING("Direct login for OAuth2 failed. {:>}", error);
    // A timeout says nothing about the password, so no login failure is recorded and the flag
    // tells it apart from a refusal.
    password_grant_timed_out_ = true;
    // A BackoffTimeout also carries the time from which a request is allowed again, kept as the
    // tick count of its clock. After any other timeout the member stays 0.
    if (const auto* held = dynamic_cast<const BackoffTimeout*>(&error)) {
      password_grant_allowed_after_ = held->allowed_after().time_since_epoch().count();
    }
    return std::nullopt;
  }
  return tokens_of_answer(answer);
}

std::pair<std::optional<QuarnAuthentication::Tokens>, bool> QuarnAuthentication::stored_session_tokens(
    const std::string& stored_login, const std::string& stored_user_id) {
  QLOG_INFO("Attempting to retrieve previous user session for user {}[user_id={}]", username(), stored_user_id);
  {
    std::lock_guard guard(mutex_);
    // A name that differs from the stored login must not sign in as the stored user. The true lets
    // authenticate go on to report the failure; an empty name accepts the stored login.
    if (!username_.empty() && username_ != stored_login) return {std::nullopt, true};
    if (signed_in_) {
      QLOG_INFO("Bailing out on renew_session_synchronously because user is already logged in");
      return {std::nullopt, false};
    }
    // Set under the same lock as the test of signed_in_, so these details cannot replace those of
    // a sign-in that completed in between.
    username_ = stored_login;
    user_id_ = stored_user_id;
  }
  // As long as the password grant may take: a service that does not answer by then is reported
  // offline, and the sign-in is made again, with the same session, once it answers.
  const NetworkOptions request{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2),
                               .automatic_retry = true,
                               .timeout = Configuration::get_shared_instance().get_double(
                                   "quarn_authentication.quarn_password_authentication_timeout"),
                               .requires_json_response = true};
  std::string stored;
  nlohmann::json answer;
  try {
    answer = token_request([&](OAuth2& oauth) {
      // Read inside the request and so under the renewal lock: a token read earlier could have
      // been replaced by the time it is sent.
      std::optional<std::string> refresh_token = secure_storage().retrieve_token(stored_login);
      if (!refresh_token) {
        // Raised as a validation error so that a missing token ends in the same handler as a token
        // the service refuses.
        throw OAuth2ValidationException(
            "", fmt::format("Cannot do OAuth2 refresh for {} as there is no refresh token", stored_login));
      }
      // Kept outside the lambda because it is needed again below when the answer brings no
      // successor.
      stored = *refresh_token;
      QLOG_INFO("Attempting OAuth2 token refresh for access token: {} using refresh token: {}",
                sanitized_token_or_code(oauth.access_token()), sanitized_token_or_code(stored));
      nlohmann::json refreshed = oauth.refresh_session(stored, request);
      // The service has used up the stored refresh token: its successor is stored at once (as
      // every renewal does), so that a run ended before the sign-in completes keeps the session.
      if (const std::string rotated = text_member(refreshed, "refresh_token"); !rotated.empty()) {
        store_rotated_refresh_token(stored_login, rotated);
      }
      return refreshed;
    });
  } catch (const os::CredentialStoreError& error) {
    QLOG_WARNING(
        "Exception {:>} raised when attempting to store the token in secure storage.  User will be logged out.", error);
    // Reached when the stored token cannot be read or its successor cannot be stored. The false
    // tells that the user did not start this sign-in, as user_initiated does in complete_sign_in.
    NotificationCenter::get_shared_instance().notify(SessionStorageFailedNotification(false));
    return {std::nullopt, true};
  } catch (const OAuth2ValidationException& error) {
    QLOG_WARNING("Attempting to renew previous session failed: {:>}", error);
    return {std::nullopt, true};
  } catch (const BadResponseException& error) {
    QLOG_WARNING("Attempting to renew previous session failed: {:>}", error);
    return {std::nullopt, true};
  } catch (const InvalidJSONResponse& error) {
    QLOG_WARNING("Attempting to renew previous session failed: {:>}", error);
    return {std::nullopt, true};
  } catch (const DevicePinningException& error) {
    InvalidDeviceErrorHandler::handle_sign_in_refusal(error, false);
    return {std::nullopt, true};
  }
  // Every other failure of the request (no answer in time, no connection) is the network's: it
  // reaches the caller, which signs in again with the same session once the service answers.
  Tokens tokens{text_member(answer, "access_token"), text_member(answer, "refresh_token")};
  // Only the access token is required here, unlike in tokens_of_answer, because a refresh may
  // leave the old refresh token in use.
  if (tokens.access_token.empty()) {
    QLOG_WARNING("Attempting to renew previous session failed: {:>}", "the answer carried no access token");
    return {std::nullopt, true};
  }
  if (tokens.refresh_token.empty()) {
    // The service did not rotate the refresh token: the stored one stays valid.
    QLOG_INFO("The refresh answer carried no new refresh token; the stored one stays in use");
    tokens.refresh_token = stored;
  }
  return {std::move(tokens), true};
}

void QuarnAuthentication::keep_refresh_token_for_next_try(const std::string& refresh_token) {
  // Stored already unless another sign-in was completing when it came, and that one failed.
  try {
    // The store is written only when it holds another token or none. complete_sign_in calls this
    // while completing_ is set, so no other sign-in stores its token between the look and the
    // write.
    if (secure_storage().retrieve_token(username()) != refresh_token) secure_storage().store_token(username(), refresh_token);
  } catch (const std::exception& error) {
    QLOG_WARNING("The refreshed token could not be kept for the next sign-in: {:>}", error);
  }
}

void QuarnAuthentication::store_rotated_refresh_token(const std::string& login, const std::string& rotated) {
  {
    std::lock_guard guard(mutex_);
    // Another sign-in has completed, or is storing its own token: that token is the session's, and
    // this one is revoked when this sign-in gives up. Stored over it, it would end the session at
    // its next renewal.
    if (signed_in_ || completing_) {
      QLOG_INFO("Another sign-in completes meanwhile: the refreshed token is not stored");
      return;
    }
    // Takes the turn for the length of the write: a sign-in that reaches complete_sign_in
    // meanwhile waits, so its newer token is stored after this one and not overwritten by it. The
    // mutex itself is free during the write.
    completing_ = true;
  }
  auto hand_back = [this] {
    {
      std::lock_guard guard(mutex_);
      completing_ = false;
    }
    // The waiters test completing_ under the mutex, so it is cleared before they are woken.
    completion_done_.notify_all();
  };
  try {
    secure_storage().store_token(login, rotated);
  } catch (...) {
    // Without this a failed write would leave completing_ set and every later sign-in waiting for
    // ever.
    hand_back();
    throw;
  }
  hand_back();
}

// ---- the code of a web sign-in

std::pair<bool, bool> QuarnAuthentication::get_token_from_code_and_set_up_session_renewer(
    const std::optional<std::string>& code, const std::optional<std::string>& redirect_uri) {
  // The result is a pair: whether this code signed the user in, and whether another sign-in had
  // done so. A missing or empty code makes no request and counts as a failed sign-in.
  std::optional<Tokens> tokens;
  if (code && !code->empty()) tokens = code_exchange_tokens(*code, redirect_uri);
  const Completion completion = tokens ? complete_sign_in(*tokens, true) : Completion::failed;
  // A failed exchange is no failure to the user when another sign-in succeeded. The check waits
  // for one that is still completing, as its outcome decides the answer.
  if (completion == Completion::already_signed_in || (completion == Completion::failed && signed_in_once_settled())) {
    QLOG_INFO("User was authenticated by some other mechanism.");
    return {false, true};
  }
  if (completion == Completion::signed_in) record_authentication_event(AuthenticationIdentifiers::WEB_LOGIN_SUCCESS);
  const bool signed_in = announce(completion);
  return {signed_in, false};
}

std::optional<QuarnAuthentication::Tokens> QuarnAuthentication::code_exchange_tokens(
    const std::string& code, const std::optional<std::string>& redirect_uri) {
  // One request, outside the back-off buckets.
  const NetworkOptions request{.requires_json_response = true, .use_exponential_backoff = false};
  nlohmann::json answer;
  auto exchange_failed = [](const std::exception& error) {
    QLOG_WARNING("Attempting to retrieve auth tokens in exchange for code failed: {:>}", error);
    // current_exception gives the exception being handled, so this lambda must be called from
    // inside a catch block, as both callers below do.
    NotificationCenter::get_shared_instance().notify(AuthCodeExchangeFailedNotification(std::current_exception()));
  };
  try {
    answer = token_request([&](OAuth2& oauth) { return oauth.get_token_with_auth_code(code, request, redirect_uri); });
  } catch (const OAuth2ValidationException& error) {
    // A refusal by the service gets its own notification with the error code and description;
    // other failed exchanges pass the exception itself.
    QLOG_WARNING("Authorization failed due to {}({})", error.error_code(), error.error_description());
    NotificationCenter::get_shared_instance().notify(
        AuthorizationFailedNotification(error.error_code(), error.error_description()));
    return std::nullopt;
  } catch (const BadResponseException& error) {
    exchange_failed(error);
    return std::nullopt;
  } catch (const HttpRequestError& error) {
    exchange_failed(error);
    return std::nullopt;
  } catch (const DevicePinningException& error) {
    InvalidDeviceErrorHandler::handle_sign_in_refusal(error, true);
    return std::nullopt;
  }
  return tokens_of_answer(answer);
}

std::optional<QuarnAuthentication::Tokens> QuarnAuthentication::tokens_of_answer(const nlohmann::json& answer) {
  std::string access = text_member(answer, "access_token");
  std::string refresh = text_member(answer, "refresh_token");
  // A new sign-in needs both tokens: without a refresh token there would be nothing to store for
  // the next start. The answer may still hold one of them, so it is sanitized before it is logged.
  if (access.empty() || refresh.empty()) {
    QLOG_WARNING("Authentication response was missing tokens. response: {}", sanitized_dictionary(answer).dump());
    return std::nullopt;
  }
  return Tokens{std::move(access), std::move(refresh)};
}

// ---- completing a sign-in

QuarnAuthentication::Completion QuarnAuthentication::complete_sign_in(const Tokens& tokens, bool user_initiated) {
  {
    std::unique_lock lock(mutex_);
    // Waits for the sign-in whose turn it is, because only its outcome tells whether these tokens
    // are still wanted.
    completion_done_.wait(lock, [this] { return !completing_; });
    if (signed_in_) {
      // Released before the requests of revoke, so that readers of the user's details do not wait
      // for the network.
      lock.unlock();
      QLOG_DEBUG("we already authenticated some other way. Not returning refresh token");
      revoke(tokens);
      return Completion::already_signed_in;
    }
    // From here on every way out must call hand_back, or the other sign-ins wait for ever.
    completing_ = true;
    signed_in_ = false;
  }
  auto hand_back = [this](bool signed_in) {
    {
      std::lock_guard guard(mutex_);
      completing_ = false;
      // Both flags change under one lock, so a waiter that sees the turn free also sees its
      // outcome.
      signed_in_ = signed_in;
    }
    completion_done_.notify_all();
  };
  // The look-up comes first because it sets the user id and login that the steps below save, and
  // the login is the key under which the refresh token is stored.
  switch (look_up_current_user(tokens.access_token)) {
    case LookUp::found:
      break;
    case LookUp::unreachable:
      // A stored session's new refresh token is stored already and stays good: the sign-in is
      // made again with it once the service answers. A grant the user just made is refused as
      // a whole (its tokens are of no further use).
      if (!user_initiated) {
        // Done before the turn is handed back, so that another sign-in cannot store its token
        // first and have it replaced by this one.
        keep_refresh_token_for_next_try(tokens.refresh_token);
        hand_back(false);
        return Completion::unreachable;
      }
      [[fallthrough]];
    case LookUp::refused:
      // The service gave out these tokens but they will not be used, so they are revoked and not
      // left valid.
      revoke(tokens);
      hand_back(false);
      return Completion::failed;
  }
  try {
    save_authenticated_user_info_in_preferences();
    // username() is by now the login the service returned, which may differ from the name that was
    // typed. has_previous_refresh_token and the next start look for the token under the same
    // login, taken from the preferences.
    secure_storage().store_token(username(), tokens.refresh_token);
  } catch (const std::exception& error) {
    QLOG_WARNING(
        "Exception {:>} raised when attempting to store the token in secure storage.  User will be logged out.", error);
    // The turn is handed back before the notification, so an observer that asks for the settled
    // state does not wait for this very sign-in.
    hand_back(false);
    NotificationCenter::get_shared_instance().notify(SessionStorageFailedNotification(user_initiated));
    return Completion::failed;
  }
  {
    std::lock_guard guard(SessionRenewer::renewal_lock());
    // The access token is set only after the refresh token is stored, and before signed_in_ turns
    // true. Whoever sees the user signed in therefore finds the new token in the session.
    QuarnOAuth2Session::get_shared_instance().set_access_token(tokens.access_token);
  }
  hand_back(true);
  return Completion::signed_in;
}

QuarnAuthentication::LookUp QuarnAuthentication::look_up_current_user(const std::string& access_token) {
  // The look-up uses the new token through a session of its own, because the shared session still
  // holds the earlier one until the sign-in completes.
  QuarnServerAPI api(
      [] { QLOG_WARNING("Could not reach Quarn server to perform direct login"); },
      [this](const std::string& token) {
        QLOG_ERROR("Authentication failed for the current credentials. User: {}, access token: {}", username(),
                   sanitized_token_or_code(token));
      },
      false,
      QuarnServerAPIOptions{.session = std::make_shared<GivenAccessToken>(access_token), .network = options_.network});
  std::optional<QuarnResult> result;
  // At least one attempt is made, even when the option is 0 or negative, so result holds a value
  // after the loop. Only an authentication error is tried again: with 3 attempts, two such errors
  // and then a success end the loop at the third.
  for (int attempt = 0; attempt < std::max(1, options_.user_lookup_attempts); ++attempt) {
    result = api.get_current_user();
    if (result->failure_reason() != SyncFailureReason::AUTHENTICATION_ERROR) break;
  }
  if (!result->is_success()) {
    QLOG_WARNING("Failed to get the current user during authentication due to {}", result->failure_reason());
    // Only an authentication error that outlasts the attempts speaks against the tokens. Every
    // other failure leaves them unjudged, so a stored session can be tried again later.
    return result->failure_reason() == SyncFailureReason::AUTHENTICATION_ERROR ? LookUp::refused : LookUp::unreachable;
  }
  const nlohmann::json& user = result->quarn_item_json();
  const std::string id = text_member(user, "id");
  // An answer that is no object gives end(), which the test below treats like a missing login.
  auto login = user.is_object() ? user.find("login") : user.end();
  // The id may be a number, which text_member turns into text, but the login must be a non-empty
  // string. The checks come before any member is changed, so a bad answer leaves the earlier
  // details alone.
  if (id.empty() || login == user.end() || !login->is_string() || login->get<std::string>().empty()) {
    QLOG_ERROR("API did not return a valid username");
    return LookUp::refused;
  }
  // These stand in for a user without an enterprise, where the service sends null or leaves the
  // member out.
  std::string enterprise_id(kFakeEnterpriseId);
  std::string enterprise_name(kFakeEnterpriseName);
  if (auto enterprise = user.find("enterprise"); enterprise != user.end() && enterprise->is_object()) {
    enterprise_id = text_member(*enterprise, "id");
    enterprise_name = text_member(*enterprise, "name");
  }
  // The details are replaced under one lock, so save_authenticated_user_info_in_preferences cannot
  // copy a mix of two users.
  std::lock_guard guard(mutex_);
  user_id_ = id;
  username_ = login->get<std::string>();
  enterprise_id_ = std::move(enterprise_id);
  enterprise_name_ = std::move(enterprise_name);
  display_name_ = text_member(user, "name");
  home_host_ = text_member(user, "hostname");
  if (const auto& cipher = result->ssl_cipher()) {
    // Written like a tuple, with the two names quoted and the number bare: A, B and 256 give ('A',
    // 'B', 256). An answer without a cipher leaves the last text in place.
    ssl_cipher_ = fmt::format("('{}', '{}', {})", cipher->name, cipher->protocol, cipher->secret_bits);
  }
  return LookUp::found;
}

void QuarnAuthentication::revoke(const Tokens& tokens) {
  const NetworkOptions request{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2),
                               .requires_json_response = false};
  for (const std::string* token : {&tokens.access_token, &tokens.refresh_token}) {
    if (token->empty()) continue;
    // The try stands inside the loop so that a failure with the access token does not keep the
    // refresh token from being revoked.
    try {
      QuarnOAuth2Session::get_shared_instance().revoke_token(*token, request);
    } catch (const std::exception& error) {
      QLOG_WARNING("Exception while revoking access token : {:>}", error);
    }
  }
}

bool QuarnAuthentication::signed_in_once_settled() {
  std::unique_lock lock(mutex_);
  // While a sign-in completes, signed_in_ does not yet tell the outcome. This must not be called
  // by the one that holds the turn, as it would wait for itself.
  completion_done_.wait(lock, [this] { return !completing_; });
  return signed_in_;
}

bool QuarnAuthentication::announce(Completion completion) {
  auto& center = NotificationCenter::get_shared_instance();
  if (completion == Completion::signed_in) {
    // Sent after complete_sign_in has returned, so the ids are those of the user just looked up
    // and the details are already in the preferences.
    center.notify(UserLoggedInNotification(user_id(), enterprise_id()));
    start_session_renewer();
    return true;
  }
  // A failure is reported only if no other sign-in made up for it. An existing sign-in that beat
  // this one needs no report either.
  if (completion == Completion::failed && !signed_in_once_settled()) center.notify(SessionRenewalFailureNotification());
  return false;
}

void QuarnAuthentication::start_session_renewer() {
  std::shared_ptr<SessionRenewer> renewer;
  {
    std::lock_guard guard(mutex_);
    // There is one renewer per object: a later sign-in finds the first one and does not start a
    // second.
    if (session_renewer_) return;
    session_renewer_ = std::make_shared<SessionRenewer>(username_, options_.renewer);
    renewer = session_renewer_;
  }
  // Started without mutex_, so the renewer's start cannot block on it; the local pointer keeps the
  // renewer alive for the call.
  renewer->start(true);
}

// ---- sign-out and the user's details

void QuarnAuthentication::clear_auth_session() {
  QLOG_DEBUG("clear auth session and revoke token");
  auto& oauth = QuarnOAuth2Session::get_shared_instance();
  // Revoking comes first because it needs the session's token, which is emptied below. A failure
  // is only logged, so signing out works without the network too.
  try {
    oauth.revoke_token(
        NetworkOptions{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2), .requires_json_response = false});
  } catch (const std::exception& error) {
    QLOG_WARNING("Exception while revoking access token : {:>}", error);
  }
  // Without a name there is no key under which a token could have been stored.
  if (const std::string user = username(); !user.empty()) {
    QLOG_DEBUG("delete refresh token");
    try {
      secure_storage().delete_token(user);
    } catch (const std::exception& error) {
      QLOG_WARNING(
          "Exception {:>} raised when attempting to clear the token from secure storage.  Execution will "
          "continue.",
          error);
    }
  }
  {
    // This lock makes the change wait for a token request in progress, which would otherwise put
    // the old access token back at its end. It is released before mutex_ is taken.
    std::lock_guard guard(SessionRenewer::renewal_lock());
    oauth.set_access_token("");
  }
  set_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN, false);
  std::lock_guard guard(mutex_);
  signed_in_ = false;
}

void QuarnAuthentication::save_authenticated_user_info_in_preferences() {
  std::string user_id, login, enterprise_id, enterprise_name, display_name, home_host;
  {
    // Copied under one lock and written after it, so the preferences get the details of one user
    // and no preference is written with the mutex held.
    std::lock_guard guard(mutex_);
    user_id = user_id_;
    login = username_;
    enterprise_id = enterprise_id_;
    enterprise_name = enterprise_name_;
    display_name = display_name_;
    home_host = home_host_;
  }
  if (user_id.empty()) throw InvalidAuthenticationError("The user's details cannot be saved without a user id");
  // This must run before USER_ID and LOGIN_NAME are overwritten below, as it compares with the old
  // values. Once set, the flag keeps the first name: if user 7 is followed by 8 and then 9 while
  // it stays set, PREVIOUS_USER_LOGIN_NAME remains the login of 7.
  if (!get_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED).boolean().value_or(false)) {
    const std::string stored_user_id = get_preference(PreferenceKey::USER_ID).text().value_or("");
    // A first sign-in has no stored id and so does not count as a change of user.
    if (!stored_user_id.empty() && stored_user_id != user_id) {
      set_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED, true);
      set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, get_preference(PreferenceKey::LOGIN_NAME));
    }
  }
  set_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN, true);
  set_preference(PreferenceKey::USER_ID, user_id);
  set_preference(PreferenceKey::LOGIN_NAME, login);
  set_preference(PreferenceKey::ENTERPRISE_ID, enterprise_id);
  set_preference(PreferenceKey::ENTERPRISE_NAME, enterprise_name);
  set_preference(PreferenceKey::DISPLAY_USER_NAME, display_name);
  set_preference(PreferenceKey::QUARN_HOMEPAGE, home_host);
}

bool QuarnAuthentication::has_previous_refresh_token() const {
  const std::string login = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  // The store is asked only when a login is known. A token found here may still be refused by the
  // service.
  return !login.empty() && secure_storage().retrieve_token(login).has_value();
}

bool QuarnAuthentication::should_do_autologin() const { return !password_.empty() && !username().empty(); }

std::string QuarnAuthentication::get_ui_autologin_js_script() {
  const auto& config = Configuration::get_shared_instance();
  const std::string user_field = config.get_string("html_element_selector.login_view.username_field");
  const std::string password_field = config.get_string("html_element_selector.login_view.password_field");
  const std::string login_button = config.get_string("html_element_selector.login_view.login_button");
  // Each value goes through js_string_literal, so a quote in a name or selector stays text: it's
  // becomes 'it\'s'.
  std::string body = fmt::format("document.querySelector({}).value = {};", js_string_literal(user_field),
                                 js_string_literal(username()));
  bool submit = false;
  {
    std::lock_guard guard(mutex_);
    // The password is filled in and the button pressed only once per object. If the page comes
    // back after a refused login, the next script fills in just the name, which avoids a loop of
    // failing sign-ins.
    if (!password_.empty() && !automatic_sign_in_attempted_) {
      automatic_sign_in_attempted_ = true;
      submit = true;
    }
  }
  if (submit) {
    body +=
        fmt::format(" document.querySelector({}).value = {}; document.querySelector({}).click();",
                    js_string_literal(password_field), js_string_literal(password_), js_string_literal(login_button));
  }
  // The script waits 1000 ms in the page before it looks for the fields. A selector that matches
  // nothing then raises an error in the page, and the rest of the script does not run.
  return "setTimeout(function() { " + body + " }, 1000);";
}

// Returns a copy, which stays valid when a sign-in replaces the name with the login the service
// sent.
std::string QuarnAuthentication::username() const { return locked(username_); }

// The name set here decides whether authenticate may use the stored session: a name other than the
// stored login rules it out, and an empty one allows it.
void QuarnAuthentication::set_username(std::string username) {
  std::lock_guard guard(mutex_);
  username_ = std::move(username);
}

bool QuarnAuthentication::has_previous_session_renewer() const { return locked(session_renewer_) != nullptr; }

std::string QuarnAuthentication::ssl_cipher() const { return locked(ssl_cipher_); }

std::string QuarnAuthentication::user_id() const { return locked(user_id_); }

std::string QuarnAuthentication::enterprise_id() const { return locked(enterprise_id_); }

std::string QuarnAuthentication::enterprise_name() const { return locked(enterprise_name_); }

std::string QuarnAuthentication::display_name() const { return locked(display_name_); }

std::string QuarnAuthentication::home_host() const { return locked(home_host_); }

// Stays false while a sign-in completes and turns true only after its tokens are in place.
bool QuarnAuthentication::is_signed_in() const { return locked(signed_in_); }

// The caller shares ownership, so the renewer lives on while it is in use. The pointer is null
// until a first sign-in has succeeded.
std::shared_ptr<SessionRenewer> QuarnAuthentication::session_renewer() const { return locked(session_renewer_); }

}  // namespace quarn
