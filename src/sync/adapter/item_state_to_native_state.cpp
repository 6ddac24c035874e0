/*
 * Turns a stored item state into the native state of the same side. The concrete class of the item
 * state picks the branch, and that branch requires the parent id to be of the same side. Fields
 * the stored state leaves unset get plain defaults, so the result no longer tells an unset name
 * from an empty one.
 */
#include "sync/adapter/item_state_to_native_state.h"

#include <variant>

#include "desktop_utils/errors.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"

namespace quarn {

namespace {

// No parent id stays none, and an id of the wanted type is copied out. An id of the other type
// throws instead of becoming none, which would make the item look as if it had no parent.
template <typename Id>
std::optional<Id> parent_as(const std::optional<NativeID>& parent_native_id) {
  if (!parent_native_id) return std::nullopt;
  const Id* id = std::get_if<Id>(&*parent_native_id);
  if (id == nullptr) throw ValueError("The parent native id is of the other side");
  return *id;
}

}  // namespace

NativeStatePtr to_native_state(const ItemState& item_state, const std::optional<NativeID>& parent_native_id) {
  if (const auto* local = dynamic_cast<const LocalItemState*>(&item_state)) {
    // A missing name becomes "" and a missing deletion flag becomes false, so an item counts as
    // deleted only when the store says so.
    return LocalNativeState::make({.native_id = local->native_id(),
                                   .item_type = local->item_type(),
                                   .parent_native_id = parent_as<LocalNativeID>(parent_native_id),
                                   .name = local->name().optional().value_or(""),
                                   .size = local->size(),
                                   .is_deleted = local->is_deleted().value_or(false),
                                   .syncability = local->syncability(),
                                   .checksum = local->checksum(),
                                   .content_created_at = local->content_created_at(),
                                   .content_updated_at = local->content_updated_at(),
                                   .attributes = LocalNativeState::EMPTY_ATTRIBUTES,
                                   .package_folder_transition = std::nullopt});
  }
  // The reference form of the cast throws `std::bad_cast` for a state that is of neither class,
  // where the pointer form above just yields null.
  const auto& quarn = dynamic_cast<const QuarnItemState&>(item_state);
  return QuarnNativeState::make({.native_id = quarn.native_id(),
                                 .item_type = quarn.item_type(),
                                 .parent_native_id = parent_as<QuarnNativeID>(parent_native_id),
                                 .name = quarn.name().optional().value_or(""),
                                 .size = quarn.size(),
                                 .is_deleted = quarn.is_deleted().value_or(false),
                                 .syncability = quarn.syncability(),
                                 .checksum = quarn.checksum(),
                                 .owner_id = quarn.owner_id(),
                                 .lock_state = quarn.lock_state()});
}

}  // namespace quarn
