/*
 * Counts overlapping changes per item key, so that a key stops being in progress only when its
 * last change ends. begin() raises the count; completed() and cancel() share end_change(), which
 * records the outcome, lowers the count and announces the last end. Outcomes pile up until
 * clear_completed_and_canceled_items() takes them. Readers get copies made under the lock.
 */
#include "sync/adapter/executor_activity.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

template <typename Map>
std::vector<ExecutorItemKey> keys_of(const Map& map) {
  std::vector<ExecutorItemKey> keys;
  keys.reserve(map.size());
  for (const auto& [key, count] : map) keys.push_back(key);
  return keys;
}

}  // namespace

ExecutorActivity::ExecutorActivity(std::string fs_adapter_id) : fs_adapter_id_(std::move(fs_adapter_id)) {}

void ExecutorActivity::begin(const ExecutorItemKey& item) {
  std::lock_guard lock(mutex_);
  ++in_progress_[item];
}

void ExecutorActivity::completed(const ExecutorItemKey& item) { end_change(item, true); }

void ExecutorActivity::cancel(const ExecutorItemKey& item) { end_change(item, false); }

void ExecutorActivity::end_change(const ExecutorItemKey& item, bool completed) {
  {
    std::lock_guard lock(mutex_);
    auto found = in_progress_.find(item);
    if (found == in_progress_.end() || found->second < 1) {
      throw ValueError("Cannot call complete or cancel on an item that wasn't in-progress");
    }
    // Example: two changes begun on a key, then one completed and one canceled. Its count goes 2,
    // 1, gone, and only the cancel notifies, with completed false. Recording the outcome under the
    // same lock as the removal leaves no moment when a completed key is in neither map.
    ++(completed ? completed_ : canceled_)[item];
    if (found->second > 1) {
      --found->second;
      return;
    }
    in_progress_.erase(found);
  }
  // Posted after the lock is released: a handler may read the activity (and runs under the
  // notification center's lock, which ranks above this one).
  NotificationCenter::get_shared_instance().notify(ItemNoLongerInProgressNotification(fs_adapter_id_, item, completed));
}

std::vector<ExecutorItemKey> ExecutorActivity::clear_completed_and_canceled_items() {
  std::lock_guard lock(mutex_);
  std::vector<ExecutorItemKey> keys = keys_of(completed_);
  // A key with both outcomes since the last call is in both maps, so it is listed twice.
  for (const auto& [key, count] : canceled_) keys.push_back(key);
  completed_.clear();
  canceled_.clear();
  return keys;
}

std::vector<ExecutorItemKey> ExecutorActivity::completed_items() const {
  std::lock_guard lock(mutex_);
  return keys_of(completed_);
}

std::vector<ExecutorItemKey> ExecutorActivity::in_progress_items() const {
  std::lock_guard lock(mutex_);
  return keys_of(in_progress_);
}

bool ExecutorActivity::is_in_progress_or_completed(const ExecutorItemKey& item) const {
  std::lock_guard lock(mutex_);
  // A canceled change alone does not hold a key once nothing is in progress on it.
  return in_progress_.contains(item) || completed_.contains(item);
}

ExecutorActivity::DebugView ExecutorActivity::debug_view() const {
  std::lock_guard lock(mutex_);
  return DebugView{in_progress_, completed_};
}

}  // namespace quarn
