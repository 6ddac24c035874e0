// Look-ups of one item by its full path: its inode, creation time, native id, and whether it is a
// folder or a package.
//
// Each asks a local file system rooted at the item's parent folder; a trailing separator is
// ignored. A missing item (or parent) gives no value (false for the two questions); other failures
// propagate as file-system errors. Every look-up opens its own view of the parent folder and keeps
// nothing: any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/native_id.h"

namespace quarn {

std::optional<std::uint64_t> get_inode(const std::string& sys_path);
// The creation (birth) time in seconds since the epoch, UTC.
std::optional<double> get_creation_time(const std::string& sys_path);
std::optional<LocalNativeID> get_native_id(const std::string& sys_path);
bool get_is_directory(const std::string& sys_path);
bool get_is_package(const std::string& sys_path);

// The native id of an item inside the sync root, or no value: a path outside the sync root gives no
// value; a failure logs the warning "Cannot get native id for path: {} due to exception: {}" and
// gives no value. The sync root is the one `util/sync_root` gives (an AssertionError naming the
// preference SYNC_DIRECTORY_PATH while it is not set).
std::optional<LocalNativeID> get_safe_native_id(const std::string& sys_path);

}  // namespace quarn
