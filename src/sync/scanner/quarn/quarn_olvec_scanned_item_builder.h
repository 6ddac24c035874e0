// Turns the feed's file, folder and lock events into cloud scanned items on the monitor thread:
// drops the events that are not newer than the sequence id known for their native id, and fills in
// the file's lock state.
//
//   file or folder   the event's state; a file moved or restored from the trash has its lock
//                    fetched from the service (three attempts, then `OlvecScannedItemBuildFailure`)
//                    and the lock cache of that file brought in line; any other file takes its
//                    active lock with the lowest lock id from the cache; a folder has none
//   lock             the cache learns the creation or destruction; the item is the file's latest
//                    state (held by the scanner, else the shadow's) with its active lock, and the
//                    file's latest sequence id
//
// Used on the monitor thread only; the map, the lock items and the held-items look-up belong to
// the scanner and outlive the builder. The facade is shared and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_lock_items.h"
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_lock_info_force_updater.h"
#include "sync/scanner/quarn/quarn_olvec_event.h"

namespace quarn {

class QuarnServerAPI;

// The lock state of a file could not be fetched.
class OlvecScannedItemBuildFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GetLockInfoFailedReason {
  QUARN_ENUM_MEMBERS(std::string_view, API_CALL_FAILED, KEY_ERROR)
};

// The scanner's held item for a native id, or null.
using HeldItemLookup = std::function<ScannedItemPtr(const NativeID& native_id)>;

class QuarnOlvecScannedItemBuilder {
 public:
  static constexpr int MAX_LOCK_STATE_FETCH_ATTEMPTS = 3;

  QuarnOlvecScannedItemBuilder(NativeStateLookup shadow, NativeIDToSequenceIDMap& sequence_ids,
                               QuarnLockItems& lock_items, std::shared_ptr<QuarnServerAPI> api,
                               HeldItemLookup held_item);
  virtual ~QuarnOlvecScannedItemBuilder() = default;
  QuarnOlvecScannedItemBuilder(const QuarnOlvecScannedItemBuilder&) = delete;
  QuarnOlvecScannedItemBuilder& operator=(const QuarnOlvecScannedItemBuilder&) = delete;

  // A NEW_STATE item, or null for a stale or unusable event. Raises OlvecScannedItemBuildFailure.
  virtual QuarnScannedItemPtr generate_quarn_scanned_item(const QuarnItemOlvecEvent& event);

 protected:
  QuarnScannedItemPtr file_or_folder_item(const QuarnItemOlvecEvent& event);
  QuarnScannedItemPtr lock_item(const QuarnItemOlvecEvent& event);
  // The lock on the file now, as the service answers (none: no lock).
  std::optional<LockState> fetch_lock_state(const std::string& file_id);
  // The file's active lock with the lowest lock id, from the cache.
  std::optional<LockState> active_lock(const std::string& file_id) const;

  NativeStateLookup shadow_;
  NativeIDToSequenceIDMap& sequence_ids_;
  QuarnLockItems& lock_items_;
  QuarnPartialScanLockInfoForceUpdater lock_info_updater_;
  std::shared_ptr<QuarnServerAPI> api_;
  HeldItemLookup held_item_;
};

}  // namespace quarn
