#include "sync/sync_progress/sync_progress_calculator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "support/thread_test_utils.h"
#include "sync/core/file_transfer_progress_notification.h"

namespace quarn {
namespace {

using T = FileTransferEventType;

// A calculator on a clock the test moves, whose sampling the test runs itself.
class SyncProgressCalculatorTest : public ::testing::Test {
 protected:
  SyncProgressCalculatorTest()
      : calculator_("local_2", {.clock = [this] { return now_; },
                                .start_interval = [this](double interval, std::function<void()> sample) {
                                  interval_ = interval;
                                  sample_ = std::move(sample);
                                  return IntervalTimer{std::make_shared<Event>(), nullptr};
                                }}) {}

  // Moves the clock on by the sampling interval and runs the timer's sampling.
  void sample_after_interval() {
    now_ += 3.0;
    ASSERT_TRUE(sample_) << "the calculator is not sampling";
    sample_();
  }

  double now_ = 100.0;
  double interval_ = 0;
  std::function<void()> sample_;
  SyncProgressCalculator calculator_;
};

TEST_F(SyncProgressCalculatorTest, AThousandByteFileCountsChunksUpToItsSize) {
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 1000);
  EXPECT_EQ(calculator_.bytes_remaining(), 1000);
  EXPECT_EQ(calculator_.time_remaining(), std::nullopt);  // calculating
  EXPECT_EQ(calculator_.tracked_items(), 1u);

  const std::int64_t expected_remaining[] = {600, 200, 0};
  for (std::int64_t remaining : expected_remaining) {
    calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 400);
    EXPECT_EQ(calculator_.bytes_remaining(), remaining);
  }
  calculator_.add_file_transfer_event(T::FILE_COMPLETED, 1, 1000);
  EXPECT_EQ(calculator_.bytes_remaining(), 0);
  EXPECT_EQ(calculator_.tracked_items(), 0u);

  // All 1200 bytes count as progress: 400 bytes per second over the 3 s.
  calculator_.start_calculating();
  calculator_.add_file_transfer_event(T::FILE_STARTED, 2, 1000);
  calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 2, 1200);
  calculator_.add_file_transfer_event(T::FILE_STARTED, 3, 800);
  sample_after_interval();
  EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 400.0);
  EXPECT_EQ(calculator_.time_remaining(), 2);  // 800 bytes at 400 b/s
}

TEST_F(SyncProgressCalculatorTest, ARetriedStartDoesNotCountItsBytesTwice) {
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 1000);
  calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 300);
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 1000);
  EXPECT_EQ(calculator_.bytes_remaining(), 1000);
  EXPECT_EQ(calculator_.tracked_items(), 1u);
  // A completion without a start changes nothing.
  calculator_.add_file_transfer_event(T::FILE_COMPLETED, 9, 50);
  EXPECT_EQ(calculator_.bytes_remaining(), 1000);
}

TEST_F(SyncProgressCalculatorTest, TheEventsOfOneFileCountAsOneFile) {
  // A new file's creation (empty yet) and the edit that wrote it, then another file, then an event
  // whose item is not known.
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 0, "a");
  calculator_.add_file_transfer_event(T::FILE_STARTED, 2, 1000, "a");
  EXPECT_EQ(calculator_.tracked_items(), 1u);
  EXPECT_EQ(calculator_.bytes_remaining(), 1000);
  calculator_.add_file_transfer_event(T::FILE_STARTED, 3, 500, "b");
  calculator_.add_file_transfer_event(T::FILE_STARTED, 4, 10);
  EXPECT_EQ(calculator_.tracked_items(), 3u);
  calculator_.add_file_transfer_event(T::FILE_COMPLETED, 1, 0, "a");
  EXPECT_EQ(calculator_.tracked_items(), 3u);  // its edit is still on the way
  calculator_.add_file_transfer_event(T::FILE_COMPLETED, 2, 1000, "a");
  EXPECT_EQ(calculator_.tracked_items(), 2u);
}

TEST_F(SyncProgressCalculatorTest, AnUnknownTransferEventIsRefused) {
  EXPECT_THROW(calculator_.add_file_transfer_event("FILE_PAUSED", 1, 10), ValueError);
}

TEST_F(SyncProgressCalculatorTest, SilentSamplesLowerTheSpeedThenResetIt) {
  calculator_.start_calculating();
  EXPECT_DOUBLE_EQ(interval_, 3.0);
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 3000);
  // Before any speed was measured, a silent sample gives no estimate.
  sample_after_interval();
  EXPECT_EQ(calculator_.time_remaining(), std::nullopt);

  calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 300);
  sample_after_interval();
  EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 100.0);
  EXPECT_EQ(calculator_.time_remaining(), 27);  // 2700 bytes at 100 b/s

  // The first silent sample still estimates, from a lower speed: 0.95 * 100.
  sample_after_interval();
  EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 95.0);
  EXPECT_EQ(calculator_.time_remaining(), 29);  // 2700 / 95 = 28.4, rounded up

  // The second in a row resets the speed; so does every later one.
  for (int i = 0; i < 3; ++i) {
    sample_after_interval();
    EXPECT_EQ(calculator_.time_remaining(), std::nullopt);
    EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 0.0);
  }

  // Chunks again: the speed starts afresh from the current one.
  calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 600);
  sample_after_interval();
  EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 200.0);
  EXPECT_EQ(calculator_.time_remaining(), 11);  // 2100 / 200 = 10.5, rounded up
}

TEST_F(SyncProgressCalculatorTest, NothingRemainingEstimatesZeroAndClearingForgetsEverything) {
  calculator_.start_calculating();
  calculator_.add_file_transfer_event(T::FILE_STARTED, 1, 500);
  calculator_.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 500);
  sample_after_interval();
  EXPECT_EQ(calculator_.time_remaining(), 0);

  calculator_.add_file_transfer_event(T::FILE_STARTED, 2, 500);
  calculator_.clear_state();
  EXPECT_EQ(calculator_.bytes_remaining(), 0);
  EXPECT_EQ(calculator_.time_remaining(), 0);
  EXPECT_EQ(calculator_.tracked_items(), 0u);
  EXPECT_DOUBLE_EQ(calculator_.weighted_speed(), 0.0);
}

// The sampling thread and transfer events from another thread, on the real timer.
TEST(SyncProgressCalculatorThreadTest, TheSamplingThreadEstimatesWhileTransfersArrive) {
  ScopedConfigurationOverride interval("time_remaining.calculator.sampling_interval", 0.005);
  SyncProgressCalculator calculator("quarn_3");
  calculator.start_calculating();
  std::atomic<bool> stop{false};
  std::thread uploader([&] {
    calculator.add_file_transfer_event(T::FILE_STARTED, 1, std::int64_t{1} << 40);
    while (!stop.load()) calculator.add_file_transfer_event(T::CHUNK_COMPLETED, 1, 4096);
  });
  const bool estimated = quarn::testing::wait_until([&] {
    const auto remaining = calculator.time_remaining();
    return remaining.has_value() && *remaining > 0;
  });
  stop = true;
  uploader.join();
  calculator.stop_calculating(/*wait_until_done=*/true);
  EXPECT_TRUE(estimated);
}

}  // namespace
}  // namespace quarn
