// The mirror mode's local scanner on a real folder with the real directory watch: the walk's items
// and deletes, walks disturbed by notices (during the walk and within the settle time), the
// deletes a busy writer used to hold back, folders that may not be read set aside and read again, the sync
// root missing, renamed, replaced or unreadable, an overflow of the kernel's queue, and the walk
// never noticing itself.
#include "sync/scanner/local/gen4/gen4_local_fs_scanner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "support/shadow_walk_marks.h"
#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "support/ordinary_user.h"
#include "support/recording_app_metric_sink.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/local_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/monitor/logical_item_shadow.h"
#include "util/item_type.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::wait_until;
using test_support::kLocal;

using test_support::ShadowMarks;

// Replaces what the kernel says by one overflow, when armed.
class OverflowingKernel final : public os::Inotify {
 public:
  std::vector<os::InotifyEvent> read_events() override {
    auto events = os::Inotify::read_events();
    if (overflow_next_read.exchange(false)) {
      events.clear();
      events.push_back(os::InotifyEvent{.wd = -1, .mask = IN_Q_OVERFLOW});
    }
    return events;
  }
  std::atomic<bool> overflow_next_read{false};
};

// The real kernel, whose reads can be held back while a test fills the kernel's queue, and which
// counts the overflows it hands on. Every instance the emitter makes shares one gate.
struct KernelGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;     // the next read waits until it is cleared
  bool waiting = false;  // a read is waiting
  std::atomic<int> overflows{0};
  std::atomic<int> instances{0};
};

class GatedKernel final : public os::Inotify {
 public:
  explicit GatedKernel(std::shared_ptr<KernelGate> gate) : gate_(std::move(gate)) { ++gate_->instances; }
  std::vector<os::InotifyEvent> read_events() override {
    {
      std::unique_lock lock(gate_->mutex);
      if (gate_->hold) {
        gate_->waiting = true;
        gate_->changed.notify_all();
        gate_->changed.wait(lock, [&] { return !gate_->hold; });
        gate_->waiting = false;
      }
    }
    auto events = os::Inotify::read_events();
    for (const auto& event : events) {
      if (event.mask & IN_Q_OVERFLOW) ++gate_->overflows;
    }
    return events;
  }

 private:
  std::shared_ptr<KernelGate> gate_;
};

// The kernel's limit on queued notifications per instance.
int max_queued_events() {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  return limit;
}

constexpr uid_t kNobody = 65534;
using Problems = std::vector<std::pair<std::string, std::string>>;

struct Walked {
  std::vector<std::string> paths;        // NEW_STATE items, in order
  std::set<std::string> deleted;         // names of the deleted items, from the shadow
  bool ended_with_deletes_phase = false;
};

class Gen4LocalFSScannerTest : public test_support::ConfigurationTest {
 protected:
  Gen4LocalFSScannerTest() : shadow_(std::make_unique<LocalNativeIDItemIDMapper>()), marks_(shadow_) {
    set_adapter_names({{kLocal, "Local"}});
    root_ = dir_ / "Quarn Sync";
    fs::create_directory(root_);
  }
  ~Gen4LocalFSScannerTest() override { scanner_.reset(); }

  void write(const std::string& relative, const std::string& text = "x") {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  Gen4LocalFSScanner& make_scanner(Gen4LocalFSScannerArguments extra = {}) {
    local_os_fs_ = std::make_unique<LocalOSFS>(root_.string());
    extra.adapter_id = kLocal;
    extra.executor_activity = &activity_;
    extra.root_item_id = ItemID(LocalItemID(0));
    extra.status_changed_callback = [] {};
    extra.local_os_fs = local_os_fs_.get();
    extra.marks = &marks_;
    extra.shadow_path = [this](const NativeID& id) -> std::optional<std::string> {
      try {
        return shadow_.get_path_for_native_id(id);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    extra.shadow_root_native_id = [this]() -> std::optional<NativeID> {
      NativeStatePtr root;
      for (const NativeStatePtr& state : shadow_.native_states()) {
        if (state->is_root()) root = state;
      }
      return root ? std::optional<NativeID>(root->native_id()) : std::nullopt;
    };
    extra.shadow_children = [this](const NativeID& id) { return shadow_.child_native_ids(id); };
    extra.shadow_parent = [this](const NativeID& id) -> std::optional<NativeID> {
      const NativeStatePtr state = shadow_.get_native_state(id);
      return state ? state->parent_native_id() : std::nullopt;
    };
    extra.item_path = [this](const ExecutorItemKey& key) -> std::optional<std::string> {
      const auto* id = std::get_if<LocalNativeID>(&key);
      if (id == nullptr || !shadow_.contains_native_id(NativeID(*id))) return std::nullopt;
      return shadow_.get_path_for_native_id(NativeID(*id));
    };
    if (!extra.utc_clock) extra.utc_clock = [this] { return utc_now_.load(); };
    scanner_ = std::make_unique<Gen4LocalFSScanner>(std::move(extra));
    return *scanner_;
  }

  // Takes the scanner's items until the walk under way is over, applying them to the shadow as the
  // monitor would. The root (used up by the scanner) is put into the shadow by the first walk.
  Walked walk(bool expect_walk = true, const std::function<void(const std::string&)>& on_item = {}) {
    Walked walked;
    std::vector<NativeStatePtr> deletes;
    Gen4LocalFSScanner& scanner = *scanner_;
    const std::uint64_t before = scanner.walks_started();
    if (shadow_.size() == 0) {
      auto info = local_os_fs_->extended_api().get_file_info_from_path("");
      shadow_.update_native_state_in_logical_item_shadow(LocalNativeState::make(
          {.native_id = info.native_id, .item_type = ItemType::FOLDER, .name = "", .size = 0, .is_deleted = false,
           .attributes = FSItemAttributes{}}));
    }
    for (int turn = 0; turn < 100000; ++turn) {
      ScannedItemPtr item = scanner.get_next_scanned_item(0.0);
      if (item) {
        if (item->is_deleted_state()) {
          // Applied once the walk is over: a folder's delete may come before its children's.
          if (NativeStatePtr held = shadow_.get_native_state(item->native_id())) {
            walked.deleted.insert(shadow_.get_path_for_native_id(item->native_id()));
            deletes.push_back(held);
          }
          walked.ended_with_deletes_phase = true;
        } else {
          walked.paths.push_back(*std::static_pointer_cast<const Gen4LocalScannedItem>(item)->path());
          shadow_.update_native_state_in_logical_item_shadow(item->native_state());
          if (on_item) on_item(walked.paths.back());
        }
        continue;
      }
      if (!scanner.scan_buffer().started() && (!expect_walk || scanner.walks_started() > before)) break;
    }
    NativeStateChanges deleted;
    deleted.is_deleted = true;
    for (const NativeStatePtr& held : deletes) {
      shadow_.update_native_state_in_logical_item_shadow(held->copy_with_changes(deleted));
    }
    return walked;
  }

  // After a change: waits for its notice, then walks until a walk completes undisturbed (notices
  // of one change may arrive while the first walk runs); the deletes of all those walks.
  Walked walk_until_complete() {
    EXPECT_TRUE(wait_until([&] { return scanner_->flags().full_scan_required(); }));
    Walked all;
    for (int walks = 0; walks < 50; ++walks) {
      Walked walked = walk();
      all.paths = walked.paths;
      all.deleted.insert(walked.deleted.begin(), walked.deleted.end());
      if (!scanner_->scan_buffer().deletes_withheld()) break;
    }
    return all;
  }
  // Gives the temporary folder and everything in it to `uid`: a test run by root then runs as that
  // user (`test_support::AsOrdinaryUser`), so that file modes bind the scanner.
  void give_the_folder_to(uid_t uid) {
    if (::geteuid() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chown(dir_.path().c_str(), uid, uid), 0);
  }
  // The (path, reason) of every problem item.
  static Problems problems() {
    Problems found;
    for (const ProblemItemInfo& item : ItemStatusTracker::get_shared_instance().problem_items()) {
      for (const ProblemInstance& reason : item.problem_reasons) found.emplace_back(item.path.value_or("?"), reason.item_status_reason);
    }
    return found;
  }
  // A scanner that reads the folders it may not read again on the clock `now`, first after 2 s, and
  // whose problem items reach an item status tracker over the shadow (a folder's is a change of its
  // own), which ends with the test.
  Gen4LocalFSScanner& make_scanner_with_problem_items(std::atomic<double>& now) {
    tracking_number::configure(8);
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(shadow_, std::make_shared<test_support::RecordingRefresher>()));
    tracker_reset_.emplace();
    Gen4LocalFSScannerArguments arguments;
    arguments.clock = [&now] { return now.load(); };
    arguments.unreadable_folder_retry_interval = 2.0;
    return make_scanner(std::move(arguments));
  }

  // Makes a change from inside the settle time and waits until the scanner heard of it.
  void change_and_wait_for_notice(const std::function<void()>& change) {
    change();
    EXPECT_TRUE(wait_until([&] { return scanner_->flags().full_scan_required(); }));
  }

  test_support::TempDir dir_;
  fs::path root_;
  LogicalItemShadow shadow_;
  ShadowMarks marks_;
  ExecutorActivity activity_{kLocal};
  std::atomic<double> utc_now_{1000.0};
  std::unique_ptr<LocalOSFS> local_os_fs_;
  std::unique_ptr<Gen4LocalFSScanner> scanner_;
  struct TrackerReset {
    ~TrackerReset() { ItemStatusTracker::reset_shared_instance(); }
  };
  std::optional<TrackerReset> tracker_reset_;
};

std::set<std::string> as_set(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

TEST_F(Gen4LocalFSScannerTest, AWalkHandsOutEveryItemBreadthFirstThenTheDeletesOfWhatItDidNotMeet) {
  write("a.txt");
  write("docs/b.txt");
  write("docs/deep/c.txt");
  Gen4LocalFSScanner& scanner = make_scanner();
  scanner.start();
  Walked first = walk();
  EXPECT_EQ(as_set(first.paths), (std::set<std::string>{"a.txt", "docs", "docs/b.txt", "docs/deep", "docs/deep/c.txt"}))
      << "the root is used up by the scanner";
  EXPECT_EQ(first.paths.back(), "docs/deep/c.txt");
  EXPECT_TRUE(first.deleted.empty());

  fs::remove(root_ / "docs/b.txt");
  fs::remove_all(root_ / "docs/deep");
  Walked second = walk_until_complete();
  EXPECT_EQ(as_set(second.paths), (std::set<std::string>{"docs"})) << "only the folder the notices named";
  EXPECT_EQ(second.deleted, (std::set<std::string>{"docs/b.txt", "docs/deep", "docs/deep/c.txt"}));
  EXPECT_FALSE(scanner.scan_buffer().deletes_withheld());
}

// A notice has the folder it names walked again, with what the shadow does not know there walked
// whole; the deletes are those of the walked folders. A file with a second name is seen only by a
// walk of the whole tree (seen at one name alone it would look moved).
TEST_F(Gen4LocalFSScannerTest, ANoticeWalksItsFolderAgainAndOnlyWhatMustWalksTheWholeTree) {
  write("a.txt");
  write("docs/b.txt");
  write("deep/sub/c.txt");
  write("other/d.txt");
  Gen4LocalFSScanner& scanner = make_scanner();
  scanner.start();
  walk();
  ASSERT_EQ(scanner.full_walks_started(), 1U);
  const struct {
    const char* name;
    std::function<void()> change;
    std::set<std::string> must_walk;     // among the items handed out
    std::set<std::string> must_not_walk;
    std::set<std::string> deleted;
    bool whole_tree;
  } cases[] = {
      {"a file made in a folder", [&] { write("docs/new.txt"); }, {"docs/new.txt", "docs/b.txt"},
       {"a.txt", "other/d.txt", "deep/sub/c.txt"}, {}, false},
      {"a folder moved in with its tree",
       [&] {
         fs::create_directories(dir_ / "staged/x");
         std::ofstream(dir_ / "staged/x/y.txt") << "y";
         fs::rename(dir_ / "staged", root_ / "docs/moved");
       },
       {"docs/moved", "docs/moved/x", "docs/moved/x/y.txt"}, {"a.txt", "other/d.txt"}, {}, false},
      {"a file moved to another folder", [&] { fs::rename(root_ / "docs/b.txt", root_ / "other/b.txt"); },
       {"other/b.txt"}, {"a.txt", "deep/sub/c.txt"}, {}, false},
      {"a folder deleted with its tree", [&] { fs::remove_all(root_ / "deep"); }, {}, {"other/d.txt", "docs/new.txt"},
       {"deep", "deep/sub", "deep/sub/c.txt"}, false},
      {"a file made in a folder renamed just before",
       [&] {
         fs::rename(root_ / "other", root_ / "renamed");
         write("renamed/fresh.txt");
         // Both in before the walk: the walk must read the folder the shadow knows by its old name.
         ASSERT_TRUE(wait_until([&] {
           const auto noticed = scanner.flags().noticed_paths();
           return noticed && std::count(noticed->begin(), noticed->end(), "renamed/fresh.txt");
         }));
       },
       {"renamed", "renamed/fresh.txt"}, {"docs/new.txt"}, {}, false},
      {"a second name for a file", [&] { fs::create_hard_link(root_ / "a.txt", root_ / "docs/a-link.txt"); },
       {"a.txt", "renamed/d.txt"}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t full_walks = scanner.full_walks_started();
    c.change();
    Walked walked = walk_until_complete();
    if (scanner.flags().full_scan_required()) walked = walk_until_complete();  // the walk gave way to another
    for (const std::string& path : c.must_walk) EXPECT_TRUE(as_set(walked.paths).contains(path)) << path;
    for (const std::string& path : c.must_not_walk) EXPECT_FALSE(as_set(walked.paths).contains(path)) << path;
    EXPECT_EQ(walked.deleted, c.deleted);
    EXPECT_EQ(scanner.full_walks_started() > full_walks, c.whole_tree);
  }
}

TEST_F(Gen4LocalFSScannerTest, ANoticeDuringTheWalkOrWithinTheSettleTimeGivesNoDeletesAndAnotherWalk) {
  write("keep.txt");
  write("gone.txt");
  std::atomic<int> settle_action{0};
  Gen4LocalFSScannerArguments arguments;
  arguments.settle_time = 0.1;
  // A change made when the walk's last item is out, heard before the settle time ends.
  arguments.before_settle_wait = [&] {
    if (settle_action.exchange(0) == 1) change_and_wait_for_notice([&] { write("made-in-settle-time.txt"); });
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  walk();

  // Within the settle time: the walk's end fails, no delete, and a new walk follows.
  fs::remove(root_ / "gone.txt");
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  settle_action = 1;
  const std::uint64_t walks = scanner.walks_started();
  Walked disturbed = walk();
  EXPECT_TRUE(disturbed.deleted.empty());
  EXPECT_FALSE(disturbed.ended_with_deletes_phase);
  EXPECT_TRUE(scanner.scan_buffer().deletes_withheld());
  EXPECT_TRUE(scanner.flags().full_scan_required()) << "the notice asks for the next walk";

  // The next walk is quiet: its deletes come.
  Walked quiet = walk_until_complete();
  EXPECT_GT(scanner.walks_started(), walks + 1);
  EXPECT_EQ(quiet.deleted, std::set<std::string>{"gone.txt"});
  EXPECT_TRUE(as_set(quiet.paths).contains("made-in-settle-time.txt"));

  // After the settle time: a change once the deletes are out does not undo them.
  fs::remove(root_ / "keep.txt");
  Walked later = walk_until_complete();
  EXPECT_EQ(later.deleted, std::set<std::string>{"keep.txt"});
  write("after-the-walk.txt");
  Walked after = walk_until_complete();
  EXPECT_TRUE(as_set(after.paths).contains("after-the-walk.txt"));
}

// A walk of the whole tree (the one at start-up, which finds what changed while the program was
// not running) that a notice disturbs is followed by another walk of the whole tree, not by a walk
// of the folder the notice named alone.
TEST_F(Gen4LocalFSScannerTest, AWalkOfTheWholeTreeThatANoticeDisturbsIsFollowedByAnotherOne) {
  write("docs/a.txt");
  write("other/c.txt");
  make_scanner().start();
  walk();
  scanner_.reset();
  fs::remove(root_ / "other/c.txt");  // while the program was not running

  Gen4LocalFSScanner& scanner = make_scanner();
  scanner.start();
  bool disturbed = false;
  Walked first = walk(true, [&](const std::string&) {
    if (!std::exchange(disturbed, true)) change_and_wait_for_notice([&] { write("docs/new.txt"); });
  });
  ASSERT_TRUE(disturbed);
  EXPECT_FALSE(first.ended_with_deletes_phase);
  Walked next = walk_until_complete();
  EXPECT_EQ(next.deleted, std::set<std::string>{"other/c.txt"});
  EXPECT_TRUE(as_set(next.paths).contains("docs/new.txt"));
  EXPECT_EQ(scanner.full_walks_started(), 2U);
}

TEST_F(Gen4LocalFSScannerTest, AWriterBusierThanTheWalkNoLongerStarvesDeletes) {
  write("log/busy.txt");
  write("docs/deleted.txt");
  write("docs/kept.txt");
  Gen4LocalFSScannerArguments arguments;
  std::atomic<bool> writing{false};
  // The writer touches its file every time a walk ends, so every walk sees a notice.
  arguments.before_settle_wait = [&] {
    if (writing) change_and_wait_for_notice([&] { write("log/busy.txt", "more"); });
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  walk();
  writing = true;

  fs::remove(root_ / "docs/deleted.txt");
  fs::rename(root_ / "docs/kept.txt", root_ / "docs/renamed.txt");
  // Both notices are in before the walk starts (they do not count for the walks below).
  ASSERT_TRUE(wait_until([&] {
    const auto noticed = scanner.flags().noticed_paths();
    return noticed && std::count(noticed->begin(), noticed->end(), "docs/deleted.txt") &&
           std::count(noticed->begin(), noticed->end(), "docs/renamed.txt");
  }));
  Walked first = walk();
  EXPECT_TRUE(first.deleted.empty()) << "the first disturbed walk withholds its deletes";
  Walked second = walk();
  EXPECT_EQ(second.deleted, std::set<std::string>{"docs/deleted.txt"})
      << "the next counts the deletes no notice of its own touched";
  EXPECT_FALSE(second.deleted.contains("log/busy.txt"));
}

TEST_F(Gen4LocalFSScannerTest, ChangesOfIgnorableFilesNeitherStartNorDisturbAWalk) {
  write("doc.txt");
  fs::create_directory(root_ / "sub");
  Gen4LocalFSScannerArguments arguments;
  std::atomic<bool> writing{false};
  // Ignorable changes made when the walk's last item is out, heard before the settle time ends.
  arguments.before_settle_wait = [&] {
    if (!writing) return;
    const std::uint64_t before = scanner_->notices_ignored();
    write(".doc.txt.swp", "journal");
    write("sub/~$doc.docx", "lock");
    EXPECT_TRUE(wait_until([&] { return scanner_->notices_ignored() >= before + 2; }));
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  walk();
  writing = true;
  fs::remove(root_ / "doc.txt");
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  Walked walked = walk();
  EXPECT_EQ(walked.deleted, std::set<std::string>{"doc.txt"}) << "the first walk is not disturbed";
  EXPECT_FALSE(scanner.flags().full_scan_required()) << "and no walk is asked for";
}

TEST_F(Gen4LocalFSScannerTest, AFolderTheWalkMissedByAMoveKeepsItsChildrenFromBeingDeleted) {
  write("a/moved/child.txt");
  write("b/moved2/child2.txt");
  write("busy.txt");
  Gen4LocalFSScannerArguments arguments;
  arguments.before_settle_wait = [&] { change_and_wait_for_notice([&] { write("busy.txt", "again"); }); };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  walk();
  scanner.initiate_full_scan(FSScannerFullScanReason::WATCHDOG_EVENT);
  walk();  // disturbed by the writer: its deletes are withheld
  ASSERT_TRUE(scanner.scan_buffer().deletes_withheld());

  // During the next walk, once one of a and b is listed, a folder moves into it from the other,
  // which is listed later: the walk meets that folder nowhere.
  bool moved = false;
  Walked walked = walk(true, [&](const std::string& path) {
    if (moved || (path != "a" && path != "b")) return;
    moved = true;
    if (path == "a") {
      change_and_wait_for_notice([&] { fs::rename(root_ / "b/moved2", root_ / "a/moved2"); });
    } else {
      change_and_wait_for_notice([&] { fs::rename(root_ / "a/moved", root_ / "b/moved"); });
    }
  });
  ASSERT_TRUE(moved);
  const bool missed_moved = !as_set(walked.paths).contains("b/moved") && !as_set(walked.paths).contains("a/moved");
  const bool missed_moved2 = !as_set(walked.paths).contains("a/moved2") && !as_set(walked.paths).contains("b/moved2");
  EXPECT_TRUE(missed_moved || missed_moved2) << "the walk missed the moved folder";
  EXPECT_TRUE(walked.deleted.empty()) << "neither the folder nor its children, which the walk missed too";
  Walked settled = walk_until_complete();
  EXPECT_TRUE(settled.deleted.empty());
}

TEST_F(Gen4LocalFSScannerTest, AFolderThatMayNotBeReadIsSetAsideAfterOneRetryAndReadAgainLaterBackedOff) {
  write("open/file.txt");
  write("locked.d/inside.txt");
  write("gone.txt");
  ASSERT_NO_FATAL_FAILURE(give_the_folder_to(kNobody));
  auto metrics = std::make_shared<test_support::RecordingAppMetricSink>();
  set_app_metric_sink(metrics);
  auto count_of = [&](std::string_view type) {
    std::size_t count = 0;
    for (const AppMetric& metric : metrics->metrics()) count += metric.metric_type == type ? 1 : 0;
    return count;
  };
  std::atomic<double> now{500.0};
  Gen4LocalFSScanner& scanner = make_scanner_with_problem_items(now);
  test_support::AsOrdinaryUser user(kNobody);
  scanner.start();
  walk();
  fs::remove(root_ / "gone.txt");
  write("locked.d/inside.txt", "changed");  // the folder must be read again
  ASSERT_TRUE(wait_until([&] {
    const auto noticed = scanner.flags().noticed_paths();
    return noticed && std::count(noticed->begin(), noticed->end(), "locked.d/inside.txt");
  }));
  ASSERT_EQ(::chmod((root_ / "locked.d").c_str(), 0), 0);
  if (::faccessat(AT_FDCWD, (root_ / "locked.d").c_str(), R_OK, AT_EACCESS) == 0) {
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  // The walk reads the folder, retries it once, then completes without it: the delete beside it
  // comes, none of what the shadow holds inside it.
  Walked walked = walk();
  EXPECT_EQ(walked.deleted, std::set<std::string>{"gone.txt"});
  EXPECT_TRUE(as_set(walked.paths).contains("locked.d")) << "the folder itself is met";
  EXPECT_EQ(scanner.unreadable_folders().size(), 1U);
  EXPECT_EQ(problems(), (Problems{{"locked.d", "PERMISSION_ERROR"}}));
  EXPECT_EQ(count_of("UNSCANNABLE_PATH_COUNT"), 1U);
  EXPECT_EQ(count_of("UNSCANNABLE_PATH"), 1U);
  for (const AppMetric& metric : metrics->metrics()) {
    if (metric.metric_type != "UNSCANNABLE_PATH") continue;
    // Only the extension and the kind of error leave the machine, never the name or the path.
    EXPECT_EQ(metric.key_values.value("extension", nlohmann::json()), "d");
    EXPECT_FALSE(metric.key_values.value("exception_name", std::string()).empty());
    EXPECT_EQ(metric.key_values.dump().find("locked"), std::string::npos) << metric.key_values.dump();
  }

  // No walk until the retry is due; then one every time the wait has doubled (2 s, then 4 s).
  const std::uint64_t walks = scanner.walks_started();
  for (int turn = 0; turn < 20; ++turn) EXPECT_EQ(scanner.get_next_scanned_item(0.0), nullptr);
  EXPECT_EQ(scanner.walks_started(), walks) << "no walk while nothing changed and no retry is due";
  now = now + 2.0;
  walked = walk();
  EXPECT_EQ(scanner.walks_started(), walks + 1);
  EXPECT_TRUE(walked.deleted.empty());
  EXPECT_EQ(count_of("UNSCANNABLE_PATH"), 1U) << "reported once";
  EXPECT_EQ(problems(), (Problems{{"locked.d", "PERMISSION_ERROR"}})) << "one problem item";
  now = now + 2.0;
  for (int turn = 0; turn < 20; ++turn) EXPECT_EQ(scanner.get_next_scanned_item(0.0), nullptr);
  EXPECT_EQ(scanner.walks_started(), walks + 1) << "the second wait is longer";

  // Readable again (its own mode change makes no notice): the retry walk finds what is inside.
  ASSERT_EQ(::chmod((root_ / "locked.d").c_str(), 0755), 0);
  now = now + 2.0;
  walked = walk();
  EXPECT_EQ(scanner.walks_started(), walks + 2);
  EXPECT_TRUE(as_set(walked.paths).contains("locked.d/inside.txt"));
  EXPECT_TRUE(walked.deleted.empty());
  EXPECT_EQ(scanner.unreadable_folders().size(), 0U);
  EXPECT_TRUE(problems().empty());
  now = now + 100.0;
  for (int turn = 0; turn < 20; ++turn) EXPECT_EQ(scanner.get_next_scanned_item(0.0), nullptr);
  EXPECT_EQ(scanner.walks_started(), walks + 2) << "no more retries";
  set_app_metric_sink(nullptr);
}

// A folder that may not be read, moved in: the walk of its parent hands out its own state, which
// the monitor stores at once; the walk's retry of the folder reads it again all the same (the
// shadow knowing it by then does not make it a folder the walk leaves alone), so it is set aside
// as a problem item, and read once it may be.
TEST_F(Gen4LocalFSScannerTest, AFolderThatMayNotBeReadMovedInIsAProblemItemThoughTheShadowLearnsItDuringTheWalk) {
  write("beside.txt");
  ASSERT_NO_FATAL_FAILURE(give_the_folder_to(kNobody));
  std::atomic<double> now{500.0};
  Gen4LocalFSScanner& scanner = make_scanner_with_problem_items(now);
  test_support::AsOrdinaryUser user(kNobody);
  scanner.start();
  walk();
  // Moved in with its file in one rename: the one notice names the folder in the sync root.
  const fs::path staging = dir_ / "staging-locked";
  fs::create_directory(staging);
  std::ofstream(staging / "inside.txt", std::ios::binary) << "inside";
  fs::rename(staging, root_ / "locked");
  ASSERT_TRUE(wait_until([&] {
    const auto noticed = scanner.flags().noticed_paths();
    return noticed && std::count(noticed->begin(), noticed->end(), "locked");
  }));
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0), 0);  // makes no notice: attributes of a folder
  if (::faccessat(AT_FDCWD, (root_ / "locked").c_str(), R_OK, AT_EACCESS) == 0) {
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  Walked walked = walk();
  EXPECT_TRUE(as_set(walked.paths).contains("locked")) << "the folder itself is met";
  EXPECT_TRUE(walked.deleted.empty());
  EXPECT_EQ(scanner.unreadable_folders().size(), 1U) << "set aside as a folder that may not be read";
  EXPECT_EQ(problems(), (Problems{{"locked", "PERMISSION_ERROR"}}));

  // Readable again (no notice): the retry walk finds what is inside.
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0755), 0);
  now = now + 2.0;
  walked = walk();
  EXPECT_TRUE(as_set(walked.paths).contains("locked/inside.txt"));
  EXPECT_TRUE(walked.deleted.empty());
  EXPECT_EQ(scanner.unreadable_folders().size(), 0U);
}

TEST_F(Gen4LocalFSScannerTest, AFolderUnreadableOnOnePassButReadableOnTheRetryCompletesTheWalk) {
  write("flaky/inside.txt");
  write("gone.txt");
  ASSERT_NO_FATAL_FAILURE(give_the_folder_to(kNobody));
  Gen4LocalFSScannerArguments arguments;
  arguments.settle_time = 0.0;
  std::atomic<bool> unlock_at_settle{false};
  arguments.before_settle_wait = [&] {
    if (unlock_at_settle.exchange(false)) ::chmod((root_ / "flaky").c_str(), 0755);  // makes no notice: attributes of a folder
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  test_support::AsOrdinaryUser user(kNobody);
  scanner.start();
  walk();
  write("flaky/inside.txt", "changed");  // the folder must be read again
  fs::remove(root_ / "gone.txt");
  // Both notices are in (in the order of the changes) before the walk starts: neither disturbs it.
  ASSERT_TRUE(wait_until([&] {
    const auto noticed = scanner.flags().noticed_paths();
    return noticed && std::count(noticed->begin(), noticed->end(), "gone.txt");
  }));
  ASSERT_EQ(::chmod((root_ / "flaky").c_str(), 0), 0);
  if (::faccessat(AT_FDCWD, (root_ / "flaky").c_str(), R_OK, AT_EACCESS) == 0) {
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  unlock_at_settle = true;
  Walked walked = walk();
  EXPECT_EQ(walked.deleted, std::set<std::string>{"gone.txt"});
  EXPECT_TRUE(as_set(walked.paths).contains("flaky/inside.txt"));
}

TEST_F(Gen4LocalFSScannerTest, TheRootMissingRenamedOrReplacedPausesInsteadOfDeletingEverything) {
  write("a.txt");
  Gen4LocalFSScanner& scanner = make_scanner();
  scanner.start();
  walk();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const fs::path aside = dir_ / "aside";
  const Case cases[] = {
      {"renamed", [&] { fs::rename(root_, aside); }, [&] { fs::rename(aside, root_); }},
      {"replaced", [&] { fs::rename(root_, aside); fs::create_directory(root_); std::ofstream(root_ / "a.txt") << "y"; },
       [&] { fs::remove_all(root_); fs::rename(aside, root_); }},
  };
  for (const Case& c : cases) {
    c.change();
    scanner.initiate_full_scan(FSScannerFullScanReason::WATCHDOG_EVENT);
    EXPECT_THROW(walk(), ScannerInconsistencyRootFolderMissing) << c.name;
    EXPECT_FALSE(scanner.scan_buffer().started()) << c.name;
    EXPECT_TRUE(scanner.flags().full_scan_required()) << c.name << ": walks again when resumed";
    c.undo();
    Walked back = walk();
    EXPECT_TRUE(back.deleted.empty()) << c.name;
    EXPECT_EQ(back.paths, std::vector<std::string>{"a.txt"}) << c.name;
    write("seen.txt");
    EXPECT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); })) << c.name << ": watched again";
    walk();
    fs::remove(root_ / "seen.txt");
    walk_until_complete();
  }
}

// The full scans started are counted: the one at start-up and the one an overflow asks for, not a
// walk of the folder a notice names.
TEST_F(Gen4LocalFSScannerTest, AnOverflowOfTheKernelsQueueStartsAWalkWhoseNoticeCoversEverything) {
  write("a.txt");
  auto metrics = std::make_shared<test_support::RecordingAppMetricSink>();
  set_app_metric_sink(metrics);
  auto full_scan_reasons = [&] {
    std::vector<std::string> reasons;
    for (const AppMetric& metric : metrics->metrics()) {
      if (metric.metric_type == "FULL_SCAN_INITIATED") reasons.push_back(metric.extra_tags.at("reason"));
    }
    return reasons;
  };
  std::atomic<OverflowingKernel*> kernel{nullptr};
  Gen4LocalFSScannerArguments arguments;
  arguments.emitter_factory = [&](const ObservedWatch& watch) {
    FolderChangedEmitter::Options options;
    options.make_inotify = [&] {
      auto fake = std::make_unique<OverflowingKernel>();
      kernel = fake.get();
      return fake;
    };
    return std::make_unique<FolderChangedEmitter>(watch, options);
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  walk();
  write("docs/one.txt");
  walk_until_complete();
  EXPECT_EQ(full_scan_reasons(), std::vector<std::string>{"Startup"});
  ASSERT_FALSE(scanner.flags().full_scan_required());
  kernel.load()->overflow_next_read = true;
  write("b.txt");  // its event is lost in the overflow
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  EXPECT_EQ(scanner.flags().noticed_paths(), std::nullopt) << "the whole tree";
  Walked walked = walk();
  EXPECT_TRUE(as_set(walked.paths).contains("b.txt"));
  EXPECT_EQ(full_scan_reasons(), (std::vector<std::string>{"Startup", "WatchdogEvent"}));
  set_app_metric_sink(nullptr);
}

// A tree of more folders than the kernel queues notifications: removing the watches one by one
// after an overflow would overflow the queue again, for ever.
TEST_F(Gen4LocalFSScannerTest, AfterAnOverflowInATreeOfMoreFoldersThanTheKernelQueuesWatchingSettles) {
  constexpr int kTop = 100;
  constexpr int kPerTop = 199;  // 100 + 100 * 199 = 20,000 folders
  std::vector<fs::path> folders;
  for (int top = 0; top < kTop; ++top) {
    const fs::path parent = root_ / ("t" + std::to_string(top));
    fs::create_directory(parent);
    folders.push_back(parent);
    for (int child = 0; child < kPerTop; ++child) {
      folders.push_back(parent / ("c" + std::to_string(child)));
      fs::create_directory(folders.back());
    }
  }
  ASSERT_EQ(folders.size(), 20000u);
  ASSERT_GT(2 * folders.size(), static_cast<std::size_t>(max_queued_events())) << "the burst overflows the queue";

  auto gate = std::make_shared<KernelGate>();
  Gen4LocalFSScannerArguments arguments;
  arguments.emitter_factory = [gate](const ObservedWatch& watch) {
    FolderChangedEmitter::Options options;
    options.make_inotify = [gate] { return std::make_unique<GatedKernel>(gate); };
    return std::make_unique<FolderChangedEmitter>(watch, options);
  };
  Gen4LocalFSScanner& scanner = make_scanner(std::move(arguments));
  scanner.start();
  EXPECT_EQ(walk().paths.size(), folders.size());
  ASSERT_FALSE(scanner.flags().full_scan_required());

  // Hold the observer's next read, then queue two notifications per folder (each folder's time
  // changes: one from its own watch, one from its parent's).
  {
    std::lock_guard lock(gate->mutex);
    gate->hold = true;
  }
  write("first.txt");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->waiting; }));
  }
  const auto touched = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& folder : folders) fs::last_write_time(folder, touched);
  write("lost-in-the-overflow.txt");
  {
    std::lock_guard lock(gate->mutex);
    gate->hold = false;
  }
  gate->changed.notify_all();

  // The notices read with the overflow come first; the overflow's own asks for the whole tree.
  ASSERT_TRUE(wait_until([&] {
    return gate->overflows.load() > 0 && scanner.flags().full_scan_required() && !scanner.flags().noticed_paths();
  }));
  EXPECT_TRUE(as_set(walk().paths).contains("lost-in-the-overflow.txt"));

  // Settled: the next change is noticed alone, and it is walked.
  write("sentinel/s.txt");
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  const std::optional<std::vector<std::string>> noticed = scanner.flags().noticed_paths();
  ASSERT_TRUE(noticed) << "only the change, not the whole tree again";
  for (const std::string& path : *noticed) EXPECT_TRUE(path.starts_with("sentinel")) << path;
  EXPECT_TRUE(as_set(walk().paths).contains("sentinel/s.txt"));
  EXPECT_EQ(gate->overflows.load(), 1) << "the recovery overflowed nothing";
  EXPECT_EQ(gate->instances.load(), 2) << "one kernel instance at the start, one after the overflow";
}

TEST_F(Gen4LocalFSScannerTest, AWalkNeverNoticesItself) {
  for (int i = 0; i < 20; ++i) write("f" + std::to_string(i) + "/x.txt");
  Gen4LocalFSScanner& scanner = make_scanner();
  scanner.start();
  walk();
  walk(false);
  scanner.initiate_full_scan(FSScannerFullScanReason::WATCHDOG_EVENT);
  walk();
  // A sentinel change: notices arrive in order, so once it is seen every earlier one was.
  write("sentinel/s.txt");
  ASSERT_TRUE(wait_until([&] { return scanner.flags().full_scan_required(); }));
  const std::optional<std::vector<std::string>> noticed = scanner.flags().noticed_paths();
  ASSERT_TRUE(noticed);
  for (const std::string& path : *noticed) EXPECT_TRUE(path.starts_with("sentinel")) << "the walks' reads made no notice: " << path;
}

}  // namespace
}  // namespace quarn
