// Conflict copies of items: the conflict-copy name of a path ("report (Ann).doc", "report (Ann 2).doc",
// ...), the previous copy with the same contents, and moving an item aside to its conflict name.
//
// The name functions ask the file system only through the `PathProbe` they are given (by default the
// local one) and the sync root only through their parameter, so that they can be used without a disk
// or preferences; the forms without a sync-root parameter ask `util/sync_root` (an AssertionError
// naming the preference SYNC_DIRECTORY_PATH while it is not set). Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/item_type.h"
#include "util/native_id.h"
#include "util/path_probe.h"

namespace quarn {

// The conflict-copy path of an item: "report (Ann).doc", then "report (Ann 2).doc", ... The first
// one `probe` finds free, or, with a starting index, the one numbered after it without asking the
// probe. A path that is already a conflict copy with this suffix counts on from its own number. Only
// the last component of the path is read as a conflict-copy name; folders have no extension.
// `item_type` must be an ItemType and `suffix` not empty (assertions).
std::string get_conflict_name(const std::string& sys_path, ItemType item_type, std::string_view suffix,
                              std::optional<int> starting_index = std::nullopt,
                              const PathProbe& probe = local_path_probe());

// For a numbered conflict copy of a file (paths relative to the sync root), the copy numbered one
// lower (no number for copy 2), when it is a regular file, is not the source itself (compared as
// normalised full paths) and has the source's SHA-1: its relative path. Otherwise no value. Full
// paths are made as `get_sys_path_from_relative_path` makes them (errors of that pass on).
std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id);
std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id,
    const std::string& sync_root_sys_path, const PathProbe& probe);

// Renames the item to its first free conflict name for `suffix` (never replacing another item),
// logs "Renaming {} to {}" at info and returns the new path. Failures propagate as file-system
// errors.
std::string move_aside_path(const std::string& sys_path, ItemType item_type, std::string_view suffix);

}  // namespace quarn
