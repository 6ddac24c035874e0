/*
 * Maps a Windows attribute word onto a Linux item: part of it lives as hex text in an extended
 * attribute, part is derived from the item's type, mode and name. Each path or `_at` call opens
 * the item once with `open_item` and hands the `OpenItem` to `get_attributes` or `set_attributes`,
 * which reach it through that descriptor. The bool forms are the write forms cut down to `stored`.
 */
#include "os/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "os/os_error.h"
#include "os/unique_fd.h"

namespace quarn::os {

namespace {

constexpr const char* kAttributeName = "user.quarn.attributes";
// Bits that describe the item rather than mark it: they are masked out of what is read and of what
// is written, so a stored word cannot claim that a file is a folder.
constexpr std::uint32_t kDerivedOnly = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;

bool no_xattr_support(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; }

// The item itself, open as O_PATH without following a link at its name: every later call reaches
// it through its descriptor ("/proc/self/fd/N" for the calls that take only a path), so nothing
// done to the path meanwhile can lead them elsewhere.
struct OpenItem {
  UniqueFd fd;
  struct stat st {};
  std::string sys_path;  // for messages

  // Calls such as `fgetxattr` and `fchmod` refuse an O_PATH descriptor, hence the detour through
  // this path; it is valid only while `fd` is open.
  std::string descriptor_path() const { return fmt::format("/proc/self/fd/{}", fd.get()); }
};

// O_PATH needs no read permission on the item, and with O_NOFOLLOW it opens a link itself instead
// of failing.
OpenItem open_item(int folder_fd, const std::string& name, const std::string& sys_path) {
  OpenItem item{UniqueFd(::openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}, sys_path};
  if (!item.fd) raise_last_os_error("Cannot examine file", sys_path);
  if (::fstat(item.fd.get(), &item.st) != 0) raise_last_os_error("Cannot examine file", sys_path);
  return item;
}

std::uint32_t stored_attributes(const OpenItem& item) {
  char buffer[32];
  ssize_t size = ::getxattr(item.descriptor_path().c_str(), kAttributeName, buffer, sizeof buffer);
  if (size < 0) {
    if (errno == ENODATA || no_xattr_support(errno)) return 0;
    raise_last_os_error("Cannot read file attributes", item.sys_path);
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + size, value, 16);
  // The whole text must be hex: "21" gives 0x21, while "21z" stops early and counts as 0.
  if (ec != std::errc() || end != buffer + size) return 0;  // not written by us; ignore it
  return value;
}

std::uint32_t get_attributes(const OpenItem& item) {
  const mode_t mode = item.st.st_mode;
  std::uint32_t attributes = S_ISLNK(mode) ? 0 : stored_attributes(item) & ~kDerivedOnly;
  if (S_ISDIR(mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISREG(mode) && (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  std::string name = std::filesystem::path(item.sys_path).filename().string();
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  // A regular file with mode 0444, named ".x" and with nothing stored, gives 0x1 | 0x2 = 0x3; with
  // mode 0644 and the name "x" the word is 0 and becomes NORMAL, 0x80.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

FileAttributesWrite set_attributes(const OpenItem& item, std::uint32_t attributes) {
  if (S_ISLNK(item.st.st_mode)) return {};  // links carry no attributes of their own here
  attributes &= ~kDerivedOnly;
  const std::string target = item.descriptor_path();

  if (S_ISREG(item.st.st_mode)) {
    mode_t mode = item.st.st_mode & 07777;
    // Setting READONLY turns 0644 into 0444. Clearing it leaves a mode with any write bit alone
    // and turns 0444 into 0644, for the owner only.
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                    : (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? mode
                                                             : mode | S_IWUSR;
    if (wanted != mode && ::chmod(target.c_str(), wanted) != 0) {
      raise_last_os_error("Cannot set file attributes", item.sys_path);
    }
  }

  int result = 0;
  // A word of 0, which is also what NORMAL alone becomes, is kept as no attribute at all; one that
  // is already absent counts as removed.
  if (attributes == 0) {
    result = ::removexattr(target.c_str(), kAttributeName);
    if (result != 0 && errno == ENODATA) result = 0;
  } else {
    std::string text = fmt::format("{:x}", attributes);
    result = ::setxattr(target.c_str(), kAttributeName, text.data(), text.size(), 0);
  }
  if (result != 0) {
    if (no_xattr_support(errno)) return {.no_extended_attributes = true, .not_stored = attributes};
    raise_last_os_error("Cannot set file attributes", item.sys_path);
  }
  return {.stored = true};
}

}  // namespace

std::uint32_t get_file_attributes(const std::string& sys_path) {
  return get_attributes(open_item(AT_FDCWD, sys_path, sys_path));
}

FileAttributesWrite write_file_attributes(const std::string& sys_path, std::uint32_t attributes) {
  return set_attributes(open_item(AT_FDCWD, sys_path, sys_path), attributes);
}

bool set_file_attributes(const std::string& sys_path, std::uint32_t attributes) {
  return write_file_attributes(sys_path, attributes).stored;
}

std::uint32_t get_file_attributes_at(int folder_fd, const std::string& name, const std::string& sys_path) {
  return get_attributes(open_item(folder_fd, name, sys_path));
}

FileAttributesWrite write_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                                            const std::string& sys_path) {
  return set_attributes(open_item(folder_fd, name, sys_path), attributes);
}

bool set_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                            const std::string& sys_path) {
  return write_file_attributes_at(folder_fd, name, attributes, sys_path).stored;
}

}  // namespace quarn::os
