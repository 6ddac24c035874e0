// The migration from the previous generation over a real "sync.db", real folders and real YAML
// files: the states reached and the alerts posted from each kind of computer, the resumption
// after a kill -9 in each state, the late steps driven by COMPLETE, and the reuse of old files.
#include "sync/gen3_migration/gen3_migration.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/sync_app_notification.h"
#include "desktop_utils/file_utils.h"
#include "sync/core/sync_content_stream.h"
#include "sync/gen3_migration/gen3_install_utils.h"
#include "sync/gen3_migration/gen3_migration_notifications.h"
#include "conf/configuration.h"
#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"
#include "gen3_fixture.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using K = PreferenceKey;
using S = Gen3MigrationState;

// A content stream the look-ups are handed and never open.
class UnopenedStream final : public SyncContentStream {
 public:
  // The look-ups have to decide from the path and SHA-1 they are given. One that opened the stream
  // would run into this exception.
  UnopenedStream()
      : SyncContentStream(
            ItemID(QuarnItemID("1", ItemType::FILE)),
            [](const ItemID&) -> StreamableObjectResult { throw std::logic_error("the look-up opened the stream"); }, 1) {}
  // The length is reported as unknown, so a look-up cannot lean on it either.
  std::optional<std::uint64_t> expected_content_length() override { return std::nullopt; }
};

// Counts the notifications a user would see and the retry request.
class Posted {
 public:
  // The handlers capture this object and count from the moment it is built, so a test chooses
  // which run it observes by where it declares its Posted.
  Posted() {
    auto& center = NotificationCenter::get_shared_instance();
    subscriptions_.push_back(center.subscribe<Gen3MigrationStartedNotification>(
        "test", [this](const Gen3MigrationStartedNotification&) { ++started; }));
    subscriptions_.push_back(center.subscribe<Gen3MigrationResumedNotification>(
        "test", [this](const Gen3MigrationResumedNotification&) { ++resumed; }));
    subscriptions_.push_back(center.subscribe<Gen3MigrationFinishedNotification>(
        "test", [this](const Gen3MigrationFinishedNotification& n) { finished.push_back(n); }));
    subscriptions_.push_back(center.subscribe<ProblemFilesRetryAllNotification>(
        "test", [this](const ProblemFilesRetryAllNotification&) { ++retries; }));
  }
  // The notification center is shared and outlives this object. Without the unsubscribe, a later
  // notification would call a handler whose counters are gone.
  ~Posted() {
    for (const auto& subscription : subscriptions_) NotificationCenter::get_shared_instance().unsubscribe("test", subscription);
  }
  int started = 0;
  int resumed = 0;
  int retries = 0;
  std::vector<Gen3MigrationFinishedNotification> finished;

 private:
  std::vector<Subscription> subscriptions_;
};

class Gen3MigrationTest : public test_support::Gen3Test {
 protected:
  Gen3MigrationTest() {
    // Stands in for the built-in uninstaller: it reports success and deletes nothing, so the old
    // application data stays on disk for the tests that run the migration again.
    Gen3InstallUtils::set_uninstaller([] { return true; });
  }
  ~Gen3MigrationTest() override { Gen3InstallUtils::set_uninstaller(nullptr); }

  // Builds a new migration over the current shared preferences. Calling it again, after
  // reset_shared_instance() where memory must not help, plays a restart of the application.
  std::shared_ptr<Gen3Migration> make() { return std::make_shared<Gen3Migration>(PreferencesManager::get_shared_instance()); }
  static S stored_state() {
    // With nothing stored yet the state reads as 1, the number the kill test below also starts
    // from.
    return static_cast<S>(get_preference(K::GEN3_MIGRATION_STATE).int64().value_or(1));
  }
  static void sign_in(const std::string& user_id) {
    set_preference(K::USER_ID, PreferenceValue(user_id));
    set_preference(K::USER_IS_CURRENTLY_LOGGED_IN, PreferenceValue(true));
  }
  static void post_status(std::string_view status) {
    // The table of a signed-in client whose only flag is the status posted.
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
    detail.set_flag(status, true);
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
  }
  // The first file create asks the cache, then the first sync completes.
  static void first_sync_completes(Gen3Migration& migration) {
    // The order matters: a COMPLETE that arrives before the cache was asked for does not start the
    // late steps, and the state would stay MIGRATING_FILES.
    migration.get_local_tree_content_cache();
    post_status(SyncAppStatusValue::COMPLETE);
    // The late steps may still be running when the notification returns, so wait for them, for 30
    // seconds at most. A failed ASSERT leaves this helper but not the calling test, which goes on
    // to its own checks.
    ASSERT_TRUE(migration.wait_for_late_steps(Seconds(30)));
  }
};

TEST_F(Gen3MigrationTest, WithoutAPreviousGenerationItWaitsForTheSignInThenCompletesInOneRun) {
  Posted posted;
  auto migration = make();
  migration->migrate_if_needed("StartSync");
  // The run stops here because nobody is signed in. The state is stored, and the second call on
  // the same object goes on from it.
  EXPECT_EQ(stored_state(), S::WAIT_FOR_USER_TO_LOG_IN);
  EXPECT_TRUE(migration->is_migrating());
  sign_in("42");
  migration->migrate_if_needed("StartSync");
  EXPECT_EQ(stored_state(), S::MIGRATION_IS_COMPLETE);
  // With no old files to reuse, the run needs neither a cache request nor a COMPLETE status to
  // finish. The retry is still requested once, while the started, resumed and finished alerts stay
  // silent.
  EXPECT_EQ(posted.retries, 1);
  EXPECT_EQ(posted.started + posted.resumed, 0);
  EXPECT_TRUE(posted.finished.empty());
  EXPECT_EQ(migration->get_local_tree_content_cache(), nullptr);
}

// (user id matches, this generation already ran, previous generation present) -> outcome.
TEST_F(Gen3MigrationTest, TheStatesReachedAndTheAlertsByKindOfComputer) {
  struct Case {
    bool user_matches;
    bool gen4_already_ran;
    bool gen3_present;
    S state_after_start_sync;
    bool reuses_files;
  };
  // Reuse needs all three conditions: the same user, no earlier run of this generation, and a
  // previous installation. Changing any one of them, as rows two to four do, ends the run at
  // completion without a cache.
  const std::vector<Case> cases = {
      {true, false, true, S::MIGRATING_FILES, true},
      {false, false, true, S::MIGRATION_IS_COMPLETE, false},   // UserIDMismatch
      {true, true, true, S::MIGRATION_IS_COMPLETE, false},     // Gen4AlreadyRun
      {true, false, false, S::MIGRATION_IS_COMPLETE, false},   // no previous user: a mismatch
      {false, true, false, S::MIGRATION_IS_COMPLETE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.user_matches << c.gen4_already_ran << c.gen3_present);
    PreferencesManager::reset_shared_instance();
    fs::remove_all(home_);
    fs::create_directories(documents());
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    test_support::close_all_db_families();
    fs::remove_all(home_ / ".local");
    if (c.gen3_present) {
      write_gen3_installation("42");
      write_file(gen3_folder() / "docs" / "a.txt", "alpha");
    }
    // A stored sync folder path is the sign that this generation already ran; the folder itself is
    // not created here.
    if (c.gen4_already_ran) set_preference(K::SYNC_DIRECTORY_PATH, PreferenceValue((home_ / "Quarn Sync").string()));
    // The installation above names user 42, so signing in as 77 gives the mismatch.
    sign_in(c.user_matches ? "42" : "77");
    Posted posted;
    auto migration = make();
    migration->migrate_if_needed("StartSync");
    EXPECT_EQ(stored_state(), c.state_after_start_sync);
    const auto cache = migration->get_local_tree_content_cache();
    EXPECT_EQ(cache != nullptr, c.reuses_files);
    EXPECT_EQ(posted.started, c.reuses_files ? 1 : 0);
    if (c.gen3_present) {
      // The old folder went to its backup name either way.
      EXPECT_FALSE(fs::exists(gen3_folder()));
      EXPECT_TRUE(fs::exists(backup_folder() / "docs" / "a.txt"));
    }
    if (c.reuses_files) {
      // Nothing took docs/a.txt out of the backup, so the clean-up keeps it. That is why the
      // finished alert below reports leftovers and names the folder, by its last path component
      // and not its full path.
      first_sync_completes(*migration);
      EXPECT_EQ(stored_state(), S::MIGRATION_IS_COMPLETE);
      ASSERT_EQ(posted.finished.size(), 1u);
      EXPECT_TRUE(posted.finished[0].has_leftovers());
      EXPECT_EQ(posted.finished[0].remaining_folder_name(), "Quarn Files Backup (not synced)");
    } else {
      EXPECT_TRUE(posted.finished.empty());
    }
    // One retry request is expected whichever way the run went, and the copied user id must be
    // gone in each case.
    EXPECT_EQ(posted.retries, 1);
    EXPECT_EQ(get_preference(K::GEN3_USER_ID).text(), std::nullopt);
  }
}

TEST_F(Gen3MigrationTest, CompleteBeforeAnyCreateLeavesTheMigrationInTheFilesState) {
  write_gen3_installation("42");
  sign_in("42");
  Posted posted;
  auto migration = make();
  migration->migrate_if_needed("StartSync");
  ASSERT_EQ(stored_state(), S::MIGRATING_FILES);
  // No file create has asked for the cache yet, so this COMPLETE says nothing about the old files
  // having been used. Finishing now would clean the backup before the first create could look in
  // it.
  post_status(SyncAppStatusValue::COMPLETE);
  // With no late steps started, the wait still returns true, so a true result alone does not mean
  // that the migration finished.
  EXPECT_TRUE(migration->wait_for_late_steps(Seconds(30)));
  EXPECT_EQ(stored_state(), S::MIGRATING_FILES);
  EXPECT_EQ(posted.retries, 0);
  // A status other than COMPLETE after the first create changes nothing either.
  migration->get_local_tree_content_cache();
  // The cache has been asked for by now, so the kind of status is the one thing left that holds
  // the migration back.
  post_status(SyncAppStatusValue::IN_PROGRESS);
  EXPECT_EQ(stored_state(), S::MIGRATING_FILES);
}

TEST_F(Gen3MigrationTest, ARestartInTheFilesStateBuildsTheCacheAgainAndShowsTheResumedAlert) {
  write_gen3_installation("42");
  write_file(gen3_folder() / "a.txt", "alpha");
  sign_in("42");
  // The temporary migration is gone at the end of this statement. With the preferences reset
  // below, the second run has just "sync.db" and the folders to go by.
  make()->migrate_if_needed("StartSync");
  ASSERT_EQ(stored_state(), S::MIGRATING_FILES);
  PreferencesManager::reset_shared_instance();

  // Declared after the first run, so its started alert is not counted and the checks see the
  // restart alone.
  Posted posted;
  auto migration = make();
  migration->migrate_if_needed("StartSync");
  EXPECT_EQ(stored_state(), S::MIGRATING_FILES);
  const auto cache = migration->get_local_tree_content_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(posted.resumed, 1);
  EXPECT_EQ(posted.started, 0);
  // The first run already moved the folder to its backup name, so the rebuilt cache has to index
  // the backup. The look-up path is relative to that root.
  EXPECT_EQ(cache->get_content_sys_path("a.txt", data_sha1("alpha")).sys_path, (backup_folder() / "a.txt").string());
}

TEST_F(Gen3MigrationTest, ReusedFilesAreCountedAndReportedAndTheBackupIsCleaned) {
  write_gen3_installation("42");
  write_file(gen3_folder() / "same" / "a.txt", "alpha");
  write_file(gen3_folder() / "moved" / "b.txt", "beta");
  write_file(gen3_folder() / "Thumbs.db", "litter");
  sign_in("42");
  Posted posted;
  auto migration = make();
  migration->migrate_if_needed("StartSync");
  // The migration does not count postponed files itself; it asks this source, and the 3 comes back
  // in the metric checked at the end.
  migration->set_postponed_file_count_source([] { return 3; });
  UnopenedStream stream;
  // Kept across the whole test: the same object answers true now and false after the late steps,
  // so it follows the state and is not a snapshot.
  auto content_cache = migration->local_content_cache();
  EXPECT_TRUE(content_cache->is_migrating());
  const auto same = migration->get_item_from_content_cache("same/a.txt", data_sha1("alpha"), stream);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->sys_path, (backup_folder() / "same" / "a.txt").string());
  // There is no elsewhere/b.txt in the old folder. The file is found at moved/b.txt, by its
  // contents and not by its path.
  const auto by_name = migration->get_item_from_content_cache("elsewhere/b.txt", data_sha1("beta"), stream);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->sys_path, (backup_folder() / "moved" / "b.txt").string());
  // The contents of b.txt asked for under the name c.txt give nothing, so an equal SHA-1 is not
  // enough here.
  EXPECT_FALSE(migration->get_item_from_content_cache("c.txt", data_sha1("beta"), stream).has_value());
  // The look-up of same/a.txt raises the first counter, the one of elsewhere/b.txt the second, and
  // the miss neither: 1 + 1 = 2 migrated files.
  EXPECT_EQ(migration->file_name_sha1_match_count(), 1);
  EXPECT_EQ(migration->sha1_match_only_count(), 1);
  EXPECT_EQ(migration->migrated_file_count(), 2);

  // The engine moved the two files into the sync folder.
  fs::remove(backup_folder() / "same" / "a.txt");
  fs::remove(backup_folder() / "moved" / "b.txt");
  post_status(SyncAppStatusValue::COMPLETE);
  ASSERT_TRUE(migration->wait_for_late_steps(Seconds(30)));
  EXPECT_EQ(stored_state(), S::MIGRATION_IS_COMPLETE);
  EXPECT_FALSE(content_cache->is_migrating());
  EXPECT_FALSE(fs::exists(backup_folder()));
  ASSERT_EQ(posted.finished.size(), 1u);
  EXPECT_FALSE(posted.finished[0].has_leftovers());
  const auto metric = metrics_named("GEN3_MIGRATION_FILENAME_SHA1_MATCH");
  ASSERT_EQ(metric.size(), 1u);
  EXPECT_EQ(metric[0].key_values["migrated_file_count"], 2);
  EXPECT_EQ(metric[0].key_values["postponed_file_count"], 3);
}

// Creates without a cached copy wait only while the cache exists and the retry is still to come:
// a run stopped before the files step (no sign-in yet, a failed step) has nobody to retry them.
TEST_F(Gen3MigrationTest, CreatesWaitFromTheFilesStateUntilTheRetryIsRequested) {
  for (std::int64_t state = 1; state <= 13; ++state) {
    SCOPED_TRACE(state);
    // The state is written straight into the preferences and no run is started, so the answers
    // below come from the stored number alone.
    set_preference(K::GEN3_MIGRATION_STATE, PreferenceValue(state));
    auto migration = make();
    // State 7 is MIGRATING_FILES. Creates therefore wait in states 7 to 10 and no longer from 11
    // on, while is_migrating() of the migration itself stays true up to 12.
    EXPECT_EQ(migration->local_content_cache()->is_migrating(), state >= 7 && state < 11);
    EXPECT_EQ(migration->is_migrating(), state != 13);
  }
}

TEST_F(Gen3MigrationTest, AUserFileNamingTheHomeFolderChangesNothing) {
  // The user id matches and the read-me is present, so this would pass for a real old folder. What
  // has to stop it is that the path is the home folder.
  write_user_file("SyncRootPath: " + home_.string() + "\nUserID: 42\nUserEmail: ann@example.com\n");
  write_file(home_ / "Quarn Sync ReadMe.pdf", "read me");
  write_file(home_ / "thumbs.db", "x");
  write_file(home_ / "notes.txt", "mine");
  sign_in("42");
  auto migration = make();
  migration->migrate_if_needed("StartSync");
  // No cache means that no file of the home folder can be offered for reuse and moved away.
  EXPECT_EQ(migration->get_local_tree_content_cache(), nullptr);
  // Posted all the same, so that a clean-up left to the late steps would have its chance to do
  // damage before the checks.
  post_status(SyncAppStatusValue::COMPLETE);
  ASSERT_TRUE(migration->wait_for_late_steps(Seconds(30)));
  EXPECT_TRUE(fs::exists(home_ / "Quarn Sync ReadMe.pdf"));
  EXPECT_TRUE(fs::exists(home_ / "thumbs.db"));
  EXPECT_EQ(read_file(home_ / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(home_.parent_path() / "Quarn Files Backup (not synced)"));
}

TEST_F(Gen3MigrationTest, AfterCompletionAReinstalledGen3IsOnlyUninstalled) {
  sign_in("42");
  make()->migrate_if_needed("StartSync");
  ASSERT_EQ(stored_state(), S::MIGRATION_IS_COMPLETE);
  const fs::path marker = home_ / "gen3-installed";
  write_file(marker, "");
  ScopedConfigurationOverride setting("gen3.installed_marker_path", ConfigValue(marker.string()));
  auto migration = make();
  // Completion does not end the interest in the old application: a marker that appears later makes
  // an uninstall pending again.
  EXPECT_TRUE(migration->is_gen3_uninstallation_pending());
  migration->migrate_if_needed("StartSync");
  const auto uninstalls = metrics_named("GEN3_UNINSTALL");
  ASSERT_FALSE(uninstalls.empty());
  // The sink still holds the metrics of the first run, so the last uninstall is the one that
  // belongs to this run.
  EXPECT_EQ(uninstalls.back().extra_tags.at("reason"), "Gen3Reinstalled");
  EXPECT_TRUE(metrics_named("GEN3_MIGRATE_IF_NEEDED").size() == 1u);  // only the first run's
  EXPECT_EQ(stored_state(), S::MIGRATION_IS_COMPLETE);
}

// A kill -9 right after each state is stored: the next run enters that state again.
TEST_F(Gen3MigrationTest, AKillInEachStateResumesAtThatState) {
  // The child forks from this test's own state (its folders); the style of the other tests is kept.
  struct FastDeathTests {
    FastDeathTests() : previous(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "fast"); }
    // The style is a global of the test process. Restoring it in a destructor also covers an
    // ASSERT that leaves the test early.
    ~FastDeathTests() { GTEST_FLAG_SET(death_test_style, previous); }
    std::string previous;
  } fast;
  write_gen3_installation("42");
  sign_in("42");
  for (std::int64_t kill_in = 1; kill_in <= 7; ++kill_in) {
    SCOPED_TRACE(kill_in);
    PreferencesManager::reset_shared_instance();
    set_preference(K::GEN3_MIGRATION_STATE, PreferenceValue(std::int64_t{1}));
    // From the second pass on, the previous pass has already renamed the folder. Put it back and
    // clear the stored path, so that each pass starts with the installation in its original place.
    if (!fs::exists(gen3_folder())) {
      fs::rename(backup_folder(), gen3_folder());
      set_preference(K::GEN3_FOLDER_PATH, PreferenceValue());
    }
    // Close the database before the fork: an SQLite connection must not be carried into a child
    // process.
    PreferencesManager::get_shared_instance().close();
    // SIGKILL cannot be caught, so no destructor runs in the child and just what was already
    // committed survives. If the kill did not happen, the child would reach exit(0) and the
    // expected signal would be missing.
    EXPECT_EXIT(
        {
          // Killed when the next state is entered: this one is stored and its step ran.
          class Killer final : public AppMetricSink {
           public:
            explicit Killer(std::int64_t step) : step_(step) {}
            void record_app_metric(const AppMetric& metric) override {
              // With kill_in = 3 the child dies on the metric for step 4. The parent then has to
              // find 3 stored, which holds because the metric is recorded before the new state is
              // saved. For 7 no step 8 follows in this run, so the child kills itself after the
              // call returns.
              if (metric.metric_type == "GEN3_MIGRATION_STEP_ENTERED" && metric.key_values["step"] == step_ + 1) {
                ::raise(SIGKILL);
              }
            }
            std::int64_t step_;
          };
          set_app_metric_sink(std::make_shared<Killer>(kill_in));
          make()->migrate_if_needed("StartSync");
          if (kill_in == 7) ::raise(SIGKILL);  // the files step stops the run: killed while waiting
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The parent has to read what the child committed, not values it held before the fork.
    PreferencesManager::reset_shared_instance();
    EXPECT_EQ(stored_state(), static_cast<S>(kill_in));
    // A new sink per pass, so that the first entry below is the first step of the resumed run and
    // not one from an earlier pass.
    metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(metrics_);
    make()->migrate_if_needed("StartSync");
    const auto entered = metrics_named("GEN3_MIGRATION_STEP_ENTERED");
    ASSERT_FALSE(entered.empty());
    // The interrupted state is entered again, not skipped, so a step has to bear being run twice.
    EXPECT_EQ(entered.front().key_values["step"], kill_in);
    EXPECT_EQ(stored_state(), S::MIGRATING_FILES);
    // The folder must sit under the first backup name whether the kill came before or after the
    // rename. A repeated step that renamed it again would have moved it on to another name.
    EXPECT_TRUE(fs::exists(backup_folder() / "Quarn Sync ReadMe.pdf"));
  }
}

}  // namespace
}  // namespace quarn
