/*
 * Checks the store that keeps each synced item as a local row, a cloud row and a mapping row in
 * SQLite. The fixture opens it and persists the pair of roots, so the tables start with one row
 * each. Helpers build matching states for both sides and send them through
 * persist_updated_item_states, while counts and the find calls read the tables directly. Some
 * tests write rows or delete flags past the store to make broken pairs and check how it handles
 * them. Others break a write midway or read from a second thread, as a pair must change as a
 * whole.
 */
#include "sync/core/last_sync_item_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop_utils/quarn_assert.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"
#include "sync/core/item_state_rows.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

constexpr const char* kLocal = "local_2";
constexpr const char* kQuarn = "quarn_3";
const ItemID kRootFolder = QuarnItemID("0", ItemType::FOLDER);

// Derives its values from the id so that repeated calls agree: id 5 gives creation time 1005,
// update time 2005 and, with inode 0 meaning none given, the native id {705, type, 1005}. A
// folder's native id has no third part, and a folder has size 0 and no checksum.
std::shared_ptr<const LocalItemState> local_state(LocalItemID id, LocalItemID parent, std::string name,
                                                  ItemType type = ItemType::FILE, std::uint64_t inode = 0) {
  const int native_type = item_type_value(type);
  return LocalItemState::make(
      {.item_id = id,
       .item_type = type,
       .parent_item_id = parent,
       .name = std::move(name),
       .content_created_at = 1000 + id,
       .content_updated_at = 2000 + id,
       .size = type == ItemType::FILE ? 10 : 0,
       .is_deleted = false,
       .native_id = type == ItemType::FILE ? LocalNativeID{inode ? inode : 700 + static_cast<std::uint64_t>(id),
                                                          native_type, 1000 + id}
                                           : LocalNativeID{inode ? inode : 700 + static_cast<std::uint64_t>(id),
                                                          native_type},
       .checksum = type == ItemType::FILE ? std::optional<std::string>("sha") : std::nullopt});
}

// The parent is built as a folder id whatever type the item has, because a cloud id consists of
// the id string and the type.
std::shared_ptr<const QuarnItemState> quarn_state(std::string id, std::string parent, std::string name,
                                                  ItemType type = ItemType::FILE) {
  return QuarnItemState::make({.item_id = QuarnItemID(std::move(id), type),
                               .item_type = type,
                               .parent_item_id = QuarnItemID(std::move(parent), ItemType::FOLDER),
                               .name = std::move(name),
                               .owner_id = "owner",
                               .checksum = type == ItemType::FILE ? std::optional<std::string>("sha") : std::nullopt,
                               .size = type == ItemType::FILE ? 10 : 0,
                               .is_deleted = false});
}

// The event type chooses which fields the two records carry: the tests create rows with CREATE,
// while a MOVE record changes parent and name alone.
UpdatedFieldsPair records(const ItemState& local, const ItemState& quarn, std::string_view type) {
  return UpdatedFieldsPair({kLocal, std::shared_ptr<const SyncEventUpdatedFields>(local.get_sync_event_updated_fields(type))},
                           {kQuarn, std::shared_ptr<const SyncEventUpdatedFields>(quarn.get_sync_event_updated_fields(type))});
}

// Collects metric names in the order they arrive. names returns a copy made under the lock, so the
// caller can compare it while others record.
class RecordingMetricSink : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    std::lock_guard guard(mutex_);
    names_.push_back(metric.metric_type);
  }
  std::vector<std::string> names() const {
    std::lock_guard guard(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class LastSyncItemStoreTest : public test_support::DBTest {
 protected:
  LastSyncItemStoreTest() {
    // Installed before the store exists, so a metric from its opening would be caught too.
    set_app_metric_sink(metrics_);
    store_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                           {kQuarn, QuarnItemState::kClassName}),
                   path("sync.db"));
    // The root's empty name is why its own path is the empty string.
    auto local_root = LocalItemState::make({.item_id = 0,
                                            .item_type = ItemType::FOLDER,
                                            .name = "",
                                            .size = 0,
                                            .is_deleted = false,
                                            .native_id = LocalNativeID{500, NativeItemType::FOLDER}});
    auto quarn_root = QuarnItemState::make({.item_id = QuarnItemID("0", ItemType::FOLDER),
                                            .item_type = ItemType::FOLDER,
                                            .name = "",
                                            .owner_id = "owner",
                                            .size = 0,
                                            .is_deleted = false});
    store_->persist_root_item_states(ItemStatePair({kLocal, local_root}, {kQuarn, quarn_root}));
  }
  // The sink is global; taking it out keeps later tests from recording into this fixture.
  ~LastSyncItemStoreTest() override { set_app_metric_sink(nullptr); }

  // The defaults make a file a.txt directly under the root; both sides get the same name and type.
  void create_pair(LocalItemID local_id, std::string quarn_id, LocalItemID local_parent = 0,
                   std::string quarn_parent = "0", std::string name = "a.txt", ItemType type = ItemType::FILE) {
    store_->persist_updated_item_states(records(*local_state(local_id, local_parent, name, type),
                                                *quarn_state(std::move(quarn_id), std::move(quarn_parent), name, type),
                                                SyncEventType::CREATE));
  }
  // Sets the flag directly in the rows, in one transaction, which also allows states the store
  // refuses, such as one side deleted. A row to be marked must exist, as the result of find is
  // dereferenced.
  void mark_deleted(bool local, bool quarn, LocalItemID local_id, const std::string& quarn_id) {
    DBModel::transaction([&] {
      if (local) LocalItem::find(local_id)->update_fields({{"is_deleted", DBValue(std::int64_t{1})}});
      if (quarn) find_quarn(quarn_id)->update_fields({{"is_deleted", DBValue(std::int64_t{1})}});
    });
  }
  // A cloud row is found by id and item type; the default 0 finds the files that these tests
  // create.
  static std::optional<QuarnItem> find_quarn(const std::string& quarn_id, std::int64_t type = 0) {
    return QuarnItem::find(quarn_id, type);
  }
  struct Counts {
    std::int64_t local, quarn, mapping;
    bool operator==(const Counts&) const = default;
  };
  static Counts counts() { return {LocalItem::count(), QuarnItem::count(), ItemMappingBetweenFS::count()}; }

  std::shared_ptr<RecordingMetricSink> metrics_ = std::make_shared<RecordingMetricSink>();
  std::optional<LastSyncItemStore> store_;
};

TEST_F(LastSyncItemStoreTest, ANewPairGivesThreeRowsAndReadsBack) {
  EXPECT_EQ(counts(), (Counts{1, 1, 1}));  // the roots
  create_pair(5, "9");
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));
  EXPECT_EQ(store_->get_synced_item_count(), 2);

  auto local = store_->get_item_state_by_item_id(kLocal, LocalItemID{5});
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(*local, *local_state(5, 0, "a.txt"));
  // A file's native id comes back with its third part, which folders lack.
  EXPECT_EQ(std::get<LocalNativeID>(NativeID(*dynamic_cast<const LocalItemState&>(*local).native_id())).size(), 3u);
  auto quarn = store_->get_item_state_by_item_id(kQuarn, QuarnItemID("9", ItemType::FILE));
  ASSERT_NE(quarn, nullptr);
  EXPECT_EQ(*quarn, *quarn_state("9", "0", "a.txt"));
  EXPECT_EQ(quarn->parent_item_id(), kRootFolder);

  EXPECT_EQ(*store_->get_opposite_item_state_by_item_id(kLocal, LocalItemID{5}), *quarn);
  EXPECT_EQ(*store_->get_opposite_item_state_by_item_id(kQuarn, QuarnItemID("9", ItemType::FILE)), *local);
  // An id without a row gives null, not an error.
  EXPECT_EQ(store_->get_opposite_item_state_by_item_id(kLocal, LocalItemID{6}), nullptr);
  auto both = store_->get_both_item_states_by_item_id(kLocal, LocalItemID{5});
  EXPECT_EQ(*both[kLocal], *local);
  EXPECT_EQ(*both[kQuarn], *quarn);
  EXPECT_EQ(store_->get_highest_item_id(kLocal), 5);
  // Cloud ids are built from strings, yet the highest one is returned as a number.
  EXPECT_EQ(store_->get_highest_item_id(kQuarn), 9);
}

TEST_F(LastSyncItemStoreTest, AMovePairUpdatesOnlyParentAndName) {
  create_pair(5, "9");
  const DBFields local_before = LocalItem::find(5)->get_fields();
  const DBFields quarn_before = find_quarn("9")->get_fields();

  // Parents 3 and 33 have no rows; a move is stored without requiring them.
  auto moved_local = local_state(5, 3, "b.txt");
  auto moved_quarn = quarn_state("9", "33", "b.txt");
  store_->persist_updated_item_states(records(*moved_local, *moved_quarn, SyncEventType::MOVE));
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));

  // Compares by position, so it relies on get_fields giving the same columns in the same order
  // each time.
  auto changed_columns = [](const DBFields& before, const DBFields& after) {
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!(before[i].second == after[i].second)) changed.emplace_back(before[i].first);
    }
    return changed;
  };
  EXPECT_EQ(changed_columns(local_before, LocalItem::find(5)->get_fields()),
            (std::vector<std::string>{"parent_item_id", "name"}));
  EXPECT_EQ(changed_columns(quarn_before, find_quarn("9")->get_fields()),
            (std::vector<std::string>{"parent_item_id", "name"}));
}

TEST_F(LastSyncItemStoreTest, InconsistentInputRollsBackTheWholeTransaction) {
  create_pair(5, "9");
  create_pair(6, "10", 0, "0", "b.txt");
  // An orphan cloud row of item 11, which the next write removes before it meets the contradiction.
  DBModel::transaction([] { QuarnItem created(get_fields_to_persist(*quarn_state("11", "0", "c.txt"))); });
  // Roots, two pairs and the orphan make 3 local rows, 4 cloud rows and 3 mappings.
  const Counts before = counts();

  // 5 is paired with 9, not with 10 or 11: contradictions of consistent stored data.
  EXPECT_THROW(store_->persist_updated_item_states(records(*local_state(5, 0, "a.txt"), *quarn_state("10", "0", "a.txt"),
                                                           SyncEventType::CREATE)),
               InconsistentPair);
  EXPECT_THROW(store_->persist_updated_item_states(records(*local_state(5, 0, "a.txt"), *quarn_state("11", "0", "a.txt"),
                                                           SyncEventType::CREATE)),
               InconsistentPair);
  EXPECT_EQ(counts(), before);
  EXPECT_TRUE(find_quarn("11").has_value());  // its removal went with the failed transaction

  // Deleted on one side only.
  auto deleted_local = local_state(5, 0, "a.txt")->copy_with_changes([](auto& f) { f.is_deleted = true; });
  EXPECT_THROW(store_->persist_updated_item_states(
                   records(deleted_local, *quarn_state("9", "0", "a.txt"), SyncEventType::DELETE)),
               AssertionError);
  EXPECT_EQ(LocalItem::find(5)->is_deleted(), 0);
}

TEST_F(LastSyncItemStoreTest, AFailureInTheMiddleOfATransactionLeavesNothing) {
  // Fail the n-th statement of the write, for every n until the write gets through.
  int statements_before_failure = 0;
  // The limit ends the loop if the write never succeeds; normally it stops at the first fail_at
  // greater than the number of statements.
  for (int fail_at = 1; fail_at < 100; ++fail_at) {
    int seen = 0;
    // Counts only the execute calls: with fail_at 3 the first two pass and the third gives
    // SQLITE_CONSTRAINT. The counter starts again at 0 for each attempt.
    DBModel::db()->set_fault_injector([&](std::string_view function) {
      if (function != "execute") return SQLITE_OK;
      return ++seen == fail_at ? SQLITE_CONSTRAINT : SQLITE_OK;
    });
    try {
      create_pair(5, "9");
    } catch (const SQLiteError&) {
      // Taken out before the checks run statements of their own, and before seen, which it refers
      // to, goes out of scope.
      DBModel::db()->set_fault_injector(nullptr);
      EXPECT_EQ(counts(), (Counts{1, 1, 1})) << "failing statement " << fail_at;
      EXPECT_FALSE(LocalItem::find(5).has_value());
      statements_before_failure = fail_at;
      continue;
    }
    DBModel::db()->set_fault_injector(nullptr);
    break;
  }
  EXPECT_GT(statements_before_failure, 3);  // the inserts themselves were among the failures
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));
  // What was committed is in the file.
  const std::string sys_path = path("sync.db");
  // The store goes first, then the connection, and both are opened again on the same file, so the
  // count comes from what was written there.
  store_.reset();
  DBModel::close();
  store_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                         {kQuarn, QuarnItemState::kClassName}),
                 sys_path);
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));
}

TEST_F(LastSyncItemStoreTest, ClearIfDeleted) {
  struct Case {
    const char* name;
    bool local_deleted;
    bool quarn_deleted;
    // Counts include the root pair: with only the cloud row deleted, that row and the mapping go
    // and the local row stays, giving 2, 1, 1.
    Counts after;
    bool local_kept;
    bool inconsistency_logged;
  };
  const std::vector<Case> cases = {
      {"both deleted", true, true, {1, 1, 1}, false, false},
      {"cloud deleted", false, true, {2, 1, 1}, true, true},
      {"local deleted", true, false, {1, 2, 1}, false, true},
      {"none deleted", false, false, {2, 2, 2}, true, false},
  };
  for (const auto& c : cases) {
    store_->delete_all_data();
    // delete_all_data removed the roots too, so a root pair is made again here to keep the
    // expected counts.
    create_pair(0, "0", 0, "0", "", ItemType::FOLDER);
    create_pair(5, "9");
    mark_deleted(c.local_deleted, c.quarn_deleted, 5, "9");
    // A new capture for each case, so a message from an earlier case can't satisfy this one.
    test_support::LogCapture capture;
    store_->clear_item_mapping_if_deleted(kLocal, LocalItemID{5});
    EXPECT_EQ(counts(), c.after) << c.name;
    EXPECT_EQ(LocalItem::find(5).has_value(), c.local_kept) << c.name;
    EXPECT_EQ(capture.contains("Inconsistency in the LSIS, indicating a bug in persist_updated_item_states"),
              c.inconsistency_logged)
        << c.name;
  }
  // Without a mapping nothing happens.
  store_->clear_item_mapping_if_deleted(kQuarn, QuarnItemID("77", ItemType::FILE));
}

TEST_F(LastSyncItemStoreTest, AnOrphanRowIsRemovedInsteadOfEndingTheProgram) {
  // Only the cloud row of the pair was deleted: clearing leaves the local row without a pair.
  create_pair(5, "9");
  mark_deleted(false, true, 5, "9");
  store_->clear_item_mapping_if_deleted(kQuarn, QuarnItemID("9", ItemType::FILE));
  ASSERT_TRUE(LocalItem::find(5).has_value());
  ASSERT_FALSE(ItemMappingBetweenFS::find_unique({{"local_id", DBValue(std::int64_t{5})}}).has_value());

  // A new item that reuses local id 5 makes a new pair.
  test_support::LogCapture capture;
  // The leftover local row 5 has no mapping, so the write removes it and inserts the pair 5 and 12
  // as new.
  create_pair(5, "12", 0, "0", "new.txt");
  EXPECT_EQ(store_->get_item_state_by_item_id(kLocal, LocalItemID{5})->name(), std::string("new.txt"));
  EXPECT_EQ(store_->get_opposite_item_state_by_item_id(kLocal, LocalItemID{5})->item_id(),
            ItemID(QuarnItemID("12", ItemType::FILE)));
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));
  EXPECT_TRUE(capture.contains("Removed 1 rows of broken pairs from the LSIS: LocalItem: local_id=5"));
  EXPECT_EQ(metrics_->names(), std::vector<std::string>{"LSIS_ORPHAN_ROWS_REMOVED"});

  // A cloud orphan met by a partial write: removed, and nothing re-created from a MOVE.
  DBModel::transaction([] { QuarnItem created(get_fields_to_persist(*quarn_state("20", "0", "d.txt"))); });
  // A MOVE holds too few fields to build a row, so after the orphan is gone neither side is
  // written.
  store_->persist_updated_item_states(
      records(*local_state(21, 0, "e.txt"), *quarn_state("20", "0", "e.txt"), SyncEventType::MOVE));
  EXPECT_FALSE(find_quarn("20").has_value());
  EXPECT_FALSE(LocalItem::find(21).has_value());
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));

  // A mapping whose rows are gone does not block a new pair of its ids.
  DBModel::transaction([] {
    ItemMappingBetweenFS dangling({{"local_id", DBValue(std::int64_t{30})},
                                   {"quarn_id", DBValue("30")},
                                   {"quarn_item_type", DBValue(std::int64_t{0})}});
  });
  create_pair(30, "30", 0, "0", "f.txt");
  // Roots, 5 with 12, and 30 with 30; the dangling mapping was replaced, not kept beside the new
  // one.
  EXPECT_EQ(counts(), (Counts{3, 3, 3}));
}

TEST_F(LastSyncItemStoreTest, ClearingTheExistingMappingReplacesAPairInOneWrite) {
  create_pair(5, "9");
  // The last argument, true, removes the pair that 5 already has within the same write; without it
  // a new partner for 5 raises InconsistentPair, as tested above.
  store_->persist_updated_item_states(
      records(*local_state(5, 0, "new.txt"), *quarn_state("12", "0", "new.txt"), SyncEventType::CREATE), true);
  EXPECT_EQ(counts(), (Counts{2, 2, 2}));
  EXPECT_FALSE(find_quarn("9").has_value());
  EXPECT_EQ(store_->get_opposite_item_state_by_item_id(kLocal, LocalItemID{5})->item_id(),
            ItemID(QuarnItemID("12", ItemType::FILE)));
}

TEST_F(LastSyncItemStoreTest, PathsByNativeId) {
  create_pair(1, "1", 0, "0", "top", ItemType::FOLDER);
  create_pair(2, "2", 1, "1", "middle", ItemType::FOLDER);
  create_pair(3, "3", 2, "2", "leaf.txt");
  // auto makes a copy of the state, so leaf stays valid after the temporary pointer is gone.
  auto leaf = dynamic_cast<const LocalItemState&>(*local_state(3, 2, "leaf.txt"));
  // From item 3 the parents lead over 2 and 1 to the root, whose empty name adds neither text nor
  // slash.
  EXPECT_EQ(store_->get_path_by_native_id(kLocal, *leaf.native_id()), "top/middle/leaf.txt");
  EXPECT_EQ(store_->get_path_by_native_id(kQuarn, QuarnNativeID("3", ItemType::FILE)), "top/middle/leaf.txt");
  EXPECT_EQ(store_->get_path_by_native_id(kLocal, LocalNativeID{500, NativeItemType::FOLDER}), "");
  EXPECT_THROW(store_->get_path_by_native_id(kLocal, LocalNativeID{999, NativeItemType::FOLDER}), ItemNotFound);
  // Caught by hand because the exception must also name the id that was not found.
  try {
    store_->get_path_by_native_id(kQuarn, QuarnNativeID("404", ItemType::FILE));
    ADD_FAILURE();
  } catch (const ItemNotFound& error) {
    EXPECT_EQ(error.native_id(), NativeID(QuarnNativeID("404", ItemType::FILE)));
  }

  // A parent without a row.
  DBModel::transaction([] { LocalItem orphan(get_fields_to_persist(*local_state(40, 41, "lost.txt"))); });
  // The item itself is found, so the error is MissingParent and not ItemNotFound.
  EXPECT_THROW(store_->get_path_by_native_id(kLocal, *local_state(40, 41, "lost.txt")->native_id()), MissingParent);
}

TEST_F(LastSyncItemStoreTest, AParentCycleGivesMissingParent) {
  // Folders 7 and 8 name each other as parent; a file lies in 7. Without a guard the walk up never ends.
  DBModel::transaction([] {
    LocalItem seven(get_fields_to_persist(*local_state(7, 8, "seven", ItemType::FOLDER)));
    LocalItem eight(get_fields_to_persist(*local_state(8, 7, "eight", ItemType::FOLDER)));
    LocalItem file(get_fields_to_persist(*local_state(9, 7, "f.txt")));
    // The shortest cycle: a folder that is its own parent.
    QuarnItem self(get_fields_to_persist(*quarn_state("70", "70", "self", ItemType::FOLDER)));
  });
  EXPECT_THROW(store_->get_path_by_native_id(kLocal, *local_state(9, 7, "f.txt")->native_id()), MissingParent);
  EXPECT_THROW(store_->get_path_by_native_id(kQuarn, QuarnNativeID("70", ItemType::FOLDER)), MissingParent);
}

TEST_F(LastSyncItemStoreTest, LookUpsByNativeIdNameAndKeys) {
  create_pair(1, "1", 0, "0", "Folder", ItemType::FOLDER);
  create_pair(5, "9", 1, "1", "a.txt");
  create_pair(6, "10", 1, "1", "b.txt");
  // Both rows of b.txt stay in the tables but are flagged, so the look-ups below must skip them.
  mark_deleted(true, true, 6, "10");

  auto a = local_state(5, 1, "a.txt");
  ASSERT_TRUE(store_->get_item_by_native_id(kLocal, *a->native_id()).has_value());
  EXPECT_EQ(std::get<LocalItem>(*store_->get_item_by_native_id(kLocal, *a->native_id())).local_id(), 5);
  EXPECT_EQ(std::get<QuarnItem>(*store_->get_item_by_native_id(kQuarn, QuarnNativeID("9", ItemType::FILE))).quarn_id(), "9");
  // Deleted rows do not count.
  EXPECT_FALSE(store_->get_item_by_native_id(kLocal, *local_state(6, 1, "b.txt")->native_id()).has_value());

  auto children = store_->get_children_item_states_by_parent_id(kQuarn, QuarnItemID("1", ItemType::FOLDER));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->name(), std::string("a.txt"));
  EXPECT_EQ(store_->get_children_item_states_by_parent_id(kLocal, LocalItemID{1}).size(), 1u);
  // Only a folder can be a parent; the same id string with type FILE is a programming error.
  EXPECT_THROW(store_->get_children_item_states_by_parent_id(kQuarn, QuarnItemID("1", ItemType::FILE)), AssertionError);

  // Names are compared without regard to case, which is what makes the twin below ambiguous.
  EXPECT_EQ(store_->get_child_item_state_by_name(kLocal, LocalItemID{1}, "A.TXT")->item_id(), ItemID(LocalItemID{5}));
  EXPECT_EQ(store_->get_child_item_state_by_name(kQuarn, QuarnItemID("1", ItemType::FOLDER), "b.txt"), nullptr);
  EXPECT_EQ(store_->get_item_state_by_item_key_values(kLocal, {{"name", DBValue("Folder")}})->item_id(),
            ItemID(LocalItemID{1}));

  // Two live rows where one is expected: none, with an error and a metric instead of an assertion.
  DBModel::transaction([] {
    // Item 7 has item 5's native id and a name that differs only in case.
    auto twin_state = local_state(7, 1, "A.txt")->copy_with_changes([](auto& f) {
      f.content_created_at = 1005;
      // 705 and 1005 are what local_state derives for id 5, so items 5 and 7 now share a native
      // id.
      f.native_id = LocalNativeID{705, NativeItemType::FILE, 1005};
    });
    LocalItem twin(get_fields_to_persist(twin_state));
  });
  test_support::LogCapture capture;
  // a.txt and A.txt both match, and the store returns neither instead of picking one.
  EXPECT_EQ(store_->get_child_item_state_by_name(kLocal, LocalItemID{1}, "a.txt"), nullptr);
  EXPECT_TRUE(capture.contains("Several rows of the LSIS match where one is expected"));
  // Checked before the next look-up, which is ambiguous as well.
  EXPECT_EQ(metrics_->names(), std::vector<std::string>{"LSIS_AMBIGUOUS_ROWS"});
  // Two live rows with one native id: none.
  EXPECT_FALSE(store_->get_item_by_native_id(kLocal, *local_state(5, 1, "a.txt")->native_id()).has_value());
}

TEST_F(LastSyncItemStoreTest, DeleteAllDataAndDiagnostics) {
  create_pair(5, "9");
  auto state = store_->get_diagnostic_state(false);
  // The root and the one created pair.
  EXPECT_EQ(state["LOCAL"].size(), 2u);
  EXPECT_EQ(state["MAPPING"].size(), 2u);
  EXPECT_EQ(state["QUARN"].size(), 2u);
  EXPECT_EQ(state["dirty"], false);
  // With true the row lists are left out.
  EXPECT_FALSE(store_->get_diagnostic_state(true).contains("LOCAL"));
  store_->delete_all_data();
  // The root pair goes as well, after which there is no highest id to give.
  EXPECT_EQ(counts(), (Counts{0, 0, 0}));
  EXPECT_EQ(store_->get_highest_item_id(kLocal), std::nullopt);
}

TEST_F(LastSyncItemStoreTest, NoThreadSeesHalfAPair) {
  std::atomic<bool> done{false};
  std::atomic<int> halves{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto both = store_->get_both_item_states_by_item_id(kLocal, LocalItemID{5});
      // True when exactly one side is present, which a read outside a transaction could see
      // between two inserts.
      if ((both[kLocal] == nullptr) != (both[kQuarn] == nullptr)) ++halves;
    }
  });
  // Each round creates the pair, marks it deleted and clears it, so the next can use ids 5 and 9
  // again and the loop ends with the roots alone.
  for (int i = 0; i < 30; ++i) {
    create_pair(5, "9");
    auto gone_local = local_state(5, 0, "a.txt")->copy_with_changes([](auto& f) { f.is_deleted = true; });
    auto gone_quarn = quarn_state("9", "0", "a.txt")->copy_with_changes([](auto& f) { f.is_deleted = true; });
    store_->persist_updated_item_states(records(gone_local, gone_quarn, SyncEventType::DELETE));
    store_->clear_item_mapping_if_deleted(kLocal, LocalItemID{5});
  }
  // Without this the reader loops forever and join does not return.
  done = true;
  reader.join();
  EXPECT_EQ(halves.load(), 0);
  EXPECT_EQ(counts(), (Counts{1, 1, 1}));
}

}  // namespace
}  // namespace quarn
