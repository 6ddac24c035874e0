#include "sync/scanner/local/gen4/unreadable_folders.h"

#include <algorithm>
#include <set>

#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/scanner/local/gen4/local_full_scan_buffer.h"

namespace quarn {

UnreadableFolders::UnreadableFolders(std::string adapter_id, double first_retry_interval, std::function<double()> clock)
    : adapter_id_(std::move(adapter_id)),
      first_retry_interval_(std::max(0.0, first_retry_interval)),
      clock_(std::move(clock)),
      retry_interval_(first_retry_interval_) {}

void UnreadableFolders::after_completed_walk(const std::vector<UnexpandableNode>& refused, bool whole_tree) {
  std::set<std::string> refused_now;
  std::vector<UnexpandableNode> newly_refused;
  for (const UnexpandableNode& node : refused) {
    const std::string path = node.path();
    refused_now.insert(path);
    const NativeID native_id = node.refused_folder_state->native_id();
    auto known = reported_.find(path);
    if (known != reported_.end() && known->second == native_id) continue;
    QLOG_WARNING("The folder {} may not be read ({}); it is a problem item until it may", path, node.error_message);
    try {
      // A change of its own that ends at once as a problem item, as a file that may not be read ends.
      end_change_tracking(adapter_id_, TrackingNumber::create(), *node.refused_folder_state, ItemSyncStatus::PROBLEM,
                          ItemStatusReason::PERMISSION_ERROR);
    } catch (const std::exception& error) {
      QLOG_ERROR("The folder {} could not be made a problem item: {}", path, error.what());
    }
    reported_.insert_or_assign(path, native_id);
    newly_refused.push_back(node);
  }
  if (!newly_refused.empty()) LocalFullScanBuffer::record_unscannable_paths(newly_refused);
  if (!whole_tree) {
    // A walk of part of the tree says nothing of the folders it did not read: their problem items
    // and a retry already due stay as they are; a folder it refused first is read again in time.
    if (!newly_refused.empty() && !retry_due_) schedule_retry();
    return;
  }
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (refused_now.contains(it->first)) {
      ++it;
      continue;
    }
    QLOG_INFO("The folder {} may be read again", it->first);
    try {
      ItemStatusTracker::get_shared_instance().remove_problem_and_ignored_state(it->second, adapter_id_);
    } catch (const std::exception& error) {
      QLOG_ERROR("The problem item of the folder {} could not be ended: {}", it->first, error.what());
    }
    it = reported_.erase(it);
  }
  if (reported_.empty()) {
    retry_due_.reset();
    retry_interval_ = first_retry_interval_;
    return;
  }
  schedule_retry();
}

void UnreadableFolders::schedule_retry() {
  retry_due_ = clock_() + retry_interval_;
  QLOG_INFO("{} folders may not be read; they are read again in {:.1f} s", reported_.size(), retry_interval_);
  retry_interval_ = std::min(kLongestRetryInterval, std::max(retry_interval_ * 2, 0.1));
}

std::optional<double> UnreadableFolders::bounded_wait(std::optional<double> timeout) const {
  if (!retry_due_) return timeout;
  const double left = std::max(0.0, *retry_due_ - clock_());
  return timeout ? std::min(*timeout, left) : left;
}

bool UnreadableFolders::take_due_retry() {
  if (!retry_due_ || clock_() < *retry_due_) return false;
  retry_due_.reset();
  return true;
}

}  // namespace quarn
