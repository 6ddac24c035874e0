/*
 * Runs a walk one item per next() call and, after a successful full or partial walk, turns what
 * the walk missed into delete items. start() gets the scan, next() passes each item through
 * preprocess_item, and at the end after_successful_scan() sets the completed flag that sends later
 * calls to get_next_secondary_item(). A full walk without walk marks strikes met ids from a copy
 * of the shadow's ids; the other walks work out a list of unmet ids when they end.
 */
#include "sync/scanner/scan_buffer.h"

#include <algorithm>

#include "log/log.h"
#include "sync/sync_performance_analytics.h"

namespace quarn {

ScanBuffer::ScanBuffer(AllNativeIds shadow_native_ids, std::string adapter_name)
    : shadow_native_ids_(std::move(shadow_native_ids)), adapter_name_(std::move(adapter_name)) {}

void ScanBuffer::start() {
  // The flags are cleared before get_scan(), so that a set_failed() made while the scan is set up
  // is not wiped out.
  completed_ = false;
  failed_ = false;
  scan_ = get_scan();
}

ScannedItemPtr ScanBuffer::next() {
  // Asked before the scan is looked at: a failed set-up may have left none, and the null check
  // below would then hide the failure. The flag stands until the next start().
  if (failed_) {
    handle_failed_scan();
    return nullptr;
  }
  // stop() leaves this flag set, so calls after the last delete end here again and get null.
  if (completed_) return get_next_secondary_item();
  if (!scan_) return nullptr;
  // Only an empty optional ends the walk. One that holds a null pointer is a node with nothing to
  // hand out: the caller gets null while the walk goes on.
  if (std::optional<ScannedItemPtr> item = scan_->next_item()) return preprocess_item(std::move(*item));
  QLOG_DEBUG("scan completed. Now checking if the scan was successful");
  if (scan_completed_successfully()) {
    after_successful_scan();
    return get_next_secondary_item();
  }
  QLOG_INFO("scan was not successful.");
  handle_failed_scan();
  return nullptr;
}

ScannedItemPtr ScanBuffer::get_next_secondary_item() {
  stop();
  return nullptr;
}

// The name is read back from the base because the parameter has already been moved from.
FullScanBuffer::FullScanBuffer(AllNativeIds shadow_native_ids, std::string adapter_name)
    : ScanBuffer(std::move(shadow_native_ids), std::move(adapter_name)),
      analytics_(PerformanceAnalytics::get_shared_instance().activity_performance_measurement_functions(
          this->adapter_name(), PerformanceGroups::FULL_SCAN_BUFFER)) {}

// The base gets an empty callable here, and calling it would throw; start() therefore asks for the
// shadow's ids only when there are no marks.
FullScanBuffer::FullScanBuffer(ShadowWalkMarks& marks, std::string adapter_name)
    : ScanBuffer({}, std::move(adapter_name)),
      marks_(&marks),
      analytics_(PerformanceAnalytics::get_shared_instance().activity_performance_measurement_functions(
          this->adapter_name(), PerformanceGroups::FULL_SCAN_BUFFER)) {}

void FullScanBuffer::start() {
  QLOG_INFO("Full scan is beginning. Starting the walk of the FS.");
  partial_ = false;
  met_.clear();
  ScanBuffer::start();
  if (marks_) {
    unmet_.clear();
    marks_->begin_walk();
  } else {
    // If the shadow holds A, B and C and the walk meets A and C, B remains and is deleted.
    const std::vector<NativeID> ids = shadow_native_ids();
    remaining_ = std::unordered_set<NativeID>(ids.begin(), ids.end());
  }
  analytics_.link_event_to_activity(FullScanBufferIdentifiers::SCAN_ITEM, FullScanBufferIdentifiers::FULL_SCAN);
  analytics_.record_activity_start(FullScanBufferIdentifiers::FULL_SCAN);
}

void FullScanBuffer::start_partial() {
  QLOG_DEBUG("A walk of part of the FS is beginning.");
  partial_ = true;
  met_.clear();
  unmet_.clear();
  ScanBuffer::start();
  if (marks_) marks_->begin_walk();
}

ScannedItemPtr FullScanBuffer::preprocess_item(ScannedItemPtr scanned_item) {
  if (scanned_item && partial_) {
    met_.insert(scanned_item->native_id());
    if (marks_) marks_->mark_met(scanned_item->native_id());
    return scanned_item;
  }
  if (scanned_item) {
    if (marks_) {
      marks_->mark_met(scanned_item->native_id());
    } else {
      remaining_.erase(scanned_item->native_id());
    }
  }
  analytics_.record_event(FullScanBufferIdentifiers::SCAN_ITEM, 1);
  return scanned_item;
}

void FullScanBuffer::after_successful_scan() {
  ScanBuffer::after_successful_scan();
  if (partial_) {
    unmet_.clear();
    std::unordered_set<NativeID> listed;
    for (NativeID& native_id : partial_walk_delete_candidates(met_)) {
      // Keeps the candidates' order and drops repeats: candidates A, B, A, C with B met give A, C.
      // insert() copies the id, so moving it afterwards is fine.
      if (!met_.contains(native_id) && listed.insert(native_id).second) unmet_.push_back(std::move(native_id));
    }
    met_.clear();
    if (marks_) unmet_ = marks_->unmet_native_ids_among(unmet_);
    leave_out_withheld_deletes();
    // Reversed to C, A, the list gives A first from pop_back(), which shifts no other element.
    std::reverse(unmet_.begin(), unmet_.end());  // handed out from the back, in the candidates' order
    QLOG_INFO("The partial scan was successful; {} items it did not meet are deleted", unmet_.size());
    // Leaves before the activity end is recorded, since start_partial() recorded no start.
    return;
  }
  if (marks_) {
    unmet_ = marks_->unmet_native_ids();
    leave_out_withheld_deletes();
    std::reverse(unmet_.begin(), unmet_.end());  // handed out from the back, in the shadow's order
  }
  QLOG_DEBUG("scan was successful with the new/modified phase. Beginning the 'delete' phase");
  analytics_.record_activity_end(FullScanBufferIdentifiers::FULL_SCAN, std::nullopt);
}

void FullScanBuffer::leave_out_withheld_deletes() {
  // Decided for all of them before the first is handed out: once the delete of a folder is handled,
  // the shadow may no longer tell where the items below it were, and what decides is where the walk
  // found them missing.
  std::erase_if(unmet_, [this](const NativeID& native_id) { return withholds_delete_of(native_id); });
}

ScannedItemPtr FullScanBuffer::get_next_secondary_item() {
  // Loops only for ids from remaining_, whose withholding is decided one by one: a withheld id is
  // skipped, because returning null for it would look like the end of the deletes.
  for (;;) {
    std::optional<NativeID> native_id;
    if (marks_ || partial_) {
      if (!unmet_.empty()) {
        native_id = std::move(unmet_.back());
        unmet_.pop_back();
        return delete_item_for(*native_id);  // withheld ones were left out when the walk ended
      }
    } else if (!remaining_.empty()) {
      auto first = remaining_.begin();
      native_id = *first;
      remaining_.erase(first);
    }
    if (!native_id) {
      QLOG_DEBUG("No more deleted scanned_items");
      stop();
      return nullptr;
    }
    if (!withholds_delete_of(*native_id)) return delete_item_for(*native_id);
  }
}

}  // namespace quarn
