// The file information record of one local item, and the attributes it reports.
//
// `FileInfo` is what the local native-state builders, the folder scans and the local sync
// operations know of an item: its inode, size, creation and modification times, whether it is a
// folder, its local native id and (when asked for) its attributes. Times are in 100-nanosecond
// units since 1970-01-01 UTC, the same for every run, so that the native ids that hold the
// creation time stay valid in the databases; they are never mixed with the whole seconds of
// `get_file_timestamps` / `set_timestamps`. Values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "desktop_utils/enum.h"
#include "util/native_id.h"

namespace quarn {

// What an item is besides its kind, as far as syncing cares (value = member name).
QUARN_AUTO_NAME_ENUM34(FSItemAttribute, HIDDEN, SYSTEM, TEMP, HARD_LINK, ALIAS_OR_SYMBOLIC_LINK, MAC_PACKAGE);

using FSItemAttributes = std::set<FSItemAttribute>;

struct FileInfo {
  std::uint64_t inode = 0;
  // Bytes; 0 for folders.
  std::int64_t size = 0;
  // The record's "st_ctime": the creation (birth) time. A file system that keeps no birth time
  // gives the modification time here, and the native id then holds no creation time.
  std::int64_t creation_time = 0;
  // The record's "st_mtime": for files the later of the modification and the creation time; 0 for
  // folders.
  std::int64_t modification_time = 0;
  bool is_directory = false;
  LocalNativeID native_id;
  // Present only when attributes were asked for.
  std::optional<FSItemAttributes> attributes;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

}  // namespace quarn
