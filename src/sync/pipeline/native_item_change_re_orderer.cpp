/*
 * Tests each incoming change against the shadow and either parks it in blocked_ or applies it to
 * the shadow and hands it out with its path, old state and location flag. New arrivals and
 * expiries both feed release_with_unblocked, which adds one change to the result and then retries
 * what that release freed. A change that has just been blocked may close a circle of waits, which
 * a temporary rename opens. The executor's write-backs alter the shadow and the waiting changes
 * directly and release nothing themselves.
 */
#include "sync/pipeline/native_item_change_re_orderer.h"

#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/pipeline/change_tracking.h"

namespace quarn {

namespace {

std::uint64_t seed_of(const ReordererOptions& options) {
  if (options.random_seed) return *options.random_seed;
  // A call to random_device yields 32 bits, so two calls fill the seed. The cast comes before the
  // shift because shifting a 32-bit value by 32 is undefined.
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

NativeItemChangeReOrderer::NativeItemChangeReOrderer(std::string adapter_id, FSShadow shadow,
                                                     ReordererOptions options)
    : adapter_id_(std::move(adapter_id)),
      shadow_(std::move(shadow)),
      blocked_(options.buffer_wait_time, options.clock),
      clock_(options.clock ? options.clock : std::function<double()>(monotonic_counter)),
      random_(seed_of(options)),
      delete_takes_descendants_(options.delete_takes_descendants) {}

std::vector<ItemChangeTuple> NativeItemChangeReOrderer::ordered_changes(const NativeItemChangePtr& item_change) {
  const NativeID native_id = item_change->new_native_state()->native_id();
  // A waiting change of the same item is dropped before the new one is tried, and its tracking is
  // ended here because it will not reach the differ, which would otherwise end it.
  if (std::optional<BlockedNativeItemChange> superseded = blocked_.discard(native_id)) {
    const NativeItemChange& old_change = *superseded->native_item_change;
    QLOG_DEBUG("Superseded blocked native item change: {}", old_change.to_string());
    end_change_tracking(adapter_id_, old_change.tracking_number(), *old_change.new_native_state(),
                        ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
  }
  std::vector<ItemChangeTuple> released;
  // The descendants' deletes must reach the shadow before try_change tests the folder's own
  // delete, so that the folder is empty by then.
  if (delete_takes_descendants_ && item_change->new_native_state()->deleted()) {
    release_deletes_of_descendants(*item_change, released);
  }
  std::optional<ItemChangeTuple> first = try_change(item_change);
  // Only a change that was just blocked can close a circle. Example: A holds "x", B holds "y", and
  // they swap. A's change to "y" waits for B; B's change to "x" then waits for A. If B is moved to
  // a temporary name, "y" is free, A's change passes, "x" is free, and B's change passes: three
  // tuples, the temporary move first.
  if (!first) first = handle_any_circular_dependencies();
  if (first) release_with_unblocked(std::move(*first), released);
  return released;
}

std::vector<ItemChangeTuple> NativeItemChangeReOrderer::release_expired_item_changes() {
  std::vector<ItemChangeTuple> released;
  const double now = clock_();
  // The time is read once, so the whole loop works against one moment. Each round also releases
  // what the expired change was holding up, so those changes get the normal test before the next
  // expired one is popped.
  while (std::optional<BlockedNativeItemChange> expired = blocked_.pop_expired(now)) {
    QLOG_WARNING("{:>}: Releasing expired blocked ({:>}) native item change: {}. It could become a problem item",
                 get_adapter_name(adapter_id_), expired->blocking_inconsistency.type_name, expired->to_string());
    release_with_unblocked(make_ordered_item_change_tuple(expired->native_item_change), released);
  }
  // A change rewritten by an executor's write-back waits unblocked; it gets its try here too, so it
  // does not depend on some later change arriving.
  if (std::optional<ItemChangeTuple> next = retry_unblocked_native_item_changes()) {
    release_with_unblocked(std::move(*next), released);
  }
  return released;
}

std::optional<double> NativeItemChangeReOrderer::earliest_expiration_time() const {
  if (blocked_.unblocked_count() > 0) return clock_();  // tried at the next flush
  return blocked_.earliest_expiration_time();
}

void NativeItemChangeReOrderer::add_new_native_state(const NativeStatePtr& native_state) {
  const NativeID native_id = native_state->native_id();
  quarn_verify<ValueError>().false_(shadow_.contains(native_id) || blocked_.contains(native_id),
                                    "Cannot add existing native_state to the reorderer");
  // The item exists again. A mark left behind would make modify_native_state skip the shadow
  // quietly if the item later left it by an ordinary delete.
  deleted_with_folder_.erase(native_id);
  shadow_.update_with_native_state(native_state);
}

void NativeItemChangeReOrderer::modify_native_state(const NativeID& native_id,
                                                    const NativeStateChanges& updated_fields) {
  if (!shadow_.contains(native_id) && deleted_with_folder_.contains(native_id)) {
    QLOG_DEBUG("{:>}: {} was deleted with its folder before this change to it was written back",
               get_adapter_name(adapter_id_), to_string(native_id));
  } else {
    shadow_.modify_native_state(native_id, updated_fields);
  }
  // Runs in both cases, since a change can wait for an item the shadow does not hold. It is not
  // reached when the shadow's modification throws, so the waiting change then keeps its old
  // fields.
  blocked_.modify_and_unblock(native_id, updated_fields);
}

std::optional<ItemChangeTuple> NativeItemChangeReOrderer::try_change(const NativeItemChangePtr& change) {
  // On a conflict the shadow stays untouched and the change is stored together with its reason, so
  // an empty result means "waiting", not "lost".
  if (std::optional<ShadowConflict> conflict = shadow_.check_consistency_with_shadow(*change->new_native_state())) {
    blocked_.block(change, std::move(*conflict));
    return std::nullopt;
  }
  return make_ordered_item_change_tuple(change);
}

ItemChangeTuple NativeItemChangeReOrderer::make_ordered_item_change_tuple(const NativeItemChangePtr& change) {
  NativeStatePtr new_state = change->new_native_state();
  // The ancestors' syncability, nearest first, as far as the shadow's tree goes.
  if (std::optional<SyncabilityValue> own = new_state->syncability()) {
    std::vector<NativeStatePtr> ancestors;
    shadow_.walk_up_to_root(*new_state, ancestors);
    SyncabilityValue joined = *own;
    for (const NativeStatePtr& ancestor : ancestors) {
      if (std::optional<SyncabilityValue> theirs = ancestor->syncability()) joined = ItemSyncability::merge(joined, *theirs);
    }
    // A merge that keeps the kind but alters the reason also counts, because the differ reports
    // the reason. The state is copied rather than edited, as the monitor holds the same object,
    // and the copy is set on the change so that the differ sees the joined value.
    if (!(joined == *own) || joined.reason() != own->reason()) {
      new_state = new_state->copy_with_changes(NativeStateChanges{.syncability = joined});
      change->set_new_native_state(new_state);
    }
  }
  ItemChangeTuple tuple{change, shadow_.find_path_for_native_state(*new_state), false};
  // The old state has to be read before the update below replaces it. It is null for an item the
  // shadow does not hold, which the differ takes as a new item.
  change->set_old_native_state(shadow_.get_native_state(new_state->native_id()));
  if (!new_state->deleted()) deleted_with_folder_.erase(new_state->native_id());
  shadow_.update_with_native_state(new_state);
  // Asked after the update, so that the answer counts the item at its new place.
  tuple.new_native_state_shares_location = shadow_.shares_location(*new_state);
  return tuple;
}

std::optional<ItemChangeTuple> NativeItemChangeReOrderer::retry_unblocked_native_item_changes() {
  // A change that fails again is blocked anew by try_change with its current conflict. It thereby
  // leaves the unblocked ones, which lets the loop end.
  while (std::optional<BlockedNativeItemChange> waiting = blocked_.pop_most_recently_unblocked()) {
    if (std::optional<ItemChangeTuple> tuple = try_change(waiting->native_item_change)) return tuple;
  }
  return std::nullopt;
}

void NativeItemChangeReOrderer::release_with_unblocked(ItemChangeTuple first, std::vector<ItemChangeTuple>& released) {
  std::optional<ItemChangeTuple> next(std::move(first));
  while (next) {
    // The id is copied out first, because the move below empties the tuple's pointer.
    const NativeID native_id = next->native_item_change->new_native_state()->native_id();
    released.push_back(std::move(*next));
    blocked_.unblock(native_id);
    next = retry_unblocked_native_item_changes();
  }
}

void NativeItemChangeReOrderer::release_deletes_of_descendants(const NativeItemChange& folder_delete,
                                                               std::vector<ItemChangeTuple>& released) {
  const NativeID folder_id = folder_delete.new_native_state()->native_id();
  // Pre-order, then reversed: every item comes after all of its descendants.
  std::vector<NativeStatePtr> descendants;
  // The list is complete before the first release, since releases change the tree being walked.
  // Example: folder F holds file a and folder G, and G holds b. The walk gives a, G, b, and the
  // deletes go out as b, G, a, then F.
  std::vector<NativeID> folders{folder_id};
  while (!folders.empty()) {
    const NativeID parent = std::move(folders.back());
    folders.pop_back();
    for (const NativeStatePtr& child : shadow_.children(parent)) {
      descendants.push_back(child);
      if (!child->is_file()) folders.push_back(child->native_id());
    }
  }
  if (descendants.empty()) return;
  QLOG_INFO("{:>}: The delete of {} takes the {} items below it", get_adapter_name(adapter_id_), to_string(folder_id),
            descendants.size());
  ItemStatusTracker& tracker = ItemStatusTracker::get_shared_instance();
  for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
    const NativeID native_id = (*it)->native_id();
    if (std::optional<BlockedNativeItemChange> superseded = blocked_.discard(native_id)) {
      const NativeItemChange& old_change = *superseded->native_item_change;
      end_change_tracking(adapter_id_, old_change.tracking_number(), *old_change.new_native_state(),
                          ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
    }
    auto change =
        std::make_shared<NativeItemChange>((*it)->copy_with_changes(NativeStateChanges{.is_deleted = true}),
                                           NativeItemChangeOptions{.analytics_time = folder_delete.analytics_time()});
    // Tracked from here to the end of its delete, like every change the monitor passes on.
    tracker.start_tracking(change->tracking_number(), native_id, adapter_id_);
    // The mark survives the release below, which clears it only for states that are not deleted.
    // No consistency test is made there; the reversed order has already removed the item's own
    // children.
    deleted_with_folder_.insert(native_id);
    release_with_unblocked(make_ordered_item_change_tuple(change), released);
  }
}

std::optional<ItemChangeTuple> NativeItemChangeReOrderer::handle_any_circular_dependencies() {
  for (const NativeID& blocking_native_id : blocked_.get_location_blocking_native_ids_involved_in_circular_dependencies()) {
    // One move is enough for a call: its release retries the waiting changes. A candidate that
    // cannot be moved gives way to the next.
    if (std::optional<ItemChangeTuple> moved = handle_circular_dependency(blocking_native_id)) return moved;
  }
  return std::nullopt;
}

std::optional<ItemChangeTuple> NativeItemChangeReOrderer::handle_circular_dependency(const NativeID& blocking_native_id) {
  const NativeStatePtr state = shadow_.get_native_state(blocking_native_id);
  if (!state) return std::nullopt;
  for (;;) {
    // Only the name differs, so the item stays in its folder. Its own waiting change remains
    // blocked and later takes it to its real name.
    NativeStatePtr temporary = state->copy_with_changes(NativeStateChanges{.name = temporary_name(state->name())});
    std::optional<ShadowConflict> conflict = shadow_.check_consistency_with_shadow(*temporary);
    if (!conflict) {
      auto change = std::make_shared<NativeItemChange>(std::move(temporary));
      // Tracked from here to the end of its move, like every change the monitor passes on.
      ItemStatusTracker::get_shared_instance().start_tracking(change->tracking_number(), blocking_native_id,
                                                              adapter_id_);
      QLOG_INFO("Moving {} to a temporary name to break a circular wait", to_string(blocking_native_id));
      return make_ordered_item_change_tuple(change);
    }
    // Another random name helps only when this one was taken. Any other conflict would return with
    // every name, so the loop gives up instead of spinning.
    if (conflict->type_name != "LocationOccupied") return std::nullopt;
  }
}

std::string NativeItemChangeReOrderer::temporary_name(const std::string& name) {
  // The draws are separate statements because the evaluation order of function arguments is
  // unspecified; this way a fixed seed gives the same names with every compiler.
  const std::uint64_t high = random_();
  const std::uint64_t low = random_();
  return get_temporary_name(name, high, low);
}

}  // namespace quarn
