/*
 * Exercises the store that keeps a monitor's progress in an SQLite file: scanned items, sequence
 * ids, pending echoes, locks and the stream position. Scanned items and locks gather in memory
 * until a flush or persist_monitor_state writes them, while an echo is committed as it is added,
 * so the tests compare the store's answers with what plain SQL finds in the tables. The connection
 * is reached through static calls on QuarnMonitorStateDBModel, so the fixture closes it before it
 * opens another store on the same path. Reopening plays the part of a restart: what is read
 * afterwards has to come from the file.
 */
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "desktop_utils/errors.h"
#include "support/db_test_support.h"
#include "support/quarn_native_state_samples.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/core/sync_event.h"
#include "sync/core/syncability_rules.h"
#include "table_schemas/quarn_monitor_state.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

QuarnNativeID file_id(const std::string& id) { return test_support::cloud_file_id(id); }
QuarnNativeID folder_id(const std::string& id) { return test_support::cloud_folder_id(id); }
using test_support::cloud_state;

QuarnScannedItemPtr new_item(const QuarnNativeID& id, std::int64_t sequence_id, const std::string& name = "a.txt") {
  return test_support::cloud_item(id, sequence_id, name);
}

class QuarnMonitorStateStoreTest : public test_support::DBTest {
 protected:
  // The base class is built by now, so path() can be used, and the member initialisers have run,
  // so reopen() finds codec_ set.
  QuarnMonitorStateStoreTest() { reopen(); }
  // The connection is static and would outlive the fixture, so it is closed here, before the base
  // class is torn down.
  ~QuarnMonitorStateStoreTest() override { QuarnMonitorStateDBModel::close(); }

  // The old store goes before the connection it works on. The new one gets the same path and
  // codec, so its answers cannot come from the old object's memory.
  void reopen() {
    store_.reset();
    QuarnMonitorStateDBModel::close();
    store_ = std::make_unique<QuarnMonitorStateStore>(db_path(), codec_);
  }
  std::string db_path() const { return path("monitor_state.db"); }
  // Counts by SQL, past the store, so items that still wait in memory do not show. A table name
  // cannot be a bound parameter and is joined into the text, so callers pass literals.
  static std::int64_t rows(const char* table) {
    return QuarnMonitorStateDBModel::db()->fetch_all(std::string("SELECT COUNT(*) FROM ") + table).front()[0].as_int64();
  }
  // Rows of the table's native ids, sorted.
  static std::vector<QuarnNativeID> stored_ids(const char* table) {
    std::vector<QuarnNativeID> ids;
    // A native id is the pair of quarn id and item type. Ordering by both makes the result
    // independent of insertion order, also when a file and a folder share a quarn id.
    for (const auto& row : QuarnMonitorStateDBModel::db()->fetch_all(
             std::string("SELECT quarn_id, item_type FROM ") + table + " ORDER BY quarn_id, item_type")) {
      ids.emplace_back(row[0].to_string(), static_cast<int>(row[1].as_int64()));
    }
    return ids;
  }

  std::shared_ptr<const QuarnNativeStateRowCodec> codec_ = std::make_shared<QuarnNativeStateTableCodec>();
  std::unique_ptr<QuarnMonitorStateStore> store_;
};

TEST_F(QuarnMonitorStateStoreTest, ScannedItemsWaitForTheFlushLimitAndOneNativeIdCountsOnce) {
  // f0 to f498 are 499 different ids, one short of the 500 at which a flush is due.
  for (int i = 0; i < 499; ++i) store_->add_scanned_item(new_item(file_id("f" + std::to_string(i)), i));
  // The same native id again replaces the remembered item and does not reach the limit.
  store_->add_scanned_item(new_item(file_id("f7"), 70, "renamed.txt"));
  // Had the second f7 been counted, it would have been the 500th addition and the table would
  // already have rows.
  EXPECT_EQ(rows("quarn_scanned_item"), 0);
  EXPECT_EQ(store_->unpersisted_scanned_item_count(), 499u);

  // The 500th different id sends the whole batch out, items and sequence ids together, and nothing
  // is left waiting.
  store_->add_scanned_item(new_item(file_id("f499"), 499));
  EXPECT_EQ(rows("quarn_scanned_item"), 500);
  EXPECT_EQ(rows("quarn_sequence_id"), 500);
  EXPECT_EQ(store_->unpersisted_scanned_item_count(), 0u);
  // f7 came first with sequence id 7 and then with 70; the later one must win.
  EXPECT_EQ(store_->sequence_ids().at(file_id("f7")), 70);

  reopen();
  const auto items = store_->scanned_items();
  ASSERT_EQ(items.size(), 500u);
  // The item is looked up by id, so this test does not depend on the order in which items are read
  // back.
  const auto f7 = std::find_if(items.begin(), items.end(), [](const auto& item) { return item->quarn_native_id() == file_id("f7"); });
  ASSERT_NE(f7, items.end());
  EXPECT_EQ((*f7)->native_state()->name(), "renamed.txt");
}

TEST_F(QuarnMonitorStateStoreTest, AnItemWhoseSyncEventSucceededIsWrittenAlone) {
  tracking_number::configure(8);
  // Two items are far below the flush limit, so a row seen later can only come from the
  // notification.
  store_->add_scanned_item(new_item(file_id("a"), 3));
  store_->add_scanned_item(new_item(file_id("b"), 4));
  const auto state = cloud_state(file_id("a"), "a.txt");
  // The item state carries the native id of a, which ties the event to the waiting item.
  const auto event = SyncEvent::create("quarn_1", SyncEventType::CREATE, state->to_item_state(file_id("a"), folder_id("0")));

  // Any other state leaves it waiting.
  store_->sync_event_changed_notification(
      SyncEventStateChangedNotification(event, SyncEventState::IN_PROCESS, SyncEventState::UNPROCESSED));
  // The notification takes the state just reached first and the state left behind second, so this
  // one says that the event has started, not that it is done.
  EXPECT_EQ(rows("quarn_scanned_item"), 0);

  store_->sync_event_changed_notification(
      SyncEventStateChangedNotification(event, SyncEventState::SUCCEEDED, SyncEventState::IN_PROCESS));
  // Success writes a with its sequence id 3 and leaves b as the one item still waiting; the event
  // does not flush the rest of the buffer.
  EXPECT_EQ(stored_ids("quarn_scanned_item"), std::vector<QuarnNativeID>{file_id("a")});
  EXPECT_EQ(store_->sequence_ids().at(file_id("a")), 3);
  EXPECT_EQ(store_->unpersisted_scanned_item_count(), 1u);
}

TEST_F(QuarnMonitorStateStoreTest, ScannedItemsReadBackAsTheyWereWritten) {
  // The three items cover different shapes of row: a file with a lock, a deletion with neither
  // state nor sequence id, and a file whose name matters to the syncability rules.
  const auto locked = std::make_shared<const QuarnScannedItem>(
      ScannedItemType::NEW_STATE, file_id("l"), cloud_state(file_id("l"), "locked.txt", LockState{"L1", "u2"}), 9);
  const auto deleted = std::make_shared<const QuarnScannedItem>(ScannedItemType::DELETED_STATE, folder_id("d"),
                                                                nullptr, std::nullopt);
  const auto ignorable = new_item(file_id("t"), 2, "desktop.ini");
  for (const auto& item : {locked, deleted, ignorable}) store_->add_scanned_item(item);
  ASSERT_TRUE(store_->persist_monitor_state("pos-1"));
  reopen();

  const auto items = store_->scanned_items();
  ASSERT_EQ(items.size(), 3u);
  NativeStateChanges with_reason;
  with_reason.syncability = syncability_of_quarn_item("locked.txt", ItemType::FILE);
  // The state read back has a syncability that the original was not given, so the original gets
  // the same one before the two are compared as a whole.
  EXPECT_EQ(*items[0]->native_state(), *locked->native_state()->copy_with_changes(with_reason));
  EXPECT_EQ(items[0]->native_state()->lock_state(), (LockState{"L1", "u2"}));
  EXPECT_EQ(items[0]->sequence_id(), 9);
  EXPECT_TRUE(items[1]->is_deleted_state());
  // Missing values have to come back as missing. An empty state or a sequence id of 0 would be a
  // different statement about the item.
  EXPECT_EQ(items[1]->native_state(), nullptr);
  EXPECT_EQ(items[1]->sequence_id(), std::nullopt);
  // With no state to take it from, the native id of a deletion must come from the row itself.
  EXPECT_EQ(items[1]->quarn_native_id(), folder_id("d"));
  // The syncability is computed again from the name, and carries its reason.
  const auto expected = syncability_of_quarn_item("desktop.ini", ItemType::FILE);
  ASSERT_TRUE(items[2]->native_state()->syncability());
  EXPECT_EQ(items[2]->native_state()->syncability()->value(), expected.value());
  EXPECT_EQ(items[2]->native_state()->syncability()->reason(), expected.reason());
  EXPECT_EQ(store_->olvec_stream_position(), "pos-1");
}

TEST_F(QuarnMonitorStateStoreTest, PersistingWritesOnlyWhenSomethingChanged) {
  // The return value tells whether anything was written: the first position is new, the same one
  // again is not.
  EXPECT_TRUE(store_->persist_monitor_state("p1"));
  EXPECT_FALSE(store_->persist_monitor_state("p1"));
  // A cached lock is enough to cause a write at an unchanged position, and the write clears that
  // condition, so the next call returns false.
  store_->quarn_lock_items().add_lock_to_lock_item_cache("f", LockState{"L", "u"});
  EXPECT_TRUE(store_->persist_monitor_state("p1"));
  EXPECT_FALSE(store_->persist_monitor_state("p1"));
  store_->add_scanned_item(new_item(file_id("x"), 1));
  // Here the waiting item is the only change, and in the next call the position is.
  EXPECT_TRUE(store_->persist_monitor_state("p1"));
  EXPECT_TRUE(store_->persist_monitor_state("p2"));
  EXPECT_EQ(store_->olvec_stream_position(), "p2");

  // A changed recent-event cache is written inside the same transaction.
  bool dirty = true;
  int writes = 0;
  bool in_transaction = false;
  // The writer is a pair: the first function says whether there is something to write, the second
  // writes it. The second also has to clear the dirty flag, or each later persist would write
  // again.
  store_->set_recent_event_cache_writer({[&] { return dirty; }, [&] {
                                           ++writes;
                                           dirty = false;
                                           // That this thread holds the database lock is taken as
                                           // the sign that the call came from inside the
                                           // transaction.
                                           in_transaction = QuarnMonitorStateDBModel::db()->lock().is_held_by_current_thread();
                                         }});
  EXPECT_TRUE(store_->persist_monitor_state("p2"));
  EXPECT_FALSE(store_->persist_monitor_state("p2"));
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(in_transaction);
}

TEST_F(QuarnMonitorStateStoreTest, EchoesSurviveTheProcessBeingKilledAndKeepTheirOrderAndNativeIds) {
  // The two echoes touch different fields, so each can be recognised on reading and neither may
  // pick up fields of the other.
  NativeStateChanges rename;
  rename.name = std::string("new.txt");
  rename.parent_native_id = NativeID(folder_id("p9"));
  NativeStateChanges unlock;
  // A default TriState is empty, which means the lock was removed. That differs from not changed,
  // the value of a lock field nobody set.
  unlock.lock_state = TriState<LockState>();
  unlock.size = std::int64_t{44};

  // An SQLite connection must not be carried across a fork, so the parent lets go of both store
  // and connection first and the child opens its own.
  store_.reset();
  QuarnMonitorStateDBModel::close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QuarnMonitorStateStore store(db_path(), codec_);
    // Both echoes have the same native id and sequence id 5, so only the order of adding tells
    // them apart. The kill that follows cannot be caught and runs no destructor, so whatever the
    // parent finds was committed inside these calls.
    store.add_echoback_modification(file_id("e"), 5, rename);
    store.add_echoback_modification(file_id("e"), 5, unlock);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that ended in another way, such as by a normal exit, would prove nothing about
  // surviving a kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  store_ = std::make_unique<QuarnMonitorStateStore>(db_path(), codec_);
  const auto pending = store_->pending_echoback_modifications();
  // One key with a queue of two: echoes are grouped by native id and neither replaces the other.
  ASSERT_EQ(pending.size(), 1u);
  const auto& queue = pending.at(file_id("e"));
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].first, 5);
  EXPECT_EQ(queue[0].second.name, std::string("new.txt"));
  EXPECT_EQ(queue[0].second.parent_native_id, NativeID(folder_id("p9")));
  // A field the rename never set reads as not changed, while the unlock below reads as empty. If
  // the stored text left an empty lock out, the unlock would be lost.
  EXPECT_TRUE(queue[0].second.lock_state.is_not_changed());
  EXPECT_TRUE(queue[1].second.lock_state.is_empty());
  EXPECT_EQ(queue[1].second.size, std::int64_t{44});
}

TEST_F(QuarnMonitorStateStoreTest, EchoFieldsRefuseWhatTheyCannotHold) {
  NativeStateChanges local_only;
  // The stored form has no place for this field, so the conversion throws instead of silently
  // dropping it.
  local_only.content_created_at = std::int64_t{5};
  EXPECT_THROW(updated_fields_to_json(local_only), ValueError);
  // Each text fails for its own reason: nothing to parse, an array instead of an object, a number
  // as name, a lock list with one entry, and a bare string as native id.
  for (const char* text : {"", "[1]", "{\"name\": 3}", "{\"lock_state\": [\"L\"]}", "{\"native_id\": \"x\"}"}) {
    EXPECT_THROW(updated_fields_from_json(text), ValueError) << text;
  }
}

TEST_F(QuarnMonitorStateStoreTest, ClearingTransientDataKeepsExactlyTheIdsAsked) {
  // The ids in left must be in the order stored_ids returns, and keep may name ids that were never
  // stored.
  struct Case {
    const char* name;
    std::vector<QuarnNativeID> stored;
    std::unordered_set<QuarnNativeID> keep;
    std::vector<QuarnNativeID> left;
  };
  std::vector<QuarnNativeID> many;
  std::unordered_set<QuarnNativeID> keep_many;
  std::vector<QuarnNativeID> left_many;
  for (int i = 0; i < 1000; ++i) {
    // Leading zeros make text order equal number order: m0002 sorts before m0010, whereas m2 would
    // sort after m10. left_many is thus already sorted. The multiples of 3 from 0 to 999 make 334
    // ids to keep.
    many.push_back(file_id(fmt::format("m{:04}", i)));
    if (i % 3 == 0) {
      keep_many.insert(many.back());
      left_many.push_back(many.back());
    }
  }
  // In the second case file a and folder a share a quarn id, so a filter on the quarn id alone
  // would keep both. The id zzz is asked for but not stored, and must not appear.
  const std::vector<Case> cases = {
      {"nothing kept", {file_id("a"), folder_id("b")}, {}, {}},
      {"a file kept, a folder of the same quarn id not", {file_id("a"), folder_id("a"), file_id("c")},
       {file_id("a"), file_id("zzz")}, {file_id("a")}},
      {"everything kept", {file_id("a"), folder_id("b")}, {file_id("a"), folder_id("b")}, {file_id("a"), folder_id("b")}},
      {"a third of a thousand kept", many, keep_many, left_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->delete_all_data();
    // Written in one transaction: an echo through the store commits on its own.
    std::int64_t sequence_id = 0;
    // A thousand items pass the flush limit on the way, a pair of items does not; the persist
    // below writes whatever is still waiting.
    for (const QuarnNativeID& id : c.stored) store_->add_scanned_item(new_item(id, ++sequence_id));
    store_->persist_monitor_state("p");
    QuarnMonitorStateDBModel::transaction([&] {
      for (const QuarnNativeID& id : c.stored) {
        QuarnMonitorStateDBModel::db()->insert(
            "INSERT INTO quarn_echoback_modification (quarn_id, item_type, sequence_id, updated_fields_json_blob) "
            "VALUES (?, ?, 1, '{\"name\": \"n\"}')",
            {DBValue(id.quarn_id), DBValue(id.native_item_type)});
      }
    });
    store_->clear_transient_data(c.keep);
    EXPECT_EQ(stored_ids("quarn_scanned_item"), c.left);
    EXPECT_EQ(stored_ids("quarn_echoback_modification"), c.left);
    // Sequence ids are not transient.
    EXPECT_EQ(rows("quarn_sequence_id"), static_cast<std::int64_t>(c.stored.size()));
  }
}

TEST_F(QuarnMonitorStateStoreTest, WithReduceGatOffNothingIsWrittenAndNothingIsHandedOut) {
  // These rows are written while the setting is on, so that there is something to hold back later.
  store_->add_scanned_item(new_item(file_id("kept"), 1));
  NativeStateChanges fields;
  fields.name = std::string("n");
  store_->add_echoback_modification(file_id("kept"), 1, fields);
  store_->persist_monitor_state("before");

  {
    ScopedConfigurationOverride off("reduce_gat.enabled", false);
    // With a limit of 1 the next item would be flushed at once. That x is missing afterwards is
    // therefore due to the setting and not to a buffer that was not yet full.
    ScopedConfigurationOverride limit("quarn_monitor_state_store.scanned_item_flush_limit", 1);
    store_->add_scanned_item(new_item(file_id("x"), 2));
    store_->add_echoback_modification(file_id("x"), 2, fields);
    store_->quarn_lock_items().add_lock_to_lock_item_cache("x", LockState{"L", "u"});
    EXPECT_FALSE(store_->persist_monitor_state("after"));
    // An empty set keeps nothing, so with the setting on this call would remove the rows that the
    // checks below still find.
    store_->clear_transient_data({});
    // The tables still hold data here; the readers answer as if they were empty.
    EXPECT_EQ(store_->olvec_stream_position(), std::nullopt);
    EXPECT_TRUE(store_->scanned_items().empty());
    EXPECT_TRUE(store_->sequence_ids().empty());
    EXPECT_TRUE(store_->pending_echoback_modifications().empty());
  }
  // The overrides ended with the block, so the store reads normally again and shows what was there
  // before it.
  EXPECT_EQ(stored_ids("quarn_scanned_item"), std::vector<QuarnNativeID>{file_id("kept")});
  EXPECT_EQ(stored_ids("quarn_echoback_modification"), std::vector<QuarnNativeID>{file_id("kept")});
  EXPECT_EQ(rows("lock_item"), 0);
  EXPECT_EQ(store_->olvec_stream_position(), "before");
}

TEST_F(QuarnMonitorStateStoreTest, ALockCreatedAndDestroyedBeforeAWriteLeavesOnlyItsDestroyedSequenceId) {
  auto& locks = store_->quarn_lock_items();
  // Two locks on one file stand side by side; the second does not replace the first.
  locks.add_lock_to_lock_item_cache("f", LockState{"L1", "u"});
  locks.add_lock_to_lock_item_cache("f", LockState{"L2", "u"});
  locks.delete_lock("L1");
  EXPECT_EQ(locks.get_locks_on_file("f"), (std::vector<LockState>{{"L2", "u"}}));
  ASSERT_TRUE(store_->persist_monitor_state("p"));

  const auto lock_rows = QuarnMonitorStateDBModel::db()->fetch_all("SELECT lock_id, quarn_id FROM lock_item");
  // L1 was created and destroyed between two writes, so it never gets a row of its own.
  ASSERT_EQ(lock_rows.size(), 1u);
  EXPECT_EQ(lock_rows[0][0].to_string(), "L2");
  const auto sequence_ids = store_->sequence_ids();
  // Locks share the sequence ids with files and folders, under the lock id and the item type LOCK.
  // Here the destroyed lock has 1 and the live one 0.
  EXPECT_EQ(sequence_ids.at(QuarnNativeID("L1", int{NativeItemType::LOCK})), 1);
  EXPECT_EQ(sequence_ids.at(QuarnNativeID("L2", int{NativeItemType::LOCK})), 0);
  // Stored and cached locks answer together, less the destroyed ones.
  locks.add_lock_to_lock_item_cache("f", LockState{"L3", "u"});
  // L2 is in the table and L3 only in the cache. The removal of L2 has not been persisted, yet the
  // answers below must already leave it out.
  locks.delete_lock("L2");
  EXPECT_EQ(locks.get_locks_on_file("f"), (std::vector<LockState>{{"L3", "u"}}));
  EXPECT_EQ(locks.all_active_locks(), (std::set<std::string>{"L3"}));
  EXPECT_TRUE(locks.get_locks_on_file("other").empty());
}

// The statement is repeated here as text, so it has to be kept in step with the one the store
// runs.
TEST_F(QuarnMonitorStateStoreTest, TheLocksOfOneFileAreFoundThroughTheIndexOnTheFile) {
  // get_locks_on_file asks the stored rows by the file's quarn id; the plan must use the index.
  const auto plan = QuarnMonitorStateDBModel::db()->fetch_all(
      "EXPLAIN QUERY PLAN SELECT lock_id, owner_id FROM lock_item WHERE quarn_id = ? ORDER BY rowid", {DBValue("f")});
  std::string details;
  // In SQLite's query plan the last column holds the readable step. A walk through the whole table
  // would say SCAN without naming an index.
  for (const auto& row : plan) details += row[row.size() - 1].to_string() + "\n";
  EXPECT_NE(details.find("USING INDEX"), std::string::npos) << details;
}

TEST_F(QuarnMonitorStateStoreTest, DeletingAllDataLeavesTheRecentEventCache) {
  store_->add_scanned_item(new_item(file_id("a"), 1));
  store_->quarn_lock_items().add_lock_to_lock_item_cache("a", LockState{"L", "u"});
  NativeStateChanges fields;
  fields.name = std::string("n");
  store_->add_echoback_modification(file_id("a"), 1, fields);
  store_->persist_monitor_state("p");
  QuarnMonitorStateDBModel::db()->insert(
      "INSERT INTO recent_olvec_item (quarn_id, item_type, scanned_item_type) VALUES ('r', 0, 'NEW_STATE')");
  // Added after the persist, so b exists only in memory when everything is deleted.
  store_->add_scanned_item(new_item(file_id("b"), 2));

  store_->delete_all_data();
  for (const char* table : {"quarn_scanned_item", "quarn_echoback_modification", "quarn_sequence_id",
                            "olvec_stream_position", "lock_item"}) {
    EXPECT_EQ(rows(table), 0) << table;
  }
  EXPECT_EQ(rows("recent_olvec_item"), 1);
  // Had b stayed in the buffer, the next persist would bring it back into the emptied tables.
  EXPECT_EQ(store_->unpersisted_scanned_item_count(), 0u);
  // After a reset the same position is written again.
  EXPECT_TRUE(store_->persist_monitor_state("p"));
}

}  // namespace
}  // namespace quarn
