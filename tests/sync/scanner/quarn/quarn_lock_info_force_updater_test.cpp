/*
 * Checks how locks seen in a listing or in a single fetched file state are forced into the lock
 * cache, and how sequence ids then decide which later lock events are stale. The full-scan updater
 * is bracketed by start() and stop(): locks active at the start and not shown by the end are
 * removed. The partial updater has no such bracket and settles one file per call. Both share the
 * fixture's lock items and sequence id map, and the map is also tested alone, including under
 * concurrent offers.
 */
#include "sync/scanner/quarn/quarn_lock_info_force_updater.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_utils/errors.h"
#include "support/db_test_support.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

// Locks have sequence ids of their own, kept under an id of type LOCK apart from that of the file
// they sit on.
QuarnNativeID lock_id(const std::string& id) { return QuarnNativeID(id, int{NativeItemType::LOCK}); }

NativeStatePtr state(const std::string& id, ItemType type, std::optional<LockState> lock) {
  return QuarnNativeState::make({.native_id = QuarnNativeID(id, type),
                                 .item_type = type,
                                 .parent_native_id = QuarnNativeID("0", ItemType::FOLDER),
                                 .name = id,
                                 .size = 1,
                                 .is_deleted = false,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .owner_id = "u",
                                 .lock_state = std::move(lock)});
}

// Offers must be strictly greater: with 7 known, 7 and 6 are refused and 8 is taken. An unknown id
// accepts even 0, and the same text with another item type is a separate entry. set() skips the
// comparison and may lower the value, here from 8 to 3.
TEST(NativeIDToSequenceIDMapTest, OnlyALaterSequenceIdReplacesTheKnownOne) {
  NativeIDToSequenceIDMap map({{QuarnNativeID("a", ItemType::FILE), 7}});
  const QuarnNativeID a("a", ItemType::FILE);
  const QuarnNativeID b("b", ItemType::FILE);
  const QuarnNativeID a_folder("a", ItemType::FOLDER);
  struct Step {
    QuarnNativeID id;
    std::int64_t offered;
    bool later;
    std::int64_t held;
  };
  for (const Step& step : std::vector<Step>{{a, 7, false, 7}, {a, 6, false, 7}, {a, 8, true, 8}, {b, 0, true, 0},
                                            {a_folder, 1, true, 1}, {b, 0, false, 0}}) {
    EXPECT_EQ(map.update_to_later_sequence_id(step.id, step.offered), step.later) << step.id.quarn_id << step.offered;
    EXPECT_EQ(map.get(step.id), step.held);
  }
  map.set(a, 3);
  EXPECT_EQ(map.get(a), 3);
  EXPECT_EQ(map.get(QuarnNativeID("none", ItemType::FILE)), std::nullopt);
}

TEST(NativeIDToSequenceIDMapTest, ConcurrentOffersKeepTheGreatest) {
  NativeIDToSequenceIDMap map;
  const QuarnNativeID id("x", ItemType::FILE);
  std::atomic<int> accepted{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at its own index and steps by 4, so together they offer 0 to 3999
      // exactly once, in no fixed order across threads.
      for (int i = t; i < 4000; i += 4) {
        if (map.update_to_later_sequence_id(id, i)) accepted.fetch_add(1);
      }
    });
  }
  // Destroying the jthreads joins them, so all offers are finished before the result is read.
  threads.clear();
  EXPECT_EQ(map.get(id), 3999);
  // How many offers win depends on the interleaving; only the first one for the unknown id is
  // certain to be accepted.
  EXPECT_GE(accepted.load(), 1);
}

class LockInfoForceUpdaterTest : public test_support::DBTest {
 protected:
  LockInfoForceUpdaterTest() : store_(path("monitor_state.db"), std::make_shared<QuarnNativeStateTableCodec>()) {}
  ~LockInfoForceUpdaterTest() override { QuarnMonitorStateDBModel::close(); }

  QuarnMonitorStateStore store_;
  // Refers into store_, so it has to be declared after it.
  QuarnLockItems& locks_ = store_.quarn_lock_items();
  NativeIDToSequenceIDMap sequence_ids_;
};

// L is known and shown, so it stays; N is new and gets added. M is stored but not shown, and K is
// only cached while its file is listed without a lock, so both go.
TEST_F(LockInfoForceUpdaterTest, AListingKeepsTheLocksItShowedAddsNewOnesAndDeletesTheRest) {
  locks_.add_lock_to_lock_item_cache("F", LockState{"L", "u"});
  locks_.add_lock_to_lock_item_cache("F", LockState{"M", "u"});
  store_.persist_monitor_state("p");  // L and M are stored rows now
  locks_.add_lock_to_lock_item_cache("H", LockState{"K", "u"});  // and K only cached

  QuarnFullScanLockInfoForceUpdater updater(sequence_ids_, locks_);
  updater.start();
  updater.update_lock_info(*state("F", ItemType::FILE, LockState{"L", "u"}));
  updater.update_lock_info(*state("G", ItemType::FILE, LockState{"N", "v"}));
  updater.update_lock_info(*state("H", ItemType::FILE, std::nullopt));
  updater.update_lock_info(*state("D", ItemType::FOLDER, std::nullopt));
  updater.stop();

  EXPECT_EQ(locks_.all_active_locks(), (std::set<std::string>{"L", "N"}));
  EXPECT_EQ(locks_.get_locks_on_file("G"), (std::vector<LockState>{{"N", "v"}}));
  // A shown lock is recorded at 0, the value of a lock's creation event; its destruction event
  // carries 1 and therefore still counts as later.
  EXPECT_EQ(sequence_ids_.get(lock_id("L")), 0);
  EXPECT_EQ(sequence_ids_.get(lock_id("N")), 0);
  EXPECT_EQ(sequence_ids_.get(lock_id("M")), std::nullopt);
  // A feed event creating a shown lock is stale; its destruction passes.
  EXPECT_FALSE(sequence_ids_.update_to_later_sequence_id(lock_id("L"), 0));
  EXPECT_TRUE(sequence_ids_.update_to_later_sequence_id(lock_id("L"), 1));

  // Persisting again carries the outcome into the table: the row for M disappears and one for N is
  // added.
  store_.persist_monitor_state("p");
  const auto rows = QuarnMonitorStateDBModel::db()->fetch_all("SELECT lock_id FROM lock_item ORDER BY lock_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].to_string(), "L");
  EXPECT_EQ(rows[1][0].to_string(), "N");
}

// L was shown before the restart, but the second start() begins a new tally, so that sighting no
// longer protects it and stop() removes it.
TEST_F(LockInfoForceUpdaterTest, AListingThatStartsOverTakesTheActiveLocksAgain) {
  locks_.add_lock_to_lock_item_cache("F", LockState{"L", "u"});
  QuarnFullScanLockInfoForceUpdater updater(sequence_ids_, locks_);
  updater.start();
  updater.update_lock_info(*state("F", ItemType::FILE, LockState{"L", "u"}));
  updater.start();  // the listing failed and began again; it shows nothing this time
  updater.stop();
  EXPECT_TRUE(locks_.all_active_locks().empty());
}

TEST_F(LockInfoForceUpdaterTest, AFetchedFileStateLeavesExactlyItsLockForThatFile) {
  struct Case {
    const char* name;
    std::optional<LockState> fetched;
    std::vector<LockState> left_on_f;
  };
  for (const Case& c : std::vector<Case>{{"no lock", std::nullopt, {}},
                                         {"a known lock", LockState{"L", "u"}, {{"L", "u"}}},
                                         {"a new lock", LockState{"Z", "w"}, {{"Z", "w"}}}}) {
    SCOPED_TRACE(c.name);
    // Resets the stored locks between cases; sequence_ids_ belongs to the fixture and carries
    // over.
    store_.delete_all_data();
    locks_.add_lock_to_lock_item_cache("F", LockState{"L", "u"});
    locks_.add_lock_to_lock_item_cache("F", LockState{"M", "u"});
    locks_.add_lock_to_lock_item_cache("other", LockState{"O", "u"});
    QuarnPartialScanLockInfoForceUpdater updater(sequence_ids_, locks_);
    updater.update_lock_info(*state("F", ItemType::FILE, c.fetched));
    EXPECT_EQ(locks_.get_locks_on_file("F"), c.left_on_f);
    // A fetched state speaks for its own file only, so locks on other files must survive.
    EXPECT_EQ(locks_.get_locks_on_file("other"), (std::vector<LockState>{{"O", "u"}}));
  }
}

TEST_F(LockInfoForceUpdaterTest, AFolderWithALockIsRefused) {
  QuarnPartialScanLockInfoForceUpdater partial(sequence_ids_, locks_);
  QuarnFullScanLockInfoForceUpdater full(sequence_ids_, locks_);
  // Started first, so that the refusal below is caused by the folder's lock and not by a missing
  // start.
  full.start();
  const auto folder = state("D", ItemType::FOLDER, LockState{"L", "u"});
  EXPECT_THROW(partial.update_lock_info(*folder), ValueError);
  EXPECT_THROW(full.update_lock_info(*folder), ValueError);
  // The refusal comes before any change: the lock is not left in the cache.
  EXPECT_TRUE(locks_.all_active_locks().empty());
}

}  // namespace
}  // namespace quarn
