/*
 * Checks tracking numbers from drawing a base, through splitting, merging and event sequence
 * numbers (ESNs), to their text and decimal forms. A number is a set of components, each made of a
 * base and two leading digits: share and count for a split, 9 and 0 for an ESN, zeros for a plain
 * base. New bases and ESNs come from one shared counter. configure sets the width of the base and
 * restarts that counter, so the fixture calls it before each test and the expected values can
 * count from 1.
 */
#include "util/tracking_number/tracking_number.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "desktop_utils/errors.h"
#include "util/tracking_number/trackable.h"

namespace quarn::tracking_number {
namespace {

// The leading digits are multiplied by this and the base is added: share 2 of 3 of base 42 is 23 *
// 10^8 + 42 = 2'300'000'042.
constexpr std::uint64_t kBaseModulo = 100'000'000;  // 10^8

class TrackingNumberTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(8); }
};

// The marker text makes an action that raises nothing fail the comparison of messages, so callers
// need no check of their own.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing raised)";
}

TEST_F(TrackingNumberTest, TextForms) {
  const TrackingNumber base42({42});
  const TrackingNumber base57({57});
  struct Case {
    TrackingNumber number;
    std::string text;
  };
  // Components are written from the smallest to the largest, so the order of merging doesn't show.
  // Leading digits make a component large: share 2 of 2 of base 42 is 2'200'000'042 and therefore
  // follows 57. An ESN shows only its 9, not the 0.
  const std::vector<Case> cases = {
      {base42, "_00000042_"},
      {split(base42, 3)[1], "_2_3_00000042_"},
      {split(base42, 2)[0], "_1_2_00000042_"},
      {merge(base42, base57), "_00000042_00000057_"},
      {merge(base57, base42), "_00000042_00000057_"},
      {TrackingNumber({42, 90 * kBaseModulo + 43}), "_00000042_9_00000043_"},
      {merge(split(base42, 2)[1], base57), "_00000057_2_2_00000042_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.number), c.text);
  }

  // With a width of 4 the leading digits are multiplied by 10^4, so 230'007 reads as 2-3-0007. The
  // separator also opens and closes the text.
  configure(4, "-");
  EXPECT_EQ(TrackingNumber({7, 23 * 10'000 + 7}).to_string(), "-0007-2-3-0007-");
}

TEST_F(TrackingNumberTest, NewNumbersCountFromOneAndWrapAround) {
  EXPECT_EQ(TrackingNumber::create(), TrackingNumber({1}));
  EXPECT_EQ(TrackingNumber::create(), TrackingNumber({2}));
  EXPECT_EQ(TrackingNumber::create(), TrackingNumber({3}));

  configure(3);  // values 1..999, then 1 again
  // The largest base of width 3 is 999, and 0 is skipped on wrapping because it isn't a valid
  // component. ASSERT_EQ stops at the first wrong value, where EXPECT_EQ could report hundreds.
  for (int i = 1; i <= 999; ++i) ASSERT_EQ(TrackingNumber::create().components().front(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(TrackingNumber::create(), TrackingNumber({1}));
  EXPECT_EQ(message_of([] { configure(2); }), "minimum width is 3");
  // Components stay below 10^(width + 2). For 18 that is 10^20, more than std::uint64_t can hold
  // (about 1.8 * 10^19).
  EXPECT_THROW(configure(18), ValueError);
}

TEST_F(TrackingNumberTest, NumbersMadeOnManyThreadsAreDistinct) {
  std::vector<std::vector<TrackingNumber>> made(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so only the counter is shared. 2000 draws are far from the
  // wrap at width 8, and a repeat would therefore be a real collision.
  for (auto& numbers : made) {
    threads.emplace_back([&numbers] {
      for (int i = 0; i < 500; ++i) numbers.push_back(TrackingNumber::create());
    });
  }
  for (auto& thread : threads) thread.join();
  std::unordered_set<TrackingNumber> all;
  for (const auto& numbers : made) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(TrackingNumberTest, SplitRules) {
  const TrackingNumber number({150});
  // Splitting into one part returns the number as it is, with no share digits.
  EXPECT_EQ(split(number, 1), std::vector<TrackingNumber>({number}));
  EXPECT_EQ(split(number, 2), std::vector<TrackingNumber>({TrackingNumber({12 * kBaseModulo + 150}),
                                                           TrackingNumber({22 * kBaseModulo + 150})}));
  const auto thirds = split(number, 3);
  ASSERT_EQ(thirds.size(), 3u);
  // The tuple reads base, share, count.
  EXPECT_EQ(thirds[2].decomposed_component_tracking_numbers(), std::vector<TrackingTuple>({{150, 3, 3}}));

  struct Refusal {
    std::function<void()> action;
    std::string message;
  };
  const TrackingNumber merged = merge(number, TrackingNumber({151}));
  // Counts outside 1 to 3 are refused, and so are numbers with several components or with leading
  // digits already. The last case shows that an ESN falls under the message for split numbers.
  const std::vector<Refusal> refusals = {
      {[&] { split(number, 4); }, "only support splitting up to 1, 2 or 3 times"},
      {[&] { split(number, 0); }, "only support splitting up to 1, 2 or 3 times"},
      {[&] { split(merged, 2); }, "Cannot 'split' a merged TrackingNumber"},
      {[&] { split(thirds[0], 2); }, "Cannot 'split' an already split TrackingNumber"},
      {[&] { split(clone_with_esn(number).esn(), 3); }, "Cannot 'split' an already split TrackingNumber"},
  };
  for (const Refusal& refusal : refusals) EXPECT_EQ(message_of(refusal.action), refusal.message);
  EXPECT_THROW(split(number, 4), ValueError);
  EXPECT_THROW(split(merged, 2), std::runtime_error);
  // A merged number may still be "split" into one part, since nothing has to be changed for that.
  EXPECT_EQ(split(merged, 1), std::vector<TrackingNumber>({merged}));
}

TEST_F(TrackingNumberTest, TuplesOfSplits) {
  // The siblings are the other shares of the same split, without the given one. A tuple with zeros
  // for share and count was never split and has none.
  EXPECT_EQ(sibling_split_tuples({150, 2, 3}), std::vector<TrackingTuple>({{150, 1, 3}, {150, 3, 3}}));
  EXPECT_EQ(sibling_split_tuples({150, 1, 2}), std::vector<TrackingTuple>({{150, 2, 2}}));
  EXPECT_TRUE(sibling_split_tuples({150, 0, 0}).empty());
  EXPECT_EQ(original_unsplit_tuple({150, 2, 3}), (TrackingTuple{150, 0, 0}));
}

TEST_F(TrackingNumberTest, MergeIsASetOfComponents) {
  const TrackingNumber a = TrackingNumber::create();
  const TrackingNumber b = TrackingNumber::create();
  // Equal components collapse, so merging a number with itself changes nothing, and adding a again
  // to a and b leaves two components.
  EXPECT_EQ(merge(a, a), a);
  EXPECT_EQ(merge(a, b), merge(b, a));
  EXPECT_EQ(merge(merge(a, b), a).components().size(), 2u);
  EXPECT_EQ(merge(a, b).component_tracking_numbers(), std::vector<TrackingNumber>({b, a}));  // descending
}

TEST_F(TrackingNumberTest, MergeOfFiveComponentsRoundTrips) {
  const TrackingNumber first({42});
  const auto shares = split(TrackingNumber({77}), 3);
  // The clone brings 42 a second time along with a new ESN. Numbers built from explicit values
  // don't touch the counter, so that ESN is the first draw.
  const TrackingNumber merged = merge(first, shares[0], shares[2], TrackingNumber({99'999'999}), clone_with_esn(first));
  ASSERT_EQ(merged.components().size(), 5u);  // 42 appears once; the ESN drew base 1

  // Every component in its own group of ten digits, the largest in the lowest group.
  const std::string digits = merged.to_decimal_string();
  // Only the leading group loses its padding: 42 stands for 0000000042, while 99999999 is written
  // as 0099999999.
  EXPECT_EQ(digits, "42" "0099999999" "1300000077" "3300000077" "9000000001");
  EXPECT_EQ(TrackingNumber::from_decimal_string(digits), merged);
  EXPECT_EQ(merged.to_string(), "_00000042_99999999_1_3_00000077_3_3_00000077_9_00000001_");
  // The tuples run from the largest component to the smallest, the reverse of the text form. The
  // ESN leads because its digits 90 outrank any share.
  EXPECT_EQ(merged.decomposed_component_tracking_numbers(),
            std::vector<TrackingTuple>({{1, 9, 0}, {77, 3, 3}, {77, 1, 3}, {99'999'999, 0, 0}, {42, 0, 0}}));
  std::vector<TrackingNumber> rebuilt = merged.component_tracking_numbers();
  EXPECT_EQ(merge(rebuilt), merged);
  EXPECT_EQ(merged.esn(), TrackingNumber({90 * kBaseModulo + 1}));

  // Leading zeros and characters other than digits are refused. In the third text the lowest
  // group, 42, is smaller than the group before it, which breaks the order that merging produces.
  EXPECT_THROW(TrackingNumber::from_decimal_string("0042"), ValueError);
  EXPECT_THROW(TrackingNumber::from_decimal_string("12a"), ValueError);
  EXPECT_THROW(TrackingNumber::from_decimal_string("9900000001" "0000000042"), ValueError);  // not descending
}

TEST_F(TrackingNumberTest, OrderAndHashFollowTheInteger) {
  const TrackingNumber small({5});
  const TrackingNumber large({99'999'999});
  // The leading digits 12 lift base 5 to 1'200'000'005, above the largest plain base, 99'999'999.
  const TrackingNumber split_share({12 * kBaseModulo + 5});
  const TrackingNumber merged = merge(small, large);  // 5 × 10^10 + 99999999
  const TrackingNumber merged_higher = merge(TrackingNumber({6}), TrackingNumber({7}));  // 6 × 10^10 + 7
  // The list starts in exactly the reverse of the expected order, so sorting has to move elements.
  std::vector<TrackingNumber> numbers = {merged_higher, merged, split_share, large, small};
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, std::vector<TrackingNumber>({small, large, split_share, merged, merged_higher}));
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    const std::string lower = numbers[i - 1].to_decimal_string();
    const std::string higher = numbers[i].to_decimal_string();
    // The decimal texts have no leading zeros, so a longer one is the larger integer, and texts of
    // equal length compare like the integers. This ties operator< to the decimal form.
    EXPECT_TRUE(lower.size() < higher.size() || (lower.size() == higher.size() && lower < higher));
  }
  EXPECT_EQ(std::hash<TrackingNumber>{}(merge(small, large)), std::hash<TrackingNumber>{}(merge(large, small)));
}

TEST_F(TrackingNumberTest, EventSequenceNumbers) {
  const TrackingNumber number = TrackingNumber::create();  // base 1
  EXPECT_EQ(message_of([&] { number.esn(); }), "The given TrackingNumber doesn't have an ESN");
  // The ESN takes its base from the same counter as new numbers, so it gets 2 after the 1 above.
  const TrackingNumber with_esn = clone_with_esn(number);  // ESN base 2
  EXPECT_EQ(with_esn.esn(), TrackingNumber({90 * kBaseModulo + 2}));
  EXPECT_EQ(with_esn.to_string(), "_00000001_9_00000002_");
  EXPECT_EQ(with_esn.esn().decomposed_component_tracking_numbers(), std::vector<TrackingTuple>({{2, 9, 0}}));
}

TEST_F(TrackingNumberTest, ComponentsAreChecked) {
  // At width 8 a component has to lie between 1 and 10^10 - 1, and a number needs at least one
  // component.
  EXPECT_THROW(TrackingNumber({0}), ValueError);
  EXPECT_THROW(TrackingNumber({10'000'000'000ULL}), ValueError);  // 10^(W+2)
  EXPECT_THROW(TrackingNumber(std::vector<std::uint64_t>{}), ValueError);
}

// Inherits the constructors of Trackable, so it can be built from a number; without one, the base
// class draws a new number.
struct Traced : Trackable {
  using Trackable::Trackable;
};

TEST_F(TrackingNumberTest, TrackableTakesTheGivenNumberOrANewOne) {
  const TrackingNumber given({77});
  EXPECT_EQ(Traced(given).tracking_number(), given);
  const Traced fresh;
  // The object given 77 drew nothing, so this is the first number from the counter.
  EXPECT_EQ(fresh.tracking_number(), TrackingNumber({1}));
}

}  // namespace
}  // namespace quarn::tracking_number
