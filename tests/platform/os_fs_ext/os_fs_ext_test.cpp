#include "platform/os_fs_ext/os_fs_ext.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "os/file_status.h"
#include "os/os_error.h"
#include "support/local_fs_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "util/fs_errors.h"
#include "util/item_type.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::file_contents;
using test_support::fs_error_kind_raised;
using test_support::TempDir;

class OSFSExtTest : public ::testing::Test {
 protected:
  std::string sys(const std::string& path) const { return (dir_.path() / path).string(); }
  bool has_birth_time() const { return os::get_file_status(dir_.path().string()).birth_time.has_value(); }

  TempDir dir_;
  std::shared_ptr<const OSFS> osfs_ = std::make_shared<const OSFS>(dir_.path().string());
  OSFSExt ext_{osfs_};
};

TEST_F(OSFSExtTest, RecordsOfEachKindOfItem) {
  dir_.write("file.txt", "hello");
  dir_.write("folder/a", "1");
  fs::create_directories(sys("folder/sub1"));
  fs::create_directories(sys("folder/sub2"));  // a folder with several links is no hard link
  fs::create_symlink("file.txt", sys("link"));
  fs::create_hard_link(sys("file.txt"), sys("second-name.txt"));
  ASSERT_EQ(::mkfifo(sys("fifo").c_str(), 0600), 0);
  dir_.write(".hidden", "");

  using A = FSItemAttribute;
  struct Case {
    std::string path;
    bool is_directory;
    std::int64_t size;
    FSItemAttributes attributes;
  };
  for (const auto& c : {Case{"file.txt", false, 5, {A::HARD_LINK}}, Case{"second-name.txt", false, 5, {A::HARD_LINK}},
                        Case{"folder", true, 0, {}}, Case{"link", false, 8, {A::ALIAS_OR_SYMBOLIC_LINK}},
                        Case{"fifo", false, 0, {A::SYSTEM}}, Case{".hidden", false, 0, {A::HIDDEN}}}) {
    SCOPED_TRACE(c.path);
    auto info = ext_.get_file_info_from_path(c.path);
    auto status = os::get_file_status(sys(c.path));
    EXPECT_EQ(info.inode, status.inode) << "the item itself, never a link's target";
    EXPECT_EQ(info.is_directory, c.is_directory);
    EXPECT_EQ(info.size, c.size);
    ASSERT_TRUE(info.attributes);
    EXPECT_EQ(*info.attributes, c.attributes);
    EXPECT_EQ(info.native_id.inode, status.inode);
    EXPECT_EQ(info.native_id.native_item_type, c.is_directory ? NativeItemType::FOLDER : NativeItemType::FILE);
    if (c.is_directory) {
      EXPECT_EQ(info.modification_time, 0);
      EXPECT_FALSE(info.native_id.content_created_at) << "folder ids hold no creation time";
    } else {
      EXPECT_GE(info.modification_time, info.creation_time);
      EXPECT_EQ(info.native_id.content_created_at.has_value(), status.birth_time.has_value());
      if (status.birth_time) {
        EXPECT_EQ(*info.native_id.content_created_at, info.creation_time);
      }
    }
  }
  EXPECT_EQ(ext_.get_file_info_from_path("file.txt").native_id,
            ext_.get_file_info_from_path("second-name.txt").native_id);
  EXPECT_FALSE(ext_.get_file_info_from_path("file.txt", /*include_attributes=*/false).attributes);
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.get_file_info_from_path("missing"); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST_F(OSFSExtTest, FolderRecordsAreThoseOfEachChildsPath) {
  dir_.write("file.txt", "hello");
  dir_.write("folder/inner.txt", "1");
  fs::create_directories(sys("folder/sub"));
  fs::create_symlink("folder", sys("link-to-folder"));
  fs::create_symlink("gone", sys("dangling"));
  fs::create_hard_link(sys("file.txt"), sys("second-name.txt"));
  ASSERT_EQ(::mkfifo(sys("fifo").c_str(), 0600), 0);
  dir_.write(".hidden", "");

  for (const std::string folder : {"", "folder", "/folder/"}) {
    for (const bool include_attributes : {true, false}) {
      SCOPED_TRACE(folder + (include_attributes ? " with attributes" : " without attributes"));
      std::set<std::string> names;
      for (const FolderEntryFileInfo& entry : ext_.get_folder_file_infos(folder, include_attributes)) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(names.insert(entry.name).second) << "listed once";
        EXPECT_EQ(entry.info, ext_.get_file_info_from_path(folder + "/" + entry.name, include_attributes));
      }
      std::set<std::string> expected;
      for (const std::string& name : osfs_->list_folder(folder)) expected.insert(name);
      EXPECT_EQ(names, expected);
    }
  }
  // A link to a folder is described as a link; listing through it lists the folder, as list_folder does.
  const auto records = ext_.get_folder_file_infos("");
  const auto link = std::find_if(records.begin(), records.end(), [](const auto& e) { return e.name == "link-to-folder"; });
  ASSERT_NE(link, records.end());
  EXPECT_FALSE(link->info.is_directory);
  EXPECT_EQ(*link->info.attributes, FSItemAttributes{FSItemAttribute::ALIAS_OR_SYMBOLIC_LINK});
  EXPECT_EQ(ext_.get_folder_file_infos("link-to-folder").size(), 2u);

  EXPECT_EQ(fs_error_kind_raised([&] { ext_.get_folder_file_infos("missing"); }),
            FSErrorKind::FSResourceNotFoundError);
  const auto not_a_folder = fs_error_kind_raised([&] { ext_.get_folder_file_infos("file.txt"); });
  EXPECT_TRUE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder, fs_error_kind_raised([&] { osfs_->list_folder("file.txt"); }));
}

TEST_F(OSFSExtTest, TimesAreHundredNanosecondUnitsAndAFileOlderThanItsCreationTakesTheCreationTime) {
  auto file = dir_.write("copied-in.txt", "x");
  fs::last_write_time(file, fs::file_time_type::clock::now() - 24h);  // as a copy that keeps its old time
  auto info = ext_.get_file_info_from_path("copied-in.txt");
  auto status = os::get_file_status(file.string());
  EXPECT_EQ(info.creation_time / 10'000'000, status.birth_time.value_or(status.modification_time).seconds);
  if (status.birth_time) {
    EXPECT_EQ(info.modification_time, info.creation_time);
  }
  auto [created, updated] = ext_.get_file_timestamps("copied-in.txt");
  EXPECT_EQ(updated, status.modification_time.seconds);
  EXPECT_EQ(created, info.creation_time / 10'000'000);
}

TEST(FileInfoFromStatusTest, WithoutABirthTimeTheModificationTimeStandsInAndTheIdHoldsNoTime) {
  os::FileStatus status;
  status.inode = 42;
  status.kind = os::FileKind::REGULAR;
  status.link_count = 1;
  status.size = 10;
  status.modification_time = os::FileTime{1'700'000'000, 123'456'789};
  auto info = file_info_from_status(status, "/x/report.txt", true);
  EXPECT_EQ(info.creation_time, 17'000'000'001'234'567);
  EXPECT_EQ(info.modification_time, info.creation_time);
  EXPECT_EQ(info.native_id, (LocalNativeID{42, NativeItemType::FILE, std::nullopt}));

  status.birth_time = os::FileTime{1'600'000'000, 0};
  info = file_info_from_status(status, "/x/report.txt", true);
  EXPECT_EQ(info.creation_time, 16'000'000'000'000'000);
  EXPECT_EQ(info.modification_time, 17'000'000'001'234'567);
  EXPECT_EQ(info.native_id, (LocalNativeID{42, NativeItemType::FILE, 16'000'000'000'000'000}));
}

TEST_F(OSFSExtTest, TheNativeIdOutlivesRenameChmodAndNewTimesButNotDeleteAndRecreate) {
  if (!has_birth_time()) GTEST_SKIP() << "this file system keeps no birth time: ids cannot tell a recreated file";
  dir_.write("doc.txt", "v1");
  auto original = ext_.get_file_info_from_path("doc.txt").native_id;
  ASSERT_TRUE(original.content_created_at);

  fs::rename(sys("doc.txt"), sys("renamed.txt"));
  ASSERT_EQ(::chmod(sys("renamed.txt").c_str(), 0400), 0);
  ext_.set_timestamps(sys("renamed.txt"), 0, 1'000'000'000);
  EXPECT_EQ(ext_.get_file_info_from_path("renamed.txt").native_id, original);

  fs::remove(sys("renamed.txt"));
  // Birth times tick with the kernel's clock, a few milliseconds apart: once a new file is born
  // later than the original, so is the next one.
  ASSERT_TRUE(testing::wait_until([&] {
    dir_.write("probe", "");
    const auto born = ext_.get_file_info_from_path("probe").native_id.content_created_at;
    fs::remove(sys("probe"));
    return born > original.content_created_at;
  }));
  dir_.write("renamed.txt", "v2");  // the file system is free to hand out the same inode again
  EXPECT_NE(ext_.get_file_info_from_path("renamed.txt").native_id, original);
}

TEST_F(OSFSExtTest, CheckedMoveRefusesAnotherItemAtTheDestination) {
  dir_.write("source.txt", "mine");
  dir_.write("taken.txt", "user's");
  fs::create_directories(sys("empty-folder"));
  fs::create_directories(sys("folder"));

  EXPECT_EQ(fs_error_kind_raised([&] { ext_.move("source.txt", "taken.txt"); }), FSErrorKind::FSDestinationExistsError);
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.move("folder", "empty-folder"); }), FSErrorKind::FSDestinationExistsError);
  EXPECT_EQ(file_contents(sys("taken.txt")), "user's");
  EXPECT_EQ(file_contents(sys("source.txt")), "mine");
  try {
    ext_.move("source.txt", "taken.txt");
  } catch (const FSDestinationExistsError& error) {
    EXPECT_EQ(error.path(), sys("taken.txt"));
  }

  ext_.move("source.txt", "folder/moved.txt");
  EXPECT_EQ(file_contents(sys("folder/moved.txt")), "mine");
  EXPECT_FALSE(fs::exists(sys("source.txt")));
}

TEST_F(OSFSExtTest, CheckedMoveAllowsTheSameItemUnderAnotherName) {
  dir_.write("a.txt", "one item");
  fs::create_hard_link(sys("a.txt"), sys("also-a.txt"));
  EXPECT_NO_THROW(ext_.move("a.txt", "a.txt"));
  EXPECT_EQ(test_support::names_in(dir_.path()), (std::vector<std::string>{"a.txt", "also-a.txt"}));

  // A move onto another name of the item leaves only that name.
  const auto inode = os::get_file_status(sys("a.txt")).inode;
  EXPECT_NO_THROW(ext_.move("a.txt", "also-a.txt"));
  EXPECT_EQ(test_support::names_in(dir_.path()), std::vector<std::string>{"also-a.txt"});
  EXPECT_EQ(file_contents(sys("also-a.txt")), "one item");
  EXPECT_EQ(os::get_file_status(sys("also-a.txt")).inode, inode);
  EXPECT_EQ(os::get_file_status(sys("also-a.txt")).link_count, 1u);

  // Also from another folder.
  fs::create_directories(sys("sub"));
  fs::create_hard_link(sys("also-a.txt"), sys("sub/b.txt"));
  EXPECT_NO_THROW(ext_.move("sub/b.txt", "also-a.txt"));
  EXPECT_TRUE(test_support::names_in(sys("sub")).empty());
  EXPECT_EQ(file_contents(sys("also-a.txt")), "one item");
}

TEST_F(OSFSExtTest, CheckedMoveNamesWhatIsMissing) {
  dir_.write("source.txt", "x");
  struct Case {
    std::string source, destination, path, text;
  };
  for (const auto& c :
       {Case{"source.txt", "missing/d.txt", sys("missing"), " the parent of the destination, does not exist"},
        Case{"gone.txt", "d.txt", sys("gone.txt"), " the source, does not exist"}}) {
    try {
      ext_.move(c.source, c.destination);
      ADD_FAILURE() << "expected FSResourceNotFoundError for " << c.source;
    } catch (const FSResourceNotFoundError& error) {
      EXPECT_EQ(error.path(), c.path);
      EXPECT_EQ(std::string(error.what()), c.path + "," + c.text);
    }
  }
}

TEST_F(OSFSExtTest, CheckedMoveStillRefusesWhenTheDestinationAppearsAfterTheCheck) {
  dir_.write("download.txt", "from the cloud");
  OSFSExt racing(osfs_, OSFSExt::Hooks{.before_rename = [&] { dir_.write("doc.txt", "the user's new file"); }});
  EXPECT_EQ(fs_error_kind_raised([&] { racing.move("download.txt", "doc.txt"); }),
            FSErrorKind::FSDestinationExistsError);
  EXPECT_EQ(file_contents(sys("doc.txt")), "the user's new file");
  EXPECT_EQ(file_contents(sys("download.txt")), "from the cloud");
}

TEST_F(OSFSExtTest, AFailedFileInfoReadIsLoggedWithItsRetries) {
  test_support::LogCapture capture;
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.get_file_info_from_path("missing.txt"); }),
            FSErrorKind::FSResourceNotFoundError);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::INFO);
  EXPECT_EQ(
      records[0].templ,
      "Could not retrieve file info after {} retries on path={}, (exception={}).  This can happen for a number of "
      "innocuous reasons");
  EXPECT_THAT(
      records[0].message,
      ::testing::StartsWith("Could not retrieve file info after 0 retries on path=" + sys("missing.txt") + ", "));
}

TEST_F(OSFSExtTest, CopiesByTheKindOfTheNativeId) {
  dir_.write("file.txt", "f");
  dir_.write("tree/sub/inner.txt", "i");
  ext_.copy(ext_.get_file_info_from_path("file.txt").native_id, "file.txt", "file-copy.txt");
  ext_.copy(ext_.get_file_info_from_path("tree").native_id, "tree", "tree-copy");
  EXPECT_EQ(file_contents(sys("file-copy.txt")), "f");
  EXPECT_EQ(file_contents(sys("tree-copy/sub/inner.txt")), "i");
  EXPECT_EQ(
      fs_error_kind_raised([&] { ext_.copy(ext_.get_file_info_from_path("tree").native_id, "tree", "tree-copy"); }),
      FSErrorKind::FSDestinationExistsError);
}

TEST_F(OSFSExtTest, TimestampsAreSetOnTheItemItselfNeverThroughALink) {
  dir_.write("target.txt", "t");
  fs::create_symlink("target.txt", sys("link"));
  auto target_before = ext_.get_file_timestamps("target.txt");
  ext_.set_timestamps(sys("link"), 0, 1'500'000'000);
  EXPECT_EQ(ext_.get_file_timestamps("link").second, 1'500'000'000);
  EXPECT_EQ(ext_.get_file_timestamps("target.txt"), target_before);
  ext_.set_timestamps(sys("target.txt"), 0, 1'600'000'000);
  EXPECT_EQ(ext_.get_file_timestamps("target.txt").second, 1'600'000'000);
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.set_timestamps(sys("missing"), 0, 1); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST_F(OSFSExtTest, LongPaths) {
  dir_.write("a~1/b.txt", "");
  EXPECT_EQ(ext_.get_long_path_from_path(""), "");
  EXPECT_EQ(ext_.get_long_path_from_path(sys("no/tilde/here")), sys("no/tilde/here"));
  EXPECT_EQ(ext_.get_long_path_from_path(sys("a~1/b.txt")), sys("a~1/b.txt"));
  EXPECT_EQ(ext_.get_long_path_from_path(sys("a~1/not-yet.txt")), sys("a~1/not-yet.txt"));
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.get_long_path_from_path(sys("a~1/c~2")); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST_F(OSFSExtTest, LockFileAndOpeningForReadWithoutBlocking) {
  auto lock_path = dir_.write("instance.lock", "").string();
  os::File first = os::open_file(lock_path, O_RDWR);
  os::File second = os::open_file(lock_path, O_RDWR);
  EXPECT_TRUE(OSFSExt::lock_file(first.fd()));
  EXPECT_FALSE(OSFSExt::lock_file(second.fd()));
  int closed = second.release();
  ::close(closed);
  EXPECT_THROW(OSFSExt::lock_file(closed), os::OSError);

  dir_.write("upload.bin", "content");
  ASSERT_EQ(::mkfifo(sys("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ext_.open_for_read_without_blocking_reads_or_deletes("upload.bin").read_all(), "content");
  EXPECT_EQ(fs_error_kind_raised([&] { ext_.open_for_read_without_blocking_reads_or_deletes("pipe"); }),
            FSErrorKind::FSResourceInvalidError);
  EXPECT_FALSE(ext_.is_package("upload.bin"));
  EXPECT_FALSE(ext_.is_legacy_package("Thing.app"));
}

}  // namespace
}  // namespace quarn
