// The proxy's side of NTLM: reading negotiate and authenticate messages, making a challenge, and
// checking an NTLMv2 answer against an account. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fake_proxy {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The type of an NTLM message (1 negotiate, 2 challenge, 3 authenticate), or 0 when it is none.
int ntlm_message_type(std::string_view message);

// A challenge message for the server challenge, with target information (so that the client
// answers with NTLMv2).
std::string make_ntlm_challenge(const std::array<unsigned char, 8>& server_challenge, std::string_view domain);

struct NtlmAuthenticate {
  std::string domain;
  std::string username;
  std::string nt_response;
};
std::optional<NtlmAuthenticate> parse_ntlm_authenticate(std::string_view message);

// Whether the answer's NTLMv2 proof was made with this password for the server challenge.
bool verify_ntlmv2(const NtlmAuthenticate& answer, std::string_view password,
                   const std::array<unsigned char, 8>& server_challenge);

// MD4 of the bytes (the NT hash is the MD4 of the UTF-16LE password).
std::array<unsigned char, 16> md4(std::string_view bytes);

}  // namespace fake_proxy
