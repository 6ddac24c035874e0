/*
 * Converts cloud scanned items between the shared immutable object, plain columns and the fields
 * of a database row. Writing goes from scanned_item_to_columns through
 * scanned_item_columns_to_fields to insert_or_replace_row; reading goes from
 * scanned_item_columns_from_row to columns_to_scanned_item. The caller's codec does the state half
 * of the object conversions, while the row conversions work on plain values alone. Both reading
 * steps refuse an unknown scanned item type with ValueError. A deleted item keeps its native id
 * and sequence id but loses its state on the way.
 */
#include "sync/scanner/quarn/quarn_scanned_item.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"

namespace quarn {

namespace {

// An absent attribute and a NULL one read the same, as none; a caller that needs a plain value
// picks its own default with value_or.
std::optional<std::string> optional_text(const DBModelObject& row, std::string_view column) {
  const std::optional<DBValue> value = row.attribute(column);
  if (!value || value->is_null()) return std::nullopt;
  return value->to_string();
}

std::optional<std::int64_t> optional_integer(const DBModelObject& row, std::string_view column) {
  const std::optional<DBValue> value = row.attribute(column);
  if (!value || value->is_null()) return std::nullopt;
  return value->as_int64();
}

}  // namespace

QuarnScannedItem::QuarnScannedItem(std::string_view scanned_item_type, QuarnNativeID native_id,
                                   NativeStatePtr native_state, std::optional<std::int64_t> sequence_id)
    : ScannedItem(scanned_item_type, NativeID(std::move(native_id)), std::move(native_state)),
      sequence_id_(sequence_id) {}

std::string QuarnScannedItem::to_string() const {
  return fmt::format("<QuarnScannedItem scanned_item_type: {}; native_id: {}; sequence_id: {}; native_state: {}>",
                     scanned_item_type(), quarn::to_string(native_id()),
                     sequence_id_ ? std::to_string(*sequence_id_) : std::string("None"),
                     native_state() ? native_state()->to_string() : std::string("None"));
}

QuarnScannedItemColumns scanned_item_to_columns(const QuarnScannedItem& item, const QuarnNativeStateRowCodec& codec) {
  QuarnScannedItemColumns columns{std::string(item.scanned_item_type()), item.quarn_native_id(), item.sequence_id(),
                                  std::nullopt};
  // A state that a deleted item still carries is dropped here without asking the codec. A
  // NEW_STATE item with a null native state leaves the state none too.
  if (!item.is_deleted_state() && item.native_state()) columns.state = codec.columns_of(*item.native_state());
  return columns;
}

QuarnScannedItemPtr columns_to_scanned_item(const QuarnScannedItemColumns& columns,
                                            const QuarnNativeStateRowCodec& codec) {
  const bool deleted = columns.scanned_item_type == ScannedItemType::DELETED_STATE;
  if (!deleted && columns.scanned_item_type != ScannedItemType::NEW_STATE) {
    throw ValueError(fmt::format("Unknown scanned item type {}", columns.scanned_item_type));
  }
  NativeStatePtr state;
  if (!deleted && columns.state) state = codec.state_of(columns.native_id, *columns.state);
  // The type is passed as one of the constants, not as columns.scanned_item_type: the item keeps
  // only a string_view, which would dangle once the columns' own string is gone.
  return std::make_shared<const QuarnScannedItem>(deleted ? ScannedItemType::DELETED_STATE : ScannedItemType::NEW_STATE,
                                                  columns.native_id, std::move(state), columns.sequence_id);
}

DBFields scanned_item_columns_to_fields(const QuarnScannedItemColumns& columns) {
  DBFields fields{{"scanned_item_type", columns.scanned_item_type},
                  {"quarn_id", columns.native_id.quarn_id},
                  {"item_type", columns.native_id.native_item_type},
                  {"sequence_id", columns.sequence_id}};
  // Without a state the optional fields below are taken from this empty one and are none, so the
  // same set of columns is written for either type.
  const QuarnNativeStateColumns empty;
  const QuarnNativeStateColumns& state = columns.state ? *columns.state : empty;
  // name and is_deleted are not optional: taken from the empty state they would be stored as empty
  // text and false, so has_state turns them into NULL.
  const bool has_state = columns.state.has_value();
  fields.emplace_back("parent_quarn_id", state.parent_quarn_id);
  fields.emplace_back("name", has_state ? DBValue(state.name) : DBValue());
  fields.emplace_back("owner_id", state.owner_id);
  fields.emplace_back("checksum", state.checksum);
  fields.emplace_back("size", state.size);
  fields.emplace_back("syncability", state.syncability);
  fields.emplace_back("is_deleted", has_state ? DBValue(state.is_deleted) : DBValue());
  fields.emplace_back("lock_id", state.lock_id);
  fields.emplace_back("lock_owner_id", state.lock_owner_id);
  return fields;
}

QuarnScannedItemColumns scanned_item_columns_from_row(const DBModelObject& row) {
  QuarnScannedItemColumns columns;
  columns.scanned_item_type = optional_text(row, "scanned_item_type").value_or("");
  // Checked first because the type decides below whether the state columns are read at all.
  if (columns.scanned_item_type != ScannedItemType::NEW_STATE &&
      columns.scanned_item_type != ScannedItemType::DELETED_STATE) {
    throw ValueError(fmt::format("Unknown scanned item type {}", columns.scanned_item_type));
  }
  columns.native_id = QuarnNativeID(optional_text(row, "quarn_id").value_or(""),
                                    static_cast<int>(optional_integer(row, "item_type").value_or(0)));
  columns.sequence_id = optional_integer(row, "sequence_id");
  // A NEW_STATE row gets a state whatever its columns hold: a NULL name becomes empty text and a
  // NULL is_deleted becomes false.
  if (columns.scanned_item_type == ScannedItemType::NEW_STATE) {
    QuarnNativeStateColumns state;
    state.parent_quarn_id = optional_text(row, "parent_quarn_id");
    state.name = optional_text(row, "name").value_or("");
    state.owner_id = optional_text(row, "owner_id");
    state.checksum = optional_text(row, "checksum");
    state.size = optional_integer(row, "size");
    state.syncability = optional_text(row, "syncability");
    state.is_deleted = optional_integer(row, "is_deleted").value_or(0) != 0;
    state.lock_id = optional_text(row, "lock_id");
    state.lock_owner_id = optional_text(row, "lock_owner_id");
    columns.state = std::move(state);
  }
  return columns;
}

void insert_or_replace_row(DB& db, std::string_view table, const DBFields& fields) {
  std::string names;
  std::string marks;
  DBParams values;
  values.reserve(fields.size());
  // One pass builds names, marks and values, so the nth mark belongs to the nth name. Fields
  // quarn_id and size for a table t give "INSERT OR REPLACE INTO t (quarn_id, size) VALUES (?,
  // ?)".
  for (const auto& [name, value] : fields) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += name;
    marks += "?";
    values.push_back(value);
  }
  // REPLACE removes the old row whole before inserting, so a column left out of the fields gets
  // its default, not its old value.
  db.insert(fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", table, names, marks), values);
}

}  // namespace quarn
