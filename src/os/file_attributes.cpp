#include "os/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "desktop_utils/log/log.h"
#include "os/os_error.h"

namespace quarn::os {

namespace {

constexpr const char* kAttributeName = "user.quarn.attributes";
constexpr std::uint32_t kDerivedOnly = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;

bool no_xattr_support(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; }

std::uint32_t stored_attributes(const std::string& sys_path) {
  char buffer[32];
  ssize_t size = ::lgetxattr(sys_path.c_str(), kAttributeName, buffer, sizeof buffer);
  if (size < 0) {
    if (errno == ENODATA || no_xattr_support(errno)) return 0;
    raise_last_os_error("Cannot read file attributes", sys_path);
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + size, value, 16);
  if (ec != std::errc() || end != buffer + size) return 0;  // not written by us; ignore it
  return value;
}

}  // namespace

std::uint32_t get_file_attributes(const std::string& sys_path) {
  struct stat st {};
  if (::lstat(sys_path.c_str(), &st) != 0) raise_last_os_error("Cannot examine file", sys_path);
  std::uint32_t attributes = S_ISLNK(st.st_mode) ? 0 : stored_attributes(sys_path) & ~kDerivedOnly;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  std::string name = std::filesystem::path(sys_path).filename().string();
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool set_file_attributes(const std::string& sys_path, std::uint32_t attributes) {
  struct stat st {};
  if (::lstat(sys_path.c_str(), &st) != 0) raise_last_os_error("Cannot examine file", sys_path);
  if (S_ISLNK(st.st_mode)) return false;  // links carry no attributes of their own here
  attributes &= ~kDerivedOnly;

  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                    : (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? mode
                                                             : mode | S_IWUSR;
    if (wanted != mode && ::chmod(sys_path.c_str(), wanted) != 0) {
      raise_last_os_error("Cannot set file attributes", sys_path);
    }
  }

  int result = 0;
  if (attributes == 0) {
    result = ::lremovexattr(sys_path.c_str(), kAttributeName);
    if (result != 0 && errno == ENODATA) result = 0;
  } else {
    std::string text = fmt::format("{:x}", attributes);
    result = ::lsetxattr(sys_path.c_str(), kAttributeName, text.data(), text.size(), 0);
  }
  if (result != 0) {
    if (no_xattr_support(errno)) {
      QLOG_DEBUG("The file system of {} keeps no extended attributes; attributes {:#x} not stored", sys_path,
                 attributes);
      return false;
    }
    raise_last_os_error("Cannot set file attributes", sys_path);
  }
  return true;
}

}  // namespace quarn::os
