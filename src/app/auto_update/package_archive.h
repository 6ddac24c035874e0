// The zip archive of an update package, read with libzip and never trusted: every entry must be a
// plain relative path (no absolute path, no "..", no empty or "." component, no backslash) and a
// regular file or a folder; a link, a device or any other kind is refused, as is an archive whose
// entries add up to more than the size limit (a zip bomb). File modes keep only the owner's,
// group's and others' read/write/execute bits.
//
//   PackageArchiveEntries entries = check_package_archive(fd, max_size);   // throws PackageArchiveError
//   unpack_package_archive(fd, "/home/u/.local/share/quarn-sync/versions/4.2.0.partial", max_size);
//
// Free functions; any thread. The archive is read from an open descriptor, so what was checked is
// what is unpacked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn {

class PackageArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PackageArchiveEntry {
  std::string path;  // relative, "/"-separated, without a trailing "/"
  bool is_folder = false;
  unsigned mode = 0644;
  std::uint64_t size = 0;
};
using PackageArchiveEntries = std::vector<PackageArchiveEntry>;

// The checked entries of the zip archive open at `fd`; throws PackageArchiveError naming the first
// refused entry.
PackageArchiveEntries check_package_archive(int fd, std::uint64_t max_total_size);

// Checks, then writes every entry below `destination` (an existing, empty folder of this user's):
// files are created with O_EXCL | O_NOFOLLOW, folders with mkdirat, each relative to a descriptor
// of its parent, so nothing is written outside `destination`.
void unpack_package_archive(int fd, const std::string& destination, std::uint64_t max_total_size);

}  // namespace quarn
