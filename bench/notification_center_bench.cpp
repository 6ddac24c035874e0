// Costs paid on every time measurement and every high-rate post of the engine.
//
//   BM_NotifySerialised/S            a post, without log lines, of a notification delivered under the
//                                    center's one delivery lock, to S subscribers (1, 4, 16)
//   BM_NotifyConcurrent/S/threads:T  a post of a notification that needs no serialising, to S
//                                    subscribers, from T threads at once (1, 4)
//   ..._Floor                        a loop over a vector of S std::function callables, doing the
//                                    same work: each subscriber counts into a counter of its thread;
//                                    the serialised floor holds one std::mutex over the loop, as a
//                                    delivery under one lock must
//   BM_MonotonicCounter/threads:T    monotonic_counter() from T threads
//   BM_MonotonicCounter_Floor        a read of the raw monotonic clock and an atomic fetch_add on one
//                                    shared counter: the clock read and the one shared update that a
//                                    never-decreasing reading needs
//
//   build/release/bench/notification_center_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include "desktop_utils/monotonic_counter.h"
#include "util/notification_center.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace {

class BenchSerialisedNotification final : public quarn::NotificationType<BenchSerialisedNotification> {
 public:
  static constexpr std::string_view class_name = "BenchSerialisedNotification";
};

class BenchConcurrentNotification final : public quarn::NotificationType<BenchConcurrentNotification> {
 public:
  static constexpr std::string_view class_name = "BenchConcurrentNotification";
  static constexpr bool delivered_concurrently = true;
};

thread_local std::uint64_t tl_delivered = 0;

template <typename N>
void notify_case(benchmark::State& state) {
  auto& center = quarn::NotificationCenter::get_shared_instance();
  std::vector<quarn::Subscription> subscriptions;
  if (state.thread_index() == 0) {
    for (int i = 0; i < state.range(0); ++i)
      subscriptions.push_back(center.subscribe<N>("bench", [](const N&) { ++tl_delivered; }));
  }
  N notification;
  for (auto _ : state) center.notify(notification, /*log_notification=*/false);
  benchmark::DoNotOptimize(tl_delivered);
  state.SetItemsProcessed(state.iterations());
  for (const auto& subscription : subscriptions) center.unsubscribe("bench", subscription);
}

template <typename N>
void floor_case(benchmark::State& state) {
  std::vector<std::function<void(const N&)>> callables;
  for (int i = 0; i < state.range(0); ++i) callables.emplace_back([](const N&) { ++tl_delivered; });
  N notification;
  static std::mutex delivery_lock;
  for (auto _ : state) {
    if constexpr (requires { N::delivered_concurrently; }) {
      for (const auto& callable : callables) callable(notification);
    } else {
      const std::lock_guard lock(delivery_lock);
      for (const auto& callable : callables) callable(notification);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(tl_delivered);
  state.SetItemsProcessed(state.iterations());
}

void BM_NotifySerialised(benchmark::State& state) { notify_case<BenchSerialisedNotification>(state); }
void BM_NotifySerialised_Floor(benchmark::State& state) { floor_case<BenchSerialisedNotification>(state); }
void BM_NotifyConcurrent(benchmark::State& state) { notify_case<BenchConcurrentNotification>(state); }
void BM_NotifyConcurrent_Floor(benchmark::State& state) { floor_case<BenchConcurrentNotification>(state); }

BENCHMARK(BM_NotifySerialised)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_NotifySerialised_Floor)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_NotifyConcurrent)->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_NotifyConcurrent_Floor)->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();

void BM_MonotonicCounter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::monotonic_counter());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonotonicCounter)->Threads(1)->Threads(4)->UseRealTime();

std::atomic<std::uint64_t> g_floor_counter{0};

void BM_MonotonicCounter_Floor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarn::raw_monotonic_seconds());
    benchmark::DoNotOptimize(g_floor_counter.fetch_add(1, std::memory_order_acq_rel));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonotonicCounter_Floor)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
