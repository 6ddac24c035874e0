/*
 * Replaces a file by filling a temporary sibling, flushing it and renaming it over the target, and
 * reads one through a single descriptor that is examined before its bytes are taken. A write must
 * keep its order: were the rename to come before the flush, a crash could leave the final name on
 * unfinished data. The folder is flushed last, since it is the rename that has to be made durable
 * there. A counter for temporary names is the one piece of shared state.
 */
#include "os/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "os/file_io.h"
#include "os/os_error.h"
#include "os/unique_fd.h"

namespace quarn::os {

namespace {

// O_NOFOLLOW concerns the last component only; links among the parent folders are still followed.
// Callers read errno after a failed open, so nothing may disturb it on the way out.
UniqueFd open_no_eintr(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Makes the folder entry of a rename durable, as far as the folder's file system allows: a folder that
// cannot be opened or flushed (some FUSE and network mounts refuse it) is not an error of the write,
// whose data is on disk and renamed into place by then.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  UniqueFd fd = open_no_eintr(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (fd) ::fsync(fd.get());
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  // The sibling shares the target's folder because rename cannot cross file systems. The process
  // id separates processes and the atomic counter threads: "state.json" in process 812 first gives
  // ".state.json.tmp-812-0".
  static std::atomic<unsigned> counter{0};
  return path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
}

}  // namespace

std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_size) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type could be
  // checked.
  UniqueFd fd = open_no_eintr(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    raise_last_os_error("Cannot open file", path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_last_os_error("Cannot examine file", path.string());
  if (!S_ISREG(st.st_mode)) raise_os_error(EINVAL, "Not a regular file", path.string());
  if (static_cast<std::uint64_t>(st.st_size) > max_size) raise_os_error(EFBIG, "File too large", path.string());

  std::string data;
  // The extra byte reveals growth: with a limit of 10, an 11th byte makes `used` 11 and the read
  // is refused instead of cut short.
  data.resize(max_size + 1);
  std::size_t used = 0;
  while (used < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_last_os_error("Cannot read file", path.string());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // The file may have grown after fstat.
  if (used > max_size) raise_os_error(EFBIG, "File too large", path.string());
  data.resize(used);
  return data;
}

void make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& component : folder.lexically_normal()) {
    // A trailing slash yields an empty last component: "a/b/" iterates as "a", "b" and "".
    if (component.empty()) continue;
    current /= component;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // A parent we may not write but that exists already is fine: only a missing one must be made.
    int error = errno;
    struct stat st {};
    if ((error == EACCES || error == EPERM || error == EROFS) && ::stat(current.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      continue;
    }
    raise_os_error(error, "Cannot create folder", current.string());
  }
}

bool write_private_file(const std::filesystem::path& path, std::string_view data, PrivateFileWrite mode) {
  const auto folder = path.parent_path();
  if (!folder.empty()) make_private_folders(folder);

  std::filesystem::path temp;
  UniqueFd fd;
  // O_EXCL refuses a name left behind by an earlier process with the same id; each attempt then
  // takes the next counter value.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = temporary_sibling(path);
    fd = open_no_eintr(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd && errno != EEXIST) raise_last_os_error("Cannot create file", temp.string());
  }
  if (!fd) raise_os_error(EEXIST, "Cannot create file", temp.string());

  // The error arrives by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](int error, std::string_view what, const std::filesystem::path& about) {
    ::unlink(temp.c_str());
    raise_os_error(error, what, about.string());
  };
  try {
    write_all(fd.get(), data, temp.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd.get()) != 0) fail(errno, "Cannot flush file", temp);
  // `release` gives up ownership first, so that the destructor does not close the number again.
  // After EINTR Linux has already freed the descriptor.
  if (::close(fd.release()) != 0 && errno != EINTR) fail(errno, "Cannot close file", temp);

  if (mode == PrivateFileWrite::CREATE_ONLY) {
    // The test for an existing file and the rename are one step in the kernel; a separate test
    // would let a file created in between be overwritten.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        ::unlink(temp.c_str());
        return false;
      }
      fail(errno, "Cannot create file", path);
    }
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    fail(errno, "Cannot replace file", path);
  }
  sync_folder(folder);
  return true;
}

}  // namespace quarn::os
