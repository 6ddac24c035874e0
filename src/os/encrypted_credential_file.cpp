#include "os/encrypted_credential_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/text.h"
#include "os/bounded_json.h"
#include "os/known_folders.h"
#include "os/os_error.h"
#include "os/private_file.h"
#include "os/unique_fd.h"

namespace quarn::os {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kMagic = "QSCRED";
constexpr unsigned char kFormatVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far more than any set of refresh tokens needs; a larger file is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Bytes that are wiped when they go away (keys, plaintext).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes& operator=(SecretBytes&&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::string& get() { return bytes_; }
  const std::string& get() const { return bytes_; }

 private:
  std::string bytes_;
};

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

[[noreturn]] void raise_crypto_failure(std::string_view what) {
  throw CredentialStoreAccessError(fmt::format("Credential file encryption failed: {}", what));
}

std::string header() { return std::string(kMagic) + static_cast<char>(kFormatVersion); }

// AES-256-GCM set up with the key and nonce, the header already authenticated (after the layout
// check, a file's header is exactly this one).
CipherContext start_cipher(const SecretBytes& key, std::string_view nonce, bool encrypting) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) raise_crypto_failure("no cipher context");
  const int direction = encrypting ? 1 : 0;
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, direction) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, bytes_of(key.get()), bytes_of(nonce), direction) != 1) {
    raise_crypto_failure("cannot set up AES-256-GCM");
  }
  int length = 0;
  const std::string aad = header();
  if (EVP_CipherUpdate(context.get(), nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    raise_crypto_failure("cannot authenticate the header");
  }
  return context;
}

std::string encrypt(const SecretBytes& key, std::string_view plaintext) {
  std::string out = header();
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(bytes_of(nonce), static_cast<int>(nonce.size())) != 1) raise_crypto_failure("no random nonce");
  out += nonce;

  CipherContext context = start_cipher(key, nonce, true);
  int length = 0;
  std::string ciphertext(plaintext.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int written = 0;
  if (EVP_EncryptUpdate(context.get(), bytes_of(ciphertext), &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes_of(ciphertext) + written, &length) != 1) {
    raise_crypto_failure("cannot encrypt");
  }
  ciphertext.resize(static_cast<std::size_t>(written + length));
  std::string tag(kTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    raise_crypto_failure("no authentication tag");
  }
  return out + ciphertext + tag;
}

// Checks that the contents have the layout of this format: `CredentialFormatVersionError` for a
// newer format (the file is kept for the program that wrote it), `CredentialParseError` for
// anything else that is not a whole file of this format.
void check_layout(std::string_view contents, const std::filesystem::path& file_path) {
  if (contents.size() >= kHeaderSize && contents.substr(0, kMagic.size()) == kMagic) {
    const auto version = static_cast<unsigned char>(contents[kMagic.size()]);
    if (version > kFormatVersion) {
      throw CredentialFormatVersionError(
          fmt::format("The credential file {} was written by a newer version of the program (format {}; this one "
                      "reads format {}); it is kept as it is",
                      file_path.string(), static_cast<int>(version), static_cast<int>(kFormatVersion)));
    }
  }
  if (contents.size() < kHeaderSize + kNonceSize + kTagSize) {
    throw CredentialParseError("The credential file is truncated");
  }
  if (contents.substr(0, kMagic.size()) != kMagic) throw CredentialParseError("Not a credential file");
  if (static_cast<unsigned char>(contents[kMagic.size()]) != kFormatVersion) {
    throw CredentialParseError(
        fmt::format("Unsupported credential file version {}", static_cast<int>(contents[kMagic.size()])));
  }
}

// The plaintext of a file's contents (whose layout was checked); `CredentialParseError` for
// anything that was not written with this key.
SecretBytes decrypt(const SecretBytes& key, std::string_view contents) {
  std::string_view nonce = contents.substr(kHeaderSize, kNonceSize);
  std::string_view ciphertext = contents.substr(kHeaderSize + kNonceSize, contents.size() - kHeaderSize - kNonceSize - kTagSize);
  std::string tag(contents.substr(contents.size() - kTagSize));

  CipherContext context = start_cipher(key, nonce, false);
  int length = 0;
  SecretBytes plaintext(std::string(ciphertext.size() + EVP_MAX_BLOCK_LENGTH, '\0'));
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), bytes_of(plaintext.get()), &written, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    raise_crypto_failure("cannot decrypt");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext.get()) + written, &length) != 1) {
    throw CredentialParseError("The credential file does not decrypt (it is damaged or was written with another key)");
  }
  plaintext.get().resize(static_cast<std::size_t>(written + length));
  return plaintext;
}

// The entries: {service: {account: password}}.
Json parse_entries(const SecretBytes& plaintext) {
  Json entries;
  try {
    entries = parse_bounded_json<Json>(plaintext.get());
  } catch (const Json::exception&) {
    // The parser's message may quote the plaintext: never pass it on.
    throw CredentialParseError("The credential file's contents do not parse");
  }
  if (!entries.is_object()) throw CredentialParseError("The credential file's contents are not a set of entries");
  for (const auto& [service, accounts] : entries.items()) {
    if (!accounts.is_object()) throw CredentialParseError("The credential file's contents are not a set of entries");
    for (const auto& [account, password] : accounts.items()) {
      if (!password.is_string()) throw CredentialParseError("The credential file holds a password that is not text");
    }
  }
  return entries;
}

// What the key file holds: nothing (no file), a key, or something that is not a key.
struct KeyFile {
  bool exists = false;
  std::optional<SecretBytes> key;
};

// The key is trusted only where no other user can have read or replaced it. What this user owns
// is repaired, and the repair noted in `repairs`: a folder that others may write becomes 0700, a key file that others
// may read or write becomes 0600. A folder or key file of another user (root's folder aside) and a
// folder that others may write but this user cannot repair are refused with
// `CredentialStoreAccessError`, and the key is not used.
void check_key_folder(const std::filesystem::path& folder, std::vector<std::string>& repairs) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;  // made private when the key is first written
    raise_last_os_error("Cannot open folder", folder.string());
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) raise_last_os_error("Cannot examine folder", folder.string());
  const bool ours = status.st_uid == ::geteuid();
  if (!ours && status.st_uid != 0) {
    throw CredentialStoreAccessError(fmt::format(
        "The folder {} of the credential key belongs to another user; the key is not used", folder.string()));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  if (!ours || ::fchmod(fd.get(), status.st_mode & 0700) != 0) {
    throw CredentialStoreAccessError(
        fmt::format("Other users may write the folder {} of the credential key; the key is not used", folder.string()));
  }
  repairs.push_back(fmt::format(
      "Other users could write the folder {} of the credential key (mode {:o}); it is now private to its owner",
      folder.string(), status.st_mode & 07777));
}

void check_key_file(const std::filesystem::path& key_path, std::vector<std::string>& repairs) {
  const UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;  // missing, or refused by the read that follows
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) raise_last_os_error("Cannot examine file", key_path.string());
  if (!S_ISREG(status.st_mode)) return;  // refused by the read that follows
  if (status.st_uid != ::geteuid()) {
    throw CredentialStoreAccessError(
        fmt::format("The credential key file {} belongs to another user; it is not used", key_path.string()));
  }
  if ((status.st_mode & 077) == 0) return;
  if (::fchmod(fd.get(), 0600) != 0)
    raise_last_os_error("Cannot make the credential key file private", key_path.string());
  repairs.push_back(fmt::format(
      "Other users could read or change the credential key file {} (mode {:o}); it is now private to its owner",
      key_path.string(), status.st_mode & 07777));
}

KeyFile read_key(const std::filesystem::path& key_path, std::vector<std::string>& repairs) {
  // The folder first: once it is private, nobody else can swap the file between check and read.
  check_key_folder(key_path.parent_path(), repairs);
  check_key_file(key_path, repairs);
  // A few kilobytes at most are read of a file that is not a key.
  std::optional<std::string> bytes = read_private_file(key_path, 4096);
  KeyFile file;
  if (!bytes) return file;
  file.exists = true;
  SecretBytes key(std::move(*bytes));
  if (key.get().size() == EncryptedFileCredentialStore::KEY_SIZE) file.key.emplace(std::move(key));
  return file;
}

// The stored entries, and the key when the file needed one.
struct Contents {
  Json entries = Json::object();
  std::optional<SecretBytes> key;
};

Contents load(const std::filesystem::path& file_path, const std::filesystem::path& key_path,
              std::vector<std::string>& repairs) {
  Contents contents;
  std::optional<std::string> data = read_private_file(file_path, kMaxFileSize);
  if (!data || data->empty()) return contents;
  check_layout(*data, file_path);
  KeyFile key_file = read_key(key_path, repairs);
  if (!key_file.key) throw CredentialParseError("The credential file's key is missing or damaged");
  contents.key.emplace(std::move(*key_file.key));
  contents.entries = parse_entries(decrypt(*contents.key, *data));
  return contents;
}

// The key for a new file: the valid key on disk, else a new random one. A damaged key file is
// replaced (nothing it could decrypt is kept); a new key never replaces one that another process
// made meanwhile.
SecretBytes key_for_writing(const std::filesystem::path& key_path, std::vector<std::string>& repairs) {
  KeyFile existing = read_key(key_path, repairs);
  if (existing.key) return std::move(*existing.key);

  SecretBytes key(std::string(EncryptedFileCredentialStore::KEY_SIZE, '\0'));
  if (RAND_bytes(bytes_of(key.get()), static_cast<int>(key.get().size())) != 1) raise_crypto_failure("no random key");
  if (write_private_file(key_path, key.get(),
                         existing.exists ? PrivateFileWrite::REPLACE : PrivateFileWrite::CREATE_ONLY)) {
    return key;
  }
  KeyFile theirs = read_key(key_path, repairs);
  if (theirs.key) return std::move(*theirs.key);
  throw CredentialStoreAccessError("The credential key file could not be made");
}

void store(const std::filesystem::path& file_path, const std::filesystem::path& key_path, Contents& contents,
           std::vector<std::string>& repairs) {
  SecretBytes key = contents.key ? std::move(*contents.key) : key_for_writing(key_path, repairs);
  SecretBytes plaintext(contents.entries.dump());
  write_private_file(file_path, encrypt(key, plaintext.get()));
}

}  // namespace

template <typename Operation>
auto EncryptedFileCredentialStore::noting_repairs(Operation&& operation) {
  std::vector<std::string> repairs;
  struct Keep {
    EncryptedFileCredentialStore& store;
    std::vector<std::string>& repairs;
    ~Keep() {
      if (repairs.empty()) return;
      try {
        std::lock_guard lock(store.repairs_mutex_);
        store.repairs_.insert(store.repairs_.end(), std::make_move_iterator(repairs.begin()),
                              std::make_move_iterator(repairs.end()));
      } catch (...) {
        // Out of memory: the repair is done all the same, only its note is lost.
      }
    }
  } keep{*this, repairs};
  return operation(repairs);
}

EncryptedFileCredentialStore::EncryptedFileCredentialStore(std::filesystem::path file_path,
                                                           std::filesystem::path key_path)
    : file_path_(std::move(file_path)), key_path_(std::move(key_path)) {}

std::string EncryptedFileCredentialStore::name() const {
  return fmt::format("EncryptedFileCredentialStore({})", file_path_.string());
}

void EncryptedFileCredentialStore::set_password(std::string_view service, std::string_view account,
                                                std::string_view password) {
  if (!is_valid_utf8(service) || !is_valid_utf8(account) || !is_valid_utf8(password)) {
    throw PasswordSetError("Service, account and password must be text");
  }
  noting_repairs([&](std::vector<std::string>& repairs) {
    Contents contents = load(file_path_, key_path_, repairs);
    contents.entries[std::string(service)][std::string(account)] = std::string(password);
    store(file_path_, key_path_, contents, repairs);
  });
}

std::optional<std::string> EncryptedFileCredentialStore::get_password(std::string_view service,
                                                                      std::string_view account) {
  return noting_repairs([&](std::vector<std::string>& repairs) -> std::optional<std::string> {
    Contents contents = load(file_path_, key_path_, repairs);
    auto accounts = contents.entries.find(std::string(service));
    if (accounts == contents.entries.end()) return std::nullopt;
    auto password = accounts->find(std::string(account));
    if (password == accounts->end()) return std::nullopt;
    return password->get<std::string>();
  });
}

void EncryptedFileCredentialStore::delete_password(std::string_view service, std::string_view account) {
  noting_repairs([&](std::vector<std::string>& repairs) {
    Contents contents = load(file_path_, key_path_, repairs);
    auto accounts = contents.entries.find(std::string(service));
    if (accounts == contents.entries.end() || accounts->erase(std::string(account)) == 0) {
      throw PasswordDeleteError("Password not found");
    }
    if (accounts->empty()) contents.entries.erase(accounts);
    store(file_path_, key_path_, contents, repairs);
  });
}

std::vector<std::string> EncryptedFileCredentialStore::take_repairs() {
  std::lock_guard lock(repairs_mutex_);
  return std::exchange(repairs_, {});
}

std::filesystem::path default_credential_key_path() {
  auto config = roaming_app_data_folder();
  if (!config) return {};
  return std::filesystem::path(*config) / "quarn-sync" / EncryptedFileCredentialStore::KEY_FILE_NAME;
}

}  // namespace quarn::os
