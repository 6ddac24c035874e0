/*
 * Checks how many items the migration progress manager reports as remaining, and when the factory
 * picks that manager. While the screen shows, the figure is the listed total minus the synced and
 * postponed items, held at 0 or above; otherwise it is the added items minus the completed ones.
 * The listing and the event states reach the manager as notifications on the shared center, so it
 * has to exist before they are posted.
 */
#include "sync/sync_progress/gen3_migration_progress_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "sync/scanner/quarn/gen4/quarn_gat_received_notification.h"
#include "util/notification_center.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using test_support::LocalEvents;
using S = SyncEventState;

const std::vector<std::string> kSides = {"local_2", "quarn_3"};

class FakeMigration final : public Gen3MigrationStatus {
 public:
  FakeMigration(bool show_ui, bool migrating) : show_ui(show_ui), migrating(migrating) {}
  bool should_show_migrating_ui() const override { return show_ui; }
  bool is_migrating() const override { return migrating; }
  std::atomic<bool> show_ui;
  std::atomic<bool> migrating;
};

// Calculators whose sampling never runs: these tests count items only.
SyncProgressCalculator::Options idle_sampling() {
  // The sampling function is dropped uncalled and the clock stands still at 0, so no time estimate
  // takes part in these tests.
  return {.clock = [] { return 0.0; },
          .start_interval = [](double, std::function<void()>) { return IntervalTimer{std::make_shared<Event>(), nullptr}; }};
}

void post_state(const std::shared_ptr<SyncEvent>& event, std::string_view new_state, std::string_view old_state) {
  NotificationCenter::get_shared_instance().notify(SyncEventStateChangedNotification(event, new_state, old_state));
}

struct Transition {
  LocalItemID item;
  std::string_view new_state;
  std::string_view old_state;
};

TEST(Gen3MigrationProgressManagerTest, ItemsRemainingCountAgainstTheListingWhileTheMigrationScreenShows) {
  tracking_number::configure(8);
  struct Case {
    const char* name;
    bool show_ui;
    bool migrating;
    std::vector<std::size_t> listing_pages;
    std::int64_t synced;
    std::vector<Transition> transitions;
    std::int64_t postponed;
    std::int64_t remaining;  // the last figure the callback received
  };
  // In the first case the pages list 6 + 4 = 10 items, 3 are synced and 1 is postponed, which
  // leaves 6. With 2 listed and 5 synced the difference is -3 and is held at 0; 3 - 2 - 2 = -1
  // ends the same way. In the last case the listing would give 10 - 3 - 1 = 6, but with the screen
  // gone, two added items less one failed give 1.
  const std::vector<Case> cases{
      {"a failure while migrating is postponed", true, true, {6, 4}, 3,
       {{1, S::UNPROCESSED, S::NONE}, {1, S::IN_PROCESS, S::UNPROCESSED}, {1, S::FAILED, S::IN_PROCESS}}, 1, 6},
      {"a failure that follows NONE is not postponed", true, true, {10}, 3,
       {{1, S::FAILED, S::NONE}, {2, S::UNPROCESSED, S::NONE}}, 0, 7},
      {"a failure without a running migration is not postponed", true, false, {10}, 3,
       {{1, S::UNPROCESSED, S::NONE}, {1, S::FAILED, S::IN_PROCESS}}, 0, 7},
      {"more synced than listed gives 0", true, true, {2}, 5, {{1, S::UNPROCESSED, S::NONE}}, 0, 0},
      {"postponed items count against the listing too", true, true, {3}, 2,
       {{1, S::UNPROCESSED, S::NONE}, {1, S::FAILED, S::IN_PROCESS}, {2, S::UNPROCESSED, S::NONE},
        {2, S::FAILED, S::IN_PROCESS}},
       2, 0},
      {"after the screen the base figure counts", false, true, {10}, 3,
       {{1, S::UNPROCESSED, S::NONE}, {2, S::UNPROCESSED, S::NONE}, {1, S::FAILED, S::IN_PROCESS}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto migration = std::make_shared<FakeMigration>(c.show_ui, c.migrating);
    Gen3MigrationProgressManager manager([&] { return c.synced; }, kSides, migration, idle_sampling());
    // Starts empty, so a case whose callback is never called fails instead of matching a 0 by
    // chance.
    std::optional<std::int64_t> remaining;
    manager.set_callback_when_items_remaining_changed(
        [&](std::int64_t left, std::int64_t, std::int64_t) { remaining = left; });
    // The pages add up, and they go in before the transitions so that the callback's last figure
    // counts the full listing.
    for (std::size_t page : c.listing_pages) {
      NotificationCenter::get_shared_instance().notify(QuarnGATReceivedNotification(page));
    }
    for (const Transition& t : c.transitions) {
      post_state(LocalEvents::edit(t.item, 0, "f" + std::to_string(t.item) + ".txt"), t.new_state, t.old_state);
    }
    EXPECT_EQ(manager.number_of_postponed_items(), c.postponed);
    EXPECT_EQ(remaining, c.remaining);
  }
}

TEST(Gen3MigrationProgressManagerTest, TheFactoryChoosesTheMigrationManagerWhileTheScreenIsToBeShown) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeMigration> migration;
    bool migration_manager;
  };
  // The second case is still migrating yet gets the base manager: the choice follows the screen
  // flag, not `is_migrating`.
  const std::vector<Case> cases{
      {"screen to be shown", std::make_shared<FakeMigration>(true, false), true},
      {"screen done", std::make_shared<FakeMigration>(false, true), false},
      {"no migration", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<BasicSyncProgressManager> manager =
        SyncProgressManager(kSides, [] { return std::int64_t{0}; }, c.migration, idle_sampling());
    ASSERT_NE(manager, nullptr);
    // The cast yields null for a plain base manager, which tells the two kinds apart.
    EXPECT_EQ(dynamic_cast<Gen3MigrationProgressManager*>(manager.get()) != nullptr, c.migration_manager);
  }
  // The migration manager needs the function that gives the synced count; an empty one is refused
  // at creation.
  EXPECT_THROW(SyncProgressManager(kSides, {}, std::make_shared<FakeMigration>(true, true), idle_sampling()), TypeError);
}

}  // namespace
}  // namespace quarn
