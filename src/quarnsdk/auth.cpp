/*
 * Obtains, hands out and revokes OAuth2 access tokens, either starting from a token it was given
 * or by signing in with an RSA key. A sign-in builds a JWT, signs it and passes it to
 * send_token_request, which stores the token that access_token() then returns. Refreshing goes
 * through refresh_once, which takes refresh_mutex_ before it looks at the current token. sign_in
 * therefore runs with that mutex already held and must not lock it again, since std::mutex is not
 * recursive.
 */
#include "quarnsdk/auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_utils/hex.h"
#include "log/log.h"
#include "quarnsdk/config.h"
#include "quarnsdk/exception.h"

namespace quarn::quarnsdk {
namespace {

constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string token_url() { return client_config().oauth2_url + "token"; }
std::string revoke_url() { return client_config().oauth2_url + "revoke"; }

// The text of a member of an OAuth2 error answer, "" when absent.
std::string text_member(const nlohmann::json& body, const char* key) {
  // A discarded parse result is not an object, so unparsable bodies also end here. The key is
  // looked up first because operator[] on a const json must not be given a missing key.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

std::string oauth_error_message(const HttpResponse& response) {
  // With false as the last argument a malformed body gives a discarded value instead of an
  // exception, so an HTML error page ends in the fixed sentence below.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  std::string message = text_member(body, "error_description");
  if (message.empty()) message = text_member(body, "error");
  if (message.empty()) message = "The OAuth2 request was refused";
  return message;
}

// OPENSSL_cleanse is not optimised away as a plain memset might be; clear() alone would leave the
// characters in the buffer.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Encodes three bytes as four characters and leaves out the "=" padding, as JWTs require. A final
// group of one byte gives two characters, one of two bytes gives three: the single byte 0xFF makes
// n 0xFF0000, whose top six-bit groups are 63 and 48, so the result is "_w".
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = (std::uint32_t(data[i]) << 16) | (i + 1 < size ? std::uint32_t(data[i + 1]) << 8 : 0u) |
                            (i + 2 < size ? std::uint32_t(data[i + 2]) : 0u);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[n & 63];
  }
  return out;
}

std::string base64url(const std::string& text) {
  return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A JWT id: 24 bytes of the CSPRNG as 48 hexadecimal digits.
std::string random_jti() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw QuarnException("Could not draw random bytes for the JWT id");
  return to_hex(bytes);
}

// OpenSSL calls this only for an encrypted key. Returning 0 for an empty passphrase makes the read
// fail, and having a callback at all keeps OpenSSL from prompting on a terminal.
int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  const auto* passphrase = static_cast<const std::string*>(user);
  if (passphrase->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(passphrase->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, passphrase->data(), static_cast<std::size_t>(length));
  return length;
}

}  // namespace

// ---- OAuth2

OAuth2::OAuth2(Options options)
    : client_id_(std::move(options.client_id)),
      client_secret_(std::move(options.client_secret)),
      network_(options.network ? std::move(options.network) : default_network()),
      network_options_(std::move(options.network_options)),
      access_token_(options.access_token.value_or("")) {}

OAuth2::~OAuth2() = default;

// Returns a copy made under the lock, so the caller's string stays intact when another thread
// replaces the token.
std::string OAuth2::access_token() const {
  std::lock_guard lock(token_mutex_);
  return access_token_;
}

void OAuth2::set_access_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  access_token_ = std::move(token);
}

// The status is 0 because no request was sent.
std::string OAuth2::refresh(const std::optional<std::string>& /*access_token_to_refresh*/) {
  throw QuarnOAuthException(0, "This authorisation has no refresh token: it cannot get a new access token",
                            token_url(), "POST");
}

std::string OAuth2::refresh_once(const std::optional<std::string>& access_token_to_refresh,
                                 const std::function<std::string()>& fetch) {
  std::lock_guard lock(refresh_mutex_);
  // Compared only once the lock is held. If two threads were refused with token A, the first
  // fetches B; the second then finds B instead of A and returns it without a request. An empty
  // current token, as after revoke(), still leads to a fetch.
  if (access_token_to_refresh) {
    std::string current = access_token();
    if (!current.empty() && current != *access_token_to_refresh) return current;
  }
  return fetch();
}

// token_mutex_ is not held while the request runs, so readers of the current token are not blocked
// by the network. On any exception the former token stays in place.
std::string OAuth2::send_token_request(FormFields form, const NetworkOptions& options) {
  form.emplace_back("client_id", client_id_);
  form.emplace_back("client_secret", client_secret_);
  NetworkRequest request;
  request.communication_method = CommunicationMethod::POST;
  request.target_url = token_url();
  request.data = std::move(form);
  options.apply_to(request, true);
  QLOG_INFO("Making an OAuth2 token request of the service SDK to url: {}", request.target_url);
  HttpResponse response = network_->request(request);
  if (response.status != 200) {
    throw QuarnOAuthException(response.status, oauth_error_message(response), request.target_url, "POST");
  }
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object()) {
    throw QuarnOAuthException(response.status, "The token answer is not a JSON object", request.target_url, "POST");
  }
  std::string token = text_member(body, "access_token");
  // One check covers a member that is missing, null, empty or not a string, since text_member
  // gives "" for each.
  if (token.empty()) {
    throw QuarnOAuthException(response.status, "The token answer holds no access token", request.target_url, "POST");
  }
  set_access_token(token);
  return token;
}

void OAuth2::revoke() {
  // Held until the end, so no sign-in or refresh can store a new token while the old one is being
  // revoked.
  std::lock_guard lock(refresh_mutex_);
  const std::string token = access_token();
  if (token.empty()) return;
  NetworkRequest request;
  request.communication_method = CommunicationMethod::POST;
  request.target_url = revoke_url();
  request.data = FormFields{{"client_id", client_id_}, {"client_secret", client_secret_}, {"token", token}};
  network_options_.apply_to(request, false);
  QLOG_INFO("Making an OAuth2 revocation request of the service SDK to url: {}", request.target_url);
  HttpResponse response = network_->request(request);
  if (response.status != 200) {
    throw QuarnOAuthException(response.status, oauth_error_message(response), request.target_url, "POST");
  }
  std::lock_guard token_lock(token_mutex_);
  // set_access_token takes only token_mutex_, so the token may have changed during the request; a
  // newer one is kept.
  if (access_token_ == token) access_token_.clear();
}

// ---- JWTAuth

struct JWTAuth::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

JWTAuth::JWTAuth(JWTAuthOptions options)
    : OAuth2(Options{.client_id = std::move(options.client_id),
                     .client_secret = std::move(options.client_secret),
                     .access_token = std::nullopt,
                     .network = std::move(options.network),
                     .network_options = std::move(options.network_options)}),
      key_(std::make_unique<Key>()),
      key_id_(std::move(options.jwt_key_id)),
      enterprise_id_(std::move(options.enterprise_id)) {
  // The BIO reads the string's memory in place without copying it, so the string must stay
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(options.rsa_private_key_data.data(), static_cast<int>(options.rsa_private_key_data.size()));
  if (bio != nullptr) {
    key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, passphrase_callback, &options.rsa_private_key_passphrase);
    BIO_free(bio);
  }
  // Wiped before the checks below, so that a key that fails to load leaves no text behind either.
  wipe(options.rsa_private_key_data);
  wipe(options.rsa_private_key_passphrase);
  // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the failure
  // of a later, unrelated call.
  ERR_clear_error();
  if (key_->pkey == nullptr) {
    throw QuarnException("Could not read the JWT private key: the key is unreadable or the passphrase is wrong");
  }
  if (EVP_PKEY_base_id(key_->pkey) != EVP_PKEY_RSA) throw QuarnException("The JWT private key is not an RSA key");
}

// Defined here, where Key is complete, because unique_ptr<Key> needs the full type to delete it.
JWTAuth::~JWTAuth() = default;

std::string JWTAuth::sign_in(const Subject& subject) {
  const std::string audience = client_config().oauth2_url + "token";
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_id_}};
  // Each call draws a new jti and expiry, so an assertion is never reused: at clock time 1000000
  // the exp is 1000060.
  const nlohmann::json claims = {{"iss", client_id()},
                                 {"sub", subject.id},
                                 {"quarn_sub_type", subject.type},
                                 {"aud", audience},
                                 {"jti", random_jti()},
                                 {"exp", static_cast<long long>(std::time(nullptr)) + kAssertionLifetimeSeconds}};
  const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  // Without an output buffer EVP_DigestSign only reports the largest signature size, which sizes
  // the vector below.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, input, signing_input.size()) != 1) {
    ERR_clear_error();
    throw QuarnException("Could not sign the JWT assertion");
  }
  std::vector<unsigned char> signature(length);
  // This call signs and sets length to the bytes really written, which is why the encoding below
  // uses length and not the vector's size.
  if (EVP_DigestSign(context.get(), signature.data(), &length, input, signing_input.size()) != 1) {
    ERR_clear_error();
    throw QuarnException("Could not sign the JWT assertion");
  }
  const std::string assertion = signing_input + "." + base64url(signature.data(), length);
  // Stored before the request, so after a network failure or refusal refresh() tries this same
  // subject. A signing failure above leaves the previous one.
  subject_ = subject;
  return send_token_request({{"grant_type", kJwtBearerGrant}, {"assertion", assertion}}, network_options());
}

std::string JWTAuth::authenticate_instance(const std::optional<std::string>& enterprise_id) {
  // An id that is given but empty does not fall back to the options' id: it is refused below.
  const std::optional<std::string> id = enterprise_id ? enterprise_id : enterprise_id_;
  if (!id || id->empty()) throw QuarnException("No enterprise id to authenticate the JWT authorisation as");
  std::lock_guard lock(refresh_mutex_);
  return sign_in({"enterprise", *id});
}

std::string JWTAuth::authenticate_user(const std::string& user_id) {
  if (user_id.empty()) throw QuarnException("No user id to authenticate the JWT authorisation as");
  std::lock_guard lock(refresh_mutex_);
  return sign_in({"user", user_id});
}

std::string JWTAuth::refresh(const std::optional<std::string>& access_token_to_refresh) {
  return refresh_once(access_token_to_refresh, [this] {
    // Runs under the lock taken by refresh_once, as sign_in and subject_ need. A user signed in
    // earlier takes precedence over the configured enterprise.
    if (subject_) return sign_in(*subject_);
    if (enterprise_id_ && !enterprise_id_->empty()) return sign_in({"enterprise", *enterprise_id_});
    throw QuarnException("The JWT authorisation has no subject to sign in: authenticate it first");
  });
}

}  // namespace quarn::quarnsdk
