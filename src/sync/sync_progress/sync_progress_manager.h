// What the user sees of a busy period: the items remaining, the time remaining and the files
// completed. The manager keeps one progress calculator per side and a completed-items calculator,
// and follows three notifications: the application status (a period runs from IN_PROGRESS to
// COMPLETE; sampling only while IN_PROGRESS), file transfer progress (to the side's calculator)
// and sync event state changes (the period's counts, and the files completed, named by their
// events).
//
// Built by the sync framework, which owns it. Notifications arrive on their posting threads;
// `mutex_` of the shared state (level leaf) guards the started flag, the counts and the callback,
// and is never held while a calculator or the callback is called. The subscriptions
// share the state, never the manager, so a post that is running while the manager goes away
// touches nothing freed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync/sync_progress/sync_completed_calculator.h"
#include "sync/sync_progress/sync_progress_calculator.h"
#include "util/notification_center.h"

namespace quarn {

class FileTransferProgressNotification;
class SyncAppStatusNotification;
class SyncEventStateChangedNotification;

class BasicSyncProgressManager {
 public:
  // (number remaining, total number, number completed) of the period.
  using ItemsRemainingCallback = std::function<void(std::int64_t remaining, std::int64_t total, std::int64_t completed)>;

  // One calculator per adapter id (built with `calculator_options`); subscribes, as
  // "SyncProgressManager", to the application status, file transfer progress and sync event state
  // changes.
  explicit BasicSyncProgressManager(const std::vector<std::string>& fs_adapter_ids,
                                    SyncProgressCalculator::Options calculator_options = {});
  virtual ~BasicSyncProgressManager();
  BasicSyncProgressManager(const BasicSyncProgressManager&) = delete;
  BasicSyncProgressManager& operator=(const BasicSyncProgressManager&) = delete;

  // None when any side is still calculating, else the largest side's estimate.
  std::optional<std::int64_t> get_time_remaining() const;
  // (tracked items, bytes remaining, time remaining) of the side; KeyError for an unknown side.
  std::tuple<std::size_t, std::int64_t, std::optional<std::int64_t>> network_activity(
      const std::string& fs_adapter_id) const;
  void set_callback_when_items_remaining_changed(ItemsRemainingCallback callback);

  // The side's calculator; KeyError for an unknown side.
  SyncProgressCalculator& calculator(const std::string& fs_adapter_id) const;
  const SyncCompletedCalculator& completed_calculator() const;
  // (total, completed) of the period.
  std::pair<std::int64_t, std::int64_t> item_counts() const;

 protected:
  // What a variant changes of the item counting. It is shared with the subscriptions and called on
  // the threads that post the state changes, without the manager's lock held: an implementation
  // guards its own figures.
  class ItemCounting {
   public:
    virtual ~ItemCounting() = default;
    // Runs before the base counting of each state change.
    virtual void before_counting(const SyncEventStateChangedNotification& /*notification*/) {}
    // The number remaining handed to the callback.
    virtual std::int64_t items_remaining(std::int64_t total, std::int64_t completed) const {
      return total - completed;
    }
  };

  // As above, with the counting of a variant (the base counting when null).
  BasicSyncProgressManager(const std::vector<std::string>& fs_adapter_ids,
                           SyncProgressCalculator::Options calculator_options,
                           std::shared_ptr<ItemCounting> item_counting);

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::vector<Subscription> subscriptions_;
};

class Gen3MigrationStatus;

// The progress manager of the framework: while the previous generation's migration screen is still
// to be shown (`migration` says so), a Gen3MigrationProgressManager counting with
// `get_number_of_synced_items_callback`; otherwise (also without `migration`) the base manager.
std::unique_ptr<BasicSyncProgressManager> SyncProgressManager(
    const std::vector<std::string>& fs_adapter_ids, std::function<std::int64_t()> get_number_of_synced_items_callback,
    std::shared_ptr<const Gen3MigrationStatus> migration, SyncProgressCalculator::Options calculator_options = {});

}  // namespace quarn
