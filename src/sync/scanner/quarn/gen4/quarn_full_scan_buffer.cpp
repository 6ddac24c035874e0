/*
 * Feeds the items of a full listing to the scanner and repeats the listing until it succeeds.
 * `start` clears the counters and moves the feed to its end, and `get_next_scanned_item` then
 * draws the items one by one. Success records the completion time and resets the retry delay;
 * failure stops the listing and sets `restart_due_at_`, which later calls of
 * `get_next_scanned_item` wait for before they start over.
 */
#include "sync/scanner/quarn/gen4/quarn_full_scan_buffer.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/preferences_manager.h"
#include "sync/scanner/quarn/control_event_processor.h"
#include "util/app_metric_sink.h"

namespace quarn {

// The base reads `options` before it is moved from; after that only `options_` is valid.
// `sequence_ids` and `lock_items` are dereferenced here and must not be null.
QuarnFullScanBuffer::QuarnFullScanBuffer(QuarnFullScanBufferOptions options)
    : FullScanBuffer(options.shadow_native_ids, options.adapter_name),
      options_(std::move(options)),
      lock_info_updater_(*options_.sequence_ids, *options_.lock_items) {
  retry_delay_ = options_.initial_retry_delay;
}

double QuarnFullScanBuffer::now() const { return options_.clock ? options_.clock() : monotonic_counter(); }

std::unique_ptr<Scan> QuarnFullScanBuffer::get_scan() {
  auto scan = std::make_unique<QuarnTreeScan>(options_.tree_scan, options_.max_attempts);
  // A borrowed pointer: the caller owns the scan, and this one is kept to ask it for its outcome,
  // its failure and its skipped items.
  tree_scan_ = scan.get();
  return scan;
}

void QuarnFullScanBuffer::start() {
  // Drops a pending restart, so a listing started from outside is not started a second time when
  // the delay runs out.
  restart_due_at_.reset();
  FullScanBuffer::start();
  lock_info_updater_.start();
  scanned_item_count_ = 0;
  in_listing_phase_ = true;
  item_change_count_before_ = options_.item_change_count ? options_.item_change_count() : 0;
  try {
    options_.stream->reset();
  } catch (const QuarnAPIFailure& failure) {
    QLOG_WARNING("The feed could not be moved to its end before the listing: {}", failure.what());
    // A feed that cannot be reset marks the listing as failed instead of throwing, which leaves it
    // to the retry path.
    set_failed();
  }
  initialized_ = true;
}

DataSource::Result QuarnFullScanBuffer::get_next_scanned_item() {
  if (restart_due_at_) {
    const double remaining = *restart_due_at_ - now();
    if (remaining > 0) {
      // Waits for the shorter of the caller's limit and the time left. With 5 seconds left and a
      // limit of 2 it waits 2, returns no item, and the next call finds about 3 left. An early
      // wake-up also returns no item.
      const std::optional<double> limit = options_.blocking_timeout ? options_.blocking_timeout() : std::nullopt;
      wait_for(limit ? std::min(*limit, remaining) : remaining);
      if (*restart_due_at_ - now() > 0) return none();
    }
    QLOG_INFO("Starting the full listing again after a failure");
    start();
  }
  ScannedItemPtr item = next();
  if (item) {
    auto typed = std::static_pointer_cast<const QuarnScannedItem>(item);
    if (typed->sequence_id()) options_.sequence_ids->set(typed->quarn_native_id(), *typed->sequence_id());
  }
  // Records the metric once per listing, on the first call that finds it no longer running; a
  // failed listing has cleared `initialized_` and records none.
  if (initialized_ && !ScanBuffer::started()) {
    AppMetric metric{.metric_type = "GAT_SIZE", .module = "quarn_full_scan_buffer"};
    const std::uint64_t changes_now = options_.item_change_count ? options_.item_change_count() : 0;
    metric.key_values = {{"gat_size", scanned_item_count_}, {"item_changes", changes_now - item_change_count_before_}};
    record_app_metric(metric);
    initialized_ = false;
  }
  if (!item) return none();
  return DataSource::item(std::static_pointer_cast<const QuarnScannedItem>(item));
}

ScannedItemPtr QuarnFullScanBuffer::preprocess_item(ScannedItemPtr scanned_item) {
  ScannedItemPtr item = FullScanBuffer::preprocess_item(std::move(scanned_item));
  // Items the base has filtered out are null and are not counted.
  if (item) {
    ++scanned_item_count_;
    if (item->native_state()) lock_info_updater_.update_lock_info(*item->native_state());
  }
  return item;
}

bool QuarnFullScanBuffer::scan_completed_successfully() {
  return tree_scan_ != nullptr && tree_scan_->has_completed_successfully();
}

void QuarnFullScanBuffer::after_successful_scan() {
  // Taken over before the base's step, so that `withholds_delete_of` already answers for this
  // listing.
  skipped_ = tree_scan_ != nullptr ? tree_scan_->skipped_items() : QuarnTreeScan::SkippedItems{};
  in_listing_phase_ = false;
  FullScanBuffer::after_successful_scan();
  lock_info_updater_.stop();
  retry_delay_ = options_.initial_retry_delay;
  const auto utc_now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  try {
    // The moment of completion is what settles control events with a start up to then. If the
    // write fails, the listing still counts as successful, but such a request stays pending.
    write_persistent_state(LAST_GAT_CALL, format_stored_utc_time(utc_now));
  } catch (const std::exception& error) {
    QLOG_ERROR("{} could not be written: {}", LAST_GAT_CALL, error.what());
  }
}

// An item the listing skipped is missing from it without having been deleted. If one was skipped
// without a known id, it could be any of them, so every delete is withheld.
bool QuarnFullScanBuffer::withholds_delete_of(const NativeID& native_id) {
  if (skipped_.some_without_id) return true;
  const auto* quarn_id = std::get_if<QuarnNativeID>(&native_id);
  return quarn_id != nullptr && skipped_.ids.contains(quarn_id->quarn_id);
}

// The id must hold a `QuarnNativeID`; std::get throws for another alternative.
ScannedItemPtr QuarnFullScanBuffer::delete_item_for(const NativeID& native_id) {
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::DELETED_STATE, std::get<QuarnNativeID>(native_id),
                                                  nullptr, std::nullopt);
}

void QuarnFullScanBuffer::handle_failed_scan() {
  std::optional<long> status;
  if (tree_scan_ && tree_scan_->failure()) {
    const nlohmann::json& info = tree_scan_->failure()->error_info();
    if (info.is_object() && info.contains("status_code") && info["status_code"].is_number_integer()) {
      status = info["status_code"].get<long>();
    }
  }
  stop();
  initialized_ = false;
  in_listing_phase_ = false;
  // Scheduled before the throw below, so the listing is tried again even after the missing root
  // has been reported. Without an integer status code `status` stays empty and matches neither
  // value.
  schedule_restart();
  if (status == 403 || status == 404) {
    QLOG_ERROR("The sync root cannot be listed (status {}); the cloud side waits", *status);
    throw ScannerInconsistencyRootFolderMissing(fmt::format("The sync root cannot be listed: status {}", *status));
  }
}

// Uses the current delay, then doubles it up to the maximum: from 5 with a maximum of 600, the
// waits are 5, 10, 20, 40, 80, 160, 320 and then 600.
void QuarnFullScanBuffer::schedule_restart() {
  QLOG_WARNING("The full listing failed; it starts again in {} s", retry_delay_);
  restart_due_at_ = now() + retry_delay_;
  retry_delay_ = std::min(options_.maximum_retry_delay, retry_delay_ * 2);
}

void QuarnFullScanBuffer::wake() {
  std::lock_guard guard(wait_mutex_);
  // The flag is set under the mutex, so a wake-up that comes before the wait is not lost: the next
  // wait returns at once and clears it.
  wake_ = true;
  woken_.notify_all();
}

void QuarnFullScanBuffer::wait_for(double seconds) {
  if (options_.wait) {
    options_.wait(seconds);
    return;
  }
  std::unique_lock lock(wait_mutex_);
  woken_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return wake_; });
  wake_ = false;
}

}  // namespace quarn
