#include "sync/core/item_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "sync/core/item_type.h"
#include "sync/core/sync_event_updated_fields.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

namespace {

using F = ItemStateField;

constexpr std::array<std::string_view, 11> kLocalFieldNames{
    F::ITEM_ID, F::ITEM_TYPE, F::PARENT_ITEM_ID, F::NAME, F::SIZE, F::IS_DELETED, F::INTERNAL_SYNCABILITY,
    F::CHECKSUM, F::CONTENT_CREATED_AT, F::CONTENT_UPDATED_AT, F::NATIVE_ID};
constexpr std::array<std::string_view, 10> kQuarnFieldNames{
    F::ITEM_ID, F::ITEM_TYPE, F::PARENT_ITEM_ID, F::NAME, F::SIZE, F::IS_DELETED, F::INTERNAL_SYNCABILITY,
    F::CHECKSUM, F::OWNER_ID, F::LOCK_STATE};

// Calls fn(name, member) for every field of a local state, in field order.
template <typename Fields, typename Fn>
void visit_local_fields(Fields& f, Fn&& fn) {
  fn(F::ITEM_ID, f.item_id);
  fn(F::ITEM_TYPE, f.item_type);
  fn(F::PARENT_ITEM_ID, f.parent_item_id);
  fn(F::NAME, f.name);
  fn(F::SIZE, f.size);
  fn(F::IS_DELETED, f.is_deleted);
  fn(F::INTERNAL_SYNCABILITY, f.internal_syncability);
  fn(F::CHECKSUM, f.checksum);
  fn(F::CONTENT_CREATED_AT, f.content_created_at);
  fn(F::CONTENT_UPDATED_AT, f.content_updated_at);
  fn(F::NATIVE_ID, f.native_id);
}

template <typename Fields, typename Fn>
void visit_quarn_fields(Fields& f, Fn&& fn) {
  fn(F::ITEM_ID, f.item_id);
  fn(F::ITEM_TYPE, f.item_type);
  fn(F::PARENT_ITEM_ID, f.parent_item_id);
  fn(F::NAME, f.name);
  fn(F::SIZE, f.size);
  fn(F::IS_DELETED, f.is_deleted);
  fn(F::INTERNAL_SYNCABILITY, f.internal_syncability);
  fn(F::CHECKSUM, f.checksum);
  fn(F::OWNER_ID, f.owner_id);
  fn(F::LOCK_STATE, f.lock_state);
}

// A syncability equal to SYNCABLE (with or without a reason) is kept as empty.
void normalise_syncability(std::optional<SyncabilityValue>& syncability) {
  if (syncability && *syncability == ItemSyncability::SYNCABLE) syncability.reset();
}

bool names_match(const TriState<std::string>& a, const TriState<std::string>& b) {
  return a.is_not_changed() || b.is_not_changed() || a == b;
}

template <typename Fields, typename Visit>
FieldSlot get_field_of(const Fields& fields, Visit visit, std::string_view field_name, bool& found) {
  FieldSlot slot;
  found = false;
  visit(fields, [&](std::string_view name, const auto& member) {
    if (!found && name == field_name) {
      slot = to_field_slot(member);
      found = true;
    }
  });
  return slot;
}

template <typename Fields, typename Visit>
bool apply_change(Fields& fields, Visit visit, std::string_view field_name, const FieldSlot& value) {
  bool found = false;
  visit(fields, [&](std::string_view name, auto& member) {
    if (!found && name == field_name) {
      assign_field(name, member, value);
      found = true;
    }
  });
  return found;
}

DBValue to_db_value(const FieldSlot& slot, std::string_view column) {
  quarn_assert(!slot.is_not_changed(), "Field {} is NotChanged and cannot be persisted", column);
  if (slot.is_empty()) return DBValue();
  return std::visit(
      [&](const auto& value) -> DBValue {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          return DBValue(std::int64_t{value ? 1 : 0});
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
          return DBValue(value);
        } else if constexpr (std::is_same_v<T, SyncabilityValue>) {
          return DBValue(std::string(value.value()));
        } else {
          return DBValue(field_value_to_string(value));
        }
      },
      slot.value());
}

void set_column(DBFields& fields, std::string_view column, DBValue value) {
  for (auto& [name, current] : fields) {
    if (name == column) {
      current = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(column), std::move(value));
}

}  // namespace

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
    if (!value.is_not_changed()) changes.emplace_back(name, value);
  }
  return copy_with_field_changes(changes);
}

bool ItemState::is_parent_of(const ItemState& other) const {
  auto id = item_id();
  auto other_parent = other.parent_item_id();
  if (!id || !other_parent) return false;
  return *id == *other_parent;
}

bool ItemState::is_same_item(const ItemState* other) const {
  quarn_assert(other != nullptr, "the other item was not specified");
  quarn_assert(other->item_id().has_value(), "the other item has no item id: {}", other->to_string());
  return item_id() == other->item_id();
}

bool ItemState::is_valid_item_id(const ItemID&) const { return true; }

std::vector<std::string> primary_keys_of(const DBModelClass& model_class) {
  const DBTableModel& model = model_class.model();
  if (!model.primary_keys().empty()) return model.primary_keys();
  for (const auto& key : model.declaration().keys) {
    if (key.type == KeyType::PRIMARY) return {key.fields.begin(), key.fields.end()};
  }
  throw AttributeError("Primary keys not found for class " + model_class.name());
}

std::vector<std::string> ItemState::get_primary_keys() const {
  return primary_keys_of(get_model_class_for_persisting_to_the_db());
}

DBFields ItemState::get_fields_to_persist() const {
  DBFields persisted;
  for (const std::string& column : get_model_class_for_persisting_to_the_db().field_names()) {
    persisted.emplace_back(column, has_field(column) ? to_db_value(get_field(column), column) : DBValue());
  }
  return persisted;
}

bool ItemState::base_fields_equal(const ItemState& other) const {
  return item_id() == other.item_id() && parent_item_id() == other.parent_item_id() &&
         item_type() == other.item_type() && size() == other.size() && is_deleted() == other.is_deleted() &&
         syncability() == other.syncability() && checksum() == other.checksum() && names_match(name(), other.name());
}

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

LocalItemState::LocalItemState(Fields fields) : fields_(std::move(fields)) {
  normalise_syncability(fields_.internal_syncability);
}

std::optional<ItemID> LocalItemState::item_id() const {
  return fields_.item_id ? std::optional<ItemID>(*fields_.item_id) : std::nullopt;
}

std::optional<ItemID> LocalItemState::parent_item_id() const {
  return fields_.parent_item_id ? std::optional<ItemID>(*fields_.parent_item_id) : std::nullopt;
}

std::span<const std::string_view> LocalItemState::field_names() const { return kLocalFieldNames; }

FieldSlot LocalItemState::get_field(std::string_view field_name) const {
  bool found = false;
  FieldSlot slot = get_field_of(fields_, [](auto& f, auto&& fn) { visit_local_fields(f, fn); }, field_name, found);
  if (!found) raise_unknown_field(field_name);
  return slot;
}

std::shared_ptr<const ItemState> LocalItemState::copy_with_field_changes(const FieldChanges& changes) const {
  Fields changed = fields_;
  for (const auto& [name, value] : changes) {
    if (!apply_change(changed, [](auto& f, auto&& fn) { visit_local_fields(f, fn); }, name, value)) {
      raise_unknown_field(name);
    }
  }
  return make(std::move(changed));
}

bool LocalItemState::is_valid_item_id(const ItemID& item_id) const {
  return std::holds_alternative<LocalItemID>(item_id);
}

const DBModelClass& LocalItemState::model_class() { return LocalItem::model_class(); }

DBFields LocalItemState::get_fields_to_persist() const {
  DBFields persisted = ItemState::get_fields_to_persist();
  set_column(persisted, "local_id", DBValue(fields_.item_id));
  if (fields_.native_id) {
    set_column(persisted, "inode", DBValue(fields_.native_id->inode));
    set_column(persisted, "native_item_type", DBValue(fields_.native_id->native_item_type));
    if (fields_.native_id->content_created_at) {
      set_column(persisted, "content_created_at", DBValue(*fields_.native_id->content_created_at));
    }
  }
  return persisted;
}

std::unique_ptr<SyncEventUpdatedFields> LocalItemState::get_sync_event_updated_fields(
    std::string_view sync_event_type) const {
  static const SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields> generator;
  return generator.generate_updated_fields(sync_event_type, *this);
}

FieldChanges LocalItemState::generate_fake_content_fields() const {
  return {{F::CONTENT_UPDATED_AT, FieldValue(fields_.content_updated_at.value_or(0) + 1)},
          {F::CHECKSUM, FieldSlot()}};
}

bool LocalItemState::equals(const ItemState& other) const {
  const auto* local = dynamic_cast<const LocalItemState*>(&other);
  return local != nullptr && base_fields_equal(other) && fields_.native_id == local->fields_.native_id &&
         fields_.content_created_at == local->fields_.content_created_at &&
         fields_.content_updated_at == local->fields_.content_updated_at;
}

// ---- QuarnItemState ------------------------------------------------------------------------------

QuarnItemState::QuarnItemState(Fields fields) : fields_(std::move(fields)) {
  normalise_syncability(fields_.internal_syncability);
}

std::optional<ItemID> QuarnItemState::item_id() const {
  return fields_.item_id ? std::optional<ItemID>(*fields_.item_id) : std::nullopt;
}

std::optional<ItemID> QuarnItemState::parent_item_id() const {
  return fields_.parent_item_id ? std::optional<ItemID>(*fields_.parent_item_id) : std::nullopt;
}

std::optional<std::string> QuarnItemState::quarn_id() const {
  return fields_.item_id ? std::optional<std::string>(fields_.item_id->quarn_id) : std::nullopt;
}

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
  quarn_assert(!fields_.owner_id->empty(), "Invalid owner_id.");
}

std::span<const std::string_view> QuarnItemState::field_names() const { return kQuarnFieldNames; }

FieldSlot QuarnItemState::get_field(std::string_view field_name) const {
  bool found = false;
  FieldSlot slot = get_field_of(fields_, [](auto& f, auto&& fn) { visit_quarn_fields(f, fn); }, field_name, found);
  if (!found) raise_unknown_field(field_name);
  return slot;
}

std::shared_ptr<const ItemState> QuarnItemState::copy_with_field_changes(const FieldChanges& changes) const {
  Fields changed = fields_;
  for (const auto& [name, value] : changes) {
    if (!apply_change(changed, [](auto& f, auto&& fn) { visit_quarn_fields(f, fn); }, name, value)) {
      raise_unknown_field(name);
    }
  }
  return make(std::move(changed));
}

bool QuarnItemState::is_valid_item_id(const ItemID& item_id) const {
  const auto* id = std::get_if<QuarnItemID>(&item_id);
  return id != nullptr && enum_contains<ItemType>(id->native_item_type);
}

const DBModelClass& QuarnItemState::model_class() { return QuarnItem::model_class(); }

DBFields QuarnItemState::get_fields_to_persist() const {
  DBFields persisted = ItemState::get_fields_to_persist();
  if (fields_.item_id) {
    set_column(persisted, "quarn_id", DBValue(fields_.item_id->quarn_id));
    set_column(persisted, "item_type", DBValue(fields_.item_id->native_item_type));
  }
  if (fields_.parent_item_id) {
    quarn_assert(fields_.parent_item_id->native_item_type == ItemType::FOLDER, "Expected (quarn_id, item_type)");
    set_column(persisted, "parent_item_id", DBValue(fields_.parent_item_id->quarn_id));
  }
  if (fields_.lock_state) {
    set_column(persisted, "lock_id", DBValue(fields_.lock_state->lock_id));
    set_column(persisted, "lock_owner_id", DBValue(fields_.lock_state->owner_id));
  }
  return persisted;
}

std::unique_ptr<SyncEventUpdatedFields> QuarnItemState::get_sync_event_updated_fields(
    std::string_view sync_event_type) const {
  static const SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields> generator;
  return generator.generate_updated_fields(sync_event_type, *this);
}

FieldChanges QuarnItemState::generate_fake_content_fields() const {
  return {{F::CHECKSUM, FieldValue(fields_.checksum.value_or("") + "0")}};
}

bool QuarnItemState::equals(const ItemState& other) const {
  const auto* quarn = dynamic_cast<const QuarnItemState*>(&other);
  return quarn != nullptr && base_fields_equal(other) && fields_.owner_id == quarn->fields_.owner_id &&
         fields_.lock_state == quarn->fields_.lock_state;
}

}  // namespace quarn
