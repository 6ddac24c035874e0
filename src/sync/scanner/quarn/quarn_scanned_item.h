// The cloud side's scanned item, and the one row form of it that every store of scanned items
// writes (the cloud monitor state store, the drive mode's recent-event cache).
//
// `QuarnScannedItem` adds the service's sequence id of the observed state (none for the root and
// for the deletes of a listing) to the scanned item. Immutable; shared as
// `std::shared_ptr<const QuarnScannedItem>`.
//
// `QuarnScannedItemColumns` is an item as the tables of "monitor_state.db" hold it: the native id
// split into quarn id and item type, the scanned item type, the sequence id and the state's fields
// (all empty for a `DELETED_STATE`). Only the cloud adapter knows the cloud native state's own
// fields (owner, lock), so the state half of the conversion goes through a
// `QuarnNativeStateRowCodec` that the adapter layer implements. Values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"
#include "sync/scanner/scanned_item.h"

namespace quarn {

class QuarnScannedItem final : public ScannedItem {
 public:
  QuarnScannedItem(std::string_view scanned_item_type, QuarnNativeID native_id, NativeStatePtr native_state,
                   std::optional<std::int64_t> sequence_id);

  const QuarnNativeID& quarn_native_id() const { return std::get<QuarnNativeID>(native_id()); }
  const std::optional<std::int64_t>& sequence_id() const { return sequence_id_; }

  // "<QuarnScannedItem scanned_item_type: NEW_STATE; native_id: ('12', 0); sequence_id: 4; native_state: ...>".
  std::string to_string() const override;

 private:
  std::optional<std::int64_t> sequence_id_;
};

using QuarnScannedItemPtr = std::shared_ptr<const QuarnScannedItem>;

// The state fields of a cloud item as stored.
struct QuarnNativeStateColumns {
  std::optional<std::string> parent_quarn_id;
  std::string name;
  std::optional<std::string> owner_id;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> size;
  std::optional<std::string> syncability;  // the plain value; its reason is not stored
  bool is_deleted = false;
  std::optional<std::string> lock_id;
  std::optional<std::string> lock_owner_id;

  bool operator==(const QuarnNativeStateColumns&) const = default;
};

// Cloud native states to and from their stored fields; implemented by the cloud adapter. Any thread.
class QuarnNativeStateRowCodec {
 public:
  virtual ~QuarnNativeStateRowCodec() = default;
  // The stored fields of a cloud native state (another class raises TypeError).
  virtual QuarnNativeStateColumns columns_of(const NativeState& native_state) const = 0;
  // A cloud native state from stored fields: the parent (when stored) is a folder, a lock id gives
  // a lock, and the syncability is computed again from name and item type, so that it carries its
  // reason.
  virtual NativeStatePtr state_of(const QuarnNativeID& native_id, const QuarnNativeStateColumns& columns) const = 0;
};

struct QuarnScannedItemColumns {
  std::string scanned_item_type;
  QuarnNativeID native_id;
  std::optional<std::int64_t> sequence_id;
  std::optional<QuarnNativeStateColumns> state;  // none for DELETED_STATE

  bool operator==(const QuarnScannedItemColumns&) const = default;
};

QuarnScannedItemColumns scanned_item_to_columns(const QuarnScannedItem& item, const QuarnNativeStateRowCodec& codec);
QuarnScannedItemPtr columns_to_scanned_item(const QuarnScannedItemColumns& columns,
                                            const QuarnNativeStateRowCodec& codec);

// The columns of a row of quarn_scanned_item (or of a table with the same columns), in the
// layout's column names: "quarn_id", "item_type", "scanned_item_type" (0 NEW_STATE, 1
// DELETED_STATE), "parent_quarn_id", "name", "owner_id", "checksum", "size", "is_deleted",
// "syncability", "sequence_id", "lock_id", "lock_owner_id".
DBFields scanned_item_columns_to_fields(const QuarnScannedItemColumns& columns);
// Reads them back from a row object; a stored scanned item type that is neither raises ValueError.
QuarnScannedItemColumns scanned_item_columns_from_row(const DBModelObject& row);
// Writes `fields` as one row of `table` (a table of the layout, named by the caller, never by
// outside input), replacing the row with the same key.
void insert_or_replace_row(DB& db, std::string_view table, const DBFields& fields);

}  // namespace quarn
