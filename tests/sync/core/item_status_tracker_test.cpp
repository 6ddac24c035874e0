/*
 * Checks how the tracker turns started and stopped changes into a status for each item, and how it
 * reports problems, locks and redraws. The fixture describes a small tree and its paths in sides_,
 * from which the tracker gets its look-ups, and a recording refresher collects the paths whose
 * overlay should be redrawn. A test starts or stops changes and then reads the result through
 * item_status, get_all_local_status_info, get_all_problem_info or problem_items. Tests that need
 * another configuration or initial states set them first and then call make_tracker, which
 * replaces the tracker built by the constructor.
 */
#include "sync/core/item_status_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_event_api_parameters.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "support/item_status_sides.h"
#include "support/native_state_samples.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;
using tracking_number::split;

using test_support::as_set;
using test_support::kLocal;
using test_support::kQuarn;
using test_support::RecordingRefresher;
using test_support::Sides;
constexpr int SYNCED = ItemSyncStatus::SYNCED;
constexpr int PENDING = ItemSyncStatus::PENDING;
constexpr int PROBLEM = ItemSyncStatus::PROBLEM;
constexpr int IGNORED = ItemSyncStatus::IGNORED;

// The item id is 7 for whatever native id is passed, so the tests tell items apart by native id
// alone.
std::shared_ptr<const LocalItemState> local_item(const LocalNativeID& id, bool deleted = false) {
  return LocalItemState::make({.item_id = 7, .item_type = ItemType::FILE, .parent_item_id = 1, .name = "f",
                               .size = 1, .is_deleted = deleted, .native_id = id});
}

// Without a lock argument the state has no lock, which the lock tests use to express an unlock.
std::shared_ptr<const QuarnItemState> quarn_item(const QuarnNativeID& id, std::optional<LockState> lock = std::nullopt) {
  return QuarnItemState::make({.item_id = id, .item_type = ItemType::FILE,
                               .parent_item_id = QuarnItemID("0", ItemType::FOLDER), .name = "f", .owner_id = "me",
                               .checksum = "sha", .size = 1, .is_deleted = false, .lock_state = lock});
}

// sync root (1) / a (2) / b (3) / f.txt (4), and c (5) beside a; f.txt is the cloud file "q4".
class ItemStatusTrackerTest : public test_support::ConfigurationTest {
 protected:
  ItemStatusTrackerTest() {
    tracking_number::configure(8);
    // Parents are added before their children, starting with the root, whose path is the empty
    // string.
    sides_.add_local(root_, std::nullopt, "");
    sides_.add_local(a_, root_, "a");
    sides_.add_local(b_, a_, "b");
    sides_.add_local(f_, b_, "f.txt");
    sides_.add_local(c_, root_, "c");
    sides_.pair(q_, f_);
    make_tracker();
  }

  // Ends the old tracker before building the new one. Both use the same refresher, so the last
  // take throws away what it has collected so far and a test sees just the redraws it causes
  // itself.
  void make_tracker(std::vector<std::pair<NativeStatePtr, std::string>> initial = {}) {
    tracker_.reset();
    auto args = sides_.arguments(refresher_);
    args.initial_quarn_native_states = std::move(initial);
    tracker_.emplace(std::move(args));
    refresher_->take();
  }

  // Dereferences the answer, so it fits only items for which the tracker has one; tests of missing
  // answers call item_status directly.
  int status_of(const LocalNativeID& id) const { return tracker_->item_status(NativeID(id), kLocal)->item_sync_status; }

  // Declared before tracker_, so sides_ and refresher_ outlive it when the fixture is destroyed.
  Sides sides_;
  std::shared_ptr<RecordingRefresher> refresher_ = std::make_shared<RecordingRefresher>();
  std::optional<ItemStatusTracker> tracker_;
  const LocalNativeID root_ = folder_native_id(1), a_ = folder_native_id(2), b_ = folder_native_id(3);
  const LocalNativeID f_ = file_native_id(4), c_ = folder_native_id(5);
  const QuarnNativeID q_{"q4", ItemType::FILE};
};

TEST_F(ItemStatusTrackerTest, PendingReachesEveryAncestorAndClearsWithRedraws) {
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(f_), kLocal);
  for (const LocalNativeID& id : {f_, b_, a_, root_}) EXPECT_EQ(status_of(id), PENDING) << to_string(id);
  // c lies beside a, not above f.txt, so the walk up to the root must not touch it.
  EXPECT_EQ(status_of(c_), SYNCED);
  // take also empties the record, so the same comparison after the stop covers the redraws of the
  // stop alone. The empty string is the sync root.
  EXPECT_EQ(as_set(refresher_->take()), (std::set<std::string>{"a/b/f.txt", "a/b", "a", ""}));

  tracker_->stop_tracking(change, *local_item(f_), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  for (const LocalNativeID& id : {f_, b_, a_, root_}) EXPECT_EQ(status_of(id), SYNCED) << to_string(id);
  EXPECT_EQ(as_set(refresher_->take()), (std::set<std::string>{"a/b/f.txt", "a/b", "a", ""}));
}

TEST_F(ItemStatusTrackerTest, AFolderStaysPendingUntilItsLastItemIsDone) {
  const LocalNativeID g = file_native_id(6);
  sides_.add_local(g, b_, "g.txt");
  const TrackingNumber first = TrackingNumber::create(), second = TrackingNumber::create();
  tracker_->start_tracking(first, NativeID(f_), kLocal);
  tracker_->start_tracking(second, NativeID(g), kLocal);
  // Drops the redraws of both starts; the check below is about the first stop.
  refresher_->take();
  tracker_->stop_tracking(first, *local_item(f_), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(status_of(f_), SYNCED);
  // f.txt and g.txt both hold b pending; ending the first leaves one, so b and the folders above
  // it neither change nor need a redraw.
  EXPECT_EQ(status_of(b_), PENDING);
  EXPECT_EQ(refresher_->take(), std::vector<std::string>{"a/b/f.txt"}) << "the folders did not change";
  tracker_->stop_tracking(second, *local_item(g), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(status_of(root_), SYNCED);
}

TEST_F(ItemStatusTrackerTest, AnItemMovedWhileInProgressLeavesNoFolderPending) {
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(f_), kLocal);
  sides_.move_local(f_, c_);  // the local monitor now has f.txt in c
  // The start marked b, a and the root, but the parents now read c and the root. The stop has to
  // release the folders marked at the start: following the new chain would leave a and b pending
  // for good.
  tracker_->stop_tracking(change, *local_item(f_), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  for (const LocalNativeID& id : {f_, a_, b_, c_, root_}) EXPECT_EQ(status_of(id), SYNCED) << to_string(id);

  // The next change starts on the new chain.
  const TrackingNumber next = TrackingNumber::create();
  tracker_->start_tracking(next, NativeID(f_), kLocal);
  EXPECT_EQ(status_of(c_), PENDING);
  EXPECT_EQ(status_of(a_), SYNCED);
}

TEST_F(ItemStatusTrackerTest, ACloudChangeIsPendingOnItsLocalCounterpart) {
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(q_), kQuarn);
  // The change is known by the cloud id, yet it shows on f.txt because the fixture paired the two.
  EXPECT_EQ(status_of(f_), PENDING);
  EXPECT_EQ(tracker_->item_status(NativeID(q_), kQuarn)->item_sync_status, PENDING);
  // A cloud item without a local counterpart is not tracked for pending state.
  const QuarnNativeID unseen{"q9", ItemType::FILE};
  tracker_->start_tracking(TrackingNumber::create(), NativeID(unseen), kQuarn);
  EXPECT_FALSE(tracker_->item_status(NativeID(unseen), kQuarn).has_value());
}

TEST_F(ItemStatusTrackerTest, AnItemWithoutAncestorsIsCountedButShownPendingNowhere) {
  const LocalNativeID stray = file_native_id(40);  // the local monitor does not know it
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(stray), kLocal);
  // The two reads differ: item_status gives SYNCED because there is no chain of parents to mark,
  // while the detailed info still counts the running change.
  EXPECT_EQ(status_of(stray), SYNCED);
  EXPECT_TRUE(tracker_->get_all_local_status_info(stray).is_pending);
  tracker_->stop_tracking(change, *local_item(stray), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_FALSE(tracker_->get_all_local_status_info(stray).is_pending);
}

// Precedence: PENDING, IGNORED, PROBLEM, SYNCED; a lock shows only on a synced item.
TEST_F(ItemStatusTrackerTest, PrecedenceOfTheAnswer) {
  const LockState lock{"L1", "other"};
  struct Row {
    // Each flag is one way to influence f.txt; cloud_problem and locked are set on its counterpart
    // q4 and must show through the pairing.
    bool pending, ignored, local_problem, cloud_problem, locked;
    ItemStatusAnswer expected;
  };
  const Row rows[] = {
      {false, false, false, false, false, {SYNCED, std::nullopt}},
      {false, false, false, false, true, {SYNCED, lock}},
      {false, false, true, false, true, {PROBLEM, std::nullopt}},
      {false, false, false, true, false, {PROBLEM, std::nullopt}},  // a download that failed
      {false, true, true, false, false, {IGNORED, std::nullopt}},
      {true, true, true, true, true, {PENDING, std::nullopt}},
      {true, false, false, false, true, {PENDING, std::nullopt}},
  };
  for (const Row& row : rows) {
    // A new tracker for each row, since problems, ignored marks and locks would otherwise carry
    // over to the next one.
    make_tracker();
    // The lock arrives through a full cloud change that ends SYNCED, so it leaves nothing pending
    // behind.
    if (row.locked) {
      auto params = LockChangeSyncEventAPIParameters(*quarn_item(q_, lock));
      const TrackingNumber lock_change = TrackingNumber::create();
      tracker_->start_tracking(lock_change, NativeID(q_), kQuarn);
      tracker_->stop_tracking(lock_change, *quarn_item(q_, lock), kQuarn, SYNCED, ItemStatusReason::SYNCABLE, &params);
    }
    if (row.local_problem) {
      // No start precedes this stop: a problem is recorded for a fresh number too, and nothing
      // becomes pending.
      tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, PROBLEM,
                              ItemStatusReason::NETWORK_ERROR, nullptr, "Quarn");
    }
    if (row.cloud_problem) {
      tracker_->stop_tracking(TrackingNumber::create(), *quarn_item(q_), kQuarn, PROBLEM,
                              ItemStatusReason::PERMISSION_ERROR, nullptr, "Local");
    }
    if (row.ignored) {
      tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, IGNORED,
                              ItemStatusReason::HIDDEN_ITEM);
    }
    // The number is not kept, so this change never ends and the item is still pending at the
    // check.
    if (row.pending) tracker_->start_tracking(TrackingNumber::create(), NativeID(f_), kLocal);
    EXPECT_EQ(tracker_->item_status(NativeID(f_), kLocal), row.expected)
        << "pending " << row.pending << " ignored " << row.ignored << " problems " << row.local_problem
        << row.cloud_problem << " locked " << row.locked;
  }
}

TEST_F(ItemStatusTrackerTest, LockStateFollowsTheApiParametersOfSyncedCloudEvents) {
  const LockState mine{"L1", "me"};
  // Runs one whole cloud change on q4 and returns the lock as f.txt shows it. The change must end
  // first, because a pending item shows no lock.
  const auto synced = [&](const QuarnItemState& state, const SyncEventAPIParameters* params) {
    const TrackingNumber change = TrackingNumber::create();
    tracker_->start_tracking(change, NativeID(q_), kQuarn);
    tracker_->stop_tracking(change, state, kQuarn, SYNCED, ItemStatusReason::SYNCABLE, params);
    return tracker_->item_status(NativeID(f_), kLocal)->lock_state;
  };
  const LockChangeSyncEventAPIParameters locking(*quarn_item(q_, mine));
  EXPECT_EQ(synced(*quarn_item(q_, mine), &locking), mine);
  const EditSyncEventAPIParameters edit(*quarn_item(q_));
  EXPECT_EQ(synced(*quarn_item(q_), &edit), mine) << "no lock field: the lock stays";
  EXPECT_EQ(synced(*quarn_item(q_), nullptr), mine);
  // This state has no lock, so the parameters carry an empty lock field and clear it; the edit
  // above has no such field and changes nothing.
  const LockChangeSyncEventAPIParameters unlocking(*quarn_item(q_));
  EXPECT_EQ(synced(*quarn_item(q_), &unlocking), std::nullopt);
  // A problem does not change the lock; a synced deletion drops it.
  EXPECT_EQ(synced(*quarn_item(q_, mine), &locking), mine);
  const TrackingNumber deletion = TrackingNumber::create();
  tracker_->stop_tracking(deletion, *quarn_item(q_, mine), kQuarn, PROBLEM, ItemStatusReason::UNKNOWN, &unlocking);
  // Read from the detailed info, since item_status hides the lock while the item has a problem.
  EXPECT_EQ(tracker_->get_all_local_status_info(f_).lock_state, mine);
  // Without this the recorded problem would outrank SYNCED in the last check.
  tracker_->remove_problem_and_ignored_state(NativeID(q_), kQuarn);
  const auto deleted = QuarnItemState::make({.item_id = q_, .item_type = ItemType::FILE, .is_deleted = true});
  tracker_->stop_tracking(TrackingNumber::create(), *deleted, kQuarn, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(tracker_->item_status(NativeID(f_), kLocal), (ItemStatusAnswer{SYNCED, std::nullopt}));
}

TEST_F(ItemStatusTrackerTest, LocksOfTheInitialCloudStatesAreKnownAtStart) {
  const LockState other{"L7", "other"};
  auto locked = QuarnNativeState::make({.native_id = q_, .item_type = ItemType::FILE,
                                        .parent_native_id = QuarnNativeID("0", ItemType::FOLDER), .name = "f.txt",
                                        .size = 1, .is_deleted = false,
                                        .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                        .checksum = "sha", .owner_id = "me", .lock_state = other});
  // No lock event follows; the lock can come only from the initial state.
  make_tracker({{locked, kQuarn}});
  EXPECT_EQ(tracker_->item_status(NativeID(f_), kLocal), (ItemStatusAnswer{SYNCED, other}));
}

TEST_F(ItemStatusTrackerTest, EachPieceOfWorkHoldsItsOwnProblemAndARestartRemovesOnlyItsOwn) {
  // Two numbers on one file stand for two pieces of work, and a problem belongs to the number that
  // ended with it.
  const TrackingNumber upload = TrackingNumber::create(), rename = TrackingNumber::create();
  tracker_->start_tracking(upload, NativeID(f_), kLocal);
  tracker_->stop_tracking(upload, *local_item(f_), kLocal, PROBLEM, ItemStatusReason::NETWORK_ERROR, nullptr, "Quarn");
  tracker_->start_tracking(rename, NativeID(f_), kLocal);
  tracker_->stop_tracking(rename, *local_item(f_), kLocal, PROBLEM, ItemStatusReason::ITEM_NAME_IN_USE);
  EXPECT_EQ(tracker_->get_all_problem_info(kLocal, NativeID(f_)).size(), 2u);
  EXPECT_EQ(status_of(b_), SYNCED) << "problems do not make folders pending";

  // Takes away the NETWORK_ERROR of the upload and makes the file pending again; the name conflict
  // of the rename stays.
  tracker_->restart_tracking(upload, NativeID(f_), kLocal);
  const auto left = tracker_->get_all_problem_info(kLocal, NativeID(f_));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].item_status_reason, ItemStatusReason::ITEM_NAME_IN_USE);
  EXPECT_EQ(status_of(f_), PENDING);
  // A SYNCED end does not clear the other problem.
  tracker_->stop_tracking(upload, *local_item(f_), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(status_of(f_), PROBLEM);
  // Removes what is left whichever number it belongs to, unlike a restart.
  tracker_->remove_problem_and_ignored_state(NativeID(f_), kLocal);
  EXPECT_EQ(status_of(f_), SYNCED);
}

TEST_F(ItemStatusTrackerTest, AnIgnoredItemThatDisappearsStopsBeingIgnored) {
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, IGNORED, ItemStatusReason::TEMPORARY_ITEM);
  EXPECT_EQ(status_of(f_), IGNORED);
  // Same status and reason as before; only the deleted flag of the state differs, and it makes the
  // tracker drop the ignored mark.
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_, true), kLocal, IGNORED,
                          ItemStatusReason::TEMPORARY_ITEM);
  EXPECT_EQ(status_of(f_), SYNCED);
}

TEST_F(ItemStatusTrackerTest, ReplacingANativeIdKeepsProblemsAndPendingButDropsIgnored) {
  const LocalNativeID renewed = file_native_id(44);
  sides_.add_local(renewed, b_, "f.txt");
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(f_), kLocal);
  // The problem and the ignored mark use numbers of their own, so ending change later does not
  // touch them.
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, PROBLEM, ItemStatusReason::TOO_LARGE);
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, IGNORED, ItemStatusReason::HIDDEN_ITEM);
  tracker_->replace_native_id(NativeID(f_), NativeID(renewed), kLocal);
  const ItemStatusesInfoForNativeId info = tracker_->get_all_local_status_info(renewed);
  EXPECT_TRUE(info.is_pending);
  EXPECT_EQ(info.problem.size(), 1u);
  EXPECT_TRUE(info.ignored.empty());
  EXPECT_FALSE(tracker_->get_all_local_status_info(f_).is_pending);
  // The change began under the old id and ends with a state of the new one; the folders must still
  // be released.
  tracker_->stop_tracking(change, *local_item(renewed), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(status_of(a_), SYNCED);
  EXPECT_EQ(status_of(renewed), PROBLEM);
}

// A change split into two shares whose second share concerns another item: each item is pending
// until the share that concerns it is done, and nothing stays pending afterwards.
TEST_F(ItemStatusTrackerTest, ASplitSharedBetweenTwoItemsLeavesNothingPending) {
  const LocalNativeID g = file_native_id(6);
  sides_.add_local(g, c_, "g.txt");
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(f_), kLocal);
  const auto shares = split(change, 2);
  // The whole change was started for f.txt before the split; its second share is now started for
  // g.txt as well.
  tracker_->start_tracking(shares[1], NativeID(g), kLocal);
  tracker_->stop_tracking(shares[0], *local_item(f_), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(status_of(f_), PENDING) << "the unsplit reference went to the other share";
  EXPECT_EQ(status_of(g), PENDING);
  // Ends g.txt's own share and with it what f.txt still held from the unsplit change.
  tracker_->stop_tracking(shares[1], *local_item(g), kLocal, SYNCED, ItemStatusReason::SYNCABLE);
  for (const LocalNativeID& id : {f_, g, a_, b_, c_, root_}) EXPECT_EQ(status_of(id), SYNCED) << to_string(id);
}

TEST_F(ItemStatusTrackerTest, StartingTheSameComponentTwiceIsRefused) {
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(f_), kLocal);
  EXPECT_THROW(tracker_->start_tracking(change, NativeID(c_), kLocal), ValueError);
  // c must not have been marked before the tracker noticed the repeated component.
  EXPECT_EQ(status_of(c_), SYNCED) << "refused whole";
  EXPECT_FALSE(tracker_->get_all_local_status_info(c_).is_pending);
}

TEST_F(ItemStatusTrackerTest, ProblemItemsHaveAPathFromEitherMonitorOrTheStore) {
  test_support::LogCapture capture;
  const QuarnNativeID only_cloud{"q7", ItemType::FILE}, only_in_store{"q8", ItemType::FILE},
      nowhere{"q9", ItemType::FILE};
  // Three cloud items: one with a path in the cloud monitor, one with a path only in the store,
  // one with none.
  sides_.set_quarn_path(only_cloud, "cloud/only.txt");
  sides_.set_lsis_path(NativeID(only_in_store), "stored/gone.txt");
  const auto fail = [&](const ItemState& state, std::string_view adapter, std::string_view reason) {
    tracker_->stop_tracking(TrackingNumber::create(), state, adapter, PROBLEM, reason, nullptr, "Quarn");
  };
  fail(*local_item(f_), kLocal, ItemStatusReason::NETWORK_ERROR);
  // A second problem of the same file adds a reason, not an item: five failures give four entries
  // below.
  fail(*local_item(f_), kLocal, ItemStatusReason::TOO_LARGE);  // newer
  fail(*quarn_item(only_cloud), kQuarn, ItemStatusReason::PERMISSION_ERROR);
  fail(*quarn_item(only_in_store), kQuarn, ItemStatusReason::ITEM_DELETED);
  fail(*quarn_item(nowhere), kQuarn, ItemStatusReason::UNKNOWN);

  std::map<std::string, ProblemItemInfo> by_path;
  // An item without a path gets a fixed key, which is enough here because just one item lacks a
  // path.
  for (const ProblemItemInfo& item : tracker_->problem_items()) by_path[item.path.value_or("<none>")] = item;
  ASSERT_EQ(by_path.size(), 4u);
  const ProblemItemInfo& local = by_path.at("a/b/f.txt");
  EXPECT_EQ(local.source_file_system, "Local");
  EXPECT_EQ(local.local_native_id, f_);
  EXPECT_EQ(local.quarn_native_id, q_);
  ASSERT_EQ(local.problem_reasons.size(), 2u);
  EXPECT_EQ(local.problem_reasons[0].item_status_reason, ItemStatusReason::TOO_LARGE) << "newest first";
  // A strict comparison, so two stops in quick succession need different timestamps.
  EXPECT_GT(local.problem_reasons[0].timestamp, local.problem_reasons[1].timestamp);
  EXPECT_EQ(local.problem_reasons[0].failure_fs_name, "Quarn");
  const ProblemItemInfo& cloud = by_path.at("cloud/only.txt");
  EXPECT_EQ(cloud.source_file_system, "Quarn");
  EXPECT_EQ(cloud.local_native_id, std::nullopt);
  EXPECT_EQ(cloud.quarn_native_id, only_cloud);
  EXPECT_EQ(by_path.at("stored/gone.txt").quarn_native_id, only_in_store);
  EXPECT_EQ(by_path.at("<none>").quarn_native_id, nowhere);
  EXPECT_TRUE(capture.contains("Couldn't get a path from LSIS."));
}

TEST_F(ItemStatusTrackerTest, BothSidesOfAnItemAreAskedOwnSideFirst) {
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, PROBLEM, ItemStatusReason::TOO_LARGE);
  tracker_->stop_tracking(TrackingNumber::create(), *quarn_item(q_), kQuarn, PROBLEM, ItemStatusReason::ITEM_LOCKED);
  const auto from_cloud = tracker_->get_all_problem_info(kQuarn, NativeID(q_));
  ASSERT_EQ(from_cloud.size(), 2u);
  EXPECT_EQ(from_cloud[0].item_status_reason, ItemStatusReason::ITEM_LOCKED);
  EXPECT_EQ(from_cloud[1].item_status_reason, ItemStatusReason::TOO_LARGE);
  // The older problem comes first here, so the order follows the side that was asked and not the
  // time.
  const auto from_local = tracker_->get_all_local_status_info(f_).problem;
  ASSERT_EQ(from_local.size(), 2u);
  EXPECT_EQ(from_local[0].item_status_reason, ItemStatusReason::TOO_LARGE);
}

TEST_F(ItemStatusTrackerTest, RedrawsAreNotRequestedWhenTheDatabaseNotifiesTheShell) {
  // Set before make_tracker so the new tracker is built under it.
  ScopedConfigurationOverride by_db("app.use_db_for_icon_overlay_notifications", true);
  make_tracker();
  tracker_->start_tracking(TrackingNumber::create(), NativeID(f_), kLocal);
  // The status still changes to PENDING; only the redraw requests are left out.
  EXPECT_TRUE(refresher_->take().empty());
  EXPECT_EQ(status_of(f_), PENDING);
}

TEST_F(ItemStatusTrackerTest, ASwitchedOffTrackerAnswersNothing) {
  ScopedConfigurationOverride off("app.enable_item_status_tracker", false);
  make_tracker();
  tracker_->start_tracking(TrackingNumber::create(), NativeID(f_), kLocal);
  tracker_->stop_tracking(TrackingNumber::create(), *local_item(f_), kLocal, PROBLEM, ItemStatusReason::TOO_LARGE);
  // No value at all rather than SYNCED, also for the root.
  EXPECT_FALSE(tracker_->item_status(NativeID(f_), kLocal).has_value());
  EXPECT_FALSE(tracker_->item_status(NativeID(root_), kLocal).has_value());
  EXPECT_TRUE(tracker_->problem_items().empty());
  EXPECT_TRUE(refresher_->take().empty());
}

}  // namespace
}  // namespace quarn
