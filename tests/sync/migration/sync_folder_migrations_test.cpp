// The migration steps that work on the preferences, the telemetry and data folders and the sync
// folder, the restartable walk of the sync folder and the forced full cloud listing: each step on
// the files an older release left, run twice (the second run changes nothing more), over real
// folders, a real directory watcher and real SQLite files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_model/db.h"
#include "db_model/db_model.h"
#include "os/file_attributes.h"
#include "os/file_manager_bookmarks.h"
#include "os/folder_icon.h"
#include "os/file_status.h"
#include "platform/file_manager/file_manager.h"
#include "support/log_capture.h"
#include "support/machine_registry.h"
#include "support/migration_test_support.h"
#include "support/notification_recorder.h"
#include "support/recording_app_metric_sink.h"
#include "support/thread_test_utils.h"
#include "sync/migration/force_gat.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/migration_11_remove_scanner_state_db.h"
#include "sync/migration/migrations/migration_12_upgrade_windows_iconizer.h"
#include "sync/migration/migrations/migration_14_relocate_windows_keyring.h"
#include "sync/migration/migrations/migration_19_file_system_case_for_quarn_sync_folder_sys_path.h"
#include "sync/migration/migrations/migration_20_remove_fanci_bit.h"
#include "sync/migration/migrations/migration_24_trigger_redownload_of_corrupted_files.h"
#include "sync/migration/migrations/migration_25_unsync_or_delete_folder_user_education.h"
#include "sync/migration/migrations/migration_34_change_system_flag_on_sync_folder.h"
#include "sync/migration/migrations/migration_35_populate_creation_time_for_sync_root_folder.h"
#include "sync/migration/migrations/migration_36_send_ravazezor_metric.h"
#include "sync/migration/migrations/migration_37_fix_sync_root_folder_case.h"
#include "sync/migration/migrations/migration_38_enable_ravazezors.h"
#include "sync/migration/migrations/migration_3_to_win_shortcuts.h"
#include "sync/migration/migrations/migration_4_to_new_metrics_collector.h"
#include "sync/migration/sync_folder_walk.h"
#include "sync/preferences_manager.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_exists;

// Creates the missing parent folders, so writing to a path below a database's name turns that name
// into a folder. Several tests use this to put something in the way that can't be deleted as a
// file. An existing file is cut and rewritten in place.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  // A multiset, because threads may share a name and a test wants to know how many carry it. The
  // kernel keeps at most 15 characters of a thread's name, and "SyncDirObserver" has exactly 15,
  // so it can be compared whole.
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read. The name then stays empty and is
    // inserted as such, which disturbs no count of a real name.
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Whether the walk's watcher thread has ended (a bounded join may return just before the thread is gone).
bool watcher_thread_ended() {
  return testing::wait_until([] { return thread_names().count("SyncDirObserver") == 0; });
}

// Builds the step from the given arguments and hands it to MigrationRunner::run, with no list of
// factories around it. The step's preflight still applies. The arguments let a test pass in a
// callback, as the tests of step 24 do.
template <typename Step, typename... Args>
void run_step(Args&&... args) {
  Step step(std::forward<Args>(args)...);
  MigrationRunner::run(step);
}

// Gives each test its own preferences and collects what the steps leave behind: announced
// preference changes in announced_ and metrics in metrics_. Both the announcer and the sink are
// global, so they are put in place and taken away with each test.
class SyncFolderMigrationsTest : public test_support::MigrationTest {
 protected:
  SyncFolderMigrationsTest() {
    PreferencesManager::reset_shared_instance();  // its "sync.db" is this test's
    PreferencesManager::set_change_announcer(
        [this](PreferenceKey key, const PreferenceValue& value) { announced_.emplace_back(key, value); });
    set_app_metric_sink(metrics_);
  }
  // The announcer holds a pointer to this object, so it must be removed before announced_ is
  // destroyed. A change announced later would otherwise write into a dead vector.
  ~SyncFolderMigrationsTest() override {
    set_app_metric_sink(nullptr);
    PreferencesManager::set_change_announcer(nullptr);
    PreferencesManager::reset_shared_instance();
  }

  static fs::path app_data() { return *FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true); }

  // A sync folder at `name` in the test's folder, stored as the synced one (path and file id).
  fs::path make_sync_folder(const std::string& name = "Quarn Sync") {
    const fs::path folder = dir_ / "home" / name;
    fs::create_directories(folder);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, folder.string());
    // Steps recognise the synced folder by this file id as well as by its path, so a test that
    // replaces or renames the folder must keep the stored id in mind.
    set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, os::get_file_status(folder.string()).inode);
    // Storing the two preferences was announced too. It is forgotten here, so that the tests count
    // only what a step changes.
    announced_.clear();
    return folder;
  }

  // Changes in the order they were announced. The tests use its size to tell a step that wrote
  // something from one that found the value already right.
  std::vector<std::pair<PreferenceKey, PreferenceValue>> announced_;
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
};

TEST_F(SyncFolderMigrationsTest, StoringTheSyncFolderPathWithItsOwnValueWritesNothing) {
  // The case without a path has to come first, because make_sync_folder stores one that stays for
  // the rest of the test.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a path is stored" : "no path is stored");
    if (stored) make_sync_folder();
    const PreferenceValue before = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
    for (int run = 0; run < 2; ++run) run_step<Migration_3_ToWinShortcuts>();
    EXPECT_TRUE(announced_.empty());
    // Without this the comparison could be answered from the cache and would say nothing about the
    // stored value.
    PreferencesManager::get_shared_instance().clear_cache();
    EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH), before);
  }
}

TEST_F(SyncFolderMigrationsTest, TheUserEducationIsTurnedOnOnce) {
  ASSERT_EQ(get_preference(PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION), PreferenceValue(false));
  run_step<Migration_25_UnsyncOrDeleteFolderUserEducation>();
  run_step<Migration_25_UnsyncOrDeleteFolderUserEducation>();
  // Two runs and one announcement: the second run finds the value already true, so nothing
  // changes.
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0].first, PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION);
  PreferencesManager::get_shared_instance().clear_cache();
  EXPECT_EQ(get_preference(PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION), PreferenceValue(true));
}

// Of these entries only the two ".dump" files and the folder "tmp-a" with its content go.
// "notes.dump.txt" doesn't end in ".dump", "a-folder.dump" is a folder and not a file,
// "keep-tmp-b" doesn't start with "tmp-", and "tmp-link" is a symbolic link.
TEST_F(SyncFolderMigrationsTest, TheFormerTelemetryStoresFilesAreDeletedAndNothingElse) {
  const fs::path metrics = *FileManager::get_directory_sys_path(DirectoryType::SYNC_METRICS_DIRECTORY, false);
  // Missing: the step creates nothing.
  run_step<Migration_4_ToNewMetricsCollector>();
  EXPECT_FALSE(fs::exists(metrics));

  const fs::path outside = dir_ / "outside";
  write_file(outside / "keep.txt", "the user's");
  write_file(metrics / "old-1.dump", "x");
  write_file(metrics / "old-2.dump", "y");
  write_file(metrics / "tmp-a" / "pending" / "m.json", "{}");
  write_file(metrics / "metrics.db", "current store");
  write_file(metrics / "notes.dump.txt", "z");
  write_file(metrics / "a-folder.dump" / "inside", "w");
  fs::create_directories(metrics / "keep-tmp-b");
  // The link's name fits the pattern for temporary folders, but it leads outside the telemetry
  // folder. A deletion that followed it would take the user's "keep.txt" along.
  fs::create_directory_symlink(outside, metrics / "tmp-link");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run + 1);
    test_support::LogCapture capture;
    run_step<Migration_4_ToNewMetricsCollector>();
    // Only the first run has something to delete, so the message must be missing from the second.
    EXPECT_EQ(capture.contains("Deleting old stored metrics file"), run == 0);
    EXPECT_FALSE(capture.contains("Raised exception"));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(metrics)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"metrics.db", "notes.dump.txt", "a-folder.dump", "keep-tmp-b", "tmp-link"}));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  }
}

TEST_F(SyncFolderMigrationsTest, TheFormerCloudMonitorDatabaseIsDeletedWithItsSideFiles) {
  const fs::path data = app_data();
  const fs::path db = data / Migration_11_RemoveScannerStateDb::SCANNER_STATE_DB_NAME;
  write_file(db, "old state");
  write_file(db.string() + "-wal", "old log");
  // A name that starts like another database's, to show that the deletion is limited to the one
  // database and its side files.
  write_file(data / "sync.db.keep", "kept");
  run_step<Migration_11_RemoveScannerStateDb>();
  run_step<Migration_11_RemoveScannerStateDb>();
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(data / "sync.db.keep"));

  // A folder in its place cannot be deleted as a file: logged, and the step still counts as applied.
  write_file(db / "inside", "the user's");
  test_support::LogCapture capture;
  EXPECT_NO_THROW(run_step<Migration_11_RemoveScannerStateDb>());
  // The failure reaches only the log. If it left the step as an exception, the run would stop here
  // and try the step again at each start.
  EXPECT_TRUE(capture.contains("while attempting to delete old scanner_state.db.  This is not a problem"));
  EXPECT_TRUE(fs::exists(db / "inside"));
}

TEST_F(SyncFolderMigrationsTest, TheOverlayUpgradeIsAnnouncedEachTimeTheStepRuns) {
  test_support::NotificationRecorder<WindowsIconizerUpgradedNotification> recorder;
  test_support::LogCapture capture;
  run_step<Migration_12_UpgradeWindowsIconizer>();
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_TRUE(capture.contains(
      "Displayed modal dialog from installer with title Quarn Sync has added a new feature: Right click any file to "
      "grab a Quarn link or view it on the Quarn web site. and message Restart your computer to complete this update."));
}

TEST_F(SyncFolderMigrationsTest, TheCredentialFileStaysWhereItIs) {
  const fs::path file = app_data() / "credentials.enc";
  write_file(file, "encrypted");
  // All the paths below the data folder, taken before and after two runs. Comparing the whole sets
  // shows that nothing was moved, added or removed, and the read at the end shows that the content
  // stayed as well.
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) names.insert(entry.path().string());
    return names;
  }();
  for (int run = 0; run < 2; ++run) run_step<Migration_14_RelocateWindowsKeyring>();
  std::set<std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) after.insert(entry.path().string());
  EXPECT_EQ(after, before);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "encrypted");
}

TEST_F(SyncFolderMigrationsTest, TheSyncFolderPathTakesTheCaseOfTheFolderWithTheStoredFileId) {
  const fs::path folder = make_sync_folder("Quarn Sync");
  // Two folders now match "quarn sync" when case is ignored, so the name alone can't decide. The
  // stored file id belongs to "Quarn Sync" and selects it. The test needs a file system on which
  // the two names are separate folders.
  fs::create_directories(dir_ / "home" / "QUARN SYNC");  // same name without regard to case, another file id
  struct Case {
    std::string name;
    std::string stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another case", (dir_ / "home" / "quarn sync").string(), folder.string()},
      {"the right case", folder.string(), folder.string()},
      {"no such folder", (dir_ / "home" / "Elsewhere").string(), (dir_ / "home" / "Elsewhere").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, c.stored);
    // Storing the case's path is itself announced, so the list is emptied before the step runs.
    announced_.clear();
    run_step<Migration_19_FileSystemCaseForQuarnSyncFolderSysPath>();
    run_step<Migration_19_FileSystemCaseForQuarnSyncFolderSysPath>();
    // The first case is corrected by the first run and already right for the second, which gives
    // one announcement for two runs. A path that matches no folder is left alone, not cleared.
    EXPECT_EQ(announced_.size(), c.stored == c.expected ? 0u : 1u);
    EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH), PreferenceValue(c.expected));
  }
}

// The second value differs from the folder's real name in case. Step 19 would replace it, as the
// test above shows; step 37 leaves both values as stored and announces nothing.
TEST_F(SyncFolderMigrationsTest, TheSyncFolderPathKeepsItsCaseWhenItExistsAsStored) {
  const fs::path folder = make_sync_folder("Quarn Sync");
  for (const std::string& stored : {folder.string(), (dir_ / "home" / "quarn sync").string()}) {
    SCOPED_TRACE(stored);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, stored);
    announced_.clear();
    run_step<Migration_37_FixSyncRootFolderCase>();
    run_step<Migration_37_FixSyncRootFolderCase>();
    EXPECT_TRUE(announced_.empty());
    EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH), PreferenceValue(stored));
  }
}

TEST_F(SyncFolderMigrationsTest, EveryFileOfTheSyncFolderIsIndexedAgain) {
  const fs::path folder = make_sync_folder();
  write_file(folder / "a.txt", "a");
  write_file(folder / "sub" / "deeper" / "b.txt", "b");
  write_file(folder / "plain.txt", "c");
  // This file gets a second flag beside the one to be removed, so that the check below can tell
  // clearing one bit from clearing all of them. The call also finds out whether the file system
  // can hold the attributes at all; without them the test has nothing to show.
  if (!os::set_file_attributes((folder / "a.txt").string(),
                               os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | os::FILE_ATTRIBUTE_ARCHIVE)) {
    GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
  }
  os::set_file_attributes((folder / "sub" / "deeper" / "b.txt").string(), os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  // Taken before the step, to prove that a file without the flag keeps its attributes exactly as
  // they were.
  const std::uint32_t plain_before = os::get_file_attributes((folder / "plain.txt").string());
  for (int run = 0; run < 2; ++run) {
    test_support::LogCapture capture;
    run_step<Migration_20_RemoveFanciBit>();
    // The step's problem message contains this text, so its absence means that neither run met a
    // problem. The second run finds no flag left to clear.
    EXPECT_FALSE(capture.contains("FANCI bit"));
  }
  EXPECT_EQ(os::get_file_attributes((folder / "a.txt").string()), os::FILE_ATTRIBUTE_ARCHIVE);
  // Only the one flag is looked at here. That other flags survive is already covered by "a.txt".
  EXPECT_EQ(os::get_file_attributes((folder / "sub" / "deeper" / "b.txt").string()) &
                os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
            0u);
  EXPECT_EQ(os::get_file_attributes((folder / "plain.txt").string()), plain_before);

  // A stored folder that is gone: the walk's problem is logged and the step still counts as applied.
  fs::remove_all(folder);
  test_support::LogCapture capture;
  EXPECT_NO_THROW(run_step<Migration_20_RemoveFanciBit>());
  EXPECT_TRUE(capture.contains("FANCI bit removal migration encountered a problem"));
}

// The old settings file names an icon inside the installation folder, which marks it as the
// program's own. It must be gone after the first run and must not come back in the second.
TEST_F(SyncFolderMigrationsTest, TheSyncFolderArtworkIsSetAgainAndAnEarlierVersionsSettingsFileGoes) {
  const fs::path folder = make_sync_folder();
  test_support::ScopedMachineRegistry registry(dir_);
  // Points the installation at a folder of this test, so that the step finds the icon created
  // below and not one of a real installation.
  registry.set_vendor_values(R"("InstallPath": ")" + (dir_ / "install").string() + R"(")");
  const fs::path icon = dir_ / "install/share/icons/hicolor/scalable/apps/quarn-sync.svg";
  fs::create_directories(icon.parent_path());
  std::ofstream(icon) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  std::ofstream(folder / "desktop.ini", std::ios::binary)
      << "[.ShellClassInfo]\r\nIconFile=" + (dir_ / "install" / "WindowsFolder.ico").string() + "\r\nIconIndex=0";
  // A trial call: an empty result means that the folder's icon could be set. Where this isn't
  // possible the icon can't be checked, but the removal of the settings file still is.
  const bool metadata_kept = os::set_folder_custom_icon(folder.string(), std::nullopt).empty();
  for (int run = 0; run < 2; ++run) {
    run_step<Migration_34_ChangeSystemFlagOnSyncFolder>();
    EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
    if (metadata_kept) {
      EXPECT_EQ(os::folder_custom_icon(folder.string()), os::file_uri_from_path(icon.string()));
    }
  }
}

TEST_F(SyncFolderMigrationsTest, TheSyncFolderCreationTimeIsStoredInSeconds) {
  const fs::path folder = make_sync_folder();
  // Empty where the file system keeps no creation time. The test then expects a logged problem and
  // an unset preference instead of a value.
  const std::optional<os::FileTime> birth = os::get_file_status(folder.string()).birth_time;
  for (int run = 0; run < 2; ++run) {
    test_support::LogCapture capture;
    run_step<Migration_35_PopulateCreationTimeForSyncRootFolder>();
    if (birth) {
      EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME), PreferenceValue(birth->seconds));
    } else {
      // Nothing stands in for a creation time the file system does not keep.
      EXPECT_TRUE(capture.contains("Populate creation time for Sync folder migration encountered a problem"));
      EXPECT_FALSE(get_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME).has_value());
    }
  }
  // With a creation time the first run stores it and the second finds the same number, so there is
  // one announcement. Without one nothing is ever stored.
  EXPECT_EQ(announced_.size(), birth ? 1u : 0u);

  // The preferences still name the folder, so the step now meets a stored path with nothing behind
  // it.
  fs::remove_all(folder);
  test_support::LogCapture capture;
  EXPECT_NO_THROW(run_step<Migration_35_PopulateCreationTimeForSyncRootFolder>());
  EXPECT_TRUE(capture.contains("Populate creation time for Sync folder migration encountered a problem"));
}

// ---- The note-document steps and the forced full cloud listing --------------------------------------

void write_item_status(const std::string& sys_path, const std::vector<std::string>& paths) {
  DB db(sys_path);
  for (const std::string& statement : ItemStatusVersion1::table_model().create_statements()) db.query(statement);
  for (const std::string& path : paths) {
    db.insert("INSERT INTO item_status (path, status, last_updated, lock_owner) VALUES (?, 0, 1, 0)", {path});
  }
  // The steps read this file after the helper has finished, so the rows have to be committed
  // before the connection goes.
  db.commit();
}

TEST_F(SyncFolderMigrationsTest, TheNoteDocumentsOfTheSyncTreeAreCountedAndForceAFullCloudListing) {
  // Two of the four paths end in ".ravazezor". "c.ravazezor.txt" has it in the middle and must not
  // be counted, so the metric expects 2.
  write_item_status(item_status_db(), {"/home/u/Quarn Sync/a.ravazezor", "/home/u/Quarn Sync/sub/b.ravazezor",
                                       "/home/u/Quarn Sync/c.ravazezor.txt", "/home/u/Quarn Sync/d.txt"});
  write_file(monitor_state_db(), "state");
  write_file(monitor_state_db() + "-wal", "log");
  for (int run = 0; run < 2; ++run) run_step<Migration_36_SendRavazezorMetric>();
  const std::vector<AppMetric> metrics = metrics_->metrics();
  // Step 36 keeps no note of having reported, so two runs give two equal metrics. It only counts:
  // the cloud monitor's state must still be there afterwards.
  ASSERT_EQ(metrics.size(), 2u);
  for (const AppMetric& metric : metrics) {
    EXPECT_EQ(metric.metric_type, "quarnnotes_in_sync_tree");
    EXPECT_EQ(metric.module, "migrations");
    EXPECT_EQ(metric.key_values, nlohmann::json({{"num_quarnnotes", 2}}));
  }
  EXPECT_TRUE(file_exists(monitor_state_db()));

  // Step 38 acts on the same documents by deleting the state file together with its write-ahead
  // log. That is what forces the full listing.
  run_step<Migration_38_EnableRavazezors>();
  EXPECT_FALSE(file_exists(monitor_state_db()));
  EXPECT_FALSE(file_exists(monitor_state_db() + "-wal"));
  test_support::LogCapture capture;
  run_step<Migration_38_EnableRavazezors>();  // again: the file is already gone
  EXPECT_TRUE(capture.contains("(monitor_state.db was already missing)"));
}

TEST_F(SyncFolderMigrationsTest, WithoutNoteDocumentsTheCloudMonitorStateStays) {
  write_item_status(item_status_db(), {"/home/u/Quarn Sync/d.txt"});
  write_file(monitor_state_db(), "state");
  run_step<Migration_38_EnableRavazezors>();
  EXPECT_TRUE(file_exists(monitor_state_db()));

  // Without the table both steps are skipped by their preflight; the metric is not recorded.
  std::filesystem::remove(item_status_db());
  // The whole database file is gone, not just its rows. Step 36 must then record nothing at all,
  // where an empty table would be a different case.
  run_step<Migration_36_SendRavazezorMetric>();
  run_step<Migration_38_EnableRavazezors>();
  EXPECT_TRUE(metrics_->metrics().empty());
  EXPECT_TRUE(file_exists(monitor_state_db()));
}

TEST_F(SyncFolderMigrationsTest, ForcingAFullCloudListingDeletesTheCloudMonitorState) {
  // The injected sleep notes each requested pause instead of waiting, which keeps the test fast
  // and makes the retries visible.
  std::vector<double> pauses;
  const ForceGatOptions options{.sleep = [&](Seconds pause) { pauses.push_back(pause.count()); }};
  {
    test_support::LogCapture capture;
    // A file that is already missing counts as success, since the aim is that no state exists at
    // the next start. Only the log message tells the two cases apart.
    EXPECT_TRUE(force_gat(options));
    EXPECT_TRUE(capture.contains(
        "A GAT will happen the next time Sync framework starts (monitor_state.db was already missing)."));
  }
  write_file(monitor_state_db(), "state");
  write_file(monitor_state_db() + "-shm", "index");
  {
    test_support::LogCapture capture;
    EXPECT_TRUE(force_gat(options));
    EXPECT_TRUE(capture.contains("A GAT will happen the next time Sync framework starts."));
    EXPECT_FALSE(file_exists(monitor_state_db()));
    EXPECT_FALSE(file_exists(monitor_state_db() + "-shm"));
  }
  // Neither success needed a second attempt, so no pause was asked for. The list is still empty
  // for the failing case that follows.
  EXPECT_TRUE(pauses.empty());

  // A folder in its place: every attempt fails with an operating-system error.
  write_file(fs::path(monitor_state_db()) / "inside", "the user's");
  test_support::LogCapture capture;
  EXPECT_FALSE(force_gat(options));
  // After two pauses of half a second the function gives up and returns false. It doesn't throw,
  // and it doesn't retry without end.
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(capture.contains("while attempting to delete MONITOR_STATE_DATABASE_FILE. The GAT will not happen."));
  // A folder is not emptied to get it out of the way, so what it contains survives the failed
  // attempts.
  EXPECT_TRUE(fs::exists(fs::path(monitor_state_db()) / "inside"));
}

// ---- The restartable walk ---------------------------------------------------------------------------

class RestartableWalkTest : public SyncFolderMigrationsTest {
 protected:
  // Adds a small tree to the fixture. With the root it has six items: the root, "a.txt", "sub",
  // "sub/b.txt", "sub/deeper" and "sub/deeper/c.txt". The counts in the tests below start from
  // these six.
  RestartableWalkTest() {
    root_ = make_sync_folder();
    write_file(root_ / "a.txt", "a");
    write_file(root_ / "sub" / "b.txt", "bb");
    write_file(root_ / "sub" / "deeper" / "c.txt", "ccc");
  }
  fs::path root_;
};

TEST_F(RestartableWalkTest, AQuietFolderIsWalkedOnceAndEveryItemHandedOutOnce) {
  const LocalOSFS local_os_fs(root_.string());
  RestartableWalkOfQuarnSync walk(local_os_fs);
  std::vector<std::string> paths;
  walk.run([&](const SyncFolderItem& item) { paths.push_back(item.path); });
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "");  // the root first
  // The order in which a folder lists its entries isn't fixed, so the paths are sorted before
  // comparing. The check that the root came first has to stand before this.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"}));
  EXPECT_EQ(walk.item_seen_count(), 6);
  EXPECT_EQ(walk.restarts(), 0);
  EXPECT_TRUE(watcher_thread_ended());
}

TEST_F(RestartableWalkTest, AFileChangedInSizeDuringTheWalkMakesItWalkAgain) {
  const LocalOSFS local_os_fs(root_.string());
  RestartableWalkOfQuarnSync walk(local_os_fs);
  std::map<std::string, int> handed_out;
  std::map<std::string, std::int64_t> sizes;
  walk.run([&](const SyncFolderItem& item) {
    // True only for the first item, which is the root. The file is thus changed before the walk
    // reaches it, and only once.
    if (handed_out.empty()) {
      EXPECT_EQ(thread_names().count("SyncDirObserver"), 1u);
      write_file(root_ / "sub" / "b.txt", "grown in size");
      // The watcher reports from its own thread. Without this wait the pass could finish before
      // the report arrives, and the number of restarts would depend on timing.
      ASSERT_TRUE(testing::wait_until([&] { return walk.change_reported(); }));
    }
    ++handed_out[item.path];
    sizes[item.path] = item.native_state->size().value_or(-1);
  });
  EXPECT_EQ(walk.restarts(), 1);
  EXPECT_EQ(walk.item_seen_count(), 6);
  // The second pass goes over the whole tree again but hands out only what the first didn't. A
  // handler can therefore count on seeing each path once, and item_seen_count stays at 6.
  for (const auto& [path, count] : handed_out) EXPECT_EQ(count, 1) << path;
  // The new text has 13 characters, where the file had 2 at the start.
  EXPECT_EQ(sizes["sub/b.txt"], 13);  // met after the change, in the first pass
  EXPECT_TRUE(watcher_thread_ended());
}

// The first pass hands out the root, which creates "new-0". The second pass meets "new-0" and
// creates "new-1", and so on until the tenth meets "new-8" and creates "new-9". That makes the
// tenth restart, where the walk ends, so "new-9" is never handed out.
TEST_F(RestartableWalkTest, AFolderThatKeepsChangingEndsTheWalkAfterTenRestarts) {
  const LocalOSFS local_os_fs(root_.string());
  RestartableWalkOfQuarnSync walk(local_os_fs);
  std::map<std::string, int> handed_out;
  int created = 0;
  walk.run([&](const SyncFolderItem& item) {
    ++handed_out[item.path];
    // The first item of each pass adds a file, which only the next pass meets.
    if (item.path.empty() || item.path.starts_with("new-")) {
      write_file(root_ / ("new-" + std::to_string(created++)), "n");
      ASSERT_TRUE(testing::wait_until([&] { return walk.change_reported(); }));
    }
  });
  EXPECT_EQ(walk.restarts(), 10);
  EXPECT_EQ(created, 10);  // ten passes, each met one new file (the first, the tree itself)
  // The six items of the tree and the nine files "new-0" to "new-8".
  EXPECT_EQ(walk.item_seen_count(), 6 + 9);
  for (const auto& [path, count] : handed_out) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(handed_out.count("new-9"), 0u);
}

// The handler's exception passes through `run` to the caller, and the watcher must end on that way
// out too. A thread left running would still be watching the folder while the fixture removes it.
TEST_F(RestartableWalkTest, TheWatcherIsStoppedWhenTheHandlerFails) {
  const LocalOSFS local_os_fs(root_.string());
  RestartableWalkOfQuarnSync walk(local_os_fs);
  EXPECT_THROW(walk.run([](const SyncFolderItem&) { throw std::runtime_error("handler failed"); }), std::runtime_error);
  EXPECT_TRUE(watcher_thread_ended());
}

TEST_F(RestartableWalkTest, OnlyTheFolderThatWasSyncedIsScanned) {
  ASSERT_TRUE(get_local_os_fs_to_scan().has_value());
  EXPECT_EQ(get_local_os_fs_to_scan()->sys_path, root_.string());

  // Replaced by another folder of the same name, removed, never stored.
  fs::rename(root_, dir_ / "home" / "moved");
  fs::create_directories(root_);
  EXPECT_FALSE(get_local_os_fs_to_scan().has_value());
  fs::remove_all(root_);
  EXPECT_FALSE(get_local_os_fs_to_scan().has_value());
  // An empty value stands for a path that was never stored. The file id is still there, but alone
  // it isn't enough.
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, PreferenceValue());
  EXPECT_FALSE(get_local_os_fs_to_scan().has_value());
}

// ---- Step 24 ----------------------------------------------------------------------------------------

// A synced sync folder and "sync.db" at the layouts of step 23's time (local_item version 4,
// quarn_item version 3, item_mapping_between_fs), each file's rows as its case says.
class RedownloadTest : public RestartableWalkTest {
 protected:
  // The defaults describe a healthy file: all three rows present, the times equal and the cloud's
  // size the same as on disk. Each case in fixture() names only what differs from that.
  struct SyncedFile {
    std::string name;
    std::string content;
    bool has_local_row = true;
    bool has_mapping = true;
    bool has_quarn_row = true;
    bool modified_locally = false;  // the stored modification time differs
    std::int64_t cloud_size = -1;   // -1: the size on disk
  };

  // Creates the three tables, then writes each file and the rows its case asks for. The file has
  // to come first, because the local row copies the times, the size and the inode from the file on
  // disk.
  void write_synced(const std::vector<SyncedFile>& files) {
    DB db(sync_db());
    for (const DBTableModel* model : {&LocalItemVersion4::table_model(), &QuarnItemVersion3::table_model(),
                                      &ItemMappingBetweenFSVersion0::table_model()}) {
      for (const std::string& statement : model->create_statements()) db.query(statement);
    }
    std::int64_t id = 10;
    for (const SyncedFile& file : files) {
      // Raised before use, so the first file gets local id 11 and cloud id "q11". The same two ids
      // tie the rows of the three tables together.
      ++id;
      const fs::path path = root_ / file.name;
      write_file(path, file.content);
      const LocalOSFS local_os_fs(root_.string());
      // Asked through the file system interface and not made up, so that an unmodified file
      // compares equal to its stored row when the step looks at it.
      const FileInfo info = local_os_fs.extended_api().get_file_info_from_path(file.name);
      const std::string quarn_id = "q" + std::to_string(id);
      if (file.has_local_row) {
        // For a locally modified file the stored time is one higher than the real one. The file
        // itself isn't touched, yet the step must take it for changed since the last sync.
        db.insert("INSERT INTO local_item (local_id, native_item_type, parent_item_id, name, content_created_at, "
                  "content_updated_at, size, is_deleted, inode, checksum) VALUES (?, 0, 0, ?, ?, ?, ?, 0, ?, NULL)",
                  {id, file.name, info.creation_time, info.modification_time + (file.modified_locally ? 1 : 0),
                   info.size, std::to_string(info.inode)});
      }
      if (file.has_mapping) {
        db.insert("INSERT INTO item_mapping_between_fs (local_id, quarn_id, quarn_item_type) VALUES (?, ?, 0)",
                  {id, quarn_id});
      }
      if (file.has_quarn_row) {
        // The checksum is built from the name, so any row the step has changed stands out at once.
        // The size is the case's cloud_size, or the length of the content when that is left at -1.
        db.insert("INSERT INTO quarn_item (quarn_id, item_type, parent_item_id, name, owner_id, checksum, size, "
                  "is_deleted) VALUES (?, 0, '0', ?, 'u1', ?, ?, 0)",
                  {quarn_id, file.name, "sha-" + file.name,
                   file.cloud_size >= 0 ? file.cloud_size : static_cast<std::int64_t>(file.content.size())});
      }
    }
    db.commit();
  }

  // quarn_item's checksums by name.
  std::map<std::string, std::string> checksums() {
    DB db(sync_db());
    std::map<std::string, std::string> result;
    for (const auto& row : db.fetch_all("SELECT name, checksum FROM quarn_item")) {
      result[row[0].as_text()] = row[1].as_text();
    }
    return result;
  }

  // Only "damaged.txt" (9 bytes on disk against 100 in the cloud) and "PHOTO2.PDF" are to be
  // marked. "fine.txt" has matching sizes, "edited.txt" was changed locally, and "photo.pdf" has a
  // denied extension, which is compared with regard to case. The last three files each lack a row
  // that the comparison needs.
  std::vector<SyncedFile> fixture() const {
    return {
        {.name = "damaged.txt", .content = "cut short", .cloud_size = 100},
        {.name = "fine.txt", .content = "whole"},
        {.name = "edited.txt", .content = "edited here", .modified_locally = true, .cloud_size = 100},
        {.name = "photo.pdf", .content = "pdf", .cloud_size = 100},
        {.name = "PHOTO2.PDF", .content = "upper-case extension", .cloud_size = 100},
        {.name = "unsynced.txt", .content = "new", .has_local_row = false, .has_mapping = false, .has_quarn_row = false},
        {.name = "unmapped.txt", .content = "lost mapping", .has_mapping = false, .cloud_size = 100},
        {.name = "no-cloud.txt", .content = "lost cloud row", .has_quarn_row = false},
    };
  }

  // Step 24 reports under the type "MIGRATION_23", one below its own number, so a search for 24
  // would find nothing.
  std::vector<AppMetric> migration_metrics() const {
    std::vector<AppMetric> found;
    for (const AppMetric& metric : metrics_->metrics()) {
      if (metric.metric_type == "MIGRATION_23") found.push_back(metric);
    }
    return found;
  }
};

// The root, the walk fixture's two folders and three files, and the eight synced files.
constexpr int kItemsInTree = 1 + 2 + 3 + 8;

// Checks the form only: 36 characters, dashes at positions 8, 13, 18 and 23, and hexadecimal
// digits everywhere else.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Unequal in both directions: a dash missing where one belongs, or a dash where a digit
    // belongs.
    if (dash != (text[i] == '-')) return false;
    // The cast is needed because std::isxdigit is undefined for negative values, which a plain
    // char may hold.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

TEST_F(RedownloadTest, FilesWhoseSizeDisagreesWithTheCloudGetANewChecksumAndAFullListingFollows) {
  write_synced(fixture());
  const std::map<std::string, std::string> before = checksums();
  std::map<std::string, std::string> previous;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run + 1);
    // Written again for each run, because each run finds damaged files and deletes the state.
    write_file(monitor_state_db(), "state");
    test_support::LogCapture capture;
    run_step<Migration_24_TriggerRedownloadOfCorruptedFiles>();
    std::map<std::string, std::string> after = checksums();
    // The damaged text file is marked, and so is the one whose extension differs in case from a
    // denied one. A run again marks them again, with other checksums.
    for (const std::string name : {"damaged.txt", "PHOTO2.PDF"}) {
      EXPECT_TRUE(is_uuid_text(after[name])) << after[name];
      // In the first run the previous value is an empty string, so the comparison says something
      // only in the second run: the step doesn't recognise its own marks, and the checksum changes
      // again.
      EXPECT_NE(after[name], previous[name]);
      EXPECT_TRUE(capture.contains("Setting checksum to " + after[name] + " for " + name + " (quarn_id=q"));
    }
    previous = after;
    std::map<std::string, std::string> expected = before;
    // The two marked files are taken out of both maps. What remains must be equal, which proves
    // that no other row was touched.
    for (const std::string name : {"damaged.txt", "PHOTO2.PDF"}) {
      after.erase(name);
      expected.erase(name);
    }
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(file_exists(monitor_state_db()));
    // This message and the next one belong to "unmapped.txt" and "no-cloud.txt". Such gaps are
    // logged and passed over, and the step goes on with the other files.
    EXPECT_TRUE(capture.contains("no item_mapping_between_fs for local_id:"));
    EXPECT_TRUE(capture.contains("no corresponding quarn_item for local_id:"));
  }
  const std::vector<AppMetric> metrics = migration_metrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].module, "migration_23");
  EXPECT_TRUE(metrics[0].is_timer);
  EXPECT_GE(metrics[0].key_values["value"].get<double>(), 0.0);
  // Folders and the root are counted as well as files, and so are the three files of the walk
  // fixture that have no rows at all.
  EXPECT_EQ(metrics[0].key_values["scanned_items"], kItemsInTree);
  EXPECT_EQ(metrics[0].key_values["scan_restarts"], 0);
  EXPECT_EQ(metrics[0].key_values["restored_items"], 2);
}

TEST_F(RedownloadTest, AFileChangedInSizeDuringTheWalkIsMetOnceAndTheWalkRestarts) {
  write_synced(fixture());
  write_file(monitor_state_db(), "state");
  // Limits the change to the first item handed out. Without it each item would rewrite the file,
  // and the number of restarts could not be foretold.
  bool changed = false;
  // The step calls this function for the items of its walk and passes the walk along, so the test
  // can change the tree at a known moment and wait for the report.
  run_step<Migration_24_TriggerRedownloadOfCorruptedFiles>(
      [&](const RestartableWalkOfQuarnSync& walk, const SyncFolderItem&) {
        if (changed) return;
        changed = true;
        write_file(root_ / "fine.txt", "now longer than the cloud's copy");
        ASSERT_TRUE(testing::wait_until([&] { return walk.change_reported(); }));
      });
  const std::vector<AppMetric> metrics = migration_metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].key_values["scan_restarts"], 1);
  EXPECT_EQ(metrics[0].key_values["scanned_items"], kItemsInTree);  // each once
  EXPECT_EQ(metrics[0].key_values["restored_items"], 2);
  // fine.txt changed locally since its last sync: its modification time no longer matches.
  EXPECT_EQ(checksums()["fine.txt"], "sha-fine.txt");
  // The restart costs nothing of the result: the files marked in the two passes together are the
  // same two as in a quiet folder.
  EXPECT_TRUE(is_uuid_text(checksums()["damaged.txt"]));
}

TEST_F(RedownloadTest, NothingIsDoneWithoutTheSyncedFolder) {
  write_synced(fixture());
  write_file(monitor_state_db(), "state");
  const std::map<std::string, std::string> before = checksums();
  // The path still leads to an existing folder, but its file id no longer matches the stored one.
  // The step must not compare a strange folder with the database, so it changes no row, keeps the
  // state file and records no metric.
  set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, os::get_file_status(root_.string()).inode + 1);
  run_step<Migration_24_TriggerRedownloadOfCorruptedFiles>();
  EXPECT_EQ(checksums(), before);
  EXPECT_TRUE(file_exists(monitor_state_db()));
  EXPECT_TRUE(migration_metrics().empty());
}

TEST_F(RedownloadTest, WithNothingDamagedTheCloudMonitorStateStays) {
  write_synced({{.name = "fine.txt", .content = "whole"}});
  write_file(monitor_state_db(), "state");
  run_step<Migration_24_TriggerRedownloadOfCorruptedFiles>();
  // A full listing is forced only when at least one checksum was changed. The metric is recorded
  // all the same, with 0 restored items.
  EXPECT_TRUE(file_exists(monitor_state_db()));
  ASSERT_EQ(migration_metrics().size(), 1u);
  EXPECT_EQ(migration_metrics()[0].key_values["restored_items"], 0);
}

TEST_F(RedownloadTest, AFailureInTheStepIsLoggedRecordedAndLeavesTheRowsAsTheyWere) {
  write_synced(fixture());
  write_file(monitor_state_db(), "state");
  const std::map<std::string, std::string> before = checksums();
  test_support::LogCapture capture;
  EXPECT_NO_THROW(run_step<Migration_24_TriggerRedownloadOfCorruptedFiles>(
      [&](const RestartableWalkOfQuarnSync&, const SyncFolderItem& item) {
        // Which files come before this one depends on the folder's listing, so the damaged file
        // may or may not have been marked by now. The rollback gives the same result in both
        // cases.
        if (item.path == "photo.pdf") throw std::runtime_error("injected failure");
      }));
  // The step catches the error itself and only logs it, so the run of migrations isn't stopped by
  // it.
  EXPECT_TRUE(capture.contains("injected failure"));
  EXPECT_EQ(checksums(), before);  // the transaction was rolled back
  // With the checksums back as they were there is nothing to fetch again, so the cloud monitor's
  // state must stay.
  EXPECT_TRUE(file_exists(monitor_state_db()));
  // The metric is recorded on the failing path too, so a failed run can still be seen in the
  // telemetry.
  ASSERT_EQ(migration_metrics().size(), 1u);
  EXPECT_TRUE(watcher_thread_ended());
}

}  // namespace
}  // namespace quarn
