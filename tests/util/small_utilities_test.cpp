// Right-binding, the empty list, the LRU cache, size tags and the locale text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "support/scoped_environment_variable.h"
#include "util/log_utils.h"
#include "util/lru_cache.h"
#include "util/nop_list.h"
#include "util/partial_right.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

std::string describe(int caller, int bound, const std::string& group) {
  return std::to_string(caller) + "," + std::to_string(bound) + "," + group;
}

TEST(PartialRightTest, BoundArgumentsComeAfterTheCallersOwn) {
  // bound(0) ends up as describe(0, 1, "sync"). args() holds just the bound values, and func() is
  // the plain callable, which still needs its full argument list.
  auto bound = partial_right(describe, 1, std::string("sync"));
  EXPECT_EQ(bound(0), "0,1,sync");
  EXPECT_EQ(std::get<1>(bound.args()), "sync");
  EXPECT_EQ(bound.func()(5, 6, "x"), "5,6,x");

  // A lambda works as well as a function: the two arguments of the call fill a and b, and the
  // bound "!" lands in c.
  auto join = partial_right([](const std::string& a, const std::string& b, const std::string& c) { return a + b + c; },
                            std::string("!"));
  EXPECT_EQ(join(std::string("a"), std::string("b")), "ab!");
}

// The list takes the usual ways of adding and drops the items. Even the + operator gives
// std::nullopt and not a joined list.
TEST(NopListTest, AdditionsLeaveItEmpty) {
  NopList<int> list;
  list.append(1);
  list.push_back(2);
  list.extend(std::vector<int>{3, 4});
  list.insert(0, 5);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(list + std::vector<int>{1}, std::nullopt);
}

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsed) {
  LRUCache<std::string, int> cache(3);
  cache.set("a", 1);
  cache.set("b", 2);
  cache.set("c", 3);
  EXPECT_EQ(cache.get("a"), 1);  // a becomes the most recent; b is now the oldest
  cache.set("d", 4);
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_THROW(cache.get("b"), KeyError);
  cache.set("c", 30);  // replacing makes c recent too; a is the oldest now
  // From oldest to newest the keys are now a, d, c, so the new key pushes out a.
  cache.set("e", 5);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(cache.get("c"), 30);
  // Replacing the value of c took no extra slot, so the cache is exactly at its capacity.
  EXPECT_EQ(cache.size(), 3u);

  LRUCache<std::string> ids(512);  // the event feed's use: keys only
  // 600 keys go into 512 slots, so the first 600 - 512 = 88 are evicted, event-0 to event-87.
  for (int i = 0; i < 600; ++i) ids.set("event-" + std::to_string(i));
  EXPECT_FALSE(ids.contains("event-87"));
  EXPECT_TRUE(ids.contains("event-88"));
  // A capacity of zero is refused at construction.
  EXPECT_THROW(LRUCache<int>(0), ValueError);
}

TEST(LogUtilsTest, FileSizeTags) {
  struct Case {
    std::uint64_t size;
    const char* tag;
  };
  // The sizes sit on both sides of the limits, and a limit belongs to the upper bucket: 100KB is
  // 100 * 1024 = 102'400 bytes, so 102'399 is still "lt-100KB".
  for (const Case& c : {Case{0, "lt-100KB"}, Case{102'399, "lt-100KB"}, Case{102'400, "100KB-1MB"},
                        Case{1'048'575, "100KB-1MB"}, Case{1'048'576, "1MB-5MB"}, Case{5'242'880, "5MB-100MB"},
                        Case{104'857'599, "5MB-100MB"}, Case{104'857'600, "100MB-500MB"},
                        Case{524'287'999, "100MB-500MB"}, Case{524'288'000, "gte-500MB"},
                        Case{10'000'000'000ULL, "gte-500MB"}}) {
    EXPECT_EQ(get_file_size_bucket(c.size), c.tag) << c.size;
  }
}

TEST(LogUtilsTest, DefaultLocaleText) {
  // Both variables are unset for the whole test, so that the settings of the machine running it
  // can't decide the result.
  ScopedEnvironmentVariable all("LC_ALL", std::nullopt);
  ScopedEnvironmentVariable ctype("LC_CTYPE", std::nullopt);
  {
    // The text up to the dot is the language and the text after it the encoding; the "@euro"
    // modifier is dropped.
    ScopedEnvironmentVariable lang("LANG", "de_DE.UTF-8@euro");
    EXPECT_EQ(default_locale_text(), "de_DE, UTF-8");
  }
  {
    // "C" names neither a language nor an encoding, so both halves read None.
    ScopedEnvironmentVariable lang("LANG", "C");
    EXPECT_EQ(default_locale_text(), "None, None");
  }
  ScopedEnvironmentVariable lang("LANG", "fr_FR");
  EXPECT_EQ(default_locale_text(), "fr_FR, None");
  // LANG is still fr_FR here, so this shows that LC_ALL takes precedence over it.
  ScopedEnvironmentVariable overriding("LC_ALL", "en_GB.ISO-8859-1");
  EXPECT_EQ(default_locale_text(), "en_GB, ISO-8859-1");
}

TEST(LogUtilsTest, ApplicationStateDumpAsksTheControllerForSafeStateOnly) {
  // The controller records the argument of each call, so the comparison proves both that there was
  // exactly one call and that it passed true.
  struct Controller : SyncFrameworkStateDumper {
    std::vector<bool> calls;
    void dump_sync_framework_state(bool safe_state_only) override { calls.push_back(safe_state_only); }
  } controller;
  dump_application_state(&controller);
  EXPECT_EQ(controller.calls, std::vector<bool>({true}));
  dump_application_state(nullptr);  // no controller: the thread stacks only
}

TEST(LogUtilsTest, SystemInfoEndsWithTheDiagnosticReporter) {
  int reported = 0;
  // The reporter is optional. When given it runs exactly once, and the call without one has to get
  // through as well.
  log_system_info([&] { ++reported; });
  EXPECT_EQ(reported, 1);
  log_system_info();
}

}  // namespace
}  // namespace quarn
