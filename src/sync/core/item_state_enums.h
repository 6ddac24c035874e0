// Small enumerations that travel with item states (value = name as text), and the version-mismatch
// classification of a cloud move. Constants and a pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "util/native_id.h"

namespace quarn {

// Whether an unsyncable item appeared or disappeared (native-state differ).
QUARN_ENUM(UnsyncableTransition, std::string_view, CREATED, DELETED);

// Direction asked for by the framework's network-activity query.
QUARN_ENUM(NetworkActivityType, std::string_view, UPLOADS, DOWNLOADS);

// A local item turned between a package and a plain folder.
QUARN_ENUM(PackageFolderTransition, std::string_view, PACKAGE_TO_FOLDER, FOLDER_TO_PACKAGE);

// Which part of a move-with-rename met a version mismatch on the cloud side.
struct MoveVersionMismatchType {
  QUARN_ENUM_MEMBERS(std::string_view, FULL, RENAME_ONLY, MOVE_ONLY, NONE)

  static std::string_view get_version_mismatch_type(bool doing_move, bool doing_rename,
                                                    const std::optional<ItemID>& old_parent_item_id,
                                                    const std::optional<std::string>& old_name,
                                                    const std::optional<ItemID>& current_parent_item_id,
                                                    const std::optional<std::string>& current_name);
};

}  // namespace quarn
