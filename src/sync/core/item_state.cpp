/*
 * Implements the parts of item states that need no knowledge of the field record's layout. The
 * shared methods reach fields through the virtual `field_names` and `get_field`, so one body
 * serves both sides. The copying methods gather a list of `FieldChanges` and hand it to
 * `copy_with_field_changes`, leaving the state itself untouched. The side classes add their id
 * check, their updated-field record and the changes that fake new content.
 */
#include "sync/core/item_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "sync/core/sync_event_updated_fields.h"

namespace quarn {

namespace {
using F = ItemStateField;
}  // namespace

// Equality compares stored fields, so without this a state with an explicit SYNCABLE would differ
// from one with an empty syncability. Any reason attached to SYNCABLE is dropped with it.
void item_state_detail::normalise_syncability(std::optional<SyncabilityValue>& syncability) {
  if (syncability && *syncability == ItemSyncability::SYNCABLE) syncability.reset();
}

// ---- ItemState -----------------------------------------------------------------------------------

SyncabilityValue ItemState::syncability() const {
  return internal_syncability() ? *internal_syncability() : SyncabilityValue(ItemSyncability::SYNCABLE);
}

std::pair<std::optional<ItemID>, TriState<std::string>> ItemState::location() const {
  return {parent_item_id(), name()};
}

bool ItemState::has_field(std::string_view field_name) const {
  auto names = field_names();
  return std::find(names.begin(), names.end(), field_name) != names.end();
}

std::vector<std::pair<std::string_view, FieldSlot>> ItemState::get_defined_fields() const {
  std::vector<std::pair<std::string_view, FieldSlot>> defined;
  for (std::string_view name : field_names()) {
    FieldSlot value = get_field(name);
    if (!value.is_empty()) defined.emplace_back(name, std::move(value));
  }
  return defined;
}

// Empty fields of `other` never clear anything: size 10 and checksum "a", changed from a state
// with size 20 and no checksum, gives size 20 and checksum "a". A defined field this class lacks,
// such as `native_id` applied to a cloud state, raises `AttributeError`.
std::shared_ptr<const ItemState> ItemState::copy_with_changes_from_item_state(const ItemState& other) const {
  FieldChanges changes;
  for (auto& [name, value] : other.get_defined_fields()) changes.emplace_back(name, std::move(value));
  return copy_with_field_changes(changes);
}

std::shared_ptr<const ItemState> ItemState::copy_with_changes_from_updated_fields(
    const SyncEventUpdatedFields& updated) const {
  FieldChanges changes;
  for (std::string_view name : updated.field_names()) {
    const FieldSlot& value = updated.get(name);
    // An empty value is passed on and clears the field; only `NotChanged` keeps the present value.
    if (!value.is_not_changed()) changes.emplace_back(name, value);
  }
  return copy_with_field_changes(changes);
}

bool ItemState::is_parent_of(const ItemState& other) const {
  auto id = item_id();
  auto other_parent = other.parent_item_id();
  // Two empty optionals compare equal, so without this test a state with no id would count as the
  // parent of an item with no parent.
  if (!id || !other_parent) return false;
  return *id == *other_parent;
}

// This state's own id may be empty; the answer is then false, since the other's id is present.
bool ItemState::is_same_item(const ItemState* other) const {
  quarn_assert(other != nullptr, "the other item was not specified");
  quarn_assert(other->item_id().has_value(), "the other item has no item id: {}", other->to_string());
  return item_id() == other->item_id();
}

bool ItemState::is_valid_item_id(const ItemID&) const { return true; }

// Equal states have equal ids and so equal hashes. The name must stay out of the hash, because a
// `NotChanged` name equals any name. States without an id share one hash.
std::size_t ItemState::hash() const { return std::hash<std::optional<ItemID>>{}(item_id()); }

std::string ItemState::to_string() const {
  std::string text(class_name());
  for (std::string_view name : field_names()) {
    fmt::format_to(std::back_inserter(text), ", {}: {}", name, field_slot_to_string(get_field(name)));
  }
  return text;
}

void ItemState::raise_unknown_field(std::string_view field_name) const {
  throw AttributeError(fmt::format("Field '{}' is not a known field of {}: {}", field_name, class_name(),
                                   fmt::join(field_names(), ", ")));
}

// ---- LocalItemState ------------------------------------------------------------------------------

bool LocalItemState::is_valid_item_id(const ItemID& item_id) const {
  return std::holds_alternative<LocalItemID>(item_id);
}

std::unique_ptr<SyncEventUpdatedFields> LocalItemState::get_sync_event_updated_fields(
    std::string_view sync_event_type) const {
  // One generator serves every call; it is built on the first, and the language makes that
  // initialisation thread-safe.
  static const SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields> generator;
  return generator.generate_updated_fields(sync_event_type, *this);
}

// The time moves by one and the checksum is cleared: 1700 becomes 1701, and an empty time becomes
// 1. The caller has to apply the changes to get a new state.
FieldChanges LocalItemState::generate_fake_content_fields() const {
  return {{F::CONTENT_UPDATED_AT, FieldValue(fields_.content_updated_at.value_or(0) + 1)},
          {F::CHECKSUM, FieldSlot()}};
}

// ---- QuarnItemState ------------------------------------------------------------------------------

std::optional<std::string> QuarnItemState::quarn_id() const {
  return fields_.item_id ? std::optional<std::string>(fields_.item_id->quarn_id) : std::nullopt;
}

// Gathers every gap before asserting, so one failure names them all in field order, for example
// ['size', 'checksum'].
void QuarnItemState::quarn_assert_all_fields_are_populated(std::string_view message) const {
  std::vector<std::string> empty;
  for (std::string_view name : field_names()) {
    // An empty syncability means SYNCABLE and an empty lock means no lock: both are values.
    if (name == F::INTERNAL_SYNCABILITY || name == F::LOCK_STATE) continue;
    if (get_field(name).is_empty()) empty.push_back(fmt::format("'{}'", name));
  }
  quarn_assert(empty.empty(), "{} fields are not populated for {} {}", fmt::format("[{}]", fmt::join(empty, ", ")),
               to_string(), message);
}

void QuarnItemState::validate_owner_id() const {
  quarn_assert(fields_.owner_id.has_value(), "Field 'owner_id' has to be populated.");
  // Reads through the optional, so the presence check has to come first.
  quarn_assert(!fields_.owner_id->empty(), "Invalid owner_id.");
}

// Rejects an id of the other side, and also a cloud id whose type number is not an `ItemType`
// value.
bool QuarnItemState::is_valid_item_id(const ItemID& item_id) const {
  const auto* id = std::get_if<QuarnItemID>(&item_id);
  return id != nullptr && enum_contains<ItemType>(id->native_item_type);
}

std::unique_ptr<SyncEventUpdatedFields> QuarnItemState::get_sync_event_updated_fields(
    std::string_view sync_event_type) const {
  static const SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields> generator;
  return generator.generate_updated_fields(sync_event_type, *this);
}

// Cloud states have no content time, so the checksum carries the change: "abc" becomes "abc0" and
// an empty one becomes "0".
FieldChanges QuarnItemState::generate_fake_content_fields() const {
  return {{F::CHECKSUM, FieldValue(fields_.checksum.value_or("") + "0")}};
}

// The local native id is a field of its own, while the cloud one is the whole item id.
std::optional<NativeID> native_id_of(const ItemState& state) {
  if (const auto* local = dynamic_cast<const LocalItemState*>(&state)) {
    return local->native_id() ? std::optional<NativeID>(*local->native_id()) : std::nullopt;
  }
  if (const auto* quarn = dynamic_cast<const QuarnItemState*>(&state)) {
    return quarn->native_id() ? std::optional<NativeID>(*quarn->native_id()) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quarn
