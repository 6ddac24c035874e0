/*
 * Runs the sync root folder code against a private folder tree and checks what ends up on disk, in
 * the stored preferences and in the notifications sent. Most tests establish the folder once,
 * change the disk or the preferences behind its back, then act again and compare. The preferences
 * live in a shared instance whose files are found through environment variables, so those
 * variables are set before the instance is reset, and the instance is reset or closed before its
 * database file is removed or opened by another manager. File system types and the administrator's
 * path come from replaceable functions, which lets one machine play many.
 */
#include "app/sync_root_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "app/sync_root_folder_notifications.h"
#include "os/file_manager_bookmarks.h"
#include "platform/file_manager/file_manager.h"
#include "support/db_test_support.h"
#include "support/notification_recorder.h"
#include "support/ordinary_user.h"
#include "support/recording_app_metric_sink.h"
#include "support/scoped_environment_variable.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::NotificationRecorder;
using test_support::ScopedEnvironmentVariable;

// A file that is missing or can't be opened gives an empty string and no error, so comparing with
// non-empty text also proves that the file exists.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A home folder, a configuration folder and "sync.db" in a private folder; the file system of every
// path is the one `fs_type_` names (ext4 unless a test says otherwise).
class SyncRootFolderTest : public test_support::DBTest {
 protected:
  // The members are set up in the order of their declaration, so `home_` is ready when HOME is set
  // from it. The reset comes after all three variables are in place, so that no preferences opened
  // under earlier paths are used by the test.
  SyncRootFolderTest()
      : home_(dir_.path() / "home"),
        home_variable_("HOME", home_.string()),
        config_variable_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_variable_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    PreferencesManager::reset_shared_instance();
    fs::create_directories(home_);
  }
  // The body runs before the members are destroyed, so the shared preferences are let go while the
  // variables still point into the private folder.
  ~SyncRootFolderTest() override { PreferencesManager::reset_shared_instance(); }

  // Both functions read the fixture's fields when they are called, not when the folder is made, so
  // a test may change `fs_type_` or `admin_` afterwards. They hold `this`, so the folder must not
  // outlive the fixture. The path argument is ignored: one type holds for every path.
  SyncRootFolder::Seams seams() {
    return {.file_system_type = [this](const std::string&) { return fs_type_; },
            .admin_sync_root = [this] { return admin_; }};
  }
  SyncRootFolder make(SyncRootFolder::PauseCallback pause = {}) { return SyncRootFolder(std::move(pause), seams()); }
  // Establishes "Quarn Sync" on `disk`, a folder that stands for a disk of its own.
  static void establish_on(SyncRootFolder& folder, const fs::path& disk) {
    // The parent has to exist first, since a location without one is refused, and the candidate
    // has to be set before establishing, which otherwise would go to the default root.
    fs::create_directories(disk);
    folder.set_user_selected_sync_root_folder_sys_path_as_candidate((disk / "Quarn Sync").string());
    folder.establish_root_folder();
  }

  fs::path default_root() const { return home_ / "Quarn Sync"; }
  // "sync.db" where the preferences keep it, and a name beside it.
  static std::string db_file() { return FileManager::get_file_sys_path(FileType::DATABASE_FILE); }
  static std::string beside_db(const std::string& name) { return (fs::path(db_file()).parent_path() / name).string(); }

  // An empty home folder and no "sync.db", for the next case of a table.
  void start_over() {
    // Connections are closed before the file is removed, so that none keeps writing to a deleted
    // database. Removing the whole home folder also takes the backups of the last case with it,
    // and the next case can expect the plain "(backup)" name again.
    PreferencesManager::reset_shared_instance();
    test_support::close_all_db_families();
    fs::remove(db_file());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }

  // A creation time that was never stored reads as -1, not 0, because 0 is what a folder has on a
  // file system without birth times. A missing preference therefore can't pass for such a folder's
  // identity.
  FolderIdentity stored_identity() const {
    return {get_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE).uint64().value_or(0),
            get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).uint64().value_or(0),
            get_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME).int64().value_or(-1)};
  }

  fs::path home_;
  ScopedEnvironmentVariable home_variable_;
  ScopedEnvironmentVariable config_variable_;
  ScopedEnvironmentVariable data_variable_;
  // An empty value stands for a path whose type can't be told, which is a different case from an
  // empty type name.
  std::optional<std::string> fs_type_ = "ext4";
  std::optional<std::string> admin_;
};

// ---- Establishing: the identity table ------------------------------------------------------------

enum class Outcome { KEPT, UPDATED, FRESH_WITH_BACKUP, FRESH };

// `change` runs between the first and the second establishing and is given the root. KEPT and
// UPDATED are checked alike: the folder stays and the stored identity matches it. For UPDATED the
// match shows that the altered value was written anew.
struct IdentityCase {
  const char* name;
  std::function<void(const fs::path& root)> change;
  Outcome outcome;
};

// Most cases alter the stored identity instead of the folder, because a test can't choose the
// inode, device or birth time a folder gets. To the code under test it looks the same: what is
// stored and what is on disk no longer agree.
TEST_F(SyncRootFolderTest, TheStoredIdentityDecidesWhetherTheFolderIsKeptUpdatedOrMadeAfresh) {
  // Shifts a stored number by `by`. With a stored inode of 500, a shift of 1 stores 501 while the
  // folder on disk still has 500.
  const auto bump = [](PreferenceKey key, std::int64_t by) {
    const std::int64_t value = get_preference(key).int64().value_or(0);
    set_preference(key, PreferenceValue(value + by));
  };
  // The birth time decides. When it agrees, another inode or device is only recorded; when it
  // differs, the folder counts as a different one even if the inode agrees. A stored 0 means that
  // no birth time was known, so it can't contradict the folder and the real one is filled in.
  const std::vector<IdentityCase> cases = {
      {"same identity", [](const fs::path&) {}, Outcome::KEPT},
      {"inode differs, birth time the same (a restore)",
       [&](const fs::path&) { bump(PreferenceKey::SYNC_DIRECTORY_INODE, 1); }, Outcome::UPDATED},
      {"device differs, birth time the same (the disk came back under another number)",
       [&](const fs::path&) { bump(PreferenceKey::SYNC_DIRECTORY_DEVICE, 1); }, Outcome::UPDATED},
      {"birth time differs, inode the same (a folder made again, given the freed number)",
       [&](const fs::path&) { bump(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, -100); }, Outcome::FRESH_WITH_BACKUP},
      {"birth time learnt (kept as none before)",
       [&](const fs::path&) { set_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, PreferenceValue(std::int64_t{0})); },
       Outcome::UPDATED},
      {"inode and birth time differ (another folder of that name)",
       [&](const fs::path&) {
         bump(PreferenceKey::SYNC_DIRECTORY_INODE, 1);
         bump(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, -100);
       },
       Outcome::FRESH_WITH_BACKUP},
      {"folder deleted from a disk that is there", [](const fs::path& root) { fs::remove_all(root); }, Outcome::FRESH},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    SyncRootFolder folder = make();
    const auto [created_path, created] = folder.establish_root_folder();
    ASSERT_TRUE(created);
    ASSERT_EQ(created_path, default_root().string());
    // The file marks this very folder: later it must be found either in place or in the backup.
    std::ofstream(default_root() / "notes.txt") << "mine";
    // Read before the change, as the identity the folder must still have afterwards if it is kept.
    const FolderIdentity first = *read_folder_identity(created_path);
    ASSERT_EQ(stored_identity(), first);

    c.change(default_root());
    // Created after the first establishing, so only what the second one sends is counted.
    NotificationRecorder<SyncFolderBackedUpNotification> backups;
    const auto [path_again, newly_created] = folder.establish_root_folder();

    EXPECT_EQ(path_again, default_root().string());
    // Holds for every outcome. After a fresh start it is the new folder's identity that must be
    // stored, not the old one's.
    EXPECT_EQ(stored_identity(), *read_folder_identity(path_again)) << "the stored identity is the folder's";
    const bool fresh = c.outcome == Outcome::FRESH || c.outcome == Outcome::FRESH_WITH_BACKUP;
    EXPECT_EQ(newly_created, fresh);
    if (!fresh) {
      EXPECT_EQ(*read_folder_identity(path_again), first) << "the folder itself is kept";
      EXPECT_EQ(read_text(default_root() / "notes.txt"), "mine");
    }
    // Only a folder that exists but isn't the tracked one is moved aside. A deleted one leaves
    // nothing to back up, so FRESH expects no notification.
    if (c.outcome == Outcome::FRESH_WITH_BACKUP) {
      const fs::path backup = home_ / "Quarn Sync (backup)";
      ASSERT_EQ(backups.count(), 1U);
      EXPECT_EQ(backups.received()[0].backed_up_folder_path(), backup.string());
      EXPECT_EQ(backups.received()[0].reason(), SyncFolderBackupReason::CURRENT_FOLDER_NOT_TRACKED_BY_SYNC);
      EXPECT_EQ(read_text(backup / "notes.txt"), "mine") << "the user's files go with the backup";
      EXPECT_TRUE(fs::is_empty(default_root()));
    } else {
      EXPECT_EQ(backups.count(), 0U);
    }
  }
}

// Replaces the folder on disk for real, where the table above only edits the stored numbers.
TEST_F(SyncRootFolderTest, AFolderReplacedUnderItsNameIsMovedAsideAndMadeAfresh) {
  SyncRootFolder folder = make();
  folder.establish_root_folder();
  const FolderIdentity first = *read_folder_identity(default_root());
  // Without birth times the check can't rely on the rule tested here, that a different birth time
  // means a different folder.
  if (first.creation_time == 0) GTEST_SKIP() << "this file system keeps no birth times";
  // The original is renamed, not deleted, so its inode stays in use and the new folder can't be
  // given the same one.
  fs::rename(default_root(), home_ / "elsewhere");
  sleep(1);  // a birth time one second later
  fs::create_directory(default_root());
  std::ofstream(default_root() / "theirs.txt") << "x";

  NotificationRecorder<SyncFolderBackedUpNotification> backups;
  const auto [root, newly_created] = folder.establish_root_folder();
  EXPECT_TRUE(newly_created);
  ASSERT_EQ(backups.count(), 1U);
  EXPECT_EQ(read_text(home_ / "Quarn Sync (backup)" / "theirs.txt"), "x");
  // The original is neither followed to its new name nor touched; only the folder now standing
  // under the root's name is moved aside.
  EXPECT_TRUE(fs::exists(home_ / "elsewhere"));
  EXPECT_EQ(stored_identity(), *read_folder_identity(root));
}

// A root that is gone is made again only if its disk is known to be there. That fails in two ways:
// the parent folder is missing, or it exists but its device number is not the stored one. In both
// cases establishing must throw and leave disk and preferences as they are.
TEST_F(SyncRootFolderTest, AMissingFolderWhoseFileSystemIsNotThereIsWaitedForNotReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& disk, const fs::path& root)> unmount;
  };
  const std::vector<Case> cases = {
      {"its mount point is gone with the disk", [](const fs::path& disk, const fs::path&) { fs::remove_all(disk); }},
      {"its mount point is an empty folder of another file system",
       [](const fs::path&, const fs::path& root) {
         // Here the parent stays, and the stored device is raised by one, say from 40 to 41. The
         // parent still reports 40, so it looks like a bare mount point on another file system.
         // Without that shift this would be a folder deleted from a present disk, and it would be
         // made afresh.
         fs::remove_all(root);
         const std::int64_t device = get_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE).int64().value_or(0);
         set_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE, PreferenceValue(device + 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // This lies outside the home folder, so `start_over` doesn't clear it. Each case removes its
    // own root, which is why the next one can expect a newly created folder.
    const fs::path disk = dir_.path() / "media" / "disk";
    const fs::path root = disk / "Quarn Sync";
    fs::create_directories(disk);
    SyncRootFolder folder = make();
    folder.set_user_selected_sync_root_folder_sys_path_as_candidate(root.string());
    ASSERT_EQ(folder.establish_root_folder(), std::make_pair(root.string(), true));

    c.unmount(disk, root);
    // Taken after the unmounting, because the second case edits the stored device itself.
    const FolderIdentity before = stored_identity();
    NotificationRecorder<SyncRootFolderMissingNotification> missing;
    EXPECT_THROW(folder.establish_root_folder(), SyncRootFolderMissingError);
    EXPECT_EQ(missing.count(), 1U);
    EXPECT_FALSE(fs::exists(root)) << "no empty folder takes its place";
    EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text(), root.string());
    EXPECT_EQ(stored_identity(), before) << "the stored state is left for the folder's return";

    // The stop is requested before the wait begins. As the folder is still missing, the wait must
    // give up and return false; otherwise the test would hang here.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(folder.wait_for_root_folder(stop.get_token(), Seconds(0.001)));
  }
}

TEST_F(SyncRootFolderTest, TheWaitEndsWhenTheFolderIsBack) {
  const fs::path disk = dir_.path() / "disk";
  const fs::path root = disk / "Quarn Sync";
  SyncRootFolder folder = make();
  establish_on(folder, disk);
  std::ofstream(root / "kept.txt") << "k";
  // A rename within one file system keeps the inode and birth time of the folder inside, so when
  // the disk comes back, the root has the identity that was stored.
  fs::rename(disk, dir_.path() / "unplugged");
  EXPECT_THROW(folder.establish_root_folder(), SyncRootFolderMissingError);

  fs::rename(dir_.path() / "unplugged", disk);
  // The source is gone once this statement ends and nobody can request a stop through it, so only
  // the folder's return can end the wait.
  EXPECT_TRUE(folder.wait_for_root_folder(std::stop_source().get_token(), Seconds(0.001)));
  // False as the second value: the folder was found again, not created.
  EXPECT_EQ(folder.establish_root_folder(), std::make_pair(root.string(), false));
  EXPECT_EQ(read_text(root / "kept.txt"), "k");
}

TEST_F(SyncRootFolderTest, TheWaitEndsWhenTheDiskIsBackWithoutTheFolderAndItIsMadeAgain) {
  const fs::path disk = dir_.path() / "disk";
  const fs::path root = disk / "Quarn Sync";
  SyncRootFolder folder = make();
  establish_on(folder, disk);
  fs::rename(disk, dir_.path() / "unplugged");
  EXPECT_THROW(folder.establish_root_folder(), SyncRootFolderMissingError);

  // The disk is there again, but the folder was deleted from it meanwhile.
  fs::rename(dir_.path() / "unplugged", disk);
  // Leaves the parent on the stored device without the root, which is the state in which a new
  // folder may be made. The wait must end here too, or sync would never resume.
  fs::remove_all(root);
  std::stop_source stop;
  // The wait runs on a thread of its own so that a wait without end shows up as a failed check.
  // The thread uses `folder` by reference, so it has to finish before `folder` is destroyed;
  // `waited.get()` sees to that.
  std::future<bool> waited = std::async(std::launch::async, [&folder, token = stop.get_token()] {
    return folder.wait_for_root_folder(token, Seconds(0.001));
  });
  // The result is kept before the stop is requested, because the stop would end the wait as well
  // and hide the difference. The request then frees a thread that is still waiting, so that `get`
  // returns.
  const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop.request_stop();
  EXPECT_TRUE(ended) << "the wait goes on while the disk is there";
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(folder.establish_root_folder(), std::make_pair(root.string(), true));
}

// ---- File systems and locations ------------------------------------------------------------------

TEST_F(SyncRootFolderTest, OnlyLocalLinuxFileSystemsAreAllowed) {
  struct Case {
    std::optional<std::string> type;
    bool allowed;
  };
  // "XFS" shows that the case of the letters doesn't matter. An empty type and no type at all are
  // refused: a file system must be known to be allowed.
  const std::vector<Case> cases = {{"ext4", true},  {"XFS", true},    {"btrfs", true},       {"f2fs", true},
                                   {"tmpfs", true}, {"vfat", false},  {"exfat", false},      {"msdos", false},
                                   {"nfs", false},  {"cifs", false},  {"fuse.sshfs", false}, {"ntfs", false},
                                   {"", false},     {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("none"));
    fs_type_ = c.type;
    const SyncRootFolder folder = make();
    EXPECT_EQ(folder.is_file_system_allowed(default_root().string()), c.allowed);
  }
}

// The type has to be checked before anything is written. A refusal leaves neither a folder nor a
// stored path, so a later attempt starts from nothing.
TEST_F(SyncRootFolderTest, AFolderOnVfatIsRefusedAndNothingIsCreated) {
  fs_type_ = "vfat";
  SyncRootFolder folder = make();
  EXPECT_EQ(folder.is_good_potential_sync_root_sys_path(default_root().string()),
            std::make_pair(false, BadSyncLocationReason::INVALID_FS_TYPE));
  EXPECT_THROW(folder.establish_root_folder(), SyncFolderInvalidFileSystemError);
  EXPECT_FALSE(fs::exists(default_root()));
  EXPECT_FALSE(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().has_value());
}

TEST_F(SyncRootFolderTest, TheRealTypeLookupNamesTheMountOfThePath) {
  // Made without seams, so the system's own lookup runs. Neither "not yet" nor the folder in it
  // exists, so the answer has to come from a parent that does. The type depends on the machine, so
  // only its presence is checked.
  const SyncRootFolder folder;
  const std::optional<std::string> type = folder.get_file_system_type((home_ / "not yet" / "Quarn Sync").string());
  ASSERT_TRUE(type.has_value());
  EXPECT_FALSE(type->empty());
}

TEST_F(SyncRootFolderTest, ALocationIsCheckedForItsReasonsInOrder) {
  const fs::path gen3 = dir_.path() / "gen3";
  fs::create_directories(gen3 / "inner");
  fs::create_directories(home_ / "taken");
  set_preference(PreferenceKey::GEN3_FOLDER_PATH, PreferenceValue(gen3.string()));
  struct Case {
    fs::path path;
    std::string type;
    std::pair<bool, BadSyncLocationReason> expected;
  };
  // Rows that break two rules at once fix the order: a missing parent and the inside of the
  // previous-generation folder are both reported before an unsuitable file system. The user thus
  // hears of the location first, whatever the type.
  const std::vector<Case> cases = {
      {home_ / "no such parent" / "Quarn Sync", "ext4", {false, BadSyncLocationReason::DOESNT_EXIST}},
      {home_ / "no such parent" / "Quarn Sync", "vfat", {false, BadSyncLocationReason::DOESNT_EXIST}},
      {home_ / "taken", "ext4", {false, BadSyncLocationReason::ALREADY_EXISTS}},
      {gen3 / "inner" / "Quarn Sync", "ext4", {false, BadSyncLocationReason::INSIDE_GEN3_FOLDER}},
      {dir_.path() / "gen3link" / "Quarn Sync", "ext4", {false, BadSyncLocationReason::INSIDE_GEN3_FOLDER}},
      {gen3 / "inner" / "Quarn Sync", "vfat", {false, BadSyncLocationReason::INSIDE_GEN3_FOLDER}},
      {home_ / "Quarn Sync", "vfat", {false, BadSyncLocationReason::INVALID_FS_TYPE}},
      {home_ / "Quarn Sync", "ext4", {true, BadSyncLocationReason::NONE}},
  };
  // The path through this link doesn't contain the name "gen3" as a folder, so it is recognized
  // only if links are resolved before the comparison.
  fs::create_directory_symlink(gen3, dir_.path() / "gen3link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " on " + c.type);
    fs_type_ = c.type;
    EXPECT_EQ(make().is_good_potential_sync_root_sys_path(c.path.string()), c.expected);
  }
}

TEST_F(SyncRootFolderTest, AParentWithoutWriteOrReadAccessLacksPermission) {
  constexpr uid_t kNobody = 65534;
  // The private folder must be passable for another user; otherwise a check made as that user
  // would fail here and not at the two folders under test.
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
  const fs::path read_only = dir_.path() / "read only";
  const fs::path write_only = dir_.path() / "write only";
  fs::create_directories(read_only);
  fs::create_directories(write_only);
  // Both folders keep the execute bit, so names inside them can be looked up. Each lacks just one
  // right, write here and read in the next, and the refusal can only come from that.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(write_only, fs::perms::owner_write | fs::perms::owner_exec);
  // Root isn't held back by permission bits, so a run as root hands the folders to an ordinary
  // user and checks as that user. In any other run the folders already belong to the user running
  // the test.
  if (::geteuid() == 0) {
    for (const fs::path& folder : {read_only, write_only}) {
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
  }
  const SyncRootFolder folder = make();
  // Comes after the `chown` calls, which need root, and stays in force to the end of the test.
  const test_support::AsOrdinaryUser nobody(kNobody);
  EXPECT_EQ(folder.is_good_potential_sync_root_sys_path((read_only / "Quarn Sync").string()),
            std::make_pair(false, BadSyncLocationReason::LACK_OF_PERMISSION));
  EXPECT_EQ(folder.is_good_potential_sync_root_sys_path((write_only / "Quarn Sync").string()),
            std::make_pair(false, BadSyncLocationReason::LACK_OF_PERMISSION));
}

TEST_F(SyncRootFolderTest, TheCandidateComesFromTheFirstKindThatGivesAPath) {
  const fs::path documents = home_ / "Documents";
  fs::create_directories(dir_.path() / "config");
  // Makes ~/Documents the documents folder of this user. The table relies on it: a
  // previous-generation folder directly inside it counts as being in its default place.
  std::ofstream(dir_.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  struct Case {
    const char* name;
    // An empty optional means that this source offers no path. `gen3_fs_type` applies only to
    // paths directly beside the previous-generation folder.
    std::optional<std::string> selected, admin, gen3, gen3_fs_type;
    std::string expected_path;
    std::string_view expected_type;
    std::size_t gen3_fs_notifications = 0;
  };
  // This folder is never created: choosing a candidate doesn't require that its place exists.
  const std::string other = (dir_.path() / "other").string();
  const std::vector<Case> cases = {
      {"the user's choice first", "/u/Quarn Sync", "/admin/Quarn Sync", other + "/Old", {}, "/u/Quarn Sync",
       SyncRootFolderCandidateType::USER_SELECTED_SYNC_ROOT},
      {"then the administrator's", {}, "/admin/Quarn Sync", other + "/Old", {}, "/admin/Quarn Sync",
       SyncRootFolderCandidateType::ADMIN_CONFIG_SYNC_ROOT},
      {"then beside a previous-generation folder in a custom place", {}, {}, other + "/Old", {}, other + "/Quarn Sync",
       SyncRootFolderCandidateType::GEN3_CUSTOM_SYNC_ROOT},
      {"not beside one in its default place", {}, {}, (documents / "Old").string(), {}, default_root().string(),
       SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT},
      {"the default when the custom place's file system is not allowed", {}, {}, other + "/Old", "vfat",
       default_root().string(), SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT, 1},
      {"the default without anything else", {}, {}, {}, {}, default_root().string(),
       SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop doesn't start over between cases, so an absent path is written as an empty value;
    // otherwise the choice of an earlier row would win in the later ones.
    set_preference(PreferenceKey::SYNC_DIRECTORY_CANDIDATE_PATH,
                   c.selected ? PreferenceValue(*c.selected) : PreferenceValue());
    set_preference(PreferenceKey::GEN3_FOLDER_PATH, c.gen3 ? PreferenceValue(*c.gen3) : PreferenceValue());
    admin_ = c.admin;
    const std::optional<std::string> gen3_type = c.gen3_fs_type;
    const fs::path gen3_parent = c.gen3 ? fs::path(*c.gen3).parent_path() : fs::path();
    // The fixture's seams give one type for all paths, but here two locations must differ at once.
    // With ".../other/Old" as the old folder, ".../other/Quarn Sync" has the same parent and gets
    // "vfat", while the default root in the home folder gets "ext4" and remains usable.
    SyncRootFolder folder(
        {}, {.file_system_type =
                 [&](const std::string& p) -> std::optional<std::string> {
                   if (gen3_type && fs::path(p).parent_path() == gen3_parent) return gen3_type;
                   return "ext4";
                 },
             .admin_sync_root = [&] { return admin_; }});
    NotificationRecorder<Gen3FolderInvalidFileSystemNotification> gen3_fs;
    const SyncRootFolder::Candidate candidate = folder.get_candidate_sync_root();
    EXPECT_EQ(candidate.sys_path, c.expected_path);
    EXPECT_EQ(candidate.type, c.expected_type);
    EXPECT_EQ(gen3_fs.count(), c.gen3_fs_notifications);
    // The user may pick a location only where nothing else has fixed it: an administrator's path
    // or a custom previous-generation place rules that out.
    const bool customizable = c.expected_type == SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT ||
                              c.expected_type == SyncRootFolderCandidateType::USER_SELECTED_SYNC_ROOT;
    EXPECT_EQ(folder.should_allow_customizing_sync_root_location().first, customizable);
  }
}

// ---- The change of user --------------------------------------------------------------------------

TEST_F(SyncRootFolderTest, AChangeOfUserMovesTheFolderAndTheDatabaseAsideWithTheLoginThenWithANumber) {
  // Nothing is cleared between the rounds. The second finds the names with "(ann)" taken by the
  // first and has to use "(ann 2)" for both the folder and the database.
  for (const char* expected_suffix : {"ann", "ann 2"}) {
    SCOPED_TRACE(expected_suffix);
    SyncRootFolder folder = make();
    folder.establish_root_folder();
    std::ofstream(default_root() / "annual report.txt") << "ann's";
    // Marks the old database. The callback below writes another name, so the two files can be told
    // apart afterwards.
    set_preference(PreferenceKey::LOGIN_NAME, PreferenceValue("ann@example.com"));
    set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, PreferenceValue("ann"));
    set_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED, PreferenceValue(true));

    NotificationRecorder<SyncFolderBackedUpNotification> backups;
    // The callback must run once the old database is out of the way. Run earlier, it would put
    // bob's name into ann's database, which the check on the old file below would show.
    folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed(
        [] { set_preference(PreferenceKey::LOGIN_NAME, PreferenceValue("bob@example.com")); });

    const fs::path backup = home_ / (std::string("Quarn Sync (") + expected_suffix + ")");
    ASSERT_EQ(backups.count(), 1U);
    EXPECT_EQ(backups.received()[0].backed_up_folder_path(), backup.string());
    EXPECT_EQ(backups.received()[0].reason(), SyncFolderBackupReason::LOGGED_IN_USER_CHANGED);
    EXPECT_EQ(read_text(backup / "annual report.txt"), "ann's");
    // Moving aside creates no new root; that is left to the next establishing.
    EXPECT_FALSE(fs::exists(default_root()));

    // The fresh preferences hold only the new user's details.
    EXPECT_EQ(get_preference(PreferenceKey::LOGIN_NAME).text(), "bob@example.com");
    EXPECT_FALSE(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().has_value());
    EXPECT_FALSE(get_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED).boolean().value_or(false));

    // The old database is whole under its new name.
    PreferencesManager::reset_shared_instance();
    // The shared instance and its connections are closed first, so that the renamed file is read
    // from disk by a manager of its own.
    test_support::close_all_db_families();
    const std::string old_db = beside_db(std::string("sync (") + expected_suffix + ").db");
    {
      PreferencesManager old(old_db);
      EXPECT_EQ(old.get(PreferenceKey::LOGIN_NAME).text(), "ann@example.com");
      EXPECT_EQ(old.get(PreferenceKey::PREVIOUS_USER_LOGIN_NAME).text(), "ann");
      old.close();
    }
    // The next user's turn starts from the fresh database.
    PreferencesManager::reset_shared_instance();
  }
}

TEST_F(SyncRootFolderTest, AChangeOfUserTakesTheWriteAheadLogWithTheDatabase) {
  SyncRootFolder folder = make();
  folder.establish_root_folder();
  set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, PreferenceValue("ann"));
  set_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED, PreferenceValue(true));
  // The preferences let go of the file before the second connection changes its journal mode.
  PreferencesManager::get_shared_instance().close();
  // Another connection holds the database in WAL mode, its last write in the log alone.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto exec = [other](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("PRAGMA journal_mode=WAL");
  // With automatic checkpoints off, the insert below stays in the "-wal" file. If the database
  // were moved without its log, that login name would be lost.
  exec("PRAGMA wal_autocheckpoint=0");
  exec("INSERT OR REPLACE INTO preferences(name, value) VALUES('login_name', 'ann@example.com')");
  ASSERT_TRUE(fs::exists(db_file() + "-wal"));
  // Drops the closed instance so that the move starts with a new one.
  PreferencesManager::reset_shared_instance();

  // An empty callback is allowed: there is then nothing to save into the fresh preferences.
  folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed({});
  EXPECT_FALSE(fs::exists(db_file() + "-wal")) << "no log of the old database waits for the next one";
  EXPECT_FALSE(fs::exists(db_file() + "-shm"));
  // Closed only after the move. The last connection to close normally writes the log back and
  // deletes it, so closing earlier would leave no log to take along.
  sqlite3_close_v2(other);

  PreferencesManager::reset_shared_instance();
  test_support::close_all_db_families();
  PreferencesManager old(beside_db("sync (ann).db"));
  EXPECT_EQ(old.get(PreferenceKey::LOGIN_NAME).text(), "ann@example.com");
  old.close();
}

TEST_F(SyncRootFolderTest, NothingMovesWhenTheUserIsTheSame) {
  SyncRootFolder folder = make();
  folder.establish_root_folder();
  // A previous login alone is no reason to move anything: the flag for a changed user isn't set,
  // so the callback doesn't run either.
  set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, PreferenceValue("ann"));
  bool saved = false;
  folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed([&] { saved = true; });
  EXPECT_FALSE(saved);
  EXPECT_TRUE(fs::exists(default_root()));
  EXPECT_EQ(get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text(), default_root().string());
}

TEST_F(SyncRootFolderTest, ThePreviousLoginBecomesOneFileNamePart) {
  // Slashes, backslashes and control characters each become "_", and so does each dot of a ".."
  // pair, while a single dot stays. "../../etc" turns into "__", "_", "__", "_" and "etc"; "..."
  // has one pair and a dot left over. The result has at most 200 bytes and never ends in half a
  // character: 199 letters and a two-byte one make 201, so that last character is dropped whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ann", "ann"},
      {"ann@example.com", "ann@example.com"},
      {"../../etc", "______etc"},
      {"a/b", "a_b"},
      {"..", "__"},
      {"...", "__."},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there", "tab_here"},
      {"back\\slash", "back_slash"},
      {"", ""},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x')},
  };
  for (const auto& [login, expected] : cases) {
    SCOPED_TRACE(login);
    EXPECT_EQ(login_name_as_backup_suffix(login), expected);
  }
}

TEST_F(SyncRootFolderTest, AHostileLoginCannotMoveTheFolderOutOfItsParent) {
  SyncRootFolder folder = make();
  folder.establish_root_folder();
  // The folder and the database must both use the converted login. Six underscores replace
  // "../../", so both names stay single parts inside their own parent folders.
  set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, PreferenceValue("../../escaped"));
  set_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED, PreferenceValue(true));
  folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed({});
  EXPECT_TRUE(fs::is_directory(home_ / "Quarn Sync (______escaped)"));
  EXPECT_TRUE(fs::exists(beside_db("sync (______escaped).db")));
}

// ---- The bookmark --------------------------------------------------------------------------------

TEST_F(SyncRootFolderTest, TheBookmarkIsAddedOnceAndRemovedAlone) {
  // The bookmarks are looked up under XDG_CONFIG_HOME, which the fixture points into the private
  // folder, so the bookmarks of the person running the test aren't touched.
  const fs::path bookmarks = dir_.path() / "config" / "gtk-3.0" / "bookmarks";
  fs::create_directories(bookmarks.parent_path());
  std::ofstream(bookmarks) << "file:///srv/projects Projects\nsftp://host/share\n";
  SyncRootFolder folder = make();
  folder.establish_root_folder();
  // The second establishing finds its line already there and must not add another.
  folder.establish_root_folder();
  // A line is the address, a space and the label. The space in the folder's name therefore has to
  // be written as "%20", or the label would begin in the middle of the path.
  const std::string ours = os::file_uri_from_path(default_root().string()) + " Quarn Sync\n";
  EXPECT_EQ(read_text(bookmarks), "file:///srv/projects Projects\nsftp://host/share\n" + ours);
  EXPECT_NE(ours.find("Quarn%20Sync"), std::string::npos);

  remove_shortcut(default_root().string());
  EXPECT_EQ(read_text(bookmarks), "file:///srv/projects Projects\nsftp://host/share\n");
}

TEST_F(SyncRootFolderTest, ALinkedBookmarksFileIsLeftAlone) {
  const fs::path bookmarks = dir_.path() / "config" / "gtk-3.0" / "bookmarks";
  fs::create_directories(bookmarks.parent_path());
  const fs::path dotfile = dir_.path() / "dotfiles-bookmarks";
  std::ofstream(dotfile) << "file:///srv Srv\n";
  // Replacing the file by renaming a new one over it would turn the link into a plain file.
  // Establishing must do without the bookmark and still succeed.
  fs::create_symlink(dotfile, bookmarks);
  SyncRootFolder folder = make();
  EXPECT_NO_THROW(folder.establish_root_folder());
  EXPECT_TRUE(fs::is_symlink(bookmarks));
  EXPECT_EQ(read_text(dotfile), "file:///srv Srv\n");
}

TEST_F(SyncRootFolderTest, UserDirectoriesInsideTheSyncFolderAreReportedAsRedirected) {
  fs::create_directories(dir_.path() / "config");
  // No root has been established here, and "/data" lies outside the home folder, so a directory is
  // recognized by a "Quarn Sync" part in its path and not by comparison with a stored root. The
  // names come back in the order of the file.
  std::ofstream(dir_.path() / "config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Quarn Sync/Documents\"\n"
         "XDG_PICTURES_DIR=\"/data/Quarn Sync/Pictures\"\n";
  EXPECT_EQ(folders_redirected_to_quarn_sync(), (std::vector<std::string>{"XDG_DOCUMENTS_DIR", "XDG_PICTURES_DIR"}));
}

// ---- Watching the parent -------------------------------------------------------------------------

struct WatchCase {
  const char* name;
  // Runs while the watcher is active.
  std::function<void(const fs::path& root)> change;
};

TEST_F(SyncRootFolderTest, AVanishedOrReplacedFolderPausesOnceAndIsReportedOnce) {
  const std::vector<WatchCase> cases = {
      {"removed", [](const fs::path& root) { fs::remove_all(root); }},
      {"renamed away", [](const fs::path& root) { fs::rename(root, root.parent_path() / "moved"); }},
      {"replaced",
       [](const fs::path& root) {
         // Afterwards a folder of the right name exists again, so finding the name isn't enough;
         // the watcher has to notice that it is a different folder.
         fs::rename(root, root.parent_path() / "old");
         fs::create_directory(root);
       }},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // Atomic because the watcher may call back from another thread, and shared so that the
    // callback's counter lives as long as the callback does.
    auto pauses = std::make_shared<std::atomic<int>>(0);
    SyncRootFolder folder = make([pauses] { ++*pauses; });
    folder.establish_root_folder();
    // Listens before the watcher starts, so that no report can be missed.
    NotificationRecorder<SyncRootFolderMissingNotification> missing;
    folder.start_watcher();
    ASSERT_TRUE(folder.is_watching());
    // A change beside the folder is no reason to pause.
    std::ofstream(home_ / "sibling.txt") << "s";
    c.change(default_root());
    // More changes in the parent follow.
    for (int i = 0; i < 5; ++i) fs::create_directory(home_ / ("after " + std::to_string(i)));
    // The report arrives at its own time, so the test waits for it. The counts are compared only
    // after the watcher has stopped, when no late report can change them.
    ASSERT_TRUE(missing.wait_for_count(1));
    folder.stop_watcher();
    EXPECT_EQ(missing.count(), 1U);
    EXPECT_EQ(pauses->load(), 1);
    EXPECT_FALSE(folder.is_watching());
  }
}

TEST_F(SyncRootFolderTest, StoppingTheWatcherReportsNothing) {
  auto pauses = std::make_shared<std::atomic<int>>(0);
  SyncRootFolder folder = make([pauses] { ++*pauses; });
  folder.establish_root_folder();
  folder.start_watcher();
  folder.stop_watcher();
  NotificationRecorder<SyncRootFolderMissingNotification> missing;
  fs::remove_all(default_root());
  // Stopping a watcher that is already stopped is allowed and has no effect, even though the
  // folder has vanished in between.
  folder.stop_watcher();
  EXPECT_EQ(missing.count(), 0U);
  EXPECT_EQ(pauses->load(), 0);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Adds nothing to the fixture; the name only puts its test into a suite of its own.
class MorvikRootFolderTest : public SyncRootFolderTest {};

TEST_F(MorvikRootFolderTest, TheDriveModesFolderChecksNoFileSystemTypeAndMovesItsStateDatabaseAside) {
  // A type that the ordinary sync folder refuses. Here the location must still pass and the folder
  // be created, although the same seams are handed over.
  fs_type_ = "vfat";
  auto metrics = std::make_shared<test_support::RecordingAppMetricSink>();
  // The sink is shared by the whole process, so it is set before establishing and taken away again
  // below, before the rest of the test and later ones.
  set_app_metric_sink(metrics);
  MorvikRootFolder folder({}, seams());
  EXPECT_EQ(folder.get_file_system_type(home_.string()), std::nullopt);
  EXPECT_EQ(folder.is_good_potential_sync_root_sys_path(default_root().string()),
            std::make_pair(true, BadSyncLocationReason::NONE));
  const auto [path, created] = folder.establish_root_folder();
  EXPECT_EQ(path, default_root().string());
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(default_root()));
  for (const AppMetric& metric : metrics->metrics()) EXPECT_NE(metric.metric_type, "FILE_SYSTEM_TYPE");
  set_app_metric_sink(nullptr);

  const std::string state_db = FileManager::get_file_sys_path(FileType::LOCAL_STATE_STORE_DATABASE_FILE);
  fs::create_directories(fs::path(state_db).parent_path());
  // An empty file will do, as the move only renames it. It must end up with the same suffix as
  // "sync.db", so that what belongs to one user can be found together.
  std::ofstream(state_db) << "";
  set_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME, PreferenceValue("ann"));
  set_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED, PreferenceValue(true));
  folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed([] {});
  EXPECT_FALSE(fs::exists(state_db));
  EXPECT_TRUE(fs::exists(fs::path(state_db).parent_path() / "local_state_store (ann).db"));
  EXPECT_TRUE(fs::exists(beside_db("sync (ann).db")));
}

}  // namespace
}  // namespace quarn
