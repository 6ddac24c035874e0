// The cloud scanner's working state in "monitor_state.db", so that after a restart the cloud side
// goes on reading the event feed from where it stopped instead of listing the whole account again:
//   - the feed position up to which every event was handed to the monitor;
//   - the scanned items the monitor took that are not yet known to be synced, and the latest
//     sequence id of every cloud item (and lock);
//   - the echoes: the changes this client made on the service, until the feed reported them;
//   - the active locks on cloud files (`QuarnLockItems`).
//
// Scanned items are remembered and written in batches (`quarn_monitor_state_store.
// scanned_item_flush_limit`, 500), or when the scanner goes idle; an item whose sync event
// succeeded, and every echo, are written at once in their own transaction (an echo must survive a
// crash). With `reduce_gat.enabled` false the store writes nothing and hands out empty state.
//
// Owned by the cloud monitor, which takes its store lock (LockLevel::state_store) around every
// call; the store has no lock of its own and its lock items are used on the monitor thread. A
// second store on the same file (the reset before start) shares the family's one database.
// Database errors pass to the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/core/native_state.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_lock_items.h"
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"
#include "sync/scanner/quarn/quarn_scanned_item.h"

namespace quarn {

class SyncEventStateChangedNotification;

// One echo: the sequence id of the change and the fields it set.
using EchobackModification = std::pair<std::int64_t, NativeStateChanges>;
using PendingEchobackModifications = std::unordered_map<QuarnNativeID, std::deque<EchobackModification>>;

// The JSON text of an echo's fields: a field not changed is absent, an emptied one is null; native
// ids and locks are lists ([quarn id, kind], [lock id, owner]). Only the cloud side's fields are
// written; a local-only field raises ValueError.
std::string updated_fields_to_json(const NativeStateChanges& updated_fields);
// Reads that text back; lists become native ids and locks again. ValueError for a text that is no
// such object.
NativeStateChanges updated_fields_from_json(std::string_view json_text);

class QuarnMonitorStateStore final {
 public:
  static constexpr std::string_view kStreamPositionKey = "current_olvec_stream_position";

  // Opens `db_path` with the tables of the monitor state (creating those missing).
  QuarnMonitorStateStore(std::string db_path, std::shared_ptr<const QuarnNativeStateRowCodec> codec);
  QuarnMonitorStateStore(const QuarnMonitorStateStore&) = delete;
  QuarnMonitorStateStore& operator=(const QuarnMonitorStateStore&) = delete;

  // Remembers the item under its native id (a later one replaces it); at the flush limit writes
  // every remembered item in one transaction.
  void add_scanned_item(QuarnScannedItemPtr scanned_item);
  // A sync event reached SUCCEEDED: the item remembered for its source item id is written at once.
  void sync_event_changed_notification(const SyncEventStateChangedNotification& notification);
  void add_echoback_modification(const QuarnNativeID& native_id, std::int64_t sequence_id,
                                 const NativeStateChanges& updated_fields);
  // When something changed since the last call (remembered items, the position, lock changes):
  // writes them in one transaction. Answers whether it wrote.
  bool persist_monitor_state(const std::optional<std::string>& olvec_position);

  // Read when the scanner is built.
  std::optional<std::string> olvec_stream_position() const;
  std::deque<QuarnScannedItemPtr> scanned_items() const;
  NativeIDToSequenceIDMap::Map sequence_ids() const;
  PendingEchobackModifications pending_echoback_modifications() const;
  QuarnLockItems& quarn_lock_items() { return lock_items_; }

  // Deletes every scanned item and echo whose native id is not in `native_ids_to_preserve` (all of
  // them when it is empty), in one transaction and one statement per table.
  void clear_transient_data(const std::unordered_set<QuarnNativeID>& native_ids_to_preserve);
  // Deletes scanned items, echoes, sequence ids, the position and every lock, and forgets what is
  // remembered. The drive mode's recent-event cache stays.
  void delete_all_data();

  std::size_t unpersisted_scanned_item_count() const { return unpersisted_.size(); }
  // How cloud native states are stored (the drive mode's recent-event cache stores its items so).
  const std::shared_ptr<const QuarnNativeStateRowCodec>& codec() const { return codec_; }

  // The drive mode's recent-event cache: asked whether it changed, and written inside the
  // transaction of `persist_monitor_state` (the store's family is open on its table).
  struct RecentEventCacheWriter {
    std::function<bool()> is_dirty;
    std::function<void()> persist_to_db;
  };
  void set_recent_event_cache_writer(RecentEventCacheWriter writer) { recent_event_cache_ = std::move(writer); }

 private:
  static bool enabled();
  void write_scanned_items_locked(const std::vector<QuarnScannedItemPtr>& items);
  void write_unpersisted_locked();
  void write_lock_changes_locked();

  std::shared_ptr<const QuarnNativeStateRowCodec> codec_;
  std::unordered_map<QuarnNativeID, QuarnScannedItemPtr> unpersisted_;
  std::vector<QuarnNativeID> unpersisted_order_;
  QuarnLockItems lock_items_;
  std::optional<std::string> last_saved_olvec_position_;
  RecentEventCacheWriter recent_event_cache_;
};

}  // namespace quarn
