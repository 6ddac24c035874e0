/*
 * Tests LocalFSObserver, which watches folders on its own thread and reports the folder in which
 * something changed, mostly by making real changes in temporary folders. Recorder gathers the
 * reports from that thread and lets a test wait for them, and WatchFixture adds a way to know that
 * earlier changes have all been reported. FakeKernel enters through the emitter options to bring
 * about a lost event queue or a full watch table. What a test prepares before the observer starts
 * is not reported; what it changes afterwards is compared with the reports.
 */
#include "platform/local_fs_observer/local_fs_observer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_utils/errors.h"
#include "os/os_error.h"
#include "support/local_fs_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_thread.h"
#include "util/fs_errors.h"
#include "util/notification_center.h"
#include "util/watchdog_directory_changed_handler.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::fs_error_kind_raised;
using test_support::TempDir;

// Collects the reports of a watch, in order.
class Recorder {
 public:
  // The handler keeps a plain pointer to this Recorder and is called on the observer's thread, so
  // the Recorder must outlive the observer. Handlers made by several calls add to the same list.
  std::shared_ptr<WatchdogDirectoryChangedHandler> handler() {
    return std::make_shared<WatchdogDirectoryChangedHandler>([this](const std::string& path) {
      std::lock_guard lock(mutex_);
      reports_.push_back(path);
      changed_.notify_all();
    });
  }
  // Returns a copy taken under the lock, so the caller can walk through it while new reports
  // arrive.
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::size_t count_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::count(reports_.begin(), reports_.end(), path);
  }
  // Waits (generously) until `path` has been reported `times` times in all.
  bool wait_for(const std::string& path, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a report that came before the call counts
    // too. Counting starts at the last clear(), and the result is false if 20 seconds pass without
    // enough reports.
    return changed_.wait_for(
        lock, 20s, [&] { return std::count(reports_.begin(), reports_.end(), path) >= static_cast<long>(times); });
  }
  // A report still on its way lands after this and counts as new, so the test of moved subtrees
  // settles before it clears.
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// Drops order and repeats, because a single write can raise several events and so several reports
// of one folder.
std::set<std::string> unique(const std::vector<std::string>& reports) { return {reports.begin(), reports.end()}; }

// The stream is a temporary, so the file is written and closed on return. An empty text still
// creates the file, and std::ios::app adds to what is there instead of replacing it.
void write_file(const fs::path& path, const std::string& text = "x", std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

// A recursive watch of `root` with a sentinel folder: `settle()` changes the sentinel and waits
// for its report. Events reach the observer in order, so once the sentinel is reported every
// change made before it has been reported too. Each settle makes exactly one change (an empty new
// file: one creation, no write), so the count of sentinel reports tells this settle's report from
// a late one of an earlier settle.
class WatchFixture {
 public:
  explicit WatchFixture(LocalFSObserver::EmitterFactory emitter_factory = {}) : observer(std::move(emitter_factory)) {}
  // Ends the observer's thread before any member goes away, since that thread reports to recorder
  // and watches root. This also runs when a failed ASSERT leaves a test early.
  ~WatchFixture() {
    observer.stop();
    observer.join();
  }

  void start(bool recursive = true) {
    // Made before the watch begins, so the sentinel's own creation is not among the reports. It
    // creates root as well if the test has not.
    fs::create_directories(root / "zz-sentinel");
    observer.schedule(recorder.handler(), root.string(), recursive);
    observer.start();
  }
  std::string sys(const std::string& relative) const {
    // Joining an empty name to root would leave a slash at the end, and no report would match
    // that.
    return relative.empty() ? root.string() : (root / relative).string();
  }
  // Every report up to the sentinel's, the sentinel's left out.
  std::vector<std::string> settle() {
    std::string sentinel = sys("zz-sentinel");
    // Counted before the write: a quick report would otherwise be included already, and the wait
    // would look for one more that never comes.
    std::size_t before = recorder.count_of(sentinel);
    // The number rises with each call (s1, s2 and so on), so the file is always new; emptying an
    // existing file would not be a creation.
    write_file(root / "zz-sentinel" / ("s" + std::to_string(++settles_)), "");
    // An ASSERT needs a function returning void, so this records the failure and goes on with the
    // reports there are.
    EXPECT_TRUE(recorder.wait_for(sentinel, before + 1)) << "the sentinel was never reported";
    auto reports = recorder.reports();
    // Removes the sentinel from the copy only. The recorder keeps it, so the count at the start of
    // the next settle() still holds.
    std::erase(reports, sentinel);
    return reports;
  }

  // The order matters: root is computed from dir, and observer comes after recorder so that it is
  // destroyed first.
  TempDir dir;
  fs::path root = dir.path() / "root";
  Recorder recorder;
  LocalFSObserver observer;

 private:
  int settles_ = 0;
};

TEST(LocalFSObserverTest, ReportsTheFolderOfEachChangeInARecursiveWatch) {
  // setup runs before the watch starts and act afterwards. An empty folder name means root. The
  // counts are lower bounds because one change can raise several events: a write, for instance,
  // both modifies and closes the file.
  struct Scenario {
    std::string name;
    std::function<void(const fs::path& root)> setup;
    std::function<void(const fs::path& root)> act;
    std::map<std::string, std::size_t> at_least;  // folder (relative) -> reports at least
    std::vector<std::string> never;               // folders (relative) never reported
  };
  std::vector<Scenario> scenarios{
      {"a write two levels down reports the file's folder",
       [](const fs::path& r) {
         fs::create_directories(r / "a/b");
         write_file(r / "a/b/f.txt");
       },
       [](const fs::path& r) { write_file(r / "a/b/f.txt", "more", std::ios::app); },
       {{"a/b", 1}},
       {"", "a"}},
      {"create then delete reports the folder twice",
       [](const fs::path& r) { fs::create_directories(r / "a"); },
       [](const fs::path& r) {
         // The empty text makes this a creation without a write; with the removal that follows,
         // two events name the folder.
         write_file(r / "a/x.txt", "");
         fs::remove(r / "a/x.txt");
       },
       {{"a", 2}},
       {""}},
      {"a folder's own change alone is not reported",
       [](const fs::path& r) { fs::create_directories(r / "a/b"); },
       [](const fs::path& r) {
         ::chmod((r / "a/b").c_str(), 0750);
         // Like the chmod before it, this touches only attributes of the folder. No entry is
         // added, removed or renamed, so only the sentinel may be reported.
         fs::last_write_time(r / "a/b", fs::file_time_type::clock::now() - 1h);
       },
       {},
       {"", "a", "a/b"}},
      {"a rename within a folder reports it for both names",
       [](const fs::path& r) {
         fs::create_directories(r / "a");
         write_file(r / "a/old.txt");
       },
       [](const fs::path& r) { fs::rename(r / "a/old.txt", r / "a/new.txt"); },
       {{"a", 2}},
       {""}},
      {"a new subfolder with a file made in it at once",
       [](const fs::path& r) { fs::create_directories(r / "a"); },
       [](const fs::path& r) {
         // An inotify watch covers one folder, not its subfolders. "n/m" and the file may exist
         // before a watch on "a/n" is in place, so the observer has to look inside a new folder
         // and report what it finds there.
         fs::create_directories(r / "a/n/m");
         write_file(r / "a/n/m/f.txt");
       },
       {{"a", 1}, {"a/n/m", 1}},
       {""}},
      {"a renamed folder is watched under its new name",
       [](const fs::path& r) { fs::create_directories(r / "a/d/e"); },
       [](const fs::path& r) {
         // The kernel's watch stays with a folder when it is renamed. If the observer kept the old
         // path, the write below would be reported as "a/d/e", which the never list rules out.
         fs::rename(r / "a/d", r / "a/d2");
         write_file(r / "a/d2/e/f.txt");
       },
       {{"a", 2}, {"a/d2/e", 1}},
       {"a/d/e", "a/d"}},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh fixture for each scenario: the previous one has stopped and joined its thread by
    // now, so no late report can cross over.
    WatchFixture w;
    fs::create_directories(w.root);
    scenario.setup(w.root);
    w.start();
    scenario.act(w.root);
    auto reports = w.settle();
    for (const auto& [folder, times] : scenario.at_least) {
      EXPECT_GE(std::count(reports.begin(), reports.end(), w.sys(folder)), static_cast<long>(times)) << folder;
    }
    for (const auto& folder : scenario.never) {
      EXPECT_EQ(std::count(reports.begin(), reports.end(), w.sys(folder)), 0) << folder;
    }
  }
}

TEST(LocalFSObserverTest, FollowsSubtreesMovedInAndForgetsSubtreesMovedOut) {
  WatchFixture w;
  // Both places lie in the same temporary folder, so each rename is a single move and raises no
  // separate events for the contents.
  fs::create_directories(w.root / "a/leaving/sub");
  fs::create_directories(w.dir.path() / "outside/arriving/sub");
  w.start();

  fs::rename(w.dir.path() / "outside/arriving", w.root / "a/arrived");
  fs::rename(w.root / "a/leaving", w.dir.path() / "outside/left");
  auto reports = w.settle();
  // One move in and one move out are both changes to the entries of "a".
  EXPECT_GE(std::count(reports.begin(), reports.end(), w.sys("a")), 2);

  w.recorder.clear();
  write_file(w.root / "a/arrived/sub/new.txt");
  // The watch on this folder would still fire after the move if it had not been dropped. The exact
  // comparison below would then fail.
  write_file(w.dir.path() / "outside/left/sub/new.txt");
  EXPECT_EQ(unique(w.settle()), std::set<std::string>{w.sys("a/arrived/sub")});
}

TEST(LocalFSObserverTest, TheWatchedFolderBeingDeletedIsReported) {
  WatchFixture w;
  fs::create_directories(w.root / "a");
  w.start();
  fs::remove_all(w.root);
  // Waits directly instead of calling settle(), as the sentinel folder was deleted along with
  // root.
  EXPECT_TRUE(w.recorder.wait_for(w.sys("")));
}

TEST(LocalFSObserverTest, ANonRecursiveWatchOfTheParentSeesTheWatchedFolderRenamedAway) {
  TempDir dir;
  auto parent = dir.path() / "parent";
  fs::create_directories(parent / "sync-root/inside");
  Recorder recorder;
  LocalFSObserver observer;
  observer.set_name("SyncDirObserver");
  observer.set_daemon(true);
  observer.schedule(recorder.handler(), parent.string(), /*recursive=*/false);
  observer.start();

  write_file(parent / "sync-root/inside/ignored.txt");  // below the watched level: not reported
  fs::rename(parent / "sync-root", parent / "sync-root-renamed");
  ASSERT_TRUE(recorder.wait_for(parent.string(), 2));  // the old name and the new name
  // The file inside was written before the rename and events arrive in order, so a report for it
  // would be in the list by now.
  for (const auto& report : recorder.reports()) EXPECT_EQ(report, parent.string());
  observer.stop();
  // With a time limit, join() tells whether the thread ended within it.
  EXPECT_TRUE(observer.join(10s));
}

// The kernel interface with two seams: a watch table that is full after `watch_limit` watches,
// and a queue that overflows once when asked.
class FakeKernel : public os::Inotify {
 public:
  explicit FakeKernel(std::size_t watch_limit = SIZE_MAX) : watch_limit_(watch_limit) {}
  int add_watch(const std::string& sys_path, std::uint32_t mask) override {
    // Checked before counting, so with a limit of 3 the first three watches succeed and the fourth
    // fails. ENOSPC is what inotify gives when the user's watches are used up. The count is never
    // lowered, so removing a watch makes no room.
    if (watches_ >= watch_limit_) os::raise_os_error(ENOSPC, "Cannot watch folder", sys_path);
    ++watches_;
    return os::Inotify::add_watch(sys_path, mask);
  }
  std::vector<os::InotifyEvent> read_events() override {
    // The real events are read first and then thrown away, so they are gone for good, as in a true
    // overflow.
    auto events = os::Inotify::read_events();
    // exchange() clears the flag while reading it, so one request spoils exactly one read. inotify
    // marks an overflow with a watch descriptor of -1, as it belongs to no single watch.
    if (overflow_next_read.exchange(false)) {
      events.clear();  // what the kernel lost
      events.push_back(os::InotifyEvent{.wd = -1, .mask = IN_Q_OVERFLOW});
    }
    return events;
  }
  // Atomic because the test sets it while the observer's thread reads it.
  std::atomic<bool> overflow_next_read{false};

 private:
  std::size_t watch_limit_;
  std::size_t watches_ = 0;
};

TEST(LocalFSObserverTest, AnOverflowReportsTheRootAndWatchingGoesOn) {
  // Points at the object owned by the emitter, so it may be used only after make_inotify has run
  // and while the emitter lives. It is declared before the fixture because the factory holds a
  // reference to it.
  std::atomic<FakeKernel*> kernel{nullptr};
  auto emitter_factory = [&](const ObservedWatch& watch) {
    FolderChangedEmitter::Options emitter_options;
    emitter_options.make_inotify = [&] {
      auto fake = std::make_unique<FakeKernel>();
      kernel = fake.get();
      return fake;
    };
    return std::make_unique<FolderChangedEmitter>(watch, emitter_options);
  };
  WatchFixture w(emitter_factory);
  fs::create_directories(w.root / "a/b");
  w.start();

  // Set before the folder is made, so that the read that would deliver its creation reports an
  // overflow instead.
  kernel.load()->overflow_next_read = true;
  fs::create_directories(w.root / "a/b/made-during-overflow");  // its event is lost
  ASSERT_TRUE(w.recorder.wait_for(w.sys("")));

  w.recorder.clear();
  // The creation of this folder was never delivered, so a report from inside it shows that the
  // observer went through the tree again and added the watch.
  write_file(w.root / "a/b/made-during-overflow/f.txt");
  EXPECT_EQ(unique(w.settle()), std::set<std::string>{w.sys("a/b/made-during-overflow")})
      << "the tree is watched again as it is after the overflow";
}

TEST(LocalFSObserverTest, AtTheWatchLimitTheRootIsReportedPeriodicallyInsteadOfFailing) {
  auto emitter_factory = [](const ObservedWatch& watch) {
    FolderChangedEmitter::Options emitter_options;
    emitter_options.watch_limit_report_interval = 50ms;
    // Seven folders need a watch (root, the five below and the sentinel), so a limit of 3 is
    // reached while the tree is being set up.
    emitter_options.make_inotify = [] { return std::make_unique<FakeKernel>(3); };
    return std::make_unique<FolderChangedEmitter>(watch, emitter_options);
  };
  WatchFixture w(emitter_factory);
  for (auto name : {"a", "b", "c", "d", "e"}) fs::create_directories(w.root / name);
  w.start();

  // Nothing in the tree changes after the start, so these reports come from the interval alone. At
  // 50 ms, three of them need only about a tenth of a second.
  EXPECT_TRUE(w.recorder.wait_for(w.sys(""), 3)) << "once at once, then every interval";
  EXPECT_TRUE(w.observer.is_alive());
}

TEST(LocalFSObserverTest, ReachingTheWatchLimitIsLoggedOnceWithTheLimitAndTheFallback) {
  // Created before the fixture, so it is already listening when the limit is reached.
  test_support::LogCapture capture;
  auto emitter_factory = [](const ObservedWatch& watch) {
    FolderChangedEmitter::Options emitter_options;
    emitter_options.watch_limit_report_interval = 50ms;
    emitter_options.make_inotify = [] { return std::make_unique<FakeKernel>(2); };
    return std::make_unique<FolderChangedEmitter>(watch, emitter_options);
  };
  WatchFixture w(emitter_factory);
  for (auto name : {"a", "b", "c", "d"}) fs::create_directories(w.root / name);
  w.start();
  // Waiting for three reports gives a message repeated with each report the chance to show up in
  // the count.
  ASSERT_TRUE(w.recorder.wait_for(w.sys(""), 3));
  std::size_t logged = 0;
  for (const std::string& message : capture.messages()) {
    // The message is recognised by the name of the kernel setting; other log lines are skipped.
    if (message.find("fs.inotify.max_user_watches") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(message.find("every 0.05 s"), std::string::npos) << message;
    // The number expected is the machine's real limit, not the 2 given to FakeKernel. Where it
    // cannot be read, this part is not checked.
    if (auto limit = os::inotify_max_user_watches()) {
      EXPECT_NE(message.find("= " + std::to_string(*limit)), std::string::npos) << message;
    }
  }
  EXPECT_EQ(logged, 1U) << "once, however often the folder is reported";
}

TEST(LocalFSObserverTest, AThrowingCallbackReachesTheUnhandledExceptionPath) {
  TempDir dir;
  // Starts with no subscribers from elsewhere. The reset at the end drops the one added here,
  // which refers to local variables.
  NotificationCenter::reset_shared_instance();
  std::mutex mutex;
  std::vector<UnhandledExceptionInThreadNotification> reported;
  NotificationCenter::get_shared_instance().subscribe<UnhandledExceptionInThreadNotification>(
      "test", [&](const UnhandledExceptionInThreadNotification& notification) {
        std::lock_guard lock(mutex);
        reported.push_back(notification);
      });
  LocalFSObserver observer;
  observer.schedule(std::make_shared<WatchdogDirectoryChangedHandler>(
                        [](const std::string&) { throw std::runtime_error("callback failed"); }),
                    dir.path().string(), true);
  observer.start();
  write_file(dir.path() / "trigger");

  // The exception ends the observer's thread, so the test waits for that before it looks at what
  // was reported.
  ASSERT_TRUE(testing::wait_until([&] { return !observer.is_alive(); }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(reported.size(), 1u);
    // set_name() was not called, so this is the observer's default name.
    EXPECT_EQ(reported[0].thread_name(), "LocalFSObserver");
    EXPECT_EQ(reported[0].exc_info().message, "callback failed");
  }
  NotificationCenter::reset_shared_instance();
}

TEST(LocalFSObserverTest, StopsAndJoinsWithinItsBoundWhileChangesKeepArriving) {
  TempDir dir;
  std::atomic<int> calls{0};
  LocalFSObserver observer;
  observer.schedule(std::make_shared<WatchdogDirectoryChangedHandler>([&](const std::string&) { ++calls; }),
                    dir.path().string(), true);
  observer.start();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Fifty names are used in turn, so changes never stop but the folder does not keep growing.
    for (int i = 0; writing; ++i) write_file(dir.path() / ("f" + std::to_string(i % 50)));
  });
  // Makes sure that reports are flowing before the observer is told to stop.
  ASSERT_TRUE(testing::wait_until([&] { return calls > 10; }));

  observer.stop();
  EXPECT_TRUE(observer.join(10s));
  EXPECT_FALSE(observer.is_alive());
  // Cleared only after the join has been checked, so the writer keeps making changes during the
  // whole shutdown.
  writing = false;
  writer.join();
}

TEST(LocalFSObserverTest, SchedulingRules) {
  TempDir dir, other;
  Recorder first, second, sentinel;  // outlive the observer, whose thread reports to them
  LocalFSObserver observer;
  // A missing folder is refused by schedule() itself, even before the thread runs, and the
  // observer can still be used afterwards.
  EXPECT_EQ(fs_error_kind_raised([&] { observer.schedule(first.handler(), (dir.path() / "missing").string(), true); }),
            FSErrorKind::FSResourceNotFoundError);
  observer.start();
  auto watch = observer.schedule(first.handler(), dir.path().string() + "/", true);  // after start, too
  observer.schedule(second.handler(), dir.path().string(), true);                    // same watch, two handlers
  // The slash at the end was removed. This is what lets the second call, written without it, join
  // the same watch.
  EXPECT_EQ(watch.path, dir.path().string());

  write_file(dir.path() / "f");
  EXPECT_TRUE(first.wait_for(dir.path().string()));
  EXPECT_TRUE(second.wait_for(dir.path().string()));

  // Drops the watches but leaves the thread running, so new ones can still be added.
  observer.unschedule_all();
  first.clear();
  // Nothing is watched now; a change is not reported. A watch of another folder shows it: in each
  // round the observer's thread reports the notifications of every watch that has some waiting, so
  // once two later changes there have been reported one after the other (the second made after
  // the first was reported: two rounds), a report of the first change would have been handed over.
  observer.schedule(sentinel.handler(), other.path().string(), false);
  write_file(dir.path() / "g");
  for (const char* name : {"s1", "s2"}) {
    const std::size_t seen = sentinel.count_of(other.path().string());
    write_file(other.path() / name);
    ASSERT_TRUE(sentinel.wait_for(other.path().string(), seen + 1)) << name;
  }
  EXPECT_TRUE(first.reports().empty());
  EXPECT_TRUE(observer.is_alive());
}

TEST(WatchdogDirectoryChangedHandlerTest, NeedsACallbackAndPassesThePathOn) {
  EXPECT_THROW(WatchdogDirectoryChangedHandler(nullptr), ValueError);
  try {
    // Checks only the text of the error; that one is thrown at all is settled by the line before.
    WatchdogDirectoryChangedHandler handler(nullptr);
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "client_callback must be set");
  }
  std::string seen;
  WatchdogDirectoryChangedHandler handler([&](const std::string& path) { seen = path; });
  // The callback runs inside this call, so its result can be read at once without waiting.
  handler.dispatch("/some/folder");
  EXPECT_EQ(seen, "/some/folder");
}

}  // namespace
}  // namespace quarn
