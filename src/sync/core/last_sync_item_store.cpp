/*
 * Keeps the last-synced state of each item pair in three tables and maps between the two sides.
 * Look-ups turn an adapter id into a side, find a row by its id or through the mapping row, and
 * convert it to an item state. Writes run in one transaction: broken pairs are removed first, then
 * the stored rows are checked against the two ids, then both rows and, for a new pair, the mapping
 * are stored. Problems found on the way are collected in a local record and reported only after
 * the lock or transaction has ended.
 */
#include "sync/core/last_sync_item_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/item_state_rows.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

using F = ItemStateField;

// What a call found wrong in stored data, reported once the store lock is released.
struct StoreProblems {
  // Text of each removed row, mappings included. A mapping 7-A whose cloud row is gone, while
  // local row 7 is present, adds two entries: the mapping and the local row.
  std::vector<std::string> orphans;
  // One entry for each look-up that matched too many rows, holding the text of all those rows.
  std::vector<std::string> ambiguous;
  // Set when a clear took one row of a pair and left the other.
  bool half_pair_cleared = false;
  std::string not_recreated;  // the records that could not make a new pair after a removal

  // Call this after the store lock is released, because it logs and records metrics. With nothing
  // collected it does nothing, so callers need no check of their own.
  void report() const {
    if (half_pair_cleared) QLOG_ERROR("Inconsistency in the LSIS, indicating a bug in persist_updated_item_states");
    if (!orphans.empty()) {
      QLOG_ERROR("Removed {:>} rows of broken pairs from the LSIS: {}", orphans.size(), fmt::join(orphans, "; "));
      // Nested under the orphans check without losing a message: the text is set only when a
      // removal has already filled the orphans.
      if (!not_recreated.empty()) QLOG_ERROR("No new pair made from the {} records: the item is no longer synced", not_recreated);
      // The count is in rows, not pairs, so one broken pair can add more than one.
      record_app_metric({.metric_type = "LSIS_ORPHAN_ROWS_REMOVED",
                         .module = "last_sync_item_store",
                         .count = static_cast<std::int64_t>(orphans.size())});
    }
    if (!ambiguous.empty()) {
      QLOG_ERROR("Several rows of the LSIS match where one is expected: {}", fmt::join(ambiguous, "; "));
      record_app_metric({.metric_type = "LSIS_AMBIGUOUS_ROWS", .module = "last_sync_item_store"});
    }
  }
};

// Gives a reference into the caller's variant, so the result must not outlive `item_id`. An id of
// the other side is a programming error and fails the assertion.
const LocalItemID& local_id_of(const ItemID& item_id) {
  const auto* id = std::get_if<LocalItemID>(&item_id);
  quarn_assert(id != nullptr, "Expected a local item id, got {}", item_id);
  return *id;
}

const QuarnItemID& quarn_id_of(const ItemID& item_id) {
  const auto* id = std::get_if<QuarnItemID>(&item_id);
  quarn_assert(id != nullptr, "Expected quarn_id, item_type");
  return *id;
}

// A cloud row is keyed by id and kind together; the id alone does not name a row. The braces widen
// the kind to the 64-bit column type without narrowing.
std::optional<QuarnItem> find_quarn_row(const QuarnItemID& id) {
  return QuarnItem::find(id.quarn_id, std::int64_t{id.native_item_type});
}

// `local_side` and the type held by `item_id` must agree: a mismatch ends in the assertion of the
// id helper, while a row that is merely absent gives none.
std::optional<LastSyncRow> find_row(bool local_side, const ItemID& item_id) {
  if (local_side) {
    if (auto row = LocalItem::find(local_id_of(item_id))) return LastSyncRow(std::move(*row));
  } else if (auto row = find_quarn_row(quarn_id_of(item_id))) {
    return LastSyncRow(std::move(*row));
  }
  return std::nullopt;
}

// Passes "no row" on as a null state, so look-ups can chain it straight onto a find. The visit
// picks the conversion by the row type the variant holds.
std::shared_ptr<const ItemState> state_of(const std::optional<LastSyncRow>& row) {
  if (!row) return nullptr;
  return std::visit([](const auto& r) -> std::shared_ptr<const ItemState> { return item_state_from_row(r); }, *row);
}

std::string text_of(const std::optional<LastSyncRow>& row) {
  if (!row) return "None";
  return std::visit([](const auto& r) { return r.to_string(); }, *row);
}

// The mapping row of an item id (a number: by local_id; a cloud id: by quarn id and kind).
std::optional<ItemMappingBetweenFS> get_item_mapping_by_item_id(const ItemID& item_id) {
  // The side is taken from the type of the id, so callers need not pass it.
  if (const auto* local = std::get_if<LocalItemID>(&item_id)) {
    return ItemMappingBetweenFS::find_unique({{"local_id", DBValue(*local)}});
  }
  const QuarnItemID& quarn = quarn_id_of(item_id);
  return ItemMappingBetweenFS::find_unique(
      {{"quarn_id", DBValue(quarn.quarn_id)}, {"quarn_item_type", DBValue(quarn.native_item_type)}});
}

// The item id a mapping gives for a side; none when the stored mapping lacks it.
std::optional<ItemID> get_item_id_for_fs_adaptor(const ItemMappingBetweenFS& mapping, bool local_side) {
  if (local_side) {
    auto local = mapping.local_id();
    return local ? std::optional<ItemID>(LocalItemID{*local}) : std::nullopt;
  }
  auto quarn_id = mapping.quarn_id();
  auto kind = mapping.quarn_item_type();
  // A cloud id needs both parts. If either column is empty the mapping counts as having no cloud
  // item, which later makes the pair a broken one.
  if (!quarn_id || !kind) return std::nullopt;
  return ItemID(QuarnItemID(*quarn_id, static_cast<int>(*kind)));
}

std::string mapping_text(const std::optional<ItemMappingBetweenFS>& mapping) {
  if (!mapping) return "None";
  return fmt::format("ItemMappingBetweenFS: local_id={}, quarn_id={}, quarn_item_type={}",
                     mapping->local_id() ? std::to_string(*mapping->local_id()) : "None",
                     mapping->quarn_id().value_or("None"),
                     mapping->quarn_item_type() ? std::to_string(*mapping->quarn_item_type()) : "None");
}

// Turns column values into the list of search conditions that the find calls take.
DBKeyFields key_fields(const DBFields& fields) {
  DBKeyFields keys;
  keys.reserve(fields.size());
  for (const auto& [name, value] : fields) keys.emplace_back(name, value);
  return keys;
}

// Gives the row only when there is exactly one; zero rows and two rows both give none, and nothing
// is reported. The vector is taken as an rvalue because its row is moved out.
template <typename Row>
std::optional<LastSyncRow> the_one(std::vector<Row>&& rows) {
  if (rows.size() != 1) return std::nullopt;
  return LastSyncRow(std::move(rows.front()));
}

// Like `the_one`, but several rows are also noted in `problems`. No row at all is a normal answer
// and is not noted. The note is only stored here, since callers run this under the store lock.
template <typename Row>
std::optional<LastSyncRow> unique_or_report(std::vector<Row>&& rows, std::string_view what, StoreProblems& problems) {
  if (rows.size() > 1) {
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row.to_string());
    problems.ambiguous.push_back(fmt::format("{}: {}", what, fmt::join(texts, ", ")));
    return std::nullopt;
  }
  return the_one(std::move(rows));
}

std::string_view record_type(const SyncEventUpdatedFields& fields) { return fields.sync_event_type(); }

}  // namespace

// The base class is initialised before the member, so the message is formatted from `native_id`
// before the value is moved away.
ItemNotFound::ItemNotFound(NativeID native_id)
    : std::runtime_error(fmt::format("No item in the LSIS has the native id {}", native_id)),
      native_id_(std::move(native_id)) {}

// Sorts the two adapter ids by class name, whatever their order in the pair. Two adapters of the
// same class would overwrite one id and leave the other empty, which the assertion after the loop
// catches.
LastSyncItemStore::LastSyncItemStore(const PairDict<std::string, std::string_view>& item_state_classes,
                                     std::string db_path) {
  for (const auto& [adapter_id, class_name] : item_state_classes) {
    if (class_name == LocalItemState::kClassName) {
      local_adapter_id_ = adapter_id;
    } else {
      quarn_assert(class_name == QuarnItemState::kClassName, "{} is not an item state class", class_name);
      quarn_adapter_id_ = adapter_id;
    }
  }
  quarn_assert(!local_adapter_id_.empty() && !quarn_adapter_id_.empty(),
               "The LSIS needs one local and one cloud item state class");
  quarn_assert(!db_path.empty(), "The LSIS needs the path of its database");
  // Must come before any row is read or written: the other methods, and the store lock itself, go
  // through the database opened here.
  DBModel::init(db_path, {&LocalItem::model_class(), &QuarnItem::model_class(), &ItemMappingBetweenFS::model_class()});
}

// An unknown adapter id fails the assertion, so `false` reliably means the cloud side and callers
// can use a plain if/else.
bool LastSyncItemStore::is_local(std::string_view fs_adapter_id) const {
  if (fs_adapter_id == local_adapter_id_) return true;
  quarn_assert(fs_adapter_id == quarn_adapter_id_, "{} is not an adapter of the LSIS", fs_adapter_id);
  return false;
}

DBLock& LastSyncItemStore::store_lock() const { return DBModel::family().lock(); }

// ---- Look-ups --------------------------------------------------------------------------------------

std::shared_ptr<const ItemState> LastSyncItemStore::get_item_state_by_item_id(std::string_view fs_adapter_id,
                                                                             const ItemID& item_id) const {
  std::shared_ptr<const ItemState> state;
  {
    std::lock_guard guard(store_lock());
    // Building the state belongs inside the lock with the read; the check below works on the
    // finished state and needs no lock.
    state = state_of(find_row(is_local(fs_adapter_id), item_id));
  }
  // Guards the round trip from id to row to state: the state built from a row must carry the id it
  // was looked up by.
  if (state) quarn_assert(state->item_id() == item_id, "The LSIS gave {} for the item id {}", state->to_string(), item_id);
  return state;
}

std::shared_ptr<const ItemState> LastSyncItemStore::get_opposite_item_state_by_item_id(std::string_view fs_adapter_id,
                                                                                      const ItemID& item_id) const {
  const bool local_side = is_local(fs_adapter_id);
  // Held over both reads, the mapping and then the row it names, so a writer cannot remove the
  // pair between them.
  std::lock_guard guard(store_lock());
  auto mapping = get_item_mapping_by_item_id(item_id);
  if (!mapping) return nullptr;
  auto opposite_id = get_item_id_for_fs_adaptor(*mapping, !local_side);
  if (!opposite_id) return nullptr;
  return state_of(find_row(!local_side, *opposite_id));
}

ItemStatePair LastSyncItemStore::get_both_item_states_by_item_id(std::string_view fs_adapter_id,
                                                                 const ItemID& item_id) const {
  // The two calls below take this lock again, which relies on a thread being able to re-enter it.
  // The outer guard makes both states come from the same moment.
  std::lock_guard guard(store_lock());
  const std::string& opposite = is_local(fs_adapter_id) ? quarn_adapter_id_ : local_adapter_id_;
  return ItemStatePair({std::string(fs_adapter_id), get_item_state_by_item_id(fs_adapter_id, item_id)},
                       {opposite, get_opposite_item_state_by_item_id(fs_adapter_id, item_id)});
}

std::optional<LastSyncRow> LastSyncItemStore::get_item_by_native_id(std::string_view fs_adapter_id,
                                                                    const NativeID& native_id) const {
  const bool local_side = is_local(fs_adapter_id);
  DBFields fields;
  if (local_side) {
    const auto* local = std::get_if<LocalNativeID>(&native_id);
    quarn_assert(local != nullptr, "Expected a local native id, got {}", native_id);
    fields = LocalItem::get_fields_from_native_id(local->inode, local->native_item_type, local->content_created_at);
  } else {
    const auto* quarn = std::get_if<QuarnNativeID>(&native_id);
    quarn_assert(quarn != nullptr, "Expected a cloud native id, got {}", native_id);
    fields = QuarnItem::get_fields_from_native_id(quarn->quarn_id, quarn->native_item_type);
  }
  // Without this condition a row marked deleted that has the same native id would make two
  // matches, and the live item would not be found.
  fields.emplace_back("is_deleted", DBValue(std::int64_t{0}));
  if (local_side) return the_one(LocalItem::find_all(key_fields(fields)));
  return the_one(QuarnItem::find_all(key_fields(fields)));
}

std::string LastSyncItemStore::get_path_by_native_id(std::string_view fs_adapter_id, const NativeID& native_id) const {
  const bool local_side = is_local(fs_adapter_id);
  // Held for the whole climb, so a move or removal by another thread cannot mix old and new
  // parents in one path.
  std::lock_guard guard(store_lock());
  std::optional<LastSyncRow> row = get_item_by_native_id(fs_adapter_id, native_id);
  if (!row) throw ItemNotFound(native_id);

  // Filled from the item upwards, the root's own name left out. For c in b in a below the root it
  // holds c, b, a, and the reversal at the end gives "a/b/c". For the root itself the loop never
  // runs and the path is empty.
  std::vector<std::string> names;
  std::set<std::string> visited;  // item ids met on the way up: a parent chain may loop in stored data
  while (!std::visit([](const auto& r) { return r.is_root_folder(); }, *row)) {
    std::optional<ItemID> parent_id;
    std::string item_key;
    if (local_side) {
      const auto& local = std::get<LocalItem>(*row);
      item_key = std::to_string(local.local_id());
      names.push_back(local.name().value_or(""));
      if (auto parent = local.get_parent_item_id_for_item()) parent_id = LocalItemID{*parent};
    } else {
      const auto& quarn = std::get<QuarnItem>(*row);
      // The kind is part of the key because cloud items of different kinds may share an id; the id
      // alone could report a loop that is not there.
      item_key = fmt::format("{}:{}", quarn.item_type(), quarn.quarn_id());
      names.push_back(quarn.name().value_or(""));
      auto [parent, kind] = quarn.get_parent_item_id_for_item();
      if (parent) parent_id = QuarnItemID(*parent, static_cast<int>(kind));
    }
    // An id already in the set means the chain has come back to an item on this path. Without this
    // check such a chain would never reach a root and the loop would not end.
    if (!visited.insert(item_key).second) {
      throw MissingParent(fmt::format("The parents of {} in the LSIS form a loop", native_id));
    }
    std::optional<LastSyncRow> parent_row = parent_id ? find_row(local_side, *parent_id) : std::nullopt;
    // Covers both an item that names no parent and a parent id without a row. `row` still holds
    // the child here, so the message names the item whose parent is missing.
    if (!parent_row) throw MissingParent(fmt::format("The LSIS has no parent row for {}", text_of(row)));
    row = std::move(parent_row);
  }
  std::reverse(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, "/"));
}

std::vector<std::shared_ptr<const ItemState>> LastSyncItemStore::get_children_item_states_by_parent_id(
    std::string_view fs_adapter_id, const ItemID& parent_item_id) const {
  std::vector<std::shared_ptr<const ItemState>> children;
  if (is_local(fs_adapter_id)) {
    for (const auto& row : LocalItem::find_all({{"parent_item_id", DBValue(local_id_of(parent_item_id))},
                                                {"is_deleted", DBValue(std::int64_t{0})}})) {
      children.push_back(item_state_from_row(row));
    }
  } else {
    const QuarnItemID& parent = quarn_id_of(parent_item_id);
    // The parent column is matched by cloud id alone, without a kind, so an id of another kind
    // could select the children of an unrelated folder.
    quarn_assert(parent.native_item_type == item_type_value(ItemType::FOLDER), "Expected (quarn_id, item_type)");
    for (const auto& row : QuarnItem::find_all({{"parent_item_id", DBValue(parent.quarn_id)},
                                                {"is_deleted", DBValue(std::int64_t{0})}})) {
      children.push_back(item_state_from_row(row));
    }
  }
  return children;
}

std::shared_ptr<const ItemState> LastSyncItemStore::get_child_item_state_by_name(std::string_view fs_adapter_id,
                                                                                const ItemID& parent_item_id,
                                                                                std::string_view name) const {
  // Declared outside the locked block so that it can still be reported once the guard is gone.
  StoreProblems problems;
  std::shared_ptr<const ItemState> state;
  {
    std::lock_guard guard(store_lock());
    const std::string what = fmt::format("child {} of {}", name, parent_item_id);
    if (is_local(fs_adapter_id)) {
      state = state_of(unique_or_report(LocalItem::find_all({{"parent_item_id", DBValue(local_id_of(parent_item_id))},
                                                             {"name", DBValue(name)},
                                                             {"is_deleted", DBValue(std::int64_t{0})}}),
                                        what, problems));
    } else {
      const QuarnItemID& parent = quarn_id_of(parent_item_id);
      quarn_assert(parent.native_item_type == item_type_value(ItemType::FOLDER), "Expected (quarn_id, item_type)");
      state = state_of(unique_or_report(QuarnItem::find_all({{"parent_item_id", DBValue(parent.quarn_id)},
                                                             {"name", DBValue(name)},
                                                             {"is_deleted", DBValue(std::int64_t{0})}}),
                                        what, problems));
    }
  }
  problems.report();
  return state;
}

std::shared_ptr<const ItemState> LastSyncItemStore::get_item_state_by_item_key_values(
    std::string_view fs_adapter_id, const DBFields& item_key_values) const {
  StoreProblems problems;
  std::shared_ptr<const ItemState> state;
  {
    std::lock_guard guard(store_lock());
    // No condition on the deleted mark is added here, unlike the look-up by name. Rows marked
    // deleted can match and also count towards "several", unless the caller includes that column.
    const std::string what = fmt::format("{} rows", item_key_values.size());
    state = is_local(fs_adapter_id)
                ? state_of(unique_or_report(LocalItem::find_all(key_fields(item_key_values)), what, problems))
                : state_of(unique_or_report(QuarnItem::find_all(key_fields(item_key_values)), what, problems));
  }
  problems.report();
  return state;
}

// ---- Writes ----------------------------------------------------------------------------------------

void LastSyncItemStore::persist_root_item_states(const ItemStatePair& root_item_states_on_each_fs) {
  const auto& local = root_item_states_on_each_fs[local_adapter_id_];
  const auto& quarn = root_item_states_on_each_fs[quarn_adapter_id_];
  quarn_assert(local && quarn, "Both root item states are needed");
  // CREATE records matter here: if a broken root pair is found and removed during the write, only
  // CREATE records on both sides let the pair be made again.
  persist_updated_item_states(UpdatedFieldsPair(
      {local_adapter_id_, std::shared_ptr<const SyncEventUpdatedFields>(local->get_sync_event_updated_fields(SyncEventType::CREATE))},
      {quarn_adapter_id_, std::shared_ptr<const SyncEventUpdatedFields>(quarn->get_sync_event_updated_fields(SyncEventType::CREATE))}));
}

namespace {

// Removes, for the two item ids, every row whose pair is broken: a mapping of either id that lacks
// one of its rows goes with the row it has; a row of either id without a mapping goes. With
// `whole_pairs` every mapping of either id goes with both its rows. The store lock and a
// transaction are held.
void remove_broken_pairs(LocalItemID local_id, const QuarnItemID& quarn_id, std::vector<std::string>& removed,
                         bool whole_pairs = false) {
  // Takes the mapping by value and reads both its rows before deleting anything, since they can be
  // found only through the ids it holds.
  auto clean_mapping = [&](std::optional<ItemMappingBetweenFS> mapping) {
    if (!mapping) return;
    auto local_item = get_item_id_for_fs_adaptor(*mapping, true);
    auto quarn_item = get_item_id_for_fs_adaptor(*mapping, false);
    auto local_row = local_item ? LocalItem::find(std::get<LocalItemID>(*local_item)) : std::nullopt;
    auto quarn_row = quarn_item ? find_quarn_row(std::get<QuarnItemID>(*quarn_item)) : std::nullopt;
    // A complete pair is left alone, even when it joins one of the ids to a third item. That case
    // is for the caller to judge.
    if (local_row && quarn_row && !whole_pairs) return;
    removed.push_back(mapping_text(mapping));
    mapping->delete_row();
    if (local_row) {
      removed.push_back(local_row->to_string());
      local_row->delete_row();
    }
    if (quarn_row) {
      removed.push_back(quarn_row->to_string());
      quarn_row->delete_row();
    }
  };
  // With `whole_pairs`, stored pairs 7-A and 8-B and the ids 7 and B, this call removes 7-A and
  // the next one 8-B: six rows in all, two of them mappings.
  clean_mapping(get_item_mapping_by_item_id(local_id));
  // If both ids belong to the same mapping and it was just removed, this look-up finds nothing, so
  // no row is deleted or listed twice.
  clean_mapping(get_item_mapping_by_item_id(quarn_id));  // read after the first is cleaned
  // Catches rows that no mapping leads to. It must follow the mapping steps: a row still mapped at
  // this point belongs to a complete pair and stays.
  if (auto row = LocalItem::find(local_id); row && !get_item_mapping_by_item_id(local_id)) {
    removed.push_back(row->to_string());
    row->delete_row();
  }
  if (auto row = find_quarn_row(quarn_id); row && !get_item_mapping_by_item_id(quarn_id)) {
    removed.push_back(row->to_string());
    row->delete_row();
  }
}

}  // namespace

// Checks the two records, then in one transaction repairs, verifies and writes. An exception
// leaves the transaction before the report, so removals that were undone with it are not reported
// as done.
void LastSyncItemStore::persist_updated_item_states(const UpdatedFieldsPair& updated_fields_on_each_fs,
                                                    bool clear_existing_mapping) {
  const auto& local_fields = updated_fields_on_each_fs[local_adapter_id_];
  const auto& quarn_fields = updated_fields_on_each_fs[quarn_adapter_id_];
  quarn_assert(local_fields && quarn_fields, "Both sides need an updated-field record");
  // A deletion has to be recorded for both sides with the same value, or the stored pair would be
  // deleted on one side and live on the other.
  if (local_fields->has_field(F::IS_DELETED)) {
    quarn_assert(quarn_fields->has_field(F::IS_DELETED) && quarn_fields->get(F::IS_DELETED) == local_fields->get(F::IS_DELETED),
                 "Item doesn't have the same deleted status on each FS");
  }
  QLOG_DEBUG("persist_updated_item_states:: {}: {}, {}: {}", local_adapter_id_, local_fields->to_string(),
             quarn_adapter_id_, quarn_fields->to_string());
  quarn_assert(local_fields->item_id().has_value() && quarn_fields->item_id().has_value(),
               "Both updated-field records need an item id");
  const LocalItemID local_id = from_field_value<LocalItemID>(F::ITEM_ID, local_fields->item_id().value());
  const QuarnItemID quarn_id = from_field_value<QuarnItemID>(F::ITEM_ID, quarn_fields->item_id().value());

  StoreProblems problems;
  DBModel::transaction([&] {
    if (clear_existing_mapping) {
      // Being unconditional, this removes a row whether or not it is marked deleted, so the
      // half-pair flag stays unset. If the two ids are paired with each other, the second call
      // finds no mapping and returns.
      clear_item_mapping(true, local_id, true, problems.half_pair_cleared);
      clear_item_mapping(false, quarn_id, true, problems.half_pair_cleared);
    }
    // From here on, a stored row of either id has a mapping with both its rows present. The
    // pairing check below builds on that.
    remove_broken_pairs(local_id, quarn_id, problems.orphans);

    std::optional<LocalItem> local_row = LocalItem::find(local_id);
    std::optional<QuarnItem> quarn_row = find_quarn_row(quarn_id);
    const auto mapping = get_item_mapping_by_item_id(local_id);
    auto inconsistent = [&] {
      return fmt::format("Items not consistent on each FS:\nItem on FS:{}\nItem on other FS:{}\nMapping:{}",
                         local_row ? local_row->to_string() : "None", quarn_row ? quarn_row->to_string() : "None",
                         mapping_text(mapping));
    };
    // Accepts two cases: both rows stored and mapped to each other, or neither stored. With pairs
    // 7-A and 8-B stored, writing 7 with B finds both rows, but the mapping of 7 names A, so it is
    // refused. A new local id 9 with B is refused because B has a row already.
    const bool paired = local_row ? quarn_row && mapping && mapping->quarn_id() == quarn_id.quarn_id &&
                                        mapping->quarn_item_type() == std::int64_t{quarn_id.native_item_type}
                                  : !quarn_row;
    // Thrown inside the transaction, so the removals made above are undone as well.
    if (!paired) throw InconsistentPair(inconsistent(), local_id, quarn_id);
    const bool item_existed = local_row.has_value() && quarn_row.has_value();
    // Only CREATE records can start from nothing. Others hold changes to a state that has just
    // been removed, and applying them to a bare state would store an incomplete item. If nothing
    // was removed, this check does not apply.
    if (!item_existed && !problems.orphans.empty() &&
        (record_type(*local_fields) != SyncEventType::CREATE || record_type(*quarn_fields) != SyncEventType::CREATE)) {
      // The broken pair is gone and these records cannot make a new one: the item is no longer
      // synced, which the engine meets as a missing pair.
      problems.not_recreated = fmt::format("{} and {}", local_fields->class_name(), quarn_fields->class_name());
      // A normal return, not a throw, so the removal of the broken pair is kept and then reported.
      return;
    }

    // Each side, local first: the old state (or a bare one) with the record's changes, as a new row
    // or over the existing one.
    auto write_side = [&](auto& row, std::shared_ptr<const ItemState> bare, const SyncEventUpdatedFields& record) {
      using Row = typename std::decay_t<decltype(row)>::value_type;
      // `row` may be dereferenced because `item_existed` means both rows are present. The bare
      // state carries only the item id, and the record has to supply the rest.
      std::shared_ptr<const ItemState> old_state = item_existed ? item_state_from_row(*row) : std::move(bare);
      // Fields the record does not hold keep their old value, so a record with only a new name
      // leaves the other stored fields as they were.
      auto new_state = old_state->copy_with_changes_from_updated_fields(record);
      const DBFields columns = get_fields_to_persist(*new_state);
      QLOG_DEBUG("persist_updated_item_states: item_existed={}, {}, {}", item_existed, new_state->to_string(),
                 record.to_string());
      if (item_existed) {
        row->update_fields(columns);
      } else {
        // Constructing the row object from columns is what inserts it; the object itself is not
        // used afterwards.
        Row inserted(columns);
      }
      return new_state;
    };
    write_side(local_row, LocalItemState::make({.item_id = local_id}), *local_fields);
    // The new cloud state is kept because the mapping below takes its item type from it.
    auto new_quarn = write_side(quarn_row, QuarnItemState::make({.item_id = quarn_id}), *quarn_fields);
    // An existing pair already has the right mapping, as the pairing check proved, so one is
    // written only for a new pair. Being in the same transaction, it cannot be missing once the
    // two rows are stored.
    if (!item_existed) {
      const auto quarn_item_type = new_quarn->item_type();
      quarn_assert(quarn_item_type.has_value(), "The cloud item {} has no item type", quarn_id);
      const DBFields mapping_columns = {{"local_id", DBValue(local_id)},
                                        {"quarn_id", DBValue(quarn_id.quarn_id)},
                                        {"quarn_item_type", DBValue(item_type_value(*quarn_item_type))}};
      QLOG_DEBUG("persist_updated_item_states: create_mapping: {}, {}, {}", local_id, quarn_id.quarn_id,
                 item_type_value(*quarn_item_type));
      ItemMappingBetweenFS created(mapping_columns);
    }
  });
  problems.report();
}

void LastSyncItemStore::remove_pairs_of(LocalItemID local_id, const QuarnItemID& quarn_id) {
  StoreProblems problems;
  // Ends with neither id having a row or a mapping, so a later CREATE of either item starts clean.
  // The partners they were paired with lose their rows too.
  DBModel::transaction([&] { remove_broken_pairs(local_id, quarn_id, problems.orphans, /*whole_pairs=*/true); });
  problems.report();
}

void LastSyncItemStore::clear_item_mapping(bool local_side, const ItemID& item_id, bool unconditional,
                                           bool& half_pair_cleared) {
  auto mapping = get_item_mapping_by_item_id(item_id);
  if (!mapping) return;
  // Tells whether the side is now without a row. An absent row therefore counts as removed; only a
  // row not marked deleted, in a conditional clear, gives false and stays.
  auto remove = [&](bool side, const std::optional<ItemID>& id) {
    if (!id) return true;  // a stored mapping without the id: nothing to keep
    std::optional<LastSyncRow> row = find_row(side, *id);
    if (!row) return true;
    const bool deleted = std::visit([](const auto& r) { return r.is_deleted().value_or(0) != 0; }, *row);
    if (!deleted && !unconditional) return false;
    std::visit([](auto& r) { r.delete_row(); }, *row);
    return true;
  };
  // Both results are stored before they are combined, so the second removal runs whatever the
  // first one gave.
  const bool opposite_removed = remove(!local_side, get_item_id_for_fs_adaptor(*mapping, !local_side));
  const bool source_removed = remove(local_side, item_id);
  // The mapping goes as soon as one side is empty. If the opposite row is marked deleted and the
  // source row is not, the opposite row and the mapping go, the source row stays and the flag is
  // set. Such a row without a mapping is removed when its id is next written.
  if (opposite_removed || source_removed) mapping->delete_row();
  // Reported by the caller once the store lock is released.
  if (opposite_removed != source_removed) half_pair_cleared = true;
}

void LastSyncItemStore::clear_item_mapping_if_deleted(std::string_view fs_adapter_id, const ItemID& item_id) {
  const bool local_side = is_local(fs_adapter_id);
  StoreProblems problems;
  // Passing `false` makes each row depend on its own deleted mark; an item without a mapping is
  // left untouched.
  DBModel::transaction([&] { clear_item_mapping(local_side, item_id, false, problems.half_pair_cleared); });
  problems.report();
}

void LastSyncItemStore::delete_all_data() {
  // One transaction for all three tables, so a failure part way cannot leave mappings without rows
  // or rows without mappings.
  DBModel::transaction([] {
    LocalItem::delete_all();
    QuarnItem::delete_all();
    ItemMappingBetweenFS::delete_all();
  });
}

std::optional<std::int64_t> LastSyncItemStore::get_highest_item_id(std::string_view fs_adapter_id) const {
  // Cloud ids are stored as text and must be cast to compare as numbers: as text "9" is larger
  // than "10". On an empty table MAX gives null, which becomes none.
  const DBValue highest = is_local(fs_adapter_id) ? LocalItem::find_all_aggregate("MAX(local_id)")
                                                  : QuarnItem::find_all_aggregate("MAX(CAST(quarn_id AS INTEGER))");
  return highest.optional_int64();
}

// Counts mappings, so a pair counts once, and the root pair is included once it has been stored.
std::int64_t LastSyncItemStore::get_synced_item_count() const { return ItemMappingBetweenFS::count(); }

nlohmann::json LastSyncItemStore::get_diagnostic_state(bool only_safe_state) const {
  // The lock is queried before the guard below is taken; afterwards the answer would always be
  // true.
  nlohmann::json state = {{"adapter_order", {local_adapter_id_, quarn_adapter_id_}},
                          {"dirty", store_lock().is_held_by_current_thread()}};
  // Returns before taking the lock or reading rows, so this form of the dump does not wait for a
  // thread that is busy with the store.
  if (only_safe_state) return state;
  // Held over the three reads so that rows and mappings in the dump belong together.
  std::lock_guard guard(store_lock());
  nlohmann::json local = nlohmann::json::array();
  for (const auto& row : LocalItem::find_all()) local.push_back(item_state_from_row(row)->to_string());
  nlohmann::json mapping = nlohmann::json::array();
  for (const auto& row : ItemMappingBetweenFS::find_all()) mapping.push_back(mapping_text(row));
  nlohmann::json quarn = nlohmann::json::array();
  for (const auto& row : QuarnItem::find_all()) quarn.push_back(item_state_from_row(row)->to_string());
  state["LOCAL"] = std::move(local);
  state["MAPPING"] = std::move(mapping);
  state["QUARN"] = std::move(quarn);
  return state;
}

}  // namespace quarn
