/*
 * Wraps a credential store in checked operations on one token per user, and picks the storage that
 * the whole process shares. Each public operation checks its text, then runs under the
 * process-wide lock through `answered_or_handed_over`; inside it, `on_store_failure` turns a
 * store's error into the operation's own result or exception. An unanswered call passes that inner
 * layer while a replacement can still be made, and is then repeated on the replacement once the
 * lock is released. Reads and writes go through the virtual `get_password` and `set_password`,
 * where the file-based storage adds its repair. The `ProcessStorage` mutex is taken before the
 * storage mutex.
 */
#include "util/secure_storage/secure_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/sanitize_utils.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/encrypted_credential_file.h"
#include "os/os_error.h"
#include "os/secret_service.h"
#include "platform/file_manager/file_manager.h"
#include "util/exception_utils.h"
#include "util/win/win_registry_utils.h"

namespace quarn {

namespace {

// Logs, once a call of the store ends however it ends, what the store repaired on its own.
class RepairsLogged {
 public:
  // Built before the store is called, so that the destructor also runs when that call throws. It
  // keeps only a reference: the store must outlive it.
  explicit RepairsLogged(os::CredentialStore& store) : store_(store) {}
  ~RepairsLogged() {
    try {
      for (const std::string& repair : store_.take_repairs()) QLOG_WARNING("{}", repair);
    } catch (...) {
      // Nothing may leave a destructor; the repair itself is done.
    }
  }
  RepairsLogged(const RepairsLogged&) = delete;
  RepairsLogged& operator=(const RepairsLogged&) = delete;

 private:
  os::CredentialStore& store_;
};

constexpr std::string_view kSetError = "Can't store password in keychain";
constexpr std::chrono::seconds kSecretServiceProbeTimeout{2};

bool session_has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as unset: with DISPLAY="" and no WAYLAND_DISPLAY the
    // session has no display.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The one lock of every storage of the process.
std::mutex& storage_mutex() {
  // `std::mutex` is not recursive: code that holds it must not start an operation of a storage.
  // The static local is built once, even when several threads arrive together.
  static std::mutex mutex;
  return mutex;
}

void verify_user_name(std::string_view user_name) {
  if (!is_valid_utf8(user_name)) throw TypeError("user_name must be text");
}

std::string masked(const std::optional<std::string>& token) {
  return token ? sanitized_token_or_code(*token) : std::string("None");
}

// Runs `operation`; a failure of the store or of the file system (not a refused delete, which the
// caller handles first) is handed to `on_failure` with its text. A store that did not answer in
// time is raised on instead when `pass_unanswered` (another storage takes the operation over).
template <typename Operation, typename OnFailure>
auto on_store_failure(Operation&& operation, OnFailure&& on_failure, bool pass_unanswered = false)
    -> decltype(operation()) {
  // The unanswered case is caught first, so that a handler for a broader error cannot take it and
  // lose the choice of raising it on. Exceptions of kinds not listed here go through to the
  // caller.
  try {
    return operation();
  } catch (const os::CredentialStoreNoAnswerError& error) {
    if (pass_unanswered) throw;
    return on_failure(error.what());
  } catch (const os::CredentialStoreError& error) {
    return on_failure(error.what());
  } catch (const os::OSError& error) {
    return on_failure(error.what());
  } catch (const os::WindowsError& error) {
    return on_failure(error.what());
  }
}

}  // namespace

// ---- SecureStorage -------------------------------------------------------------------------------

SecureStorage::SecureStorage(std::shared_ptr<os::CredentialStore> backend, std::string service)
    : backend_(std::move(backend)), service_(std::move(service)) {}

// Until this is called `make_other_` is empty, and an unanswered call counts as any other failure
// of the store.
void SecureStorage::hand_over_when_unanswered(std::function<std::unique_ptr<SecureStorage>()> make_other) {
  std::lock_guard lock(storage_mutex());
  make_other_ = std::move(make_other);
}

std::shared_ptr<SecureStorage> SecureStorage::taken_over_by() const {
  std::lock_guard lock(storage_mutex());
  return other_;
}

template <typename Operation, typename Again>
auto SecureStorage::answered_or_handed_over(Operation&& operation, Again&& again) -> decltype(operation()) {
  std::shared_ptr<SecureStorage> other;
  {
    std::lock_guard lock(storage_mutex());
    // Once another storage has taken over, this store is not called again. If making one failed,
    // the loop runs the operation here a second time; `make_other_` is empty by then, so a new
    // timeout is treated as an ordinary failure and ends the loop.
    while (!other_) {
      try {
        return operation();
      } catch (const os::CredentialStoreNoAnswerError& error) {
        QLOG_WARNING("{} did not answer in time: {}", backend_->name(), error.what());
        try {
          // Runs with the storage lock held. The maker must not run a storage operation, which
          // would lock the same mutex twice, nor call `secure_storage()`, which takes the two
          // locks in the opposite order.
          other_ = make_other_();
        } catch (const std::exception& failure) {
          // Nothing can take over: the operation fails here as any failure of the store does.
          QLOG_ERROR("No other credential storage can take over: {}", failure.what());
          make_other_ = nullptr;
        }
      }
    }
    // The other storage's operation takes the same mutex, so calling it inside this scope would
    // deadlock. The local copy carries the pointer out of the lock.
    other = other_;
  }
  return again(*other);
}

void SecureStorage::store_token(std::string_view user_name, std::string_view token) {
  verify_user_name(user_name);
  if (!is_valid_utf8(token)) throw os::PasswordSetError(std::string(kSetError));
  QLOG_DEBUG("saving refresh token {}", sanitized_token_or_code(token));
  // The operation reads `make_other_` at each run because a failed takeover clears it. A value
  // taken once, outside the lambda, would stay true, and the loop would go on for as long as the
  // store stays silent.
  answered_or_handed_over(
      [&] {
        on_store_failure([&] { write_token(user_name, token); },
                         [&](std::string_view error) {
                           QLOG_WARNING("Couldn't set_password for user {} while using keyring {}. Exception: {}",
                                        user_name, backend_->name(), error);
                           throw os::PasswordSetError(std::string(kSetError));
                         },
                         static_cast<bool>(make_other_));
      },
      [&](SecureStorage& other) { other.store_token(user_name, token); });
}

std::optional<std::string> SecureStorage::retrieve_token(std::string_view user_name) {
  verify_user_name(user_name);
  return answered_or_handed_over(
      [&] {
        return on_store_failure([&] { return get_password(user_name); },
                                [&](std::string_view error) -> std::optional<std::string> {
                                  QLOG_WARNING("Couldn't retrieve refresh token for user {}. exception: {}",
                                               user_name, error);
                                  // Callers get the same answer as for a user without a token;
                                  // only the warning tells the two apart.
                                  return std::nullopt;
                                },
                                static_cast<bool>(make_other_));
      },
      [&](SecureStorage& other) { return other.retrieve_token(user_name); });
}

bool SecureStorage::delete_token(std::string_view user_name) {
  verify_user_name(user_name);
  return answered_or_handed_over(
      [&] {
        return on_store_failure(
            [&] {
              // A refused delete is an ordinary answer, logged at debug level and caught here
              // before the outer layer can treat it as a store failure. `repairs` lives inside
              // this `try`, so its lines are logged before the handler runs.
              try {
                const RepairsLogged repairs(*backend_);
                backend_->delete_password(service_, user_name);
                return true;
              } catch (const os::PasswordDeleteError& error) {
                QLOG_DEBUG("No refresh token deleted for user {}: {}", user_name, error.what());
                return false;
              }
            },
            [&](std::string_view error) {
              QLOG_WARNING("Couldn't delete refresh token for user {}. exception: {}", user_name, error);
              return false;
            },
            static_cast<bool>(make_other_));
      },
      [&](SecureStorage& other) { return other.delete_token(user_name); });
}

std::optional<std::string> SecureStorage::get_password(std::string_view user_name) {
  const RepairsLogged repairs(*backend_);
  return backend_->get_password(service_, user_name);
}

void SecureStorage::set_password(std::string_view user_name, std::string_view token) {
  const RepairsLogged repairs(*backend_);
  backend_->set_password(service_, user_name, token);
}

// Trusts only what is read back. If a store holding "old" keeps it when "new" is written, the
// first read gives "old", the entry is deleted, and the second write and read give "new". A read
// without a value also counts as a mismatch.
void SecureStorage::write_token(std::string_view user_name, std::string_view token) {
  set_password(user_name, token);
  if (get_password(user_name) == token) return;

  // Some stores keep an older entry instead of overwriting it: remove it and write again.
  QLOG_INFO("secure storage write failed. Attempt delete and write");
  // The outcome of the delete only decides a log line: the second write follows in either case,
  // and its read-back settles the result. An unanswered delete is not raised on here; a write or
  // read that gets no answer still reaches the handover.
  bool deleted = on_store_failure(
      [&] {
        try {
          const RepairsLogged repairs(*backend_);
          backend_->delete_password(service_, user_name);
          return true;
        } catch (const os::PasswordDeleteError&) {
          return false;
        }
      },
      [](std::string_view) { return false; });
  if (deleted) QLOG_DEBUG("token delete successful");
  set_password(user_name, token);
  std::optional<std::string> read_back = get_password(user_name);
  if (read_back == token) return;
  QLOG_ERROR("token write still failed. got {}", masked(read_back));
  // The token is not stored: the caller must not believe that it is.
  throw os::PasswordSetError("The token read back differs from the token written");
}

// ---- SelfHealingFileBasedSecureStorage ------------------------------------------------------------

SelfHealingFileBasedSecureStorage::SelfHealingFileBasedSecureStorage(std::shared_ptr<os::CredentialStore> backend,
                                                                     std::string service,
                                                                     std::filesystem::path file_sys_path)
    : SecureStorage(std::move(backend), std::move(service)), file_sys_path_(std::move(file_sys_path)) {}

// The base class calls this override for plain reads and for the read-back of a write. The file is
// emptied for the calls that follow, while this read still fails with the original error.
std::optional<std::string> SelfHealingFileBasedSecureStorage::get_password(std::string_view user_name) {
  try {
    return SecureStorage::get_password(user_name);
  } catch (const os::CredentialParseError& error) {
    truncate_file("_get_password", error);
    throw;
  }
}

void SelfHealingFileBasedSecureStorage::set_password(std::string_view user_name, std::string_view token) {
  // At most two writes: a parse error in attempt 0 empties the file and tries again, one in
  // attempt 1 empties it and is raised. Any other error leaves at once, with the file untouched.
  for (int attempt = 0;; ++attempt) {
    try {
      SecureStorage::set_password(user_name, token);
      return;
    } catch (const os::CredentialParseError& error) {
      truncate_file(fmt::format("_set_password{}", attempt), error);
      if (attempt == 1) throw;
    }
  }
}

void SelfHealingFileBasedSecureStorage::truncate_file(std::string_view operation, const std::exception& error) {
  QLOG_WARNING("{:>} failed with {}. Truncating the secure storage file.", operation, error.what());
  catch_all({.message = "attempt to truncate the corrupt secure storage file failed"}, [&] {
    // Emptied rather than deleted: an empty file is an empty store, and the name stays ours.
    int fd;
    do {
      // O_TRUNC empties the file during the open, so nothing is written afterwards. O_NOFOLLOW
      // makes the open fail on a symbolic link instead of emptying its target, and a file that has
      // to be created is open to its owner only. A signal may interrupt the call, hence the retry
      // on EINTR.
      fd = ::open(file_sys_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) os::raise_last_os_error("Cannot empty file", file_sys_path_.string());
    ::close(fd);
  });
}

// ---- The process's storage ------------------------------------------------------------------------

bool use_win32_crypto_keyring_requested() {
  try {
    const auto& configuration = Configuration::get_shared_instance();
    RegistryValue value = get_registry_key_value_by_key_path_and_value_name(
        configuration.get_string("windows.registry.sync_key.location"),
        configuration.get_string("windows.registry.sync_key.keyring.use_win32_crypto"));
    // `get_if` gives null when the data holds another type, so the number is read only after that
    // test. A REG_DWORD of 1 means requested, 0 does not.
    const auto* number = std::get_if<std::uint32_t>(&value.data);
    return value.type == os::REG_DWORD && number && *number > 0;
  } catch (const os::OSError&) {
    return false;
  }
}

namespace {

// A session whose Secret Service cannot keep the credentials, at the start or later.
void warn_of_the_encrypted_file_in_place_of_the_secret_service() {
  QLOG_WARNING("The Secret Service cannot keep credentials in this session; keeping them in the encrypted file {}",
               default_encrypted_credential_file_sys_path().string());
}

// Given to the process's storage as its `make_other`, so it runs under the storage lock; it builds
// the new storage without using it.
std::unique_ptr<SecureStorage> encrypted_file_in_place_of_the_secret_service() {
  warn_of_the_encrypted_file_in_place_of_the_secret_service();
  return make_secure_storage(SecureStorageBackend::ENCRYPTED_FILE);
}

}  // namespace

SecureStorageBackend choose_secure_storage_backend(const std::function<bool()>& secret_service_answers) {
  // Asked first, so that an administrator's choice avoids the wait for the Secret Service. This
  // path logs plain information, since the file is then wanted and not a fallback.
  if (use_win32_crypto_keyring_requested()) {
    QLOG_INFO("The administrator asks for the encrypted credential file");
    return SecureStorageBackend::ENCRYPTED_FILE;
  }
  if (secret_service_answers()) return SecureStorageBackend::SECRET_SERVICE;
  warn_of_the_encrypted_file_in_place_of_the_secret_service();
  return SecureStorageBackend::ENCRYPTED_FILE;
}

std::filesystem::path default_encrypted_credential_file_sys_path() {
  auto folder = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, false);
  // An empty path means that the folder is not known.
  if (!folder) return {};
  return std::filesystem::path(*folder) / std::string(os::EncryptedFileCredentialStore::FILE_NAME);
}

std::unique_ptr<SecureStorage> make_secure_storage(SecureStorageBackend backend) {
  std::string service = Configuration::get_shared_instance().get_string("client.app_name");
  if (backend == SecureStorageBackend::SECRET_SERVICE) {
    return std::make_unique<SecureStorage>(std::make_shared<os::SecretServiceCredentialStore>(), std::move(service));
  }
  auto file = default_encrypted_credential_file_sys_path();
  // The store and the storage around it get the same path: the file emptied after a parse error
  // must be the one the store reads.
  auto store = std::make_shared<os::EncryptedFileCredentialStore>(file, os::default_credential_key_path());
  return std::make_unique<SelfHealingFileBasedSecureStorage>(std::move(store), std::move(service), file);
}

namespace {

// The override has a slot of its own, so a test never replaces or discards the storage already
// chosen.
struct ProcessStorage {
  std::mutex mutex;
  std::shared_ptr<SecureStorage> chosen;
  std::shared_ptr<SecureStorage> override_storage;
};

ProcessStorage& process_storage() {
  static ProcessStorage instance;
  return instance;
}

}  // namespace

SecureStorage& secure_storage() {
  auto& process = process_storage();
  std::lock_guard lock(process.mutex);
  // Tested before the choice, so that under an override neither the registry nor the Secret
  // Service is asked. The reference returned here is good only while the override's storage lives.
  if (process.override_storage) return *process.override_storage;
  if (!process.chosen) {
    // Runs under the process mutex: threads that arrive during the check wait for its result
    // instead of starting their own. If making the storage throws, `chosen` stays empty and the
    // next call chooses again.
    auto backend = choose_secure_storage_backend([] {
      std::string why;
      const os::KeyringState state = os::secret_service_keyring_state(kSecretServiceProbeTimeout, &why);
      if (state == os::KeyringState::unreachable) {
        QLOG_INFO("Secret Service check: {}", why);
        return false;
      }
      // The keyring's first use asks the user, in a window, for the password of its new collection:
      // a session without a display cannot show it, and every store would fail.
      if (state == os::KeyringState::no_collection && !session_has_display()) {
        QLOG_INFO("Secret Service check: the keyring has no default collection, and this session has no display "
                  "where it could ask for the password of a new one");
        return false;
      }
      return true;
    });
    process.chosen = make_secure_storage(backend);
    // Only the Secret Service gets a successor; the encrypted file is the last resort. It is set
    // before the mutex is released, so no thread can use the storage without it.
    if (backend == SecureStorageBackend::SECRET_SERVICE) {
      process.chosen->hand_over_when_unanswered(&encrypted_file_in_place_of_the_secret_service);
    }
  }
  return *process.chosen;
}

ScopedSecureStorageOverride::ScopedSecureStorageOverride(std::shared_ptr<SecureStorage> storage) {
  auto& process = process_storage();
  std::lock_guard lock(process.mutex);
  // Overrides nest: with A in place, B keeps A in `previous_` and puts it back at its end. They
  // must therefore end in the reverse order of their creation. A null `previous_` brings the
  // chosen storage back.
  previous_ = std::exchange(process.override_storage, std::move(storage));
}

ScopedSecureStorageOverride::~ScopedSecureStorageOverride() {
  auto& process = process_storage();
  std::lock_guard lock(process.mutex);
  process.override_storage = std::move(previous_);
}

}  // namespace quarn
