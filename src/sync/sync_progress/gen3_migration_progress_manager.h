// The progress manager used while the client moves a previous-generation sync folder over. While
// the migration screen is to be shown, the items remaining are counted against the first full
// cloud listing: the listing's number of items minus the items already synced minus the items
// postponed (events that failed while the migration was running), never below 0. Afterwards the
// base figure (total minus completed) applies. Everything else is the base manager's.
//
// The listing's number comes from QuarnGATReceivedNotification, one per listing page: the pages'
// counts are added up. Built by the sync framework (through SyncProgressManager), which owns it.
// Notifications arrive on their posting threads; the figures are atomics, and the migration status
// and the synced-item count are asked without any lock of this manager held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/sync_progress/sync_progress_manager.h"
#include "util/notification_center.h"

namespace quarn {

// What the progress managers ask of the previous generation's migration. The migration implements
// it; the answers may change at any time and are asked from notification threads.
class Gen3MigrationStatus {
 public:
  virtual ~Gen3MigrationStatus() = default;
  // The migration's progress screen is still to be shown.
  virtual bool should_show_migrating_ui() const = 0;
  // The migration is running.
  virtual bool is_migrating() const = 0;
};

class Gen3MigrationProgressManager final : public BasicSyncProgressManager {
 public:
  // `get_number_of_synced_items_callback` (the framework's synced-item count) and `migration` are
  // required (TypeError otherwise). Subscribes, as "Gen3MigrationProgressManager", to
  // QuarnGATReceivedNotification, besides the base subscriptions.
  Gen3MigrationProgressManager(std::function<std::int64_t()> get_number_of_synced_items_callback,
                               const std::vector<std::string>& fs_adapter_ids,
                               std::shared_ptr<const Gen3MigrationStatus> migration,
                               SyncProgressCalculator::Options calculator_options = {});
  ~Gen3MigrationProgressManager() override;

  std::int64_t number_of_postponed_items() const;
  std::int64_t number_of_items_in_listing() const;

 private:
  class Counting;

  Gen3MigrationProgressManager(const std::vector<std::string>& fs_adapter_ids,
                               SyncProgressCalculator::Options calculator_options, std::shared_ptr<Counting> counting);

  std::shared_ptr<Counting> counting_;
  Subscription listing_subscription_;
};

}  // namespace quarn
