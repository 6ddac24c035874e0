#include "desktop_utils/monotonic_counter.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// A wrapper over a scripted raw clock that returns what each reading gives.
std::vector<double> readings(std::vector<double> raw_values) {
  std::size_t next = 0;
  MonotonicCounterWrapper counter([&] { return raw_values.at(next++); });
  std::vector<double> out;
  for (std::size_t i = 0; i < raw_values.size(); ++i) out.push_back(counter());
  return out;
}

TEST(MonotonicCounterTest, SmallBackwardStepsAreHeldFlat) {
  test_support::LogCapture capture;
  EXPECT_EQ(readings({100, 98, 99}), (std::vector<double>{100, 100, 100}));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::ERROR);
  EXPECT_EQ(records[0].message, "linux: monotonic_counter hiccuped: prev: 100, new: 98");
  EXPECT_EQ(records[1].message, "linux: monotonic_counter hiccuped: prev: 100, new: 99");
  EXPECT_EQ(readings({100, 95, 101}), (std::vector<double>{100, 100, 101}));  // exactly the window
}

TEST(MonotonicCounterTest, RecycledClockContinuesFromThePreviousReading) {
  {
    test_support::LogCapture capture;
    EXPECT_EQ(readings({100, 1}), (std::vector<double>{100, 101}));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::ERROR);
    EXPECT_EQ(records[0].message, "linux: monotonic_counter recycled: prev: 100, new: 1");
  }
  EXPECT_EQ(readings({100, 94.5, 96}), (std::vector<double>{100, 194.5, 196}));
  EXPECT_EQ(readings({10, 20, 2, 3, 1}), (std::vector<double>{10, 20, 22, 23, 23}));
}

TEST(MonotonicCounterTest, ProcessClockNeverDecreasesAcrossThreads) {
  std::vector<std::thread> readers;
  std::vector<bool> ordered(4, true);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      double previous = monotonic_counter();
      for (int i = 0; i < 20000; ++i) {
        double now = monotonic_counter();
        if (now < previous) ordered[t] = false;
        previous = now;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(ordered, std::vector<bool>(4, true));
  EXPECT_GT(monotonic_counter(), 0.0);
}

// Several threads read one wrapper; each call notes the largest value that calls completed before
// it began have returned, and its own value must not be below that.
void expect_no_call_gets_less_than_one_that_returned_before_it(MonotonicCounterWrapper& counter) {
  std::atomic<double> returned_max{0.0};
  std::atomic<bool> went_back{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        double before = returned_max.load();
        double now = counter();
        if (now < before) went_back = true;
        double seen = returned_max.load();
        while (seen < now && !returned_max.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(went_back);
}

TEST(MonotonicCounterTest, NoCallGetsLessThanACallThatReturnedBeforeItBegan) {
  test_support::LogCapture capture;  // the steps below log errors
  // The system clock.
  MonotonicCounterWrapper system(&raw_monotonic_seconds);
  expect_no_call_gets_less_than_one_that_returned_before_it(system);
  // A raw clock shared by the threads that steps back by 2 s every 1000th reading and is recycled
  // once (it starts again from 0).
  std::atomic<std::int64_t> ticks{0};
  MonotonicCounterWrapper stepping([&] {
    std::int64_t tick = ticks.fetch_add(1);
    double raw = tick < 40000 ? static_cast<double>(tick) * 1e-3 : static_cast<double>(tick - 40000) * 1e-3;
    return tick % 1000 == 999 ? raw - 2.0 : raw;
  });
  expect_no_call_gets_less_than_one_that_returned_before_it(stepping);
  EXPECT_TRUE(capture.contains("monotonic_counter hiccuped"));
  EXPECT_TRUE(capture.contains("monotonic_counter recycled"));
}

}  // namespace
}  // namespace quarn
