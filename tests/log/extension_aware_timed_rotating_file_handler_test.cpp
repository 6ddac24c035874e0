/*
 * Drives the rotating file handler through real files in a temporary folder while a fake clock
 * stands in for the log's time. A test usually lays out files and their modification times, makes
 * the handler, logs a line or two, and compares file contents and the folder's names with what
 * rotation and pruning should leave. Days change only when a test assigns g_now, so midnight can
 * be crossed without waiting. The name-matching table at the end fixes which files count as the
 * application's own and may therefore be pruned.
 */
#include "log/extension_aware_timed_rotating_file_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop_utils/log/flush_timer.h"
#include "desktop_utils/log/logger.h"
#include "desktop_utils/quarn_assert.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace quarn::log {
namespace {

namespace fs = std::filesystem;
using test_support::local_time;
using test_support::set_mtime;

// test_clock captures nothing, so the time it returns lives at namespace scope, where a test moves
// it by plain assignment.
std::atomic<std::time_t> g_now{0};
std::chrono::system_clock::time_point test_clock() { return std::chrono::system_clock::from_time_t(g_now.load()); }

// The file as a reader sees it once the handlers have written out what they buffer.
std::string read_file(const fs::path& path) {
  flush_all_handlers();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at one level only, so a subfolder shows up as a single name. Returning a set makes
// comparisons independent of the order in which the directory is read.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class RotationTest : public ::testing::Test {
 protected:
  RotationTest() : logger_(logger_named("rotation_test")) {
    // The clock is replaced before a test can make a handler, so the handler sees only test time:
    // 10:00 on Saturday, 1 June 2024, unless the test moves it.
    set_log_clock(&test_clock);
    g_now = local_time(2024, 6, 1, 10);
    logger_.set_level(Level::DEBUG);
    // Without propagation the records stay with this logger's own handler and do not reach those
    // of its parents.
    logger_.set_propagate(false);
  }
  ~RotationTest() override {
    // The named logger outlives the fixture, so a handler left on it would receive the next test's
    // records too. The pointer is null when construction threw, as in
    // ANameWithoutAVersionIsRefused.
    if (handler_) logger_.remove_handler(handler_);
    set_log_clock(nullptr);
  }

  // The application's rotating handler on "<dir>/<stem>.log".
  void make_handler(const std::string& stem, IsRolloverAllowedCallback allowed = always_allow_rollover) {
    // The name is passed without ".log", which goes in as the last argument so that a date can be
    // put before it. The 7 is the number of old files the pruning tests count on. If the
    // constructor throws, handler_ stays null and nothing is attached to the logger.
    handler_ = std::make_shared<ExtensionAwareTimedRotatingFileHandler>((dir_.path() / stem).string(), allowed,
                                                                        "midnight", 1, 7, false, false, ".log");
    handler_->set_formatter(std::make_shared<const Formatter>("%(message)s"));
    logger_.add_handler(handler_);
  }
  void log(std::string_view text) { logger_.log(Level::INFO, {}, std::source_location::current(), text); }

  // Declared before handler_, so it is destroyed after it: the fixture lets go of the handler
  // before the folder is removed.
  testing::TempDir dir_;
  Logger& logger_;
  std::shared_ptr<ExtensionAwareTimedRotatingFileHandler> handler_;
};

TEST_F(RotationTest, AFileLeftFromAnEarlierDayIsRotatedByTheFirstRecord) {
  fs::path current = dir_.write("Quarn Sync-4.0.8127.log", "left from friday\n");
  // The rotated file is named after this time, Friday 31 May, and not after the clock, which
  // already reads 1 June.
  set_mtime(current, local_time(2024, 5, 31, 18));
  make_handler("Quarn Sync-4.0.8127");
  log("saturday");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.2024-05-31.log"), "left from friday\n");
  EXPECT_EQ(read_file(current), "saturday\n");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Quarn Sync-4.0.8127.2024-05-31.log",
                                                          "Quarn Sync-4.0.8127.log"}));
}

TEST_F(RotationTest, ALinkAtTheLogPathIsMovedAsideNeitherFollowedNorTimedFrom) {
  fs::path target = dir_.write("elsewhere/notes.txt", "the user's\n");
  // The old date makes a mistake visible: timing from the link's target would rotate the new file
  // and leave an extra one dated 2024-05-20.
  set_mtime(target, local_time(2024, 5, 20, 12));
  fs::create_symlink(target, dir_ / "Quarn Sync-4.0.8127.log");
  make_handler("Quarn Sync-4.0.8127");
  log("saturday");
  EXPECT_EQ(read_file(target), "the user's\n");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.log"), "saturday\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "Quarn Sync-4.0.8127 (moved aside).log"));
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"elsewhere", "Quarn Sync-4.0.8127 (moved aside).log",
                                                          "Quarn Sync-4.0.8127.log"}))
      << "the new file is not rotated under the date of the link's target";
}

TEST_F(RotationTest, TheFirstRecordAfterLocalMidnightGoesToANewFile) {
  // The two times lie two seconds apart on either side of midnight, so the date decides and not
  // the hours elapsed.
  g_now = local_time(2024, 6, 1, 23, 59, 59);
  make_handler("Quarn Sync-4.0.8127");
  log("late");
  log("still saturday");
  g_now = local_time(2024, 6, 2, 0, 0, 1);
  log("sunday");
  // Nearly 23 hours later but still the same day, so this line must join "sunday" in the current
  // file.
  g_now = local_time(2024, 6, 2, 23, 0, 0);
  log("sunday evening");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.2024-06-01.log"), "late\nstill saturday\n");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.log"), "sunday\nsunday evening\n");
  EXPECT_EQ(names_in(dir_.path()).size(), 2u);
}

TEST_F(RotationTest, NoRotationWhileTheApplicationDoesNotAllowIt) {
  std::atomic<bool> allowed{false};
  g_now = local_time(2024, 6, 1, 23, 59, 59);
  make_handler("Quarn Sync-4.0.8127", [&] { return allowed.load(); });
  log("saturday");
  g_now = local_time(2024, 6, 2, 8);
  // A refused rollover loses no record: the line is appended to Saturday's file, and the rollover
  // stays due.
  log("sunday, not allowed");
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);
  allowed = true;
  // The callback is asked again, and this record triggers the postponed rollover. The old file is
  // dated 2024-06-01 although its last line was written on 2 June.
  log("sunday, allowed");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.2024-06-01.log"), "saturday\nsunday, not allowed\n");
  EXPECT_EQ(read_file(dir_ / "Quarn Sync-4.0.8127.log"), "sunday, allowed\n");
}

TEST_F(RotationTest, PruningKeepsSevenOfTheApplicationsFilesOldestVersionFirst) {
  // Eight dated files and the 4.0.7181 one make nine old files before the rollover. Two have to go
  // to leave seven: first the lower version, then 23 May. The file for 31 May, created by this
  // same rollover, comes on top of the seven.
  for (int day = 23; day <= 30; ++day) dir_.write(fmt::format("Quarn Sync-4.0.8127.2024-05-{}.log", day), "x");
  dir_.write("Quarn Sync-4.0.7181.log", "older version");
  // Never the application's logs: another prefix, a suffix that is not a date, a copy, a version
  // of two or four numbers.
  const std::set<std::string> others{"Other App-4.0.1.2024-01-01.log", "Quarn Sync-4.0.8127.notadate.log",
                                     "Quarn Sync-4.0.8127 (copy).log", "Quarn Sync.log", "notes.txt",
                                     "Quarn Sync-4.0.log", "Quarn Sync-4.0.2024-01-01.log",
                                     "Quarn Sync-4.0.8127.1.log", "Quarn Sync-4.0.8127.1.2024-01-01.log"};
  for (const auto& name : others) dir_.write(name, "keep");
  set_mtime(dir_.write("Quarn Sync-4.0.8127.log", "friday\n"), local_time(2024, 5, 31, 12));
  make_handler("Quarn Sync-4.0.8127");
  log("saturday");

  // Starting from the foreign names makes the comparison fail if pruning deletes even one of them.
  std::set<std::string> expected = others;
  for (int day = 24; day <= 31; ++day) expected.insert(fmt::format("Quarn Sync-4.0.8127.2024-05-{}.log", day));
  expected.insert("Quarn Sync-4.0.8127.log");
  EXPECT_EQ(names_in(dir_.path()), expected) << "the 4.0.7181 file and the oldest dated file went";
}

TEST_F(RotationTest, VersionsAreOrderedAsNumbersNotAsText) {
  // As text "4.0.1000" sorts before "4.0.999": the newest version's files would go first.
  for (int day = 1; day <= 3; ++day) dir_.write(fmt::format("Quarn Sync-4.0.999.2024-04-0{}.log", day), "old");
  for (int day = 1; day <= 6; ++day) dir_.write(fmt::format("Quarn Sync-4.0.1000.2024-05-0{}.log", day), "new");
  set_mtime(dir_.write("Quarn Sync-4.0.1000.log", "friday\n"), local_time(2024, 5, 31, 12));
  make_handler("Quarn Sync-4.0.1000");
  log("saturday");
  // Three files of 4.0.999 and six of 4.0.1000 make nine, so the two oldest of 4.0.999 go and its
  // file of 3 April stays. The freshly rotated 2024-05-31 file is again extra.
  std::set<std::string> expected{"Quarn Sync-4.0.999.2024-04-03.log", "Quarn Sync-4.0.1000.2024-05-31.log",
                                 "Quarn Sync-4.0.1000.log"};
  for (int day = 1; day <= 6; ++day) expected.insert(fmt::format("Quarn Sync-4.0.1000.2024-05-0{}.log", day));
  EXPECT_EQ(names_in(dir_.path()), expected);
}

TEST_F(RotationTest, LogNameFormatTable) {
  make_handler("Quarn Sync-4.0.8127");
  struct Case {
    std::string_view base;
    std::string_view file;
    bool matches;
  };
  // The base gives the prefix and the ending, which must match exactly, accents included; the
  // version may differ from the base's. After three numbers only a full date such as 2023-12-31
  // may follow, so 2024-5-31 fails for its one-digit month.
  const Case cases[] = {
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.log", true},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.7181.log", true},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.7181.2023-12-31.log", true},
      // Exactly three version numbers: neither two nor four.
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.2024-05-31.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.1.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.1.2024-05-31.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.log.2024-05-31", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.2024-5-31.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127.old.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-4.0.8127-beta.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-x.log", false},
      {"Quarn Sync-4.0.8127.log", "Other-4.0.8127.log", false},
      {"Quarn Sync-ṕȉńďĺé-4.0.8127.log", "Quarn Sync-ṕȉńďĺé-4.0.8127.2024-05-31.log", true},
      {"Quarn Sync-ṕȉńďĺé-4.0.8127.log", "Quarn Sync-4.0.8127.2024-05-31.log", false},
      {"Quarn Sync-4.0.8127.log", "Quarn Sync-ṕȉńďĺé-4.0.8127.2024-05-31.log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler_->matches_log_name_format(c.base, c.file), c.matches) << c.base << " / " << c.file;
  }
  // A base without a version is a caller's error and throws, whereas a candidate file that does
  // not fit merely returns false.
  EXPECT_THROW(handler_->matches_log_name_format("QuarnSync.log", "QuarnSync.log"), AssertionError);
}

TEST_F(RotationTest, ANameWithoutAVersionIsRefused) {
  EXPECT_THROW(make_handler("QuarnSync"), AssertionError);
}

}  // namespace
}  // namespace quarn::log
