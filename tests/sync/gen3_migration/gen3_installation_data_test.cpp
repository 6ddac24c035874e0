// The previous generation's installation data against real folders, a real "sync.db" and real
// YAML files: the user file's values, the state's persistence, the backup rename, the clean-up,
// the installation marker and the removal of the old application data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/file_utils.h"
#include "platform/file_manager/file_manager.h"
#include "sync/gen3_migration/gen3_file_manager.h"
#include "sync/gen3_migration/gen3_install_utils.h"
#include "sync/gen3_migration/gen3_preferences.h"
#include "sync/gen3_migration/gen3_root_folder.h"
#include "gen3_fixture.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using K = PreferenceKey;

class Gen3InstallationDataTest : public test_support::Gen3Test {
 protected:
  // An absent preference reads as std::nullopt, so a single comparison tells a copied value from
  // one that was never stored or has been removed.
  std::optional<std::string> text(PreferenceKey key) { return get_preference(key).text(); }
};

TEST_F(Gen3InstallationDataTest, UserFileValuesAreCopiedAsTheirText) {
  struct Case {
    std::string yaml_value;
    std::optional<std::string> stored;
  };
  // Unquoted integers are resolved by the YAML 1.1 rules before they become text: 0x1F is 16 + 15
  // = 31, 012 is octal, 8 + 2 = 10, and 1_000 loses its underscore. Quotes or a !!str tag keep the
  // characters as written, so '007' keeps its zeros and 0x10 is not turned into 16. Neighbouring
  // cases expect different texts, so a value left over from the case before would fail.
  const std::vector<Case> cases = {
      {"12345", "12345"},      {"0x1F", "31"},          {"012", "10"},         {"1_000", "1000"},
      {"\"12345\"", "12345"},  {"'007'", "007"},        {"!!str 0x10", "0x10"}, {"-5", "-5"},
      {"ann", "ann"},          {"12.5", "12.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml_value);
    write_user_file("UserID: " + c.yaml_value + "\n");
    // The object is built after the file is written, so the result cannot come from a document
    // read for an earlier case.
    Gen3Preferences preferences;
    preferences.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID);
    EXPECT_EQ(text(K::GEN3_USER_ID), c.stored);
  }
}

TEST_F(Gen3InstallationDataTest, MissingUserFileOrFolderStoresNothing) {
  Gen3Preferences without_folder;
  without_folder.migrate_preference(Gen3PreferenceKey::GEN3_LOGIN_NAME, K::GEN3_LOGIN_NAME);
  EXPECT_EQ(text(K::GEN3_LOGIN_NAME), std::nullopt);

  // The first object ran with no application data folder at all; this one finds the folder but no
  // user file in it. Both count as "no previous user": nothing is thrown and nothing is stored.
  fs::create_directories(gen3_app_data());
  Gen3Preferences without_file;
  without_file.migrate_preference(Gen3PreferenceKey::GEN3_LOGIN_NAME, K::GEN3_LOGIN_NAME);
  EXPECT_EQ(text(K::GEN3_LOGIN_NAME), std::nullopt);
}

TEST_F(Gen3InstallationDataTest, BadDocumentsAreRefusedAndStoreNothing) {
  const std::vector<std::string> documents = {
      "UserID: !!python/object/apply:os.system [\"touch pwned\"]\n",  // a foreign tag
      "UserID: [1, 2]\n",                                            // not a plain value
      "- just\n- a list\n",                                          // not a map
      "UserID: [unclosed\n",                                         // not YAML
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    write_user_file(document);
    Gen3Preferences preferences;
    // Expecting std::exception accepts any derived type. The test fixes that the document is
    // refused, not which error reports it.
    EXPECT_THROW(preferences.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID), std::exception);
    // The refusal has to come before the write to the preferences, or half-read data would stay
    // behind for the next run.
    EXPECT_EQ(text(K::GEN3_USER_ID), std::nullopt);
  }
  // The path is relative, so this looks in the working directory, where the command in the tag
  // would have left its file had loading the document run it.
  EXPECT_FALSE(fs::exists("pwned"));

  // A readable map that lacks the requested key is an error, unlike a missing file, which is
  // passed over quietly.
  write_user_file("UserEmail: ann@example.com\n");
  Gen3Preferences missing_key;
  EXPECT_THROW(missing_key.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID), KeyError);
}

TEST_F(Gen3InstallationDataTest, AUserFileThatIsALinkOrTooLargeIsNotRead) {
  fs::create_directories(gen3_app_data());
  // The link's target is a valid user file. If the link were followed, "7" would be stored, so an
  // absent value shows that it was not.
  write_file(home_ / "elsewhere.yaml", "UserID: 7\n");
  fs::create_symlink(home_ / "elsewhere.yaml", gen3_app_data() / "Gen3LastUser.YAML");
  Gen3Preferences through_link;
  through_link.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID);
  EXPECT_EQ(text(K::GEN3_USER_ID), std::nullopt);

  // The link has to go first: opening the path for writing would follow it, fill elsewhere.yaml
  // and leave the user file a link.
  fs::remove(gen3_app_data() / "Gen3LastUser.YAML");
  // The padding sits in a YAML comment, so the document stays valid and still names a user. Its
  // size alone is the reason for the refusal: the padding equals the limit and the rest adds 13
  // bytes.
  write_user_file("UserID: 7\n# " + std::string(Gen3Preferences::kMaxFileSize, 'x') + "\n");
  Gen3Preferences too_large;
  EXPECT_THROW(too_large.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID),
               Gen3PreferencesFormatError);
}

TEST_F(Gen3InstallationDataTest, TheStateIsStoredInSyncDbAndReadBackByANewObject) {
  {
    Gen3Preferences preferences;
    EXPECT_EQ(preferences.get_migration_state(), Gen3MigrationState::BASE_STATE);
    preferences.persist_migration_state(Gen3MigrationState::MIGRATING_FILES);
  }
  // Dropping the shared instance makes the next read come from "sync.db" and not from an object
  // that still holds the value in memory.
  PreferencesManager::reset_shared_instance();
  Gen3Preferences reopened;
  EXPECT_EQ(reopened.get_migration_state(), Gen3MigrationState::MIGRATING_FILES);
}

TEST_F(Gen3InstallationDataTest, CleanupPreferencesRemovesTheCopiedValues) {
  write_gen3_installation("42");
  Gen3Preferences preferences;
  preferences.migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, K::GEN3_USER_ID);
  preferences.migrate_preference(Gen3PreferenceKey::GEN3_LOGIN_NAME, K::GEN3_LOGIN_NAME);
  preferences.migrate_preference(Gen3PreferenceKey::GEN3_FOLDER_PATH, K::GEN3_FOLDER_PATH);
  // Checked before the clean-up, so that the absent values below are the result of a removal and
  // not of a copy that stored nothing.
  EXPECT_EQ(text(K::GEN3_FOLDER_PATH), gen3_folder().string());
  preferences.cleanup_preferences();
  for (const PreferenceKey key : {K::GEN3_USER_ID, K::GEN3_LOGIN_NAME, K::GEN3_FOLDER_PATH}) {
    EXPECT_EQ(text(key), std::nullopt) << enum_name(key);
  }
}

TEST_F(Gen3InstallationDataTest, FolderInRootPathDefault) {
  // The default place is inside the documents folder, which the fixture's user-dirs.dirs sets to
  // ~/Documents. The same folder name directly under the home folder does not count, and a
  // relative path is refused with ValueError instead of being resolved against the working
  // directory.
  EXPECT_TRUE(Gen3Preferences::is_folder_in_root_path_default(gen3_folder().string()));
  EXPECT_FALSE(Gen3Preferences::is_folder_in_root_path_default((home_ / "My Quarn Files").string()));
  EXPECT_THROW(Gen3Preferences::is_folder_in_root_path_default("My Quarn Files"), ValueError);
}

TEST_F(Gen3InstallationDataTest, BackupRenameTakesTheFirstFreeName) {
  write_gen3_installation();
  write_file(gen3_folder() / "a.txt", "a");
  // Takes the first backup name with an empty folder. That is the delicate case, because a POSIX
  // rename may silently replace an empty directory; the name has to be skipped and "(not synced
  // 2)" used.
  fs::create_directories(backup_folder());
  set_preference(K::GEN3_FOLDER_PATH, PreferenceValue(gen3_folder().string()));
  // No path is passed, so the folder has to come from the preference set just above.
  Gen3RootFolder root;
  root.rename_root_to_append_backup();
  EXPECT_FALSE(fs::exists(gen3_folder()));
  EXPECT_EQ(read_file(backup_folder("2") / "a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(backup_folder()));
  // The stored path and the object's own path both follow the rename. Later steps, also those
  // after a restart, would otherwise look for the old name.
  EXPECT_EQ(text(K::GEN3_FOLDER_PATH), backup_folder("2").string());
  EXPECT_EQ(root.root_sys_path(), backup_folder("2").string());
}

// Folders the user file may name that must never be renamed or cleaned.
TEST_F(Gen3InstallationDataTest, GuardedFoldersAreNeitherRenamedNorCleaned) {
  // The home folder, our own data folder and "Holder" all get the read-me, so their refusal cannot
  // be explained by a missing marker. "Unmarked" covers the opposite case: litter but no read-me.
  write_file(home_ / "Quarn Sync ReadMe.pdf", "read me");
  write_file(home_ / "Thumbs.db", "x");
  const fs::path ours = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true).value();
  write_file(fs::path(ours) / "Quarn Sync ReadMe.pdf", "read me");
  const fs::path holding_sync_root = documents() / "Holder";
  write_file(holding_sync_root / "Quarn Sync ReadMe.pdf", "read me");
  fs::create_directories(holding_sync_root / "Quarn Sync");
  // With the current sync folder inside "Holder", renaming "Holder" would move the live sync
  // folder away from its stored path.
  set_preference(K::SYNC_DIRECTORY_PATH, PreferenceValue((holding_sync_root / "Quarn Sync").string()));
  const fs::path unmarked = documents() / "Unmarked";
  write_file(unmarked / "desktop.ini", "x");
  const fs::path link = documents() / "Link";
  write_gen3_installation();
  fs::create_directory_symlink(gen3_folder(), link);
  write_file(documents() / "plain file", "x");

  for (const fs::path& folder : {home_, fs::path(ours), holding_sync_root, unmarked, link, documents(),
                                 documents() / "plain file", fs::path("/"), fs::path("/etc")}) {
    SCOPED_TRACE(folder.string());
    // Set again on each pass because a refused folder is also forgotten: the last check of the
    // loop expects the preference to be empty.
    set_preference(K::GEN3_FOLDER_PATH, PreferenceValue(folder.string()));
    Gen3RootFolder(folder.string()).cleanup();
    Gen3RootFolder root;
    root.rename_root_to_append_backup();
    // symlink_status looks at the link itself. Plain exists(path) would follow "Link" and report
    // on its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder)));
    EXPECT_FALSE(fs::exists(backup_folder()));
    // A backup of the home folder made beside it would land here, outside the documents folder
    // checked above.
    EXPECT_FALSE(fs::exists(home_.parent_path() / "Quarn Files Backup (not synced)"));
    EXPECT_EQ(text(K::GEN3_FOLDER_PATH), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(home_ / "Thumbs.db"));
  EXPECT_TRUE(fs::exists(unmarked / "desktop.ini"));
  // This folder is the target of "Link". Cleaning through the link would have deleted its read-me.
  EXPECT_TRUE(fs::exists(gen3_folder() / "Quarn Sync ReadMe.pdf"));
  EXPECT_TRUE(fs::exists(fs::path(ours) / "Quarn Sync ReadMe.pdf"));
}

TEST_F(Gen3InstallationDataTest, CleanupOfOnlyLitterRemovesTheWholeTree) {
  // The spellings differ in case from the usual ones, so the clean-up has to compare these names
  // without regard to case.
  write_file(backup_folder() / "Quarn Sync ReadMe.PDF", "read me");
  write_file(backup_folder() / "THUMBS.db", "x");
  write_file(backup_folder() / "sub" / "Desktop.INI", "x");
  // A directory can be removed once it is empty, so "deeper" has to go before "empty", and both
  // before the root.
  fs::create_directories(backup_folder() / "empty" / "deeper");
  Gen3RootFolder root(backup_folder().string());
  root.cleanup();
  EXPECT_FALSE(fs::exists(backup_folder()));
  // Three files disappear with the tree but the count is 2, so this number is not the total of
  // deleted files.
  EXPECT_EQ(root.ignored_items_removed().size(), 2u);
  EXPECT_TRUE(root.leftover_files().empty());
  EXPECT_TRUE(root.leftover_folders().empty());
  const auto recorded = metrics_named("GEN3_FOLDER_CLEANUP");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].key_values["ignored_items_count"], 2);
  EXPECT_EQ(recorded[0].key_values["leftover_files_count"], 0);
}

TEST_F(Gen3InstallationDataTest, CleanupKeepsTheUsersFilesAndLinksTargets) {
  write_file(backup_folder() / "keep" / "report.doc", "report");
  write_file(backup_folder() / "keep" / "thumbs.db", "x");
  write_file(home_ / "outside" / "thumbs.db", "outside");
  // The target holds a thumbs.db of its own. A walk that went through the link would delete a file
  // outside the backup.
  fs::create_directory_symlink(home_ / "outside", backup_folder() / "linked");
  Gen3RootFolder root(backup_folder().string());
  root.cleanup();
  EXPECT_EQ(read_file(backup_folder() / "keep" / "report.doc"), "report");
  EXPECT_FALSE(fs::exists(backup_folder() / "keep" / "thumbs.db"));
  EXPECT_EQ(read_file(home_ / "outside" / "thumbs.db"), "outside");
  ASSERT_EQ(root.leftover_files().size(), 2u);  // the document and the link
  // A regular file is listed with the SHA-1 of its bytes. The link is listed as a file too, but
  // with an empty digest, and its target is left alone.
  for (const auto& [path, sha1] : root.leftover_files()) {
    if (path.ends_with("report.doc")) {
      EXPECT_EQ(sha1, data_sha1("report"));
    } else {
      EXPECT_TRUE(path.ends_with("linked")) << path;
      EXPECT_EQ(sha1, "");
    }
  }
  EXPECT_EQ(root.leftover_folders().size(), 2u);  // "keep" and the backup itself
}

TEST_F(Gen3InstallationDataTest, InstalledMarkerIsAbsentByDefault) {
  EXPECT_FALSE(Gen3InstallUtils::is_installed());
  const fs::path marker = home_ / "gen3-installed";
  // A configured path is not enough: the answer stays false until the file exists, and then an
  // empty file will do.
  ScopedConfigurationOverride setting("gen3.installed_marker_path", ConfigValue(marker.string()));
  EXPECT_FALSE(Gen3InstallUtils::is_installed());
  write_file(marker, "");
  EXPECT_TRUE(Gen3InstallUtils::is_installed());
}

TEST_F(Gen3InstallationDataTest, UninstallRecordsItsOutcome) {
  for (const bool outcome : {true, false}) {
    // The outcome is handed back to the caller and also recorded, so a failed uninstall leaves a
    // metric as well.
    Gen3InstallUtils::set_uninstaller([outcome] { return outcome; });
    EXPECT_EQ(Gen3InstallUtils::uninstall("Gen3Migration"), outcome);
  }
  // The uninstaller is static and would outlive this test; nullptr brings back the built-in one
  // that the next test runs.
  Gen3InstallUtils::set_uninstaller(nullptr);
  const auto recorded = metrics_named("GEN3_UNINSTALL");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].extra_tags.at("succeeded"), "True");
  EXPECT_EQ(recorded[1].extra_tags.at("succeeded"), "False");
  EXPECT_EQ(recorded[1].extra_tags.at("reason"), "Gen3Migration");
}

TEST_F(Gen3InstallationDataTest, DefaultUninstallerRemovesOnlyTheOldApplicationData) {
  write_gen3_installation();
  write_file(gen3_app_data() / "cache" / "x", "x");
  EXPECT_TRUE(Gen3InstallUtils::uninstall());
  EXPECT_FALSE(fs::exists(gen3_app_data()));
  EXPECT_TRUE(fs::exists(gen3_folder() / "Quarn Sync ReadMe.pdf"));

  // A marker says it is installed, and there is no installer to run here: the uninstall fails.
  const fs::path marker = home_ / "gen3-installed";
  write_file(marker, "");
  ScopedConfigurationOverride setting("gen3.installed_marker_path", ConfigValue(marker.string()));
  EXPECT_FALSE(Gen3InstallUtils::uninstall());
}

TEST_F(Gen3InstallationDataTest, OldApplicationDataThatIsOursIsNeverRemoved) {
  // The environment points both generations at one folder: ours is ~/.config/Quarn Sync too.
  test_support::ScopedEnvironmentVariable same_data("XDG_DATA_HOME", (home_ / ".config").string());
  const fs::path ours = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true).value();
  // An ASSERT, because if the two folders differed the checks below would pass without proving
  // anything.
  ASSERT_EQ(fs::path(ours), gen3_app_data());
  write_user_file("UserID: 42\n");
  write_file(gen3_app_data() / "sync.db.keep", "ours");
  // Leaving our own folder in place still counts as success, so the caller does not see a failure.
  EXPECT_TRUE(Gen3InstallUtils::uninstall());
  EXPECT_EQ(read_file(gen3_app_data() / "sync.db.keep"), "ours");

  // And a folder without the previous generation's user file is not its data either.
  test_support::ScopedEnvironmentVariable other_data("XDG_DATA_HOME", (home_ / "data").string());
  // Our data now lives in another folder, so the shared-folder rule no longer protects this one.
  // With the user file gone, its absence is what has to stop the removal.
  fs::remove(gen3_app_data() / "Gen3LastUser.YAML");
  EXPECT_TRUE(Gen3InstallUtils::uninstall());
  EXPECT_EQ(read_file(gen3_app_data() / "sync.db.keep"), "ours");
}

}  // namespace
}  // namespace quarn
