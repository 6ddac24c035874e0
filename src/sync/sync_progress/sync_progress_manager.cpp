/*
 * Routes three kinds of notification into the figures of a busy period. The subscriptions made in
 * the constructor call handlers on a shared state: status changes start, stop and reset the
 * calculators, transfer events go to the calculator of their side, and state changes move the item
 * counts and then reach the callback. The getters read the same state from other threads.
 * Calculators must exist before the first subscription, and on teardown the subscriptions go
 * before the calculators are stopped.
 */
#include "sync/sync_progress/sync_progress_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "desktop_utils/errors.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/sync_event.h"
#include "sync/sync_progress/gen3_migration_progress_manager.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

// Passed both when subscribing and when unsubscribing, so the two must keep using the same id.
constexpr std::string_view kSubscriberId = "SyncProgressManager";

// Decides on the event type alone: creations and edits pass, while the other three arguments have
// no effect.
bool keeps_create_and_edit(const std::string&, const std::string&, const std::string&, std::string_view event_type) {
  return event_type == SyncEventType::CREATE || event_type == SyncEventType::EDIT;
}

}  // namespace

struct BasicSyncProgressManager::State {
  // Looked up and iterated without the mutex, which is sound only while no entry is added or
  // removed after construction.
  std::map<std::string, std::unique_ptr<SyncProgressCalculator>> calculators;  // fixed after construction
  SyncCompletedCalculator completed_calculator{keeps_create_and_edit};
  std::shared_ptr<ItemCounting> item_counting;  // fixed after construction

  mutable RankedMutex mutex{LockLevel::leaf};  // guards the members below
  bool started = false;
  ItemsRemainingCallback items_remaining_callback;
  std::int64_t total_items = 0;
  std::int64_t completed_items = 0;

  SyncProgressCalculator& calculator(const std::string& fs_adapter_id) const {
    const auto found = calculators.find(fs_adapter_id);
    // An event for an adapter id not given to the constructor therefore throws out of the
    // notification handler too.
    if (found == calculators.end()) throw KeyError(fmt::format("No progress calculator for {}", fs_adapter_id));
    return *found->second;
  }

  void on_app_status(const SyncAppStatusNotification& notification) {
    const std::string_view status = notification.current_status();
    if (status == SyncAppStatusValue::IN_PROGRESS) {
      {
        // Test and set share one lock, so of two threads posting IN_PROGRESS only one starts the
        // calculators; a repeated IN_PROGRESS changes nothing.
        std::lock_guard guard(mutex);
        if (started) return;
        started = true;
      }
      for (auto& [id, calc] : calculators) calc->start_calculating();
      // After a pause this runs again with no end call in between, since only COMPLETE ends the
      // recording.
      completed_calculator.start_recording_completed_items();
      return;
    }
    {
      std::lock_guard guard(mutex);
      started = false;
    }
    // Any status other than IN_PROGRESS stops the sampling, but only COMPLETE resets the figures.
    // A period paused at 5 total and 2 completed resumes from 5 and 2.
    for (auto& [id, calc] : calculators) calc->stop_calculating(/*wait_until_done=*/false);
    if (status == SyncAppStatusValue::COMPLETE) {
      completed_calculator.end_recording_completed_items();
      {
        std::lock_guard guard(mutex);
        total_items = 0;
        completed_items = 0;
      }
      for (auto& [id, calc] : calculators) calc->clear_state();
    }
  }

  void on_file_transfer(const FileTransferProgressNotification& notification) {
    calculator(notification.fs_adapter_id())
        .add_file_transfer_event(notification.event_type(), notification.sync_event_seq_no(), notification.size(),
                                 fmt::format("{}", notification.item_id()));
  }

  void on_state_changed(const SyncEventStateChangedNotification& notification) {
    item_counting->before_counting(notification);
    const SyncEventState& new_state = notification.new_event_state();
    const SyncEventState& old_state = notification.old_event_state();
    // An item going back to UNPROCESSED from IN_PROCESS or from a retry is already in the total,
    // so it adds 0.
    const int added = new_state.is(SyncEventState::UNPROCESSED) && !old_state.is(SyncEventState::IN_PROCESS) &&
                      !old_state.is(SyncEventState::UNPROCESSED_FOR_RETRY);
    // FAILED and NONE both finish an item, but a move between the two counts once: IN_PROCESS to
    // FAILED adds 1, then FAILED to NONE adds 0. If the failed item becomes UNPROCESSED instead,
    // the total grows by 1 again, so one item gives total 2, completed 1 and 1 remaining.
    const int completed = (new_state.is(SyncEventState::NONE) && !old_state.is(SyncEventState::FAILED)) ||
                          (new_state.is(SyncEventState::FAILED) && !old_state.is(SyncEventState::NONE)) ||
                          new_state.is(SyncEventState::SUCCEEDED);
    ItemsRemainingCallback callback;
    std::int64_t total = 0;
    std::int64_t done = 0;
    {
      std::lock_guard guard(mutex);
      total_items += added;
      completed_items += completed;
      total = total_items;
      done = completed_items;
      // Copied here and called after the lock is released, because a callback that asks for
      // item_counts() would take this mutex again. Changes that move neither count leave it empty,
      // so nothing is reported.
      if (added == 1 || completed == 1) callback = items_remaining_callback;
    }
    if (callback) callback(item_counting->items_remaining(total, done), total, done);
    // The event is dereferenced unchecked, so a change to SUCCEEDED must carry one.
    if (new_state.is(SyncEventState::SUCCEEDED)) record_completed(*notification.sync_event());
  }

  // The name comes with the event: the side's shadow cannot be asked here, since handlers run
  // holding the notification center's lock, which ranks after the shadow's.
  void record_completed(const SyncEvent& sync_event) {
    const std::optional<ItemID> item_id = sync_event.source_item_id();
    // An event without a source id or a name is left out of the completed files, though it has
    // already been counted as completed.
    if (!item_id || sync_event.item_base_name().empty()) return;
    completed_calculator.add_successfully_synced_item(fmt::format("{}", *item_id), sync_event.source_fs_adapter_id(),
                                                      sync_event.item_base_name(), sync_event.sync_event_type());
  }
};

BasicSyncProgressManager::BasicSyncProgressManager(const std::vector<std::string>& fs_adapter_ids,
                                                   SyncProgressCalculator::Options calculator_options)
    : BasicSyncProgressManager(fs_adapter_ids, std::move(calculator_options), nullptr) {}

BasicSyncProgressManager::BasicSyncProgressManager(const std::vector<std::string>& fs_adapter_ids,
                                                   SyncProgressCalculator::Options calculator_options,
                                                   std::shared_ptr<ItemCounting> item_counting)
    : state_(std::make_shared<State>()) {
  // Never null from here on, which lets on_state_changed call it without a check.
  state_->item_counting = item_counting ? std::move(item_counting) : std::make_shared<ItemCounting>();
  for (const std::string& id : fs_adapter_ids) {
    // The options are copied for each side, not moved, since the next side needs them too. A
    // repeated id keeps its first calculator.
    state_->calculators.emplace(id, std::make_unique<SyncProgressCalculator>(id, calculator_options));
  }
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  std::shared_ptr<State> state = state_;
  // From this point a handler may run on another thread, so the state has to be complete by now.
  subscriptions_.push_back(center.subscribe<SyncAppStatusNotification>(
      kSubscriberId, [state](const SyncAppStatusNotification& n) { state->on_app_status(n); }));
  subscriptions_.push_back(center.subscribe<FileTransferProgressNotification>(
      kSubscriberId, [state](const FileTransferProgressNotification& n) { state->on_file_transfer(n); }));
  subscriptions_.push_back(center.subscribe<SyncEventStateChangedNotification>(
      kSubscriberId, [state](const SyncEventStateChangedNotification& n) { state->on_state_changed(n); }));
}

BasicSyncProgressManager::~BasicSyncProgressManager() {
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  // Unsubscribing comes first so that a later IN_PROGRESS cannot start the timers again after the
  // loop below.
  for (const Subscription& subscription : subscriptions_) center.unsubscribe(kSubscriberId, subscription);
  // A running post may still hold the state, so the timers are stopped here and not left to the
  // state's destruction.
  for (auto& [id, calc] : state_->calculators) calc->stop_calculating(/*wait_until_done=*/false);
}

std::optional<std::int64_t> BasicSyncProgressManager::get_time_remaining() const {
  // Starts at 0, which is also the answer when there are no sides. Sides of 30 and 120 seconds
  // give 120; 30 and none give none.
  std::optional<std::int64_t> largest = 0;
  for (const auto& [id, calc] : state_->calculators) {
    const std::optional<std::int64_t> side = calc->time_remaining();
    if (!side) return std::nullopt;
    largest = std::max(*largest, *side);
  }
  return largest;
}

std::tuple<std::size_t, std::int64_t, std::optional<std::int64_t>> BasicSyncProgressManager::network_activity(
    const std::string& fs_adapter_id) const {
  const SyncProgressCalculator& calc = state_->calculator(fs_adapter_id);
  // Three separate reads, so a transfer event arriving between them may show in one figure and not
  // in another.
  return {calc.tracked_items(), calc.bytes_remaining(), calc.time_remaining()};
}

void BasicSyncProgressManager::set_callback_when_items_remaining_changed(ItemsRemainingCallback callback) {
  // A state change that has already copied the previous callback may still call it after this
  // returns.
  std::lock_guard guard(state_->mutex);
  state_->items_remaining_callback = std::move(callback);
}

SyncProgressCalculator& BasicSyncProgressManager::calculator(const std::string& fs_adapter_id) const {
  return state_->calculator(fs_adapter_id);
}

const SyncCompletedCalculator& BasicSyncProgressManager::completed_calculator() const {
  return state_->completed_calculator;
}

std::pair<std::int64_t, std::int64_t> BasicSyncProgressManager::item_counts() const {
  // One lock for both counts, so the pair belongs to the same moment.
  std::lock_guard guard(state_->mutex);
  return {state_->total_items, state_->completed_items};
}

std::unique_ptr<BasicSyncProgressManager> SyncProgressManager(
    const std::vector<std::string>& fs_adapter_ids, std::function<std::int64_t()> get_number_of_synced_items_callback,
    std::shared_ptr<const Gen3MigrationStatus> migration, SyncProgressCalculator::Options calculator_options) {
  // Asked once, at creation: the manager returned keeps its kind even if the migration status
  // changes later.
  if (migration && migration->should_show_migrating_ui()) {
    return std::make_unique<Gen3MigrationProgressManager>(std::move(get_number_of_synced_items_callback),
                                                          fs_adapter_ids, std::move(migration),
                                                          std::move(calculator_options));
  }
  return std::make_unique<BasicSyncProgressManager>(fs_adapter_ids, std::move(calculator_options));
}

}  // namespace quarn
