// One side's shadow joined with its native-id map: answers, by item id or by native id, what the
// state, path, parent and ancestors of an item are.
//
// Every monitor is a logical item shadow; executors, the sync operations, result handlers, the
// overlay provider and the item-status initialiser ask it from their own threads while the monitor
// thread changes it. `mutex_` (the logical item shadow lock, one per side; not recursive) guards the
// shadow and is held for the whole of every query and of the three change operations, so a reader
// never sees the shadow and the map out of step; no locked operation calls another. The map has a
// lock of its own (the sync event builder changes it under the pipeline lock only). Lock order: the
// pipeline lock and the item status tracker's lock before this one; the map's lock and the
// notification center's after it. The building walk runs before other threads exist.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/item_does_not_exist.h"
#include "sync/core/fs_shadow.h"
#include "sync/core/native_state.h"
#include "sync/core/sync_side_monitor.h"
#include "sync/core/tree_native_state_builder.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "util/lock_rank.h"

namespace quarn {

class ItemState;

// The look-up errors (`logical_item_shadow::ItemNotFound`, `ItemNotFoundNoItem`, `MalformedTree`,
// `PathNotFound`) are declared in platform/item_does_not_exist.h.

class LogicalItemShadow {
 public:
  explicit LogicalItemShadow(std::unique_ptr<NativeIDItemIDMapper> id_mapper);
  virtual ~LogicalItemShadow() = default;
  LogicalItemShadow(const LogicalItemShadow&) = delete;
  LogicalItemShadow& operator=(const LogicalItemShadow&) = delete;

  // ---- Building (once, before other threads run; no lock)

  // Walks the tree breadth-first; every node's state goes into the shadow and (node identifier,
  // native id) into the map. Parents are stored before their children.
  void initialize_logical_item_shadow(const TreeNativeStateBuilder<ItemID>& tree_native_state_builder);

  // ---- Changes (each under the lock)

  // A state observed on the side's own file system.
  void update_native_state_in_logical_item_shadow(NativeStatePtr native_state);
  // An item the opposite side's executor has just created here: a new item id, then the state.
  ItemID create_and_assign_id_for_native_state_in_logical_item_shadow(NativeStatePtr native_state);
  // The new state, or none (nothing changed) when the shadow does not hold `native_id`. A deleted
  // result clears the item's pair; a new native id moves the item id to it.
  NativeStatePtr modify_and_update_id_for_native_state_in_logical_item_shadow(const NativeID& native_id,
                                                                            const NativeStateChanges& updated_fields);

  // ---- Queries (each under the lock)

  // Raises `ItemDoesNotExist` "specified item_id does not exist".
  std::shared_ptr<const ItemState> get_item_state_for_item_id(const ItemID& item_id) const;
  // The "/"-joined path below the root. Raise `ItemDoesNotExist` "For native_id '{}'" or
  // `PathNotFound` "For native_id '{}'".
  std::string get_path_for_item_id(const ItemID& item_id) const;
  std::string get_path_for_native_id(const NativeID& native_id) const;
  // The parent's native id first, the root's last. Raises `ItemDoesNotExist` or `MalformedTree`
  // "Failed to obtain a valid ancestor chain for native ID {}".
  std::vector<NativeID> get_ancestor_ids_for_native_id(const NativeID& native_id) const;
  // None when the parent has no item id. Raises `ItemDoesNotExist`.
  std::optional<ItemID> get_parent_id_for_item_id(const ItemID& item_id) const;
  // (item id, state) of every state at (native id of the parent, name). Raises `ItemNotFoundNoItem`
  // "No items at location parent: {} name: {}".
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const;
  // The same for a caller that holds the lock (`lock_logical_item_shadow`): a lock of another
  // mutex, or one not held, raises `ValueError` ("Logical item shadow lock not passed.", "Logical
  // item shadow lock not acquired.").
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const std::unique_lock<RankedMutex>& held_lock, const ItemID& parent_item_id, std::string_view name) const;
  std::unique_lock<RankedMutex> lock_logical_item_shadow() const { return std::unique_lock(mutex_); }

  NativeStatePtr get_native_state(const NativeID& native_id) const;
  bool contains_native_id(const NativeID& native_id) const;
  bool shares_location(const NativeState& native_state) const;
  std::optional<ItemID> item_id_for_native_id(const NativeID& native_id) const;
  // The id mapper's item_id_for_inode.
  std::optional<ItemID> item_id_for_inode(std::uint64_t inode, int native_item_type) const;
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const;
  // A snapshot of every state, in the shadow's order.
  std::vector<NativeStatePtr> native_states() const;
  // A snapshot of every native id.
  std::vector<NativeID> all_native_ids() const;
  // A snapshot of the native ids of the states whose parent is `native_id`.
  std::vector<NativeID> child_native_ids(const NativeID& native_id) const;
  std::size_t size() const;

  // ---- Walk marks of the shadow (fs_shadow.h), each under the lock: what a full walk of the
  // side met, so that its deletes need no copy of every native id.
  std::uint32_t begin_walk();
  void mark_met_in_walk(const NativeID& native_id);
  std::vector<NativeID> native_ids_unmet_in_walk() const;
  std::vector<NativeID> native_ids_unmet_in_walk_among(const std::vector<NativeID>& candidates) const;

 protected:
  NativeIDItemIDMapper& id_mapper() { return *id_mapper_; }

  // The two halves of the building walk, for a shadow whose states and item ids come from two
  // trees (before other threads run; no lock): only the (identifier, native id) pairs go into the
  // map, or only the states into the shadow (the identifiers are not used).
  void register_item_ids_from_tree(const TreeNativeStateBuilder<ItemID>& tree_native_state_builder);
  template <typename Identifier>
  void store_native_states_from_tree(const TreeNativeStateBuilder<Identifier>& tree_native_state_builder) {
    walk_tree(tree_native_state_builder,
              [this](const Identifier&, const NativeStatePtr& state) { shadow_.update_with_native_state(state); });
  }
  // Visits every (identifier, state) of the tree breadth first from its root; an item without a
  // state is passed over with everything below it.
  template <typename Identifier, typename Visit>
  static void walk_tree(const TreeNativeStateBuilder<Identifier>& tree_native_state_builder, Visit&& visit) {
    std::deque<std::pair<Identifier, NativeStatePtr>> queue;
    queue.emplace_back(tree_native_state_builder.root_identifier(), tree_native_state_builder.root_native_state());
    while (!queue.empty()) {
      auto [identifier, state] = std::move(queue.front());
      queue.pop_front();
      if (!state) continue;
      visit(identifier, state);
      for (auto& child : tree_native_state_builder.children_native_states(identifier, state)) {
        queue.push_back(std::move(child));
      }
    }
  }
  // For the owning monitor's own thread and for measurements; the caller holds the lock or runs
  // before other threads.
  const FSShadow& shadow_unlocked() const { return shadow_; }

 private:
  std::string path_locked(const NativeID& native_id) const;

  mutable RankedMutex mutex_{LockLevel::logical_item_shadow};  // the logical item shadow lock: guards shadow_
  FSShadow shadow_;
  std::unique_ptr<NativeIDItemIDMapper> id_mapper_;
};

// The look-ups a side's upload streams make (paths, native ids, items by name), answered by
// `shadow` alone; it never has work.
std::shared_ptr<const SyncSideMonitor> shadow_side_lookups(std::shared_ptr<const LogicalItemShadow> shadow);

}  // namespace quarn
