/*
 * Checks the pacing of operations by a bucket that starts full, gives up one unit for each allowed
 * operation and refills at a steady rate. The tests replace both the clock and the sleep, so hours
 * pass without waiting and the waiting times can be compared with exact numbers. The last test
 * builds buckets from the configuration instead, where throttling that is not enabled gives a
 * bucket that does not limit anything.
 */
#include "util/leaky_bucket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "util/bottomless_bucket.h"
#include "util/bucket.h"

namespace quarn {
namespace {

// A clock the test moves by hand, and a sleep that moves it.
struct FakeTime {
  // Time in seconds. Only differences matter to the tests, so the starting value is arbitrary.
  double now = 1000.0;
  std::vector<double> sleeps;
  // Both callables hold a pointer to this object, so it must outlive the bucket and stay where it
  // is. The tests declare the FakeTime first, which means it is destroyed last.
  LeakyBucket make(double size, double rate) {
    return LeakyBucket(
        size, rate, [this] { return now; },
        [this](Seconds span) {
          // Moving the clock by the time slept lets a waiting loop find its unit on the next look.
          // Without this it would never end.
          sleeps.push_back(span.count());
          now += span.count();
        });
  }
};

// One unit takes 600 seconds. After 10 seconds 590 remain, and after 290 more 300 remain. Being
// refused costs nothing, otherwise the two refusals would push the next operation further away.
TEST(LeakyBucketTest, TelemetryPacingFiveAtOnceThenOneEveryTenMinutes) {
  FakeTime time;
  LeakyBucket bucket = time.make(5, 1.0 / 600);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.allows_operation(), std::make_pair(true, 0.0)) << i;
  time.now += 10;
  auto [allowed, wait] = bucket.allows_operation();
  EXPECT_FALSE(allowed);
  EXPECT_NEAR(wait, 590, 1e-6);
  time.now += 290;
  std::tie(allowed, wait) = bucket.allows_operation();
  EXPECT_FALSE(allowed);
  EXPECT_NEAR(wait, 300, 1e-6);
  time.now += 300;
  EXPECT_TRUE(bucket.allows_operation().first);
  EXPECT_FALSE(bucket.allows_operation().first);
}

TEST(LeakyBucketTest, RefillStopsAtTheSize) {
  FakeTime time;
  LeakyBucket bucket = time.make(2, 1);
  // An hour at one unit a second would add 3600 units, but a bucket of size 2 still allows only
  // two.
  time.now += 3600;
  EXPECT_TRUE(bucket.allows_operation().first);
  EXPECT_TRUE(bucket.allows_operation().first);
  EXPECT_FALSE(bucket.allows_operation().first);
}

TEST(LeakyBucketTest, AClockReadingThatGoesBackNeitherDrainsNorStopsTheBucket) {
  FakeTime time;
  LeakyBucket bucket = time.make(1, 1.0 / 60);
  EXPECT_TRUE(bucket.allows_operation().first);
  time.now -= 3 * 3600;  // as a wall clock set back three hours would read
  auto [allowed, wait] = bucket.allows_operation();
  EXPECT_FALSE(allowed);
  EXPECT_NEAR(wait, 60, 1e-6);  // not three hours and a minute
  // The 60 seconds count from the reading after the jump back, so the bucket has taken that
  // reading as its new starting point.
  time.now += 60;
  EXPECT_TRUE(bucket.allows_operation().first);
}

TEST(LeakyBucketTest, WaitUntilAllowedSleepsTheNamedTimes) {
  FakeTime time;
  LeakyBucket bucket = time.make(1, 0.5);
  bucket.wait_until_operation_allowed();
  EXPECT_TRUE(time.sleeps.empty());
  bucket.wait_until_operation_allowed();
  ASSERT_EQ(time.sleeps.size(), 1u);
  // At 0.5 units a second, one missing unit takes 1 / 0.5 = 2 seconds.
  EXPECT_NEAR(time.sleeps[0], 2.0, 1e-9);
}

TEST(LeakyBucketTest, SizeAndRateAreChecked) {
  struct Case {
    double size, rate;
    std::string message;
  };
  // A size below 1 could never hold the whole unit that an operation takes, and a rate of zero or
  // less would never refill it.
  for (const Case& c : {Case{0.5, 1, "Cannot create leaky bucket with size 0.5"},
                        Case{5, 0, "Cannot create leaky bucket with max average rate 0"},
                        Case{5, -1, "Cannot create leaky bucket with max average rate -1"}}) {
    try {
      LeakyBucket(c.size, c.rate);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(LeakyBucketTest, BucketsFromTheConfiguration) {
  EXPECT_NE(dynamic_cast<BottomlessBucket*>(create_bucket_from_configuration("uploads").get()), nullptr);
  {
    // The overrides last until the end of this block, so the bucket has to be created inside it.
    ScopedConfigurationOverride enabled("throttling.uploads.enabled", true);
    ScopedConfigurationOverride rate("throttling.uploads.rate", 2.0);
    auto bucket = create_bucket_from_configuration("uploads");
    ASSERT_NE(dynamic_cast<LeakyBucket*>(bucket.get()), nullptr);
    EXPECT_TRUE(bucket->allows_operation().first);
    EXPECT_TRUE(bucket->allows_operation().first);
    EXPECT_FALSE(bucket->allows_operation().first);  // size 2: two at once
  }
  ScopedConfigurationOverride disabled("throttling.uploads.enabled", false);
  auto bottomless = create_bucket_from_configuration("uploads");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(bottomless->allows_operation().first);
}

}  // namespace
}  // namespace quarn
