// A side's in-flight state across restarts. Each sync event queue hands every new event to its
// side's store and tells it when an event leaves the queue or is replaced by a collapse; the engine
// assembly asks the local side's store for the stored events at start-up and puts them back into
// the queue.
//
// Only the local side of the drive mode stores anything (`MorvikLocalStateStore`, when
// `app.enabled_local_state_store` is set); everywhere else the `NoOpStateStore` is used and nothing
// survives a restart. `make_local_state_store` makes the local side's store; the cloud side (and a
// queue given no store) uses the `NoOpStateStore`.
//
// Threads: implementations say which lock guards what; every operation may be called from the
// local queue (under its queue lock), the local monitor's thread and the engine assembly's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sync_event.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

class FLEProcessedReceiver;

// The mark up to which every file-level event has been processed, and the processed positions
// beyond it, ascending.
struct HighWaterMarkState {
  std::int64_t high_water_mark = 0;
  std::vector<std::int64_t> beyond_high_water_mark;
  friend bool operator==(const HighWaterMarkState&, const HighWaterMarkState&) = default;
};

using SyncEvents = std::vector<std::shared_ptr<SyncEvent>>;

class StateStore {
 public:
  explicit StateStore(std::string adapter_id) : adapter_id_(std::move(adapter_id)) {}
  virtual ~StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::string& adapter_id() const { return adapter_id_; }

  virtual HighWaterMarkState high_water_mark_state() const = 0;
  virtual void add_sync_event(const SyncEvent& sync_event) = 0;
  virtual void remove_sync_event(const SyncEvent& sync_event) = 0;
  // The stored events, rebuilt with new sequence and tracking numbers, in their stored order.
  virtual SyncEvents get_stored_sync_events() = 0;
  virtual void replace_sync_events(const SyncEvents& to_remove, const SyncEvents& to_add) = 0;
  virtual void delete_all_data() = 0;
  virtual void start_tracking_fle(const TrackingNumber& tracking_number, std::int64_t stream_position) = 0;
  virtual void discard_fle(const TrackingNumber& tracking_number) = 0;

 private:
  const std::string adapter_id_;
};

// Stores nothing: the mark state is (0, empty) and no event is ever stored.
class NoOpStateStore final : public StateStore {
 public:
  using StateStore::StateStore;

  HighWaterMarkState high_water_mark_state() const override { return {}; }
  void add_sync_event(const SyncEvent& /*sync_event*/) override {}
  void remove_sync_event(const SyncEvent& /*sync_event*/) override {}
  SyncEvents get_stored_sync_events() override { return {}; }
  void replace_sync_events(const SyncEvents& /*to_remove*/, const SyncEvents& /*to_add*/) override {}
  void delete_all_data() override {}
  void start_tracking_fle(const TrackingNumber& /*tracking_number*/, std::int64_t /*stream_position*/) override {}
  void discard_fle(const TrackingNumber& /*tracking_number*/) override {}
};

// Whether the local side stores its state: the run mode is QUARN_DESKTOP and the setting
// `app.enabled_local_state_store` is set (a missing setting counts as unset).
bool uses_local_state_store();

// The local side's store: `MorvikLocalStateStore` on `db_path` reporting to `receiver` when
// `uses_local_state_store()`, else a `NoOpStateStore`.
std::unique_ptr<StateStore> make_local_state_store(std::string adapter_id, std::string db_path,
                                                   std::shared_ptr<FLEProcessedReceiver> receiver);

}  // namespace quarn
