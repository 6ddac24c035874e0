// The program's file utilities over the local file system: the single-instance lock file, item
// look-ups by path, conflict-copy names on disk, paths relative to the sync root and virtual paths,
// moving an item aside and the on-disk spelling of a path. It also hands on the platform's
// `set_timestamps`, `refresh_path` and `refresh_all_paths` and the library's
// `windows_pretty_print_extended_sys_path`.
//
// The sync root is the one `util/sync_root` gives (the preference SYNC_DIRECTORY_PATH); the functions
// that need it fail with an AssertionError naming that preference while it is not set. Every look-up opens its own view of
// the item's parent folder and keeps nothing: any thread may call these functions. The lock file is
// taken once, by the start-up code; its state is guarded by an internal mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/file_utils.h"
#include "sync/core/native_id.h"
#include "util/sync_root.h"
#include "util/win/win_file_utils.h"

namespace quarn {

// ---- The single-instance lock ------------------------------------------------------------------

// The lock file: "." + client.app_name + " running" in the application data folder (made when
// missing), beside the databases it guards, whatever the session's environment: a process started
// with XDG_RUNTIME_DIR and one started without it (ssh, cron) meet the same lock. Per user, so that
// no other user can hold it.
std::string get_application_lock_file_sys_path();

// True when this process now holds the single-instance lock (also when it held it already). The
// file is opened with O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode 0600, and locked with
// flock(LOCK_EX | LOCK_NB); it stays open for the life of the process, so the lock ends with the
// process however it ends, and the file is removed at an orderly exit. A file that cannot be opened
// logs a warning and gives false; another process holding the lock gives false.
bool get_application_file_lock();

// Removes the lock file and gives the lock up (what the orderly exit does). Nothing when this
// process does not hold it.
void release_application_file_lock();

// ---- Items by path -----------------------------------------------------------------------------
// Each asks a local file system rooted at the item's parent folder; a trailing separator is
// ignored. A missing item (or parent) gives no value (false for the two questions); other failures
// propagate as file-system errors.

std::optional<std::uint64_t> get_inode(const std::string& sys_path);
// The creation (birth) time in seconds since the epoch, UTC.
std::optional<double> get_creation_time(const std::string& sys_path);
std::optional<LocalNativeID> get_native_id(const std::string& sys_path);
bool get_is_directory(const std::string& sys_path);
bool get_is_package(const std::string& sys_path);

// The native id of an item inside the sync root, or no value: a path outside the sync root gives no
// value; a failure logs the warning "Cannot get native id for path: {} due to exception: {}" and
// gives no value.
std::optional<LocalNativeID> get_safe_native_id(const std::string& sys_path);

// ---- The sync root -----------------------------------------------------------------------------

// Whether `sys_path` is `folder_sys_path` itself or lies below it, compared component by component
// after lexical normalisation ("/home/u/Quarn Sync Backup/x" is not below "/home/u/Quarn Sync").
bool is_sys_path_at_or_below(std::string_view sys_path, std::string_view folder_sys_path);

// The full path of a path relative to the sync root (leaving the root is refused with FSPathError).
std::string get_sys_path_from_relative_path(std::string_view path);

// The path with each platform separator replaced by "/".
std::string get_path_from_vpath(std::string_view vpath);
// Separator + the sync root folder's base name + separator + the path (relative to the sync root,
// with or without its leading "/") with each "/" replaced by the platform separator.
std::string get_vpath_from_path(std::string_view path);

// ---- Conflict copies ---------------------------------------------------------------------------

// The conflict-copy path of an item: "report (Ann).doc", then "report (Ann 2).doc", ... The first
// free one on disk, or, with a starting index, the one numbered after it without looking at the
// disk. A path that is already a conflict copy with this suffix counts on from its own number. Only
// the last component of the path is read as a conflict-copy name; folders have no extension.
// `item_type` must be an ItemType and `suffix` not empty (assertions).
std::string get_conflict_name(const std::string& sys_path, ItemType item_type, std::string_view suffix,
                              std::optional<int> starting_index = std::nullopt);

// For a numbered conflict copy of a file (paths relative to the sync root), the copy numbered one
// lower (no number for copy 2), when it exists, is not the source itself and has the source's SHA-1:
// its relative path. Otherwise no value.
std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id);

// Renames the item to its first free conflict name for `suffix` (never replacing another item),
// logs "Renaming {} to {}" at info and returns the new path. Failures propagate as file-system
// errors.
std::string move_aside_path(const std::string& sys_path, ItemType item_type, std::string_view suffix);

// ---- Spelling on disk --------------------------------------------------------------------------

// The existing path that equals `sys_path` without regard to case, as spelled on disk; among
// several, the one closest in case; with an inode, only one with that inode. No value when none.
std::optional<std::string> get_case_aware_sys_path(const std::string& sys_path,
                                                   std::optional<std::uint64_t> inode = std::nullopt);

}  // namespace quarn
