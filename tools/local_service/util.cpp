/*
 * Converts bytes and text between the forms the service exchanges: hex digests, Base64, URL
 * encoding, ISO 8601 times, gzip and escaped HTML. The public functions are thin layers over a few
 * shared ones: digests end in one hex writer, the URL form of Base64 goes through the standard
 * form, and query parsing and building rest on the URL codec. Malformed input to the Base64, time,
 * integer and gzip readers gives an empty optional, while a failing crypto call throws. Only the
 * incremental SHA-1 object keeps state between calls.
 */
#include "local_service/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quarn::local_service {
namespace {

// Writes two digits per byte, high half first: 0x4F becomes "4f".
std::string to_hex(const unsigned char* data, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    hex.push_back(kHex[data[i] >> 4]);
    hex.push_back(kHex[data[i] & 0xF]);
  }
  return hex;
}

// The buffer fits OpenSSL's largest digest and the call reports the real length, so SHA-1's 20
// bytes give 40 characters.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return to_hex(out, len);
}

// Throws rather than hand back a buffer that was not filled. The generator takes an int, so the
// count must fit in one.
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Inflates through a fixed 16384-byte buffer, with the window bits choosing which header is
// expected. Bytes after the end of the first stream are ignored. Each way out must call
// inflateEnd, as the stream state has no owner to free it.
std::string inflate_with(std::string_view data, int window_bits, std::size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int rc = Z_OK;
  // Goes on while input is left or the buffer came back full, because zlib can still hold output
  // after taking the last input byte.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input ends here too: zlib can make no progress and answers Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("bad stream");
    }
    const std::size_t produced = sizeof buffer - zs.avail_out;
    // Checked before appending, so the output never passes the limit and the subtraction cannot
    // wrap. With a limit of 20000, a first full buffer leaves 3616, and a second round producing
    // more than that throws.
    if (produced > max_size - out.size()) {
      inflateEnd(&zs);
      throw std::length_error("the inflated data exceeds " + std::to_string(max_size) + " bytes");
    }
    out.append(buffer, produced);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // The input ran out before the stream's end marker.
  if (rc != Z_STREAM_END) throw std::runtime_error("truncated stream");
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
  // A constructor that throws gets no destructor call, so the context is freed here; the free
  // function accepts null.
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("digest failed");
  }
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// How the data is split between calls does not change the digest.
void Sha1::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest failed");
  }
}

std::string Sha1::finish_hex() {
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The second call runs only if the first succeeded, and readies the context for new data; a
  // finished context takes no more updates without it. With nothing added, the result is the
  // digest of empty input.
  if (EVP_DigestFinal_ex(context, out, &len) != 1 || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return to_hex(out, len);
}

std::string random_token(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b[64];
    random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      // Without the limit, 248 to 255 would map to 'A' to 'H' and make those letters likelier.
      // Rejected bytes are made up for by the rest of the batch or by another one.
      if (c < 248 && out.size() < length) out.push_back(kAlphabet[c % 62]);  // 248 = 4 * 62: no bias
    }
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), bytes);
  return to_hex(raw.data(), raw.size());
}

// Decodes in one pass and copies malformed escapes unchanged, so "%41" gives "A" while "%zz" and a
// final "%" stay as they are.
std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: for "%41" the test is 2 < 3, while "%4" fails it and
    // is kept literally.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, and the loop's own step passes the percent sign. The continue
        // keeps a decoded "%2B" a plus sign instead of a space.
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' && plus_is_space ? ' ' : c);
  }
  return out;
}

// Encodes a space as "%20" and a plus as "%2B", so the result decodes alike whichever way plus
// signs are read. Multi-byte characters are escaped byte by byte. The unsigned loop variable keeps
// the isalnum argument and the table index in range.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" inside a value does not end the pair. Order and
// repeated keys are kept: "a=1&&b" gives a with "1" and b with an empty value.
QueryParams parse_query(std::string_view text) {
  QueryParams params;
  std::size_t start = 0;
  // After a trailing '&' start equals the size and yields one empty, skipped piece; the next step
  // puts start past the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first '=' separates, so "a=b=c" has the value "b=c".
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(url_decode(pair), "");
      } else {
        params.emplace_back(url_decode(pair.substr(0, eq)), url_decode(pair.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

// Writes the '=' even for an empty value, so parse_query gives back the same pairs in the same
// order.
std::string build_query(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

// Keys are compared exactly, including case. A key present without a value gives an empty string,
// which differs from an absent key.
std::optional<std::string> query_value(const QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string base64_encode(std::string_view data) {
  // Every started group of three bytes takes four characters: 1 to 3 bytes give 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock takes surrounding spaces and keeps the padding's zero bytes; the re-encoding
  // check below refuses every text that is not the canonical encoding.
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t padding = 0;
  // "QQ==" decodes to three bytes, of which two are padding, leaving "A". The text has at least
  // four characters here, so the second-last index is valid.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(written) - padding);
  // "QR==" also decodes to "A" but encodes back as "QQ==", so it is refused.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A remainder of one character holds only 6 bits, less than a byte, so no encoding has that
  // length.
  if (text.find_first_of("+/=") != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Restores the padding: remainders 2 and 3 get two and one '=', and the outer modulo turns 4
  // into 0.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode(standard);
}

// The offset is literal text, which holds because gmtime_r gives UTC; fractions of a second are
// not written.
std::string iso8601_utc(SystemTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string now_iso8601() { return iso8601_utc(std::chrono::system_clock::now()); }

// Reads the fixed 19-character date and time, skips fraction digits without using them, then takes
// the zone. A text without a zone counts as UTC, and anything else left over gives nothing.
std::optional<SystemTime> parse_iso8601(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() < 19) return std::nullopt;
  // sscanf needs a terminated string, which a view does not promise.
  std::string head(text.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    rest = rest.substr(i);
  }
  long offset = 0;
  if (rest.empty() || rest == "Z" || rest == "z") {
    offset = 0;
  } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = 0, om = 0;
    std::string tz(rest.substr(1));
    if (std::sscanf(tz.c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -19800 seconds.
    offset = (oh * 3600L + om * 60L) * (rest.front() == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  // The tm structure counts years from 1900 and months from zero.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the machine's zone. Subtracting the
  // offset then turns 12:00 at "+02:00" into 10:00 UTC.
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset);
}

// Changes A to Z only, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The same folding as ascii_lower, without building two copies.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Digests of equal size are compared, so neither the place of the first difference nor a
  // difference in length shows in the time taken.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  const bool same_digest = CRYPTO_memcmp(da, db, la) == 0;
  // The lengths are compared only once the digests match, so for differing digests this test is
  // not reached.
  return same_digest && a.size() == b.size();
}

std::optional<std::string> gunzip(std::string_view data, std::size_t max_size) {
  try {
    return inflate_with(data, 15 + 32, max_size);  // automatic gzip / zlib header detection
  } catch (const std::length_error&) {
    // length_error is itself a std::exception, so this handler must come first; otherwise an
    // exceeded limit would look like an invalid stream.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int rc;
  // All input is supplied at once, so each call asks to finish. Z_OK means that the buffer filled
  // with more to come, and Z_STREAM_END ends the loop; empty input still yields a complete stream.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = deflate(&zs, Z_FINISH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return out;
}

// Gives 64 hex characters for the 32-byte key. Changing the iteration count, digest or size
// changes the result for the same password and salt, so hashes stored earlier would stop matching.
std::string password_hash(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2000,
                        EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return to_hex(out, sizeof out);
}

// Accepts a whole decimal number with an optional minus. A leading plus or space, trailing
// characters as in "12a", and values outside 64 bits give nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Looks at each source character once, so the ampersands it inserts are not escaped again, though
// text that is already escaped would be. Both quote marks are replaced, which covers attributes in
// either quoting style.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quarn::local_service
