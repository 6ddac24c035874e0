/*
 * Holds back changes that cannot be applied yet and decides when they may be tried again. A
 * blocked change is stored under its own id and linked from each id that blocks it; releasing one
 * blocker moves its waiting changes to the unblocked list, which is popped from its end. Blocking,
 * unblocking, modifying and expiring all go through discard, which takes an id out of every index
 * and so keeps the maps in step. A separate walk looks for changes that wait on each other in a
 * circle.
 */
#include "sync/pipeline/blocked_native_item_change_set.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"

namespace quarn {

namespace {

std::string conflict_text(const ShadowConflict& conflict) {
  std::string ids;
  for (const auto& id : conflict.blocking_native_ids) {
    if (!ids.empty()) ids += ", ";
    ids += id ? to_string(*id) : "None";
  }
  return fmt::format("{}({{{}}})", conflict.type_name, ids);
}

}  // namespace

std::string BlockedNativeItemChange::to_string() const {
  return fmt::format("native item change: {}; inconsistency: {}; expiration: {}", native_item_change->to_string(),
                     conflict_text(blocking_inconsistency), expiration_seconds_count);
}

// An empty clock falls back to monotonic_counter. The time given to pop_expired has to come from
// the same clock.
BlockedNativeItemChangeSet::BlockedNativeItemChangeSet(double max_blocking_seconds, std::function<double()> clock)
    : max_blocking_seconds_(max_blocking_seconds), clock_(clock ? std::move(clock) : std::function<double()>(monotonic_counter)) {}

void BlockedNativeItemChangeSet::block(const NativeItemChangePtr& change, ShadowConflict inconsistency) {
  const NativeID native_id = change->new_native_state()->native_id();
  // Drops the links of an earlier block of this id and makes the new entry join blocked_ at the
  // back. As the wait is fixed and the clock monotonic, the front entry is then the first to
  // expire.
  discard(native_id);
  BlockedNativeItemChange blocked{change, std::move(inconsistency), clock_() + max_blocking_seconds_};
  QLOG_DEBUG("Blocked native item change: {}", blocked.to_string());
  std::vector<BlockingID>& blocking = blocking_ids_of_blocked_[native_id];
  blocking = blocked.blocking_inconsistency.blocking_native_ids;
  // An absent id is indexed too, but unblock looks up real ids only, so a change without a real
  // blocker has to leave by expiry, discard or modification.
  for (const BlockingID& blocking_id : blocking) blocked_by_blocking_id_[blocking_id].insert_or_assign(native_id, true);
  if (blocked.blocking_inconsistency.type_name == "LocationOccupied") {
    blocked_on_occupied_location_.insert_or_assign(native_id, true);
  }
  blocked_.insert_or_assign(native_id, std::move(blocked));
}

bool BlockedNativeItemChangeSet::contains(const NativeID& native_id) const {
  return blocked_.contains(native_id) || unblocked_.contains(native_id);
}

void BlockedNativeItemChangeSet::remove_blocking_links(const NativeID& native_id) {
  auto links = blocking_ids_of_blocked_.find(native_id);
  if (links == blocking_ids_of_blocked_.end()) return;
  for (const BlockingID& blocking_id : links->second) {
    auto blocked_ids = blocked_by_blocking_id_.find(blocking_id);
    // The set may be gone already: unblock takes it out before it discards, and a blocker listed
    // twice can lose its set on the first pass.
    if (blocked_ids == blocked_by_blocking_id_.end()) continue;
    blocked_ids->second.erase(native_id);
    if (blocked_ids->second.empty()) blocked_by_blocking_id_.erase(blocked_ids);
  }
  blocking_ids_of_blocked_.erase(links);
}

std::optional<BlockedNativeItemChange> BlockedNativeItemChangeSet::discard(const NativeID& native_id) {
  std::optional<BlockedNativeItemChange> removed = blocked_.take(native_id);
  remove_blocking_links(native_id);
  blocked_on_occupied_location_.erase(native_id);
  if (std::optional<BlockedNativeItemChange> unblocked = unblocked_.take(native_id)) removed = std::move(unblocked);
  return removed;
}

void BlockedNativeItemChangeSet::unblock(const NativeID& native_id) {
  auto found = blocked_by_blocking_id_.find(BlockingID(native_id));
  if (found == blocked_by_blocking_id_.end()) return;
  // Taken out before the loop because discard edits this index and would otherwise change the set
  // being walked. discard also drops the links to other blockers: a change blocked by X and Y
  // becomes unblocked once X is released, even if Y still stands.
  LinkedHashMap<NativeID, bool> blocked_ids = std::move(found->second);
  blocked_by_blocking_id_.erase(found);
  for (const auto& [blocked_id, unused] : blocked_ids) {
    if (std::optional<BlockedNativeItemChange> change = discard(blocked_id)) {
      unblocked_.insert_or_assign(blocked_id, std::move(*change));
    }
  }
}

// If X blocks A and then B, unblock(X) appends A before B, so B is returned first.
std::optional<BlockedNativeItemChange> BlockedNativeItemChangeSet::pop_most_recently_unblocked() {
  if (unblocked_.empty()) return std::nullopt;
  return unblocked_.pop_back().second;
}

void BlockedNativeItemChangeSet::modify_and_unblock(const NativeID& native_id,
                                                    const NativeStateChanges& updated_fields) {
  std::optional<BlockedNativeItemChange> waiting = discard(native_id);
  if (!waiting) return;
  const NativeItemChangePtr& change = waiting->native_item_change;
  change->set_new_native_state(change->new_native_state()->copy_with_changes(updated_fields));
  // Read after the update, since the fields may carry another native id, and before waiting is
  // moved from, since change refers into it.
  const NativeID new_native_id = change->new_native_state()->native_id();
  unblocked_.move_to_back(new_native_id, std::move(*waiting));
}

std::optional<double> BlockedNativeItemChangeSet::earliest_expiration_time() const {
  if (blocked_.empty()) return std::nullopt;
  return blocked_.front().second.expiration_seconds_count;
}

const BlockedNativeItemChange* BlockedNativeItemChangeSet::oldest_blocked_native_item_change() const {
  return blocked_.empty() ? nullptr : &blocked_.front().second;
}

std::optional<BlockedNativeItemChange> BlockedNativeItemChangeSet::pop_expired(double now) {
  // A change blocked at 100 with a wait of 5 expires at 105: at 104 nothing is returned, at 105 it
  // is.
  if (blocked_.empty() || blocked_.front().second.expiration_seconds_count > now) return std::nullopt;
  const NativeID native_id = blocked_.front().first;
  return discard(native_id);
}

std::vector<NativeID> BlockedNativeItemChangeSet::get_location_blocking_native_ids_involved_in_circular_dependencies()
    const {
  // A depth-first walk of the "is blocked by" links from every change blocked on an occupied
  // location. An id met again while it is still on the walk's path closes a cycle; an id met again
  // after its own walk finished only shares a blocker, which is no cycle: moving that blocker to a
  // temporary name would leave it there, since nothing waits to move it back.
  struct Frame {
    NativeID native_id;
    const std::vector<BlockingID>* links;
    std::size_t next = 0;
  };
  std::unordered_set<NativeID> finished;
  for (const auto& [start, unused] : blocked_on_occupied_location_) {
    if (finished.contains(start)) continue;
    auto start_links = blocking_ids_of_blocked_.find(start);
    if (start_links == blocking_ids_of_blocked_.end()) continue;
    std::vector<Frame> path{Frame{start, &start_links->second}};
    std::unordered_set<NativeID> on_path{start};
    std::optional<NativeID> answer;
    while (!path.empty() && !answer) {
      Frame& top = path.back();
      if (top.next == top.links->size()) {
        finished.insert(top.native_id);
        on_path.erase(top.native_id);
        path.pop_back();
        continue;
      }
      // next advances before the push below, which may reallocate path and invalidate top; when
      // the walk comes back to this frame it goes on with the following link.
      const BlockingID& link = (*top.links)[top.next++];
      if (!link || finished.contains(*link)) continue;
      if (on_path.contains(*link)) {
        answer = *link;
        break;
      }
      auto links = blocking_ids_of_blocked_.find(*link);
      if (links == blocking_ids_of_blocked_.end()) {
        finished.insert(*link);  // not blocked: no links
        continue;
      }
      on_path.insert(*link);
      path.push_back(Frame{*link, &links->second});
    }
    if (answer) {
      // If A waits for B and B for A, a walk from A meets A again among B's links, so answer is A
      // and the result is B. Only the first cycle found is reported.
      std::vector<NativeID> blocking;
      for (const BlockingID& id : blocking_ids_of_blocked_.at(*answer)) {
        if (id) blocking.push_back(*id);
      }
      return blocking;
    }
  }
  return {};
}

std::string BlockedNativeItemChangeSet::to_string() const {
  auto list = [](const LinkedHashMap<NativeID, BlockedNativeItemChange>& changes) {
    std::string text;
    for (const auto& [id, change] : changes) {
      if (!text.empty()) text += ", ";
      text += "(" + change.to_string() + ")";
    }
    return text;
  };
  return fmt::format("blocked: [{}]; unblocked: [{}]", list(blocked_), list(unblocked_));
}

}  // namespace quarn
