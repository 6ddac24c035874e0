/*
 * Checks what happens when something other than a regular file stands at a log path. Links,
 * folders and FIFOs are expected to be renamed aside and replaced by a new file, while a device is
 * refused and left in place. Most tests put an obstacle at the path, write one record through a
 * real FileHandler, then look at the log, the moved-aside name and whatever the obstacle led to.
 */
#include "desktop_utils/log/log_file_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <system_error>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/logger.h"
#include "support/temp_dir.h"

namespace quarn::log {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_file;

// The kind of what stands at a path, without following a link: 'f' file, 'l' link, 'p' FIFO,
// 'd' folder, '-' nothing.
char kind_at(const fs::path& path) {
  struct stat st {};
  // A failed lstat counts as nothing there, whatever the reason. Kinds not listed, such as
  // devices, give '?'.
  if (::lstat(path.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISDIR(st.st_mode)) return 'd';
  return '?';
}

// Writes one record through a file handler on `path` (the way the program's log files are
// written) on another thread. A writer that blocks on a FIFO is released after a while by opening
// the FIFO for reading, so that a fault fails the test instead of hanging it; false then.
bool write_one_record(const fs::path& path, std::string_view text) {
  auto done = std::async(std::launch::async, [path, message = std::string(text)] {
    auto handler = std::make_shared<FileHandler>(path.string());
    handler->set_formatter(std::make_shared<const Formatter>("%(message)s"));
    Logger& logger = logger_named("log_file_open_test");
    logger.set_level(Level::DEBUG);
    logger.set_propagate(false);
    logger.add_handler(handler);
    logger.log(Level::INFO, {}, std::source_location::current(), message);
    logger.remove_handler(handler);
    // An INFO record may still be in the handler's buffer, so the handler is closed before callers
    // read the file.
    handler->close();
  });
  // The writer gets 20 seconds. get() also rethrows an exception from that thread, so a failed
  // open isn't taken for success.
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // Opening a FIFO for reading with O_NONBLOCK returns at once and lets a blocked writer go on.
  // The descriptor stays open until the writer is done, so that its write still has a reader.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

TEST(LogFileOpenTest, OnlyARegularFileAtTheLogPathIsWrittenAndAnythingElseIsMovedAside) {
  struct Case {
    std::string name;
    // Puts the obstacle at the log path before the handler opens it.
    std::function<void(const TempDir&, const fs::path& log)> make;
    char moved_kind;  // what is found under the moved-aside name afterwards ('-': nothing moved)
  };
  const Case cases[] = {
      {"a regular file is appended to", [](const TempDir&, const fs::path& log) { std::ofstream(log) << "before\n"; },
       '-'},
      {"a link to a file elsewhere",
       [](const TempDir& dir, const fs::path& log) { fs::create_symlink(dir.write("elsewhere/target", "kept\n"), log); },
       'l'},
      {"a dangling link", [](const TempDir& dir, const fs::path& log) { fs::create_symlink(dir / "nowhere", log); },
       'l'},
      {"a link to a folder",
       [](const TempDir& dir, const fs::path& log) {
         fs::create_directories(dir / "folder");
         fs::create_directory_symlink(dir / "folder", log);
       },
       'l'},
      {"a folder",
       [](const TempDir&, const fs::path& log) {
         fs::create_directories(log);
         std::ofstream(log / "inside") << "kept\n";
       },
       'd'},
      {"a FIFO without a reader", [](const TempDir&, const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       'p'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "Quarn Sync-4.0.8127.log";
    c.make(dir, log);
    ASSERT_TRUE(write_one_record(log, "a record")) << "opening the log file blocked";

    ASSERT_EQ(kind_at(log), 'f');
    // The suffix goes before the last extension, so the dots of the version number in the name
    // stay untouched.
    const fs::path aside = moved_aside_log_path(log.string(), 1);
    EXPECT_EQ(aside, dir / "Quarn Sync-4.0.8127 (moved aside).log");
    EXPECT_EQ(kind_at(aside), c.moved_kind);
    // The regular file keeps its old line and gains the record; in the other cases the log is new
    // and holds the record alone.
    EXPECT_EQ(read_file(log), c.moved_kind == '-' ? "before\na record\n" : "a record\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The regular file was created by the test with its own mode, so the mode is checked only
    // where the log was newly made.
    if (c.moved_kind != '-') {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new log file is private";
    }
    // What was led to stays as it was.
    if (fs::exists(dir / "elsewhere/target")) {
      EXPECT_EQ(read_file(dir / "elsewhere/target"), "kept\n");
    }
    // Opening through the dangling link with creation allowed would have made this target.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    if (c.moved_kind == 'd') {
      EXPECT_EQ(read_file(aside / "inside"), "kept\n");
    }
  }
}

TEST(LogFileOpenTest, AFifoWithAReaderIsNotWrittenTo) {
  TempDir dir;
  const fs::path log = dir / "quarn.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // With a reader present, opening the FIFO for writing would succeed without blocking. This
  // catches code that avoids the hang but still takes the FIFO for a log.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_one_record(log, "a record"));
  char buffer[64];
  // Zero means no writer has the FIFO open, and -1 that one has but sent nothing; only a positive
  // count would be leaked log data.
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing reached the reader";
  ::close(reader);
  ASSERT_EQ(kind_at(log), 'f');
  EXPECT_EQ(kind_at(dir / "quarn (moved aside).log"), 'p');
  EXPECT_EQ(read_file(log), "a record\n");
}

TEST(LogFileOpenTest, ADeviceIsRefusedAndLeftWhereItIs) {
  TempDir dir;
  const fs::path log = dir / "null.log";
  // Creating a device node needs privileges that an ordinary user lacks, so the test skips itself
  // there.
  if (::mknod(log.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes for this user";
  try {
    ::close(open_log_file_for_append(log.string()));
    ADD_FAILURE() << "a device was taken for a log file";
  } catch (const std::system_error& error) {
    // The caller learns of the refusal through this error code; the checks below make sure that
    // the node was neither renamed nor replaced.
    EXPECT_EQ(error.code().value(), ENODEV);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(kind_at(dir / "null (moved aside).log"), '-');
}

TEST(LogFileOpenTest, MovingAsideNeverReplacesAnEarlierMovedAsideName) {
  TempDir dir;
  const fs::path log = dir / "quarn.log";
  // The first two names are taken, so the link must end up under number 3 with both older files
  // unchanged.
  dir.write("quarn (moved aside).log", "first\n");
  dir.write("quarn (moved aside 2).log", "second\n");
  fs::create_symlink(dir / "nowhere", log);
  ASSERT_TRUE(write_one_record(log, "a record"));
  EXPECT_EQ(read_file(dir / "quarn (moved aside).log"), "first\n");
  EXPECT_EQ(read_file(dir / "quarn (moved aside 2).log"), "second\n");
  EXPECT_EQ(kind_at(dir / "quarn (moved aside 3).log"), 'l');
  // Number 1 is left out of the name and later ones are written. With no extension, the suffix
  // goes at the end.
  EXPECT_EQ(moved_aside_log_path("/logs/no-extension", 2), "/logs/no-extension (moved aside 2)");
  EXPECT_EQ(read_file(log), "a record\n");
}

}  // namespace
}  // namespace quarn::log
