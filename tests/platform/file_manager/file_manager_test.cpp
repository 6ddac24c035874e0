/*
 * Checks the paths that FileManager gives for directory and file types in two modes, which calls
 * create folders, and how registry values decide the installation folder, the administrator's sync
 * root and the end-of-life setting. The FileManagerTest cases run with HOME inside a temporary
 * folder and both XDG variables unset, so expected paths can be built from home(). Registry values
 * have to be in place before the call that reads them, and several tests change them between calls
 * to see the next answer follow. The last test needs no fixture: it gives expand_admin_path()
 * plain strings and compares the results.
 */
#include "platform/file_manager/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "os/os_error.h"
#include "support/configuration_fixture.h"
#include "support/machine_registry.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;
using test_support::TempDir;
using D = DirectoryType;

class FileManagerTest : public test_support::ConfigurationTest {
 protected:
  // With both XDG variables unset, data paths fall back to .local/share under HOME, which the
  // expected strings in these tests rely on.
  FileManagerTest()
      : home_var_("HOME", (dir_ / "home").string()),
        data_var_("XDG_DATA_HOME", std::nullopt),
        config_var_("XDG_CONFIG_HOME", std::nullopt) {
    std::filesystem::create_directories(dir_ / "home");
  }

  std::string home() const { return (dir_ / "home").string(); }
  // Takes the JSON members of the vendor key without the outer braces, such as "Other": "x". A
  // later call replaces the earlier values: the per-user test sets InstallPath, then only Other,
  // and expects InstallPath to be gone.
  void set_vendor_values(const std::string& values) { registry_.set_vendor_values(values); }

  // Declared first because the initialisers of the variables and of registry_ use it. Members are
  // destroyed in reverse order, so it also outlives them.
  TempDir dir_;
  ScopedEnvironmentVariable home_var_;
  ScopedEnvironmentVariable data_var_;
  ScopedEnvironmentVariable config_var_;
  test_support::ScopedMachineRegistry registry_{dir_};
};

TEST_F(FileManagerTest, PathTableOfBothModes) {
  const std::string base = home() + "/.local/share";
  // gen4 is the path expected in the mode the fixture starts in, drive the one expected after
  // set_sync_mode("QUARN_DESKTOP").
  struct Row {
    std::string_view type;
    std::string gen4;
    std::string drive;
  };
  // The drive layout is more than a longer prefix: logs sits beside data instead of inside the app
  // data folder, while autoupdate stays below data. The two user folders are the same in both
  // modes.
  const Row rows[] = {
      {D::APP_DATA_DIRECTORY, base, base + "/Quarn"},
      {D::SYNC_APP_DATA_DIRECTORY, base + "/Quarn Sync", base + "/Quarn/Quarn Sync/data"},
      {D::SYNC_LOGS_DIRECTORY, base + "/Quarn Sync/Logs", base + "/Quarn/Quarn Sync/logs"},
      {D::SYNC_METRICS_DIRECTORY, base + "/Quarn Sync/Logs/Cache", base + "/Quarn/Quarn Sync/logs/Cache"},
      {D::AUTO_UPDATER_DIRECTORY, base + "/Quarn Sync/autoupdate", base + "/Quarn/Quarn Sync/data/autoupdate"},
      {D::SYNC_WEBVIEW2_DATA_DIRECTORY, base + "/Quarn Sync/webview2", base + "/Quarn/Quarn Sync/webview2"},
      {D::USER_HOME_DIRECTORY, home(), home()},
      {D::USER_DESKTOP_DIRECTORY, home() + "/Desktop", home() + "/Desktop"},
  };
  for (const auto& row : rows) EXPECT_EQ(FileManager::get_directory_sys_path(row.type), row.gen4) << row.type;
  // Passing false asks for the path alone. Without that argument the call also makes the parent
  // folder, as CreationOnRequestOnly shows.
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::DATABASE_FILE, false), base + "/Quarn Sync/sync.db");
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::METRICS_COLLECTOR_DATABASE_FILE, false),
            base + "/Quarn Sync/Logs/Cache/metrics.db");

  // The mode changes after the same types have already been looked up, so a path remembered from
  // the first loop would fail the second one.
  set_sync_mode("QUARN_DESKTOP");
  for (const auto& row : rows) EXPECT_EQ(FileManager::get_directory_sys_path(row.type), row.drive) << row.type;
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::LOCAL_STATE_STORE_DATABASE_FILE, false),
            base + "/Quarn/Quarn Sync/data/local_state_store.db");
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE, false),
            base + "/Quarn/Quarn Sync/data/item_status.db");
}

TEST_F(FileManagerTest, XdgVariablesAndAMissingHome) {
  {
    // Hides the fixture's unset variable for this block only. The value is the base folder itself:
    // "Quarn Sync" is added directly, with no .local/share between.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", (dir_ / "data").string());
    EXPECT_EQ(FileManager::get_directory_sys_path(D::SYNC_APP_DATA_DIRECTORY), (dir_ / "data" / "Quarn Sync").string());
  }
  {
    // A relative value is ignored: never a data folder inside the working folder.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(FileManager::get_directory_sys_path(D::SYNC_APP_DATA_DIRECTORY), home() + "/.local/share/Quarn Sync");
  }
  {
    // XDG_CONFIG_HOME is unset, so the file is looked for in .config under HOME. $HOME inside the
    // value is replaced, and the entry wins over the plain Desktop folder that the path table
    // expects without such a file.
    dir_.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(FileManager::get_directory_sys_path(D::USER_DESKTOP_DIRECTORY), home() + "/Schreibtisch");
  }
}

TEST_F(FileManagerTest, CreationOnRequestOnly) {
  // Called without the second argument, which makes the parent folder as a side effect; the checks
  // below depend on this call having run.
  auto database = FileManager::get_file_sys_path(FileType::DATABASE_FILE);
  auto folder = std::filesystem::path(database).parent_path();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(database));  // the file itself is never created
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the folder is open to
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // For a directory type the default is the other way round: nothing is made unless true is
  // passed. The path returned is the same either way.
  auto updater = FileManager::get_directory_sys_path(D::AUTO_UPDATER_DIRECTORY);
  EXPECT_FALSE(std::filesystem::exists(*updater));
  EXPECT_EQ(FileManager::get_directory_sys_path(D::AUTO_UPDATER_DIRECTORY, true), updater);
  EXPECT_TRUE(std::filesystem::is_directory(*updater));
  EXPECT_NO_THROW(FileManager::get_directory_sys_path(D::AUTO_UPDATER_DIRECTORY, true));  // exists already

  // A file in the way is an error of its own, not "already exists".
  dir_.write("home/.local/share/Quarn Sync/webview2", "a file");
  // With the data folder set to a regular file, "blocker/Quarn Sync" cannot be made because its
  // parent is no folder, and the failure must reach the caller.
  dir_.write("blocker", "x");
  ScopedEnvironmentVariable data("XDG_DATA_HOME", (dir_ / "blocker").string());
  EXPECT_THROW(FileManager::get_directory_sys_path(D::SYNC_APP_DATA_DIRECTORY, true), os::OSError);
}

TEST_F(FileManagerTest, RelativeHomeIsNeverUsedAndOnlyFileTypesAreAccepted) {
  // A relative HOME is ignored; the account entry's home folder names the base folder instead.
  ScopedEnvironmentVariable relative_home("HOME", "relative-home");
  auto app_data = FileManager::get_directory_sys_path(D::APP_DATA_DIRECTORY);
  ASSERT_TRUE(app_data.has_value());
  // The account's home folder differs from machine to machine, so only its form is checked:
  // absolute, and without the relative value. The path is only asked for, not created, which keeps
  // the test out of the real home folder.
  EXPECT_EQ(app_data->front(), '/');
  EXPECT_EQ(app_data->find("relative-home"), std::string::npos);
  EXPECT_THROW(FileManager::get_file_sys_path("NOT_A_FILE_TYPE"), AssertionError);
  EXPECT_THROW(FileManager::get_directory_sys_path("NOT_A_DIRECTORY_TYPE"), AssertionError);
  // This one is a member of DirectoryType, yet it is refused just like an unknown name.
  EXPECT_THROW(FileManager::get_directory_sys_path(D::SYNC_LIBRARY_DIRECTORY), AssertionError);
}

TEST_F(FileManagerTest, InstallationFolderFromTheMachineRegistry) {
  // Two failures are kept apart: with no vendor key the key error is raised, and once the key
  // exists without InstallPath, the value error is.
  EXPECT_THROW(FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE), os::RegistryKeyNotFoundError);
  EXPECT_THROW(FileManager::get_quarn_sync_app_sys_path(), os::RegistryKeyNotFoundError);
  set_vendor_values(R"("Other": "x")");
  EXPECT_THROW(FileManager::get_cpulimit_executable_file_sys_path(), os::RegistryValueNotFoundError);

  // The text would do as a path, but the value has the expandable string type, and InstallPath is
  // refused for its type alone.
  set_vendor_values(R"("InstallPath": {"type": "REG_EXPAND_SZ", "data": "/opt/q"})");
  try {
    FileManager::get_sync_app_restarter_path();
    // Reached only if nothing was thrown; without it a call that simply returned would pass.
    FAIL();
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "InstallPath corrupt");
  }

  auto install = dir_ / "opt";
  std::filesystem::create_directories(install);
  // The path is pasted between two raw strings as it is, so it must not hold characters that JSON
  // would need escaped.
  set_vendor_values(R"("InstallPath": ")" + install.string() + R"(")");
  EXPECT_EQ(FileManager::get_directory_sys_path(D::SYNC_INSTALLATION_DIRECTORY), install.string());
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE), (install / "cacert.pem").string());
  EXPECT_EQ(FileManager::get_quarn_sync_app_sys_path(), (install / "QuarnSync.exe").string());
  EXPECT_EQ(FileManager::get_sync_app_restarter_path(), (install / "QuarnRelauncher.exe").string());
  EXPECT_EQ(FileManager::get_cpulimit_executable_file_sys_path(), (install / "cpulimit").string());
  EXPECT_EQ(FileManager::get_sync_app_name(), "QuarnSync.exe");

  // An empty value counts as present, so no registry error is raised. The application path becomes
  // std::nullopt, while asking to create the installation folder raises an OSError.
  set_vendor_values(R"("InstallPath": "")");
  EXPECT_EQ(FileManager::get_quarn_sync_app_sys_path(), std::nullopt);
  EXPECT_THROW(FileManager::get_directory_sys_path(D::SYNC_INSTALLATION_DIRECTORY, true), os::OSError);
}

TEST_F(FileManagerTest, APerUserInstallationIsFoundInTheUsersRegistryUnlessTheMachineHasOne) {
  const auto mine = dir_ / "home/.local/opt/quarn-sync";
  std::filesystem::create_directories(mine);
  std::filesystem::create_directories(dir_ / "home/.config/quarn-sync");
  // This is the whole document, key included, unlike the bare members given to
  // set_vendor_values(). The raw string keeps both backslashes, which JSON reads as one.
  dir_.write("home/.config/quarn-sync/registry.json",
             R"({"SOFTWARE\\Quarn\\QuarnSync": {"InstallPath": ")" + mine.string() + R"("}})");
  ::chmod((dir_ / "home/.config/quarn-sync/registry.json").c_str(), 0600);
  // No machine values have been set so far, so the lookup goes on to the user's file.
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE), (mine / "cacert.pem").string());

  // The machine's installation wins, also a broken one (its key without the value).
  const auto machine = dir_ / "opt";
  std::filesystem::create_directories(machine);
  set_vendor_values(R"("InstallPath": ")" + machine.string() + R"(")");
  EXPECT_EQ(FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE), (machine / "cacert.pem").string());
  set_vendor_values(R"("Other": "x")");
  EXPECT_THROW(FileManager::get_file_sys_path(FileType::BUNDLED_CACERT_FILE), os::RegistryValueNotFoundError);
}

TEST_F(FileManagerTest, AdministratorSyncRoot) {
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), std::nullopt);  // no key
  set_vendor_values(R"("SyncRootFolder": "")");
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), std::nullopt);
  // A value of the wrong type is an error, whereas a missing key or an empty string merely means
  // that no folder is configured.
  set_vendor_values(R"("SyncRootFolder": {"type": "REG_DWORD", "data": 1})");
  try {
    FileManager::get_admin_configured_sync_root_sys_path();
    FAIL();
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "SyncRootFolder admin configured registry entry is corrupt");
  }

  // An existing folder comes back in its stored case.
  std::filesystem::create_directories(dir_ / "home" / "Work" / "Quarn Sync");
  set_vendor_values(R"("SyncRootFolder": "~/Work/Quarn Sync/")");
  // The tilde is expanded and the closing slash dropped.
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), home() + "/Work/Quarn Sync");

  // Written with an environment variable; the parent exists, the folder not yet.
  set_vendor_values(R"("SyncRootFolder": {"type": "REG_EXPAND_SZ", "data": "%HOME%/Work/./New Root"})");
  // Here the expandable type is accepted, unlike for InstallPath. %HOME% is replaced and the "./"
  // step removed, so "%HOME%/Work/./New Root" ends as home() + "/Work/New Root".
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), home() + "/Work/New Root");
  EXPECT_FALSE(std::filesystem::exists(home() + "/Work/New Root"));

  // Neither exists: the parents are made, the folder itself is left to the caller.
  set_vendor_values(R"("SyncRootFolder": "${HOME}/Deep/Er/Root")");
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), home() + "/Deep/Er/Root");
  EXPECT_TRUE(std::filesystem::is_directory(home() + "/Deep/Er"));
  EXPECT_FALSE(std::filesystem::exists(home() + "/Deep/Er/Root"));

  // A relative location is refused rather than resolved against the working folder.
  set_vendor_values(R"("SyncRootFolder": "Quarn Sync")");
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), std::nullopt);

  // An untrusted policy file is ignored altogether.
  registry_.set(R"({"SOFTWARE\\Quarn\\QuarnSync": {"SyncRootFolder": "/x"}})", 0666);
  // The value is an absolute path, so it is the mode 0666, which lets every user write the file,
  // that leaves it without effect.
  EXPECT_EQ(FileManager::get_admin_configured_sync_root_sys_path(), std::nullopt);
}

TEST_F(FileManagerTest, EndOfLifePolicy) {
  using E = EOLNotificationAdminSetting;
  EXPECT_EQ(FileManager::get_eol_admin_setting_from_system(), E::SHOW_BOTH_NOTIFICATION_TYPES);
  struct Row {
    std::string value;
    int expected;
  };
  // Only whole numbers from 0 to 3 stored as REG_DWORD choose a setting, and a bare JSON 3 counts
  // as one. Out of range values such as 4 and -1, the string "3" and a REG_QWORD fall back to
  // showing both, without an exception.
  const Row rows[] = {
      {R"({"type": "REG_DWORD", "data": 0})", E::SHOW_BOTH_NOTIFICATION_TYPES},
      {R"({"type": "REG_DWORD", "data": 1})", E::SHOW_STATUS_PANE_ONLY},
      {R"({"type": "REG_DWORD", "data": 2})", E::SHOW_POPUP_ONLY},
      {R"({"type": "REG_DWORD", "data": 3})", E::SHOW_NO_NOTIFICATIONS},
      {"3", E::SHOW_NO_NOTIFICATIONS},
      {R"({"type": "REG_DWORD", "data": 4})", E::SHOW_BOTH_NOTIFICATION_TYPES},
      {R"({"type": "REG_DWORD", "data": -1})", E::SHOW_BOTH_NOTIFICATION_TYPES},
      {R"("3")", E::SHOW_BOTH_NOTIFICATION_TYPES},
      {R"({"type": "REG_QWORD", "data": 3})", E::SHOW_BOTH_NOTIFICATION_TYPES},
  };
  for (const auto& row : rows) {
    set_vendor_values(R"("EolNotificationOverride": )" + row.value);
    EXPECT_EQ(FileManager::get_eol_admin_setting_from_system(), row.expected) << row.value;
  }
  // The key exists but the value does not, which gives the same default as having no key at all.
  set_vendor_values(R"("Other": 1)");
  EXPECT_EQ(FileManager::get_eol_admin_setting_from_system(), E::SHOW_BOTH_NOTIFICATION_TYPES);
}

TEST(AdminPathExpansion, HomeVariablesAndNormalisation) {
  ScopedEnvironmentVariable home("HOME", "/home/u");
  ScopedEnvironmentVariable var("QUARN_TEST_FOLDER", "Sync");
  ScopedEnvironmentVariable unset("QUARN_TEST_UNSET", std::nullopt);
  // The tilde gives "/home/u/a/../b/", then "a/.." cancels out and the last slash goes, leaving
  // "/home/u/b".
  EXPECT_EQ(expand_admin_path("~/a/../b/"), "/home/u/b");
  EXPECT_EQ(expand_admin_path("~"), "/home/u");
  // A tilde stands for the home folder only at the start; further in it is an ordinary name.
  EXPECT_EQ(expand_admin_path("/x/~/y"), "/x/~/y");
  EXPECT_EQ(expand_admin_path("$HOME/$QUARN_TEST_FOLDER"), "/home/u/Sync");
  EXPECT_EQ(expand_admin_path("${HOME}/%QUARN_TEST_FOLDER%"), "/home/u/Sync");
  // An unset variable stays in the path as written instead of turning into an empty part, and a
  // single percent sign is plain text.
  EXPECT_EQ(expand_admin_path("/a/$QUARN_TEST_UNSET/%QUARN_TEST_UNSET%/100%"), "/a/$QUARN_TEST_UNSET/%QUARN_TEST_UNSET%/100%");
}

}  // namespace
}  // namespace quarn
