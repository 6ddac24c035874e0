/*
 * Lists, copies, removes and renames files and folders. Removal and copying read a folder's
 * entries in full, then descend depth first: `TreeRemover` works from open parent folders,
 * `copy_folder` from joined paths. A failure becomes an `OSError` or, in removal, goes to the
 * caller's handler when there is one.
 */
#include "os/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "os/os_error.h"

namespace quarn::os {

namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Puts the entry `name` of the folder open at `fd` at position `count` of `entries` (overwriting
// the entry there, its name's storage reused) and counts it; "." and ".." are left out.
void add_entry(int fd, const char* name, unsigned char type, std::vector<FolderEntry>& entries, std::size_t& count) {
  if (is_dot_or_dot_dot(name)) return;
  bool is_folder = type == DT_DIR;
  // Some file systems report no type, so it is looked up; an entry that cannot be examined counts
  // as no folder.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    is_folder = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  if (count < entries.size()) {
    entries[count].name.assign(name);
    entries[count].is_folder = is_folder;
  } else {
    entries.push_back(FolderEntry{std::string(name), is_folder});
  }
  ++count;
}

// The entries of the folder open as `dir` at `fd`, put into `entries` from position `count` on;
// the list is cut to what was read. Returns the error number, or 0.
int read_entries(DIR* dir, int fd, std::vector<FolderEntry>& entries, std::size_t count) {
  // `readdir` returns null both at the end and on an error; only an `errno` cleared beforehand
  // tells them apart. It is cleared again after each entry because `add_entry` may set it.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    add_entry(fd, entry->d_name, entry->d_type, entries, count);
    errno = 0;
  }
  const int error = errno;
  entries.resize(count);
  return error;
}

// The same for a folder open at `fd` from its start, read with getdents64 into a buffer of the
// thread: no directory stream is made, which saves its allocation and the system calls that check
// its descriptor.
int read_entries_from_start(int fd, std::vector<FolderEntry>& entries) {
  constexpr std::size_t kBufferSize = 32 * 1024;
  // Shared by the calls of one thread, which works because `add_entry` copies each name out before
  // the next read overwrites it.
  thread_local const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  std::size_t count = 0;
  for (;;) {
    const ssize_t read = ::getdents64(fd, buffer.get(), kBufferSize);
    if (read < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      entries.resize(count);
      return error;
    }
    if (read == 0) break;
    for (ssize_t at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      // Records vary in length, so `d_reclen` leads to the next one.
      at += entry->d_reclen;
      add_entry(fd, entry->d_name, entry->d_type, entries, count);
    }
  }
  // A list reused from a folder of 10 entries and filled now with 3 drops the 7 stale ones here.
  entries.resize(count);
  return 0;
}

// The entries of the folder open at `fd` (which stays open), or the error number.
int read_entries(int fd, std::vector<FolderEntry>& entries) {
  // The stream closes the descriptor it is given, so it gets a copy and `fd` stays with the
  // caller. The copy shares its read position with the original, hence the rewind.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DirHandle dir(::fdopendir(copy));
  if (!dir) {
    int error = errno;
    ::close(copy);
    return error;
  }
  ::rewinddir(dir.get());
  return read_entries(dir.get(), fd, entries, entries.size());
}

// Empties a folder before removing it, with one descriptor open for each level. The handler is
// kept by reference and must outlive this object. When it returns, the work goes on; a folder that
// still holds a failed entry then fails too and is reported in its turn.
class TreeRemover {
 public:
  explicit TreeRemover(const RemoveErrorHandler& on_error) : on_error_(on_error) {}

  void fail(const std::string& path, int error) {
    if (!on_error_) raise_os_error(error, "Cannot remove", path);
    on_error_(path, error);
  }

  // Removes the entry `name` of the folder open at `parent_fd`.
  void remove_entry(int parent_fd, const std::string& name, const std::string& path) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0) return;
    // EISDIR is Linux's answer for a folder and EPERM that of POSIX, but EPERM can also be a real
    // refusal for a file.
    if (errno != EISDIR && errno != EPERM) return fail(path, errno);
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ENOTDIR shows that the entry is no folder after all, so the refusal is reported as EPERM.
    if (fd < 0) return fail(path, errno == ENOTDIR ? EPERM : errno);
    remove_contents(fd, path);
    ::close(fd);
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) fail(path, errno);
  }

  void remove_contents(int fd, const std::string& path) {
    std::vector<FolderEntry> entries;
    // The list is complete before the first removal, so deleting entries cannot disturb the
    // reading.
    if (int error = read_entries(fd, entries)) return fail(path, error);
    for (const auto& entry : entries) remove_entry(fd, entry.name, join_path(path, entry.name));
  }

 private:
  const RemoveErrorHandler& on_error_;
};

void copy_file_at(const std::string& source, const std::string& destination, mode_t permissions) {
  File in = open_file(source, O_RDONLY | O_NOFOLLOW);
  // O_EXCL refuses an existing destination; the mask drops the set-user-id, set-group-id and
  // sticky bits.
  File out = open_file(destination, O_WRONLY | O_CREAT | O_EXCL, permissions & 0777);
  copy_file_contents(in, out);
  // Closed by hand so that a late write error throws; the destructor would lose it.
  out.close();
}

// Copies one folder and calls itself for subfolders. The first failure throws and leaves what was
// copied so far in place; FIFOs, sockets and devices do not fail but go to `left_out`.
void copy_folder(const std::string& source, const std::string& destination, std::vector<std::string>& left_out) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) raise_last_os_error("Cannot examine folder", source);
  if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, "Not a folder", source);
  if (::mkdir(destination.c_str(), st.st_mode & 07777) != 0) raise_last_os_error("Cannot create folder", destination);
  File folder = open_file(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  std::vector<FolderEntry> entries;
  if (int error = read_entries(folder.fd(), entries)) raise_os_error(error, "Cannot list folder", source);
  for (const auto& [name, is_folder] : entries) {
    std::string from = join_path(source, name);
    std::string to = join_path(destination, name);
    struct stat child {};
    if (::fstatat(folder.fd(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
      raise_last_os_error("Cannot examine item", from);
    }
    if (S_ISDIR(child.st_mode)) {
      copy_folder(from, to, left_out);
    } else if (S_ISREG(child.st_mode)) {
      copy_file_at(from, to, child.st_mode);
    } else if (S_ISLNK(child.st_mode)) {
      // `readlink` writes no terminating NUL and returns the length: a target of 9 bytes gets a
      // buffer of 10 and is cut back to 9. The text is copied unchanged, so a relative target
      // resolves from the new place.
      std::string target(static_cast<std::size_t>(child.st_size) + 1, '\0');
      ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
      if (length < 0) raise_last_os_error("Cannot read link", from);
      target.resize(static_cast<std::size_t>(length));
      if (::symlink(target.c_str(), to.c_str()) != 0) raise_last_os_error("Cannot create link", to);
    } else {
      left_out.push_back(std::move(from));
    }
  }
}

// The error names the destination when the destination is what is wrong.
[[noreturn]] void raise_rename_error(int error, const std::string& source, const std::string& destination) {
  bool about_destination = error == EEXIST || error == ENOTEMPTY || error == EISDIR;
  raise_os_error(error, "Cannot rename", about_destination ? destination : source);
}

}  // namespace

std::vector<FolderEntry> list_folder(const std::string& sys_path, bool follow_link) {
  std::vector<FolderEntry> entries;
  list_folder(sys_path, entries, follow_link);
  return entries;
}

// Refills the caller's list in place, so a loop over many folders can reuse one vector and its
// strings.
void list_folder(const std::string& sys_path, std::vector<FolderEntry>& entries, bool follow_link) {
  File folder = open_file(sys_path, O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW));
  if (int error = read_entries_from_start(folder.fd(), entries)) raise_os_error(error, "Cannot list folder", sys_path);
}

std::vector<FolderEntryStatus> list_folder_status(const std::string& sys_path) {
  File folder = open_file(sys_path, O_RDONLY | O_DIRECTORY);
  DirHandle dir(::fdopendir(folder.fd()));
  if (!dir) raise_last_os_error("Cannot list folder", sys_path);
  folder.release();  // the DIR owns the descriptor now
  const int fd = ::dirfd(dir.get());
  std::vector<FolderEntryStatus> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (is_dot_or_dot_dot(entry->d_name)) {
      errno = 0;
      continue;
    }
    FolderEntryStatus& added = entries.emplace_back();
    if (int error = read_file_status_at(fd, entry->d_name, added.status)) {
      // The status call failed after `readdir` gave the name: ENOENT means it was deleted in
      // between and just leaves it out, any other error ends the listing.
      entries.pop_back();
      if (error != ENOENT) raise_os_error(error, "Cannot examine item", join_path(sys_path, name));
    } else {
      added.name.assign(name);
    }
    errno = 0;
  }
  if (errno != 0) raise_last_os_error("Cannot list folder", sys_path);
  return entries;
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

void copy_file_contents(File& source, File& destination, const WriteFunction& write) {
  std::vector<char> buffer(kCopyBufferSize);
  while (std::size_t n = source.read(buffer.data(), buffer.size())) {
    const char* at = buffer.data();
    while (n > 0) {
      // Each call may accept less than asked: if 200000 of 262144 bytes go out, the next turn
      // offers the remaining 62144. `write` must set `errno` when it returns a negative count.
      ssize_t written = write(destination.fd(), at, n);
      if (written < 0) {
        if (errno == EINTR) continue;
        raise_last_os_error("Cannot write file", destination.name());
      }
      // A count of 0 would repeat the same call forever, so it is taken as a full disk.
      if (written == 0) raise_os_error(ENOSPC, "Cannot write file", destination.name());
      at += written;
      n -= static_cast<std::size_t>(written);
    }
  }
}

// Does for a path what `remove_entry` does for an entry of an open folder. A path where nothing
// exists is a failure too, with ENOENT.
void remove_tree(const std::string& sys_path, const RemoveErrorHandler& on_error) {
  TreeRemover remover(on_error);
  if (::unlink(sys_path.c_str()) == 0) return;
  if (errno != EISDIR && errno != EPERM) return remover.fail(sys_path, errno);
  int fd = ::open(sys_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return remover.fail(sys_path, errno == ENOTDIR ? EPERM : errno);
  remover.remove_contents(fd, sys_path);
  ::close(fd);
  if (::rmdir(sys_path.c_str()) != 0) remover.fail(sys_path, errno);
}

std::vector<std::string> copy_tree(const std::string& source_sys_path, const std::string& destination_sys_path) {
  std::vector<std::string> left_out;
  copy_folder(source_sys_path, destination_sys_path, left_out);
  return left_out;
}

void rename_no_replace(const std::string& source_sys_path, const std::string& destination_sys_path) {
  if (::renameat2(AT_FDCWD, source_sys_path.c_str(), AT_FDCWD, destination_sys_path.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  // EINVAL and ENOSYS can mean that the file system or the kernel lacks RENAME_NOREPLACE, and the
  // steps below take over; other errors, among them EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) raise_rename_error(errno, source_sys_path, destination_sys_path);
  // EINVAL is also the answer for a folder moved into itself; the plain rename below gives it again.
  struct stat st {};
  // `lstat` does not follow links, so a dangling link at the destination also counts as taken.
  if (::lstat(destination_sys_path.c_str(), &st) == 0) raise_os_error(EEXIST, "Cannot rename", destination_sys_path);
  rename_replacing(source_sys_path, destination_sys_path);
}

void rename_replacing(const std::string& source_sys_path, const std::string& destination_sys_path) {
  if (::rename(source_sys_path.c_str(), destination_sys_path.c_str()) != 0) {
    raise_rename_error(errno, source_sys_path, destination_sys_path);
  }
}

}  // namespace quarn::os
