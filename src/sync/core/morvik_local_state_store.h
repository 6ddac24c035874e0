// The drive mode's local state store, in "local_state_store.db": the queued local sync events (one
// row in sync_event_data and one in item_state_data per event, keyed by its sequence number) and the
// processed file-level-event (FLE) stream positions (fle_stream_position: the high-water mark and
// every processed position beyond it).
//
// An FLE counts as processed once the sync event made from it is stored (`add_sync_event`), or once
// the change made from it is dropped (`discard_fle`); the drive process is then told the new mark,
// after the transaction has been committed, through the store's FLEMarkReporter thread.
//
// Every operation is one transaction: a failure stores nothing of it, reports no mark, and leaves
// the in-memory mark as it was (an FLE whose completion failed keeps the mark below it for the rest
// of the run, so the drive process keeps it and offers it again after a restart). The positions
// written are the difference between the file's rows and the new mark state, so the file always
// holds the mark itself: positions beyond it stay beyond it after a restart.
//
// Restoring (`get_stored_sync_events`) rebuilds every stored event under a new sequence number,
// then deletes all old rows and inserts the rebuilt ones, in one transaction: a new number that
// equals the number of a row not yet rebuilt cannot collide with it. A stored pair that cannot be
// rebuilt is logged and dropped.
//
// Threads: any thread. `mutex_` (the local state store lock) guards the tracker, the mark and the
// stored positions, and is held across each whole operation; the database lock is taken under it.
// No notification is posted and no network call made under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sync/core/fle_mark_reporter.h"
#include "sync/core/fle_tracker.h"
#include "sync/core/state_store.h"
#include "util/high_water_mark.h"

namespace quarn {

class MorvikLocalStateStore final : public StateStore {
 public:
  // Opens `db_path` with the three tables (creating missing ones) and reads the stored positions.
  // `receiver` (may be null: nothing is reported) hears the moved marks.
  MorvikLocalStateStore(std::string adapter_id, std::string db_path, std::shared_ptr<FLEProcessedReceiver> receiver);
  ~MorvikLocalStateStore() override;

  HighWaterMarkState high_water_mark_state() const override;
  void add_sync_event(const SyncEvent& sync_event) override;
  void remove_sync_event(const SyncEvent& sync_event) override;
  SyncEvents get_stored_sync_events() override;
  void replace_sync_events(const SyncEvents& to_remove, const SyncEvents& to_add) override;
  void delete_all_data() override;
  void start_tracking_fle(const TrackingNumber& tracking_number, std::int64_t stream_position) override;
  void discard_fle(const TrackingNumber& tracking_number) override;

  // Waits until every moved mark has been handed to the receiver (for an orderly stop and tests).
  void stop_reporting();
  const FLEMarkReporter* reporter() const { return reporter_.get(); }

 private:
  // Runs `body` (which returns the moved mark, if any) as one transaction under `mutex_`; on failure
  // the mark is restored and the error passes on; once committed, the moved mark is reported.
  template <typename Body>
  void run_transaction(Body&& body);
  // Inside a transaction: completes the tracking number and writes the changed positions; returns
  // the new mark when it moved.
  std::optional<std::int64_t> complete_tracking_number(const TrackingNumber& tracking_number,
                                                       std::set<std::int64_t>& stored_after);
  void store_rows(const SyncEvent& sync_event);
  void delete_rows(std::int64_t seq_no);

  mutable std::mutex mutex_;
  std::set<std::int64_t> stored_positions_;  // guarded by mutex_: the rows of fle_stream_position
  HighWaterMark high_water_mark_;            // guarded by mutex_; built after stored_positions_
  FLETracker fle_tracker_;                   // guarded by mutex_
  std::unique_ptr<FLEMarkReporter> reporter_;
};

}  // namespace quarn
