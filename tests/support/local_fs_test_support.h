// For tests of the local file system: reading a file back, the kind of file-system error an
// operation raises, whether a file is read-only, the names in a folder, and a second volume to move
// things to.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/os_error.h"
#include "util/fs_errors.h"

namespace quarn::test_support {

inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kind of file-system family error `operation` raised, or no value when it raised none.
inline std::optional<FSErrorKind> fs_error_kind_raised(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const FileSystemError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// The error number of the `OSError` that `operation` raised, or 0 when it raised none.
inline int os_error_number_raised(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const os::OSError& error) {
    return error.error_number();
  }
  return 0;
}

// Whether nobody may write the item (the read-only lock of a file).
inline bool is_read_only(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder on another volume than `path` (the shared-memory tmpfs), or no value when there is none.
inline std::optional<std::string> other_volume_than(const std::filesystem::path& path) {
  struct stat here {
  }, there{};
  if (::stat(path.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || !S_ISDIR(there.st_mode))
    return std::nullopt;
  if (here.st_dev == there.st_dev) return std::nullopt;
  return std::string("/dev/shm");
}

}  // namespace quarn::test_support
