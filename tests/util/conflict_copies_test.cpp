/*
 * Checks how a conflict name is chosen, how a path is moved aside to such a name, and how the copy
 * just before a given one is found when it has the source's contents. Names run "(Ann)", "(Ann
 * 2)", "(Ann 3)", so the copy without a number counts as the first. Some tests work on real
 * temporary folders; others use an in-memory probe, whose list of asked paths shows which lookups
 * were made and in what order.
 */
#include "util/conflict_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "support/local_fs_test_support.h"
#include "support/sync_root_fixture.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"
#include "platform/item_lookups.h"
#include "util/item_type.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::names_in;
using test_support::SyncRootTest;
using test_support::TempDir;

std::string text(const fs::path& path) { return path.string(); }

// A file system of a few paths held in memory; it records the paths it is asked about.
class FakeProbe final : public PathProbe {
 public:
  // Paths in files exist and are regular; paths in others exist but are not. With both left empty,
  // every name is free.
  explicit FakeProbe(std::map<std::string, std::string> files = {}, std::set<std::string> others = {})
      : files_(std::move(files)), others_(std::move(others)) {}

  bool exists(const std::string& sys_path) const override {
    asked_.push_back(sys_path);
    return files_.contains(sys_path) || others_.contains(sys_path);
  }
  bool is_regular_file(const std::string& sys_path) const override {
    asked_.push_back(sys_path);
    return files_.contains(sys_path);
  }
  // Only a path in files_ has contents to hash. For another one at() throws std::out_of_range, so
  // hashing something that is not a regular file cannot pass unnoticed.
  std::string file_sha1(const std::string& sys_path) const override {
    asked_.push_back(sys_path);
    return data_sha1(files_.at(sys_path));
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> others_;  // folders and links
  // Mutable because the overridden methods are const and still have to record their calls.
  mutable std::vector<std::string> asked_;
};

// Each copy is written before the next call, so the answer moves from "(Ann)" to "(Ann 2)" to
// "(Ann 3)". The last of these comes back twice, because asking for a name does not take it.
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
  EXPECT_EQ(get_conflict_name(text(dir / "report (Ann 3).doc"), ItemType::FILE, "Ann"),
            text(dir / "report (Ann 4).doc"));
  // With a starting index the disk is not looked at.
  EXPECT_EQ(get_conflict_name(report, ItemType::FILE, "Ann", 0), text(dir / "report (Ann).doc"));
  // Gives number 2 although "(Ann 2)" is on disk; the same call without an index gave "(Ann 3)".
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
  // The folder is empty, so each result depends only on how the name is read. The new text goes
  // before a file's last extension, but at the very end for a folder, whose dots mean nothing. A
  // leading dot starts no extension. With the suffix "Ann 2", "report (Ann 2).doc" is copy one and
  // leads to "(Ann 2 2)"; with "Ann" it is copy two and leads to "(Ann 3)".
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

TEST(ConflictNames, OnlyTheLastComponentIsReadAsACopy) {
  TempDir dir;
  fs::create_directories(dir / "Dir (Ann).x");
  // The folder has both a copy's ending and a dot. If the whole path were split at its last dot,
  // ".x/report" would pass for an extension and the folder's name would be changed.
  const std::string inside = text(dir / "Dir (Ann).x" / "report");
  EXPECT_EQ(get_conflict_name(inside, ItemType::FILE, "Ann"), text(dir / "Dir (Ann).x" / "report (Ann)"));
  fs::create_directories(dir / "Photos");
  // The trailing slash has to go before the name is read, or the last component would be empty and
  // the new text would follow the slash.
  EXPECT_EQ(get_conflict_name(text(dir / "Photos") + "/", ItemType::FOLDER, "Ann"), text(dir / "Photos (Ann)"));
}

TEST(ConflictNames, AnEmptySuffixOrAnUnknownItemTypeIsAnAssertion) {
  TempDir dir;
  EXPECT_THROW(get_conflict_name(text(dir / "a"), ItemType::FILE, ""), AssertionError);
  EXPECT_THROW(get_conflict_name(text(dir / "a"), static_cast<ItemType>(7), "Ann"), AssertionError);
}

TEST(MoveAsidePath, RenamesToTheFirstFreeNameAndNeverReplaces) {
  TempDir dir;
  const std::string file = text(dir.write(".quarnsync", "mine"));
  dir.write(".quarnsync (old)", "earlier");
  EXPECT_EQ(move_aside_path(file, ItemType::FILE, "old"), text(dir / ".quarnsync (old 2)"));
  // ElementsAre checks the order too: a space sorts before a closing parenthesis, so "(old 2)" is
  // listed ahead of "(old)".
  EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre(".quarnsync (old 2)", ".quarnsync (old)"));
  EXPECT_EQ(file_contents(dir / ".quarnsync (old)"), "earlier");
  EXPECT_EQ(file_contents(dir / ".quarnsync (old 2)"), "mine");
  // The first call has renamed the file away, so the same path now names nothing and the error is
  // about the missing source.
  EXPECT_EQ(test_support::fs_error_kind_raised([&] { move_aside_path(file, ItemType::FILE, "old"); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST(ConflictNames, TheFirstNameTheProbeFindsFree) {
  struct Case {
    std::string sys_path;
    ItemType item_type;
    std::set<std::string> taken;
    std::string expected;
  };
  // Counting starts after the item's own number: report.doc tries "(Ann)" first, while "report
  // (Ann).doc" tries 2, finds it taken and ends at 3. Dots at the front of a name belong to the
  // stem, so "..doc" has no extension. A dot at the end is an extension by itself, so "trailing."
  // becomes "trailing (Ann).".
  const Case cases[] = {
      {"/d/report.doc", ItemType::FILE, {}, "/d/report (Ann).doc"},
      {"/d/report.doc", ItemType::FILE, {"/d/report (Ann).doc"}, "/d/report (Ann 2).doc"},
      // A free name below a taken one is taken first: the names are tried in order, not after the highest.
      {"/d/report.doc", ItemType::FILE, {"/d/report (Ann 2).doc"}, "/d/report (Ann).doc"},
      {"/d/report (Ann).doc", ItemType::FILE, {"/d/report (Ann 2).doc"}, "/d/report (Ann 3).doc"},
      // Something of another kind in the way (a folder for a file's name) counts as taken.
      {"/d/Photos", ItemType::FOLDER, {"/d/Photos (Ann)", "/d/Photos (Ann 2)"}, "/d/Photos (Ann 3)"},
      {"/d/Photos/", ItemType::FOLDER, {}, "/d/Photos (Ann)"},
      {"/d/Photos.2019", ItemType::FOLDER, {}, "/d/Photos.2019 (Ann)"},
      {"/d/.bashrc", ItemType::FILE, {}, "/d/.bashrc (Ann)"},
      {"/d/..doc", ItemType::FILE, {}, "/d/..doc (Ann)"},
      {"/d/a.b.c", ItemType::FILE, {}, "/d/a.b (Ann).c"},
      {"/d/trailing.", ItemType::FILE, {}, "/d/trailing (Ann)."},
      // A name without a folder, and an item at the root.
      {"report.doc", ItemType::FILE, {}, "report (Ann).doc"},
      {"/report.doc", ItemType::FILE, {"/report (Ann).doc"}, "/report (Ann 2).doc"},
      // Dots and parentheses in the folders are never read as the item's extension or a copy.
      {"/d.x/report", ItemType::FILE, {}, "/d.x/report (Ann)"},
      {"/d (Ann 5)/report", ItemType::FILE, {}, "/d (Ann 5)/report (Ann)"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> files;
    for (const auto& path : c.taken) files.emplace(path, "");
    const FakeProbe probe(files);
    EXPECT_EQ(get_conflict_name(c.sys_path, c.item_type, "Ann", std::nullopt, probe), c.expected) << c.sys_path;
    // The candidates are asked in turn, up to the first free one.
    ASSERT_FALSE(probe.asked().empty()) << c.sys_path;
    EXPECT_EQ(probe.asked().back(), c.expected) << c.sys_path;
    // Every path but the last must be a taken one. Asking about the item itself would fail here as
    // well, since no case lists it as taken.
    for (std::size_t i = 0; i + 1 < probe.asked().size(); ++i) {
      EXPECT_TRUE(c.taken.contains(probe.asked()[i])) << c.sys_path << ": " << probe.asked()[i];
    }
  }
}

TEST(ConflictNames, AStartingIndexNeverAsksTheProbe) {
  // Both low copies exist in the probe, so a search would answer "(Ann 3)" for report.doc. The
  // number made is instead the index plus one, and index 0 gives the copy without a number.
  const FakeProbe probe(
      std::map<std::string, std::string>{{"/d/report (Ann).doc", ""}, {"/d/report (Ann 2).doc", ""}});
  struct Case {
    std::string sys_path;
    int starting_index;
    std::string expected;
  };
  const Case cases[] = {
      {"/d/report.doc", 0, "/d/report (Ann).doc"},
      {"/d/report.doc", 1, "/d/report (Ann 2).doc"},
      {"/d/report.doc", 9, "/d/report (Ann 10).doc"},
      // The index replaces a copy's own number.
      {"/d/report (Ann 7).doc", 0, "/d/report (Ann).doc"},
      {"/d/report (Ann 7).doc", 2, "/d/report (Ann 3).doc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_conflict_name(c.sys_path, ItemType::FILE, "Ann", c.starting_index, probe), c.expected)
        << c.sys_path << " from " << c.starting_index;
  }
  EXPECT_THAT(probe.asked(), ::testing::IsEmpty());
}

// The copy looked at is numbered one lower than the conflict path, and "(Ann 2)" leads back to
// "(Ann)". It is returned only if it is a regular file, has the source's contents and is not the
// source itself.
TEST(PreviousConflictCopy, EdgesOfNumbersSpellingsAndKinds) {
  // The sync root must be an existing folder (full paths are made by a file system rooted there);
  // what lies in it is the probe's. The common cases run on disk below (ThePreviousConflictCopy...).
  TempDir dir;
  const std::string root = text(dir.path());
  // The probe is asked with full paths under the root, while the paths passed in are relative to
  // it, with or without a leading slash.
  const FakeProbe probe({{root + "/docs/report.doc", "same"},
                         {root + "/docs/report (Ann).doc", "same"},
                         {root + "/docs/report (Ann 2).doc", "same"},
                         {root + "/docs/report (Ann 9).doc", "same"},
                         {root + "/report (Ann).doc", "same"},
                         {root + "/report.doc", "same"}},
                        {root + "/docs/report (Ann 3).doc"});
  const LocalNativeID file_id{.inode = 1, .native_item_type = NativeItemType::FILE};
  // The conflict path need not exist: "(Ann 10)" is not in the probe, and the source's contents
  // are compared instead. In the last two cases "(Ann 2)" is a regular file with the same
  // contents, so only its being the source can rule it out. The folder sub exists nowhere, so
  // "sub/.." has to be resolved as text.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      // (conflict path, source path, expected)
      {"/docs/report (Ann 2).doc", "/docs/report.doc", "/docs/report (Ann).doc"},  // a leading "/" stays
      {"docs/report (Ann 10).doc", "docs/report.doc", "docs/report (Ann 9).doc"},  // numbers of two digits
      {"report (Ann 2).doc", "report.doc", "report (Ann).doc"},                    // at the sync root itself
      {"docs/report (Ann 4).doc", "docs/report.doc", std::nullopt},  // copy 3 is not a regular file
      // The source itself, spelled otherwise.
      {"docs/report (Ann 3).doc", "docs/./sub/../report (Ann 2).doc", std::nullopt},
      {"docs/report (Ann 3).doc", "/docs//report (Ann 2).doc", std::nullopt},
  };
  for (const auto& [conflict_path, source_path, expected] : cases) {
    EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents(conflict_path, source_path, file_id, root,
                                                                             probe),
              expected)
        << conflict_path << " from " << source_path;
  }
}

// Both answers follow from the arguments alone: the first id is a folder's, and the second path
// has no number to go back from.
TEST(PreviousConflictCopy, FoldersAndPathsThatAreNotCopiesAskNothing) {
  const FakeProbe probe;
  const LocalNativeID folder_id{.inode = 1, .native_item_type = NativeItemType::FOLDER};
  const LocalNativeID file_id{.inode = 1, .native_item_type = NativeItemType::FILE};
  // The root does not exist: it is not needed either.
  EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents("docs/report (Ann 2).doc", "docs/report.doc",
                                                                           folder_id, "/nonexistent", probe),
            std::nullopt);
  EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents("docs/report.doc", "docs/report.doc",
                                                                           file_id, "/nonexistent", probe),
            std::nullopt);
  EXPECT_THAT(probe.asked(), ::testing::IsEmpty());
}

// The number calls for a look at "../report (Ann).doc", which lies above the root. That raises an
// error instead of counting as no copy found.
TEST(PreviousConflictCopy, ACopyThatWouldLeaveTheSyncRootIsRefused) {
  TempDir dir;
  const FakeProbe probe;
  const LocalNativeID file_id{.inode = 1, .native_item_type = NativeItemType::FILE};
  EXPECT_EQ(test_support::fs_error_kind_raised([&] {
              get_path_of_the_previous_conflict_copy_with_the_same_contents("../report (Ann 2).doc", "report.doc",
                                                                            file_id, text(dir.path()), probe);
            }),
            FSErrorKind::FSPathError);
}

TEST_F(SyncRootTest, ThePreviousConflictCopyWithTheSameContentsOnDisk) {
  const fs::path source = write("docs/report.doc", "same");
  write("docs/report (Ann).doc", "same");
  write("docs/report (Ann 2).doc", "same");
  write("docs/report (Ann 3).doc", "same");
  // The one copy with other contents. It leaves copy 5 without an answer although copies 1 to 3
  // match the source, because the search goes back a single step.
  write("docs/report (Ann 4).doc", "other");
  const LocalNativeID file_id = *get_native_id(source.string());
  const LocalNativeID folder_id = *get_native_id((root_ / "docs").string());

  struct Case {
    std::string conflict_path;
    std::string source_path;
    std::optional<std::string> expected;
  };
  // Copies 5 and 6 are never written, so it is the source's contents that the earlier copy is
  // compared with.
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
  // The same paths as in the first case, which found a copy; the folder id alone turns the answer
  // into none.
  EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents("docs/report (Ann 2).doc",
                                                                           "docs/report.doc", folder_id),
            std::nullopt);
}

TEST_F(SyncRootTest, WithoutASyncRootOnlyAPreviousCopyToLookAtAsserts) {
  const LocalNativeID file_id = *get_native_id(write("report.doc", "x").string());
  // Leaves the calls without a root to fall back on. "(Ann)" has no number, so the first call
  // returns before it needs one; "(Ann 2)" has to look at "(Ann)" and therefore asserts.
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, std::nullopt);
  EXPECT_EQ(get_path_of_the_previous_conflict_copy_with_the_same_contents("report (Ann).doc", "report.doc", file_id),
            std::nullopt);
  EXPECT_THROW(
      get_path_of_the_previous_conflict_copy_with_the_same_contents("report (Ann 2).doc", "report.doc", file_id),
      AssertionError);
}

}  // namespace
}  // namespace quarn
