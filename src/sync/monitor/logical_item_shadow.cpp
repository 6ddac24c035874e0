/*
 * Answers questions about one side's items by joining two tables: the id mapper pairs item ids
 * with native ids, and the shadow holds the state for a native id. A query by item id goes through
 * the mapper first and then the shadow, and goes back through the mapper when the answer needs an
 * item id. Start-up filling takes no lock; later calls take the mutex once each, which is why
 * shared logic sits in a helper or overload that expects the lock to be held already. A small
 * adapter at the end offers some of these lookups through the `SyncSideMonitor` interface.
 */
#include "sync/monitor/logical_item_shadow.h"

#include <fmt/format.h>

#include <deque>

#include "desktop_utils/errors.h"
#include "sync/core/item_state.h"

namespace quarn {

using logical_item_shadow::ItemNotFoundNoItem;
using logical_item_shadow::MalformedTree;
using logical_item_shadow::PathNotFound;

namespace {

std::string id_text(const std::optional<NativeID>& native_id) {
  return native_id ? to_string(*native_id) : std::string("None");
}

}  // namespace

LogicalItemShadow::LogicalItemShadow(std::unique_ptr<NativeIDItemIDMapper> id_mapper)
    : id_mapper_(std::move(id_mapper)) {}

// The state can be dereferenced without a check because `walk_tree` passes over nodes that have
// none.
void LogicalItemShadow::initialize_logical_item_shadow(const TreeNativeStateBuilder<ItemID>& tree_native_state_builder) {
  walk_tree(tree_native_state_builder, [this](const ItemID& identifier, const NativeStatePtr& state) {
    shadow_.update_with_native_state(state);
    id_mapper_->register_item_id_and_native_id_pair(identifier, state->native_id());
  });
}

// Until the states are stored from the second tree, an item id registered here resolves to a
// native id with no state behind it, and state or path queries for it throw `ItemDoesNotExist`.
void LogicalItemShadow::register_item_ids_from_tree(const TreeNativeStateBuilder<ItemID>& tree_native_state_builder) {
  walk_tree(tree_native_state_builder, [this](const ItemID& identifier, const NativeStatePtr& state) {
    id_mapper_->register_item_id_and_native_id_pair(identifier, state->native_id());
  });
}

// The mapper is not touched, so the shadow can hold a state without an item id. Queries that
// return item ids therefore use an optional.
void LogicalItemShadow::update_native_state_in_logical_item_shadow(NativeStatePtr native_state) {
  std::lock_guard lock(mutex_);
  shadow_.update_with_native_state(std::move(native_state));
}

ItemID LogicalItemShadow::create_and_assign_id_for_native_state_in_logical_item_shadow(NativeStatePtr native_state) {
  std::lock_guard lock(mutex_);
  // The native id has to be read before the next line moves the state pointer into the shadow.
  ItemID item_id = id_mapper_->generate_item_id_for_native_id(native_state->native_id());
  shadow_.update_with_native_state(std::move(native_state));
  return item_id;
}

// The shadow changes first and its result decides what happens to the mapper. If item 5 is paired
// with native id A and the update carries native id B, the pair becomes 5 and B. If the result is
// deleted, the pair of 5 and A is cleared, even when the update also names a new native id,
// because the deleted branch is tested first.
NativeStatePtr LogicalItemShadow::modify_and_update_id_for_native_state_in_logical_item_shadow(
    const NativeID& native_id, const NativeStateChanges& updated_fields) {
  std::lock_guard lock(mutex_);
  if (!shadow_.contains(native_id)) return nullptr;
  NativeStatePtr changed = shadow_.modify_native_state(native_id, updated_fields);
  if (changed->deleted()) {
    // A state without an item id has no pair to clear, so the lookup may find nothing.
    if (std::optional<ItemID> item_id = id_mapper_->item_id_for_native_id(native_id)) {
      id_mapper_->clear_item_id_and_native_id(*item_id, native_id);
    }
  } else if (updated_fields.native_id.has_value() && updated_fields.native_id.value() != native_id) {
    id_mapper_->update_native_id_mapping(native_id, updated_fields.native_id.value());
  }
  return changed;
}

std::shared_ptr<const ItemState> LogicalItemShadow::get_item_state_for_item_id(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  const std::optional<NativeID> native_id = id_mapper_->native_id_for_item_id(item_id);
  // An item id unknown to the mapper and one whose native id has no state both end as a null
  // state, and so in the same exception.
  NativeStatePtr state = native_id ? shadow_.get_native_state(*native_id) : nullptr;
  if (!state) throw ItemDoesNotExist("specified item_id does not exist");
  // Stays empty both for an item without a parent and for a parent that has no item id.
  std::optional<ItemID> parent_item_id;
  if (const std::optional<NativeID> parent = state->parent_native_id()) {
    parent_item_id = id_mapper_->item_id_for_native_id(*parent);
  }
  return state->to_item_state(item_id, parent_item_id);
}

// The caller must hold `mutex_`; the mutex is not recursive, so this helper cannot take it itself.
// A missing state raises `ItemDoesNotExist`, while a broken or looping parent chain is translated
// into `PathNotFound`, so callers can tell an unknown item from one whose path cannot be built.
std::string LogicalItemShadow::path_locked(const NativeID& native_id) const {
  NativeStatePtr state = shadow_.get_native_state(native_id);
  if (!state) throw ItemDoesNotExist(fmt::format("For native_id '{}'", native_id));
  try {
    return shadow_.get_path_for_native_state(*state);
  } catch (const NoParent&) {
    throw PathNotFound(fmt::format("For native_id '{}'", native_id));
  } catch (const TreeLoop&) {
    throw PathNotFound(fmt::format("For native_id '{}'", native_id));
  }
}

std::string LogicalItemShadow::get_path_for_item_id(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  const std::optional<NativeID> native_id = id_mapper_->native_id_for_item_id(item_id);
  // The id is empty on this branch, so the message reads "For native_id 'None'".
  if (!native_id) throw ItemDoesNotExist(fmt::format("For native_id '{}'", id_text(native_id)));
  // Calls the helper and not `get_path_for_native_id`, which would lock the mutex a second time on
  // this thread.
  return path_locked(*native_id);
}

std::string LogicalItemShadow::get_path_for_native_id(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  return path_locked(native_id);
}

// The result is the whole chain or an exception: ids collected before an inconsistency is met are
// not returned.
std::vector<NativeID> LogicalItemShadow::get_ancestor_ids_for_native_id(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  NativeStatePtr state = shadow_.get_native_state(native_id);
  if (!state) throw ItemDoesNotExist(fmt::format("For native_id '{}'", native_id));
  std::vector<NativeID> ids;
  try {
    for (const NativeStatePtr& ancestor : shadow_.ancestors(*state)) ids.push_back(ancestor->native_id());
  } catch (const ShadowInconsistency&) {
    throw MalformedTree(fmt::format("Failed to obtain a valid ancestor chain for native ID {}", native_id));
  }
  return ids;
}

std::optional<ItemID> LogicalItemShadow::get_parent_id_for_item_id(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  const std::optional<NativeID> native_id = id_mapper_->native_id_for_item_id(item_id);
  NativeStatePtr state = native_id ? shadow_.get_native_state(*native_id) : nullptr;
  if (!state) throw ItemDoesNotExist("specified item_id does not exist");
  const std::optional<NativeID> parent = state->parent_native_id();
  // An empty result has two meanings here: the item has no parent, or its parent has no item id.
  return parent ? id_mapper_->item_id_for_native_id(*parent) : std::nullopt;
}

std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> LogicalItemShadow::get_all_native_states_by_parent_id_and_name(
    const ItemID& parent_item_id, std::string_view name) const {
  // A `unique_lock` is needed because the other overload inspects the lock object it is given as
  // proof of ownership.
  std::unique_lock lock(mutex_);
  return get_all_native_states_by_parent_id_and_name(lock, parent_item_id, name);
}

std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> LogicalItemShadow::get_all_native_states_by_parent_id_and_name(
    const std::unique_lock<RankedMutex>& held_lock, const ItemID& parent_item_id, std::string_view name) const {
  // The mutex is compared before ownership, so a default-constructed lock, which has no mutex,
  // fails here, while a lock on the right mutex that was released fails at the next check.
  if (held_lock.mutex() != &mutex_) throw ValueError("Logical item shadow lock not passed.");
  if (!held_lock.owns_lock()) throw ValueError("Logical item shadow lock not acquired.");
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> found;
  if (const std::optional<NativeID> parent = id_mapper_->native_id_for_item_id(parent_item_id)) {
    for (NativeStatePtr& state : shadow_.native_states_at_location(*parent, name)) {
      // Reading `state` and moving it in one call is fine: `std::move` is only a cast, and the
      // pointer is moved when the pair is built, after the item id has been looked up.
      found.emplace_back(id_mapper_->item_id_for_native_id(state->native_id()), std::move(state));
    }
  }
  // Reached both when the parent item id has no native id and when nothing has that name under the
  // parent, so a returned list is never empty.
  if (found.empty()) {
    throw ItemNotFoundNoItem(fmt::format("No items at location parent: {} name: {}", parent_item_id, name));
  }
  return found;
}

NativeStatePtr LogicalItemShadow::get_native_state(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  return shadow_.get_native_state(native_id);
}

bool LogicalItemShadow::contains_native_id(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  return shadow_.contains(native_id);
}

bool LogicalItemShadow::shares_location(const NativeState& native_state) const {
  std::lock_guard lock(mutex_);
  return shadow_.shares_location(native_state);
}

std::optional<ItemID> LogicalItemShadow::item_id_for_native_id(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  return id_mapper_->item_id_for_native_id(native_id);
}

std::optional<ItemID> LogicalItemShadow::item_id_for_inode(std::uint64_t inode, int native_item_type) const {
  std::lock_guard lock(mutex_);
  return id_mapper_->item_id_for_inode(inode, native_item_type);
}

std::optional<NativeID> LogicalItemShadow::native_id_for_item_id(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  return id_mapper_->native_id_for_item_id(item_id);
}

std::vector<NativeID> LogicalItemShadow::all_native_ids() const {
  std::lock_guard lock(mutex_);
  return shadow_.all_native_ids();
}

// Unlike the ancestor query, this one does not check that `native_id` itself is in the shadow.
std::vector<NativeID> LogicalItemShadow::child_native_ids(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  std::vector<NativeID> ids;
  for (const NativeStatePtr& child : shadow_.children(native_id)) ids.push_back(child->native_id());
  return ids;
}

std::vector<NativeStatePtr> LogicalItemShadow::native_states() const {
  std::lock_guard lock(mutex_);
  return shadow_.native_states();
}

std::size_t LogicalItemShadow::size() const {
  std::lock_guard lock(mutex_);
  return shadow_.size();
}

// The marks belong to the shadow, and the later calls do not take the returned number, so they
// refer to whatever walk the shadow is in. The mutex is released between calls, so other threads
// may change states during a walk.
std::uint32_t LogicalItemShadow::begin_walk() {
  std::lock_guard lock(mutex_);
  return shadow_.begin_walk();
}

void LogicalItemShadow::mark_met_in_walk(const NativeID& native_id) {
  std::lock_guard lock(mutex_);
  shadow_.mark_met(native_id);
}

std::vector<NativeID> LogicalItemShadow::native_ids_unmet_in_walk() const {
  std::lock_guard lock(mutex_);
  return shadow_.unmet_native_ids();
}

std::vector<NativeID> LogicalItemShadow::native_ids_unmet_in_walk_among(const std::vector<NativeID>& candidates) const {
  std::lock_guard lock(mutex_);
  return shadow_.unmet_native_ids_among(candidates);
}

namespace {

// Holds no state beyond the shared pointer; each lookup takes the shadow's lock for itself, so two
// successive calls may see different states.
class ShadowLookups final : public SyncSideMonitor {
 public:
  explicit ShadowLookups(std::shared_ptr<const LogicalItemShadow> shadow) : shadow_(std::move(shadow)) {}
  bool has_work() const override { return false; }
  std::string get_path_for_item_id(const ItemID& item_id) const override { return shadow_->get_path_for_item_id(item_id); }
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override {
    return shadow_->native_id_for_item_id(item_id);
  }
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const override {
    return shadow_->get_all_native_states_by_parent_id_and_name(parent_item_id, name);
  }

 private:
  std::shared_ptr<const LogicalItemShadow> shadow_;
};

}  // namespace

// The result shares ownership and keeps the shadow alive. `shadow` must not be null, as the
// lookups dereference it unchecked.
std::shared_ptr<const SyncSideMonitor> shadow_side_lookups(std::shared_ptr<const LogicalItemShadow> shadow) {
  return std::make_shared<ShadowLookups>(std::move(shadow));
}

}  // namespace quarn
