/*
 * Finds the control key and computes both sides of the challenge exchange. `load` asks the
 * environment first and goes to the key file only when that holds nothing: a key from the
 * environment that is refused ends the search, it does not fall back to the file. Both sources
 * finish in `usable`, but only file contents are trimmed first. The value that
 * `take_from_environment` removes from the environment lives on in one mutex-guarded holder, where
 * later `load` calls find it.
 */
#include "app/remote_control_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "desktop_utils/hex.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {
namespace {

std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The size counts after trimming: a file of 15 characters and a line end has 16 bytes on disk, but
// arrives here as 15 and is refused.
std::optional<std::string> usable(std::string_view key, std::string_view source) {
  if (key.size() < RemoteControlKey::kMinimumKeySize) {
    QLOG_WARNING("The control key from {} is shorter than {} bytes: the control server stays off", source,
                 RemoteControlKey::kMinimumKeySize);
    return std::nullopt;
  }
  return std::string(key);
}

std::optional<std::string> key_from_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps a FIFO at this path from blocking the caller until a writer appears; the file type check
  // below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the ordinary case of no key being set up, so it alone gives no warning.
    if (errno != ENOENT) QLOG_WARNING("The control key file {} cannot be opened: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  // Type, owner and mode are read from the open descriptor, not from the path, so they describe
  // the very file that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    QLOG_WARNING("The control key file {} is no regular file: the control server stays off", path);
    return std::nullopt;
  }
  // The mask covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    QLOG_WARNING("The control key file {} must belong to this user and be readable by the user alone (0600): "
                 "the control server stays off",
                 path);
    return std::nullopt;
  }
  std::string data;
  std::array<char, 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      QLOG_WARNING("The control key file {} cannot be read: {}", path, std::strerror(errno));
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    // Checked after each block, so at most 4096 + 1024 bytes are ever held, whatever the file's
    // size. The limit counts bytes as read, before trimming.
    if (data.size() > RemoteControlKey::kMaximumKeySize) {
      QLOG_WARNING("The control key file {} is larger than {} bytes: the control server stays off", path,
                   RemoteControlKey::kMaximumKeySize);
      return std::nullopt;
    }
  }
  return usable(without_trailing_space(data), "the key file");
}

struct TakenKey {
  std::mutex mutex;
  std::optional<std::string> value;  // guarded by mutex
};

TakenKey& taken_key() {
  static TakenKey key;
  return key;
}

std::optional<std::string> environment_key() {
  // A variable that is still set wins over the taken value; an empty one counts as unset.
  if (const char* value = std::getenv(std::string(kRemoteControlKeyVariable).c_str()); value != nullptr && *value)
    return std::string(value);
  TakenKey& taken = taken_key();
  std::lock_guard lock(taken.mutex);
  return taken.value;
}

}  // namespace

void RemoteControlKey::take_from_environment() {
  const std::string name(kRemoteControlKeyVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  TakenKey& taken = taken_key();
  {
    std::lock_guard lock(taken.mutex);
    // Copied before `unsetenv`, since `value` points into the environment. An empty variable is
    // removed too, but leaves an earlier taken value in place.
    if (*value) taken.value = value;
  }
  ::unsetenv(name.c_str());
}

std::string RemoteControlKey::default_key_file_sys_path() {
  const auto folder = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY);
  if (!folder) return {};
  return *folder + "/" + std::string(kRemoteControlKeyFileName);
}

std::optional<std::string> RemoteControlKey::load(const std::optional<std::string>& key_file_sys_path) {
  if (const std::optional<std::string> from_environment = environment_key()) {
    const std::string_view key(*from_environment);
    // `key_from_file` enforces the upper limit itself; a key from the environment meets it only
    // here.
    if (key.size() > kMaximumKeySize) {
      QLOG_WARNING("The control key from the environment is longer than {} bytes: the control server stays off",
                   kMaximumKeySize);
      return std::nullopt;
    }
    return usable(key, "the environment");
  }
  const std::string path = key_file_sys_path ? *key_file_sys_path : default_key_file_sys_path();
  if (path.empty()) return std::nullopt;
  return key_from_file(path);
}

std::string RemoteControlKey::new_challenge() {
  std::array<unsigned char, 32> bytes{};
  // Throwing matters because the array starts as zeros: carrying on would send a predictable
  // challenge.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("The random source gave no bytes for a challenge");
  return to_hex({bytes.data(), bytes.size()});
}

std::string RemoteControlKey::response(std::string_view key, std::string_view challenge) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The HMAC runs over the challenge's characters as passed, so for `new_challenge` over the 64
  // hexadecimal digits, not the 32 bytes behind them. `size` becomes 32, which cuts the larger
  // digest buffer to the bytes written.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(challenge.data()),
           challenge.size(), digest.data(), &size) == nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  return to_hex({digest.data(), size});
}

bool RemoteControlKey::response_matches(std::string_view key, std::string_view challenge, std::string_view response_text) {
  const std::string expected = response(key, challenge);
  // The length is no secret (always 64 digits); the contents compare in constant time.
  if (response_text.size() != expected.size()) return false;
  // Needs the equal lengths checked above, as it reads `expected.size()` bytes from both sides.
  // The texts are compared, so upper-case digits do not match.
  return CRYPTO_memcmp(expected.data(), response_text.data(), expected.size()) == 0;
}

}  // namespace quarn
