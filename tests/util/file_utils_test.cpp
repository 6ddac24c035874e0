/*
 * Checks how conflict copies and moved-aside items get their names, how items are looked up by
 * path, how paths relate to the sync root, and how a path in the wrong case is matched to the
 * spelling on disk. The plain tests build real files in a temporary folder and compare whole path
 * strings, so separators and extensions count too. Tests that need a sync root use a fixture,
 * which stores the root's path as a preference that the functions under test then depend on. Names
 * of copies tie the parts together: the naming tests fix the "(Ann)", "(Ann 2)" sequence that the
 * search for a previous copy later walks backwards.
 */
#include "util/file_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_utils/quarn_assert.h"
#include "platform/fs_errors.h"
#include "support/db_test_support.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"
#include "sync/core/item_type.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::names_in;
using test_support::TempDir;

std::string text(const fs::path& path) { return path.string(); }

// The first copy carries no number and the second is number 2, so there is never an "(Ann 1)".
// Each file written below takes the name just returned, which pushes the next call one step
// further.
TEST(ConflictNames, FilesCountOnFromTheFirstFreeCopyOnDisk) {
  TempDir dir;
  const std::string report = text(dir.write("report.doc", "x"));
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann"), text(dir / "report (Ann).doc"));
  dir.write("report (Ann).doc", "x");
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann"), text(dir / "report (Ann 2).doc"));
  dir.write("report (Ann 2).doc", "x");
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann"), text(dir / "report (Ann 3).doc"));
  // A copy itself counts on from its own number.
  EXPECT_EQ(get_conflict_name(text(dir / "report (Ann).doc"), ItemType::FILE, "Ann"), text(dir / "report (Ann 3).doc"));
  // "report (Ann 3).doc" is not on disk at this point. The result is still 4, because a name that
  // already is a copy starts from its own number plus one, whether or not the file exists.
  EXPECT_EQ(get_conflict_name(text(dir / "report (Ann 3).doc"), ItemType::FILE, "Ann"),
            text(dir / "report (Ann 4).doc"));
  // With a starting index the disk is not looked at.
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann", 0), text(dir / "report (Ann).doc"));
  // A starting index n gives the number n + 1, and 0 gives the form without a number. Copy 2
  // exists on disk here and is returned all the same, so a caller that passes an index has to deal
  // with taken names itself.
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann", 1), text(dir / "report (Ann 2).doc"));
}

TEST(ConflictNames, NamesThatAreNotCopiesWithThisSuffix) {
  TempDir dir;
  struct Case {
    std::string name;
    ItemType item_type;
    std::string suffix;
    std::string expected;
  };
  // Nothing is on disk in this test, so each result is the first candidate. For files the suffix
  // goes before the last extension only ("archive.tar (Ann).gz"), and a leading dot does not start
  // an extension. For folders a dot has no meaning, so "Photos.2019" gets its suffix at the very
  // end.
  const Case cases[] = {
      {"Plan (draft).doc", ItemType::FILE, "Ann", "Plan (draft) (Ann).doc"},
      {"Photos", ItemType::FOLDER, "Ann", "Photos (Ann)"},
      {"Photos.2019", ItemType::FOLDER, "Ann", "Photos.2019 (Ann)"},
      {"archive.tar.gz", ItemType::FILE, "Ann", "archive.tar (Ann).gz"},
      {".quarnsync", ItemType::FILE, "old", ".quarnsync (old)"},
      {"README", ItemType::FILE, "Ann", "README (Ann)"},
      {"report (Bob 2).doc", ItemType::FILE, "Ann", "report (Bob 2) (Ann).doc"},
      {"report (Ann 2).doc", ItemType::FILE, "Ann", "report (Ann 3).doc"},
      {"Photos (Ann)", ItemType::FOLDER, "Ann", "Photos (Ann 2)"},
      // Only the suffix itself makes a copy, never a text that contains it.
      {"report (Annie 3).doc", ItemType::FILE, "Ann", "report (Annie 3) (Ann).doc"},
      {"Plan (Anniversary).doc", ItemType::FILE, "Ann", "Plan (Anniversary) (Ann).doc"},
      {"report (Joanne 2).doc", ItemType::FILE, "Ann", "report (Joanne 2) (Ann).doc"},
      {"report (Bob Ann).doc", ItemType::FILE, "Ann", "report (Bob Ann) (Ann).doc"},
      {"Photos (Annie)", ItemType::FOLDER, "Ann", "Photos (Annie) (Ann)"},
      {"report (Ann 3).doc", ItemType::FILE, "Annie", "report (Ann 3) (Annie).doc"},
      // A suffix that ends in digits: its first copy is not taken for a numbered copy of "Ann".
      {"report (Ann 2).doc", ItemType::FILE, "Ann 2", "report (Ann 2 2).doc"},
      {"report (Ann 2 4).doc", ItemType::FILE, "Ann 2", "report (Ann 2 5).doc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_conflict_name(text(dir / c.name), c.item_type, c.suffix), text(dir / c.expected)) << c.name;
  }
}

// The parent folder's name holds both the suffix and a dot. Searching the whole path string for
// either would change the folder's name instead of adding " (Ann)" to "report".
TEST(ConflictNames, OnlyTheLastComponentIsReadAsACopy) {
  TempDir dir;
  fs::create_directories(dir / "Dir (Ann).x");
  const std::string inside = text(dir / "Dir (Ann).x" / "report");
  EXPECT_EQ(get_conflict_name(inside, ItemType::FILE, "Ann"), text(dir / "Dir (Ann).x" / "report (Ann)"));
  fs::create_directories(dir / "Photos");
  // The trailing slash is dropped before the suffix is added. Otherwise the last component would
  // be empty and the copy would land inside "Photos".
  EXPECT_EQ(get_conflict_name(text(dir / "Photos") + "/", ItemType::FOLDER, "Ann"), text(dir / "Photos (Ann)"));
}

TEST(ConflictNames, AnEmptySuffixOrAnUnknownItemTypeIsAnAssertion) {
  TempDir dir;
  EXPECT_THROW(get_conflict_name(text(dir / "a"), ItemType::FILE, ""), AssertionError);
  // The cast makes a value outside the item types used here, to reach the branch for a type that
  // is neither file nor folder.
  EXPECT_THROW(get_conflict_name(text(dir / "a"), static_cast<ItemType>(7), "Ann"), AssertionError);
}

// The name without a number is already taken by other contents, so the move has to go on to "(old
// 2)". Checking both files' contents shows that the earlier one was not overwritten.
TEST(MoveAsidePath, RenamesToTheFirstFreeNameAndNeverReplaces) {
  TempDir dir;
  const std::string file = text(dir.write(".quarnsync", "mine"));
  dir.write(".quarnsync (old)", "earlier");
  EXPECT_EQ(move_aside_path(file, ItemType::FILE, "old"), text(dir / ".quarnsync (old 2)"));
  // ElementsAre compares in order. In byte order the space in "(old 2)" comes before the closing
  // bracket in "(old)", so the numbered name is listed first.
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(".quarnsync (old 2)", ".quarnsync (old)"));
  EXPECT_EQ(file_contents(dir / ".quarnsync (old)"), "earlier");
  EXPECT_EQ(file_contents(dir / ".quarnsync (old 2)"), "mine");
  // The first call renamed the file away, so the same call now has no source. This must come out
  // as an error and not as a new name for something that was never moved.
  EXPECT_EQ(test_support::fs_error_kind_raised([&] { move_aside_path(file, ItemType::FILE, "old"); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST(ItemsByPath, LookUpsAnswerForTheItemItself) {
  TempDir dir;
  const std::string file = text(dir.write("a.txt", "abc"));
  fs::create_directories(dir / "sub");
  // The link's target is relative, so it resolves against the folder that holds the link and
  // really points at a.txt. That gives the link an inode of its own, different from its target's.
  fs::create_symlink("a.txt", dir / "link");
  struct stat status {};
  // lstat is used for the expected values because, unlike stat, it does not follow a link in the
  // last component.
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);

  EXPECT_EQ(get_inode(file), status.st_ino);
  EXPECT_EQ(get_native_id(file)->inode, status.st_ino);
  EXPECT_EQ(get_native_id(file)->native_item_type, NativeItemType::FILE);
  // A trailing slash on a folder is accepted by the look-ups and does not change the answer.
  EXPECT_EQ(get_native_id(text(dir / "sub") + "/")->native_item_type, NativeItemType::FOLDER);
  EXPECT_TRUE(get_is_directory(text(dir / "sub") + "/"));
  EXPECT_FALSE(get_is_directory(file));
  EXPECT_FALSE(get_is_package(text(dir / "sub")));
  struct stat link_status {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link_status), 0);
  EXPECT_EQ(get_inode(text(dir / "link")), link_status.st_ino) << "a link is described, not followed";
  const auto created = get_creation_time(file);
  ASSERT_TRUE(created);
  // The creation time is in seconds since the epoch. The tolerance of two minutes allows for a
  // slow machine and for file systems with coarse time stamps.
  EXPECT_NEAR(*created, static_cast<double>(::time(nullptr)), 120.0);

  // Both a missing item and a missing parent count as "not there": the look-ups return no value or
  // false and do not throw, so callers need no separate check that the item exists.
  for (const std::string& missing : {text(dir / "missing"), text(dir / "missing" / "deeper")}) {
    EXPECT_EQ(get_inode(missing), std::nullopt) << missing;
    EXPECT_EQ(get_native_id(missing), std::nullopt) << missing;
    EXPECT_EQ(get_creation_time(missing), std::nullopt) << missing;
    EXPECT_FALSE(get_is_directory(missing)) << missing;
    EXPECT_FALSE(get_is_package(missing)) << missing;
  }
}

TEST(SyncRootPaths, UnderTheSyncRootComparesWholeComponents) {
  struct Case {
    std::string path;
    std::string folder;
    bool expected;
  };
  // A plain string prefix test would accept "Quarn Sync Backup/x" and "Quarn SyncX". Dots and
  // doubled slashes are resolved before comparing, so "Quarn Sync/../other" becomes
  // "/home/u/other" and falls outside. The folder counts as being at or below itself.
  const Case cases[] = {
      {"/home/u/Quarn Sync/x", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync/", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync/x", "/home/u/Quarn Sync/", true},
      {"/home/u/Quarn Sync Backup/x", "/home/u/Quarn Sync", false},
      {"/home/u/Quarn SyncX", "/home/u/Quarn Sync", false},
      {"/home/u", "/home/u/Quarn Sync", false},
      {"/home/u/Quarn Sync/../other", "/home/u/Quarn Sync", false},
      {"/home/u//Quarn Sync/./a", "/home/u/Quarn Sync", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sys_path_at_or_below(c.path, c.folder), c.expected) << c.path;
}

// Gives each test its own database file and an existing, empty sync root inside the base class's
// temporary folder. The preferences manager and the sync root source are shared by the whole
// process, so both are set up here and put back in the destructor.
class SyncRootTest : public test_support::DBTest {
 protected:
  SyncRootTest() : location_(DBFileKind::DATABASE_FILE, path("sync.db")) {
    // An instance left from before must go first, so that the preference set below is not handled
    // by a manager made before location_ was in place.
    PreferencesManager::reset_shared_instance();
    set_sync_root_source(std::make_shared<PreferencesSyncRootSource>());
    root_ = dir_ / "Quarn Sync";
    fs::create_directories(root_);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, root_.string());
  }
  ~SyncRootTest() override {
    // The destructor's body runs before the members are destroyed, so the shared manager is
    // dropped while location_ is still in force.
    set_sync_root_source(nullptr);
    PreferencesManager::reset_shared_instance();
  }

  // Creates missing parent folders and returns the full path. The stream is a temporary that is
  // closed at the end of its statement, so the contents are written out before the caller reads
  // the file.
  fs::path write(const std::string& relative_path, const std::string& contents) const {
    const fs::path file = root_ / relative_path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  test_support::ScopedDBFileLocation location_;
  fs::path root_;
};

TEST_F(SyncRootTest, SafeNativeIdsOnlyInsideTheSyncRoot) {
  const fs::path inside = write("a/b.txt", "x");
  // This sibling's name begins with the sync root's name, so it would pass as inside if paths were
  // compared as strings.
  fs::create_directories(dir_ / "Quarn Sync Backup");
  std::ofstream(dir_ / "Quarn Sync Backup" / "b.txt") << "x";

  EXPECT_EQ(get_safe_native_id(inside.string()), get_native_id(inside.string()));
  // Two empty results would also be equal, so the check above proves nothing without this one.
  EXPECT_TRUE(get_safe_native_id(inside.string()).has_value());
  EXPECT_EQ(get_safe_native_id((dir_ / "Quarn Sync Backup" / "b.txt").string()), std::nullopt);
  EXPECT_EQ(get_safe_native_id((root_ / "missing").string()), std::nullopt);
  // A failure is logged and gives no value.
  EXPECT_EQ(get_safe_native_id((root_ / "a" / "b.txt" / "c").string()), std::nullopt);
}

TEST_F(SyncRootTest, RelativePathsAndVirtualPaths) {
  // A leading slash does not make the path absolute: "/a/b.txt" and "a/b.txt" both mean an item
  // under the sync root. A path that climbs out of the root with ".." is refused with an error.
  EXPECT_EQ(get_sys_path_from_relative_path("/a/b.txt"), (root_ / "a" / "b.txt").string());
  EXPECT_EQ(get_sys_path_from_relative_path("a"), (root_ / "a").string());
  EXPECT_EQ(test_support::fs_error_kind_raised([] { get_sys_path_from_relative_path("../escape"); }),
            FSErrorKind::FSPathError);
  EXPECT_EQ(get_vpath_from_path("a/b.txt"), "/Quarn Sync/a/b.txt");
  EXPECT_EQ(get_vpath_from_path("/a/b.txt"), "/Quarn Sync/a/b.txt");
  EXPECT_EQ(get_path_from_vpath("/Quarn Sync/a/b.txt"), "/Quarn Sync/a/b.txt");
}

TEST_F(SyncRootTest, WithoutASyncRootTheFunctionsAssert) {
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, std::nullopt);
  try {
    get_sync_root_sys_path();
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("SYNC_DIRECTORY_PATH"));
  }
  EXPECT_THROW(get_vpath_from_path("a"), AssertionError);
  // Failures while looking up an item are turned into no value, but a missing sync root is not one
  // of them: the assertion passes through to the caller.
  EXPECT_THROW(get_safe_native_id((root_ / "a").string()), AssertionError);
}

// From a numbered copy the search goes back exactly one step and compares contents. For "(Ann 3)"
// it looks at "(Ann 2)", and for "(Ann 2)" at "(Ann)". It does not skip a copy that differs or is
// missing to try an older one. The conflict path itself need not exist, as cases 5 and 6 show.
TEST_F(SyncRootTest, ThePreviousConflictCopyWithTheSameContents) {
  const fs::path source = write("docs/report.doc", "same");
  write("docs/report (Ann).doc", "same");
  write("docs/report (Ann 2).doc", "same");
  write("docs/report (Ann 3).doc", "same");
  write("docs/report (Ann 4).doc", "other");
  const LocalNativeID file_id = *get_native_id(source.string());
  const LocalNativeID folder_id = *get_native_id((root_ / "docs").string());

  struct Case {
    std::string conflict_path;
    std::string source_path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"docs/report (Ann 2).doc", "docs/report.doc", "docs/report (Ann).doc"},
      {"docs/report (Ann 3).doc", "docs/report.doc", "docs/report (Ann 2).doc"},
      {"docs/report (Ann 5).doc", "docs/report.doc", std::nullopt},  // copy 4 holds other contents
      {"docs/report (Ann 6).doc", "docs/report.doc", std::nullopt},  // there is no copy 5
      {"docs/report (Ann).doc", "docs/report.doc", std::nullopt},    // no number
      {"docs/report.doc", "docs/report.doc", std::nullopt},
      {"docs/report (Ann 3).doc", "docs/report (Ann 2).doc", std::nullopt},  // the source itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents(c.conflict_path, c.source_path, file_id),
              c.expected)
        << c.conflict_path << " from " << c.source_path;
  }
  // These are the paths of the first case, which found a copy. Only the id differs, a folder's in
  // place of the file's, so the empty result is due to the id alone.
  EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents("docs/report (Ann 2).doc",
                                                                           "docs/report.doc", folder_id),
            std::nullopt);
}

// Needs a file system that tells case apart, since "abc" and "ABC" must be two files in one
// folder.
TEST(CaseAwarePaths, TheSpellingOnDiskClosestInCase) {
  TempDir dir;
  dir.write("Docs/Report.TXT", "x");
  dir.write("Pair/abc", "1");
  dir.write("Pair/ABC", "2");
  const std::string base = text(dir.path());

  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/report.txt"), base + "/Docs/Report.TXT");
  EXPECT_EQ(get_case_aware_sys_path(base + "/DOCS//report.txt/"), base + "/Docs/Report.TXT");
  // "abC" differs from "abc" in one letter and from "ABC" in two, so "abc" wins. For "aBC" on the
  // next line the counts are the other way round.
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/abC"), base + "/Pair/abc");
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/aBC"), base + "/Pair/ABC");
  // A given inode decides over closeness: "abc" is nearer in case, but only "ABC" has this inode.
  // If no spelling has the inode there is no result, as the last check shows.
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/abC", get_inode(base + "/Pair/ABC")), base + "/Pair/ABC");
  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/missing.txt"), std::nullopt);
  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/report.txt", 1), std::nullopt);
}

}  // namespace
}  // namespace quarn
