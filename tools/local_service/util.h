// Small helpers of the loopback service: digests, random tokens, URL and form encoding, Base64,
// ISO 8601 times and gzip. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::local_service {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// A SHA-1 digest computed piece by piece (contents too large to hold whole). One thread at a time.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view data);
  // The hex digest of everything added; afterwards the object starts again from nothing.
  std::string finish_hex();

 private:
  void* context_;  // EVP_MD_CTX
};

// Random text of `length` characters drawn from [A-Za-z0-9] (cryptographic generator).
std::string random_token(std::size_t length);
// Random lower-case hex text of 2 * `bytes` characters.
std::string random_hex(std::size_t bytes);

std::string url_decode(std::string_view text, bool plus_is_space = true);
std::string url_encode(std::string_view text);
// Parses "a=1&b=2" (query strings and application/x-www-form-urlencoded bodies).
QueryParams parse_query(std::string_view text);
std::string build_query(const QueryParams& params);
// First value of `key`, or nothing.
std::optional<std::string> query_value(const QueryParams& params, std::string_view key);

// Base64 (OpenSSL's codec). The standard form has the "+/" alphabet and "=" padding; the URL form
// has "-_" and no padding. Decoding is strict: a text that is not the exact encoding of some bytes
// in that form (other alphabet, missing or extra padding, stray bits, spaces) gives nothing.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;
// "2024-03-05T14:07:09+00:00"
std::string iso8601_utc(SystemTime time);
std::string now_iso8601();
// Accepts "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or "+HH:MM" / "-HH:MM".
std::optional<SystemTime> parse_iso8601(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Constant-time comparison of secrets.
bool secrets_equal(std::string_view a, std::string_view b);

// Inflates a gzip (or zlib) stream; nothing when the data is not a valid stream. Throws
// std::length_error as soon as the inflated data would exceed `max_size` bytes.
std::optional<std::string> gunzip(std::string_view data, std::size_t max_size = static_cast<std::size_t>(-1));
std::string gzip(std::string_view data);

// PBKDF2-HMAC-SHA256 of a password with the given salt, hex.
std::string password_hash(std::string_view password, std::string_view salt);

std::optional<std::int64_t> parse_int(std::string_view text);

// Text made safe to place in an HTML page or attribute.
std::string html_escape(std::string_view text);

}  // namespace quarn::local_service
