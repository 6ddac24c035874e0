/*
 * Computes a package's digests and decides whether the package may be used. verify_package() is
 * the full check: it reads the file once through digest_package_file(), compares the SHA-1, then
 * passes the SHA-256 and the version to is_valid_package_signature(). That function rebuilds the
 * signed text with package_signed_message() and verifies it with OpenSSL. Unusable input gives a
 * false or a PackageCheck value there, while the digest functions throw.
 */
#include "app/auto_update/package_verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "desktop_utils/hex.h"
#include "os/text.h"
#include "os/unique_fd.h"
#include "quarn_deployment.h"

namespace quarn {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The context is owned before the set-up is tried, so it is freed even when this throws.
DigestContext new_digest(const EVP_MD* kind) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) throw std::runtime_error("digest set-up failed");
  return context;
}

// The length comes from the digest itself: SHA-1 gives 20 bytes and 40 hex digits, SHA-256 gives
// 32 bytes and 64. A context can be finished only once.
std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) throw std::runtime_error("digest failed");
  return to_hex({digest, size});
}

}  // namespace

// Feeds each block to both digests, so they describe the same bytes even if the file changes
// during reading. The descriptor is left at the end of the file.
PackageDigests digest_package_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "seek in the package");
  DigestContext sha1 = new_digest(EVP_sha1());
  DigestContext sha256 = new_digest(EVP_sha256());
  PackageDigests digests;
  std::vector<char> buffer(1 << 16);
  while (true) {
    // Short reads are fine, since just the n bytes received are hashed and counted.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read the package");
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha1.get(), buffer.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(sha256.get(), buffer.data(), static_cast<std::size_t>(n));
    digests.size += static_cast<std::uint64_t>(n);
  }
  digests.sha1_hex = finish(sha1.get());
  digests.sha256_hex = finish(sha256.get());
  return digests;
}

PackageDigests digest_package_file(const std::string& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  return digest_package_fd(fd.get());
}

bool has_built_in_update_signing_key() {
  const auto key_bytes = os::bytes_from_hex(deployment::kUpdateSigningPublicKey);
  // A raw Ed25519 public key is 32 bytes, so 64 hex digits. Text that is not hex yields no bytes
  // and gives false.
  return key_bytes && key_bytes->size() == 32;
}

std::string package_signed_message(std::string_view version_number, std::string_view sha256_hex) {
  // Must match the signer's text byte for byte, including the final newline; any change here makes
  // existing signatures invalid.
  return fmt::format("quarn-sync-update-v1\n{}\n{}\n", version_number, sha256_hex);
}

bool is_valid_package_signature(std::string_view version_number, std::string_view sha256_hex,
                                std::string_view signature_hex, std::optional<std::string_view> public_key_hex) {
  const auto key_bytes = os::bytes_from_hex(public_key_hex.value_or(deployment::kUpdateSigningPublicKey));
  const auto signature = os::bytes_from_hex(signature_hex);
  // Lengths are checked before OpenSSL sees the data: 32 bytes for the key, 64 for the signature.
  if (!key_bytes || key_bytes->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself, which is also why the one-shot
  // EVP_DigestVerify() is used below.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  const std::string message = package_signed_message(version_number, sha256_hex);
  // Only 1 means valid; 0 and negative results both count as not valid.
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

PackageVerification verify_package(const std::string& path, std::string_view version_number,
                                   const std::optional<std::string>& expected_sha1,
                                   const std::optional<std::string>& signature_hex) {
  PackageVerification result;
  try {
    result.digests = digest_package_file(path);
  } catch (const std::exception&) {
    // Any failure to read ends here, with the digests left empty. In the other outcomes they are
    // filled in, even when the check fails.
    result.check = PackageCheck::UNREADABLE;
    return result;
  }
  // The first failing check decides the result: with neither checksum nor signature it is
  // NO_CHECKSUM. The SHA-1 is compared as text, so the case of its hex digits matters.
  if (!expected_sha1) {
    result.check = PackageCheck::NO_CHECKSUM;
  } else if (*expected_sha1 != result.digests.sha1_hex) {
    result.check = PackageCheck::CHECKSUM_MISMATCH;
  } else if (!signature_hex) {
    result.check = PackageCheck::NO_SIGNATURE;
  } else if (!is_valid_package_signature(version_number, result.digests.sha256_hex, *signature_hex)) {
    result.check = PackageCheck::BAD_SIGNATURE;
  } else {
    result.check = PackageCheck::OK;
  }
  return result;
}

}  // namespace quarn
