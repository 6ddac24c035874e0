// The last-sync item store: for every synced item, its state on each side at its last successful
// sync, and which local item is which cloud item. It lives in "sync.db" in three tables:
// `local_item` (one row per local item), `quarn_item` (one row per cloud item) and
// `item_mapping_between_fs` (one row per synced pair).
//
// The executor finds an event's target item and parent through it; results read both sides'
// states before deciding a conflict and write both new states after every successful operation;
// the monitors start their shadows from it; the engine assembly stores the two root folders in it
// and empties it when the sync folder is reset.
//
// Stored data never ends the program: a row whose pair is broken (no mapping, or a mapping whose
// other row is gone), found while a pair is written, is removed with an ERROR log and the metric
// LSIS_ORPHAN_ROWS_REMOVED; a look-up that finds several rows where one is expected gives none,
// with an ERROR log and the metric LSIS_AMBIGUOUS_ROWS. A write whose two items the stored rows
// pair differently (either item paired with a third one, or one item stored without the other)
// raises `InconsistentPair` inside the transaction, so nothing of that write is stored; the caller
// fails its event and repairs the store with `remove_pairs_of`. Records that contradict
// themselves (a deleted status that differs between the sides) stay an assertion.
//
// Built once by the engine assembly; lives as long as the engine. Any thread may call any
// operation. The store lock is the lock of the sync.db connection (shared with every other user
// of that database); compound operations (a look-up through the mapping, a persist, a clear) hold
// it for their whole duration, so no other thread sees half of a pair. Metrics are recorded after
// it is released. Lock order: a caller's locks (a state store's, the preferences manager's) before
// it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_utils/pair_dict.h"
#include "sync/core/item_state.h"
#include "util/native_id.h"
#include "sync/core/sync_event_updated_fields.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

// `get_path_by_native_id` of a native id without a row.
class ItemNotFound : public std::runtime_error {
 public:
  explicit ItemNotFound(NativeID native_id);
  const NativeID& native_id() const { return native_id_; }

 private:
  NativeID native_id_;
};

// `get_path_by_native_id` met a parent without a row, or a parent chain that loops.
class MissingParent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `persist_updated_item_states` of two items that the stored rows do not pair with each other.
class InconsistentPair : public std::runtime_error {
 public:
  InconsistentPair(const std::string& what, LocalItemID local_id, QuarnItemID quarn_id)
      : std::runtime_error(what), local_id_(local_id), quarn_id_(std::move(quarn_id)) {}
  LocalItemID local_id() const { return local_id_; }
  const QuarnItemID& quarn_id() const { return quarn_id_; }

 private:
  LocalItemID local_id_;
  QuarnItemID quarn_id_;
};

using LastSyncRow = std::variant<LocalItem, QuarnItem>;
using ItemStatePair = PairDict<std::string, std::shared_ptr<const ItemState>>;
using UpdatedFieldsPair = PairDict<std::string, std::shared_ptr<const SyncEventUpdatedFields>>;

class LastSyncItemStore {
 public:
  // `item_state_classes`: adapter id -> "LocalItemState" or "QuarnItemState", one of each. Opens
  // sync.db at `db_path` with the three tables, creating those that are missing.
  LastSyncItemStore(const PairDict<std::string, std::string_view>& item_state_classes, std::string db_path);
  LastSyncItemStore(const LastSyncItemStore&) = delete;
  LastSyncItemStore& operator=(const LastSyncItemStore&) = delete;

  // The adapter ids as (local, cloud).
  const std::string& local_adapter_id() const { return local_adapter_id_; }
  const std::string& quarn_adapter_id() const { return quarn_adapter_id_; }

  std::shared_ptr<const ItemState> get_item_state_by_item_id(std::string_view fs_adapter_id, const ItemID& item_id) const;
  // The other side's state of the item's pair; none without a pair or without the other row.
  std::shared_ptr<const ItemState> get_opposite_item_state_by_item_id(std::string_view fs_adapter_id,
                                                                      const ItemID& item_id) const;
  // {this side: its state, other side: the opposite state}, either possibly none.
  ItemStatePair get_both_item_states_by_item_id(std::string_view fs_adapter_id, const ItemID& item_id) const;
  // The one non-deleted row with this native id; none for no row or several.
  std::optional<LastSyncRow> get_item_by_native_id(std::string_view fs_adapter_id, const NativeID& native_id) const;
  // The path below the root folder, names joined with "/" (the root itself: ""). Raises ItemNotFound
  // for a native id without a row and MissingParent for a missing parent or a loop in the chain.
  std::string get_path_by_native_id(std::string_view fs_adapter_id, const NativeID& native_id) const;
  // The non-deleted items below a parent (a cloud parent must be a folder's id).
  std::vector<std::shared_ptr<const ItemState>> get_children_item_states_by_parent_id(std::string_view fs_adapter_id,
                                                                                      const ItemID& parent_item_id) const;
  // The non-deleted item of that name below the parent (names compare as the table's name column:
  // without regard to case).
  std::shared_ptr<const ItemState> get_child_item_state_by_name(std::string_view fs_adapter_id,
                                                                const ItemID& parent_item_id,
                                                                std::string_view name) const;
  // The one row matching every given column.
  std::shared_ptr<const ItemState> get_item_state_by_item_key_values(std::string_view fs_adapter_id,
                                                                     const DBFields& item_key_values) const;

  // The CREATE records of both root states, persisted as a new pair.
  void persist_root_item_states(const ItemStatePair& root_item_states_on_each_fs);
  // Writes one item's new state on both sides in one transaction; with `clear_existing_mapping` the
  // pairs of both item ids are removed first.
  void persist_updated_item_states(const UpdatedFieldsPair& updated_fields_on_each_fs,
                                   bool clear_existing_mapping = false);
  // Removes every pair that holds either item (both rows and the mapping) and the items' own rows,
  // with an ERROR log and the metric LSIS_ORPHAN_ROWS_REMOVED: the items are no longer synced, and
  // the monitors meet them again as items without a pair.
  void remove_pairs_of(LocalItemID local_id, const QuarnItemID& quarn_id);
  // Removes the item's pair (both rows and the mapping) when its rows are marked deleted.
  void clear_item_mapping_if_deleted(std::string_view fs_adapter_id, const ItemID& item_id);
  void delete_all_data();

  // The largest value of the side's first primary-key column; none for an empty table.
  std::optional<std::int64_t> get_highest_item_id(std::string_view fs_adapter_id) const;
  std::int64_t get_synced_item_count() const;

  // For the diagnostic dump: the adapter order and whether this thread holds the store lock
  // ("dirty"); unless `only_safe_state`, every row under "LOCAL", "MAPPING" and "QUARN".
  nlohmann::json get_diagnostic_state(bool only_safe_state) const;

 private:
  bool is_local(std::string_view fs_adapter_id) const;
  DBLock& store_lock() const;
  // Removes the pair of the item (both rows and the mapping) when both rows are marked deleted or
  // `unconditional`; sets `half_pair_cleared` when only one of the two rows went. The store lock and
  // a transaction are held.
  void clear_item_mapping(bool local_side, const ItemID& item_id, bool unconditional, bool& half_pair_cleared);

  std::string local_adapter_id_;
  std::string quarn_adapter_id_;
};

}  // namespace quarn
