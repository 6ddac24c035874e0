// Keeps the user's refresh token, the one secret the program keeps between runs, in the system's
// credential store under the service name `client.app_name` and the user's login as account.
//
// `SecureStorage` writes with read-back verification (a store whose read-back differs is deleted
// and written again), reads and deletes without ever raising for a broken store, and never logs
// more of a token than its last 4 characters. `SelfHealingFileBasedSecureStorage` is the variant
// for the encrypted credential file: a file that does not parse is emptied, so that a damaged file
// means one new sign-in rather than a user locked out for good.
//
// The process uses one storage, chosen once at first use of `secure_storage()`:
// - the administrator's HKEY_LOCAL_MACHINE value `windows.registry.sync_key.keyring.use_win32_crypto`
//   under `windows.registry.sync_key.location`, a REG_DWORD greater than 0, selects the encrypted
//   file (a missing key or value, another type or any error while reading means not set);
// - otherwise the Secret Service, when a session bus is reachable and the service answers within 2 s,
//   unless its default collection is missing (the keyring's first use) in a session without a
//   display, where the keyring cannot show the prompt that creates it;
// - otherwise the encrypted file, with a warning.
// A Secret Service chosen at the start that later does not answer a call in time (a keyring that
// hangs) hands the call, and every later one of the process, to the encrypted file, with the same
// warning: the sign-in is kept there rather than lost. What the keyring holds stays in it.
// The encrypted file is "credentials.enc" in the SYNC_APP_DATA_DIRECTORY folder; its key is in the
// user's configuration folder (see os/encrypted_credential_file.h).
//
// Threads: any. Every operation of every storage runs under one process-wide lock, so a read never
// sees another thread's delete-and-write half done. The owner of a storage keeps it alive while it
// is used; the chosen one lives as long as the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/credential_store.h"

namespace quarn {

class SecureStorage {
 public:
  SecureStorage(std::shared_ptr<os::CredentialStore> backend, std::string service);
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;
  virtual ~SecureStorage() = default;

  // Stores the token for the user, then reads it back (see the write below). A user name that is
  // not text raises `TypeError`; a token that is not text, or a store that cannot be written,
  // raises `os::PasswordSetError` "Can't store password in keychain".
  void store_token(std::string_view user_name, std::string_view token);
  // The user's token; no value when none is stored or it cannot be read.
  std::optional<std::string> retrieve_token(std::string_view user_name);
  // Whether a token was deleted (false when none was stored, or the store failed).
  bool delete_token(std::string_view user_name);

  const std::string& service() const { return service_; }
  os::CredentialStore& backend() const { return *backend_; }
  virtual bool is_file_based() const { return false; }

  // Where the operations go once the store has not answered one in time
  // (`os::CredentialStoreNoAnswerError`): `make_other` makes the storage that takes over that
  // operation and every later one. Set before the storage is shared.
  void hand_over_when_unanswered(std::function<std::unique_ptr<SecureStorage>()> make_other);
  // The storage that took over, if any.
  std::shared_ptr<SecureStorage> taken_over_by() const;

 protected:
  // One read and one write of the credential store, under the lock.
  virtual std::optional<std::string> get_password(std::string_view user_name);
  virtual void set_password(std::string_view user_name, std::string_view token);

 private:
  void write_token(std::string_view user_name, std::string_view token);
  // Runs `operation` (one operation of this storage, under the lock) and gives its result, or, once
  // the store has not answered (now or before) and another storage takes over, what `again(other)`
  // gives: the same operation on that storage, outside the lock.
  template <typename Operation, typename Again>
  auto answered_or_handed_over(Operation&& operation, Again&& again) -> decltype(operation());

  std::shared_ptr<os::CredentialStore> backend_;
  std::string service_;
  std::function<std::unique_ptr<SecureStorage>()> make_other_;
  std::shared_ptr<SecureStorage> other_;  // under the storage lock
};

class SelfHealingFileBasedSecureStorage final : public SecureStorage {
 public:
  // `file_sys_path` is the backend's file, emptied when it does not parse.
  SelfHealingFileBasedSecureStorage(std::shared_ptr<os::CredentialStore> backend, std::string service,
                                    std::filesystem::path file_sys_path);

  const std::filesystem::path& file_sys_path() const { return file_sys_path_; }
  bool is_file_based() const override { return true; }

 protected:
  std::optional<std::string> get_password(std::string_view user_name) override;
  void set_password(std::string_view user_name, std::string_view token) override;

 private:
  void truncate_file(std::string_view operation, const std::exception& error);

  std::filesystem::path file_sys_path_;
};

// The two kinds of storage the program chooses between.
enum class SecureStorageBackend { SECRET_SERVICE, ENCRYPTED_FILE };

// Whether the administrator asked for the encrypted file (the registry value above).
bool use_win32_crypto_keyring_requested();

// The choice rule above; `secret_service_answers` is asked only when the registry does not decide.
SecureStorageBackend choose_secure_storage_backend(const std::function<bool()>& secret_service_answers);

// The default places of the encrypted file and of its key.
std::filesystem::path default_encrypted_credential_file_sys_path();

// A storage of the given kind over the default places, with `client.app_name` as service.
std::unique_ptr<SecureStorage> make_secure_storage(SecureStorageBackend backend);

// The process's storage, chosen at first use.
SecureStorage& secure_storage();

// For tests of the storage's users: `secure_storage()` returns `storage` while this lives.
class ScopedSecureStorageOverride {
 public:
  explicit ScopedSecureStorageOverride(std::shared_ptr<SecureStorage> storage);
  ~ScopedSecureStorageOverride();
  ScopedSecureStorageOverride(const ScopedSecureStorageOverride&) = delete;
  ScopedSecureStorageOverride& operator=(const ScopedSecureStorageOverride&) = delete;

 private:
  std::shared_ptr<SecureStorage> previous_;
};

}  // namespace quarn
