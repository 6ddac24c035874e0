// PairDict, ListDict, filter_duplicates and get_ordered_dict.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/filter_duplicates.h"
#include "desktop_utils/get_ordered_dict.h"
#include "desktop_utils/list_dict.h"
#include "desktop_utils/pair_dict.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

// Replaces the assertion failure hook with one that does nothing for as long as the object lives,
// then puts the former hook back. Tests that fail assertions on purpose hold one as a local, so
// the hook is restored even when the test returns early or throws. It can't be copied, because
// each copy would restore the hook again, possibly while another is still in use.
class QuietAssertions {
 public:
  QuietAssertions() : previous_(set_assertion_failure_hook([](const AssertionError&) {})) {}
  ~QuietAssertions() { set_assertion_failure_hook(previous_); }
  QuietAssertions(const QuietAssertions&) = delete;
  QuietAssertions& operator=(const QuietAssertions&) = delete;

 private:
  // The hook that was installed before, as returned by the setter; the destructor needs it.
  AssertionFailureHook previous_;
};

TEST(PairDictTest, BuiltFromPairsOrAMapBehavesAlike) {
  PairDict<std::string, int> from_pairs({"cloud", 2}, {"local", 1});
  std::vector<std::pair<std::string, int>> list{{"cloud", 2}, {"local", 1}};
  PairDict<std::string, int> from_list(list);
  // The map iterates in key order, so equality is what is checked here, whatever order the pairs
  // were given in.
  PairDict<std::string, int> from_map(std::map<std::string, int>{{"local", 1}, {"cloud", 2}});
  PairDict<std::string, int> reversed({"local", 1}, {"cloud", 2});
  EXPECT_EQ(from_pairs, from_list);
  EXPECT_EQ(from_pairs, from_map);
  EXPECT_EQ(from_pairs, reversed) << "equality does not depend on order";
  // The extra parentheses keep the commas in the template arguments from being read as macro
  // argument separators.
  EXPECT_FALSE((from_pairs == PairDict<std::string, int>({"cloud", 2}, {"local", 3})));

  EXPECT_EQ(from_list["local"], 1);
  EXPECT_EQ(from_list.opposite_key("local"), "cloud");
  EXPECT_EQ(from_list.opposite_value("local"), 2);
  EXPECT_TRUE(from_list.contains("cloud"));
  EXPECT_FALSE(from_list.contains("remote"));
  EXPECT_EQ(from_list.size(), 2u);
  EXPECT_EQ(from_list.keys(), (std::array<std::string, 2>{"cloud", "local"}));
  EXPECT_EQ(from_list.values(), (std::array<int, 2>{2, 1}));
  from_list.set("cloud", 5);
  from_list["local"] = 6;
  // Both ways of writing replace the value in place, so the pair keeps its original order when
  // formatted.
  EXPECT_EQ(fmt::format("{}", from_list), "cloud:5\nlocal:6");
}

TEST(PairDictTest, KeysOutsideThePairAndRepeatedKeysFailAssertions) {
  QuietAssertions quiet;
  PairDict<std::string, int> pair({"a", 1}, {"b", 2});
  try {
    (void)pair["c"];
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    // The message contains the formatted pair, so a change to the formatter changes this text as
    // well.
    EXPECT_STREQ(error.what(), "Key c not found in a:1\nb:2");
  }
  EXPECT_THROW(pair.set("c", 3), AssertionError);
  EXPECT_THROW(pair.opposite_key("c"), AssertionError);
  EXPECT_THROW(pair.opposite_value("c"), AssertionError);
  EXPECT_THROW((PairDict<std::string, int>({"a", 1}, {"a", 2})), AssertionError);
  // A vector can hold any number of pairs, so the size can only be checked at run time; one pair
  // is refused.
  EXPECT_THROW((PairDict<std::string, int>(std::vector<std::pair<std::string, int>>{{"a", 1}})), AssertionError);
}

TEST(ListDictTest, AnEmptyListNeverStays) {
  ListDict<std::string, int> lists;
  EXPECT_TRUE(lists["missing"].empty());
  EXPECT_FALSE(lists.contains("missing")) << "reading stores nothing";

  lists.append("k", 1);
  lists.extend("k", std::vector<int>{2, 3});
  // The list is [1, 2, 3] at this point, and the new item 0 goes to the front.
  lists.insert("k", 0, 0);
  EXPECT_EQ(lists["k"], (std::vector<int>{0, 1, 2, 3}));
  lists.extend("empty", std::vector<int>{});
  EXPECT_FALSE(lists.contains("empty"));

  // Removal goes by value and reports whether the item was found, while pop goes by position and
  // takes the last item by default. The list shrinks from [0, 1, 2, 3] to [0, 1, 3], then [0, 1],
  // then [1].
  EXPECT_TRUE(lists.remove("k", 2));
  EXPECT_FALSE(lists.remove("k", 9));
  EXPECT_EQ(lists.pop("k"), 3);
  EXPECT_EQ(lists.pop("k", 0), 0);
  EXPECT_EQ(lists["k"], (std::vector<int>{1}));
  EXPECT_TRUE(lists.remove("k", 1));
  EXPECT_FALSE(lists.contains("k")) << "the key goes with its last item";
  // Popping from a key that is gone throws, although reading such a key gives an empty list.
  EXPECT_THROW(lists.pop("k"), IndexError);

  lists.append("k", 4);  // a new list for the same key
  lists.append("k", 5);
  EXPECT_THROW(lists.pop("k", 2), IndexError);
  // The end of the range may lie past the list. Both items go, and the key goes with them.
  lists.erase("k", 0, 10);
  EXPECT_TRUE(lists.empty());
}

TEST(ListDictTest, KeysKeepTheOrderOfTheirFirstAddition) {
  ListDict<std::string, int> lists;
  lists.append("b", 1);
  lists.append("a", 2);
  lists.append("b", 3);
  lists.append("c", 4);
  lists.erase("a");
  lists.append("a", 5);
  std::vector<std::string> keys;
  for (const auto& [key, items] : lists) keys.push_back(key);
  // Appending again to "b" leaves it in place, but "a" was erased and so returns at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "a"}));

  ListDict<std::string, int> copy = lists;
  // Changing the original after copying shows that the copy holds its own lists.
  lists.append("b", 6);
  EXPECT_EQ(copy["b"], (std::vector<int>{1, 3}));
  EXPECT_EQ(lists["b"], (std::vector<int>{1, 3, 6}));
}

TEST(FilterDuplicatesTest, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(filter_duplicates(std::vector<std::string>{"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(filter_duplicates(std::vector<int>{}), std::vector<int>{});
  // This type offers only equality, neither a hash nor an ordering, so the function must work with
  // nothing more.
  struct Point {
    int x;
    bool operator==(const Point&) const = default;
  };
  EXPECT_EQ(filter_duplicates(std::vector<Point>{{1}, {2}, {1}}).size(), 2u);
}

TEST(GetOrderedDictTest, ListedKeysFirstThenTheRestInTheMapsOrder) {
  std::map<std::string, int> map{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  using Entries = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(get_ordered_dict(map, {"c", "a"}), (Entries{{"c", 3}, {"a", 1}, {"b", 2}, {"d", 4}}));
  EXPECT_EQ(get_ordered_dict(map), (Entries{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
  // A key listed twice appears once, at its first position.
  EXPECT_EQ(get_ordered_dict(map, {"d", "d"}), (Entries{{"d", 4}, {"a", 1}, {"b", 2}, {"c", 3}}));
  // A listed key that the map lacks is an error and is not skipped.
  EXPECT_THROW(get_ordered_dict(map, {"x"}), KeyError);
}

}  // namespace
}  // namespace quarn
