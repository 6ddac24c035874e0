/*
 * Makes RS256 signing keys, signs JWT assertions with them and checks such assertions. The public
 * functions share no state: make_signing_key hands out the PEM texts, key id and passphrase,
 * sign_assertion needs the encrypted private PEM with its passphrase, and verify_assertion needs
 * the public PEM and key id. Verification goes from the text form through the header to the
 * signature, and reads single claims only once the signature has verified. OpenSSL objects sit in
 * owning pointers, so a throw at any step releases them.
 */
#include "local_service/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>

#include "local_service/service_state.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// OpenSSL handles are opaque and must be released by their own free functions, not by delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns the error instead of throwing it, so that the end of control flow stays visible at each
// call; every refusal in verify_assertion goes through here and differs only in its text.
OAuthError bad_assertion(const std::string& why) { return OAuthError(400, "invalid_grant", "Invalid assertion: " + why); }

// Copies the bytes, because the pointer belongs to the BIO and dies with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

SigningKey make_signing_key() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  SigningKey out;
  out.key_id = random_hex(8);
  out.passphrase = random_token(24);
  BioPtr priv(BIO_new(BIO_s_mem()));
  // The passphrase goes in here with an explicit length but is read back in sign_assertion as a C
  // string, so it must not contain a NUL byte.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), EVP_aes_256_cbc(),
                               reinterpret_cast<const unsigned char*>(out.passphrase.data()),
                               static_cast<int>(out.passphrase.size()), nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the private key");
  }
  out.private_key_pem = bio_text(priv.get());
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) throw std::runtime_error("cannot write the public key");
  out.public_key_pem = bio_text(pub.get());
  return out;
}

AssertionClaims verify_assertion(const std::string& assertion, const std::string& key_id,
                                 const std::string& public_key_pem,
                                 const std::function<bool(const std::string&)>& audience_accepted) {
  if (public_key_pem.empty()) throw bad_assertion("no signing key was issued");
  // Exactly two dots are required. For "aa.bb.cc", first is 2 and second is 5, and the search from
  // 6 finds nothing, so it passes; "aa.bb" and "a.b.c.d" are refused.
  auto first = assertion.find('.');
  auto second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos) {
    throw bad_assertion("not a JWT");
  }
  auto header_text = base64url_decode(assertion.substr(0, first));
  auto payload_text = base64url_decode(assertion.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(assertion.substr(second + 1));
  if (!header_text || !payload_text || !signature) throw bad_assertion("bad encoding");
  nlohmann::json header, payload;
  try {
    header = nlohmann::json::parse(*header_text);
    payload = nlohmann::json::parse(*payload_text);
  } catch (const nlohmann::json::exception&) {
    throw bad_assertion("bad JSON");
  }
  // Valid JSON such as 3 or [] parses too, but has no named members.
  if (!header.is_object() || !payload.is_object()) throw bad_assertion("header and claims must be JSON objects");
  // A missing member and one that is not text both read as empty.
  auto text_member = [](const nlohmann::json& object, const char* name) -> std::string {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The sender chooses the header, so "alg" is only compared and never selects the method used
  // below.
  if (text_member(header, "alg") != "RS256") throw bad_assertion("algorithm must be RS256");
  // Without the empty test, a header lacking "kid" would match an empty key_id.
  if (key_id.empty() || text_member(header, "kid") != key_id) throw bad_assertion("unknown key id");

  BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw bad_assertion("no public key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The signature covers the encoded text as received, "aa.bb" in the example above; serializing
  // the parsed JSON again could change bytes.
  std::string signed_part = assertion.substr(0, second);
  // A mismatch gives 0 and other errors may give negative values, so only 1 counts as verified.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    throw bad_assertion("signature does not verify");
  }
  bool audience_ok = false;
  if (auto aud = payload.find("aud"); aud != payload.end()) {
    if (aud->is_string()) {
      audience_ok = audience_accepted(aud->get<std::string>());
    } else if (aud->is_array()) {
      // One accepted entry is enough, and the callback is not asked again after it. Entries that
      // are not text are skipped, and an empty list is refused.
      for (const auto& a : *aud) audience_ok = audience_ok || (a.is_string() && audience_accepted(a.get<std::string>()));
    }
  }
  if (!audience_ok) throw bad_assertion("wrong audience");
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number()) throw bad_assertion("no expiry");
  // There is no leeway: at time 1000 an "exp" of 1000 is expired, while 1000.5 still passes.
  if (exp->get<double>() <= static_cast<double>(std::time(nullptr))) throw bad_assertion("expired");
  AssertionClaims claims;
  if (auto sub = payload.find("sub"); sub != payload.end() && sub->is_string()) {
    claims.sub = sub->get<std::string>();
  } else if (sub != payload.end() && sub->is_number_integer()) {
    // An integer subject is turned into its digits, 42 into "42"; fractions and other types are
    // refused.
    claims.sub = sub->dump();
  } else {
    throw bad_assertion("no subject");
  }
  claims.sub_type = text_member(payload, "quarn_sub_type");
  claims.iss = text_member(payload, "iss");
  return claims;
}

std::string sign_assertion(const nlohmann::json& claims, const std::string& key_id,
                           const std::string& private_key_pem, const std::string& passphrase) {
  BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  // With a null callback, OpenSSL takes the last argument as a NUL-terminated passphrase.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase.c_str())));
  if (!key) throw std::runtime_error("cannot read the private key");
  std::string signed_part = base64url_encode(nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_id}}.dump()) +
                            "." + base64url_encode(claims.dump());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The null output pointer asks for the largest signature size, 256 bytes for a 2048-bit key; the
  // second call signs and sets the real length.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()),
                     signed_part.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(length);
  return signed_part + "." + base64url_encode(signature);
}

}  // namespace quarn::local_service
