// The mirror mode's local monitor end to end: a real temporary folder, the real directory watch,
// walk and pipeline (top-down delete filter, reorderer, non-streaming local sync event builder),
// the real last-sync store and item status tracker, and a queue that records the sync events. Each
// scenario starts from a tree the monitor has reported once, changes it as a user would and
// expects the events the change must become.
#include "sync/monitor/local/gen4/gen4_local_fs_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "support/configuration_fixture.h"
#include "support/db_test_support.h"
#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "support/recording_sync_event_queue.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_event.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::wait_until;
using test_support::kLocal;
using test_support::kQuarn;

// "EDIT a.txt", "CREATE t", "MOVE a->b", "DELETE d"; the contents of a deleted folder's tree are
// "DELETE (within) x".
std::string describe(const SyncEvent& event) {
  std::string text(event.sync_event_type());
  if (event.is_recursive_delete()) text += " (within)";
  if (event.sync_event_type() == SyncEventType::MOVE && event.old_location() &&
      event.old_location()->second.has_value()) {
    return text + " " + event.old_location()->second.value() + "->" + event.item_base_name();
  }
  return text + " " + event.item_base_name();
}

class Gen4LocalFSMonitorTest : public test_support::DBTest {
 protected:
  void SetUp() override {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    root_ = dir_ / "Quarn Sync";
    fs::create_directory(root_);
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{st.st_ino, NativeItemType::FOLDER});
    local_os_fs_ = std::make_unique<LocalOSFS>(root_.string());
  }
  void TearDown() override {
    stop();
    lsis_.reset();
    DBModel::close();
  }

  void write(const std::string& relative, const std::string& text = "x") const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }

  Gen4LocalFSMonitor& start() {
    monitor_ = std::make_unique<Gen4LocalFSMonitor>(Gen4LocalFSMonitorArguments{
        .local = {.monitor = FSMonitorArguments{.adapter_id = kLocal,
                                                .last_sync_item_store = *lsis_,
                                                .sync_event_queue = queue_,
                                                .executor_activity = activity_,
                                                .state_store = state_store_,
                                                .root_item_id = ItemID(LocalItemID(0)),
                                                .id_mapper = nullptr,
                                                .to_native_state = to_native_state,
                                                .clock = clock_},
                  .local_os_fs = local_os_fs_.get(),
                  .filter_config = {.buffer_wait_time = 0.5, .reoccupied_location_wait_time = 300.0}},
        .settle_time = settle_time_,
        .pipeline_clock = clock_,
    });
    monitor_->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    monitor_->control(SyncControl::START, {});
    return *monitor_;
  }
  void stop() {
    if (monitor_ && monitor_->has_started()) monitor_->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
  }

  // The events recorded since the last call, once the monitor is idle and `expected` many came
  // (or the generous bound passed); sorted, for events of one change have no set order.
  std::vector<std::string> take_events(std::size_t expected) {
    wait_until([&] { return queue_.events().size() >= taken_ + expected && !monitor_->has_work(); });
    // Idle now: whatever the change was to become has been handed to the queue.
    std::vector<std::shared_ptr<SyncEvent>> events = queue_.events();
    std::vector<std::string> texts;
    for (std::size_t i = taken_; i < events.size(); ++i) texts.push_back(describe(*events[i]));
    taken_ = events.size();
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  fs::path root_;
  std::optional<LastSyncItemStore> lsis_;
  std::unique_ptr<LocalOSFS> local_os_fs_;
  test_support::RecordingSyncEventQueue queue_;
  ExecutorActivity activity_{kLocal};
  NoOpStateStore state_store_{kLocal};
  std::optional<double> settle_time_;
  // The monitor's and the pipeline's monotonic clock: real time unless a test moves it on.
  std::shared_ptr<std::atomic<double>> skipped_ = std::make_shared<std::atomic<double>>(0.0);
  std::function<double()> clock_ = [skipped = skipped_] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + skipped->load();
  };
  std::unique_ptr<Gen4LocalFSMonitor> monitor_;
  std::size_t taken_ = 0;
};

struct Scenario {
  const char* name;
  std::vector<std::string> initial_files;
  std::function<void(const fs::path& root)> change;
  std::vector<std::string> expected;
};

TEST_F(Gen4LocalFSMonitorTest, ARealFolderTurnsIntoSyncEvents) {
  auto write_at = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // New items are written outside the sync folder and renamed into it, so that they appear whole:
  // a walk between an empty file's creation and its first write would rightly see a create and
  // then an edit.
  const Scenario scenarios[] = {
      {"create", {},
       [&](const fs::path& root) {
         write_at(dir_ / "staged-new.txt", "n");
         fs::rename(dir_ / "staged-new.txt", root / "new.txt");
       },
       {"CREATE new.txt"}},
      {"create in a new folder", {},
       [&](const fs::path& root) {
         write_at(dir_ / "staged-made/inside.txt", "i");
         fs::rename(dir_ / "staged-made", root / "made");
       },
       {"CREATE inside.txt", "CREATE made"}},
      {"edit", {"a.txt"}, [&](const fs::path& root) { write_at(root / "a.txt", "longer content"); }, {"EDIT a.txt"}},
      {"rename", {"a.txt"}, [](const fs::path& root) { fs::rename(root / "a.txt", root / "b.txt"); }, {"MOVE a.txt->b.txt"}},
      {"move to another folder", {"a.txt", "dir/keep.txt"},
       [](const fs::path& root) { fs::rename(root / "a.txt", root / "dir/a.txt"); },
       {"MOVE a.txt->a.txt"}},
      {"delete", {"a.txt", "b.txt"}, [](const fs::path& root) { fs::remove(root / "a.txt"); }, {"DELETE a.txt"}},
      {"atomic save", {"doc.txt"},
       [&](const fs::path& root) {
         write_at(root / "doc.txt.tmp", "saved");
         fs::rename(root / "doc.txt.tmp", root / "doc.txt");
       },
       {"EDIT doc.txt"}},
      {"folder moved with its children", {"dir/a.txt", "dir/sub/b.txt", "other/x.txt"},
       [](const fs::path& root) { fs::rename(root / "dir", root / "other/dir2"); },
       {"MOVE dir->dir2"}},
      {"folder deleted with its children", {"dir/a.txt", "dir/sub/b.txt", "keep.txt"},
       [](const fs::path& root) { fs::remove_all(root / "dir"); },
       {"DELETE (within) a.txt", "DELETE (within) b.txt", "DELETE (within) sub", "DELETE dir"}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    for (const std::string& file : scenario.initial_files) write(file);
    // The root changed inode: store the new one as the synced root.
    lsis_.reset();
    DBModel::close();
    fs::remove(dir_ / "sync.db");
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{st.st_ino, NativeItemType::FOLDER});
    local_os_fs_ = std::make_unique<LocalOSFS>(root_.string());
    taken_ = queue_.events().size();

    std::set<std::string> initial_items;  // the files and every folder above them
    for (const std::string& file : scenario.initial_files) {
      for (fs::path path = file; !path.empty(); path = path.parent_path()) initial_items.insert(path.string());
    }
    start();
    EXPECT_EQ(take_events(initial_items.size()).size(), initial_items.size()) << "the first walk's creates";
    scenario.change(root_);
    EXPECT_EQ(take_events(scenario.expected.size()), scenario.expected);
    stop();
  }
}

TEST_F(Gen4LocalFSMonitorTest, AWriterTouchingAFileFasterThanTheSettleTimeDoesNotHideADelete) {
  write("busy.log", "0");
  write("doomed.txt");
  write("other.txt");
  settle_time_ = 0.5;  // every walk's settle time sees the writer
  start();
  ASSERT_TRUE(wait_until([&] { return queue_.events().size() >= 3 && !monitor_->has_work(); }));
  take_events(0);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      write("busy.log", std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the scenario's writer, much faster than a walk and its settle time
    }
  });
  fs::remove(root_ / "doomed.txt");
  const bool reported = wait_until(
      [&] {
    for (const auto& event : queue_.events()) {
      if (describe(*event) == "DELETE doomed.txt") return true;
    }
    return false;
      },
      std::chrono::seconds(15));
  writing = false;
  writer.join();
  EXPECT_TRUE(reported) << "the delete is reported while the writer goes on";
  for (const auto& event : queue_.events()) EXPECT_NE(describe(*event), "DELETE other.txt");
}

// A folder deleted with its file while a writer keeps every walk disturbed: the walk that hands
// out the deletes no notice touched hands out the file's too, though the folder's delete, handed
// out first, leaves the file without a path in the shadow.
TEST_F(Gen4LocalFSMonitorTest, AFolderDeletedWhileAWriterDisturbsEveryWalkIsReportedWithItsFile) {
  write("busy.log", "0");
  write("docs/deep/c.txt");
  write("docs/a.txt");
  settle_time_ = 0.5;  // every walk's settle time sees the writer
  start();
  EXPECT_EQ(take_events(5).size(), 5U) << "the first walk's creates";
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      write("busy.log", std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // much faster than a walk and its settle time
    }
  });
  fs::remove_all(root_ / "docs/deep");
  auto reported = [&](const std::string& text) {
    for (const auto& event : queue_.events()) {
      if (describe(*event) == text) return true;
    }
    return false;
  };
  const bool both = wait_until([&] { return reported("DELETE deep") && reported("DELETE (within) c.txt"); },
                               std::chrono::seconds(15));
  writing = false;
  writer.join();
  EXPECT_TRUE(both) << "the folder's delete: " << reported("DELETE deep")
                    << ", the file's: " << reported("DELETE (within) c.txt");
  EXPECT_FALSE(reported("DELETE a.txt"));
}

TEST_F(Gen4LocalFSMonitorTest, AChildWhoseFolderIsHeldForAnExecutorWaitsAndFollowsItsFolder) {
  start();
  ASSERT_TRUE(wait_until([&] { return !monitor_->has_work(); }));
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  // An executor is making the folder "n" here (a download): the walk holds what it sees there.
  const ExecutorItemKey key = item_key(NativeID(LocalNativeID{st.st_ino, NativeItemType::FOLDER}), "n");
  activity_.begin(key);
  const std::uint64_t walks = monitor_->gen4_scanner().walks_started();
  // The folder arrives with its file in one rename, so one notice and one walk see both: made in
  // two steps, a walk could start between them and the wait below end between two walks.
  const fs::path staging = dir_ / "staging-n";
  fs::create_directory(staging);
  std::ofstream(staging / "f.txt", std::ios::binary) << "f";
  fs::rename(staging, root_ / "n");
  ASSERT_TRUE(wait_until([&] { return monitor_->gen4_scanner().walks_started() > walks && !monitor_->gen4_scanner().is_busy(); }));
  // Were the file's change passed on, it would wait for its folder past the reorderer's wait and
  // expire.
  // The turn is counted before the loop is woken: counted after, the woken turn could already be
  // in it and the wait below would outlast a loop that now sleeps without a bound.
  const std::uint64_t turns = monitor_->loop_turns();
  *skipped_ = 60.0;
  monitor_->gen4_scanner().return_immediately();
  ASSERT_TRUE(wait_until([&] { return monitor_->loop_turns() > turns; }));
  EXPECT_TRUE(monitor_->has_running_thread());
  activity_.cancel(key);
  std::vector<std::string> events = take_events(2);
  EXPECT_TRUE(monitor_->has_running_thread()) << "the monitor thread survived";
  EXPECT_EQ(events, (std::vector<std::string>{"CREATE f.txt", "CREATE n"}));
}

// A download writes a file, and the user edits it before the engine's change has ended: what the
// walk saw meanwhile is held, and once the change ends the file's folder is walked again and the
// edit becomes an event; the rest of the tree is not walked for it.
TEST_F(Gen4LocalFSMonitorTest, AnEditMadeWhileADownloadWritesTheFileIsFoundOnceTheDownloadEnds) {
  write("docs/a.txt", "from the service");
  write("docs/sibling.txt");
  write("other/b.txt");
  start();
  EXPECT_EQ(take_events(5).size(), 5U) << "the first walk's creates";
  const ExecutorItemKey key =
      item_key(NativeID(local_os_fs_->extended_api().get_file_info_from_path("docs/a.txt").native_id));
  activity_.begin(key);
  Gen4LocalFSScanner& scanner = monitor_->gen4_scanner();
  const std::uint64_t walks = scanner.walks_started();
  const std::uint64_t full_walks = scanner.full_walks_started();
  write("docs/a.txt", "the user's edit, made meanwhile");
  ASSERT_TRUE(wait_until([&] { return scanner.walks_started() > walks && !scanner.is_busy(); }));
  EXPECT_EQ(queue_.events().size(), taken_) << "held while the download runs";

  activity_.completed(key);
  EXPECT_EQ(take_events(1), std::vector<std::string>{"EDIT a.txt"});
  EXPECT_EQ(scanner.full_walks_started(), full_walks) << "the folders walked again are the file's";
}

}  // namespace
}  // namespace quarn
