// For tests: update packages as the maker builds them. The key pair below is the test pair whose
// public half is this build's default update key (cmake/deployment.cmake); it signs nothing but
// test packages. Zip archives are written with libzip, also with the entries a hostile package
// would carry (links, "..", absolute paths).
#pragma once

#include <string>
#include <vector>

namespace quarn::test_support {

inline constexpr const char* kUpdateSigningTestPrivateKey =
    "e29ae8ec9e046bc69a60574861be15773928456794b4ce2f923a92c6d38394f8";

// The hex Ed25519 signature of the package bytes for that version (the message of
// package_verifier.h), with the test key or another private key in hex.
std::string sign_update_package(const std::string& version, const std::string& package_bytes,
                                const std::string& private_key_hex = kUpdateSigningTestPrivateKey);

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0100644;  // with the kind bits (S_IFREG, S_IFDIR, S_IFLNK)
};

// The bytes of a zip archive with these entries, in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

// A package holding "bin/<program>": a shell script that appends "<version> <arguments>" to the
// file the environment variable QUARN_TEST_STARTED_FILE names.
std::string make_test_build_package(const std::string& program, const std::string& version);

std::string sha1_hex_of(const std::string& bytes);

}  // namespace quarn::test_support
