/*
 * Keeps one side's items as an in-memory tree of native states and tells whether a state would fit
 * into it. Entries sit in one vector and are addressed by position. One hash index leads from a
 * native id to its position, a second from a parent id to the head of a doubly linked list of its
 * children. A removal leaves a hole in the vector until compaction renumbers the positions.
 * Updates do not test consistency: `check_consistency_with_shadow` or its raising form is a
 * separate call, which describes a misfit as a `ShadowConflict`. Walk marks on the entries let a
 * caller ask which ids a walk has not met.
 */
#include "sync/core/fs_shadow.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

// A missing id is printed as `None`, so a state without a parent id gives "{None}".
std::string blocking_text(const BlockingNativeIDs& ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += ids[i] ? to_string(*ids[i]) : "None";
  }
  return text + "}";
}

std::optional<NativeID> optional_id(const NativeState& state) {
  return state.has_native_id() ? std::optional<NativeID>(state.native_id()) : std::nullopt;
}

}  // namespace

// The base class is initialised before the member, so the text is built from the ids before they
// are moved away.
ShadowInconsistency::ShadowInconsistency(std::string_view type_name, BlockingNativeIDs blocking_native_ids,
                                         const std::string& message)
    : std::runtime_error(message.empty() ? fmt::format("{} inconsistency caused by blocking items {}", type_name,
                                                       blocking_text(blocking_native_ids))
                                         : message),
      blocking_native_ids_(std::move(blocking_native_ids)) {}

// The order of the ids does not matter: {a, b} equals {b, a}. The message text is not compared.
bool ShadowInconsistency::operator==(const ShadowInconsistency& other) const {
  if (type_name() != other.type_name() || blocking_native_ids_.size() != other.blocking_native_ids_.size()) {
    return false;
  }
  return std::all_of(blocking_native_ids_.begin(), blocking_native_ids_.end(), [&](const auto& id) {
    return std::find(other.blocking_native_ids_.begin(), other.blocking_native_ids_.end(), id) !=
           other.blocking_native_ids_.end();
  });
}

// ---- Index plumbing

std::uint32_t FSShadow::find_position(const NativeID& native_id) const {
  // The table yields a slot, while callers need the position in `entries_` stored there. The match
  // reads the state of the entry, so an indexed position must always have a non-null state.
  const std::uint32_t slot = by_id_.find_slot(native_id_hash(native_id), [&](std::uint32_t position) {
    return entries_[position].state->native_id_is(native_id);
  });
  return slot == IndexTable::kNone ? IndexTable::kNone : by_id_.position_at(slot);
}

// The lookup goes by the parent id held in the children, so it also works when the parent itself
// has no entry.
std::uint32_t FSShadow::first_child_position(const NativeID& parent_native_id) const {
  const std::uint32_t slot = by_parent_.find_slot(native_id_hash(parent_native_id), [&](std::uint32_t position) {
    return entries_[position].state->parent_native_id_is(parent_native_id);
  });
  return slot == IndexTable::kNone ? IndexTable::kNone : by_parent_.position_at(slot);
}

template <typename Fn>
void FSShadow::for_each_child(const NativeID& parent_native_id, Fn&& fn) const {
  // The next link is read after `fn` returns, so `fn` must not add, remove or relink entries.
  for (std::uint32_t position = first_child_position(parent_native_id); position != IndexTable::kNone;
       position = entries_[position].next_sibling) {
    fn(entries_[position].state);
  }
}

// Puts the entry at the front of its parent's list. Linking position 4 and then 7 under one parent
// leaves 7 as the indexed head, with 4 as its next sibling, so children are listed latest linked
// first.
void FSShadow::link_child(std::uint32_t position) {
  const NativeState& state = *entries_[position].state;
  if (!state.has_parent_native_id()) return;
  auto parent_hash_of = [this](std::uint32_t p) { return entries_[p].state->parent_native_id_hash(); };
  const std::size_t hash = state.parent_native_id_hash();
  const std::uint32_t slot = by_parent_.find_slot(hash, [&](std::uint32_t p) {
    return entries_[p].state->parent_native_id_is(*state.parent_native_id());
  });
  Entry& entry = entries_[position];
  entry.previous_sibling = IndexTable::kNone;
  if (slot == IndexTable::kNone) {
    entry.next_sibling = IndexTable::kNone;
    by_parent_.insert(hash, position, parent_hash_of);
  } else {
    const std::uint32_t head = by_parent_.position_at(slot);
    entry.next_sibling = head;
    entries_[head].previous_sibling = position;
    // Old and new head have the same parent id and thus the same hash, so the slot can be reused
    // without a new insertion.
    by_parent_.replace_at(slot, position);
  }
}

// Must run while the entry still holds the state it was linked with, because the parent id that
// finds the list is read from that state.
void FSShadow::unlink_child(std::uint32_t position) {
  Entry& entry = entries_[position];
  const NativeState& state = *entry.state;
  if (!state.has_parent_native_id()) return;
  if (entry.previous_sibling != IndexTable::kNone) {
    entries_[entry.previous_sibling].next_sibling = entry.next_sibling;
    if (entry.next_sibling != IndexTable::kNone) entries_[entry.next_sibling].previous_sibling = entry.previous_sibling;
  } else {
    // The head of its parent's list: the slot moves to the next sibling, or is freed.
    const std::uint32_t slot =
        by_parent_.find_slot(state.parent_native_id_hash(), [&](std::uint32_t p) { return p == position; });
    // Only a list head is in the parent index, so an entry without a previous sibling must be
    // found there by its position.
    quarn_assert(slot != IndexTable::kNone, "A child list head must be indexed");
    if (entry.next_sibling != IndexTable::kNone) {
      entries_[entry.next_sibling].previous_sibling = IndexTable::kNone;
      by_parent_.replace_at(slot, entry.next_sibling);
    } else {
      by_parent_.erase_at(slot, [this](std::uint32_t p) { return entries_[p].state->parent_native_id_hash(); });
    }
  }
  entry.previous_sibling = entry.next_sibling = IndexTable::kNone;
}

void FSShadow::insert_entry(NativeStatePtr native_state) {
  // For a known id the state is swapped in place: the id index and the walk mark stay as they are,
  // so an update alone does not count as being met by the current walk.
  const std::uint32_t position = find_position(native_state->native_id());
  if (position != IndexTable::kNone) {
    // The id keeps its place in the order.
    unlink_child(position);
    // The old state had to be unlinked under its old parent before this line; the new one is
    // linked under its own, possibly different, parent.
    entries_[position].state = std::move(native_state);
    link_child(position);
    return;
  }
  // Positions are 32-bit and `kNone` is reserved as the "no entry" value. Holes count towards this
  // limit too.
  quarn_assert(entries_.size() < IndexTable::kNone - 1, "The shadow is full");
  const auto new_position = static_cast<std::uint32_t>(entries_.size());
  const std::size_t hash = native_state->native_id_hash();
  // A new entry starts with the current walk mark, so an item added during a walk is not reported
  // as unmet. The hash was taken beforehand because the state is moved here.
  entries_.push_back(Entry{.state = std::move(native_state), .walk_mark = walk_generation_});
  by_id_.insert(hash, new_position, [this](std::uint32_t p) { return entries_[p].state->native_id_hash(); });
  link_child(new_position);
  ++live_;
}

// Both indexes read the entry's state, so it is reset only after they have dropped the position.
// The compaction at the end may renumber entries, so positions obtained before this call must not
// be used afterwards.
void FSShadow::remove_position(std::uint32_t position) {
  unlink_child(position);
  const NativeState& state = *entries_[position].state;
  const std::uint32_t slot = by_id_.find_slot(state.native_id_hash(), [&](std::uint32_t p) { return p == position; });
  by_id_.erase_at(slot, [this](std::uint32_t p) { return entries_[p].state->native_id_hash(); });
  entries_[position].state.reset();
  --live_;
  compact_if_sparse();
}

void FSShadow::compact_if_sparse() {
  const std::size_t removed = entries_.size() - live_;
  // Compacts only with at least 1024 holes and at least as many holes as live entries: 1200 holes
  // with 1100 live compacts, 1200 with 1500 live does not. This spreads the cost of a full rebuild
  // over many removals.
  if (removed < 1024 || removed < live_) return;
  std::vector<Entry> kept;
  kept.reserve(live_);
  for (Entry& entry : entries_) {
    // Sibling links refer to old positions, so they are left behind and rebuilt below. The walk
    // mark is carried over, so compaction does not disturb a walk in progress.
    if (entry.state) kept.push_back(Entry{.state = std::move(entry.state), .walk_mark = entry.walk_mark});
  }
  entries_.swap(kept);
  std::vector<std::uint32_t> positions(entries_.size());
  for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i] = i;
  by_id_.rebuild(positions, [this](std::uint32_t p) { return entries_[p].state->native_id_hash(); });
  by_parent_.clear();
  // Each link goes to the front of its list, so siblings end up in descending order of position,
  // which may differ from their order before.
  for (std::uint32_t position : positions) link_child(position);
}

void FSShadow::clear() {
  entries_.clear();
  by_id_.clear();
  by_parent_.clear();
  live_ = 0;
  root_.reset();
}

// An id without an entry is ignored.
void FSShadow::mark_met(const NativeID& native_id) {
  const std::uint32_t position = find_position(native_id);
  if (position != IndexTable::kNone) entries_[position].walk_mark = walk_generation_;
}

// An entry is unmet when its mark differs from `walk_generation_`; holes are skipped.
std::vector<NativeID> FSShadow::unmet_native_ids() const {
  std::vector<NativeID> unmet;
  for (const Entry& entry : entries_) {
    if (entry.state && entry.walk_mark != walk_generation_) unmet.push_back(entry.state->native_id());
  }
  return unmet;
}

// Keeps the order of the candidates. Those that have left the shadow are skipped, as there is
// nothing left to report for them.
std::vector<NativeID> FSShadow::unmet_native_ids_among(const std::vector<NativeID>& candidates) const {
  std::vector<NativeID> unmet;
  for (const NativeID& native_id : candidates) {
    const std::uint32_t position = find_position(native_id);
    if (position != IndexTable::kNone && entries_[position].walk_mark != walk_generation_) unmet.push_back(native_id);
  }
  return unmet;
}

// Counts reserved capacity, holes included, but not the state objects the entries point to.
std::size_t FSShadow::index_memory_bytes() const {
  return entries_.capacity() * sizeof(Entry) + by_id_.memory_bytes() + by_parent_.memory_bytes();
}

// ---- Changes

void FSShadow::update_with_native_state(NativeStatePtr native_state) {
  quarn_assert(native_state != nullptr && native_state->has_native_id(), "A shadow holds states with native ids");
  if (native_state->is_root()) {
    // The first root state stays: another one with the same id is dropped here, and one with a
    // different id throws before anything is changed.
    if (root_) {
      if (!root_->same_native_id_as(*native_state)) {
        throw RootAlreadySet(fmt::format("FS Shadow cannot have two root states\n    {}\nand {}.", root_->to_string(),
                                         native_state->to_string()));
      }
      return;
    }
    root_ = native_state;
  }
  // Only the item's own entry goes. Its children stay listed under its id, and an id without an
  // entry is a no-op.
  if (native_state->deleted()) {
    const std::uint32_t position = find_position(native_state->native_id());
    if (position != IndexTable::kNone) remove_position(position);
    return;
  }
  insert_entry(std::move(native_state));
}

NativeStatePtr FSShadow::modify_native_state(const NativeID& native_id, const NativeStateChanges& updated_fields) {
  const std::uint32_t position = find_position(native_id);
  if (position == IndexTable::kNone) {
    throw NativeStateDoesNotExist(fmt::format("Native_id '{}' does NOT exist", native_id));
  }
  // The change is made on a copy, so pointers handed out earlier still show the old values.
  NativeStatePtr changed = entries_[position].state->copy_with_changes(updated_fields);
  // When the id itself changes, the update below looks up the new id and would leave the old entry
  // behind, so that is removed first. `position` may be stale after this.
  if (!changed->native_id_is(native_id)) {
    remove_position(position);
  }
  update_with_native_state(changed);
  return changed;
}

// ---- Queries

NativeStatePtr FSShadow::get_native_state(const NativeID& native_id) const {
  const std::uint32_t position = find_position(native_id);
  return position == IndexTable::kNone ? nullptr : entries_[position].state;
}

bool FSShadow::contains(const NativeID& native_id) const { return find_position(native_id) != IndexTable::kNone; }

std::vector<NativeStatePtr> FSShadow::native_states() const {
  std::vector<NativeStatePtr> states;
  states.reserve(live_);
  for_each_native_state([&](const NativeStatePtr& state) { states.push_back(state); });
  return states;
}

std::vector<NativeID> FSShadow::all_native_ids() const {
  std::vector<NativeID> ids;
  ids.reserve(live_);
  for_each_native_state([&](const NativeStatePtr& state) { ids.push_back(state->native_id()); });
  return ids;
}

// A known file yields nothing, even if states name it as parent. An unknown id still yields the
// states that name it.
std::vector<NativeStatePtr> FSShadow::children(const NativeID& native_id) const {
  std::vector<NativeStatePtr> found;
  const std::uint32_t own = find_position(native_id);
  if (own != IndexTable::kNone && entries_[own].state->is_file()) return found;
  for_each_child(native_id, [&](const NativeStatePtr& child) { found.push_back(child); });
  return found;
}

NativeStatePtr FSShadow::parent(const NativeState& native_state) const {
  const std::optional<NativeID> parent_id = native_state.parent_native_id();
  NativeStatePtr parent = parent_id ? get_native_state(*parent_id) : nullptr;
  // Covers both a state without a parent id and a parent that has no entry; in the first case the
  // blocking id is empty.
  if (!parent) throw NoParent({parent_id});
  return parent;
}

// Fills `chain` with the ancestors, nearest first and the root last, without the state itself,
// which need not be stored in the shadow. No result means the root was reached; for the root
// itself the chain is empty. After a conflict the chain holds only the part walked so far.
std::optional<ShadowConflict> FSShadow::walk_up_to_root(const NativeState& native_state,
                                                         std::vector<NativeStatePtr>& chain) const {
  chain.clear();
  if (root_ && root_->same_native_id_as(native_state)) return std::nullopt;
  // Starting with the state's own id catches a move below its own descendant. With A under the
  // root and B under A, testing A with parent B visits B, then meets A again and reports TreeLoop
  // with {A, B}.
  BlockingNativeIDs seen{optional_id(native_state)};
  const NativeState* current = &native_state;
  for (;;) {
    const std::optional<NativeID> parent_id = current->parent_native_id();
    NativeStatePtr next = parent_id ? get_native_state(*parent_id) : nullptr;
    if (!next) return ShadowConflict{"NoParent", {parent_id}};
    const NativeID next_id = next->native_id();
    if (std::find(seen.begin(), seen.end(), std::optional<NativeID>(next_id)) != seen.end()) {
      return ShadowConflict{"TreeLoop", std::move(seen)};
    }
    seen.emplace_back(next_id);
    chain.push_back(std::move(next));
    // Compares pointers, not ids, so the root's entry must hold the same object as `root_`.
    if (chain.back() == root_) return std::nullopt;
    current = chain.back().get();
  }
}

std::vector<NativeStatePtr> FSShadow::walk_up(const NativeState& native_state) const {
  std::vector<NativeStatePtr> chain;
  if (std::optional<ShadowConflict> conflict = walk_up_to_root(native_state, chain)) conflict->raise();
  return chain;
}

std::vector<NativeStatePtr> FSShadow::ancestors(const NativeState& native_state) const { return walk_up(native_state); }

namespace {

// The chain runs from the nearest ancestor upwards, so it is read backwards. Empty names are
// skipped and add no slash: ancestors "b", "a" and an unnamed root with the state "c" give
// "a/b/c".
std::string path_of(const std::vector<NativeStatePtr>& chain, const NativeState& native_state) {
  std::string path;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    if (!path.empty()) path += '/';
    path += name;
  };
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) add((*it)->name());
  add(native_state.name());
  return path;
}

}  // namespace

std::string FSShadow::get_path_for_native_state(const NativeState& native_state) const {
  return path_of(walk_up(native_state), native_state);
}

// Gives no path where `get_path_for_native_state` throws, that is, on a missing ancestor or a
// loop.
std::optional<std::string> FSShadow::find_path_for_native_state(const NativeState& native_state) const {
  std::vector<NativeStatePtr> chain;
  if (walk_up_to_root(native_state, chain)) return std::nullopt;
  return path_of(chain, native_state);
}

// Names are compared exactly, case included. Several states can be returned, as the shadow itself
// does not enforce unique names.
std::vector<NativeStatePtr> FSShadow::native_states_at_location(const NativeID& parent_native_id,
                                                                std::string_view name) const {
  std::vector<NativeStatePtr> found;
  for_each_child(parent_native_id, [&](const NativeStatePtr& child) {
    if (child->name() != name) return;
    quarn_assert(!child->deleted(), "Shadow should only contain non deleted items");
    found.push_back(child);
  });
  return found;
}

// A state that is not deleted and has a parent id must already be stored at this location, or the
// assertion fails. It is counted itself, so two matches mean one other item shares the place.
bool FSShadow::shares_location(const NativeState& native_state) const {
  if (native_state.deleted()) return false;
  const std::optional<NativeID> parent_id = native_state.parent_native_id();
  if (!parent_id) return false;
  const std::vector<NativeStatePtr> at_location = native_states_at_location(*parent_id, native_state.name());
  quarn_assert(std::any_of(at_location.begin(), at_location.end(),
                           [&](const NativeStatePtr& state) { return state->same_native_id_as(native_state); }),
               "Native state should be found at its location");
  return at_location.size() >= 2;
}

// The names must match those set where conflicts are created; any name not tested here is raised
// as TreeLoop.
void ShadowConflict::raise() const {
  if (type_name == "NoParent") throw NoParent(blocking_native_ids);
  if (type_name == "LocationOccupied") throw LocationOccupied(blocking_native_ids);
  if (type_name == "NonEmptyFolderDeletion") throw NonEmptyFolderDeletion(blocking_native_ids);
  throw TreeLoop(blocking_native_ids);
}

void FSShadow::raise_if_not_consistent_with_shadow(const NativeState& native_state) const {
  if (std::optional<ShadowConflict> conflict = check_consistency_with_shadow(native_state)) conflict->raise();
}

std::optional<ShadowConflict> FSShadow::check_consistency_with_shadow(const NativeState& native_state) const {
  // The root has no ancestors to check, so it is accepted if none is set yet or the id is the
  // same. A second root with another id goes through the checks below.
  if (native_state.is_root() && (!root_ || root_->same_native_id_as(native_state))) return std::nullopt;
  if (native_state.deleted()) {
    std::optional<ShadowConflict> conflict;
    const std::uint32_t own = find_position(native_state.native_id());
    if (own != IndexTable::kNone && entries_[own].state->is_file()) return conflict;
    for_each_child(native_state.native_id(), [&](const NativeStatePtr& child) {
      // One child is enough to block the deletion, so only the first one met is reported.
      if (!conflict) conflict = ShadowConflict{"NonEmptyFolderDeletion", {child->native_id()}};
    });
    return conflict;
  }
  std::vector<NativeStatePtr> chain;
  if (std::optional<ShadowConflict> conflict = walk_up_to_root(native_state, chain)) return conflict;
  // A state that does not occupy its location cannot collide by name, but its ancestors have still
  // been checked above.
  if (!native_state.occupies_location(*this)) return std::nullopt;
  std::optional<ShadowConflict> conflict;
  const std::string& name = native_state.name();
  for_each_child(*native_state.parent_native_id(), [&](const NativeStatePtr& other) {
    if (conflict || other->name() != name) return;
    quarn_assert(!other->deleted(), "Shadow should only contain non deleted items");
    // The stored version of the same item is no conflict, which lets an item be checked again in
    // place. Both states must occupy the location, so items with equal names can coexist if one of
    // them does not.
    if (!other->same_native_id_as(native_state) && other->occupies_location(*this)) {
      conflict = ShadowConflict{"LocationOccupied", {other->native_id()}};
    }
  });
  return conflict;
}

}  // namespace quarn
