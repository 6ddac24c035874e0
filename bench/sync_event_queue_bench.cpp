// The cost of one sync event's road through a sync event queue, and how it grows with the queue.
//
//   BM_SyncEventQueue/N        N events (folders of 99 files each: the folder's CREATE, then its
//                              files' CREATEs, which wait for it) put into a queue, then handed out to
//                              a command and a content executor in turn and finished, until the
//                              queue is empty (N = 1k, 10k, 100k). Events are built outside the timing.
//   BM_SyncEventQueue_Floor/N  the same events taken through the state changes every queued event
//                              makes (UNPROCESSED, IN_PROCESS, SUCCEEDED, with their notifications)
//                              in a plain FIFO, and their dependency edges added and removed: the
//                              work any queue must do, without the queue's bookkeeping
//
// The ratio is the queue's own cost per event; it stays flat as N grows when putting and hand-out
// cost does not grow with the queue.
//
//   build/release/bench/sync_event_queue_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue.h"
#include "util/tracking_number/tracking_number.h"

namespace {

using namespace quarn;
using S = SyncEventState;

constexpr const char* kLocal = "local_2";
constexpr int kFilesPerFolder = 99;

std::shared_ptr<const ItemState> state(LocalItemID id, LocalItemID parent, bool folder) {
  return LocalItemState::make({.item_id = id, .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                               .parent_item_id = parent, .name = "n" + std::to_string(id), .size = 1,
                               .is_deleted = false,
                               .native_id = folder ? LocalNativeID{static_cast<std::uint64_t>(id), NativeItemType::FOLDER}
                                                   : LocalNativeID{static_cast<std::uint64_t>(id), NativeItemType::FILE, 1}});
}

SyncEvents make_events(std::int64_t count) {
  SyncEvents events;
  events.reserve(static_cast<std::size_t>(count));
  LocalItemID folder = 0;
  for (std::int64_t k = 0; k < count; ++k) {
    if (k % (kFilesPerFolder + 1) == 0) {
      folder = k + 1;
      events.push_back(SyncEvent::create(kLocal, SyncEventType::CREATE, state(folder, 0, true)));
    } else {
      events.push_back(SyncEvent::create(kLocal, SyncEventType::CREATE, state(k + 1, folder, false)));
    }
  }
  return events;
}

ItemStatusTracker& tracker() {
  static ItemStatusTracker* instance = [] {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {"quarn_3", "Quarn"}});
    ItemStatusTrackerArguments arguments;
    arguments.local_adapter_id = kLocal;
    arguments.quarn_adapter_id = "quarn_3";
    arguments.native_id_translators[kLocal] = [](const NativeID& id) -> std::optional<LocalNativeID> {
      return std::get<LocalNativeID>(id);
    };
    arguments.ancestor_ids_callback = [](const LocalNativeID&) { return std::vector<LocalNativeID>{}; };
    arguments.get_path_from_adapter_id_and_native_id = [](std::string_view, const NativeID&) {
      return std::optional<std::string>();
    };
    return new ItemStatusTracker(std::move(arguments));
  }();
  return *instance;
}

void BM_SyncEventQueue(benchmark::State& bench) {
  auto& status_tracker = tracker();
  for (auto _ : bench) {
    bench.PauseTiming();
    SyncEvents events = make_events(bench.range(0));
    SyncEventQueue::Options options;
    options.item_status_tracker = &status_tracker;
    options.start_worker = [](std::function<void()>) {};
    auto queue = SyncEventQueue::create(kLocal, std::move(options));
    bench.ResumeTiming();
    for (const auto& e : events) queue->put_sync_event(e);
    std::size_t done = 0;
    while (done < events.size()) {
      for (std::string_view type :
           {SyncEventExecutorType::COMMAND_SYNC_EVENTS, SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS}) {
        for (const auto& e : queue->get_executable_sync_events(type)) {
          queue->update_sync_event(e, S(S::SUCCEEDED));
          ++done;
        }
      }
    }
    bench.PauseTiming();
    queue.reset();
    events.clear();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

void BM_SyncEventQueue_Floor(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    SyncEvents events = make_events(bench.range(0));
    bench.ResumeTiming();
    std::deque<std::shared_ptr<SyncEvent>> fifo;
    std::shared_ptr<SyncEvent> folder;
    for (const auto& e : events) {
      if (e->new_source_item_state()->item_type() == ItemType::FOLDER) {
        folder = e;
      } else {
        e->add_dependency_edge(*folder);
      }
      e->set_event_state(S(S::UNPROCESSED));
      fifo.push_back(e);
    }
    while (!fifo.empty()) {
      auto e = std::move(fifo.front());
      fifo.pop_front();
      e->set_event_state(S(S::IN_PROCESS));
      e->set_event_state(S(S::SUCCEEDED));
      e->delete_all_dependant_edges();
    }
    bench.PauseTiming();
    events.clear();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

BENCHMARK(BM_SyncEventQueue)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncEventQueue_Floor)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Events carry tracking numbers; the program configures their generator at start, and so does this.
  quarn::tracking_number::configure(8);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
