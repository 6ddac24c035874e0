/*
 * Keeps the cloud scanner's progress across restarts: changes are collected in memory or written
 * directly, and read back as whole collections when a scanner is built. Scanned items wait in a
 * map with a separate order list, and leave it in a batch or singly once their sync event
 * succeeds. Echoes bypass that memory. Persisting puts waiting items, lock changes, the
 * recent-event cache and the feed position into one transaction, so a stored position is not ahead
 * of the state that belongs to it. Helpers ending in `_locked` open no transaction themselves and
 * rely on the caller's.
 */
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "os/bounded_json.h"
#include "sync/core/sync_event.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

namespace {

// Includes the recent-event table, although its rows are written only through the registered
// writer, because that writer runs inside this family's transaction.
const std::vector<const DBModelClass*>& table_classes() {
  static const std::vector<const DBModelClass*> classes = {
      &QuarnSequenceIdCurrentVersion::model_class(),         &QuarnEchobackModificationCurrentVersion::model_class(),
      &QuarnScannedItemCurrentVersion::model_class(),        &OlvecStreamPositionCurrentVersion::model_class(),
      &QuarnLockItemCurrentVersion::model_class(),           &RecentOlvecEventCacheItemCurrentVersion::model_class()};
  return classes;
}

// ---- Echo fields as JSON.

nlohmann::json native_id_to_json(const NativeID& id) {
  // The type of the first element tells the two kinds apart when reading: a text means a cloud id,
  // as in ["77", 1], and a number a local one, as in [77, 1]. A local id gains a third element
  // only when its creation time is known.
  if (const auto* quarn = std::get_if<QuarnNativeID>(&id)) return nlohmann::json::array({quarn->quarn_id, quarn->native_item_type});
  const auto& local = std::get<LocalNativeID>(id);
  nlohmann::json list = nlohmann::json::array({local.inode, local.native_item_type});
  if (local.content_created_at) list.push_back(*local.content_created_at);
  return list;
}

NativeID native_id_from_json(const nlohmann::json& value) {
  // The length is checked before the second element is used, so a list such as ["77"] ends in
  // ValueError.
  if (!value.is_array() || value.size() < 2 || !value[1].is_number_integer()) {
    throw ValueError(fmt::format("Not a native id: {}", value.dump()));
  }
  if (value[0].is_string()) return QuarnNativeID(value[0].get<std::string>(), value[1].get<int>());
  if (!value[0].is_number_unsigned() && !value[0].is_number_integer()) {
    throw ValueError(fmt::format("Not a native id: {}", value.dump()));
  }
  LocalNativeID local{value[0].get<std::uint64_t>(), value[1].get<int>(), std::nullopt};
  if (value.size() > 2) local.content_created_at = value[2].get<std::int64_t>();
  return local;
}

// Keeps the three states apart: not changed writes no key, emptied writes null, and a value goes
// through `encode`. For a size these give {}, {"size":null} and {"size":12}.
template <typename T, typename Encode>
void put(nlohmann::json& object, std::string_view name, const TriState<T>& field, Encode encode) {
  if (field.is_not_changed()) return;
  object[std::string(name)] = field.has_value() ? encode(field.value()) : nlohmann::json(nullptr);
}

// The reverse of `put`. A missing key leaves the field as the caller constructed it, while null
// assigns an emptied field, so an echo that cleared a value is not read as one that left it alone.
template <typename T, typename Decode>
void take(const nlohmann::json& object, std::string_view name, TriState<T>& field, Decode decode) {
  const auto found = object.find(std::string(name));
  if (found == object.end()) return;
  if (found->is_null()) {
    field = TriState<T>();
  } else {
    field = TriState<T>(decode(*found));
  }
}

std::string text_of_json(const nlohmann::json& value) {
  if (!value.is_string()) throw ValueError(fmt::format("Not a text: {}", value.dump()));
  return value.get<std::string>();
}

// The type test matters because the JSON library converts numbers freely: 1.5 would be cut to 1 by
// `get`, but is refused here.
std::int64_t integer_of_json(const nlohmann::json& value) {
  if (!value.is_number_integer()) throw ValueError(fmt::format("Not an integer: {}", value.dump()));
  return value.get<std::int64_t>();
}

}  // namespace

std::string updated_fields_to_json(const NativeStateChanges& fields) {
  // Refused before anything is encoded, since the keys below have no place for these fields and
  // they would otherwise be dropped silently. A key added below needs its counterpart in
  // `updated_fields_from_json`.
  if (!fields.content_created_at.is_not_changed() || !fields.content_updated_at.is_not_changed() ||
      !fields.attributes.is_not_changed() || !fields.package_folder_transition.is_not_changed()) {
    throw ValueError("An echo of the cloud side carries only the cloud side's fields");
  }
  nlohmann::json object = nlohmann::json::object();
  const auto same = [](const auto& value) { return nlohmann::json(value); };
  put(object, "native_id", fields.native_id, native_id_to_json);
  put(object, "item_type", fields.item_type, [](ItemType type) { return nlohmann::json(item_type_value(type)); });
  put(object, "parent_native_id", fields.parent_native_id, native_id_to_json);
  put(object, "name", fields.name, same);
  put(object, "size", fields.size, same);
  put(object, "is_deleted", fields.is_deleted, same);
  put(object, "syncability", fields.syncability,
      [](const SyncabilityValue& value) { return nlohmann::json(std::string(value.value())); });
  put(object, "checksum", fields.checksum, same);
  put(object, "owner_id", fields.owner_id, same);
  put(object, "lock_state", fields.lock_state, [](const LockState& lock) {
    // Both places are always written, with null for a missing owner, because the reader accepts
    // only lists of exactly two elements.
    return nlohmann::json::array({lock.lock_id, lock.owner_id ? nlohmann::json(*lock.owner_id) : nlohmann::json(nullptr)});
  });
  return object.dump();
}

NativeStateChanges updated_fields_from_json(std::string_view json_text) {
  nlohmann::json object;
  try {
    object = os::parse_bounded_json(json_text);
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(fmt::format("The stored fields of an echo are not JSON: {}", error.what()));
  }
  if (!object.is_object()) throw ValueError("The stored fields of an echo are not an object");
  NativeStateChanges fields;
  // The decoders raise ValueError themselves for the types they check. This block also turns the
  // JSON library's own exceptions into ValueError, for example when the third element of a local
  // id is a text, so callers have one error type for bad content.
  try {
    take(object, "native_id", fields.native_id, native_id_from_json);
    take(object, "item_type", fields.item_type,
         [](const nlohmann::json& value) { return enum_from_value<ItemType>(static_cast<int>(integer_of_json(value))); });
    take(object, "parent_native_id", fields.parent_native_id, native_id_from_json);
    take(object, "name", fields.name, text_of_json);
    take(object, "size", fields.size, integer_of_json);
    take(object, "is_deleted", fields.is_deleted, [](const nlohmann::json& value) {
      if (!value.is_boolean()) throw ValueError(fmt::format("Not a truth value: {}", value.dump()));
      return value.get<bool>();
    });
    take(object, "syncability", fields.syncability,
         [](const nlohmann::json& value) { return SyncabilityValue(text_of_json(value)); });
    take(object, "checksum", fields.checksum, text_of_json);
    take(object, "owner_id", fields.owner_id, text_of_json);
    take(object, "lock_state", fields.lock_state, [](const nlohmann::json& value) {
      if (!value.is_array() || value.size() != 2) throw ValueError(fmt::format("Not a lock: {}", value.dump()));
      return LockState{text_of_json(value[0]),
                       value[1].is_null() ? std::nullopt : std::optional<std::string>(text_of_json(value[1]))};
    });
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(fmt::format("The stored fields of an echo cannot be read: {}", error.what()));
  }
  return fields;
}

// ---------------------------------------------------------------------------------------------------

QuarnMonitorStateStore::QuarnMonitorStateStore(std::string db_path,
                                               std::shared_ptr<const QuarnNativeStateRowCodec> codec)
    : codec_(std::move(codec)) {
  // The database belongs to the model family and not to this object, which is why the methods, and
  // the lock items, reach it through `QuarnMonitorStateDBModel::db()`. It must be open before any
  // of them runs.
  QuarnMonitorStateDBModel::init(db_path, table_classes());
}

bool QuarnMonitorStateStore::enabled() { return Configuration::get_shared_instance().get_bool("reduce_gat.enabled"); }

// Collects by native id. A repeated id replaces the item but keeps its first place: after A, B and
// a newer A, the order is still A, B and the newer A is what gets written.
void QuarnMonitorStateStore::add_scanned_item(QuarnScannedItemPtr scanned_item) {
  if (!enabled()) return;
  const QuarnNativeID& native_id = scanned_item->quarn_native_id();
  auto [position, inserted] = unpersisted_.insert_or_assign(native_id, std::move(scanned_item));
  if (inserted) unpersisted_order_.push_back(position->first);
  const auto limit =
      Configuration::get_shared_instance().get_int("quarn_monitor_state_store.scanned_item_flush_limit");
  // Counts distinct ids, so repeated scans of one item do not bring the flush nearer. With a limit
  // of 500, the 500th distinct id triggers the write within this call.
  if (static_cast<std::int64_t>(unpersisted_.size()) >= limit) {
    QuarnMonitorStateDBModel::transaction([&] { write_unpersisted_locked(); });
  }
}

// Acts only on success of an event whose source item is a cloud item; events without a source id
// or from the local side are passed over. An item no longer waiting, for instance because a batch
// already wrote it, needs no second write.
void QuarnMonitorStateStore::sync_event_changed_notification(const SyncEventStateChangedNotification& notification) {
  if (!enabled()) return;
  if (!notification.new_event_state().is(SyncEventState::SUCCEEDED)) return;
  const std::optional<ItemID> item_id = notification.sync_event()->source_item_id();
  if (!item_id) return;
  const auto* native_id = std::get_if<QuarnItemID>(&*item_id);
  if (native_id == nullptr) return;
  const auto found = unpersisted_.find(*native_id);
  if (found == unpersisted_.end()) return;
  const QuarnScannedItemPtr item = found->second;
  // Written first, forgotten once written: a failed write leaves it for the next batch.
  QuarnMonitorStateDBModel::transaction([&] { write_scanned_items_locked({item}); });
  unpersisted_.erase(found);
  // The order list must lose the id too, or `write_unpersisted_locked` would look it up in the map
  // with `at` and throw.
  std::erase(unpersisted_order_, *native_id);
}

void QuarnMonitorStateStore::add_echoback_modification(const QuarnNativeID& native_id, std::int64_t sequence_id,
                                                       const NativeStateChanges& updated_fields) {
  if (!enabled()) return;
  // Encoded before the transaction starts, so fields that cannot be stored raise ValueError
  // without touching the database.
  const std::string blob = updated_fields_to_json(updated_fields);
  QuarnMonitorStateDBModel::transaction([&] {
    // A plain insert, so several echoes of one item each keep their own row;
    // `pending_echoback_modifications` gathers them again by item.
    QuarnMonitorStateDBModel::db()->insert(
        "INSERT INTO quarn_echoback_modification (quarn_id, item_type, sequence_id, updated_fields_json_blob) "
        "VALUES (?, ?, ?, ?)",
        {DBValue(native_id.quarn_id), DBValue(native_id.native_item_type), DBValue(sequence_id), DBValue(blob)});
  });
}

bool QuarnMonitorStateStore::persist_monitor_state(const std::optional<std::string>& olvec_position) {
  if (!enabled()) return false;
  // The writer is optional: without an `is_dirty` function the cache counts as unchanged.
  const bool cache_dirty = recent_event_cache_.is_dirty && recent_event_cache_.is_dirty();
  // A moved position alone is enough to write, and so is any waiting item or lock change. The
  // comparison is with the position this object last saved, not with the stored one, so the first
  // call that brings a position after a start writes even if the row already holds it.
  if (unpersisted_.empty() && olvec_position == last_saved_olvec_position_ && !lock_items_.has_dirty_locks() &&
      !cache_dirty) {
    QLOG_DEBUG("no changes need to be saved");
    return false;
  }
  // Everything shares one transaction because a restart resumes the feed at the stored position:
  // if that were committed without the items and locks gathered before it, their events would not
  // be read again.
  QuarnMonitorStateDBModel::transaction([&] {
    write_unpersisted_locked();
    write_lock_changes_locked();
    if (recent_event_cache_.persist_to_db) recent_event_cache_.persist_to_db();
    QLOG_DEBUG("Saving olvec_position to DB={} ", olvec_position.value_or("None"));
    const auto db = QuarnMonitorStateDBModel::db();
    if (olvec_position) {
      db->insert("INSERT OR REPLACE INTO olvec_stream_position (key, value) VALUES (?, ?)",
                 {DBValue(kStreamPositionKey), DBValue(*olvec_position)});
    } else {
      // Having no position is stored as no row, so that `olvec_stream_position` answers nullopt
      // after a restart instead of an outdated value.
      db->delete_rows("DELETE FROM olvec_stream_position WHERE key = ?", {DBValue(kStreamPositionKey)});
    }
  });
  // Set only after the transaction has returned; if it throws, the position still counts as
  // unsaved and the next call tries again.
  last_saved_olvec_position_ = olvec_position;
  return true;
}

void QuarnMonitorStateStore::write_scanned_items_locked(const std::vector<QuarnScannedItemPtr>& items) {
  const auto db = QuarnMonitorStateDBModel::db();
  for (const QuarnScannedItemPtr& item : items) {
    const QuarnScannedItemColumns columns = scanned_item_to_columns(*item, *codec_);
    const DBFields fields = scanned_item_columns_to_fields(columns);
    insert_or_replace_row(*db, "quarn_scanned_item", fields);
    // The sequence id is also kept in a table of its own, which `clear_transient_data` does not
    // touch. The latest id of an item therefore outlives its scanned row.
    db->insert("INSERT OR REPLACE INTO quarn_sequence_id (quarn_id, item_type, sequence_id) VALUES (?, ?, ?)",
               {DBValue(columns.native_id.quarn_id), DBValue(columns.native_id.native_item_type),
                DBValue(columns.sequence_id)});
  }
}

// Writes in the order the ids first arrived, and then empties map and list together, since each
// must hold exactly the ids of the other.
void QuarnMonitorStateStore::write_unpersisted_locked() {
  if (unpersisted_.empty()) return;
  std::vector<QuarnScannedItemPtr> items;
  items.reserve(unpersisted_order_.size());
  for (const QuarnNativeID& native_id : unpersisted_order_) items.push_back(unpersisted_.at(native_id));
  write_scanned_items_locked(items);
  unpersisted_.clear();
  unpersisted_order_.clear();
}

void QuarnMonitorStateStore::write_lock_changes_locked() {
  const auto db = QuarnMonitorStateDBModel::db();
  // The dirty locks must be read before the lock items are persisted, because persisting empties
  // the caches they come from. Creates come before destroys, so for a lock with both, the destroy
  // value is the last one written.
  for (const auto& [lock_id, sequence_id] : lock_items_.dirty_locks()) {
    db->insert("INSERT OR REPLACE INTO quarn_sequence_id (quarn_id, item_type, sequence_id) VALUES (?, ?, ?)",
               {DBValue(lock_id), DBValue(int{NativeItemType::LOCK}), DBValue(sequence_id)});
  }
  lock_items_.persist_lock_items_from_cache();
}

std::optional<std::string> QuarnMonitorStateStore::olvec_stream_position() const {
  if (!enabled()) return std::nullopt;
  const auto rows = QuarnMonitorStateDBModel::db()->fetch_all("SELECT value FROM olvec_stream_position WHERE key = ?",
                                                             {DBValue(kStreamPositionKey)});
  if (rows.empty()) return std::nullopt;
  return rows.front()[0].optional_text();
}

// Reads the table only: items still waiting in memory are not part of the answer.
std::deque<QuarnScannedItemPtr> QuarnMonitorStateStore::scanned_items() const {
  std::deque<QuarnScannedItemPtr> items;
  if (!enabled()) return items;
  for (const auto& row : QuarnScannedItemCurrentVersion::find_all()) {
    items.push_back(columns_to_scanned_item(scanned_item_columns_from_row(row), *codec_));
  }
  return items;
}

NativeIDToSequenceIDMap::Map QuarnMonitorStateStore::sequence_ids() const {
  NativeIDToSequenceIDMap::Map map;
  if (!enabled()) return map;
  for (const auto& row :
       QuarnMonitorStateDBModel::db()->fetch_all("SELECT quarn_id, item_type, sequence_id FROM quarn_sequence_id")) {
    if (row[2].is_null()) continue;
    // The key pairs id and item type, so the rows written for locks come back in the same map
    // under the LOCK type.
    map[QuarnNativeID(row[0].to_string(), static_cast<int>(row[1].as_int64()))] = row[2].as_int64();
  }
  return map;
}

PendingEchobackModifications QuarnMonitorStateStore::pending_echoback_modifications() const {
  PendingEchobackModifications pending;
  if (!enabled()) return pending;
  // Rows are taken in id order, so each item's deque holds its echoes in that order. Stored fields
  // that cannot be read raise ValueError and end the whole load; no partial map is returned.
  for (const auto& row : QuarnMonitorStateDBModel::db()->fetch_all(
           "SELECT quarn_id, item_type, sequence_id, updated_fields_json_blob FROM quarn_echoback_modification "
           "ORDER BY id")) {
    pending[QuarnNativeID(row[0].to_string(), static_cast<int>(row[1].as_int64()))].emplace_back(
        row[2].as_int64(), updated_fields_from_json(row[3].as_text()));
  }
  return pending;
}

void QuarnMonitorStateStore::clear_transient_data(const std::unordered_set<QuarnNativeID>& native_ids_to_preserve) {
  if (!enabled()) return;
  // The ids to keep go in as one JSON array parameter of "<quarn id>\x1f<item type>" texts; each
  // table is cleared by one statement that keeps the rows whose key is among them, whatever their
  // number. A list of single values is looked up through a temporary index (a list of row values
  // would be scanned for every row).
  std::string keep;
  // An empty `keep` stands for preserving nothing and selects the unconditional delete below. A
  // list with ids always gives a non-empty text, as it has at least its brackets.
  if (!native_ids_to_preserve.empty()) {
    nlohmann::json ids = nlohmann::json::array();
    for (const QuarnNativeID& id : native_ids_to_preserve) {
      // The separator keeps joined keys distinct: without it, id "12" with type 3 and id "1" with
      // type 23 would both read "123".
      ids.push_back(id.quarn_id + '\x1f' + std::to_string(id.native_item_type));
    }
    keep = ids.dump();
  }
  QuarnMonitorStateDBModel::transaction([&] {
    const auto db = QuarnMonitorStateDBModel::db();
    for (const char* table : {"quarn_scanned_item", "quarn_echoback_modification"}) {
      std::int64_t cleared = 0;
      if (keep.empty()) {
        // An already empty table is skipped, which saves the delete and its log line on repeated
        // cleanings.
        if (db->fetch_all(fmt::format("SELECT 1 FROM {} LIMIT 1", table)).empty()) continue;
        cleared = db->update(fmt::format("DELETE FROM {}", table));
      } else {
        // char(31) is the same character as '\x1f' above, and || turns the item type into text, so
        // both sides build identical keys. The two places must change together.
        cleared = db->update(fmt::format("DELETE FROM {} WHERE quarn_id || char(31) || item_type NOT IN "
                                         "(SELECT value FROM json_each(?))",
                                         table),
                             {DBValue(keep)});
      }
      QLOG_DEBUG("clearing {} native ids", cleared);
    }
  });
}

// Does not ask `enabled()`, unlike the other writers, so stored state can be removed while the
// store is switched off. Forgetting the last saved position makes the next persist that brings one
// write it again, even if it is the same as before.
void QuarnMonitorStateStore::delete_all_data() {
  unpersisted_.clear();
  unpersisted_order_.clear();
  last_saved_olvec_position_.reset();
  QuarnMonitorStateDBModel::transaction([&] {
    const auto db = QuarnMonitorStateDBModel::db();
    for (const char* table :
         {"quarn_scanned_item", "quarn_echoback_modification", "quarn_sequence_id", "olvec_stream_position"}) {
      db->delete_rows(fmt::format("DELETE FROM {}", table));
    }
    // Runs inside the same transaction, so the lock rows go together with the sequence ids
    // recorded for them.
    lock_items_.delete_all_data();
  });
}

}  // namespace quarn
