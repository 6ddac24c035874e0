// The changes the reorderer holds back because the tree rules of its shadow do not allow them yet,
// indexed both ways: blocked change -> the ids that block it, and blocking id -> the changes it
// blocks, so that releasing an item finds the changes it unblocks without scanning them all.
//
// A change is either blocked (it waits for the items that stand in its way) or unblocked (one of
// them was released, so it may succeed now and waits to be tried again). Every blocked change
// expires the same wait after it was blocked, so only the oldest is ever tested for expiry.
//
// Owned by the reorderer; used on the monitor thread under the pipeline lock; no lock of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/core/fs_shadow.h"
#include "sync/monitor/native_item_change.h"
#include "util/linked_hash_map.h"
#include "util/native_id.h"

namespace quarn {

struct BlockedNativeItemChange {
  NativeItemChangePtr native_item_change;
  ShadowConflict blocking_inconsistency;
  double expiration_seconds_count = 0;  // monotonic seconds

  // "native item change: {}; inconsistency: {}; expiration: {}".
  std::string to_string() const;
};

class BlockedNativeItemChangeSet {
 public:
  // `clock`: monotonic seconds (default `monotonic_counter`).
  explicit BlockedNativeItemChangeSet(double max_blocking_seconds, std::function<double()> clock = {});
  BlockedNativeItemChangeSet(const BlockedNativeItemChangeSet&) = delete;
  BlockedNativeItemChangeSet& operator=(const BlockedNativeItemChangeSet&) = delete;

  // Blocks the change (replacing any entry of its id), expiring the wait from now.
  void block(const NativeItemChangePtr& change, ShadowConflict inconsistency);
  // A blocked or unblocked change of the id.
  bool contains(const NativeID& native_id) const;
  // Forgets the change of the id, blocked or unblocked; returns it (none when there was none).
  std::optional<BlockedNativeItemChange> discard(const NativeID& native_id);
  // Every change that the id blocks becomes unblocked (at the end of the unblocked changes).
  void unblock(const NativeID& native_id);
  // The most recently unblocked change, removed; none when there is none.
  std::optional<BlockedNativeItemChange> pop_most_recently_unblocked();
  // The waiting change of the id (blocked, else unblocked), if any, gets a new state with the
  // changes and goes to the end of the unblocked changes under its (possibly changed) native id.
  void modify_and_unblock(const NativeID& native_id, const NativeStateChanges& updated_fields);

  // The oldest blocked change's expiry, or none.
  std::optional<double> earliest_expiration_time() const;
  const BlockedNativeItemChange* oldest_blocked_native_item_change() const;
  // Removes and returns the oldest blocked change when it has expired at `now`.
  std::optional<BlockedNativeItemChange> pop_expired(double now);

  // The ids to move out of the way to break a circular wait among the changes blocked on an
  // occupied location: the blocking ids of a change that lies on a cycle of "is blocked by" links;
  // nothing when there is no cycle.
  std::vector<NativeID> get_location_blocking_native_ids_involved_in_circular_dependencies() const;

  // A blocked or an unblocked change is held.
  bool empty() const { return blocked_.empty() && unblocked_.empty(); }
  std::size_t blocked_count() const { return blocked_.size(); }
  std::size_t unblocked_count() const { return unblocked_.size(); }
  // "blocked: [...]; unblocked: [...]" for the internal-state dump.
  std::string to_string() const;

 private:
  using BlockingID = std::optional<NativeID>;

  void remove_blocking_links(const NativeID& native_id);

  const double max_blocking_seconds_;
  const std::function<double()> clock_;
  LinkedHashMap<NativeID, BlockedNativeItemChange> blocked_;  // oldest first
  std::unordered_map<NativeID, std::vector<BlockingID>> blocking_ids_of_blocked_;
  // Sets in blocking order, so that unblocking (and so the order of retries) is deterministic.
  std::unordered_map<BlockingID, LinkedHashMap<NativeID, bool>> blocked_by_blocking_id_;
  LinkedHashMap<NativeID, BlockedNativeItemChange> unblocked_;  // least recently unblocked first
  LinkedHashMap<NativeID, bool> blocked_on_occupied_location_;  // a set, in blocking order
};

}  // namespace quarn
