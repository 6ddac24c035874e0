/*
 * Builds file information records from item statuses and carries out the sync engine's per-item
 * operations. Single lookups, folder listings and the identity check of a move share one record
 * builder, so the native ids they yield can be compared with each other. Methods that take a
 * rooted path turn it into a system path first, and those that call the operating system directly
 * do so inside the error conversion, which is given the operation's name and that path. Nothing is
 * cached between calls.
 */
#include "platform/os_fs_ext/os_fs_ext.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "log/log.h"
#include "os/file_status.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "platform/same_item_rename.h"
#include "util/fs_errors.h"
#include "util/item_type.h"
#include "util/win/win_file_utils.h"

namespace quarn {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The last component of a path.
std::string_view name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b/" gives "b". The root "/" keeps its one slash and
  // gives an empty name.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FSItemAttributes attributes_of(const os::FileStatus& status, std::string_view name_or_path) {
  FSItemAttributes attributes;
  const std::string_view name = name_of(name_or_path);
  // The two tests keep the names "." and ".." from counting as hidden.
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes.insert(FSItemAttribute::HIDDEN);
  if (status.is_symbolic_link()) attributes.insert(FSItemAttribute::ALIAS_OR_SYMBOLIC_LINK);
  if (!status.is_directory() && status.link_count > 1) attributes.insert(FSItemAttribute::HARD_LINK);
  if (status.is_special_file()) attributes.insert(FSItemAttribute::SYSTEM);
  return attributes;
}

// The creation time: the birth time, or the modification time where there is none.
os::FileTime creation_time_of(const os::FileStatus& status) {
  return status.birth_time.value_or(status.modification_time);
}

[[noreturn]] void raise_not_found(std::string path, const char* msg) {
  throw FSResourceNotFoundError(FSErrorInfo{.msg = msg, .path = std::move(path), .opname = "move"});
}

}  // namespace

// For single records: reads the setting itself and passes it to the longer form. The folder
// listing calls the longer form directly, to avoid a read for each child.
FileInfo file_info_from_status(const os::FileStatus& status, std::string_view name_or_path, bool include_attributes) {
  // Only files' ids can hold the time: a folder's record never reads the setting.
  const bool holds_time = !status.is_directory() && status.birth_time && local_native_ids_hold_creation_time();
  return file_info_from_status(status, name_or_path, include_attributes, holds_time);
}

FileInfo file_info_from_status(const os::FileStatus& status, std::string_view name_or_path, bool include_attributes,
                               bool file_ids_hold_creation_time) {
  FileInfo info;
  info.inode = status.inode;
  info.is_directory = status.is_directory();
  info.size = info.is_directory ? 0 : static_cast<std::int64_t>(status.size);
  info.creation_time = creation_time_of(status).ticks_100ns();
  // A file copied with its old time stamp can be modified "before" it was created. With a
  // modification time of 50,000,000 ticks and a creation time of 80,000,000, the record says
  // 80,000,000. Without a birth time both values are equal and the maximum changes nothing.
  info.modification_time = info.is_directory ? 0 : std::max(status.modification_time.ticks_100ns(), info.creation_time);
  int type = info.is_directory ? NativeItemType::FOLDER : NativeItemType::FILE;
  // The birth time is passed on only when there is one. The record's creation time may be the
  // modification time standing in for it, and an id holding that would change with each edit.
  info.native_id =
      build_local_native_id(status.inode, type,
                            status.birth_time ? std::optional<std::int64_t>(info.creation_time) : std::nullopt,
                            file_ids_hold_creation_time);
  if (include_attributes) info.attributes = attributes_of(status, name_or_path);
  return info;
}

OSFSExt::OSFSExt(std::shared_ptr<const OSFS> osfs, Hooks hooks) : osfs_(std::move(osfs)), hooks_(std::move(hooks)) {}

FileInfo OSFSExt::get_file_info_from_path(std::string_view path, bool include_attributes) const {
  std::string sys_path = osfs_->get_sys_path(path);
  return quarn_convert_os_errors("get_file_info_from_path", sys_path, [&] {
    // Linux has no sharing or lock violations to wait out: the first failure is the last one.
    constexpr int retries = 0;
    // The failure is caught only to be logged; the rethrow hands it to the conversion around this
    // block.
    try {
      return file_info_from_status(os::get_file_status(sys_path), sys_path, include_attributes);
    } catch (const os::OSError& error) {
      QLOG_INFO(
          "Could not retrieve file info after {} retries on path={}, (exception={}).  This can happen for a number of "
          "innocuous reasons",
          retries, sys_path, error.what());
      throw;
    }
  });
}

std::vector<FolderEntryFileInfo> OSFSExt::get_folder_file_infos(std::string_view path, bool include_attributes) const {
  std::string sys_path = osfs_->get_sys_path(path);
  return quarn_convert_os_errors("get_folder_file_infos", sys_path, [&] {
    std::vector<os::FolderEntryStatus> entries = os::list_folder_status(sys_path);
    std::optional<bool> file_ids_hold_creation_time;  // read once, when the first record needs it
    std::vector<FolderEntryFileInfo> infos;
    infos.reserve(entries.size());
    for (os::FolderEntryStatus& entry : entries) {
      // A folder with nothing but subfolders never reads the setting, and all files of one listing
      // use the same value, so their ids are built alike.
      if (!file_ids_hold_creation_time && !entry.status.is_directory() && entry.status.birth_time) {
        file_ids_hold_creation_time = local_native_ids_hold_creation_time();
      }
      // The value is still empty only if no file with a birth time has come up so far. This entry
      // is then a folder or has no birth time, for which the shorter form would pass false as
      // well.
      FileInfo info = file_info_from_status(entry.status, entry.name, include_attributes,
                                            file_ids_hold_creation_time.value_or(false));
      // The name is moved out only now, because the record builder above reads it through a view.
      infos.push_back(FolderEntryFileInfo{std::move(entry.name), std::move(info)});
    }
    return infos;
  });
}

// Checks the parent, the source and the destination in that order, so when several are wrong the
// first one decides the error. The checks choose the error and the way of renaming; the guard
// against overwriting is the rename itself.
void OSFSExt::move(std::string_view source_path, std::string_view destination_path) const {
  std::string source = osfs_->get_sys_path(source_path);
  std::string destination = osfs_->get_sys_path(destination_path);
  quarn_convert_os_errors("move", source, [&] {
    std::string parent = std::filesystem::path(destination).parent_path().string();
    // access follows links, so a parent that is a link to an existing folder is accepted, while a
    // dangling link counts as missing.
    if (::access(parent.c_str(), F_OK) != 0)
      raise_not_found(parent, "%(path)s, the parent of the destination, does not exist");
    auto source_status = os::find_file_status(source);
    if (!source_status) raise_not_found(source, "%(path)s, the source, does not exist");
    bool same_item = false;
    if (auto destination_status = os::find_file_status(destination)) {
      // Identity is decided by the whole native id, not by the path, so two spellings or two hard
      // links of one item compare equal. Both ids come from the same builder and leave the
      // attributes out.
      auto source_id = file_info_from_status(*source_status, source, false).native_id;
      auto destination_id = file_info_from_status(*destination_status, destination, false).native_id;
      if (source_id != destination_id) {
        throw FSDestinationExistsError(FSErrorInfo{.path = destination, .opname = "move"});
      }
      same_item = true;  // one item under two names, such as another spelling on a case-insensitive volume
    }
    // At this point a test can create an item at the destination after the check has found none,
    // and so reach the refusal in the rename below.
    if (hooks_.before_rename) hooks_.before_rename();
    if (same_item) {
      // rename(2) between two names of one item succeeds and changes nothing.
      rename_same_item(source, destination);
    } else {
      // Never a plain rename: it would silently replace an item created at the destination since
      // the check above.
      os::rename_no_replace(source, destination);
    }
  });
}

void OSFSExt::copy(const LocalNativeID& native_id, std::string_view source_path,
                   std::string_view destination_path) const {
  // The kind comes from the id the caller holds; the source is not examined here to find out what
  // it is now.
  if (native_id.native_item_type == NativeItemType::FILE) {
    osfs_->copy(source_path, destination_path);
  } else {
    osfs_->copy_tree(source_path, destination_path);
  }
}

void OSFSExt::set_timestamps(const std::string& sys_path, std::int64_t content_created_at,
                             std::int64_t content_updated_at) const {
  // The qualified name selects the free function. Without it the call would find this method again
  // and recurse without end. The path is already absolute and is not converted.
  quarn::set_timestamps(sys_path, content_created_at, content_updated_at);
}

std::pair<std::int64_t, std::int64_t> OSFSExt::get_file_timestamps(std::string_view path) const {
  std::string sys_path = osfs_->get_sys_path(path);
  return quarn_convert_os_errors("get_file_timestamps", sys_path, [&] {
    auto status = os::get_file_status(sys_path);
    // These are the item's own times, without the adjustments of the record: a file's modification
    // time may lie before its creation time, and a folder's is not replaced by 0.
    return std::pair<std::int64_t, std::int64_t>(creation_time_of(status).seconds, status.modification_time.seconds);
  });
}

std::string OSFSExt::get_long_path_from_path(const std::string& path) const {
  // A path without "~" comes back unchanged and unchecked, even when nothing exists there.
  if (path.empty() || path.find('~') == std::string::npos) return path;
  struct stat st {};
  // lstat looks at the item itself, so a link whose target is gone still counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return path;
  std::filesystem::path p(path);
  std::string last = p.filename().string();
  // Ends the recursion: either the missing component itself has a "~", or there is no parent left
  // to try, as at the root.
  if (last.find('~') != std::string::npos || !p.has_parent_path() || p.parent_path() == p) {
    raise_fs_error_for_errno("get_long_path_from_path", path, ENOENT);
  }
  // If "/data/AB~1/new.txt" is missing, "new.txt" is set aside and "/data/AB~1" is tried. If that
  // exists, the whole path is put together again; if not, its own "~" raises the error.
  return os::join_path(get_long_path_from_path(p.parent_path().string()), last);
}

bool OSFSExt::lock_file(int file_descriptor) { return os::lock_first_byte(file_descriptor); }

os::File OSFSExt::open_for_read_without_blocking_reads_or_deletes(std::string_view path) const {
  std::string sys_path = osfs_->get_sys_path(path);
  return quarn_convert_os_errors("open_for_read_without_blocking_reads_or_deletes", sys_path,
                                 [&] { return os::open_for_read_without_blocking(sys_path); });
}

}  // namespace quarn
