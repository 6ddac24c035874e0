// A credential store in one encrypted file, for machines without a usable Secret Service (or where
// the administrator asks for it).
//
// The file holds every (service, account, password) entry as one JSON document, encrypted with
// AES-256-GCM under a 32-byte random key; each write draws a fresh random nonce. Layout:
//   "QSCRED" (6 bytes), format version 1 (1 byte), nonce (12 bytes), ciphertext, tag (16 bytes);
// the first 7 bytes are authenticated as additional data. A missing or empty file is an empty store.
// The key lives in a separate file, normally in the user's configuration folder rather than the data
// folder, so that a copy of the data folder or a diagnostic archive never carries the key. The key
// is made on the first write that needs it (never replacing a valid key another process made first).
//
// Both files are private to the user: 0600, their folders created 0700, opened with O_NOFOLLOW (a
// symbolic link at either path is refused with an `OSError`), and written through a temporary file,
// fsync and rename. Anything that does not decrypt and parse is a `CredentialParseError`: the store
// never rewrites a file it cannot read, so the caller decides what to do with it. Writes are
// read-modify-write of the whole file; the caller serialises them within the process (another
// process writing at the same moment may win, but the file stays whole).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/credential_store.h"

namespace quarn::os {

class EncryptedFileCredentialStore final : public CredentialStore {
 public:
  static constexpr std::string_view FILE_NAME = "credentials.enc";
  static constexpr std::string_view KEY_FILE_NAME = "credentials.key";
  static constexpr std::size_t KEY_SIZE = 32;

  EncryptedFileCredentialStore(std::filesystem::path file_path, std::filesystem::path key_path);

  const std::filesystem::path& file_path() const { return file_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }

  std::string name() const override;
  void set_password(std::string_view service, std::string_view account, std::string_view password) override;
  std::optional<std::string> get_password(std::string_view service, std::string_view account) override;
  void delete_password(std::string_view service, std::string_view account) override;
  // A key folder that others could write made 0700, a key file that others could read or write
  // made 0600.
  std::vector<std::string> take_repairs() override;

 private:
  // Runs `operation` with a list for its repairs, which are kept for `take_repairs` however it ends.
  template <typename Operation>
  auto noting_repairs(Operation&& operation);

  std::filesystem::path file_path_;
  std::filesystem::path key_path_;
  std::mutex repairs_mutex_;  // guards repairs_
  std::vector<std::string> repairs_;
};

// The key file's default place: "credentials.key" in the user's configuration folder for the
// program ($XDG_CONFIG_HOME/quarn-sync, else ~/.config/quarn-sync); empty when there is no home.
std::filesystem::path default_credential_key_path();

}  // namespace quarn::os
