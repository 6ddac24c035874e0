// Cost of the local side's atomic-save engine when a large tree appears at once: N file creates
// (a thousand files to each of N/1000 folders) enter the normalization engine loaded with the six
// atomic-save normalizers, each create is held for its 3 s, and then all leave together.
//
// BM_EngineQueuedCreates pushes the creates into `NormalizationEngine` and pulls them once their
// holds are over; its floor does the same enqueue, hold and pop with a plain std::deque and one
// std::unordered_map index by (parent, name). Both report "bytes_per_event": the heap the queue
// holds once every create waits (malloc's in-use bytes, events built beforehand), so time and peak
// memory are both measured against the floor.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/adapter/local_native_state.h"
#include "sync/pipeline/local/atomic_save_normalizers.h"
#include "sync/pipeline/local/normalization_engine.h"
#include "util/sequence_id_generator.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

namespace {

using namespace quarn;

constexpr std::int64_t kFilesPerFolder = 1000;
constexpr double kHold = 3.0;

NativeStatePtr file(std::uint64_t inode, std::uint64_t folder, std::string name) {
  return LocalNativeState::make({.native_id = LocalNativeID{inode, NativeItemType::FILE, 100},
                                 .item_type = ItemType::FILE,
                                 .parent_native_id = LocalNativeID{folder, NativeItemType::FOLDER, std::nullopt},
                                 .name = std::move(name),
                                 .size = 4096,
                                 .is_deleted = false,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .content_created_at = 100,
                                 .content_updated_at = 200,
                                 .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
}

const std::vector<NativeEventPtr>& creates(std::int64_t count) {
  static std::map<std::int64_t, std::vector<NativeEventPtr>> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  tracking_number::configure(12);
  std::vector<NativeEventPtr> events;
  events.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    const auto folder = static_cast<std::uint64_t>(1 + k / kFilesPerFolder);
    events.push_back(std::make_shared<NativeEvent>(
        SyncEventType::CREATE,
        file(static_cast<std::uint64_t>(1'000'000 + k), folder, "IMG_" + std::to_string(k % kFilesPerFolder) + ".jpg"),
        nullptr, false));
  }
  return made.emplace(count, std::move(events)).first->second;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void report(benchmark::State& state, std::size_t released, std::size_t expected, std::size_t held_bytes) {
  if (released != expected) state.SkipWithError("not every create left");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
  state.counters["bytes_per_event"] = static_cast<double>(held_bytes) / static_cast<double>(expected);
}

void BM_EngineQueuedCreates(benchmark::State& state) {
  const std::vector<NativeEventPtr>& events = creates(state.range(0));
  std::size_t released = 0;
  std::size_t held_bytes = 0;
  for (auto _ : state) {
    double now = 0.0;
    SequenceIDGenerator uids;
    const std::size_t before = heap_in_use();
    {
      NormalizationEngine engine(uids, [&now] { return now; });
      for (auto& normalizer : make_atomic_save_normalizers(kHold)) engine.add_normalizer(std::move(normalizer));
      for (const NativeEventPtr& event : events) engine.push(event);
      held_bytes = heap_in_use() - before;
      now = kHold;
      released = engine.pull_available().size();
      benchmark::DoNotOptimize(released);
    }
  }
  report(state, released, events.size(), held_bytes);
}

// The same enqueue, hold and pop: a deque of (uid, hold-until, event) and one index by location.
void BM_EngineQueuedCreates_Floor(benchmark::State& state) {
  const std::vector<NativeEventPtr>& events = creates(state.range(0));
  struct Key {
    std::optional<NativeID> parent;
    std::string name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<std::string>()(key.name) ^ (key.parent ? std::hash<NativeID>()(*key.parent) << 1 : 0);
    }
  };
  struct Waiting {
    std::int64_t uid;
    double hold_until;
    NativeEventPtr event;
  };
  std::size_t released = 0;
  std::size_t held_bytes = 0;
  for (auto _ : state) {
    double now = 0.0;
    std::int64_t next_uid = 0;
    const std::size_t before = heap_in_use();
    {
      std::deque<Waiting> queue;
      std::unordered_map<Key, std::int64_t, KeyHash> index;
      for (const NativeEventPtr& event : events) {
        const NativeState& created = *event->new_native_state();
        queue.push_back(Waiting{++next_uid, now + kHold, event});
        index.emplace(Key{created.parent_native_id(), created.name()}, next_uid);
      }
      held_bytes = heap_in_use() - before;
      now = kHold;
      std::vector<std::pair<std::int64_t, NativeEventPtr>> out;
      while (!queue.empty() && queue.front().hold_until <= now) {
        const NativeState& created = *queue.front().event->new_native_state();
        index.erase(Key{created.parent_native_id(), created.name()});
        out.emplace_back(queue.front().uid, std::move(queue.front().event));
        queue.pop_front();
      }
      released = out.size();
      benchmark::DoNotOptimize(released);
    }
  }
  report(state, released, events.size(), held_bytes);
}

BENCHMARK(BM_EngineQueuedCreates)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineQueuedCreates_Floor)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
