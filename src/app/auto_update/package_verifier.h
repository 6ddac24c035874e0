// The checks an update package passes before anything unpacks or runs it.
//
// Every package carries a detached Ed25519 signature made with the maker's key; the public key is
// built into the program (deployment::kUpdateSigningPublicKey). What is signed binds the bytes to
// the version they claim to be, so an older signed package cannot be offered as a newer version:
//
//   "quarn-sync-update-v1\n" <version number> "\n" <SHA-256 of the package, lower-case hex> "\n"
//
// The SHA-1 the release answer offers is checked too, but only as a check of the transfer: it
// comes from the same answer as the address, so it proves nothing about who made the package.
//
// Free functions; any thread. Files are read through a descriptor opened with O_NOFOLLOW.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

struct PackageDigests {
  std::string sha1_hex;
  std::string sha256_hex;
  std::uint64_t size = 0;
};

// The digests of the file's whole content (read once). Throws std::system_error when it cannot
// be read, also when it is a link.
PackageDigests digest_package_file(const std::string& path);
// The same for an open descriptor, read from its start.
PackageDigests digest_package_fd(int fd);

// Whether the build names an update signing key (a build without one has automatic updates off).
bool has_built_in_update_signing_key();

// The text the maker signs for a package of that version.
std::string package_signed_message(std::string_view version_number, std::string_view sha256_hex);

// Whether `signature_hex` is a valid Ed25519 signature of the package's signed message under
// `public_key_hex` (none: the built-in key). Malformed hex is simply not valid.
bool is_valid_package_signature(std::string_view version_number, std::string_view sha256_hex,
                                std::string_view signature_hex,
                                std::optional<std::string_view> public_key_hex = std::nullopt);

QUARN_ENUM(PackageCheck, std::string_view, OK, NO_CHECKSUM, CHECKSUM_MISMATCH, NO_SIGNATURE, BAD_SIGNATURE, UNREADABLE);

struct PackageVerification {
  std::string_view check = PackageCheck::UNREADABLE;
  PackageDigests digests;
  bool ok() const { return check == PackageCheck::OK; }
};

// Both checks on the file at `path`: its SHA-1 equals `expected_sha1` (a release without one
// never passes) and the signature is valid for `version_number`.
PackageVerification verify_package(const std::string& path, std::string_view version_number,
                                   const std::optional<std::string>& expected_sha1,
                                   const std::optional<std::string>& signature_hex);

}  // namespace quarn
