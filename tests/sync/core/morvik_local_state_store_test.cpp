/*
 * Drives the store against a real SQLite file and checks it from two sides: the mark and events
 * the store returns, and the rows a separate read-only connection finds committed. A typical test
 * ties a stream position to an event's tracking number, then adds or discards that event; this
 * completes the position, and the store writes positions and event rows. When the mark moves, a
 * reporter passes it to the recording receiver, so tests wait for the reporter to be idle before
 * reading marks. Restarts are imitated by closing the shared database and building a new store on
 * the same file.
 */
#include "sync/core/morvik_local_state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/db_test_support.h"
#include "support/thread_test_utils.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state_enums.h"
#include "table_schemas/local_state.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
constexpr const char* kLocal = "local_2";

// The integers of one column of a table, read through a connection of its own: what another
// process would find in the file, committed transactions only.
std::vector<std::int64_t> committed_column(const std::string& db_path, const std::string& sql) {
  // A failed open or prepare gives the same empty vector as a query without rows. The read-only
  // flag also keeps SQLite from creating the file when it is missing.
  sqlite3* db = nullptr;
  std::vector<std::int64_t> values;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) values.push_back(sqlite3_column_int64(statement, 0));
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare. It precedes
    // the close because a statement belongs to its connection.
    sqlite3_finalize(statement);
  }
  // Stands outside the success branch because SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too.
  sqlite3_close_v2(db);
  return values;
}

// The drive process's side of the report: records each mark with the positions the file holds.
class RecordingReceiver : public FLEProcessedReceiver {
 public:
  explicit RecordingReceiver(std::string db_path) : db_path_(std::move(db_path)) {}
  // Reads the file before taking the lock, so the stored positions are those present when the
  // report arrived and the getters are not blocked by the query.
  void report_fles_processed(std::int64_t hwm_stream_position) override {
    auto stored = committed_column(db_path_, "select value from fle_stream_position order by value");
    std::lock_guard guard(mutex_);
    marks_.push_back(hwm_stream_position);
    stored_at_report_.push_back(std::move(stored));
    // Thrown after both vectors have grown, so a failed report still shows up in marks().
    if (fail_) throw std::runtime_error("channel down");
  }
  // Returns a copy made under the lock, so a test can compare it while further reports come in.
  std::vector<std::int64_t> marks() const {
    std::lock_guard guard(mutex_);
    return marks_;
  }
  std::vector<std::vector<std::int64_t>> stored_at_report() const {
    std::lock_guard guard(mutex_);
    return stored_at_report_;
  }
  void set_failing(bool fail) {
    std::lock_guard guard(mutex_);
    fail_ = fail;
  }

 private:
  std::string db_path_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> marks_;
  std::vector<std::vector<std::int64_t>> stored_at_report_;
  bool fail_ = false;
};

// Derives the numeric fields, native id and checksum from the id, so a state restored into the
// wrong event fails the comparison. For id 4 the size is 14, the creation time 1004 and the
// checksum "sha-4".
std::shared_ptr<const LocalItemState> file_state(LocalItemID id, std::string name, bool is_deleted = false) {
  return LocalItemState::make({.item_id = id,
                               .item_type = ItemType::FILE,
                               .parent_item_id = LOCAL_ROOT_ITEM_ID,
                               .name = std::move(name),
                               .content_created_at = 1000 + id,
                               .content_updated_at = 2000 + id,
                               .size = 10 + id,
                               .is_deleted = is_deleted,
                               .internal_syncability = SyncabilityValue(ItemSyncability::IGNORABLE),
                               .native_id = build_local_native_id(700 + static_cast<std::uint64_t>(id), 0, 1000 + id),
                               .checksum = "sha-" + std::to_string(id)});
}

// A seq_no set in the options pins the event's number; the restart tests use this to bring about a
// collision.
std::shared_ptr<SyncEvent> create_event(LocalItemID id, std::string name, SyncEventOptions options = {}) {
  return SyncEvent::create(kLocal, SyncEventType::CREATE, file_state(id, std::move(name)), std::move(options));
}

class MorvikLocalStateStoreTest : public test_support::DBTest {
 protected:
  MorvikLocalStateStoreTest() {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}});
  }

  // Opens the store on the file, as a new run of the program would.
  void open_store() {
    // The old store goes before the database it works on is closed, and the new one is built last.
    // The receiver outlives both, so marks from before and after a reopening add up in one list.
    store_.reset();
    LocalStateDBModel::close();
    store_ = std::make_unique<MorvikLocalStateStore>(kLocal, db_path_, receiver_);
  }
  // Positions stored before the store opens, as by an earlier run.
  void store_positions(const std::vector<std::int64_t>& positions) {
    // Initializes just the positions table, and closes again below so that the store can open the
    // database itself.
    LocalStateDBModel::init(db_path_, {&FLEStreamPosition::model_class()});
    LocalStateDBModel::transaction([&] { FLEStreamPosition::add_values(positions); });
    LocalStateDBModel::close();
  }
  std::vector<std::int64_t> committed(const std::string& sql) const { return committed_column(db_path_, sql); }
  void wait_for_reports() {
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on to its
    // next check.
    ASSERT_TRUE(wait_until([&] { return store_->reporter()->is_idle(); }));
  }

  // Declaration order matters: the receiver is built from this path, and the store, declared last,
  // is destroyed first, while its receiver still exists.
  std::string db_path_ = path("local_state_store.db");
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>(db_path_);
  std::unique_ptr<MorvikLocalStateStore> store_;
};

TEST_F(MorvikLocalStateStoreTest, AFirstStartHasMarkZeroAndTheNoOpStoreNeverStores) {
  open_store();
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{0, {}}));
  EXPECT_TRUE(store_->get_stored_sync_events().empty());

  NoOpStateStore no_op("quarn_3");
  auto event = create_event(1, "a");
  // A store that keeps positions would show a completed 5 as {0, {5}}; here the state must stay
  // empty.
  no_op.start_tracking_fle(event->tracking_number(), 5);
  no_op.add_sync_event(*event);
  EXPECT_EQ(no_op.high_water_mark_state(), (HighWaterMarkState{0, {}}));
  EXPECT_TRUE(no_op.get_stored_sync_events().empty());
}

// With 7, 9 and 10 stored, 8 is the one gap. Completing it makes 7 to 10 contiguous, so the mark
// jumps to 10, nothing remains beyond it, and the three rows shrink to one.
TEST_F(MorvikLocalStateStoreTest, ClosingTheGapMovesTheMarkStoresItAloneAndReportsItOnceAfterTheCommit) {
  store_positions({7, 9, 10});
  open_store();
  // The smallest stored value is read as the mark and the others as positions completed beyond it.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{7, {9, 10}}));

  auto event = create_event(1, "a.txt");
  store_->start_tracking_fle(event->tracking_number(), 8);
  store_->add_sync_event(*event);
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{10, {}}));
  EXPECT_EQ(committed("select value from fle_stream_position order by value"), std::vector<std::int64_t>{10});
  EXPECT_EQ(committed("select seq_no from sync_event_data"), std::vector<std::int64_t>{event->seq_no()});
  wait_for_reports();
  // Exactly one entry: loading the old mark 7 at opening must not cause a report of its own.
  EXPECT_EQ(receiver_->marks(), std::vector<std::int64_t>{10});
  // The drive process heard of the mark only once the file held it.
  EXPECT_EQ(receiver_->stored_at_report(), std::vector<std::vector<std::int64_t>>{{10}});

  // Reopened: the mark is read back.
  open_store();
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{10, {}}));
}

TEST_F(MorvikLocalStateStoreTest, APositionStaysUntilItsLastReferenceCompletes) {
  open_store();
  auto first = create_event(1, "a");
  auto second = create_event(2, "b");
  store_->start_tracking_fle(first->tracking_number(), 1);
  store_->start_tracking_fle(second->tracking_number(), 1);  // a second change made from the same FLE
  // Discarding gives up one of the two references without storing an event. Position 1 is still
  // held by the second, so the mark stays at 0.
  store_->discard_fle(first->tracking_number());
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{0, {}}));
  store_->add_sync_event(*second);
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{1, {}}));
  wait_for_reports();
  EXPECT_EQ(receiver_->marks(), std::vector<std::int64_t>{1});
}

TEST_F(MorvikLocalStateStoreTest, APositionBeyondTheMarkIsStillBeyondItAfterARestart) {
  // Position 3 completes while 1 and 2 are still being processed: after a restart 1 and 2 must
  // still count as unprocessed, so the file holds the mark 0 beside 3.
  open_store();
  auto event = create_event(1, "a");
  store_->start_tracking_fle(event->tracking_number(), 3);
  store_->add_sync_event(*event);
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{0, {3}}));
  // The 0 has to be in the file: since the smallest value is read as the mark, a lone 3 would come
  // back as mark 3, and 1 and 2 would count as processed.
  EXPECT_EQ(committed("select value from fle_stream_position order by value"), (std::vector<std::int64_t>{0, 3}));
  open_store();
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{0, {3}}));
  // Neither completing 3 nor reopening moved the mark, so there is nothing to report.
  EXPECT_TRUE(receiver_->marks().empty());
}

TEST_F(MorvikLocalStateStoreTest, StoredEventsComeBackInOrderUnderNewNumbersWithTheirRowsReKeyed) {
  open_store();
  auto created = create_event(4, "created.txt", {.item_base_name = "created"});
  auto deleted = SyncEvent::create(kLocal, SyncEventType::DELETE, file_state(5, "gone.txt", true));
  // The move fills the optional fields that the other two events leave out, so that each of them
  // is checked across the restart.
  auto moved = SyncEvent::create(
      kLocal, SyncEventType::MOVE, file_state(6, "moved.txt"),
      {.new_source_item_state_shares_location_on_fs = true,
       .old_location = ItemLocation(LocalItemID{9}, std::string("old.txt")),
       .old_native_id = build_local_native_id(9000, 0, 1006),
       .package_folder_transition = PackageFolderTransition::FOLDER_TO_PACKAGE});
  for (const auto& event : SyncEvents{created, deleted, moved}) store_->add_sync_event(*event);
  store_->remove_sync_event(*created);
  EXPECT_EQ(committed("select count(*) from sync_event_data"), std::vector<std::int64_t>{2});
  // The first list is taken out and the second stored. The move's rows are now older than those of
  // the re-added creation, yet the creation must come back first: order follows the event number,
  // not the time of insertion.
  store_->replace_sync_events({deleted}, {created, deleted});  // a collapse stores them again

  open_store();
  // Reading is not passive: the events are rebuilt under new numbers and their rows are re-keyed
  // in the file, which the queries at the end confirm.
  const SyncEvents restored = store_->get_stored_sync_events();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(*restored[0]->new_source_item_state(), *created->new_source_item_state());
  EXPECT_EQ(restored[0]->item_base_name(), "created");
  EXPECT_TRUE(restored[1]->is_delete());
  EXPECT_EQ(restored[1]->new_source_item_state()->is_deleted(), true);
  EXPECT_EQ(restored[2]->sync_event_type(), SyncEventType::MOVE);
  EXPECT_EQ(restored[2]->old_location(), moved->old_location());
  EXPECT_EQ(restored[2]->old_native_id(), moved->old_native_id());
  EXPECT_TRUE(restored[2]->new_source_item_state_shares_location_on_fs());
  EXPECT_EQ(restored[2]->package_folder_transition(), PackageFolderTransition::FOLDER_TO_PACKAGE);
  EXPECT_EQ(*restored[2]->new_source_item_state(), *moved->new_source_item_state());

  std::vector<std::int64_t> new_numbers;
  for (const auto& event : restored) {
    // The move had the highest number before the restart, so being above it proves a number new to
    // all three.
    EXPECT_GT(event->seq_no(), moved->seq_no());
    EXPECT_NE(event->tracking_number(), created->tracking_number());
    new_numbers.push_back(event->seq_no());
  }
  EXPECT_EQ(committed("select seq_no from sync_event_data order by seq_no"), new_numbers);
  // An event's row and its item state row share the number, so both tables must change together
  // and keep no row under an old number.
  EXPECT_EQ(committed("select seq_no from item_state_data order by seq_no"), new_numbers);
}

TEST_F(MorvikLocalStateStoreTest, ARestoredNumberEqualToAStoredOneLosesNoEvent) {
  // The first stored event is rebuilt under the next number of the counter, which is the stored
  // number of the second: its rows must not meet the second's old rows.
  open_store();
  // The call itself uses up a number, so the counter's next one is one higher. If it returns 20,
  // the late event is stored under 21, and the early event is rebuilt under 21 on reopening.
  const std::int64_t next = next_sync_event_seq_no() + 1;
  auto early = create_event(1, "early.txt", {.seq_no = 1});
  auto late = create_event(2, "late.txt", {.seq_no = next});
  store_->add_sync_event(*early);
  store_->add_sync_event(*late);

  open_store();
  const SyncEvents restored = store_->get_stored_sync_events();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0]->seq_no(), next);
  EXPECT_EQ(restored[0]->new_source_item_state()->name(), std::string("early.txt"));
  EXPECT_EQ(restored[1]->new_source_item_state()->name(), std::string("late.txt"));
  EXPECT_EQ(committed("select seq_no from sync_event_data order by seq_no"),
            (std::vector<std::int64_t>{restored[0]->seq_no(), restored[1]->seq_no()}));
  // The state rows must follow their own events: local id 1 under the lower number, 2 under the
  // higher. An overwritten row would show here as a missing or repeated id.
  EXPECT_EQ(committed("select local_id from item_state_data order by seq_no"), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(MorvikLocalStateStoreTest, AFailureMidTransactionStoresNothingAndReportsNothing) {
  store_positions({7, 9, 10});
  open_store();
  auto event = create_event(1, "a.txt");
  store_->start_tracking_fle(event->tracking_number(), 8);
  int statements = 0;
  // Calls other than "execute" pass and are not counted. From the third "execute" on, each one
  // fails until the injector is removed.
  LocalStateDBModel::db()->set_fault_injector([&](std::string_view function) {
    // The positions are written; the event's rows fail.
    return function == "execute" && ++statements >= 3 ? SQLITE_IOERR : SQLITE_OK;
  });
  EXPECT_THROW(store_->add_sync_event(*event), std::exception);
  LocalStateDBModel::db()->set_fault_injector({});

  EXPECT_EQ(committed("select value from fle_stream_position order by value"), (std::vector<std::int64_t>{7, 9, 10}));
  EXPECT_TRUE(committed("select seq_no from sync_event_data").empty());
  EXPECT_TRUE(committed("select seq_no from item_state_data").empty());
  // The mark in memory must not run ahead of the file. Had it moved to 10 while the transaction
  // was undone, the store would claim progress that a restart loses.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{7, {9, 10}}));
  wait_for_reports();
  EXPECT_TRUE(receiver_->marks().empty());

  // The store goes on working.
  auto next = create_event(2, "b.txt");
  store_->start_tracking_fle(next->tracking_number(), 11);
  store_->add_sync_event(*next);
  EXPECT_EQ(committed("select seq_no from sync_event_data"), std::vector<std::int64_t>{next->seq_no()});
  // Position 8 never completed, so 11 joins 9 and 10 beyond the mark instead of moving it.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{7, {9, 10, 11}}));
}

TEST_F(MorvikLocalStateStoreTest, MarksCoalesceAndAFailedReportIsFollowedByTheNextMark) {
  open_store();
  receiver_->set_failing(true);
  auto first = create_event(1, "a");
  store_->start_tracking_fle(first->tracking_number(), 1);
  store_->add_sync_event(*first);
  wait_for_reports();
  // One entry after the reporter is idle: the failed mark was tried once and not repeated.
  EXPECT_EQ(receiver_->marks(), std::vector<std::int64_t>{1});
  receiver_->set_failing(false);
  // The positions complete in order, so each moves the mark by one. Reports may skip marks in
  // between, so the checks below ask for the last one, rising order and no repeats, not for a
  // fixed number.
  for (std::int64_t position = 2; position <= 50; ++position) {
    auto event = create_event(position, "f" + std::to_string(position));
    store_->start_tracking_fle(event->tracking_number(), position);
    store_->add_sync_event(*event);
  }
  wait_for_reports();
  const auto marks = receiver_->marks();
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks.back(), 50);
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  EXPECT_EQ(std::set<std::int64_t>(marks.begin(), marks.end()).size(), marks.size());  // never twice

  store_->delete_all_data();
  EXPECT_TRUE(committed("select value from fle_stream_position").empty());
  EXPECT_TRUE(committed("select seq_no from sync_event_data").empty());
}

}  // namespace
}  // namespace quarn
