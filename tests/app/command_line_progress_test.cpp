/*
 * Checks how sync activity turns into lines of text: one for a finished change, a status line
 * while there is work, and a list of problems. The fixture builds a printer over three things the
 * tests control: a fake engine it polls on every tick, a clock that moves when a test sets it, and
 * a sink that records lines and can be held shut. State changes and file chunks reach the printer
 * through the shared notification center, while counts, paths and problems are pulled from the
 * fake engine. The printer writes from its own thread, so tests wait for a line or for a number of
 * ticks before they compare. The formatting functions are tested directly, without a printer.
 */
#include "app/command_line_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/printed_lines.h"
#include "desktop_utils/quarn_assert.h"
#include "support/thread_test_utils.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/item_state.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_event.h"
#include "util/notification_center.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using S = SyncEventState;
using T = FileTransferEventType;
using Activity = std::tuple<std::size_t, std::int64_t, std::int64_t>;

// Given to the source as its local adapter id, this is what separates the directions: events from
// this side are expected as "uploaded" or "on Quarn", those from the other as "downloaded" or
// "locally".
const std::string kLocalSide = "local_2";
const std::string kCloudSide = "quarn_3";

// What the engine would answer, set by the test; counts the printer's ticks.
class FakeEngine {
 public:
  // The callbacks capture this object, so it must outlive any printer built on them. With
  // count_items false, items_remaining stays unset, which is how a source says that it cannot
  // count items.
  CommandLineProgressSource source(bool count_items = true) {
    CommandLineProgressSource source;
    source.local_fs_adapter_id = kLocalSide;
    source.network_activity = [this](std::string_view type) {
      // Counted in an atomic ahead of the lock, so wait_for_ticks can read it without the mutex.
      ++activity_calls_;
      std::lock_guard guard(mutex_);
      return type == NetworkActivityType::UPLOADS ? uploads_ : downloads_;
    };
    source.problem_items = [this] {
      std::lock_guard guard(mutex_);
      return problems_;
    };
    // An unknown item throws instead of returning nothing. The printer has to cope with that by
    // trying the parent's path, and then using the bare name.
    source.item_path = [this](const std::string& side, const ItemID& item_id) -> std::optional<std::string> {
      std::lock_guard guard(mutex_);
      const auto found = paths_.find({side, to_string(item_id)});
      if (found == paths_.end()) throw std::runtime_error("specified item_id does not exist");
      return found->second;
    };
    if (count_items) {
      source.items_remaining = [this] {
        std::lock_guard guard(mutex_);
        return items_;
      };
    }
    source.engine_busy = [this] { return engine_busy_.load(); };
    return source;
  }
  void set_engine_busy(bool busy) { engine_busy_ = busy; }

  // The three values change under one lock. The first two numbers of an activity are files and
  // bytes left; the third varies between tests and does not show in any expected line.
  void set_work(Activity uploads, Activity downloads, std::int64_t items) {
    std::lock_guard guard(mutex_);
    uploads_ = uploads;
    downloads_ = downloads;
    items_ = items;
  }
  // The same values the members start with, so a test that sets nothing begins idle.
  void set_idle() { set_work({0, 0, 0}, {0, 0, -1}, 0); }
  void set_path(const std::string& side, const ItemID& item_id, std::string path) {
    std::lock_guard guard(mutex_);
    paths_[{side, to_string(item_id)}] = std::move(path);
  }
  void set_problems(std::vector<std::pair<std::string, std::string>> problems) {
    std::lock_guard guard(mutex_);
    problems_ = std::move(problems);
  }
  // Waits (bounded) until the printer has ticked `ticks` more times (each tick asks both directions).
  bool wait_for_ticks(int ticks) const {
    // The extra two calls cover a tick that is under way when the count is read. With 10 calls
    // made and 3 ticks wanted the target is 18: by then a fourth tick has asked for both
    // directions, so three whole ones lie behind it.
    const int target = activity_calls_.load() + 2 * ticks + 2;
    return testing::wait_until([&] { return activity_calls_.load() >= target; });
  }

 private:
  // The printer's thread reads these values while the test's thread changes them. The two atomics
  // below do without this lock.
  std::mutex mutex_;
  Activity uploads_{0, 0, 0};
  Activity downloads_{0, 0, -1};
  std::int64_t items_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> paths_;
  std::vector<std::pair<std::string, std::string>> problems_;
  std::atomic<int> activity_calls_{0};
  std::atomic<bool> engine_busy_{false};
};

// A MOVE made here keeps its parent and had the name "old", so it reads as a rename within one
// folder; use local_move for a change of folder.
std::shared_ptr<SyncEvent> local_event(std::string_view type, LocalItemID id, LocalItemID parent, std::string name,
                                       bool folder = false) {
  SyncEvent::Options options;
  if (type == SyncEventType::MOVE) options.old_location = ItemLocation{ItemID(parent), std::string("old")};
  return SyncEvent::create(kLocalSide, type,
                           LocalItemState::make({.item_id = id, .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                                 .parent_item_id = parent, .name = std::move(name),
                                                 .size = folder ? 0 : 10, .is_deleted = false}),
                           std::move(options));
}

// A local MOVE from (old parent, old name) to (parent, name).
std::shared_ptr<SyncEvent> local_move(LocalItemID id, LocalItemID old_parent, std::string old_name, LocalItemID parent,
                                      std::string name) {
  // Both the old parent and the old name are free here, which lets a test cross folders: from
  // parent 0 to parent 1 is expected as "moved a.txt to docs/a.txt".
  SyncEvent::Options options;
  options.old_location = ItemLocation{ItemID(old_parent), std::move(old_name)};
  return SyncEvent::create(kLocalSide, SyncEventType::MOVE,
                           LocalItemState::make({.item_id = id, .item_type = ItemType::FILE, .parent_item_id = parent,
                                                 .name = std::move(name), .size = 10, .is_deleted = false}),
                           std::move(options));
}

std::shared_ptr<SyncEvent> cloud_event(std::string_view type, const std::string& id, const std::string& parent,
                                       std::string name, bool folder = false) {
  const ItemType item_type = folder ? ItemType::FOLDER : ItemType::FILE;
  SyncEvent::Options options;
  if (type == SyncEventType::MOVE) {
    // As in local_event, the old place is in the same parent. A RENAME event gets no old location,
    // so its line can name just the present path.
    options.old_location = ItemLocation{ItemID(QuarnItemID(parent, ItemType::FOLDER)), std::string("old")};
  }
  return SyncEvent::create(kCloudSide, type,
                           QuarnItemState::make({.item_id = QuarnItemID(id, item_type), .item_type = item_type,
                                                 .parent_item_id = QuarnItemID(parent, ItemType::FOLDER),
                                                 .name = std::move(name), .size = folder ? 0 : 10,
                                                 .is_deleted = false}),
                           std::move(options));
}

// The old state defaults to IN_PROCESS, the usual step before a change succeeds; tests of other
// transitions pass their own.
void post_state(const std::shared_ptr<SyncEvent>& event, const SyncEventState& new_state,
                const SyncEventState& old_state = S(S::IN_PROCESS)) {
  NotificationCenter::get_shared_instance().notify(SyncEventStateChangedNotification(event, new_state, old_state));
}

// Side, type and size are what the tests vary; the item id and the last number are fixed fillers.
void post_chunk(const std::string& side, std::int64_t size, std::string_view type = T::CHUNK_COMPLETED) {
  NotificationCenter::get_shared_instance().notify(FileTransferProgressNotification(side, type, LocalItemID{1}, size, 7));
}

S failed_with(std::string_view reason, std::string side = {}) {
  return S::initialize_with_reason_and_failure_fs_name(S(S::FAILED), reason, std::move(side));
}

class CommandLineProgressTest : public ::testing::Test {
 protected:
  CommandLineProgressTest() { tracking_number::configure(8); }

  // Ticks come every 2 ms of real time, but rates are computed from now_. A test can therefore
  // move through seconds of transfer without waiting for them. The printer holds references into
  // this fixture, so the returned pointer must go before the fixture does; as a local of the test
  // body it does.
  std::unique_ptr<CommandLineProgress> make(bool count_items = true) {
    CommandLineProgress::Options options;
    options.clock = [this] { return now_.load(); };
    options.tick_interval = std::chrono::milliseconds(2);
    options.rate_window = 5.0;
    return std::make_unique<CommandLineProgress>(lines_.sink(), engine_.source(count_items), options);
  }

  // Atomic because the clock callback may run on the printer's thread while the test sets a new
  // time.
  std::atomic<double> now_{100.0};
  test_support::PrintedLines lines_;
  FakeEngine engine_;
};

// Each case starts from a working sink, source and options and spoils one of them, so the
// exception can be put down to that one value.
TEST_F(CommandLineProgressTest, RefusesWhatWouldLeaveItWithoutOutputOrCountsOrSpinning) {
  struct Case {
    std::string what;
    std::function<void(LineSink&, CommandLineProgressSource&, CommandLineProgress::Options&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no sink", [](LineSink& sink, CommandLineProgressSource&, CommandLineProgress::Options&) { sink = nullptr; }},
      {"no activity",
       [](LineSink&, CommandLineProgressSource& source, CommandLineProgress::Options&) { source.network_activity = nullptr; }},
      {"no problems",
       [](LineSink&, CommandLineProgressSource& source, CommandLineProgress::Options&) { source.problem_items = nullptr; }},
      {"no tick", [](LineSink&, CommandLineProgressSource&, CommandLineProgress::Options& options) {
         options.tick_interval = Seconds(0);
       }},
      {"no window", [](LineSink&, CommandLineProgressSource&, CommandLineProgress::Options& options) {
         options.rate_window = 0;
       }},
  };
  for (const Case& c : cases) {
    LineSink sink = lines_.sink();
    CommandLineProgressSource source = engine_.source();
    CommandLineProgress::Options options;
    c.spoil(sink, source, options);
    EXPECT_THROW(CommandLineProgress(sink, source, options), AssertionError) << c.what;
  }
}

// The cases run through one printer in turn, and the lines they should give are gathered in the
// same order. Comparing the two lists catches a missing, extra or misplaced line at once.
TEST_F(CommandLineProgressTest, PrintsALinePerFinishedChangeInOrder) {
  engine_.set_path(kLocalSide, LocalItemID{5}, "docs/a.txt");
  engine_.set_path(kLocalSide, LocalItemID{1}, "docs");
  engine_.set_path(kCloudSide, QuarnItemID("9", ItemType::FILE), "photos/b.jpg");
  engine_.set_path(kCloudSide, QuarnItemID("10", ItemType::FOLDER), "photos");
  // Item 0 is the sync folder itself. Its path is empty, so a child must read "New" and not
  // "/New".
  engine_.set_path(kLocalSide, LocalItemID{0}, "");
  auto progress = make();

  struct Case {
    std::shared_ptr<SyncEvent> event;
    SyncEventState new_state;
    SyncEventState old_state;
    std::optional<std::string> line;  // none: prints nothing
  };
  const std::vector<Case> cases = {
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS), "uploaded docs/a.txt"},
      {local_event(SyncEventType::EDIT, 5, 1, "a.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS), "uploaded docs/a.txt"},
      {cloud_event(SyncEventType::CREATE, "9", "10", "b.jpg"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "downloaded photos/b.jpg"},
      // The item is no longer known: its parent's path and its name.
      {local_event(SyncEventType::DELETE, 6, 1, "gone.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "deleted docs/gone.txt on Quarn"},
      {cloud_event(SyncEventType::DELETE, "11", "10", "c.jpg"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "deleted photos/c.jpg locally"},
      // At the top of the sync folder.
      {local_event(SyncEventType::CREATE, 7, 0, "New", /*folder=*/true), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "created folder New on Quarn"},
      {cloud_event(SyncEventType::CREATE, "10", "0", "photos", /*folder=*/true), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "created folder photos locally"},
      // A rename within its folder, with the name it had; a move to another folder.
      {local_event(SyncEventType::MOVE, 5, 1, "a.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "renamed docs/old to docs/a.txt on Quarn"},
      {local_move(5, 0, "a.txt", 1, "a.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS), "moved a.txt to docs/a.txt on Quarn"},
      {cloud_event(SyncEventType::RENAME, "9", "10", "b.jpg"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "renamed photos/b.jpg locally"},
      {cloud_event(SyncEventType::LOCK_CHANGE, "9", "10", "b.jpg"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "updated the lock of photos/b.jpg locally"},
      // Neither the item nor its parent is known: the name alone.
      {cloud_event(SyncEventType::EDIT, "12", "13", "lost.txt"), S(S::SUCCEEDED), S(S::IN_PROCESS),
       "downloaded lost.txt"},
      // A failure prints nothing of its own: its problem item does (ProblemsArePrintedOnceWhileTheyLast).
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), failed_with(SyncFailureReason::ITEM_NAME_NOT_VALID, "Quarn"),
       S(S::IN_PROCESS), std::nullopt},
      {cloud_event(SyncEventType::EDIT, "9", "10", "b.jpg"), failed_with(SyncFailureReason::QUOTA_EXCEEDED),
       S(S::UNPROCESSED_FOR_RETRY), std::nullopt},
      {cloud_event(SyncEventType::EDIT, "9", "10", "b.jpg"), S(S::FAILED), S(S::IN_PROCESS), std::nullopt},
      // A change under way, waiting for a retry or leaving the queue prints nothing.
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::UNPROCESSED), S(S::NONE), std::nullopt},
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::IN_PROCESS), S(S::UNPROCESSED), std::nullopt},
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::UNPROCESSED_FOR_RETRY), S(S::IN_PROCESS), std::nullopt},
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::NONE), S(S::FAILED), std::nullopt},
      {local_event(SyncEventType::CREATE, 5, 1, "a.txt"), failed_with(SyncFailureReason::COMMUNICATION_ERROR),
       S(S::UNPROCESSED_FOR_RETRY), std::nullopt},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    post_state(c.event, c.new_state, c.old_state);
    if (c.line) expected.push_back(*c.line);
  }
  // The last line shows that everything posted before it has been printed.
  post_state(local_event(SyncEventType::CREATE, 5, 1, "a.txt"), S(S::SUCCEEDED));
  expected.push_back("uploaded docs/a.txt");
  // The first two cases print this same text, so its third occurrence is the closing event's, and
  // the earlier events have been handled by then.
  ASSERT_TRUE(lines_.wait_for("uploaded docs/a.txt", 3));
  progress->stop();

  std::vector<std::string> printed = lines_.all();
  // Status lines and "Up to date" depend on when ticks fall between the posts, so they are dropped
  // before the comparison.
  std::erase_if(printed, [](const std::string& line) { return line.starts_with("Uploads:") || line == "Up to date"; });
  // The failed events printed nothing while the source listed no problem.
  EXPECT_EQ(printed, expected);
}

// Control characters are written as a backslash, x and two hex digits: a line feed becomes \x0a, a
// carriage return \x0d, a tab \x09 and an escape \x1b. Otherwise a file name could break its line
// and pass for a second message, or send commands to the terminal. The printable rest, such as
// "[2J", stays as it is.
TEST_F(CommandLineProgressTest, ControlCharactersInNamesStayOnTheirLine) {
  engine_.set_path(kLocalSide, LocalItemID{5}, "docs/evil\nuploaded fake.txt\x1b[2J");
  engine_.set_problems({{"bad\rname", "PROBLEM\n"}});
  auto progress = make();

  post_state(local_event(SyncEventType::CREATE, 5, 1, "x"), S(S::SUCCEEDED));
  // Neither item 8 nor its parent 99 has a path, so the bare name is printed and the old place is
  // left out.
  post_state(local_event(SyncEventType::MOVE, 8, 99, "tab\there"), S(S::SUCCEEDED));
  ASSERT_TRUE(lines_.wait_for("uploaded docs/evil\\x0auploaded fake.txt\\x1b[2J"));
  ASSERT_TRUE(lines_.wait_for("moved tab\\x09here on Quarn"));
  ASSERT_TRUE(lines_.wait_for("failed \"bad\\x0dname\": PROBLEM\\x0a"));
  progress->print_problems();
  // Counted without waiting: the list has to be in the sink when print_problems returns.
  EXPECT_EQ(lines_.count("  \"bad\\x0dname\": PROBLEM\\x0a"), 1u);
  // The escaped line contains this text, so the zero holds because whole lines are compared.
  EXPECT_EQ(lines_.count("uploaded fake.txt"), 0u);
}

// The numbers given to wait_for count from the start of the test: "Up to date" comes first for the
// idle start, second after the transfers, third after the single item and fourth after the quick
// change.
TEST_F(CommandLineProgressTest, StatusLineWhileThereIsWorkAndUpToDateOnceWhenItRunsOut) {
  auto progress = make();
  // Idle from the start: the first pass found nothing to do, which is said once.
  ASSERT_TRUE(lines_.wait_for("Up to date"));
  // A repeat would need further ticks to show, so the test lets some pass before it checks that
  // there is still one line.
  ASSERT_TRUE(engine_.wait_for_ticks(3));
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"Up to date"});

  const std::string busy = "Uploads: 2 files, 1.5 KB left | Downloads: 1 file, 100 bytes left | 4 items to sync";
  engine_.set_work({2, 1536, -1}, {1, 100, 3}, 4);
  ASSERT_TRUE(lines_.wait_for(busy));

  engine_.set_idle();
  ASSERT_TRUE(lines_.wait_for("Up to date", 2));
  ASSERT_TRUE(engine_.wait_for_ticks(5));
  std::vector<std::string> printed = lines_.all();
  EXPECT_EQ(printed.back(), "Up to date");
  EXPECT_EQ(lines_.count("Up to date"), 2u);
  // How many status lines appear depends on timing, so the check is that whatever lies between the
  // two "Up to date" lines is this very text.
  EXPECT_TRUE(
      std::all_of(printed.begin() + 1, printed.end() - 1, [&](const std::string& line) { return line == busy; }));

  // Changes still to sync without any transfer are work too; one item left reads in the singular.
  engine_.set_work({0, 0, 0}, {0, 0, -1}, 1);
  ASSERT_TRUE(lines_.wait_for("Uploads: none | Downloads: none | 1 item to sync"));
  engine_.set_idle();
  ASSERT_TRUE(lines_.wait_for("Up to date", 3));

  // A change that finished between two ticks also ends in "Up to date".
  engine_.set_path(kLocalSide, LocalItemID{5}, "a.txt");
  post_state(local_event(SyncEventType::CREATE, 5, 0, "a.txt"), S(S::SUCCEEDED));
  ASSERT_TRUE(lines_.wait_for("Up to date", 4));
  ASSERT_TRUE(engine_.wait_for_ticks(3));
  printed = lines_.all();
  ASSERT_GE(printed.size(), 2u);
  // The order matters as well: the change's own line must come before the "Up to date" that closes
  // it.
  EXPECT_EQ(printed[printed.size() - 2], "uploaded a.txt");
  EXPECT_EQ(printed.back(), "Up to date");
}

// The fake still holds 99 items, but the printer has no callback to ask for them, so the last part
// of the line is missing rather than zero.
TEST_F(CommandLineProgressTest, StatusLineWithoutAnItemCountLeavesItOut) {
  auto progress = make(/*count_items=*/false);
  engine_.set_work({0, 0, 0}, {3, 3 * 1024 * 1024, 10}, 99);
  ASSERT_TRUE(lines_.wait_for("Uploads: none | Downloads: 3 files, 3.0 MB left"));
}

// A rate is the bytes still inside the five-second window, divided by the time since the run of
// chunks began or by the whole window if that is shorter. The clock is moved by hand between posts
// to give exact quotients.
TEST_F(CommandLineProgressTest, RateComesFromTheChunksOfTheLastWindow) {
  auto progress = make();
  // Only chunks count, and each to its own direction.
  post_chunk(kLocalSide, 1000000, T::FILE_STARTED);
  post_chunk(kLocalSide, 1024);
  // The clock must move after the first chunk and before the second, so that 1024 bytes belong to
  // 100.0 and 2048 to 101.0.
  now_ = 101.0;
  post_chunk(kLocalSide, 2048);
  post_chunk(kCloudSide, 512);
  // If this were counted, the downloads would show about 977 KB/s instead of 512 bytes/s.
  post_chunk(kCloudSide, 1000000, T::FILE_COMPLETED);
  now_ = 102.0;
  // Rates appear only as part of a status line, and that needs work to report.
  engine_.set_work({1, 3072, 2}, {1, 512, 1}, 2);
  // 3 KB since 100.0: 1.5 KB/s; the downloads' first chunk came at 101.0, counted over one second.
  ASSERT_TRUE(lines_.wait_for(
      "Uploads: 1 file, 3.0 KB left, 1.5 KB/s | Downloads: 1 file, 512 bytes left, 512 bytes/s | 2 items to sync"));

  // 100.0 leaves the window: the uploads' 2 KB of 101.0 over the whole window of five seconds, the
  // downloads' 512 bytes over the 4.5 seconds since their run began.
  now_ = 105.5;
  // 2048 / 5 is 409.6, shown as 410; 512 / 4.5 is 113.8, shown as 114.
  ASSERT_TRUE(lines_.wait_for(
      "Uploads: 1 file, 3.0 KB left, 410 bytes/s | Downloads: 1 file, 512 bytes left, 114 bytes/s | 2 items to sync"));

  // A whole window without chunks: no rate.
  now_ = 106.0;
  // The chunks of 101.0 are now exactly five seconds old and no longer count, so the window's far
  // edge is excluded.
  ASSERT_TRUE(lines_.wait_for("Uploads: 1 file, 3.0 KB left | Downloads: 1 file, 512 bytes left | 2 items to sync"));

  // A new run of chunks is measured from its own first chunk.
  post_chunk(kLocalSide, 4096);
  now_ = 108.0;
  // 4096 bytes over the two seconds since 106.0 make 2.0 KB/s. The earlier run has no part in it,
  // and the downloads, without a new chunk, stay without a rate.
  ASSERT_TRUE(lines_.wait_for(
      "Uploads: 1 file, 3.0 KB left, 2.0 KB/s | Downloads: 1 file, 512 bytes left | 2 items to sync"));
}

// print_problems lists what the source reports at the moment of the call, whether or not it was
// printed before. An empty path stands for the sync folder and is shown without quotes.
TEST_F(CommandLineProgressTest, ProblemListOrNoProblems) {
  auto progress = make();
  progress->print_problems();
  engine_.set_problems({{"docs/a.txt", "ITEM_NAME_NOT_VALID"}});
  progress->print_problems();
  engine_.set_problems({{"docs/a.txt", "ITEM_NAME_NOT_VALID"}, {"", "PROBLEM"}});
  progress->stop();
  progress->print_problems();  // also after the stop
  std::vector<std::string> printed = lines_.all();
  // Ticks may print the same problems live between the calls, so those lines are removed to leave
  // the lists alone.
  std::erase_if(printed, [](const std::string& line) { return line.starts_with("failed ") || line == "Up to date"; });
  EXPECT_EQ(printed, (std::vector<std::string>{"No problems", "1 problem:", "  \"docs/a.txt\": ITEM_NAME_NOT_VALID",
                                               "2 problems:", "  \"docs/a.txt\": ITEM_NAME_NOT_VALID",
                                               "  (the sync folder): PROBLEM"}));
}

// Calls status_line and progress_size with fixed figures, where the rest of the tests see them
// through the printer. A rate of 0 is left out, and a missing item count differs from 0, which is
// printed.
TEST(CommandLineProgressFormatTest, CountsAndSizesReadAlikeInEveryLine) {
  using F = TransferFigures;
  struct Case {
    F uploads;
    F downloads;
    std::optional<std::int64_t> items;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0, "Uploads: none | Downloads: none | 0 items to sync"},
      {{}, {}, std::nullopt, "Uploads: none | Downloads: none"},
      // A transfer that is starting has no rate yet.
      {{1, 419744563, 0}, {}, 1, "Uploads: 1 file, 400.3 MB left | Downloads: none | 1 item to sync"},
      {{1, 419744563, 2.5 * 1024 * 1024}, {}, 1,
       "Uploads: 1 file, 400.3 MB left, 2.5 MB/s | Downloads: none | 1 item to sync"},
      // No direction counts more files than there are items to sync.
      {{2, 419744563, 0}, {}, 1, "Uploads: 1 file, 400.3 MB left | Downloads: none | 1 item to sync"},
      {{108, 1024, 0}, {}, 107, "Uploads: 107 files, 1.0 KB left | Downloads: none | 107 items to sync"},
      {{108, 1024, 0}, {}, std::nullopt, "Uploads: 108 files, 1.0 KB left | Downloads: none"},
      // Bytes are whole; one byte is one; a file whose bytes are all sent still counts.
      {{}, {1, 1, 1}, 2, "Uploads: none | Downloads: 1 file, 1 byte left, 1 byte/s | 2 items to sync"},
      {{}, {3, 0, 0}, 3, "Uploads: none | Downloads: 3 files, 0 bytes left | 3 items to sync"},
      {{1, 1023, 1023.6}, {2, 1024, 1536}, 3,
       "Uploads: 1 file, 1023 bytes left, 1.0 KB/s | Downloads: 2 files, 1.0 KB left, 1.5 KB/s | 3 items to sync"},
  };
  // With an item count, the files shown are capped by it: 108 uploads against 107 items read "107
  // files". Without one, 108 stays.
  for (const Case& c : cases) EXPECT_EQ(status_line(c.uploads, c.downloads, c.items), c.line);

  // The unit is chosen after rounding, so no size reads as 1024 of its unit: 1023.6 rounds to 1024
  // and becomes "1.0 KB", and 1048570 / 1024 is 1023.99, which becomes "1.0 MB". By contrast
  // 1048524 / 1024 is 1023.95, just under the step, and stays "1023.9 KB".
  const std::vector<std::pair<double, std::string>> sizes = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {512, "512 bytes"},
      {1023.4, "1023 bytes"},
      {1023.6, "1.0 KB"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048524, "1023.9 KB"},
      {1048570, "1.0 MB"},
      {419744563, "400.3 MB"},
      {1024.0 * 1024 * 1024 * 3, "3.0 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1.0 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(progress_size(bytes), text) << bytes;
}

TEST_F(CommandLineProgressTest, UpToDateWaitsForTheEnginesFirstPass) {
  // Set before the printer exists, since its first tick could otherwise find an idle engine and
  // print "Up to date".
  engine_.set_engine_busy(true);
  auto progress = make();
  // A scan with nothing counted yet: no line at all.
  ASSERT_TRUE(engine_.wait_for_ticks(3));
  EXPECT_TRUE(lines_.all().empty());
  engine_.set_engine_busy(false);
  ASSERT_TRUE(lines_.wait_for("Up to date"));
  ASSERT_TRUE(engine_.wait_for_ticks(3));
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"Up to date"});
}

// Follows a problem through its life: printed when it appears, silent while it lasts, printed
// again if it returned after being gone, and still printed if it appears just before the stop.
TEST_F(CommandLineProgressTest, ProblemsArePrintedOnceWhileTheyLastAndInTheList) {
  auto progress = make();
  ASSERT_TRUE(lines_.wait_for("Up to date"));
  // The path ends in a space, which the quotes in the printed line make visible.
  engine_.set_problems({{"docs/a.txt ", "Sync Failed: Unsupported Name. Rename it"}});
  ASSERT_TRUE(lines_.wait_for("failed \"docs/a.txt \": Sync Failed: Unsupported Name. Rename it"));
  // A problem that stays is not printed again; the work it was is followed by "Up to date".
  ASSERT_TRUE(lines_.wait_for("Up to date", 2));
  ASSERT_TRUE(engine_.wait_for_ticks(3));
  EXPECT_EQ(lines_.count("failed \"docs/a.txt \": Sync Failed: Unsupported Name. Rename it"), 1u);
  // One that goes and comes back is new again.
  engine_.set_problems({});
  // The printer must see the empty list on a tick. If the next list replaced it sooner, the
  // problem would seem never to have gone and would not be printed a second time.
  ASSERT_TRUE(engine_.wait_for_ticks(2));
  engine_.set_problems({{"docs/a.txt ", "Sync Failed: Unsupported Name. Rename it"}, {"b", "Upload Failed"}});
  ASSERT_TRUE(lines_.wait_for("failed \"docs/a.txt \": Sync Failed: Unsupported Name. Rename it", 2));
  ASSERT_TRUE(lines_.wait_for("failed \"b\": Upload Failed"));
  // One that comes just before the stop is printed live before the list.
  lines_.hold();
  // This line gives the printer something to get stuck on in the held sink. The problem "c" is
  // then added while it cannot tick, so it has to be picked up after the release, with the stop
  // already on its way.
  post_state(local_event(SyncEventType::CREATE, 5, 0, "x"), S(S::SUCCEEDED));
  ASSERT_TRUE(lines_.wait_until_stuck());
  engine_.set_problems({{"docs/a.txt ", "Sync Failed: Unsupported Name. Rename it"}, {"b", "Upload Failed"},
                        {"c", "Download Failed"}});
  // The stop has to wait for the printer's thread, which is stuck in the sink, so it runs on a
  // thread of its own and leaves this one free to release the sink.
  std::thread stopper([&] { progress->stop(); });
  lines_.release();
  stopper.join();
  progress->print_problems();
  std::vector<std::string> printed = lines_.all();
  std::erase_if(printed, [](const std::string& line) { return line == "Up to date" || line == "uploaded x"; });
  ASSERT_GE(printed.size(), 5u);
  // The last five lines are the live line for "c", the heading and the three entries. This proves
  // that "c" was reported before the list began.
  const std::vector<std::string> tail(printed.end() - 5, printed.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"failed \"c\": Download Failed", "3 problems:",
                                            "  \"docs/a.txt \": Sync Failed: Unsupported Name. Rename it",
                                            "  \"b\": Upload Failed", "  \"c\": Download Failed"}));
}

// Two promises of stop: what was posted before it is still printed, and what comes after it is
// not.
TEST_F(CommandLineProgressTest, StopPrintsWhatWasReportedThenHearsNothingMore) {
  engine_.set_path(kLocalSide, LocalItemID{5}, "a.txt");
  auto progress = make();
  // The printer's thread is held in its first line while the rest are reported and the stop begins.
  lines_.hold();
  post_state(local_event(SyncEventType::EDIT, 5, 0, "a.txt"), S(S::SUCCEEDED));
  ASSERT_TRUE(lines_.wait_until_stuck());
  constexpr int kChanges = 50;
  // Starts at 1 because the event that blocked the sink is the first of the 50.
  for (int i = 1; i < kChanges; ++i) post_state(local_event(SyncEventType::EDIT, 5, 0, "a.txt"), S(S::SUCCEEDED));
  std::thread stopper([&] { progress->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the stop reach the thread first
  lines_.release();
  stopper.join();
  // Fifty equal events give fifty lines, so repeats are neither merged nor lost.
  EXPECT_EQ(lines_.count("uploaded a.txt"), static_cast<std::size_t>(kChanges));

  // Taken after the join, when the printer has finished. Below, a change, a chunk and new work
  // would each give a running printer a reason to print, and the count must stay the same through
  // the second stop and the destruction.
  const std::size_t printed = lines_.all().size();
  post_state(local_event(SyncEventType::EDIT, 5, 0, "a.txt"), S(S::SUCCEEDED));
  post_chunk(kLocalSide, 100);
  engine_.set_work({1, 1, 1}, {0, 0, 0}, 1);
  progress->stop();  // a second stop does nothing
  progress.reset();
  EXPECT_EQ(lines_.all().size(), printed);
}

// The sink is released after the loop on this same thread, so a post that waited for the output
// would hang the test instead of merely slowing it.
TEST_F(CommandLineProgressTest, APostNeverWaitsForTheOutput) {
  engine_.set_path(kCloudSide, QuarnItemID("9", ItemType::FILE), "b.jpg");
  auto progress = make();
  lines_.hold();
  post_state(cloud_event(SyncEventType::CREATE, "9", "10", "b.jpg"), S(S::SUCCEEDED));
  ASSERT_TRUE(lines_.wait_until_stuck());
  // The printer's thread waits in the sink; posts still return at once.
  constexpr int kMore = 200;
  for (int i = 0; i < kMore; ++i) {
    post_state(cloud_event(SyncEventType::EDIT, "9", "10", "b.jpg"), S(S::SUCCEEDED));
    post_chunk(kCloudSide, 10);
  }
  lines_.release();
  progress->stop();
  // The 200 edits and the event that blocked the sink make 201; the chunks add no lines of their
  // own.
  EXPECT_EQ(lines_.count("downloaded b.jpg"), static_cast<std::size_t>(kMore + 1));
}

}  // namespace
}  // namespace quarn
