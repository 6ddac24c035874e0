/*
 * Builds and reads the binary NTLM messages of the proxy's handshake and checks the NTLMv2 proof
 * in the final one. Integers are little-endian, and variable parts are reached through length and
 * offset pairs that are bounds-checked on reading. Nothing is kept between calls: the caller holds
 * the eight challenge bytes and must pass the same ones to make_ntlm_challenge() and
 * verify_ntlmv2(). Verification chains the helpers, from the MD4 of the password through two
 * rounds of HMAC-MD5.
 */
#include "fake_proxy/ntlm_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "local_service/util.h"

namespace fake_proxy {
namespace {

// The explicit length keeps the trailing NUL, which is part of the signature; built from the
// literal alone, the view would stop at 7 characters.
constexpr std::string_view kSignature("NTLMSSP\0", 8);

// The casts through unsigned char stop bytes of 0x80 and above from being sign-extended. Callers
// must make sure that four bytes exist at this position.
std::uint32_t le32(std::string_view m, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(m[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + 3])) << 24;
}
std::uint16_t le16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8);
}
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A security buffer (length, allocated, offset) of the message, or no value when out of bounds.
std::optional<std::string_view> field(std::string_view m, std::size_t at) {
  if (m.size() < at + 8) return std::nullopt;
  const std::size_t length = le16(m, at);
  const std::size_t offset = le32(m, at + 4);
  // Subtracting after the offset check avoids an overflowing sum. With 100 bytes, offset 90 and
  // length 20, 20 exceeds the remaining 10 and the field is refused.
  if (offset > m.size() || length > m.size() - offset) return std::nullopt;
  return m.substr(offset, length);
}

// Gives each byte a zero high byte, which is correct for ASCII only: "ad" becomes 61 00 64 00.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
// Keeps the low byte of each pair, and ignores an odd byte at the end.
std::string from_utf16le(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out += bytes[i];
  return out;
}

std::string hmac_md5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return quarn::local_service::base64_encode(bytes); }

// Proxy headers carry standard Base64 with padding.
std::optional<std::string> base64_decode(std::string_view text) { return quarn::local_service::base64_decode(text); }

int ntlm_message_type(std::string_view message) {
  // Twelve bytes cover the signature and the type field read below.
  if (message.size() < 12 || message.substr(0, 8) != kSignature) return 0;
  return static_cast<int>(le32(message, 8));
}

std::string make_ntlm_challenge(const std::array<unsigned char, 8>& server_challenge, std::string_view domain) {
  const std::string target = utf16le(domain);
  std::string info;  // MsvAvNbDomainName, MsvAvEOL
  // Each entry is an id, a length and a value, and an entry of id 0 and length 0 ends the list.
  // For "ad" this makes 2 + 2 + 4 + 4 = 12 bytes.
  put16(info, 2);
  put16(info, static_cast<std::uint16_t>(target.size()));
  info += target;
  put16(info, 0);
  put16(info, 0);
  const std::uint32_t flags = 0x00000001 /* unicode */ | 0x00000004 /* request target */ | 0x00000200 /* NTLM */ |
                              0x00008000 /* always sign */ | 0x00010000 /* target type domain */ |
                              0x00080000 /* extended session security */ | 0x00800000 /* target info */;
  // The fixed part written below must add up to this: 8 signature, 4 type, 8 target buffer, 4
  // flags, 8 challenge, 8 zero bytes and 8 info buffer. For "ad" the target starts at 48 and the
  // info at 52.
  constexpr std::uint32_t kHeader = 48;
  std::string out(kSignature);
  put32(out, 2);
  put16(out, static_cast<std::uint16_t>(target.size()));
  put16(out, static_cast<std::uint16_t>(target.size()));
  put32(out, kHeader);
  put32(out, flags);
  out.append(reinterpret_cast<const char*>(server_challenge.data()), server_challenge.size());
  out.append(8, '\0');
  put16(out, static_cast<std::uint16_t>(info.size()));
  put16(out, static_cast<std::uint16_t>(info.size()));
  put32(out, kHeader + static_cast<std::uint32_t>(target.size()));
  out += target;
  out += info;
  return out;
}

std::optional<NtlmAuthenticate> parse_ntlm_authenticate(std::string_view message) {
  // Sixty-four bytes reach just past the flags at 60, so le32() below stays inside the message.
  if (ntlm_message_type(message) != 3 || message.size() < 64) return std::nullopt;
  const auto nt = field(message, 20);
  const auto domain = field(message, 28);
  const auto user = field(message, 36);
  if (!nt || !domain || !user) return std::nullopt;
  // The client's own flag decides whether the names are UTF-16LE or single bytes.
  const bool unicode = (le32(message, 60) & 1) != 0;
  NtlmAuthenticate out;
  out.nt_response = std::string(*nt);
  out.domain = unicode ? from_utf16le(*domain) : std::string(*domain);
  out.username = unicode ? from_utf16le(*user) : std::string(*user);
  return out;
}

bool verify_ntlmv2(const NtlmAuthenticate& answer, std::string_view password,
                   const std::array<unsigned char, 8>& server_challenge) {
  // The length test also guarantees the 16 proof bytes that are split off below.
  if (answer.nt_response.size() <= 24) return false;  // NTLMv1 is not accepted
  const auto nt_hash = md4(utf16le(password));
  std::string upper_user = answer.username;
  // Only the user name is uppercased for the key; the domain goes in exactly as the client sent
  // it, since the client used that spelling too.
  for (char& c : upper_user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string key = hmac_md5(std::string_view(reinterpret_cast<const char*>(nt_hash.data()), nt_hash.size()),
                                   utf16le(upper_user + answer.domain));
  const std::string_view proof(answer.nt_response.data(), 16);
  const std::string_view blob(answer.nt_response.data() + 16, answer.nt_response.size() - 16);
  // The proof covers the server challenge followed by the client's blob, so an answer made for
  // another challenge does not match.
  std::string data(reinterpret_cast<const char*>(server_challenge.data()), server_challenge.size());
  data += blob;
  return hmac_md5(key, data) == proof;
}

std::array<unsigned char, 16> md4(std::string_view bytes) {
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string data(bytes);
  const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Padding adds 0x80, zeros up to 56 modulo 64, then the bit length in 8 bytes. Eight input bytes
  // fill one block; 56 already need two.
  data += static_cast<char>(0x80);
  while (data.size() % 64 != 56) data += '\0';
  for (int i = 0; i < 8; ++i) data += static_cast<char>((bit_length >> (8 * i)) & 0xff);
  for (std::size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le32(data, block + 4 * static_cast<std::size_t>(i));
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto f = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return (p & q) | (~p & r); };
    auto g = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return (p & q) | (p & r) | (q & r); };
    auto h = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return p ^ q ^ r; };
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static constexpr int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
      // t is computed from the old registers before they shift by one place, and b must be copied
      // to c before it is overwritten.
      a = d, d = c, c = b, b = t;
    }
    // The second and third rounds take the same 16 words in the orders of k2 and k3.
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = rotl(a + g(b, c, d) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = rotl(a + h(b, c, d) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  }
  std::array<unsigned char, 16> out{};
  // Writes each state word low byte first; byte 5, for example, is state[1] shifted right by 8.
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
  return out;
}

}  // namespace fake_proxy
