// Costs paid on every time measurement and every high-rate post of the engine:
//   - monotonic_counter() (one lock and one clock read) against the raw monotonic clock (the floor);
//   - a post through the NotificationCenter to one subscriber, without its log lines, against a
//     direct call of the same std::function (the floor), from 1 and 4 threads at once.
//
//   build/release/bench/notification_center_bench
#include <benchmark/benchmark.h>

#include "app/sync_app_notification.h"
#include "desktop_utils/monotonic_counter.h"
#include "util/notification_center.h"

#include <atomic>
#include <functional>

namespace {

void BM_RawMonotonicClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::raw_monotonic_seconds());
}
BENCHMARK(BM_RawMonotonicClock)->Threads(1)->Threads(4);

void BM_MonotonicCounter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::monotonic_counter());
}
BENCHMARK(BM_MonotonicCounter)->Threads(1)->Threads(4);

std::atomic<long> delivered{0};

void BM_DirectCall(benchmark::State& state) {
  std::function<void(const quarn::ProblemFilesRetryAllNotification&)> callback =
      [](const quarn::ProblemFilesRetryAllNotification&) { delivered.fetch_add(1, std::memory_order_relaxed); };
  quarn::ProblemFilesRetryAllNotification notification;
  for (auto _ : state) callback(notification);
}
BENCHMARK(BM_DirectCall)->Threads(1)->Threads(4);

void BM_NotifyOneSubscriber(benchmark::State& state) {
  auto& center = quarn::NotificationCenter::get_shared_instance();
  quarn::Subscription subscription;
  if (state.thread_index() == 0)
    subscription = center.subscribe<quarn::ProblemFilesRetryAllNotification>(
        "bench", [](const auto&) { delivered.fetch_add(1, std::memory_order_relaxed); });
  quarn::ProblemFilesRetryAllNotification notification;
  for (auto _ : state) center.notify(notification, /*log_notification=*/false);
  if (state.thread_index() == 0) center.unsubscribe("bench", subscription);
}
BENCHMARK(BM_NotifyOneSubscriber)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
