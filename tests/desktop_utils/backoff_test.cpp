/*
 * Checks a generator of retry delays that grow exponentially, may be capped one by one, and end
 * once their sum reaches a time budget. Most cases set the jitter ratio to zero so that the delays
 * can be compared with fixed numbers, while the jitter cases use a chosen random source or check
 * ranges. Further cases build the generator from configured values and check which error invalid
 * arguments give.
 */
#include "desktop_utils/backoff.h"

#include "conf/configuration.h"
#include "desktop_utils/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace quarn {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pointwise;

std::vector<double> all_delays(Backoff backoff) {
  std::vector<double> delays;
  // The loop ends when the budget is used up. The parameter is taken by value, so iterating does
  // not advance a generator the caller still holds.
  for (double delay : backoff) {
    delays.push_back(delay);
    if (delays.size() > 1000) break;  // a broken budget must not hang the test
  }
  return delays;
}

TEST(BackoffTest, YieldsExponentialDelaysUntilTheBudgetIsReached) {
  struct Case {
    const char* what;
    double scalar, base, offset;
    std::optional<double> limit, timeout;
    std::vector<double> expected;
  };
  // The budget is compared with the sum of the delays already given, before the next one is
  // produced. In the capped row 1+2+3+3 is 9, below 10, so a fifth delay follows and brings the
  // sum to 12. In the constant row the sum reaches exactly 3, which already ends it.
  const Case cases[] = {
      // After 8 the total is 15 >= 10: the last delay may pass what is left of the budget.
      {"plain", 1, 2, 0, std::nullopt, 10.0, {1, 2, 4, 8}},
      {"capped", 1, 2, 0, 3.0, 10.0, {1, 2, 3, 3, 3}},
      {"base one gives constant delays", 1, 1, 0, std::nullopt, 3.0, {1, 1, 1}},
      {"offset is added to every delay", 1, 2, 0.5, std::nullopt, 6.0, {1.5, 2.5, 4.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(all_delays(Backoff(c.scalar, c.base, c.offset, c.limit, c.timeout, 0.0)),
                Pointwise(DoubleNear(1e-9), c.expected));
  }
}

TEST(BackoffTest, LimitOfZeroGivesZeroDelays) {
  Backoff backoff(1, 2, 0, 0.0, std::nullopt, 0.0);
  // An exhausted generator returns an empty optional, which never equals 0.0, so this also proves
  // that a delay was returned each time.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(backoff.next(), 0.0);
}

TEST(BackoffTest, CountsAndAccumulatesWhatItHandsOut) {
  Backoff backoff(1, 2, 0, std::nullopt, 10.0, 0.0);
  EXPECT_EQ(backoff.next(), 1.0);
  EXPECT_EQ(backoff.next(), 2.0);
  EXPECT_EQ(backoff.backoff_count(), 2u);
  EXPECT_DOUBLE_EQ(backoff.accumulated_delay(), 3.0);
  // The "max delay" in the text is the budget for the sum (the fifth argument), not the cap on a
  // single delay.
  EXPECT_EQ(backoff.to_string(), "delay_scalar 1, delay_exponent_base 2, delay_offset 0, max delay 10");
  EXPECT_EQ(Backoff(1, 2, 0).to_string(), "delay_scalar 1, delay_exponent_base 2, delay_offset 0, max delay None");
}

TEST(BackoffTest, WithoutBudgetItNeverEnds) {
  Backoff backoff(0.5, 1.0, 0.0, std::nullopt, std::nullopt, 0.0);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(backoff.next(), 0.5);
}

TEST(BackoffTest, JitterVariesEachDelayWithinHalfTheRatio) {
  // The random source at its extremes gives the extremes of the range.
  double r = 0.0;
  // The lambda captures r by reference, so assigning r below changes what the same generator draws
  // next. The results fit nominal * (1 + ratio * (r - 0.5)): for r = 0.75 and ratio 1 that is 4 *
  // 1.25 = 5.
  Backoff low(4, 1, 0, std::nullopt, std::nullopt, 1.0, [&] { return r; });
  EXPECT_DOUBLE_EQ(*low.next(), 2.0);  // 4 - 50 %
  r = 0.75;
  EXPECT_DOUBLE_EQ(*low.next(), 5.0);  // 4 + 25 %
  Backoff quarter(4, 1, 0, std::nullopt, std::nullopt, 0.5, [] { return 0.0; });
  EXPECT_DOUBLE_EQ(*quarter.next(), 3.0);  // 4 - 25 %

  // With the real source every delay stays inside the range.
  Backoff real(10, 1.5, 0, std::nullopt, 100000.0);
  double nominal = 10;
  // Twelve nominal delays add up to about 2575, and at most half as much again with jitter. That
  // is far below the budget of 100000, so dereferencing next() is valid in every round.
  for (int i = 0; i < 12; ++i, nominal *= 1.5) {
    double delay = *real.next();
    EXPECT_GE(delay, nominal * 0.5);
    EXPECT_LT(delay, nominal * 1.5);
  }
}

TEST(BackoffTest, ConfiguredTriplesGiveTheirNominalDelays) {
  struct Specs {
    double delay_in_seconds, backoff_multiplier, max_delay_in_seconds;
  };
  auto nominal = [](Specs specs) {
    Backoff backoff(specs.delay_in_seconds, specs.backoff_multiplier, 0.0, std::nullopt,
                    specs.max_delay_in_seconds, 0.0);
    return all_delays(std::move(backoff));
  };
  // The first eight delays sum to about 49.3, below 60, so a ninth is given and the sum passes the
  // budget. The tolerance is 0.01 because the expected values are rounded to two decimals.
  EXPECT_THAT(nominal({1.0, 1.5, 60.0}),
              Pointwise(DoubleNear(0.01), {1.0, 1.5, 2.25, 3.375, 5.06, 7.59, 11.39, 17.09, 25.63}));
  // Five delays sum to 781, below 1800, so the sixth, 3125, is still handed out whole.
  EXPECT_THAT(nominal({1.0, 5.0, 1800.0}), ElementsAre(1, 5, 25, 125, 625, 3125));

  // The struct is local to this test, so the helper has to accept a type it does not know, by its
  // field names. The maximum delay becomes the budget for the sum, not a cap on each delay.
  Backoff from_specs = backoff_from_specs(Specs{1.0, 5.0, 1800.0});
  EXPECT_EQ(from_specs.to_string(), "delay_scalar 1, delay_exponent_base 5, delay_offset 0, max delay 1800");
  EXPECT_GE(*from_specs.next(), 0.5);
}

TEST(BackoffTest, BuildsFromTheConfiguredSpecs) {
  // The expected text and count depend on the values stored under this configuration key, so
  // changing them there means changing this test too.
  auto specs = Configuration::get_shared_instance().get_backoff_specs("fs_conflict_failure.back_off");
  Backoff backoff = backoff_from_specs(specs);
  EXPECT_EQ(backoff.to_string(), "delay_scalar 1, delay_exponent_base 5, delay_offset 0, max delay 1800");
  // With the default jitter each delay lies within ±50 % of 1, 5, 25, ...; the budget ends it.
  double nominal = 1;
  std::size_t count = 0;
  for (double delay : backoff) {
    EXPECT_GE(delay, nominal * 0.5);
    EXPECT_LT(delay, nominal * 1.5);
    nominal *= 5;
    ++count;
  }
  // Five nominal delays sum to 781, at most 1171.5 with jitter; six sum to 3906, at least 1953.
  EXPECT_EQ(count, 6u);  // five delays stay below 1800 s even at +50 %, six pass it even at -50 %
}

TEST(BackoffTest, RefusesInvalidArgumentsWithTheFirstViolation) {
  struct Case {
    double scalar, base, offset;
    std::optional<double> limit, timeout;
    double jitter;
    const char* message;
  };
  // NaN makes every ordered comparison false, so its row passes only if the check demands "greater
  // than 0" instead of rejecting "0 or less".
  const double nan = std::nan("");
  // Rows with several bad values pin the order of the checks: the second row breaks all six
  // arguments, yet only the scalar is reported. In the timeout row the initial delay is 1 + 5 = 6,
  // more than the 4 allowed.
  const Case cases[] = {
      {0, 2, 0, std::nullopt, std::nullopt, 1, "delay_scalar must be greater than 0; given 0"},
      {-1, 0.5, -1, -1.0, 0.0, 2, "delay_scalar must be greater than 0; given -1"},
      {nan, 2, 0, std::nullopt, std::nullopt, 1, "delay_scalar must be greater than 0; given nan"},
      {1, 0.5, 0, std::nullopt, std::nullopt, 1, "delay_exponent_base must be greater than 1; given 0.5"},
      {1, 0.5, -1, -1.0, 0.0, 2, "delay_exponent_base must be greater than 1; given 0.5"},
      {1, 2, -0.5, std::nullopt, std::nullopt, 1, "delay_offset must be at least 0; given -0.5"},
      {1, 2, 0, -1.0, std::nullopt, 1, "delay_limit must be greater than 0; given -1"},
      {1, 2, 5, std::nullopt, 4.0, 1,
       "timeout must be greater than initial delay; given delay_scalar 1, delay_offset 5, timeout 4"},
      {1, 2, 0, std::nullopt, std::nullopt, 1.5, "jitter_ratio must be between 0 and 1; given 1.5"},
      {1, 2, 0, std::nullopt, std::nullopt, -0.1, "jitter_ratio must be between 0 and 1; given -0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Backoff(c.scalar, c.base, c.offset, c.limit, c.timeout, c.jitter);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The edges themselves are accepted.
  EXPECT_NO_THROW(Backoff(1, 1, 0, 0.0, 1.0, 0.0));
  EXPECT_NO_THROW(Backoff(1, 1, 0, std::nullopt, std::nullopt, 1.0));
}

}  // namespace
}  // namespace quarn
