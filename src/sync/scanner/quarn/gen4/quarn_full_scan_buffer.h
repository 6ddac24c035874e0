// The mirror mode's full listing as the cloud scanner's scan-buffer data source: a full-scan
// buffer over one `QuarnTreeScan`. It hands out the root and every listed item (recording each
// listed sequence id, and each listed lock through the lock-info updater), then, only once the
// service said the listing is complete, a delete for every item of the shadow the listing did not
// hold and did not skip (`QuarnTreeScan::skipped_items()`); then it stops and records "GAT_SIZE".
//
// Starting resets the event feed to "now" first, so that changes made during the listing are read
// from the feed afterwards (the sequence ids drop what the listing already showed). A listing that
// failed (or whose reset failed) is started again after a delay that doubles from
// `initial_retry_delay` up to `maximum_retry_delay`; while it waits the buffer stays the active
// source (the feed is not read) and a call waits at most the scanner's blocking time. A listing
// whose root answers 403 or 404 is reported to the monitor as `ScannerInconsistencyRootFolderMissing`
// (which pauses it) instead of being retried in a loop.
//
// Used on the monitor thread; `wake` (return immediately) from any thread. `wait_mutex_` (a leaf)
// guards the wake flag.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>

#include "sync/scanner/quarn/gen4/quarn_tree_scan.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_lock_info_force_updater.h"
#include "sync/scanner/quarn/quarn_olvec_stream.h"
#include "sync/scanner/scan_buffer.h"
#include "util/lock_rank.h"

namespace quarn {

struct QuarnFullScanBufferOptions {
  QuarnTreeScanOptions tree_scan;
  // The monitor's shadow's native ids.
  ScanBuffer::AllNativeIds shadow_native_ids;
  std::string adapter_name;
  std::shared_ptr<QuarnOlvecStream> stream;
  NativeIDToSequenceIDMap* sequence_ids = nullptr;
  QuarnLockItems* lock_items = nullptr;
  // The monitor's count of processed item changes.
  std::function<std::uint64_t()> item_change_count;
  // The longest a call waits for a due restart (the scanner's blocking time; none: no limit).
  std::function<std::optional<double>()> blocking_timeout;
  double initial_retry_delay = 5.0;
  double maximum_retry_delay = 600.0;
  // Seconds on a monotonic clock; none: the system's.
  std::function<double()> clock;
  // Waits up to `seconds` unless woken; none: a wait on the buffer's own condition.
  std::function<void(double seconds)> wait;
  int max_attempts = QuarnTreeScan::kMaxNumberOfGatRetries;
};

class QuarnFullScanBuffer final : public FullScanBuffer, public DataSource {
 public:
  static constexpr std::string_view LAST_GAT_CALL = "LAST_GAT_CALL";

  explicit QuarnFullScanBuffer(QuarnFullScanBufferOptions options);

  void start() override;
  bool started() const { return ScanBuffer::started() && initialized_; }
  bool is_active() const override { return started() || restart_due_at_.has_value(); }
  Result get_next_scanned_item() override;
  // A waiting call returns at once.
  void wake();

  // Attempts (requests) of the current or last listing; the delay before the next restart.
  const QuarnTreeScan* tree_scan() const { return tree_scan_; }
  std::optional<double> next_retry_delay() const { return restart_due_at_ ? std::optional<double>(retry_delay_) : std::nullopt; }

 protected:
  std::unique_ptr<Scan> get_scan() override;
  bool scan_completed_successfully() override;
  void handle_failed_scan() override;
  ScannedItemPtr preprocess_item(ScannedItemPtr scanned_item) override;
  void after_successful_scan() override;
  ScannedItemPtr delete_item_for(const NativeID& native_id) override;
  // The listing's skipped items are not taken for deletes.
  bool withholds_delete_of(const NativeID& native_id) override;

 private:
  void schedule_restart();
  void wait_for(double seconds);
  double now() const;

  QuarnFullScanBufferOptions options_;
  QuarnFullScanLockInfoForceUpdater lock_info_updater_;
  QuarnTreeScan* tree_scan_ = nullptr;  // owned by the base's scan
  QuarnTreeScan::SkippedItems skipped_;  // of the last complete listing
  bool initialized_ = false;
  bool in_listing_phase_ = false;
  std::size_t scanned_item_count_ = 0;
  std::uint64_t item_change_count_before_ = 0;
  std::optional<double> restart_due_at_;
  double retry_delay_ = 0;
  RankedMutex wait_mutex_{LockLevel::leaf};
  std::condition_variable_any woken_;
  bool wake_ = false;  // guarded by wait_mutex_
};

}  // namespace quarn
