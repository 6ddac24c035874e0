/*
 * Reads a zip archive from an open descriptor and either lists its entries or writes them out.
 * Both public functions go through open_archive() and checked_entries(), so unpacking works on
 * exactly the list that passed the checks, and no file is created until the whole archive has
 * passed. open_folder() then leads from the destination's descriptor down to each entry's parent.
 * Failures of the archive surface as PackageArchiveError, those of most file system calls as
 * std::system_error.
 */
#include "app/auto_update/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "os/unique_fd.h"

namespace quarn {
namespace {

// zip_discard() closes the archive without writing anything back and also releases the descriptor
// libzip took over.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// The duplicate shares its file offset with `fd`, so the caller's position moves too and must not
// be relied on afterwards.
Archive open_archive(int fd) {
  // libzip takes over the descriptor it is given: it gets a duplicate.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw PackageArchiveError("cannot duplicate the package's descriptor");
  ::lseek(copy, 0, SEEK_SET);
  int error = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks, so a malformed archive can already
  // fail here.
  zip_t* archive = zip_fdopen(copy, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  // On failure libzip has not taken over the duplicate, so it is closed here. On success the
  // Archive owns it.
  if (!archive) {
    ::close(copy);
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    // The text is copied into a string first because zip_error_fini() may free the memory it
    // points to.
    const std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    throw PackageArchiveError("the package is not a readable zip archive: " + text);
  }
  return Archive(archive);
}

// Keeps empty parts so that the caller can refuse them: "a/b" gives "a", "b"; "a//b" gives "a",
// "", "b"; "a/" gives "a", "". The result has at least one part, which makes parts.back() and
// size() - 1 valid in unpack_package_archive().
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

PackageArchiveEntries checked_entries(zip_t* archive, std::uint64_t max_total_size) {
  PackageArchiveEntries entries;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      throw PackageArchiveError(fmt::format("entry {} of the package cannot be read", i));
    }
    std::string name = stat.name;
    PackageArchiveEntry entry;
    // A trailing "/" is how zip names mark a folder. Just one is removed, so "a//" becomes "a/"
    // and is refused below for its empty component.
    entry.is_folder = !name.empty() && name.back() == '/';
    if (entry.is_folder) name.pop_back();
    // Throws, so the checks that follow can rely on the earlier ones. The message shows the name
    // as stored, with its trailing "/".
    auto fail = [&](std::string_view why) {
      throw PackageArchiveError(fmt::format("the package's entry '{}' is refused: {}", stat.name, why));
    };
    // Must come first: front() on an empty string is undefined.
    if (name.empty()) fail("it has no name");
    if (name.front() == '/') fail("it is an absolute path");
    if (name.find('\\') != std::string::npos) fail("it holds a backslash");
    if (name.find('\0') != std::string::npos) fail("it holds a NUL");
    for (const std::string& part : components(name)) {
      if (part == "..") fail("it climbs out with \"..\"");
      if (part.empty() || part == ".") fail("it has an empty or \".\" component");
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes) != 0) {
      fail("its attributes cannot be read");
    }
    // Entries made on Unix keep their mode in the upper 16 bits. Attributes 0x81ED0000 give
    // 0100755: a regular file with mode 0755.
    if (system == ZIP_OPSYS_UNIX) {
      const unsigned unix_mode = attributes >> 16;
      const unsigned kind = unix_mode & S_IFMT;
      if (kind == S_IFLNK) fail("it is a symbolic link");
      // A kind of 0 means that no file type was recorded; such an entry is accepted and its name
      // decides whether it is a folder.
      if (kind != 0 && kind != S_IFREG && kind != S_IFDIR) fail("it is neither a file nor a folder");
      if (kind == S_IFDIR) entry.is_folder = true;
      if (kind == S_IFREG && entry.is_folder) fail("it is a file named as a folder");
      // An entry without any permission bits keeps the default 0644 instead of becoming
      // unreadable.
      if (unix_mode & 0777) entry.mode = unix_mode & 0777;
    }
    if (entry.is_folder) entry.mode = 0755;
    // Group and others lose their write bit: 0777 becomes 0755, 0664 becomes 0644, while 0600
    // stays.
    entry.mode &= 0755;  // nothing writable by others, no set-id bits
    // An unknown size counts as 0 here; unpack_package_archive() counts the real bytes again.
    entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    total += entry.size;
    if (total > max_total_size) fail(fmt::format("the package unpacks to more than {} bytes", max_total_size));
    entry.path = name;
    // Compared after the trailing "/" is gone, so a file "a" and a folder "a/" also collide.
    if (!seen.insert(name).second) fail("it is in the package twice");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A descriptor of the folder `relative` below `root` (made when missing), walked one component at a
// time without following links.
os::UniqueFd open_folder(int root, const std::vector<std::string>& parts, std::size_t count) {
  os::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is no error, because many entries share a folder. The openat() below then
    // fails if that name is not a real folder.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + parts[i]);
    }
    os::UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw std::system_error(errno, std::generic_category(), "open folder " + parts[i]);
    current = std::move(next);
  }
  return current;
}

}  // namespace

PackageArchiveEntries check_package_archive(int fd, std::uint64_t max_total_size) {
  const Archive archive = open_archive(fd);
  return checked_entries(archive.get(), max_total_size);
}

// A failure midway leaves the files written so far in place; clearing the destination is up to the
// caller.
void unpack_package_archive(int fd, const std::string& destination, std::uint64_t max_total_size) {
  const Archive archive = open_archive(fd);
  const PackageArchiveEntries entries = checked_entries(archive.get(), max_total_size);
  const os::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw std::system_error(errno, std::generic_category(), "open " + destination);
  std::uint64_t written_total = 0;
  std::vector<char> buffer(1 << 16);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackageArchiveEntry& entry = entries[i];
    const std::vector<std::string> parts = components(entry.path);
    if (entry.is_folder) {
      // Only the creation matters here, so the descriptor is dropped. This is what makes empty
      // folders appear.
      open_folder(root.get(), parts, parts.size());
      continue;
    }
    // The last part is the file's own name: for "lib/x/y.so" this opens "lib/x", making it if the
    // archive has no entry for it.
    const os::UniqueFd parent = open_folder(root.get(), parts, parts.size() - 1);
    // The file stays private to the owner while it is being written; its final mode is set at the
    // end.
    const os::UniqueFd out(::openat(parent.get(), parts.back().c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw std::system_error(errno, std::generic_category(), "create " + entry.path);
    zip_file_t* file = zip_fopen(archive.get(), entry.path.c_str(), 0);
    if (!file) throw PackageArchiveError("cannot read the package's entry " + entry.path);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(file, zip_fclose);
    while (true) {
      const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
      if (n < 0) throw PackageArchiveError("cannot read the package's entry " + entry.path);
      if (n == 0) break;
      // The sizes in the directory may lie: the limit holds for what is really written.
      written_total += static_cast<std::uint64_t>(n);
      // Checked before the write, so the bytes on disk never exceed the limit, summed over all
      // files.
      if (written_total > max_total_size) {
        throw PackageArchiveError(fmt::format("the package unpacks to more than {} bytes", max_total_size));
      }
      const char* data = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      // write() may take fewer bytes than asked, so the loop goes on with the rest, and an
      // interrupted call is repeated.
      while (left > 0) {
        const ssize_t w = ::write(out.get(), data, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), "write " + entry.path);
        }
        data += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // fchmod() sets the mode exactly, unaffected by the umask, and fsync() pushes the file out to
    // storage before the next entry starts.
    if (::fchmod(out.get(), entry.mode) != 0 || ::fsync(out.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "finish " + entry.path);
    }
  }
}

}  // namespace quarn
