/*
 * Translates item states to database rows and back. Writing runs in two passes: a generic pass
 * fills the columns from fields of the same name, then local_row() or quarn_row() overwrites the
 * columns that come from the native id, the parent or the lock. Reading rebuilds those composite
 * values from their columns and hands the fields to the state's make(). The two directions must
 * stay in step: what is split up on writing has to be joined the same way on reading.
 */
#include "sync/core/item_state_rows.h"

#include <type_traits>
#include <variant>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

// A NotChanged slot says nothing about the stored value, so it is asserted against instead of
// being written as an empty column. Kinds without a branch of their own, such as native ids, are
// stored as text.
DBValue to_db_value(const FieldSlot& slot, std::string_view column) {
  quarn_assert(!slot.is_not_changed(), "Field {} is NotChanged and cannot be persisted", column);
  if (slot.is_empty()) return DBValue();
  return std::visit(
      [&](const auto& value) -> DBValue {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          // Kept as 0 or 1; as_bool() turns it back on reading.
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

// Replaces the value in place, keeping the column's position, so that a later call wins over the
// generic pass and the column does not appear twice. A name not found is appended.
void set_column(DBFields& fields, std::string_view column, DBValue value) {
  for (auto& [name, current] : fields) {
    if (name == column) {
      current = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(column), std::move(value));
}

// Every column of the row class, from the state's field of the same name.
DBFields columns_from_fields(const ItemState& state, const DBModelClass& model_class) {
  DBFields persisted;
  for (const std::string& column : model_class.field_names()) {
    // A column without a matching field, such as inode, starts empty and is filled by the side's
    // own function afterwards.
    persisted.emplace_back(column, state.has_field(column) ? to_db_value(state.get_field(column), column) : DBValue());
  }
  return persisted;
}

DBFields local_row(const LocalItemState& state) {
  const auto& fields = state.fields();
  DBFields persisted = columns_from_fields(state, LocalItem::model_class());
  set_column(persisted, "local_id", DBValue(fields.item_id));
  if (fields.native_id) {
    set_column(persisted, "inode", DBValue(fields.native_id->inode));
    set_column(persisted, "native_item_type", DBValue(fields.native_id->native_item_type));
    // A native id without a creation time leaves the value from the state's field standing.
    if (fields.native_id->content_created_at) {
      set_column(persisted, "content_created_at", DBValue(*fields.native_id->content_created_at));
    }
  }
  return persisted;
}

DBFields quarn_row(const QuarnItemState& state) {
  const auto& fields = state.fields();
  DBFields persisted = columns_from_fields(state, QuarnItem::model_class());
  if (fields.item_id) {
    set_column(persisted, "quarn_id", DBValue(fields.item_id->quarn_id));
    set_column(persisted, "item_type", DBValue(fields.item_id->native_item_type));
  }
  if (fields.parent_item_id) {
    // The table gets just the parent's quarn_id, and reading rebuilds the type as FOLDER; another
    // parent type would be lost.
    quarn_assert(fields.parent_item_id->native_item_type == item_type_value(ItemType::FOLDER),
                 "Expected (quarn_id, item_type)");
    set_column(persisted, "parent_item_id", DBValue(fields.parent_item_id->quarn_id));
  }
  // Without a lock both columns keep the empty value of the generic pass, so reading the row
  // yields no lock.
  if (fields.lock_state) {
    set_column(persisted, "lock_id", DBValue(fields.lock_state->lock_id));
    set_column(persisted, "lock_owner_id", DBValue(fields.lock_state->owner_id));
  }
  return persisted;
}

[[noreturn]] void raise_no_row(const ItemState& state) {
  throw TypeError(fmt::format("{} has no table to persist to", state.class_name()));
}

}  // namespace

const DBModelClass& get_model_class_for_persisting_to_the_db(const ItemState& state) {
  if (dynamic_cast<const LocalItemState*>(&state) != nullptr) return LocalItem::model_class();
  if (dynamic_cast<const QuarnItemState*>(&state) != nullptr) return QuarnItem::model_class();
  raise_no_row(state);
}

std::vector<std::string> primary_keys_of(const DBModelClass& model_class) {
  const DBTableModel& model = model_class.model();
  // Columns declared on the model itself win. The key list is searched only when there are none,
  // and its first PRIMARY key is taken whole, with its fields in order.
  if (!model.primary_keys().empty()) return model.primary_keys();
  for (const auto& key : model.declaration().keys) {
    if (key.type == KeyType::PRIMARY) return {key.fields.begin(), key.fields.end()};
  }
  throw AttributeError("Primary keys not found for class " + model_class.name());
}

std::vector<std::string> get_primary_keys(const ItemState& state) {
  return primary_keys_of(get_model_class_for_persisting_to_the_db(state));
}

DBFields get_fields_to_persist(const ItemState& state) {
  if (const auto* local = dynamic_cast<const LocalItemState*>(&state)) return local_row(*local);
  if (const auto* quarn = dynamic_cast<const QuarnItemState*>(&state)) return quarn_row(*quarn);
  raise_no_row(state);
}

namespace {
// Keeps an unset column apart from a stored 0: null stays empty, 0 is false, 1 is true.
std::optional<bool> as_bool(const std::optional<std::int64_t>& value) {
  return value ? std::optional<bool>(*value != 0) : std::nullopt;
}
}  // namespace

namespace {
// The fields that local_item and item_state_data share.
template <typename Row>
LocalItemStateFields local_fields_from_row(const Row& row) {
  // Works on either row class through the accessor names they have in common; what differs,
  // is_deleted and internal_syncability, is set by the callers.
  LocalItemStateFields fields;
  fields.item_id = row.local_id();
  fields.parent_item_id = row.parent_item_id();
  fields.name = row.name();
  fields.content_created_at = row.content_created_at();
  fields.content_updated_at = row.content_updated_at();
  fields.size = row.size();
  fields.checksum = row.checksum();
  // The native item type gates both results: without it neither item_type nor native_id is set,
  // and with it but no inode there is an item type at most.
  if (auto native_item_type = row.native_item_type()) {
    fields.item_type = get_item_type_from_native_item_type(static_cast<int>(*native_item_type));
    if (auto inode = row.inode()) {
      fields.native_id = build_local_native_id(*inode, static_cast<int>(*native_item_type), row.content_created_at());
    }
  }
  return fields;
}
}  // namespace

std::shared_ptr<const LocalItemState> item_state_from_row(const LocalItem& row) {
  LocalItemStateFields fields = local_fields_from_row(row);
  fields.is_deleted = as_bool(row.is_deleted());
  return LocalItemState::make(std::move(fields));
}

std::shared_ptr<const LocalItemState> item_state_from_row(const ItemStateData& row) {
  LocalItemStateFields fields = local_fields_from_row(row);
  if (auto syncability = row.internal_syncability(); syncability && !syncability->empty()) {
    fields.internal_syncability = SyncabilityValue(*syncability);
  }
  return LocalItemState::make(std::move(fields));
}

std::shared_ptr<const QuarnItemState> item_state_from_row(const QuarnItem& row) {
  QuarnItemStateFields fields;
  fields.item_id = QuarnNativeID(row.quarn_id(), static_cast<int>(row.item_type()));
  fields.item_type = enum_from_value<ItemType>(row.item_type());
  if (auto parent = row.parent_item_id()) fields.parent_item_id = QuarnNativeID(*parent, ItemType::FOLDER);
  fields.name = row.name();
  fields.owner_id = row.owner_id();
  fields.checksum = row.checksum();
  fields.size = row.size();
  fields.is_deleted = as_bool(row.is_deleted());
  auto lock_id = row.lock_id();
  auto lock_owner_id = row.lock_owner_id();
  if (lock_id && lock_owner_id) fields.lock_state = LockState{*lock_id, *lock_owner_id};
  return QuarnItemState::make(std::move(fields));
}

}  // namespace quarn
