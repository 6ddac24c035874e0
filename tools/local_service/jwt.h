// JWT bearer sign-in of the loopback service: the RS256 key pair handed to clients through
// apps/me/settings, verification of the assertions signed with it, and signing (for tests).
// Stateless functions; thread-safe.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quarn::local_service {

struct SigningKey {
  std::string key_id;
  std::string private_key_pem;  // encrypted with the passphrase
  std::string passphrase;
  std::string public_key_pem;
};

struct AssertionClaims {
  std::string sub;
  std::string sub_type;  // "enterprise" or "user"
  std::string iss;       // empty when the assertion names no issuer
};

// A new RSA-2048 key with a random key id and passphrase.
SigningKey make_signing_key();

// Checks an RS256 assertion: algorithm, key id, signature, audience ("aud", a text or a list of
// texts, one of which `audience_accepted` takes), expiry ("exp", in the future) and subject.
// Throws OAuthError (invalid_grant) when any check fails, also for malformed input.
AssertionClaims verify_assertion(const std::string& assertion, const std::string& key_id,
                                 const std::string& public_key_pem,
                                 const std::function<bool(const std::string&)>& audience_accepted);

// Signs `claims` as an RS256 JWT with header {"alg":"RS256","typ":"JWT","kid":key_id}.
std::string sign_assertion(const nlohmann::json& claims, const std::string& key_id,
                           const std::string& private_key_pem, const std::string& passphrase);

}  // namespace quarn::local_service
