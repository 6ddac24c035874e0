#include "desktop_utils/monotonic_counter.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn
