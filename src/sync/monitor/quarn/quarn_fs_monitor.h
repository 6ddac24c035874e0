// The cloud side's monitor (fs_monitor.h specialised for the service): its scanner reads the event
// feed and listings; its pipeline is the re-ordering native event builder, then the sync event
// builder into the cloud queue; it keeps its scanner's state in its own cloud monitor state store
// ("monitor_state.db"), so that a restart goes on from the stored feed position; and it registers
// every change the local side's executors made on the service with the change's sequence id (an
// echo-back), so that an older feed event cannot undo it. It is soft-paused while the service is
// offline or authentication has failed. The modes derive (gen4/gen4_quarn_fs_monitor.h) and build
// the scanner.
//
// The store: every scanned item the loop takes is remembered; the item whose sync event succeeded
// and every echo are written at once; whenever the scanner turns idle the position and what waits
// are written; and while the monitor and the cloud queue are both idle the store forgets the
// scanned items and echoes of items with no pending sync event and no pending echo.
//
// Threads and locks: `store_lock_` (LockLevel::state_store) guards every store call. It is taken on
// the monitor thread under the pipeline lock (remembering a scanned item), on executor threads
// under the pipeline lock (echoes), and without it on notification, queue and scanner threads. The
// cleaning holds the cloud queue's lock from before it reads the queue's items until the store is
// cleared, so that no event reaches the queue in between: it takes the queue lock first (it ranks
// above the store's, and executors hold it while the store is written through the sync event
// notification), then the scanner's echo ids, then the store lock, under which it re-checks the
// monitor's own idleness. No thread ever holds the store lock while it waits for the queue's.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sync/monitor/fs_monitor.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "sync/pipeline/sync_event_builder.h"
#include "sync/scanner/quarn/quarn_fs_scanner.h"
#include "util/lock_rank.h"

namespace quarn {

class QuarnServerAPI;

struct QuarnFSMonitorArguments {
  FSMonitorArguments monitor;
  std::shared_ptr<QuarnServerAPI> api;
  // The cloud adapter's `monitor_db_sys_path`.
  std::string monitor_db_path;
  std::shared_ptr<const QuarnNativeStateRowCodec> codec;
  // The cloud side's `event_filter` (its buffer wait is 180 s).
  EventFilterConfig filter_config{.buffer_wait_time = 180.0};
  // The cloud queue's items with any event in it (`items_with_pending_sync_events`).
  std::function<std::set<ItemID>()> items_with_pending_sync_events;
  // Takes the cloud queue's lock (`acquire_queue_lock`), held by the store cleaning.
  std::function<std::unique_lock<RankedRecursiveMutex>()> acquire_queue_lock;
  // Tests only: called by the store cleaning after it has read what the queue keeps and before it
  // takes the store lock.
  std::function<void()> before_store_cleaning;
};

class QuarnFSMonitor : public FSMonitor {
 public:
  ~QuarnFSMonitor() override;

  // The content-security policy blocked a download: the scanner serves the item again, at once.
  void start_palisor_change_failure_recovery(const QuarnNativeID& native_id);
  // The same for the engine core's results: a cloud native id (anything else is ignored).
  void start_palisor_change_failure_recovery(const std::optional<NativeID>& old_native_id) override;
  std::uint64_t item_change_count() const { return item_change_count_.load(); }
  // Cleans the store when the monitor and the cloud queue are idle (also run on the queue's and
  // the scanner's notices).
  void clear_monitor_state_store_if_needed();

  // For the framework's reset and tests: calls into the store under the store lock.
  template <typename Call>
  auto with_state_store(Call&& call) {
    std::lock_guard lock(store_lock_);
    return std::forward<Call>(call)(*store_);
  }

 protected:
  explicit QuarnFSMonitor(QuarnFSMonitorArguments arguments);

  QuarnFSScanner& quarn_scanner() const { return static_cast<QuarnFSScanner&>(scanner()); }
  std::shared_ptr<QuarnServerAPI> api() const { return api_; }
  QuarnMonitorStateStore& state_store_unlocked() { return *store_; }
  const std::string& monitor_db_path() const { return monitor_db_path_; }
  // What every mode's cloud scanner takes of this monitor and of its store: the feed stream from the
  // stored position, the stored scanned items, echoes, sequence ids and locks (read under the store
  // lock), and the monitor's own callbacks.
  QuarnFSScannerArguments scanner_arguments(std::string scanner_name,
                                            std::shared_ptr<const OlvecNativeStateSource> olvec_native_states,
                                            const QuarnOlvecStreamOptions& stream_options,
                                            double max_olvec_timeout_while_awaiting_pending_changes);

  std::unique_ptr<FSFilterPipeline> create_filter_pipeline() override;
  void track_scanned_item(const ScannedItem& scanned_item) override;
  void process_modified_item(EventFilterResult& result, const ScannedItemPtr& scanned_item, bool is_create,
                             UtcTime pipeline_time) override;
  std::shared_ptr<const ItemState> create_native_state_from_opposite_locked(
      NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) override;
  bool modify_native_state_from_opposite_locked(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                                std::optional<std::int64_t> sequence_id) override;
  // Persists the store when the scanner turned idle, recomputes the status, cleans the store.
  void on_scanner_status_changed() override;

 private:
  void unsubscribe_all();

  std::shared_ptr<QuarnServerAPI> api_;
  const std::string monitor_db_path_;
  const EventFilterConfig filter_config_;
  const std::function<std::set<ItemID>()> items_with_pending_sync_events_;
  const std::function<std::unique_lock<RankedRecursiveMutex>()> acquire_queue_lock_;
  const std::function<void()> before_store_cleaning_;
  std::atomic<std::uint64_t> item_change_count_{0};
  RankedMutex store_lock_{LockLevel::state_store};
  std::unique_ptr<QuarnMonitorStateStore> store_;  // guarded by store_lock_
  std::optional<Subscription> queue_subscription_;
  std::optional<Subscription> event_subscription_;
};

}  // namespace quarn
