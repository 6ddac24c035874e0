/*
 * Checks archiving and extraction against real files in temporary folders. Archives come either
 * from the code under test or from a raw writer that uses libzip directly, which can store names
 * and link entries an ordinary folder would not produce. Results are read back through libzip and
 * the file system, so a mistake made alike in writing and reading does not cancel out. Many tests
 * also look at what a failed run leaves behind: the entries kept in an archive, or the files and
 * folders in a destination.
 */
#include "util/zip_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "os/os_error.h"
#include "support/file_times.h"
#include "support/local_fs_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"
#include "support/ordinary_user.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::fs_error_kind_raised;
using test_support::local_time;  // ZIP keeps times in two-second steps: tests use even seconds
using test_support::set_mtime;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Uses lstat, so a link reports its own time and not its target's. A missing path gives -1.
time_t mtime_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return status.st_mtime;
}

// The entries of an archive: name -> (compression method, uncompressed size).
std::map<std::string, std::pair<int, std::uint64_t>> entries_of(const fs::path& zip_path) {
  std::map<std::string, std::pair<int, std::uint64_t>> entries;
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened looks like an empty one, so a test that expects names fails
  // in its comparison.
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The map sorts by name, so tests can list the expected names without depending on their order
    // in the archive.
    entries[stat.name] = {stat.comp_method, stat.size};
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return entries;
}

// Every path below the folder, relative to it, folders with a trailing "/".
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string path = fs::relative(entry.path(), folder).string();
    // is_directory() follows links, so the second test is needed to list a link to a folder
    // without a slash.
    if (entry.is_directory() && !entry.is_symlink()) path += "/";
    paths.push_back(path);
  }
  // Directory iteration has no fixed order. Sorting puts a folder before its content, "sub/"
  // before "sub/b.bin".
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Writes an archive with the given raw entries (name -> content); entries in `links` are marked as
// symbolic links made on Unix.
void write_raw_zip(const fs::path& zip_path, const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::vector<std::string>& links = {}) {
  int error = 0;
  // ZIP_TRUNCATE discards an archive already at that path, so a test can call this repeatedly for
  // the same file.
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The source refers to the caller's string without copying it, and libzip reads it at
    // zip_close. That is why the loop binds by reference and the entries must outlive the close.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // The raw flag stores the name's bytes as given, without guessing an encoding.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << name << ": " << zip_strerror(archive);
    if (std::find(links.begin(), links.end(), name) != links.end()) {
      // The Unix mode sits in the upper 16 bits of the external attributes: S_IFLNK | 0777 is
      // 0xA1FF, giving 0xA1FF0000.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // The archive reaches the disk here, so content errors show up at this point and not when the
  // entry is added.
  ASSERT_EQ(zip_close(archive), 0);
}

// The folder is declared first because the archive path is built from it. The archive itself does
// not exist until a test makes it.
class ZipTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path zip_ = dir_ / "out.zip";
};

TEST_F(ZipTest, ARoundTripKeepsNestedFoldersContentsAndTimes) {
  std::string binary;
  // Makes 300000 bytes with values from 0 to 250, for instance 29 at i = 9: (279 + 1) % 251.
  // Misplaced or lost blocks would change the comparison.
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 31 + i / 7) % 251));
  dir_.write("src/a.txt", "alpha");
  dir_.write("src/sub/b.bin", binary);
  dir_.write("src/sub/deeper/c.txt", "");
  fs::create_directories(dir_ / "src" / "empty");
  const time_t file_time = local_time(2020, 5, 17, 10, 20, 30);
  const time_t folder_time = local_time(2019, 1, 2, 3, 4, 6);
  set_mtime(dir_ / "src" / "a.txt", file_time);
  // Each file gets a time of its own, in steps of two seconds, so a time applied to the wrong file
  // would be noticed.
  set_mtime(dir_ / "src" / "sub" / "b.bin", file_time + 2);
  set_mtime(dir_ / "src" / "sub" / "deeper" / "c.txt", file_time + 4);
  // Folder times come last, since creating something in a folder updates that folder's time.
  for (const char* folder : {"src/sub", "src/sub/deeper", "src/empty"}) set_mtime(dir_ / folder, folder_time);

  archive((dir_ / "src").string(), zip_.string());
  EXPECT_TRUE(is_valid_zip_file(zip_.string()));
  const auto entries = entries_of(zip_);
  EXPECT_THAT(tree_of(dir_ / "src"), ElementsAre("a.txt", "empty/", "sub/", "sub/b.bin", "sub/deeper/", "sub/deeper/c.txt"));
  std::vector<std::string> names;
  for (const auto& [name, info] : entries) names.push_back(name);
  // Names are relative to the archived folder, which has no entry itself. The empty folder has
  // one, or it would be lost in extraction.
  EXPECT_THAT(names, ElementsAre("a.txt", "empty/", "sub/", "sub/b.bin", "sub/deeper/", "sub/deeper/c.txt"));
  EXPECT_EQ(entries.at("sub/b.bin").first, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries.at("sub/b.bin").second, binary.size());

  extract_folder(zip_.string(), (dir_ / "dst").string());
  EXPECT_EQ(tree_of(dir_ / "dst"), tree_of(dir_ / "src"));
  EXPECT_EQ(file_contents(dir_ / "dst" / "a.txt"), "alpha");
  EXPECT_EQ(file_contents(dir_ / "dst" / "sub" / "b.bin"), binary);
  EXPECT_EQ(mtime_of(dir_ / "dst" / "a.txt"), file_time);
  EXPECT_EQ(mtime_of(dir_ / "dst" / "sub" / "b.bin"), file_time + 2);
  EXPECT_EQ(mtime_of(dir_ / "dst" / "sub" / "deeper" / "c.txt"), file_time + 4);
  // Holds only if extraction sets a folder's time after writing its content.
  for (const char* folder : {"sub", "sub/deeper", "empty"}) EXPECT_EQ(mtime_of(dir_ / "dst" / folder), folder_time) << folder;
}

TEST_F(ZipTest, TopLevelOnlyFilesUnderADestinationPathAndAppending) {
  dir_.write("src/top.txt", "1");
  dir_.write("src/sub/inner.txt", "2");
  // Without recursion the subfolder yields neither an entry for itself nor its file. The
  // destination "logs" is joined with a slash.
  archive((dir_ / "src").string(), zip_.string(), false, "logs", /*recursive=*/false);
  // A single file is stored under its bare name, not its source path. The slash already at the end
  // of "single/" is not doubled.
  archive((dir_ / "src" / "sub" / "inner.txt").string(), zip_.string(), false, "single/");
  archive((dir_ / "src" / "top.txt").string(), zip_.string());
  std::vector<std::string> names;
  for (const auto& [name, info] : entries_of(zip_)) names.push_back(name);
  // All three calls went to the same archive, so this also shows that later calls add to it and do
  // not replace it.
  EXPECT_THAT(names, ElementsAre("logs/top.txt", "single/inner.txt", "top.txt"));
}

TEST_F(ZipTest, ArchivingNeverFollowsALink) {
  TempDir outside;
  outside.write("secret.txt", "secret");
  outside.write("folder/other.txt", "other");
  dir_.write("logs/app.log", "log line");
  fs::create_symlink(outside / "secret.txt", dir_ / "logs" / "planted.log");
  fs::create_directory_symlink(outside / "folder", dir_ / "logs" / "planted-folder");
  ::mkfifo((dir_ / "logs" / "fifo").c_str(), 0600);

  // Besides leaving out links, this must not open the fifo: opening one for reading blocks until a
  // writer appears.
  archive((dir_ / "logs").string(), zip_.string());
  std::vector<std::string> names;
  for (const auto& [name, info] : entries_of(zip_)) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("app.log"));
  // Searches the archive's bytes and not just its entry names. The word occurs both in the outside
  // file's name and in its content.
  EXPECT_THAT(file_contents(zip_), ::testing::Not(::testing::HasSubstr("secret")));
}

TEST_F(ZipTest, ExtractedEntriesStayInsideTheDestination) {
  // Roots, drive letters and dot parts are dropped, not resolved: "a/./../b" becomes "a/b", where
  // resolving would give "b". Nothing remains of "../../", so it creates nothing.
  write_raw_zip(zip_, {{"../x", "1"},
                       {"/etc/x", "2"},
                       {"C:/win/y", "3"},
                       {"a/./../b", "4"},
                       {"./c", "5"},
                       {"../../", ""},
                       {"link", "/etc/passwd"}},
                {"link"});
  const fs::path destination = dir_ / "deep" / "dst";
  extract_folder(zip_.string(), destination.string());
  // Lists from the parent of the destination, so an entry that climbed one level would appear
  // beside "dst/".
  EXPECT_THAT(tree_of(dir_ / "deep"), ElementsAre("dst/", "dst/a/", "dst/a/b", "dst/c", "dst/etc/", "dst/etc/x",
                                                  "dst/link", "dst/win/", "dst/win/y", "dst/x"));
  EXPECT_EQ(file_contents(destination / "x"), "1");
  EXPECT_EQ(file_contents(destination / "etc" / "x"), "2");
  EXPECT_EQ(file_contents(destination / "win" / "y"), "3");
  EXPECT_EQ(file_contents(destination / "a" / "b"), "4");
  EXPECT_FALSE(fs::is_symlink(destination / "link")) << "a link entry is written as a file";
  EXPECT_EQ(file_contents(destination / "link"), "/etc/passwd");
}

TEST_F(ZipTest, ExtractionNeverWritesThroughALinkInTheDestination) {
  TempDir outside;
  fs::create_directories(dir_ / "dst");
  fs::create_directory_symlink(outside.path(), dir_ / "dst" / "sub");
  // The target does not exist, so writing through this link would create it in the outside folder,
  // where the last check would find it.
  fs::create_symlink(outside / "target.txt", dir_ / "dst" / "file.txt");
  write_raw_zip(zip_, {{"sub/f.txt", "through a folder link"}});
  // A link in place of a folder stops the extraction, unlike a link at the file's own name, which
  // is replaced below.
  EXPECT_TRUE(fs_error_kind_raised([&] { extract_folder(zip_.string(), (dir_ / "dst").string()); }).has_value());
  // A link at a file's name is replaced by the file, never followed.
  write_raw_zip(zip_, {{"file.txt", "through a file link"}});
  extract_folder(zip_.string(), (dir_ / "dst").string());
  EXPECT_FALSE(fs::is_symlink(dir_ / "dst" / "file.txt"));
  EXPECT_EQ(file_contents(dir_ / "dst" / "file.txt"), "through a file link");
  EXPECT_TRUE(test_support::names_in(outside.path()).empty());
}

TEST_F(ZipTest, ExtractionNeverWritesThroughAHardLinkInTheDestination) {
  TempDir outside;
  const fs::path elsewhere = outside.write("the user's file.txt", "the user's words");
  fs::create_directories(dir_ / "dst");
  // A hard link is an ordinary file to lstat, so a check for symbolic links does not notice it.
  // Writing in place would change the user's file as well.
  fs::create_hard_link(elsewhere, dir_ / "dst" / "file.txt");
  write_raw_zip(zip_, {{"file.txt", "from the archive"}});
  extract_folder(zip_.string(), (dir_ / "dst").string());
  EXPECT_EQ(file_contents(dir_ / "dst" / "file.txt"), "from the archive");
  EXPECT_EQ(file_contents(elsewhere), "the user's words");
  // A count of 1 on both sides shows that the name now belongs to a new file and the old one was
  // merely unlinked from here.
  EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
  EXPECT_EQ(fs::hard_link_count(dir_ / "dst" / "file.txt"), 1u);
}

// Changes the size an entry declares, in its local header and in the central directory.
void declare_size(const fs::path& zip_path, const std::string& entry_name, std::uint32_t size) {
  std::string bytes = file_contents(zip_path);
  // The offsets are counted from the record's signature, which lets one routine serve both kinds
  // of header.
  auto patch = [&](std::string_view signature, std::size_t name_length_at, std::size_t name_at, std::size_t size_at) {
    int patched = 0;
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      // Two bytes, low byte first. The casts keep a byte above 127 from becoming negative.
      const std::size_t name_length = static_cast<unsigned char>(bytes[at + name_length_at]) |
                                      static_cast<unsigned char>(bytes[at + name_length_at + 1]) << 8;
      // Skips records of other entries, and also signature bytes that happen to occur inside
      // compressed data.
      if (bytes.compare(at + name_at, name_length, entry_name) != 0 || name_length != entry_name.size()) continue;
      // Writes the size low byte first: 200000 is 0x30D40 and becomes 40 0D 03 00.
      for (int i = 0; i < 4; ++i) bytes[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      ++patched;
    }
    // Exactly one match per header kind, or the archive would not be in the state the test
    // assumes.
    ASSERT_EQ(patched, 1) << signature;
  };
  // In a local header the uncompressed size is at 22, the name length at 26 and the name at 30. In
  // the central directory they are at 24, 28 and 46.
  patch(std::string_view("PK\x03\x04", 4), 26, 30, 22);
  patch(std::string_view("PK\x01\x02", 4), 28, 46, 24);
  std::ofstream(zip_path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ZipTest, AnEntryOfAnotherSizeThanItDeclaresFailsTheExtractionAndLeavesNothingBehind) {
  dir_.write("dst/the user's.txt", "kept");
  // The real size is 100000 bytes, so one declaration is too small and the other too large.
  for (std::uint32_t declared : {10u, 200000u}) {
    SCOPED_TRACE(declared);
    // The first entry is sound and comes before the bad one, so there is something already
    // extracted that has to be taken away again.
    write_raw_zip(zip_, {{"first.txt", "a whole entry"}, {"made/second.txt", std::string(100000, 'z')}});
    declare_size(zip_, "made/second.txt", declared);
    // One destination exists and holds a user's file. The other has to be created along with its
    // parent.
    for (const fs::path& destination : {dir_ / "dst", dir_ / "new" / "dst"}) {
      SCOPED_TRACE(destination.string());
      test_support::LogCapture capture;
      try {
        extract_folder(zip_.string(), destination.string());
        ADD_FAILURE() << "no error";
      } catch (const FileSystemError& error) {
        EXPECT_EQ(std::string(error.what()), "Bad zip file: " + zip_.string());
      }
      EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::StartsWith("Bad zip file. ")));
    }
    // The extraction removes its own files and the folder "made", and leaves what was there
    // before.
    EXPECT_THAT(tree_of(dir_ / "dst"), ElementsAre("the user's.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "new")) << "the folders the extraction made are gone";
  }
}

TEST_F(ZipTest, WhatAnArchiveExpandsToIsCheckedAgainstTheLimitAndTheFreeSpaceFirst) {
  // A few kilobytes that expand to 8 MiB.
  write_raw_zip(zip_, {{"zeros.bin", std::string(8 << 20, '\0')}, {"small.txt", "x"}});
  ASSERT_LT(fs::file_size(zip_), 100000u);
  const std::string destination = (dir_ / "dst").string();
  // 8388608 zero bytes plus the one byte of small.txt.
  const std::uint64_t needed = (8u << 20) + 1;

  EXPECT_EQ(fs_error_kind_raised([&] { extract_folder(zip_.string(), destination, {.max_total_size = 1 << 20}); }),
            FSErrorKind::FSOperationFailedError);
  // Each entry fits, together they do not.
  EXPECT_EQ(fs_error_kind_raised([&] { extract_folder(zip_.string(), destination, {.max_total_size = 8 << 20}); }),
            FSErrorKind::FSOperationFailedError);
  const auto free = [](std::uint64_t bytes) { return [bytes](const fs::path&) { return bytes; }; };
  EXPECT_EQ(fs_error_kind_raised([&] {
              // One byte short of the archive's need plus the reserve that must stay free.
              extract_folder(zip_.string(), destination,
                             {.free_space = free(MIN_ACCEPTABLE_FREE_DISK_SPACE + needed - 1)});
            }),
            FSErrorKind::FSStorageSpaceError);
  EXPECT_FALSE(fs::exists(destination)) << "nothing is written before the checks";

  // Both bounds are met exactly, which shows that they are inclusive.
  extract_folder(zip_.string(), destination,
                 {.max_total_size = needed, .free_space = free(MIN_ACCEPTABLE_FREE_DISK_SPACE + needed)});
  EXPECT_EQ(fs::file_size(dir_ / "dst" / "zeros.bin"), 8u << 20);
}

TEST_F(ZipTest, AFileThatCannotBeReadWhenTheArchiveIsWrittenIsLeftOutAndTheRestKept) {
  struct Case {
    std::string name;
    // Runs through the before_writing hook, when the source has been gathered but its content not
    // yet written to the archive.
    std::function<void(const fs::path& src)> meanwhile;
    std::vector<std::string> left_out;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& src) { fs::remove(src / "b.txt"); }, {"b.txt"}},
      {"rotated",
       [](const fs::path& src) {
         // The name still exists afterwards but belongs to a different file, which must not be
         // stored in place of the one gathered. The renamed "b.txt.1" came too late to be
         // included.
         fs::rename(src / "b.txt", src / "b.txt.1");
         std::ofstream(src / "b.txt") << "a new, longer log file";
       },
       {"b.txt"}},
      {"shortened", [](const fs::path& src) { fs::resize_file(src / "sub" / "d.txt", 1); }, {"sub/d.txt"}},
      {"two removed",
       [](const fs::path& src) {
         fs::remove(src / "a.txt");
         fs::remove(src / "sub" / "d.txt");
       },
       {"a.txt", "sub/d.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    work.write("src/a.txt", "first file");
    work.write("src/b.txt", "second file");
    work.write("src/sub/d.txt", "third file");
    // Starts from an archive with an entry of its own, to show that a failing run does not lose
    // earlier content.
    write_raw_zip(work / "out.zip", {{"earlier.txt", "from an earlier run"}});
    std::vector<std::string> expected = {"a.txt", "b.txt", "earlier.txt", "sub/", "sub/d.txt"};
    // The folder entry "sub/" stays expected even where its only file is left out.
    for (const auto& gone : c.left_out) expected.erase(std::find(expected.begin(), expected.end(), gone));

    for (bool ignore_errors : {true, false}) {
      SCOPED_TRACE(ignore_errors);
      const fs::path zip_path = work / (ignore_errors ? "ignoring.zip" : "raising.zip");
      // Each round works on its own copies of the archive and the source, because the change made
      // meanwhile alters the source for good.
      fs::copy_file(work / "out.zip", zip_path, fs::copy_options::overwrite_existing);
      const fs::path src = work / (std::string("src-") + (ignore_errors ? "i" : "r"));
      fs::copy(work / "src", src, fs::copy_options::recursive);
      test_support::LogCapture capture;
      const auto failure = fs_error_kind_raised([&] {
        archive(src.string(), zip_path.string(), ignore_errors, "", true,
                {.before_writing = [&] { c.meanwhile(src); }});
      });
      std::vector<std::string> names;
      for (const auto& [name, info] : entries_of(zip_path)) names.push_back(name);
      // The same names are expected in both modes: raising an error does not cost the entries that
      // could be read.
      EXPECT_EQ(names, expected) << "every entry that could be read stays, and those of the archive before";
      std::size_t swallowed = 0;
      for (const auto& message : capture.messages())
        swallowed += message.starts_with("Error while archiving item. Currently swallowing error ");
      if (ignore_errors) {
        EXPECT_EQ(failure, std::nullopt);
        // One message per file left out, so "two removed" must log two.
        EXPECT_EQ(swallowed, c.left_out.size());
      } else {
        // The error still reaches the caller after the archive is written, and nothing is logged
        // as swallowed.
        EXPECT_TRUE(failure.has_value());
        EXPECT_EQ(swallowed, 0u);
      }
      // Extracting shows that the archive is whole and not just that its list of names is right.
      extract_folder(zip_path.string(), (work / "check").string());
      // The file is absent only in the "two removed" case.
      if (fs::exists(work / "check" / "a.txt")) {
        EXPECT_EQ(file_contents(work / "check" / "a.txt"), "first file");
      }
      // Both rounds extract to this folder, so leftovers of the first could hide a gap in the
      // second.
      fs::remove_all(work / "check");
    }
  }
}

TEST_F(ZipTest, DamagedAndOtherFiles) {
  dir_.write("src/a.txt", std::string(100000, 'a'));
  dir_.write("src/b.txt", std::string(100000, 'b'));
  archive((dir_ / "src").string(), zip_.string());
  const std::string whole = file_contents(zip_);
  // The central directory stands at the end of a ZIP file, so cutting off the second half removes
  // it.
  const fs::path truncated = dir_.write("truncated.zip", whole.substr(0, whole.size() / 2));
  const fs::path text = dir_.write("text.zip", "not an archive");

  EXPECT_TRUE(is_valid_zip_file(zip_.string()));
  EXPECT_FALSE(is_valid_zip_file(truncated.string()));
  EXPECT_FALSE(is_valid_zip_file(text.string()));
  EXPECT_FALSE(is_valid_zip_file((dir_ / "missing.zip").string()));
  test_support::LogCapture capture;
  try {
    extract_folder(truncated.string(), (dir_ / "dst").string());
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Bad zip file: " + truncated.string());
  }
  EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::StartsWith("Bad zip file. ")));
  // Appending to something that is not an archive changes nothing.
  EXPECT_EQ(fs_error_kind_raised([&] { archive((dir_ / "src").string(), text.string()); }),
            FSErrorKind::FSOperationFailedError);
  EXPECT_EQ(file_contents(text), "not an archive");
}

TEST_F(ZipTest, AMissingSourceAndTimesZipCannotRecord) {
  EXPECT_EQ(test_support::os_error_number_raised([&] { archive((dir_ / "missing").string(), zip_.string()); }), ENOENT);
  dir_.write("src/new.txt", "new");
  dir_.write("src/old.txt", "old");
  // ZIP's basic time field begins with 1980, so this time cannot be recorded.
  set_mtime(dir_ / "src" / "old.txt", local_time(1979, 12, 31, 12, 0, 0));
  try {
    // Ignoring errors does not cover this one: it is raised even so, and names the file
    // responsible.
    archive((dir_ / "src").string(), zip_.string(), /*ignore_errors=*/true);
    FAIL() << "no error";
  } catch (const FSOperationFailedError& error) {
    EXPECT_EQ(error.opname(), "archive");
    EXPECT_EQ(error.path(), (dir_ / "src" / "old.txt").string());
  }
  std::vector<std::string> names;
  for (const auto& [name, info] : entries_of(zip_)) names.push_back(name);
  // Relies on "new.txt" being handled before "old.txt".
  EXPECT_THAT(names, ElementsAre("new.txt")) << "what came before stays";
}

using test_support::AsOrdinaryUser;

TEST_F(ZipTest, AnUnreadableFileEndsTheArchivingWithTheEntriesBeforeItKept) {
  constexpr uid_t kNobody = 65534;
  dir_.write("src/a.txt", "a");
  dir_.write("src/b.txt", "b");
  dir_.write("src/c.txt", "c");
  ::chmod((dir_ / "src" / "b.txt").c_str(), 0);
  // Root may read a file whatever its mode. The tree is therefore handed to an ordinary user, and
  // archiving below runs as that user.
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    // The iterator does not yield the top folder itself, and the user needs to own it to create
    // the archives there.
    ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
  }
  std::optional<FSErrorKind> without;
  {
    // Limited to this block, so the archive is inspected under the original user again.
    AsOrdinaryUser user(kNobody);
    without = fs_error_kind_raised([&] { archive((dir_ / "src").string(), zip_.string()); });
  }
  EXPECT_EQ(without, FSErrorKind::FSPermissionDeniedError);
  std::vector<std::string> names;
  for (const auto& [name, info] : entries_of(zip_)) names.push_back(name);
  // The walk ends at b.txt: a.txt is kept, and the readable c.txt after it is not reached.
  EXPECT_THAT(names, ElementsAre("a.txt"));

  const fs::path second = dir_ / "second.zip";
  {
    AsOrdinaryUser user(kNobody);
    // Here the error does not come out, since an exception would fail the test, but the result is
    // the same shortened archive.
    archive((dir_ / "src").string(), second.string(), /*ignore_errors=*/true);
  }
  names.clear();
  for (const auto& [name, info] : entries_of(second)) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("a.txt"));
}

}  // namespace
}  // namespace quarn
