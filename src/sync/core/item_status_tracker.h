// The one tracker of every item's sync status: pending (in progress), a problem, ignored or synced,
// and whether a synced cloud file is locked. Its answers drive the file manager's overlay icons,
// the context menu and the problem-items list.
//
// Fed by the sync pipeline: a monitor starts tracking an item when it passes a change on
// (`start_tracking`), the queue restarts tracking when a failed event runs again and stops it when
// an event ends (`stop_tracking`: PROBLEM with the failure's reason, SYNCED with SYNCABLE), and the
// pipeline stops tracking items it ignores or refuses (IGNORED or PROBLEM with a syncability
// reason) and removes their entries (`remove_problem_and_ignored_state`).
//
// It is biased to the local side: pending state and lock state are held under local native ids
// (a cloud native id is translated to its local counterpart; one without a counterpart is not
// tracked for them). Problem and ignored entries are held per side under that side's own native id,
// and queries look at both sides of an item. An item counts as pending while any piece of work
// (tracking number) concerns it; a folder while anything below it is pending. Precedence of the
// answer: PENDING, then IGNORED, then PROBLEM, then SYNCED (a lock shows only on a synced item).
//
// With `app.enable_item_status_tracker` false every operation does nothing and `item_status`
// answers none. With `app.use_db_for_icon_overlay_notifications` set no redraw is requested. A
// redraw is requested only for an item whose overlay changes, and only while the refresher says
// that someone receives redraws (an overlay client is subscribed): otherwise not even the item's
// path is worked out.
//
// Built once by the engine assembly (`init_shared_instance`) after the monitors have initialised;
// nothing is persisted. Threads: the monitors' threads, the executors (through the queue), the
// pipeline threads, the overlay service's request threads and the UI, all at once.
//
// Locks: `tracking_lock_` (not recursive) guards the reference counter, the problem and ignored
// entries and the lock states; every operation takes it, the queries included. The pending tree
// has its own inner lock, taken only inside the tracking lock. While holding the tracking lock the
// tracker calls the translators, the ancestor and path callbacks (which take the monitors' logical
// item shadow locks) and the overlay refresher (which takes only its own short lock; the redraw
// hook it calls must not call back into the tracker). So the tracking lock comes before every
// shadow lock, never after: a caller must not hold a shadow lock (or anything that a callback
// takes) when it calls the tracker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_utils/singleton.h"
#include "sync/core/lock_state.h"
#include "sync/core/native_state.h"
#include "sync/core/pending_tree.h"
#include "sync/core/problem_and_ignored_items.h"
#include "sync/core/ref_counter.h"
#include "util/lock_rank.h"
#include "util/native_id.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

class IconOverlayRefresher;
class ItemState;
class SyncEventAPIParameters;

// What the tracker keeps of an item's final state when its tracking stops.
struct ItemTrackingState {
  NativeID native_id;
  bool is_deleted = false;
  SyncabilityValue syncability = ItemSyncability::SYNCABLE;
  // (is_lockable, lock state): lockable when the state is the cloud side's and the API parameters
  // have a lock state field; the lock state is theirs.
  std::pair<bool, std::optional<LockState>> lock_information{false, std::nullopt};

  // An item state stands as SYNCABLE; a state without a native id raises `ValueError`.
  static ItemTrackingState create(const ItemState& item_state, const SyncEventAPIParameters* api_parameters);
  static ItemTrackingState create(const NativeState& native_state, const SyncEventAPIParameters* api_parameters);
};

struct ItemStatusesInfoForNativeId {
  NativeID native_id;
  bool is_pending = false;  // the item's own work, not its descendants'
  std::vector<ProblemInstance> ignored;
  std::vector<ProblemInstance> problem;
  std::optional<LockState> lock_state;
};

struct ProblemItemInfo {
  std::optional<std::string> path;  // relative to the sync root; none when no path is found
  std::optional<LocalNativeID> local_native_id;
  std::optional<QuarnNativeID> quarn_native_id;
  std::string source_file_system;  // "Local" or "Quarn": the side the entries are held under
  std::vector<ProblemInstance> problem_reasons;  // newest first

  bool operator==(const ProblemItemInfo&) const = default;
};

// (status, lock state): an `ItemSyncStatus` value, and the lock of a synced item.
struct ItemStatusAnswer {
  int item_sync_status = 0;
  std::optional<LockState> lock_state;

  bool operator==(const ItemStatusAnswer&) const = default;
};

// The tracker's construction arguments (the engine assembly's initializer supplies them).
struct ItemStatusTrackerArguments {
  // Native id -> its local counterpart, or none.
  using NativeIdTranslator = std::function<std::optional<LocalNativeID>(const NativeID&)>;
  // Local native id -> [parent, grandparent, ..., root]; empty when the local monitor does not
  // know the item or its chain is broken.
  using AncestorIdsCallback = std::function<std::vector<LocalNativeID>(const LocalNativeID&)>;
  // (adapter id, native id) -> the path relative to the sync root, or none.
  using PathCallback = std::function<std::optional<std::string>(std::string_view adapter_id, const NativeID&)>;
  // (adapter id, native id) -> the last-sync store's path; raises `ItemNotFound` or `MissingParent`.
  using LastSyncPathCallback = std::function<std::string(std::string_view adapter_id, const NativeID&)>;
  // (adapter id, native id) -> (the counterpart's native id or none, the other adapter id).
  using OppositeTranslator =
      std::function<std::pair<std::optional<NativeID>, std::string>(std::string_view adapter_id, const NativeID&)>;

  // Every cloud native state known at start, with the cloud adapter id.
  std::vector<std::pair<NativeStatePtr, std::string>> initial_quarn_native_states;
  std::unordered_map<std::string, NativeIdTranslator> native_id_translators;  // by adapter id
  AncestorIdsCallback ancestor_ids_callback;
  std::string local_adapter_id;
  std::string quarn_adapter_id;
  PathCallback get_path_from_adapter_id_and_native_id;
  LastSyncPathCallback get_path_from_lsis_by_adapter_id_and_native_id;
  OppositeTranslator opposite_native_id_fs_adapter_translator;
  // The redraw requester; none: a new `IconOverlayRefresher`.
  std::shared_ptr<IconOverlayRefresher> icon_overlay_refresher;
  // Whole seconds since the epoch, for the time stamps of entries; none: the system clock.
  std::function<std::int64_t()> now;
};

// The items locked on the cloud side, by local native id. Not synchronised (the tracker's lock).
class LockedItems {
 public:
  LockedItems(const std::vector<std::pair<NativeStatePtr, std::string>>& initial_quarn_native_states,
              const std::unordered_map<std::string, ItemStatusTrackerArguments::NativeIdTranslator>& translators);

  void update_lock_state(const ItemTrackingState& item_tracking_state, std::string_view adapter_id);
  std::optional<LockState> get_lock_state(const LocalNativeID& native_id) const;
  void replace_native_id(const LocalNativeID& original_native_id, const LocalNativeID& new_native_id);

 private:
  std::optional<LocalNativeID> translate(const NativeID& native_id, std::string_view adapter_id) const;

  const std::unordered_map<std::string, ItemStatusTrackerArguments::NativeIdTranslator>& translators_;
  std::unordered_map<LocalNativeID, LockState> locks_;
};

class ItemStatusTracker final : public Singleton<ItemStatusTracker> {
 public:
  explicit ItemStatusTracker(ItemStatusTrackerArguments arguments);
  ~ItemStatusTracker();

  void start_tracking(const TrackingNumber& tracking_number, const NativeID& native_id, std::string_view adapter_id);
  // For a failed event that runs again: its problem entry goes, and the item is pending again.
  void restart_tracking(const TrackingNumber& tracking_number, const NativeID& native_id, std::string_view adapter_id);
  // `item_sync_status` is an `ItemSyncStatus`, `item_status_reason` an `ItemStatusReason`. The API
  // parameters say whether the lock state changed; `failure_fs_name` is the side that failed.
  void stop_tracking(const TrackingNumber& tracking_number, const ItemState& item_state, std::string_view adapter_id,
                     int item_sync_status, std::string_view item_status_reason,
                     const SyncEventAPIParameters* api_parameters = nullptr,
                     const std::optional<std::string>& failure_fs_name = std::nullopt);
  void stop_tracking(const TrackingNumber& tracking_number, const NativeState& native_state,
                     std::string_view adapter_id, int item_sync_status, std::string_view item_status_reason,
                     const SyncEventAPIParameters* api_parameters = nullptr,
                     const std::optional<std::string>& failure_fs_name = std::nullopt);
  void remove_problem_and_ignored_state(const NativeID& native_id, std::string_view adapter_id);
  void replace_native_id(const NativeID& original_native_id, const NativeID& new_native_id,
                         std::string_view adapter_id);

  // None when the tracker is off or the item has no local counterpart.
  std::optional<ItemStatusAnswer> item_status(const NativeID& native_id, std::string_view adapter_id) const;
  ItemStatusesInfoForNativeId get_all_status_info(std::string_view adapter_id, const NativeID& native_id) const;
  ItemStatusesInfoForNativeId get_all_local_status_info(const LocalNativeID& native_id) const;
  // The entries of the item on its own side, then on the other side.
  std::vector<ProblemInstance> get_all_problem_info(std::string_view adapter_id, const NativeID& native_id) const;
  std::vector<ProblemInstance> get_all_ignored_info(std::string_view adapter_id, const NativeID& native_id) const;
  // Every item with problems, no two equal.
  std::vector<ProblemItemInfo> problem_items() const;

  bool is_enabled() const { return enabled_; }
  // No piece of work is tracked on any item (what every finished engine scenario must leave).
  bool holds_no_tracking_reference() const;

 private:
  using Lock = std::unique_lock<RankedMutex>;

  void stop_tracking_state(const TrackingNumber& tracking_number, const ItemTrackingState& tracking_state,
                           std::string_view adapter_id, int item_sync_status, std::string_view item_status_reason,
                           const std::optional<std::string>& failure_fs_name);
  // `item_status_changed`: the item's overlay changes even when it was pending already.
  void start_tracking_locked(const TrackingNumber& tracking_number, const NativeID& native_id,
                             std::string_view adapter_id, bool item_status_changed);
  std::optional<LocalNativeID> translate(const NativeID& native_id, std::string_view adapter_id) const;
  std::vector<LocalNativeID> ancestors_of(const LocalNativeID& local_native_id) const;
  // Redraws the overlays of the items, unless nobody receives redraws.
  void refresh_overlays(const std::vector<LocalNativeID>& local_native_ids) const;
  std::vector<ProblemInstance> entries_of_both_sides(std::string_view adapter_id, const NativeID& native_id,
                                                     bool problems) const;
  ItemStatusesInfoForNativeId status_info_locked(std::string_view adapter_id, const NativeID& native_id) const;

  bool enabled_;
  bool refresh_overlays_;
  ItemStatusTrackerArguments arguments_;

  mutable RankedMutex tracking_lock_{LockLevel::item_status_tracker};  // guards ref_counter_, problem_and_ignored_items_, locked_items_
  RefCounter<LocalNativeID> ref_counter_;
  PendingTree<LocalNativeID> pending_tree_;  // its own lock, always inside tracking_lock_
  std::optional<ProblemAndIgnoredItems> problem_and_ignored_items_;
  std::optional<LockedItems> locked_items_;
};

}  // namespace quarn
