/*
 * Checks a map that finds values by key and also keeps its entries in a definite order, oldest
 * first. A table of steps states the order rules one at a time. Further tests cover the empty map
 * and independent copies, and a long random run compares the map with a plain vector that follows
 * the same rules. Most checks turn the map into a list of entries, so a wrong order fails just as
 * a wrong value does.
 */
#include "util/linked_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

using Map = LinkedHashMap<int, std::string>;
using Entries = std::vector<std::pair<int, std::string>>;

// Lists the entries in iteration order, so that one comparison covers keys, values and order.
Entries entries(const Map& map) {
  Entries out;
  for (const auto& [key, value] : map) out.emplace_back(key, value);
  return out;
}

// The order rules, step by step: replacing keeps the place, re-inserting after removal goes to
// the end, moving to the back moves, and both ends pop in order.
TEST(LinkedHashMapTest, OrderRulesTable) {
  struct Step {
    std::string name;
    std::function<void(Map&)> apply;
    Entries expected;
  };
  // The steps build on each other: each starts from the map that the one before left, so their
  // order cannot be changed, nor one left out, without new expected lists.
  const std::vector<Step> steps = {
      {"three new keys in insertion order",
       [](Map& m) {
         EXPECT_TRUE(m.insert_or_assign(3, "c"));
         EXPECT_TRUE(m.insert_or_assign(1, "a"));
         EXPECT_TRUE(m.insert_or_assign(2, "b"));
       },
       {{3, "c"}, {1, "a"}, {2, "b"}}},
      {"replacing a held key keeps its place", [](Map& m) { EXPECT_FALSE(m.insert_or_assign(3, "C")); },
       {{3, "C"}, {1, "a"}, {2, "b"}}},
      {"a removed key inserted again goes to the end",
       [](Map& m) {
         EXPECT_TRUE(m.erase(3));
         EXPECT_FALSE(m.erase(3));
         m.insert_or_assign(3, "c2");
       },
       {{1, "a"}, {2, "b"}, {3, "c2"}}},
      {"move_to_back moves a held key and adds a new one", [](Map& m) {
         m.move_to_back(1, "a2");
         m.move_to_back(9, "z");
       },
       {{2, "b"}, {3, "c2"}, {1, "a2"}, {9, "z"}}},
      {"take removes and gives the value", [](Map& m) {
         EXPECT_EQ(m.take(3), std::optional<std::string>("c2"));
         EXPECT_EQ(m.take(3), std::nullopt);
       },
       {{2, "b"}, {1, "a2"}, {9, "z"}}},
      {"pop_front gives the oldest, pop_back the newest", [](Map& m) {
         EXPECT_EQ(m.pop_front(), (std::pair<int, std::string>(2, "b")));
         EXPECT_EQ(m.pop_back(), (std::pair<int, std::string>(9, "z")));
       },
       {{1, "a2"}}},
  };
  Map map;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(map);
    EXPECT_EQ(entries(map), step.expected);
    EXPECT_EQ(map.size(), step.expected.size());
    // Looks up each key as well as iterating, because the order and the index by key could come
    // apart, for instance after an entry is moved.
    for (const auto& [key, value] : step.expected) {
      ASSERT_NE(map.find(key), nullptr);
      EXPECT_EQ(*map.find(key), value);
      EXPECT_EQ(map.at(key), value);
    }
    // Front and back need at least one entry, so no step may leave the map empty.
    EXPECT_EQ(map.front().first, step.expected.front().first);
    EXPECT_EQ(map.back().first, step.expected.back().first);
  }
}

TEST(LinkedHashMapTest, EmptyAndMissingKeysRaise) {
  Map map;
  EXPECT_TRUE(map.empty());
  EXPECT_THROW(map.front(), IndexError);
  EXPECT_THROW(map.back(), IndexError);
  EXPECT_THROW(map.pop_front(), IndexError);
  EXPECT_THROW(map.pop_back(), IndexError);
  EXPECT_THROW(map.at(1), KeyError);
  // A missing key is a null pointer from find but an error from at.
  EXPECT_EQ(map.find(1), nullptr);
  map.insert_or_assign(1, "a");
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(1));
  map.insert_or_assign(1, "b");  // the index was cleared with the entries
  EXPECT_EQ(entries(map), (Entries{{1, "b"}}));
}

// A copy is deep and keeps the order; the original stays usable.
TEST(LinkedHashMapTest, CopiesAreIndependent) {
  Map map;
  map.insert_or_assign(2, "b");
  map.insert_or_assign(1, "a");
  // The index of the copy must refer to the copy's own entries. If it still pointed into the
  // original, the changes below would show up in the original.
  Map copy = map;
  copy.insert_or_assign(2, "B");
  copy.erase(1);
  copy.insert_or_assign(1, "A");
  EXPECT_EQ(entries(map), (Entries{{2, "b"}, {1, "a"}}));
  EXPECT_EQ(entries(copy), (Entries{{2, "B"}, {1, "A"}}));
  // Removing the key from the original must leave the copy's entry reachable through its index.
  map.erase(2);
  EXPECT_EQ(*copy.find(2), "B");
}

// Random operations against a plain vector model of the same rules.
TEST(LinkedHashMapTest, AgreesWithAVectorModelUnderRandomOperations) {
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  Map map;
  Entries model;
  auto in_model = [&](int key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == key; });
  };
  for (int step = 0; step < 20000; ++step) {
    // With only 50 keys over 20000 steps, keys that are held and keys that are missing both come
    // up often. The value is the step number, so a stale value left by a missed replacement can be
    // told from the new one.
    const int key = static_cast<int>(random() % 50);
    const std::string value = std::to_string(step);
    switch (random() % 4) {
      case 0: {
        auto found = in_model(key);
        if (found != model.end()) {
          found->second = value;
        } else {
          model.emplace_back(key, value);
        }
        map.insert_or_assign(key, value);
        break;
      }
      case 1: {
        auto found = in_model(key);
        const bool held = found != model.end();
        if (held) model.erase(found);
        ASSERT_EQ(map.erase(key), held);
        break;
      }
      case 2: {
        // In the model, moving to the back is an erase followed by an append, which also covers a
        // key that is not held.
        if (auto found = in_model(key); found != model.end()) model.erase(found);
        model.emplace_back(key, value);
        map.move_to_back(key, value);
        break;
      }
      default:
        // Popping from an empty map throws, so this step is skipped when the model has no entries.
        if (!model.empty()) {
          ASSERT_EQ(map.pop_front(), model.front());
          model.erase(model.begin());
        }
    }
    // Comparing the sizes after each step stops the run close to the operation that went wrong.
    // The full comparison of entries is made once, at the end.
    ASSERT_EQ(map.size(), model.size());
  }
  EXPECT_EQ(entries(map), model);
}

}  // namespace
}  // namespace quarn
