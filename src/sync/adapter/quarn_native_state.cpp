/*
 * Keeps a cloud item's id, parent, owner and lock beside the common fields, answers identity and
 * lock questions about it, and converts it to changed copies or to an item state. An id is stored
 * as a string plus a small kind number, where a negative kind means there is no id. The matching
 * methods return false for a missing id, whereas `quarn_native_id` throws, so `has_native_id` has
 * to be asked first when one may be absent. Nothing is edited in place: `copy_with_changes`
 * unpacks the state through `fields`, replaces the changed entries and builds a new state.
 */
#include "sync/adapter/quarn_native_state.h"

#include <fmt/format.h>

#include <variant>

#include "desktop_utils/errors.h"
#include "sync/core/fs_shadow.h"
#include "sync/core/item_state.h"
#include "sync/preferences_manager.h"

namespace quarn {

namespace {

const QuarnNativeID* as_quarn(const NativeID& id) { return std::get_if<QuarnNativeID>(&id); }

}  // namespace

// Both sides of the comparison may be empty. An ownerless lock counts as someone else's when a
// user id is given, and so does an owned lock when nobody is signed in, but an ownerless lock with
// no user id compares equal and gives false. With user "7", a lock owned by "9" gives true.
bool respect_lock(const std::optional<LockState>& lock_state, const std::optional<std::string>& user_id) {
  return lock_state.has_value() && lock_state->owner_id != user_id;
}

bool respect_lock(const std::optional<LockState>& lock_state) {
  if (!lock_state) return false;
  return respect_lock(lock_state, get_preference(PreferenceKey::USER_ID).text());
}

WebLinkItemError::WebLinkItemError(nlohmann::json quarn_item)
    : QuarnAPIFailure("WebLinkItemError", std::move(quarn_item), std::nullopt) {}

QuarnNativeState::QuarnNativeState(const QuarnNativeStateFields& fields)
    : NativeState(NativeStateCommonFields{fields.item_type, fields.name, fields.size, fields.is_deleted,
                                          fields.syncability, fields.checksum}) {
  if (fields.native_id) {
    quarn_id_ = fields.native_id->quarn_id;
    kind_ = static_cast<std::int8_t>(fields.native_id->native_item_type);
  }
  if (fields.parent_native_id) {
    parent_quarn_id_ = fields.parent_native_id->quarn_id;
    parent_kind_ = static_cast<std::int8_t>(fields.parent_native_id->native_item_type);
  }
  if (fields.owner_id) owner_id_ = InternedText(*fields.owner_id);
  if (fields.lock_state) lock_state_ = std::make_shared<const LockState>(*fields.lock_state);
}

QuarnNativeID QuarnNativeState::quarn_native_id() const {
  if (kind_ < 0) throw ValueError("QuarnNativeState has no native_id");
  return QuarnNativeID(quarn_id_, static_cast<int>(kind_));
}

std::optional<QuarnNativeID> QuarnNativeState::quarn_parent_native_id() const {
  if (parent_kind_ < 0) return std::nullopt;
  return QuarnNativeID(parent_quarn_id_, static_cast<int>(parent_kind_));
}

std::optional<NativeID> QuarnNativeState::parent_native_id() const {
  if (parent_kind_ < 0) return std::nullopt;
  return NativeID(*quarn_parent_native_id());
}

std::size_t QuarnNativeState::native_id_hash() const { return quarn::native_id_hash(quarn_id_, kind_); }

std::size_t QuarnNativeState::parent_native_id_hash() const {
  return parent_kind_ < 0 ? 0 : quarn::native_id_hash(parent_quarn_id_, parent_kind_);
}

bool QuarnNativeState::native_id_is(const NativeID& id) const {
  const QuarnNativeID* quarn = as_quarn(id);
  // Compares the parts directly, so no id object has to be built. The kind counts too: a file and
  // a folder with the same raw id are different items.
  return quarn != nullptr && kind_ >= 0 && quarn->native_item_type == kind_ && quarn->quarn_id == quarn_id_;
}

bool QuarnNativeState::parent_native_id_is(const NativeID& id) const {
  const QuarnNativeID* quarn = as_quarn(id);
  return quarn != nullptr && parent_kind_ >= 0 && quarn->native_item_type == parent_kind_ &&
         quarn->quarn_id == parent_quarn_id_;
}

bool QuarnNativeState::same_native_id_as(const NativeState& other) const {
  const auto* quarn = dynamic_cast<const QuarnNativeState*>(&other);
  return quarn != nullptr && kind_ >= 0 && quarn->kind_ == kind_ && quarn->quarn_id_ == quarn_id_;
}

bool QuarnNativeState::is_child_of(const NativeState& parent) const {
  const auto* quarn = dynamic_cast<const QuarnNativeState*>(&parent);
  // Without the `parent_kind_` test, a state with no parent would match a state with no id, since
  // both then hold -1 and an empty string.
  return quarn != nullptr && parent_kind_ >= 0 && quarn->kind_ == parent_kind_ && quarn->quarn_id_ == parent_quarn_id_;
}

std::optional<LockState> QuarnNativeState::lock_state() const {
  return lock_state_ ? std::optional<LockState>(*lock_state_) : std::nullopt;
}

NativeStateChanges QuarnNativeState::content_info() const {
  if (!is_file()) throw ValueError("Only ItemType.FILE can ask for content_info");
  NativeStateChanges info;
  info.checksum = checksum();
  info.size = size();
  return info;
}

bool QuarnNativeState::has_same_lock_state(const NativeState& other) const {
  const auto* quarn = dynamic_cast<const QuarnNativeState*>(&other);
  // Compares lock values, not pointers, because each state allocates its own copy of its lock.
  return quarn != nullptr && quarn->lock_state() == lock_state();
}

bool QuarnNativeState::occupies_location(const FSShadow& fs_shadow) const {
  if (deleted()) return false;
  const auto* root = dynamic_cast<const QuarnNativeState*>(fs_shadow.root_native_state().get());
  // If the root is owned by "7", an item owned by "9" directly below it gives false, while the
  // same item one folder deeper gives true, as only direct children are checked. When the shadow's
  // root is not a state of this class, owners are not compared.
  if (root != nullptr && is_child_of(*root) && owner_id_ != root->owner_id_) return false;
  return true;
}

QuarnNativeStateFields QuarnNativeState::fields() const {
  QuarnNativeStateFields fields;
  if (has_native_id()) fields.native_id = quarn_native_id();
  fields.parent_native_id = quarn_parent_native_id();
  fill_common_fields(fields);
  fields.owner_id = owner_id();
  fields.lock_state = lock_state();
  return fields;
}

NativeStatePtr QuarnNativeState::copy_with_changes(const NativeStateChanges& changes) const {
  // This side has no place for these four fields, so a change to one is refused before the copy is
  // begun rather than silently dropped.
  if (!changes.content_created_at.is_not_changed()) raise_unknown_native_state_field(kClassName, "content_created_at");
  if (!changes.content_updated_at.is_not_changed()) raise_unknown_native_state_field(kClassName, "content_updated_at");
  if (!changes.attributes.is_not_changed()) raise_unknown_native_state_field(kClassName, "attributes");
  if (!changes.package_folder_transition.is_not_changed()) {
    raise_unknown_native_state_field(kClassName, "package_folder_transition");
  }
  QuarnNativeStateFields fields = this->fields();
  apply_common_changes<QuarnNativeID>(fields, changes);
  // An unchanged entry keeps the old value, while a changed one replaces it even when it is empty,
  // which is how an owner or a lock is removed.
  if (!changes.owner_id.is_not_changed()) fields.owner_id = changes.owner_id.optional();
  if (!changes.lock_state.is_not_changed()) fields.lock_state = changes.lock_state.optional();
  return make(fields);
}

std::shared_ptr<const ItemState> QuarnNativeState::to_item_state(const std::optional<ItemID>& item_id,
                                                                 const std::optional<ItemID>& parent_item_id) const {
  const QuarnNativeID own = quarn_native_id();
  if (item_id && !(std::holds_alternative<QuarnItemID>(*item_id) && std::get<QuarnItemID>(*item_id) == own)) {
    throw ValueError("passed in item_id does not match the native_state's native_id");
  }
  // The parent comes only from the argument: when it is left out, the item state gets none even if
  // this state has one. A given parent is refused when this state has no parent, because an empty
  // optional differs from any value.
  std::optional<QuarnItemID> parent;
  if (parent_item_id) {
    const auto* given = std::get_if<QuarnItemID>(&*parent_item_id);
    if (given == nullptr || quarn_parent_native_id() != *given) {
      throw ValueError("passed in parent_item_id does not match the native_state's parent_native_id");
    }
    parent = *given;
  }
  QuarnItemStateFields fields;
  fields.item_id = own;
  fields.item_type = item_type();
  fields.parent_item_id = parent;
  fields.name = name_;
  fields.checksum = checksum();
  fields.size = size();
  fields.owner_id = owner_id();
  fields.is_deleted = is_deleted();
  fields.internal_syncability = syncability();
  fields.lock_state = lock_state();
  return QuarnItemState::make(std::move(fields));
}

bool QuarnNativeState::equals(const NativeState& other) const {
  const auto* quarn = dynamic_cast<const QuarnNativeState*>(&other);
  // The ids are compared without a test for absence, so two states that both lack an id can be
  // equal here, unlike in `same_native_id_as`.
  return quarn != nullptr && common_fields_equal(other) && quarn->kind_ == kind_ && quarn->quarn_id_ == quarn_id_ &&
         quarn->parent_kind_ == parent_kind_ && quarn->parent_quarn_id_ == parent_quarn_id_ &&
         quarn->owner_id_ == owner_id_ && quarn->lock_state() == lock_state();
}

std::string QuarnNativeState::side_fields_text() const {
  const std::optional<LockState> lock = lock_state();
  return fmt::format("; owner_id: {}; lock_state: {}", owner_id().value_or("None"),
                     lock ? lock->to_string() : "None");
}

}  // namespace quarn
