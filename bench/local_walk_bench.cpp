// The mirror mode's full walk of the sync folder with its shadow compare, on a generated tree of
// 100k files in 5k folders (50 folders of 100 folders of 20 files; QUARN_WALK_BENCH_TOP_FOLDERS=500
// makes it 1M files in 50k folders, for a run by hand), against plain walks of the same tree.
//
//   BM_SteadyWalk              the walk the local scanner makes after a change when nothing changed:
//                              LocalFullScanBuffer over a LocalTreeScan, the shadow filled by an
//                              earlier walk, each item compared with the shadow's state as the
//                              monitor does (settle time 0); counters: tracked items, resident
//                              and peak resident MiB of the process after the walk that filled
//                              the shadow (made before any case runs), and at the end of the case
//                              with the peak of its walks (reset at its start; what an earlier
//                              case left resident counts in)
//   BM_SteadyWalk_Floor        a plain C walk (bench/plain_walk.h): getdents64 with one statx per
//                              entry relative to the open folder, breadth first, the folders still
//                              to read kept as paths (one descriptor open at a time)
//   BM_SteadyWalkVsFind        the same walk as BM_SteadyWalk
//   BM_SteadyWalkVsFind_Floor  `find <root> -printf` with a stat per entry (size, mtime, inode),
//                              its output thrown away
//   BM_FirstWalk               the first walk of an empty store: the mirror mode's local monitor
//                              (its scanner, directory watch and pipeline, the item status tracker)
//                              started on the tree with only the roots in a fresh sync.db, timed from
//                              the start to the last of its CREATE sync events in a recording queue
//                              (settle time 0); counters: events, resident MiB at the start and peak
//                              resident MiB during the walk (the peak is reset at each start)
//   BM_FirstWalk_Floor         the plain C walk of BM_SteadyWalk_Floor
//
//   QUARN_BENCH_DIR=/var/tmp build/release/bench/local_walk_bench   (default: system temp folder)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "bench_tree.h"
#include "plain_walk.h"
#include "db_model/db_model.h"
#include "support/shadow_walk_marks.h"
#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue_contract.h"
#include "sync/monitor/local/gen4/gen4_local_fs_monitor.h"
#include "sync/monitor/logical_item_shadow.h"
#include "sync/scanner/local/gen4/local_full_scan_buffer.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

extern char** environ;

namespace quarn {
namespace {


int top_folders() {
  const char* value = std::getenv("QUARN_WALK_BENCH_TOP_FOLDERS");
  return value != nullptr && *value != '\0' ? std::atoi(value) : 50;
}

using bench::BenchTree;

BenchTree* g_tree = nullptr;

// ---- The project's walk

using test_support::ShadowMarks;

std::int64_t resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Makes the peak resident size the current one.
void reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// The scanner's walk and the monitor's compare, set up once with the shadow an earlier walk filled.
class SteadyWalk {
 public:
  SteadyWalk()
      : local_os_fs_(g_tree->root().string()),
        shadow_(std::make_unique<LocalNativeIDItemIDMapper>()),
        marks_(shadow_),
        buffer_(LocalFullScanBufferOptions{.local_os_fs = &local_os_fs_,
                                           .marks = &marks_,
                                           .adapter_name = "Local",
                                           .flags = &flags_,
                                           .settle_time = 0.0}) {
    walk(true);
    rss_kib_ = resident_kib("VmRSS:");
    peak_rss_kib_ = resident_kib("VmHWM:");
  }

  // One full walk; the items that differ from the shadow (none in the steady state).
  std::int64_t walk(bool fill = false) {
    buffer_.start();
    std::int64_t changed = 0;
    std::int64_t items = 0;
    while (buffer_.started()) {
      ScannedItemPtr item = buffer_.next();
      if (!item) continue;
      ++items;
      if (fill) {
        shadow_.update_native_state_in_logical_item_shadow(item->native_state());
        continue;
      }
      NativeStatePtr held = shadow_.get_native_state(item->native_id());
      if (!held || item->is_deleted_state() || !(*held == *item->native_state())) ++changed;
    }
    items_ = items;
    return changed;
  }
  std::int64_t items() const { return items_; }
  std::size_t tracked() const { return shadow_.size(); }
  // The process's resident and peak resident KiB right after the walk that filled the shadow.
  std::int64_t rss_kib() const { return rss_kib_; }
  std::int64_t peak_rss_kib() const { return peak_rss_kib_; }

 private:
  LocalOSFS local_os_fs_;
  LogicalItemShadow shadow_;
  ShadowMarks marks_;
  LocalScanFlags flags_;
  LocalFullScanBuffer buffer_;
  std::int64_t items_ = 0;
  std::int64_t rss_kib_ = 0;
  std::int64_t peak_rss_kib_ = 0;
};

SteadyWalk& steady_walk() {
  static SteadyWalk walk;
  return walk;
}

void run_steady_walk(benchmark::State& state) {
  SteadyWalk& walk = steady_walk();
  reset_peak_resident();
  for (auto _ : state) {
    if (walk.walk() != 0) state.SkipWithError("a steady walk found changes");
    if (walk.items() != g_tree->items() + 1) state.SkipWithError("items missed");
  }
  state.SetItemsProcessed(state.iterations() * g_tree->items());
  state.counters["tracked_items"] = static_cast<double>(walk.tracked());
  state.counters["fill_rss_mib"] = static_cast<double>(walk.rss_kib()) / 1024.0;
  state.counters["fill_peak_rss_mib"] = static_cast<double>(walk.peak_rss_kib()) / 1024.0;
  state.counters["rss_mib"] = static_cast<double>(resident_kib("VmRSS:")) / 1024.0;
  state.counters["peak_rss_mib"] = static_cast<double>(resident_kib("VmHWM:")) / 1024.0;
}

void BM_SteadyWalk(benchmark::State& state) { run_steady_walk(state); }
BENCHMARK(BM_SteadyWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_SteadyWalkVsFind(benchmark::State& state) { run_steady_walk(state); }
BENCHMARK(BM_SteadyWalkVsFind)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Floors

// The plain walk (bench/plain_walk.h): the entries it saw, or -1 when it failed.
std::int64_t plain_statx_walk(const std::filesystem::path& root) {
  const bench::PlainWalkResult walked = bench::plain_statx_walk(root);
  benchmark::DoNotOptimize(walked.checksum);
  return walked.failed ? -1 : walked.items;
}

void BM_SteadyWalk_Floor(benchmark::State& state) {
  for (auto _ : state) {
    if (plain_statx_walk(g_tree->root()) != g_tree->items()) state.SkipWithError("items missed");
  }
  state.SetItemsProcessed(state.iterations() * g_tree->items());
}
BENCHMARK(BM_SteadyWalk_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SteadyWalkVsFind_Floor(benchmark::State& state) {
  const std::string root = g_tree->root().string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{"find", root, "-printf", "%i %s %T@\\n"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * g_tree->items());
}
BENCHMARK(BM_SteadyWalkVsFind_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The first walk of an empty store

// A side's sync event queue that counts the events and notes when the last awaited one came.
class CountingQueue final : public SyncEventQueueContract {
 public:
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (sync_event->sync_event_type() != SyncEventType::CREATE) ++others_;
    if (++events_ == awaited_) {
      last_ = now;
      arrived_.notify_all();
    }
  }
  bool has_work() const override { return false; }

  void expect(std::int64_t awaited) {
    std::lock_guard lock(mutex_);
    events_ = 0;
    others_ = 0;
    awaited_ = awaited;
  }
  // The time the awaited event came, or none after a minute.
  std::optional<std::chrono::steady_clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return events_ >= awaited_; })) return std::nullopt;
    return last_;
  }
  std::int64_t events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::int64_t others() const {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::int64_t events_ = 0;
  std::int64_t others_ = 0;
  std::int64_t awaited_ = -1;
  std::chrono::steady_clock::time_point last_;
};

class SilentRefresher final : public IconOverlayRefresher {
 public:
  SilentRefresher() : IconOverlayRefresher(std::string("/nonexistent/item_status.db")) {}
  void refresh_overlay_for_path(std::string_view) override {}
  void refresh_overlays_for_all_paths() override {}
};

void BM_FirstWalk(benchmark::State& state) {
  using test_support::kLocal;
  using test_support::kQuarn;
  tracking_number::configure(8);
  set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
  struct stat root_stat {};
  if (::stat(g_tree->root().c_str(), &root_stat) != 0) std::abort();
  const bench::BenchFolder store_folder("quarn-first-walk-bench");
  LocalOSFS local_os_fs(g_tree->root().string());
  CountingQueue queue;
  ExecutorActivity activity(kLocal);
  NoOpStateStore state_store(kLocal);
  double start_rss_mib = 0;
  double peak_rss_mib = 0;
  for (auto _ : state) {
    const std::string db_path = store_folder.file("sync.db");
    std::filesystem::remove(db_path);
    std::optional<LastSyncItemStore> store;
    store.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  db_path);
    test_support::persist_roots(*store, kLocal, kQuarn, LocalNativeID{root_stat.st_ino, NativeItemType::FOLDER});
    auto monitor = std::make_unique<Gen4LocalFSMonitor>(Gen4LocalFSMonitorArguments{
        .local = {.monitor = FSMonitorArguments{.adapter_id = kLocal,
                                                .last_sync_item_store = *store,
                                                .sync_event_queue = queue,
                                                .executor_activity = activity,
                                                .state_store = state_store,
                                                .root_item_id = ItemID(LocalItemID(0)),
                                                .id_mapper = nullptr,
                                                .to_native_state = to_native_state},
                  .local_os_fs = &local_os_fs},
        .settle_time = 0.0,
    });
    monitor->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor, std::make_shared<SilentRefresher>()));
    queue.expect(g_tree->items());
    reset_peak_resident();
    start_rss_mib = static_cast<double>(resident_kib("VmRSS:")) / 1024.0;
    const auto started = std::chrono::steady_clock::now();
    monitor->control(SyncControl::START, {});
    const std::optional<std::chrono::steady_clock::time_point> last = queue.wait();
    peak_rss_mib = static_cast<double>(resident_kib("VmHWM:")) / 1024.0;
    if (!last) {
      state.SkipWithError("the first walk's events did not all come");
    } else {
      state.SetIterationTime(std::chrono::duration<double>(*last - started).count());
    }
    monitor->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor.reset();
    ItemStatusTracker::reset_shared_instance();
    store.reset();
    DBModel::close();
    if (queue.others() != 0) state.SkipWithError("the first walk gave events other than creates");
    if (!last) break;
  }
  state.SetItemsProcessed(state.iterations() * g_tree->items());
  state.counters["events"] = static_cast<double>(queue.events());
  state.counters["start_rss_mib"] = start_rss_mib;
  state.counters["peak_rss_mib"] = peak_rss_mib;
}
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->UseManualTime();

// Timed by hand as its case is, so the two pair up.
void BM_FirstWalk_Floor(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (plain_statx_walk(g_tree->root()) != g_tree->items()) state.SkipWithError("items missed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  state.SetItemsProcessed(state.iterations() * g_tree->items());
}
BENCHMARK(BM_FirstWalk_Floor)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::bench::BenchTree tree(quarn::top_folders(), /*keep_paths=*/false);
  quarn::g_tree = &tree;
  // Filled before any case runs, so its memory figures do not take in what another case left.
  quarn::steady_walk();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
