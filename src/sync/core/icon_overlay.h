// The overlay icon the file manager shows on an item of the sync folder, and the vocabulary the
// shell's overlay components share with the program.
//
// - `SyncIconOverlay`: the integers the overlay components draw by: Synced 0, Pending 1, Problem 2,
//   NoOverlay 3, Locked 4 (by the signed-in user), LockedByOther 5.
// - `LockOwner`: the item-status table's lock_owner column: NONE 0, SELF 1, OTHER 2.
// - `IconOverlayProvider`: the overlay of a full path, asked for every visible item of every file
//   manager window, so it reads one file id and makes look-ups only (no database access). It holds
//   the local adapter id, a look-up into the local monitor's logical item shadow, the signed-in
//   user's id (read once, at construction) and the item status tracker (which must outlive it).
//   The overlay service's request threads call it while the engine runs; it takes the shadow's
//   lock and then, separately, the tracker's, never both at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop_utils/enum.h"
#include "util/native_id.h"

namespace quarn {

class ItemStatusTracker;

struct SyncIconOverlay {
  QUARN_ENUM_MEMBERS(int, (Synced, 0), (Pending, 1), (Problem, 2), (NoOverlay, 3), (Locked, 4), (LockedByOther, 5))
};

struct LockOwner {
  QUARN_ENUM_MEMBERS(int, (NONE, 0), (SELF, 1), (OTHER, 2))
};

class IconOverlayProvider {
 public:
  // Whether the local monitor's shadow holds a native id (`contains_native_id` of its logical
  // item shadow).
  using ShadowContains = std::function<bool(const NativeID&)>;

  // `user_id`: none reads the preference USER_ID. With `app.use_item_status_tracker_for_icon_overlay`
  // off the provider is built inert: every answer is NoOverlay.
  IconOverlayProvider(std::string local_adaptor_id, ShadowContains local_logical_item_shadow_contains,
                      const ItemStatusTracker& item_status_tracker, std::optional<std::string> user_id = std::nullopt);

  // The overlay of a full path: NoOverlay outside the sync folder, for an unreadable id, and for
  // ignored items; Pending for an item the local monitor has not seen yet (unless it is a folder
  // that may stay unlisted quietly); otherwise from the tracker's status and the lock's owner.
  int overlay_for_sys_path(const std::string& sys_path) const;

 private:
  std::string local_adapter_id_;
  ShadowContains shadow_contains_;
  const ItemStatusTracker& tracker_;
  std::optional<std::string> user_id_;
  bool inert_;
};

}  // namespace quarn
