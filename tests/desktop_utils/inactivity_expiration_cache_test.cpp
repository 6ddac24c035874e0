/*
 * Drives a cache that drops its items after a period without additions. Most tests inject a clock
 * they move by hand, so half-hour waits take no time; the concurrency test uses the cache's
 * default clock.
 */
#include "desktop_utils/inactivity_expiration_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// clock() captures this, so the object must outlive the cache and stay at its address.
struct FakeWallClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'000'000h);
  InactivityExpirationCache<std::string>::Clock clock() {
    return [this] { return now; };
  }
};

TEST(InactivityExpirationCacheTest, ItemsStayWhileAddedWithinTheQuietPeriod) {
  FakeWallClock wall;
  InactivityExpirationCache<std::string> cache(1800, wall.clock());
  cache.add("a");
  // When "b" is added and another 29 minutes pass, "a" is 58 minutes old, yet it stays because the
  // addition restarted the period for both.
  wall.now += 29min;
  cache.add("b");
  wall.now += 29min;
  EXPECT_EQ(cache.get(), (Strings{"a", "b"}));
  wall.now += 1min;  // exactly 30 minutes since "b": not more than the interval
  EXPECT_EQ(cache.get(), (Strings{"a", "b"}));
}

TEST(InactivityExpirationCacheTest, AQuietPeriodEmptiesItAndStartsAnew) {
  FakeWallClock wall;
  InactivityExpirationCache<std::string> cache(1800, wall.clock());
  cache.add("a");
  wall.now += 31min;
  EXPECT_EQ(cache.get(), Strings{});
  wall.now += 29min;  // the clean-up restarted the quiet period
  cache.add("b");
  EXPECT_EQ(cache.get(), Strings{"b"});
}

TEST(InactivityExpirationCacheTest, AClockSetBackAlsoEndsTheQuietPeriod) {
  FakeWallClock wall;
  InactivityExpirationCache<std::string> cache(1800, wall.clock());
  cache.add("a");
  wall.now -= 2h;
  EXPECT_EQ(cache.get(), Strings{});
}

TEST(InactivityExpirationCacheTest, ConcurrentAdditionsAreAllKept) {
  InactivityExpirationCache<int> cache(3600);
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        // Values are distinct across threads (0 to 499, 1000 to 1499 and so on), so 4 * 500 gives
        // 2000 items.
        cache.add(t * 1000 + i);
        if (i % 50 == 0) cache.get();
      }
    });
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(cache.get().size(), 2000u);
}

}  // namespace
}  // namespace quarn
