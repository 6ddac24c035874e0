// Puts a side's native item changes in an order its tree allows. Scanners deliver changes in no
// guaranteed order: a file may arrive before the folder it was moved into, or two items that
// swapped names may each arrive while the other still holds the name. The reorderer keeps a private
// shadow of the side as far as changes have been released, applies a change only when the shadow's
// tree rules allow it, and otherwise holds it blocked until what it waits for has been applied,
// until a later change of the same item replaces it, or until it expires. A circular wait (items
// that want each other's location) is broken by first moving one of them to a temporary name
// ("-quarnsync-tmp-" and 30 hexadecimal digits).
//
// The private shadow is also where an item's syncability is joined with its ancestors' (an item
// inside an ignored folder is ignored too) and where the old state the differ compares against
// comes from. Its states are the same `shared_ptr<const NativeState>` objects as the monitor's.
//
// Every change that reaches it was started in the item status tracker by the monitor; a change it
// supersedes ends its tracking (sync/pipeline/change_tracking), and a temporary move starts its own.
// Checks against the shadow return results: a listing of a million items in random order costs no
// exception per blocked change.
//
// Owned by the re-ordering native event builder; used on the monitor thread under the pipeline
// lock; no lock of its own. The clock (monotonic seconds) and the random source of temporary names
// are injected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/core/fs_shadow.h"
#include "sync/monitor/native_item_change.h"
#include "sync/pipeline/blocked_native_item_change_set.h"

namespace quarn {

// One change released in order: the path of its new state in the reorderer's shadow (none when no
// path can be built) and whether that state shares its location there.
struct ItemChangeTuple {
  NativeItemChangePtr native_item_change;
  std::optional<std::string> path_to_new_native_state;
  bool new_native_state_shares_location = false;
};

struct ReordererOptions {
  // Seconds a change may stay blocked (the side's "event_filter.buffer_wait_time": 180 s on the
  // cloud side, 3 s on the local side).
  double buffer_wait_time = 3.0;
  // Monotonic seconds; default `monotonic_counter`.
  std::function<double()> clock;
  // The seed of the temporary names' random source; none: drawn from `std::random_device`.
  std::optional<std::uint64_t> random_seed;
  // A deleted folder takes the items its shadow still holds below it: their deletes are released
  // first, deepest first, and the folder's delete passes at once. The cloud side's feed reports a
  // trashed folder by one entry, never its children.
  bool delete_takes_descendants = false;
};

class NativeItemChangeReOrderer {
 public:
  NativeItemChangeReOrderer(std::string adapter_id, FSShadow shadow, ReordererOptions options = {});
  NativeItemChangeReOrderer(const NativeItemChangeReOrderer&) = delete;
  NativeItemChangeReOrderer& operator=(const NativeItemChangeReOrderer&) = delete;

  // The changes released because of this one, in release order.
  std::vector<ItemChangeTuple> ordered_changes(const NativeItemChangePtr& item_change);
  // The changes released because blocked changes expired (released without a test, so they may
  // break a tree rule in the shadow), and what their release unblocked.
  std::vector<ItemChangeTuple> release_expired_item_changes();

  bool has_work() const { return !blocked_.empty(); }
  // The oldest blocked change's expiry; now while a rewritten change waits to be tried again; none
  // when nothing waits.
  std::optional<double> earliest_expiration_time() const;
  const BlockedNativeItemChange* oldest_blocked_native_item_change() const {
    return blocked_.oldest_blocked_native_item_change();
  }

  // An item created on this side by the other side's executor. `ValueError` "Cannot add existing
  // native_state to the reorderer" when the shadow or a waiting change has its id.
  void add_new_native_state(const NativeStatePtr& native_state);
  // An item changed by the executor: the shadow's state is modified (`NativeStateDoesNotExist` when
  // the shadow lacks it) and a waiting change of it is rewritten and tried again at the next release.
  // An item whose delete went with its folder's is no longer in the shadow: the executor finished
  // its work there after the delete was seen, and the shadow stays as it is.
  void modify_native_state(const NativeID& native_id, const NativeStateChanges& updated_fields);

  const FSShadow& shadow() const { return shadow_; }
  const BlockedNativeItemChangeSet& blocked_native_item_change_set() const { return blocked_; }

 private:
  std::optional<ItemChangeTuple> try_change(const NativeItemChangePtr& change);
  ItemChangeTuple make_ordered_item_change_tuple(const NativeItemChangePtr& change);
  // Releases the first unblocked change that now passes; the others wait for the next round.
  std::optional<ItemChangeTuple> retry_unblocked_native_item_changes();
  std::optional<ItemChangeTuple> handle_any_circular_dependencies();
  std::optional<ItemChangeTuple> handle_circular_dependency(const NativeID& blocking_native_id);
  // Yields `first` and everything its release unblocks, transitively.
  void release_with_unblocked(ItemChangeTuple first, std::vector<ItemChangeTuple>& released);
  // Releases a tracked delete of every item the shadow holds below the deleted folder, each after
  // its own descendants (and with the folder's delete's time).
  void release_deletes_of_descendants(const NativeItemChange& folder_delete, std::vector<ItemChangeTuple>& released);
  std::string temporary_name(const std::string& name);

  const std::string adapter_id_;
  FSShadow shadow_;
  BlockedNativeItemChangeSet blocked_;
  std::function<double()> clock_;
  std::mt19937_64 random_;
  const bool delete_takes_descendants_;
  // The items whose deletes their folders' deletes released, until they appear again.
  std::unordered_set<NativeID> deleted_with_folder_;
};

}  // namespace quarn
