/*
 * Checks how typed preferences travel between a caller, an in-memory cache and rows of text in an
 * SQLite file. A set tests the value against its key's type and commits the row before the change
 * is cached and announced; a get answers from the cache, else from the file. The tests watch this
 * from outside: stored() reads the file through a connection of its own, and the recorder collects
 * announcements. The open database and the announcer are static state shared by all managers, so
 * tests close the manager before they rename the file. The last test covers the key and value
 * helpers of a second table in the same file.
 */
#include "sync/preferences_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db_model/db_error.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "platform/file_manager/file_manager.h"
#include "support/db_test_support.h"
#include "support/scoped_environment_variable.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

using K = PreferenceKey;

// Records every announced change.
class RecordedChanges {
 public:
  // The announcer is one static slot and the lambda keeps a bare pointer to this object, so a copy
  // would not be registered, and the destructor has to empty the slot before the members go away.
  RecordedChanges() {
    PreferencesManager::set_change_announcer([this](PreferenceKey key, const PreferenceValue& value) {
      std::lock_guard lock(mutex_);
      changes_.emplace_back(key, value);
    });
  }
  ~RecordedChanges() { PreferencesManager::set_change_announcer(nullptr); }
  RecordedChanges(const RecordedChanges&) = delete;
  RecordedChanges& operator=(const RecordedChanges&) = delete;

  // Hands over the list and leaves an empty one behind, so each call returns just the changes
  // announced since the previous call. Tests call it after their setup to drop announcements they
  // do not want to count.
  std::vector<std::pair<PreferenceKey, PreferenceValue>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<PreferenceKey, PreferenceValue>> changes_;
};

class PreferencesManagerTest : public test_support::DBTest {
 protected:
  std::string db_path() const { return path("sync.db"); }

  // The stored text of a row, read straight from the file.
  std::optional<std::string> stored(const std::string& name) {
    // A second connection sees committed data only, so a value found here has really reached the
    // file and does not come from the manager's cache. A missing row gives nullopt.
    DB db(db_path());
    auto rows = db.fetch_all("SELECT value FROM preferences WHERE name = ?", {name});
    if (rows.empty()) return std::nullopt;
    return rows.front()[0].optional_text();
  }
  // Bypasses the manager's type check, which lets a test plant text that does not convert, a blob
  // or a NULL. The table is created if needed, so this works before any manager has opened the
  // file; a second call with the same name would break the UNIQUE constraint.
  void store_raw(const std::string& name, const DBValue& value) {
    DB db(db_path());
    db.query("CREATE TABLE IF NOT EXISTS preferences (rowid INTEGER, name VARCHAR, value VARCHAR, "
             "PRIMARY KEY (rowid), UNIQUE (name))");
    db.insert("INSERT INTO preferences(name, value) VALUES (?, ?)", {name, value});
    db.close();
  }

  // Built before the test body and destroyed after it, so it also hears what a manager announces
  // while it is being constructed, and it outlives the managers local to the body.
  RecordedChanges changes_;
};

TEST_F(PreferencesManagerTest, FreshFileReadsEveryDefault) {
  PreferencesManager manager(db_path());

  EXPECT_EQ(manager.get(K::GEN3_MIGRATION_STATE), PreferenceValue(1));
  EXPECT_EQ(manager.get(K::FIRST_RUN), PreferenceValue(true));
  EXPECT_EQ(manager.get(K::SHOW_NOTIFICATIONS), PreferenceValue(true));
  EXPECT_EQ(manager.get(K::USER_IS_CURRENTLY_LOGGED_IN), PreferenceValue(false));
  EXPECT_EQ(manager.get(K::LAST_ATTEMPTED_UPDATE_COUNT), PreferenceValue(0));
  // A key without a default reads as an empty value, not as an error. In peek the two levels
  // differ: the outer optional says whether the key is cached, the inner one whether it has a
  // value, so this key counts as cached while its value is empty.
  EXPECT_FALSE(manager.get(K::USER_ID).has_value());
  EXPECT_FALSE(manager.get(K::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER).has_value());
  // Construction logs every key, so every key is cached afterwards.
  for (PreferenceKey key : enum_values<PreferenceKey>()) EXPECT_TRUE(manager.peek(key).has_value()) << enum_name(key);
  // Filling the cache with defaults is not a change.
  EXPECT_TRUE(changes_.take().empty());
}

TEST_F(PreferencesManagerTest, ValuesAreAcceptedOnlyByTheirKeysType) {
  struct Case {
    PreferenceKey key;
    PreferenceValue value;
    std::optional<std::string> stored_text;  // none: refused
  };
  // Types are matched strictly, with no conversion between them: true is not an integer, 2.0 is
  // refused for an integer key although it is whole, and 3 is refused for a float key. Integers
  // may be signed or unsigned up to the full 64 bits, and booleans are stored as 0 or 1.
  const std::vector<Case> cases = {
      {K::LOGIN_NAME, "ann@example.com", "ann@example.com"},
      {K::LOGIN_NAME, std::string(" spaced "), " spaced "},
      {K::LOGIN_NAME, 5, std::nullopt},
      {K::LOGIN_NAME, true, std::nullopt},
      {K::FIRST_RUN, false, "0"},
      {K::USER_IS_CURRENTLY_LOGGED_IN, true, "1"},
      {K::FIRST_RUN, 1, std::nullopt},
      {K::FIRST_RUN, "1", std::nullopt},
      {K::LAST_ATTEMPTED_UPDATE_COUNT, 2, "2"},
      {K::SYNC_DIRECTORY_CREATION_TIME, std::int64_t{-1700000000}, "-1700000000"},
      {K::SYNC_DIRECTORY_INODE, std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {K::LAST_ATTEMPTED_UPDATE_COUNT, true, std::nullopt},
      {K::LAST_ATTEMPTED_UPDATE_COUNT, 2.0, std::nullopt},
      {K::LAST_ATTEMPTED_UPDATE_COUNT, "2", std::nullopt},
      {K::MAX_UPLOAD_RATE, 1.5, "1.5"},
      {K::MAX_DOWNLOAD_RATE, 3, std::nullopt},
      {K::MAX_DOWNLOAD_RATE, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", enum_name(c.key), c.value));
    PreferencesManager manager(db_path());
    // Taken before the attempt, because the expected value after a refusal is the key's default,
    // which differs from key to key.
    const PreferenceValue before = manager.get(c.key);
    if (c.stored_text) {
      manager.set(c.key, c.value);
      EXPECT_EQ(stored(PreferencesManager::row_name(c.key)), c.stored_text);
      EXPECT_EQ(manager.get(c.key), c.value);
      manager.close();
      // A new manager starts with an empty cache, so this value has made the full trip through
      // text and back to its type.
      PreferencesManager reopened(db_path());
      EXPECT_EQ(reopened.get(c.key), c.value) << "reads back from the file";
      // All cases share one file. Without this removal the row of the accepted " spaced " login
      // name would still be there when the next case, the refused 5, expects no row.
      reopened.set(c.key, std::nullopt);
    } else {
      try {
        manager.set(c.key, c.value);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()),
                  fmt::format("Invalid {} value: {}", PreferencesManager::key_info(c.key).type, c.value));
      }
      EXPECT_EQ(manager.get(c.key), before) << "a refused value never reaches the cache";
      EXPECT_EQ(stored(PreferencesManager::row_name(c.key)), std::nullopt);
    }
    manager.close();
    changes_.take();
  }
}

TEST_F(PreferencesManagerTest, StoredTextsConvertByTheKeysType) {
  struct Case {
    PreferenceType type;
    std::string text;
    std::optional<PreferenceValue> value;  // none: the read raises
  };
  // Booleans are read as integers and then tested against zero, so 7 and -1 are true while the
  // word True is refused. Integers may have surrounding spaces and a plus sign, but
  // 99999999999999999999 lies above the unsigned 64-bit maximum of 18446744073709551615 and
  // raises. Reading is laxer than setting: the text 3 is fine for a float key, the integer 3 is
  // not.
  const std::vector<Case> cases = {
      {PreferenceType::BOOL, "1", true},        {PreferenceType::BOOL, "0", false},
      {PreferenceType::BOOL, "7", true},        {PreferenceType::BOOL, "-1", true},
      {PreferenceType::BOOL, "True", {}},       {PreferenceType::BOOL, "", {}},
      {PreferenceType::INTEGER, "42", 42},      {PreferenceType::INTEGER, " -3 ", -3},
      {PreferenceType::INTEGER, "+9", 9},       {PreferenceType::INTEGER, "4.5", {}},
      {PreferenceType::INTEGER, "abc", {}},     {PreferenceType::INTEGER, "99999999999999999999", {}},
      {PreferenceType::FLOAT, "2.5", 2.5},      {PreferenceType::FLOAT, "3", 3.0},
      {PreferenceType::FLOAT, "1e3", 1000.0},   {PreferenceType::FLOAT, "x1", {}},
      {PreferenceType::TEXT, " as is ", std::string(" as is ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} '{}'", c.type, c.text));
    if (c.value) {
      EXPECT_EQ(PreferencesManager::from_text(c.type, c.text), *c.value);
    } else {
      EXPECT_THROW(PreferencesManager::from_text(c.type, c.text), ValueError);
    }
  }
}

TEST_F(PreferencesManagerTest, OnlyRealChangesAreWrittenAndAnnounced) {
  PreferencesManager manager(db_path());

  // The default is true, so false is a real change even though no row exists yet.
  manager.set(K::FIRST_RUN, false);
  EXPECT_EQ(stored("first_run"), "0");
  auto first = changes_.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, K::FIRST_RUN);
  EXPECT_EQ(first[0].second, PreferenceValue(false));

  manager.set(K::FIRST_RUN, false);
  EXPECT_TRUE(changes_.take().empty());

  // A value equal to the default is still written as a row; only setting nullopt deletes one.
  manager.set(K::FIRST_RUN, true);
  EXPECT_EQ(stored("first_run"), "1");
  EXPECT_EQ(changes_.take().size(), 1u);

  // The same number given as another integer type is the same value.
  manager.set(K::LAST_ATTEMPTED_UPDATE_COUNT, 3);
  // Two sets, one announcement: the comparison with the current value goes by number, not by the
  // C++ integer type.
  manager.set(K::LAST_ATTEMPTED_UPDATE_COUNT, std::uint64_t{3});
  EXPECT_EQ(changes_.take().size(), 1u);
}

TEST_F(PreferencesManagerTest, RemovalDeletesTheRowAndAnnouncesTheDefault) {
  PreferencesManager manager(db_path());
  manager.set(K::USER_ID, "u-1");
  manager.set(K::FIRST_RUN, false);
  changes_.take();

  manager.set(K::USER_ID, std::nullopt);
  EXPECT_EQ(stored("user_id"), std::nullopt);
  auto removed = changes_.take();
  ASSERT_EQ(removed.size(), 1u);
  // This key has no default, so the announced value is empty.
  EXPECT_FALSE(removed[0].second.has_value());
  EXPECT_FALSE(manager.get(K::USER_ID).has_value());

  // With the row already gone there is nothing to remove, hence nothing to announce.
  manager.set(K::USER_ID, std::nullopt);
  EXPECT_TRUE(changes_.take().empty());

  // The stored false goes away and the key falls back to true. The announcement carries that
  // effective value, not an empty one, so a listener need not look up the default.
  manager.set(K::FIRST_RUN, std::nullopt);
  auto reset = changes_.take();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].second, PreferenceValue(true)) << "the default after a removal";
  EXPECT_EQ(manager.get(K::FIRST_RUN), PreferenceValue(true));
}

TEST_F(PreferencesManagerTest, RemovingAStoredKeyThatIsNotCachedDeletesItsRow) {
  {
    PreferencesManager writer(db_path());
    writer.set(K::LOGIN_NAME, "ann");
    writer.close();
  }
  PreferencesManager manager(db_path());
  // Construction has cached the stored name. Once the cache is emptied, the removal can learn of
  // the row from the file alone; treating an uncached key as absent would leave the row behind.
  manager.clear_cache();
  changes_.take();

  manager.set(K::LOGIN_NAME, std::nullopt);

  EXPECT_EQ(stored("login_name"), std::nullopt);
  EXPECT_EQ(changes_.take().size(), 1u);
}

TEST_F(PreferencesManagerTest, StoredTextThatDoesNotConvertRaisesOnRead) {
  // Both rows must exist before the manager is constructed, since construction reads every key.
  store_raw("sync_directory_inode", "not a number");
  store_raw("login_name", "ann");

  PreferencesManager manager(db_path());  // the unreadable row does not stop the others

  EXPECT_THROW(manager.get(K::SYNC_DIRECTORY_INODE), ValueError);
  EXPECT_THROW(manager.get(K::SYNC_DIRECTORY_INODE), ValueError) << "never cached";
  EXPECT_EQ(manager.get(K::LOGIN_NAME), PreferenceValue("ann"));
  // Writing a good value repairs the row.
  manager.set(K::SYNC_DIRECTORY_INODE, 12);
  EXPECT_EQ(stored("sync_directory_inode"), "12");
}

TEST_F(PreferencesManagerTest, AValueThatIsNotTextFailsTheAssertion) {
  // A blob and a NULL are rows whose value is not text. That differs from a missing row, which
  // gives the default, and from text that does not convert, which raises ValueError.
  store_raw("login_name", DBBlob{0x61, 0x6e});
  store_raw("user_id", DBValue());
  PreferencesManager manager(db_path());
  manager.clear_cache();
  EXPECT_THROW(manager.get(K::LOGIN_NAME), AssertionError);
  EXPECT_THROW(manager.get(K::USER_ID), AssertionError);
}

TEST_F(PreferencesManagerTest, AGetAfterCloseReopensTheFile) {
  PreferencesManager manager(db_path());
  manager.set(K::DISPLAY_USER_NAME, "Ann");
  manager.close();
  // Closing alone would not be enough: the cached value would answer the get below and the file
  // would stay closed.
  manager.clear_cache();
  ASSERT_FALSE(DBModel::is_open());

  EXPECT_EQ(manager.get(K::DISPLAY_USER_NAME), PreferenceValue("Ann"));
  EXPECT_TRUE(DBModel::is_open());

  manager.close();
  // A set reopens the file just as a get does.
  manager.set(K::DISPLAY_USER_NAME, "Bo");
  EXPECT_EQ(stored("display_user_name"), "Bo");
}

TEST_F(PreferencesManagerTest, AFreshFileAfterMoveAsideReadsDefaults) {
  PreferencesManager manager(db_path());
  manager.set(K::USER_ID, "u-1");
  manager.clear_cache();
  // The connection has to be closed before the rename. An open one would keep working on the
  // renamed file, and later writes would land in the old database.
  manager.close();
  std::filesystem::rename(db_path(), path("sync.db.old"));

  EXPECT_FALSE(manager.get(K::USER_ID).has_value());
  manager.set(K::USER_ID, "u-2");
  EXPECT_EQ(stored("user_id"), "u-2");
}

TEST_F(PreferencesManagerTest, TheTableIsMadeWhenAnotherComponentOpenedTheFileFirst) {
  // Another component of "sync.db" opens the family with its own table only.
  DBModel::init(db_path(), {&PersistentState::model_class()});
  // The database is already open here, but without a preferences table. The manager has to add its
  // table to the open database and cannot rely on having been the one to open it.
  PreferencesManager manager(db_path());
  EXPECT_EQ(manager.get(K::FIRST_RUN), PreferenceValue(true));
  manager.set(K::USER_ID, "u-1");
  EXPECT_EQ(stored("user_id"), "u-1");

  // The file is set aside; the other component opens the fresh one before the next preference read.
  manager.clear_cache();
  manager.close();
  std::filesystem::rename(db_path(), path("sync.db.old"));
  DBModel::init(db_path(), {&PersistentState::model_class()});
  EXPECT_FALSE(manager.get(K::USER_ID).has_value());
  manager.set(K::USER_ID, "u-2");
  EXPECT_EQ(stored("user_id"), "u-2");
  // Both tables live in the fresh file and work side by side over the shared connection.
  write_persistent_state("LAST_GAT_CALL", "x");
  EXPECT_EQ(read_persistent_state("LAST_GAT_CALL"), "x");
}

TEST_F(PreferencesManagerTest, AFailedWriteLeavesTheCacheAndTheRowUnchanged) {
  PreferencesManager manager(db_path());
  manager.set(K::LOGIN_NAME, "ann");
  changes_.take();

  // Only the commit fails, so the statement before it has already run. The old row survives only
  // if the transaction is undone, and the cache only if it is updated after a successful commit.
  DBModel::db()->set_fault_injector([](std::string_view function) {
    return function == "commit" ? SQLITE_IOERR : SQLITE_OK;
  });
  EXPECT_THROW(manager.set(K::LOGIN_NAME, "bob"), SQLiteError);
  // Lifted before the checks, as the second attempt below needs a commit that works.
  DBModel::db()->set_fault_injector(nullptr);

  EXPECT_EQ(manager.get(K::LOGIN_NAME), PreferenceValue("ann"));
  EXPECT_EQ(stored("login_name"), "ann");
  EXPECT_TRUE(changes_.take().empty());
  // The failed value is not mistaken for a stored one: setting it again writes it.
  manager.set(K::LOGIN_NAME, "bob");
  EXPECT_EQ(stored("login_name"), "bob");
  EXPECT_EQ(changes_.take().size(), 1u);
}

TEST_F(PreferencesManagerTest, ChangesArePostedOnTheNotificationCenterAfterTheCommit) {
  PreferencesManager manager(db_path());
  // With no announcer set, changes go to the notification center. This also disconnects the
  // fixture's recorder, which is why it has nothing to show at the end.
  PreferencesManager::set_change_announcer(nullptr);
  std::vector<PreferenceChangedNotification> received;
  std::vector<std::optional<std::string>> stored_when_received;
  auto& center = NotificationCenter::get_shared_instance();
  auto subscription = center.subscribe<PreferenceChangedNotification>(
      "PreferencesManagerTest", [&](const PreferenceChangedNotification& notification) {
        received.push_back(notification);
        // A subscriber may use the database itself, so the notification has to be posted after the
        // lock is released.
        EXPECT_FALSE(DBModel::db()->lock().is_held_by_current_thread());
        stored_when_received.push_back(stored("login_name"));
      });

  manager.set(K::LOGIN_NAME, "ann");
  // Repeats the stored value, so three sets give two notifications: one for the name and one for
  // its removal.
  manager.set(K::LOGIN_NAME, "ann");
  manager.set(K::LOGIN_NAME, std::nullopt);
  // The handler holds references to locals of this test, so it must be gone before they are.
  center.unsubscribe("PreferencesManagerTest", subscription);

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], PreferenceChangedNotification(K::LOGIN_NAME, "ann"));
  EXPECT_EQ(received[0].hash(), PreferenceChangedNotification(K::LOGIN_NAME, "ann").hash());
  EXPECT_FALSE(received[0] == PreferenceChangedNotification(K::USER_ID, "ann"));
  EXPECT_EQ(received[0].to_string(), "PreferenceChangedNotification(key LOGIN_NAME, value ann)");
  EXPECT_EQ(stored_when_received[0], "ann") << "posted after the commit";
  EXPECT_FALSE(received[1].value().has_value());
  EXPECT_EQ(stored_when_received[1], std::nullopt);
  EXPECT_TRUE(changes_.take().empty());
}

TEST_F(PreferencesManagerTest, PeekNeverCreatesTheSharedInstance) {
  // The shared instance keeps "sync.db" where the file manager says, in a data folder of the test.
  test_support::ScopedEnvironmentVariable data_home("XDG_DATA_HOME", path("data"));
  const std::string sync_db = FileManager::get_file_sys_path(FileType::DATABASE_FILE);
  // Stops the test before anything is written if the path does not lie in its own data folder.
  ASSERT_TRUE(sync_db.starts_with(path("data") + "/")) << sync_db;
  // An instance left over from earlier use would keep the path it was made with.
  PreferencesManager::reset_shared_instance();
  EXPECT_EQ(peek_preference(K::LOGIN_NAME), std::nullopt);
  EXPECT_FALSE(PreferencesManager::is_inited());

  // Unlike the peek, a set creates the shared instance, which then picks up the redirected path.
  set_preference(K::LOGIN_NAME, "ann");
  EXPECT_EQ(get_preference(K::LOGIN_NAME), PreferenceValue("ann"));
  EXPECT_EQ(peek_preference(K::LOGIN_NAME), PreferenceValue("ann"));
  EXPECT_EQ(PreferencesManager::get_shared_instance().db_path(), sync_db);
  PreferencesManager::get_shared_instance().close();
  PreferencesManager::reset_shared_instance();
  DB db(sync_db);
  auto rows = db.fetch_all("SELECT value FROM preferences WHERE name = ?", {std::string("login_name")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front()[0].optional_text(), "ann");
}

TEST_F(PreferencesManagerTest, EightReadersAndAWriter) {
  PreferencesManager manager(db_path());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&manager, &done, &bad_reads, i] {
      while (!done.load()) {
        // Four of the eight readers keep emptying the cache, so gets served from the cache and
        // gets served from the file run against the writer at the same time.
        if (i % 2 == 0) manager.clear_cache();  // forces reads of the file too
        PreferenceValue count = manager.get(K::LAST_ATTEMPTED_UPDATE_COUNT);
        // The count starts at its default 0 and the writer goes from 1 to 60; a value outside that
        // range, or one that is not an integer, would be a torn or wrong read.
        if (!count.int64() || *count.int64() < 0 || *count.int64() > 60) bad_reads.fetch_add(1);
        if (manager.get(K::LOGIN_NAME).has_value() && !manager.get(K::LOGIN_NAME).text()) bad_reads.fetch_add(1);
        // The telemetry way in: never waits, gives a whole value or none.
        if (auto peeked = manager.peek(K::LOGIN_NAME); peeked && peeked->has_value() && !peeked->text()) {
          bad_reads.fetch_add(1);
        }
      }
    });
  }
  for (int n = 1; n <= 60; ++n) {
    manager.set(K::LAST_ATTEMPTED_UPDATE_COUNT, n);
    manager.set(K::LOGIN_NAME, fmt::format("user-{}", n));
  }
  // The readers loop until they see this flag, so it has to be set before the joins.
  done = true;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(stored("last_attempted_update_count"), "60");
  // Each of the 60 rounds changes two keys to values they did not have before, which makes 120
  // announcements. The readers' cache clearing must neither add nor swallow one.
  EXPECT_EQ(changes_.take().size(), 120u);
}

TEST_F(PreferencesManagerTest, PersistentStateUpdatesTheRowOfItsKeyElseInsertsOne) {
  // These helpers do not open the file themselves, unlike the preferences manager, which reopens
  // it when needed.
  DBModel::init(db_path(), {&PersistentState::model_class()});
  EXPECT_EQ(read_persistent_state("IsFinderExtensionSet"), std::nullopt);

  write_persistent_state("IsFinderExtensionSet", "1");
  write_persistent_state("LAST_GAT_CALL", "2026-12-15T12:00:00Z");
  write_persistent_state("IsFinderExtensionSet", "0");

  EXPECT_EQ(read_persistent_state("IsFinderExtensionSet"), "0");
  // Three writes to two keys leave two rows, since the third write updates the first row.
  EXPECT_EQ(PersistentState::count(), 2);
  DBModel::close();

  DB db(db_path());
  auto rows = db.fetch_all("SELECT key, value FROM persistent_state ORDER BY key", {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].optional_text(), "IsFinderExtensionSet");
  EXPECT_EQ(rows[0][1].optional_text(), "0");
  EXPECT_EQ(rows[1][1].optional_text(), "2026-12-15T12:00:00Z");
  db.close();

  // Closed: the caller must open the family first.
  EXPECT_THROW(write_persistent_state("IsFinderExtensionSet", "1"), DBModelError);
}

}  // namespace
}  // namespace quarn
