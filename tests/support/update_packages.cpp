/*
 * Makes update packages for tests as byte strings, and the hashes and signatures that go with them
 * as lowercase hex. make_test_build_package lists the entries and make_zip turns them into an
 * archive by way of a file in a TempDir. sign_update_package hashes such bytes, lets
 * package_signed_message form the text from version and hash, and signs that text.
 */
#include "support/update_packages.h"

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/auto_update/package_verifier.h"
#include "support/temp_dir.h"

namespace quarn::test_support {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3f gives "3", then "f".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xF];
  }
  return text;
}

std::string unhex(const std::string& text) {
  std::string bytes;
  // Takes two digits a byte, so "0a10" gives the bytes 10 and 16. An odd last digit is dropped,
  // and a pair that does not start with a number makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

std::string sha1_hex_of(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::string sign_update_package(const std::string& version, const std::string& package_bytes,
                                const std::string& private_key_hex) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(package_bytes.data()), package_bytes.size(), digest);
  // The signature covers the package only through its SHA-256 in hex, not the bytes directly.
  const std::string message = package_signed_message(version, hex(digest, sizeof digest));
  const std::string key_bytes = unhex(private_key_hex);
  // A key that is not 32 bytes long gives null here, which the check below turns into an
  // exception.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                                   key_bytes.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
  if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return hex(signature, length);
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  // Removes the archive file on return and on a throw alike.
  TempDir dir;
  const std::string path = (dir.path() / "package.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open");
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    // The mask keeps the kind bits: 0040755 gives 0040000, a directory, while 0100644 gives
    // 0100000 and goes to the other branch. So does a link, whose content is its target.
    if ((entry.mode & 0170000) == 0040000) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy the buffer and reads it only in zip_close, so the entries must stay
      // unchanged until then. The final 0 keeps libzip from freeing it.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("zip add " + entry.name + ": " + zip_strerror(archive));
    // Unix modes sit in the upper 16 bits: 0100755 is 0x81ED and is stored as 0x81ED0000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  // The archive is written to disk only here, so reading it back has to come after.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string make_test_build_package(const std::string& program, const std::string& version) {
  // The version is fixed in the script now; "$*" and the variable are expanded by the shell when
  // it runs.
  const std::string script = "#!/bin/sh\necho \"" + version + " $*\" >> \"$QUARN_TEST_STARTED_FILE\"\n";
  return make_zip({{"bin/", "", 0040755}, {"bin/" + program, script, 0100755}, {"VERSION", version + "\n"}});
}

}  // namespace quarn::test_support
