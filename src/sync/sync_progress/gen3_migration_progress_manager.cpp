/*
 * Replaces the base manager's remaining-items figure while the migration screen is shown. The
 * manager creates one `Counting` object and shares it with the base class, which calls its hooks,
 * and with the listing subscription, which feeds it page sizes. The public getters read the same
 * object, so its atomics are the only state the three paths have in common.
 */
#include "sync/sync_progress/gen3_migration_progress_manager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "desktop_utils/errors.h"
#include "sync/core/sync_event.h"
#include "sync/scanner/quarn/gen4/quarn_gat_received_notification.h"

namespace quarn {

namespace {

// Subscribing and unsubscribing both pass this id, so the two calls have to keep using the same
// one.
constexpr std::string_view kSubscriberId = "Gen3MigrationProgressManager";

}  // namespace

class Gen3MigrationProgressManager::Counting final : public BasicSyncProgressManager::ItemCounting {
 public:
  Counting(std::function<std::int64_t()> get_number_of_synced_items, std::shared_ptr<const Gen3MigrationStatus> migration)
      : get_number_of_synced_items_(std::move(get_number_of_synced_items)), migration_(std::move(migration)) {}

  // An event that fails while the migration runs is postponed until the migration is over.
  void before_counting(const SyncEventStateChangedNotification& notification) override {
    // A transition from NONE straight to FAILED is not counted. The migration is asked last, only
    // for events that pass the first two tests.
    if (notification.new_event_state().is(SyncEventState::FAILED) &&
        !notification.old_event_state().is(SyncEventState::NONE) && migration_->is_migrating()) {
      // Nothing lowers this figure, and an event that fails again after leaving FAILED is counted
      // again.
      postponed_items_.fetch_add(1);
    }
  }

  std::int64_t items_remaining(std::int64_t total, std::int64_t completed) const override {
    if (!migration_->should_show_migrating_ui()) return ItemCounting::items_remaining(total, completed);
    // With 100 listed, 40 synced and 5 postponed, 55 remain. While pages still arrive the listing
    // can lag behind: 30 listed and 40 synced gives -10, shown as 0. The figures are read one
    // after another, not as one snapshot.
    const std::int64_t remaining = items_in_listing_.load() - get_number_of_synced_items_() - postponed_items_.load();
    return std::max<std::int64_t>(remaining, 0);
  }

  void add_listing_page(std::size_t number_of_items) {
    items_in_listing_.fetch_add(static_cast<std::int64_t>(number_of_items));
  }

  std::int64_t postponed_items() const { return postponed_items_.load(); }
  std::int64_t items_in_listing() const { return items_in_listing_.load(); }

 private:
  const std::function<std::int64_t()> get_number_of_synced_items_;
  const std::shared_ptr<const Gen3MigrationStatus> migration_;
  std::atomic<std::int64_t> postponed_items_{0};
  std::atomic<std::int64_t> items_in_listing_{0};
};

namespace {

// Rejects an empty function or a null pointer. It runs while the constructor's arguments are
// built, so a bad argument throws before the base manager exists.
template <typename T>
T checked(T value, std::string_view message) {
  if (!value) throw TypeError(std::string(message));
  return value;
}

}  // namespace

Gen3MigrationProgressManager::Gen3MigrationProgressManager(
    std::function<std::int64_t()> get_number_of_synced_items_callback, const std::vector<std::string>& fs_adapter_ids,
    std::shared_ptr<const Gen3MigrationStatus> migration, SyncProgressCalculator::Options calculator_options)
    : Gen3MigrationProgressManager(
          fs_adapter_ids, std::move(calculator_options),
          std::make_shared<Counting>(
              checked(std::move(get_number_of_synced_items_callback), "The migration progress needs the synced-item count."),
              checked(std::move(migration), "The migration progress needs the migration's status."))) {}

Gen3MigrationProgressManager::Gen3MigrationProgressManager(const std::vector<std::string>& fs_adapter_ids,
                                                           SyncProgressCalculator::Options calculator_options,
                                                           std::shared_ptr<Counting> counting)
    : BasicSyncProgressManager(fs_adapter_ids, std::move(calculator_options), counting),
      counting_(std::move(counting)) {
  // The handler captures the shared `Counting` and not `this`, so a page delivered during
  // destruction still finds a live object.
  listing_subscription_ = NotificationCenter::get_shared_instance().subscribe<QuarnGATReceivedNotification>(
      kSubscriberId, [counting = counting_](const QuarnGATReceivedNotification& notification) {
        counting->add_listing_page(notification.number_of_items());
      });
}

Gen3MigrationProgressManager::~Gen3MigrationProgressManager() {
  NotificationCenter::get_shared_instance().unsubscribe(kSubscriberId, listing_subscription_);
}

std::int64_t Gen3MigrationProgressManager::number_of_postponed_items() const { return counting_->postponed_items(); }

std::int64_t Gen3MigrationProgressManager::number_of_items_in_listing() const { return counting_->items_in_listing(); }

}  // namespace quarn
