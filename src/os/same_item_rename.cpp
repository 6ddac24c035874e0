#include "os/same_item_rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "os/file_tree.h"
#include "os/os_error.h"
#include "os/temporary_name.h"

namespace quarn::os {

namespace {

// The item's status, links not followed; none when nothing is there.
std::optional<struct stat> status_of(const std::string& sys_path) {
  struct stat status {};
  if (::lstat(sys_path.c_str(), &status) == 0) return status;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  raise_last_os_error("Cannot examine", sys_path);
}

bool same(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The folder and the last component of a path.
std::pair<std::string, std::string> split(const std::string& sys_path) {
  std::string path = sys_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether both paths lead to one folder (links followed: a folder's entries live in the folder).
bool is_same_folder(const std::string& first_sys_path, const std::string& second_sys_path) {
  struct stat first {};
  struct stat second {};
  return ::stat(first_sys_path.c_str(), &first) == 0 && ::stat(second_sys_path.c_str(), &second) == 0 &&
         same(first, second);
}

bool is_listed(const std::string& folder, std::string_view name) {
  for (const auto& entry : list_folder(folder, /*follow_link=*/true)) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace

ItemLeftAtTemporaryNameError::ItemLeftAtTemporaryNameError(const OSError& cause, std::string source_sys_path,
                                                           std::string temporary_sys_path,
                                                           std::error_code put_back_error)
    : OSError(cause.error_number(), cause.what(), cause.filename(), cause.winerror()),
      source_sys_path_(std::move(source_sys_path)),
      temporary_sys_path_(std::move(temporary_sys_path)),
      put_back_error_(put_back_error) {}

bool is_same_item(const std::string& first_sys_path, const std::string& second_sys_path) {
  const auto first = status_of(first_sys_path);
  const auto second = first ? status_of(second_sys_path) : std::nullopt;
  return first && second && same(*first, *second);
}

void rename_same_item(const std::string& source_sys_path, const std::string& destination_sys_path) {
  const auto [source_folder, source_name] = split(source_sys_path);
  const auto [destination_folder, destination_name] = split(destination_sys_path);
  // The same entry, reached through another spelling of its folder: there is nothing to rename.
  if (source_name == destination_name && is_same_folder(source_folder, destination_folder)) return;

  const auto source = status_of(source_sys_path);
  if (!source) raise_os_error(ENOENT, "Cannot rename", source_sys_path);
  const std::string temporary = join_path(destination_folder, temporary_name(".quarn-move"));
  rename_no_replace(source_sys_path, temporary);
  try {
    const auto at_destination = status_of(destination_sys_path);
    if (!at_destination) {
      // The destination was the source's own entry under another spelling; now the name is free.
      rename_no_replace(temporary, destination_sys_path);
    } else if (same(*at_destination, *source)) {
      // A second name of the item: it stays, and the source's name (now the temporary one) goes.
      if (::unlink(temporary.c_str()) != 0) raise_last_os_error("Cannot remove", temporary);
    } else {
      raise_os_error(EEXIST, "Cannot rename", destination_sys_path);
    }
  } catch (const OSError& error) {
    if (::rename(temporary.c_str(), source_sys_path.c_str()) != 0) {
      throw ItemLeftAtTemporaryNameError(error, source_sys_path, temporary,
                                         std::error_code(errno, std::generic_category()));
    }
    throw;
  } catch (...) {
    // Nothing to add to an error that is not the system's: the item goes back if it can.
    [[maybe_unused]] const int put_back = ::rename(temporary.c_str(), source_sys_path.c_str());
    throw;
  }

  const auto moved = status_of(destination_sys_path);
  if (!moved || !same(*moved, *source)) raise_os_error(EIO, "The item is not at its new name", destination_sys_path);
  // Found under its old spelling too: on a case-insensitive volume that is the new entry, unless the
  // folder still lists the old name exactly.
  if (const auto left = status_of(source_sys_path);
      left && same(*left, *source) && is_listed(source_folder, source_name))
    raise_os_error(EIO, "The item keeps its old name", source_sys_path);
}

}  // namespace quarn::os
