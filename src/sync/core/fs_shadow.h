// The in-memory picture of one side's file-system tree: a set of native states with exactly one
// root, indexed by native id and by parent native id.
//
// Every monitor keeps one in its logical item shadow (sync/monitor/logical_item_shadow); the
// reorderer keeps a private one; the scanners read the monitor's; the local sync operations build
// a throw-away one over a folder they are about to remove.
//
// The shadow stores whatever it is given: a state with no parent and not deleted is the root (set
// once: a later state of the root is ignored, another root raises `RootAlreadySet`); a deleted state
// removes its item (its children stay, with a parent no longer held). The tree rules (parent held,
// no loop, one occupant per location, no delete of a non-empty folder) are tested only by
// `raise_if_not_consistent_with_shadow`, which names the items that block a change.
//
// Iteration follows insertion order: replacing a held state keeps its place; an item removed and
// stored again goes to the end. States are shared, never copied on read. Memory per item: the
// shared state, one 32-byte entry (its place in the order and in its parent's list of children, and
// the walk generation that last met it) and
// a 4-byte slot of the id index, plus one slot of the parent index per folder; the indexes keep
// positions, not keys.
//
// Not synchronised: the monitor's shadow is changed and read under its logical item shadow's lock
// or on the monitor thread under the pipeline lock; a private shadow belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/index_table.h"
#include "sync/core/native_state.h"
#include "util/native_id.h"

namespace quarn {

// A second root with another native id was offered.
class RootAlreadySet : public std::runtime_error {
 public:
  explicit RootAlreadySet(const std::string& message = {})
      : std::runtime_error(message.empty() ? "RootAlreadySet" : message) {}
};

// The native ids that stand in the way of a change; an empty slot is the empty parent id of a
// second root.
using BlockingNativeIDs = std::vector<std::optional<NativeID>>;

// A change would break a tree rule.
class ShadowInconsistency : public std::runtime_error {
 public:
  ShadowInconsistency(std::string_view type_name, BlockingNativeIDs blocking_native_ids, const std::string& message);
  const BlockingNativeIDs& blocking_native_ids() const { return blocking_native_ids_; }
  virtual std::string_view type_name() const = 0;
  // Same type and the same blocking ids (in any order).
  bool operator==(const ShadowInconsistency& other) const;

 private:
  BlockingNativeIDs blocking_native_ids_;
};

#define QUARN_SHADOW_INCONSISTENCY(Name)                                                                 \
  class Name : public ShadowInconsistency {                                                              \
   public:                                                                                               \
    explicit Name(BlockingNativeIDs blocking_native_ids, const std::string& message = {})               \
        : ShadowInconsistency(#Name, std::move(blocking_native_ids), message) {}                         \
    std::string_view type_name() const override { return #Name; }                                        \
  }

// The parent (or an ancestor's parent) is not held; blocking: the missing parent.
QUARN_SHADOW_INCONSISTENCY(NoParent);
// Another state occupies the parent and name; blocking: that state.
QUARN_SHADOW_INCONSISTENCY(LocationOccupied);
// A folder would be deleted while a child is held; blocking: one child.
QUARN_SHADOW_INCONSISTENCY(NonEmptyFolderDeletion);
// The item would become its own ancestor; blocking: the item and every ancestor passed.
QUARN_SHADOW_INCONSISTENCY(TreeLoop);

#undef QUARN_SHADOW_INCONSISTENCY

// What stands in the way of a change, as a value: the checks of a large listing that arrives in no
// particular order meet one per blocked change, and they are answers, not failures.
struct ShadowConflict {
  std::string_view type_name;  // "NoParent", "LocationOccupied", "NonEmptyFolderDeletion" or "TreeLoop"
  BlockingNativeIDs blocking_native_ids;

  // Raises the matching `ShadowInconsistency`.
  [[noreturn]] void raise() const;
  bool operator==(const ShadowConflict& other) const = default;
};

// A modification names a native id the shadow does not hold.
class NativeStateDoesNotExist : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FSShadow {
 public:
  FSShadow() = default;
  FSShadow(const FSShadow&) = delete;
  FSShadow& operator=(const FSShadow&) = delete;
  FSShadow(FSShadow&&) = default;
  FSShadow& operator=(FSShadow&&) = default;

  // ---- Changes

  // Stores one state (see the header comment). Raises `RootAlreadySet`.
  void update_with_native_state(NativeStatePtr native_state);
  // Stores a copy of the held state with the changes and returns it; a changed native id forgets
  // the old one. Raises `NativeStateDoesNotExist` "Native_id '{}' does NOT exist".
  NativeStatePtr modify_native_state(const NativeID& native_id, const NativeStateChanges& updated_fields);
  // Replaces the whole content by a tree: `get_native_state(root_token, none)` is the root, and
  // `get_child_native_states(token, state)` gives a node's (child token, child state) pairs, walked
  // depth-first in pre-order; children are stored as given (no root or deletion handling).
  template <typename Token, typename GetChildren, typename GetState>
  void update_with_tree(const Token& root_token, GetChildren&& get_child_native_states, GetState&& get_native_state);

  // ---- Queries

  const NativeStatePtr& root_native_state() const { return root_; }
  NativeStatePtr get_native_state(const NativeID& native_id) const;
  bool contains(const NativeID& native_id) const;
  std::size_t size() const { return live_; }
  // In insertion order.
  std::vector<NativeStatePtr> native_states() const;
  std::vector<NativeID> all_native_ids() const;
  // Calls fn(state) for every state in insertion order; fn must not change the shadow.
  template <typename Fn>
  void for_each_native_state(Fn&& fn) const {
    for (const Entry& entry : entries_) {
      if (entry.state) fn(entry.state);
    }
  }
  // The states whose parent is `native_id`, in no particular order; nothing when the id is held
  // and is a file.
  std::vector<NativeStatePtr> children(const NativeID& native_id) const;
  // The held parent; raises `NoParent`.
  NativeStatePtr parent(const NativeState& native_state) const;
  // From the parent up to and including the root; raises `NoParent` or `TreeLoop`.
  std::vector<NativeStatePtr> ancestors(const NativeState& native_state) const;
  // The names from the root-most ancestor down to the state, empty names left out, joined by "/".
  std::string get_path_for_native_state(const NativeState& native_state) const;
  // The children of the parent named exactly `name` (asserted not deleted).
  std::vector<NativeStatePtr> native_states_at_location(const NativeID& parent_native_id, std::string_view name) const;
  // False for a deleted state; else whether two or more states stand at its location.
  bool shares_location(const NativeState& native_state) const;
  // Returns when the state could be applied without breaking a tree rule; raises the matching
  // `ShadowInconsistency` otherwise.
  void raise_if_not_consistent_with_shadow(const NativeState& native_state) const;
  // The same test without raising: none when the state could be applied.
  std::optional<ShadowConflict> check_consistency_with_shadow(const NativeState& native_state) const;
  // `ancestors` and `get_path_for_native_state` without raising: the ancestors from the parent up to
  // the first break (`chain`, filled as far as the walk got) and the conflict that ended the walk;
  // the path, or none when the walk broke.
  std::optional<ShadowConflict> walk_up_to_root(const NativeState& native_state,
                                                std::vector<NativeStatePtr>& chain) const;
  std::optional<std::string> find_path_for_native_state(const NativeState& native_state) const;

  // ---- Walk marks: which states a full walk of the side met, without a copy of every id.
  // `begin_walk` opens a new walk generation; `mark_met` stamps a held state with it; a state
  // stored during the walk counts as met (the walk cannot miss what was not there when it began);
  // `unmet_native_ids` lists the states the walk neither met nor saw stored, in the shadow's order.
  std::uint32_t begin_walk() { return ++walk_generation_; }
  void mark_met(const NativeID& native_id);
  std::vector<NativeID> unmet_native_ids() const;
  // Those of `candidates` the shadow holds that the walk neither met nor saw stored.
  std::vector<NativeID> unmet_native_ids_among(const std::vector<NativeID>& candidates) const;

  // Bytes held by the indexes and entries (not the states), for measurements.
  std::size_t index_memory_bytes() const;

 private:
  struct Entry {
    NativeStatePtr state;  // null: a removed entry
    std::uint32_t previous_sibling = IndexTable::kNone;
    std::uint32_t next_sibling = IndexTable::kNone;
    std::uint32_t walk_mark = 0;  // the walk generation that last met the state
  };

  std::uint32_t find_position(const NativeID& native_id) const;
  std::uint32_t first_child_position(const NativeID& parent_native_id) const;
  void insert_entry(NativeStatePtr native_state);
  void remove_position(std::uint32_t position);
  void link_child(std::uint32_t position);
  void unlink_child(std::uint32_t position);
  void compact_if_sparse();
  void clear();
  template <typename Fn>
  void for_each_child(const NativeID& parent_native_id, Fn&& fn) const;
  // The ancestors of a state offered or held; `seen` starts with the state's own id.
  std::vector<NativeStatePtr> walk_up(const NativeState& native_state) const;

  std::vector<Entry> entries_;
  IndexTable by_id_;      // positions keyed by their state's native id
  IndexTable by_parent_;  // the first child's position keyed by its state's parent native id
  std::size_t live_ = 0;
  NativeStatePtr root_;
  std::uint32_t walk_generation_ = 0;
};

template <typename Token, typename GetChildren, typename GetState>
void FSShadow::update_with_tree(const Token& root_token, GetChildren&& get_child_native_states,
                                GetState&& get_native_state) {
  clear();
  NativeStatePtr root = get_native_state(root_token, std::optional<NativeID>());
  update_with_native_state(root);
  // Pre-order: a node's children are pushed in reverse so that the first is walked first.
  std::vector<std::pair<Token, NativeStatePtr>> stack;
  auto push_children = [&](const Token& token, const NativeStatePtr& state) {
    auto children = get_child_native_states(token, state);
    const std::size_t first = stack.size();
    for (auto& child : children) stack.emplace_back(std::move(child.first), std::move(child.second));
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  };
  push_children(root_token, root);
  while (!stack.empty()) {
    auto [token, state] = std::move(stack.back());
    stack.pop_back();
    insert_entry(state);
    push_children(token, state);
  }
}

}  // namespace quarn
