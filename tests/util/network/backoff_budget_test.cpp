/*
 * Drives the per-bucket retry budget, and the blocking wait built on it, with a fake clock and a
 * fixed random draw, so that the expected waits are exact numbers. The step table applies one
 * event at a time to a fresh budget and checks the round and the remaining wait after each. The
 * ExponentialBackoff tests close a bucket by a suggested time, call block_until_operation_allowed
 * and look at the sleeps that reached the clock. No test sleeps for real: time moves only inside
 * the clock objects.
 */
#include "util/network/backoff_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/network/fake_backoff_clock.h"
#include "util/network/http_errors.h"

namespace quarn {
namespace {

using test_support::FakeBackoffClock;

constexpr std::string_view kBucket = BackoffBudgetIdentifier::FILE_OPS;

// One event plus the state expected right after it; seconds is read only for SUGGEST and ADVANCE.
struct Step {
  enum Kind { FAIL, SUCCEED, SUGGEST, ADVANCE } kind;
  double seconds = 0;
  int round;    // expected after the step
  double wait;  // expected time until open after the step (0: open)
};

struct BudgetCase {
  std::string name;
  std::vector<Step> steps;
};

// These waits stay under the 3600 s cap, so plain doubling holds: round 10 waits 0.5 * 1024 = 512
// s and round 11 waits 1024 s.
std::vector<Step> ten_failures_then_success() {
  std::vector<Step> steps;
  double wait = 0;
  for (int round = 1; round <= 10; ++round) {
    wait = 0.5 * (1 << round);
    steps.push_back({Step::FAIL, 0, round, wait});
    // Waiting out the whole delay reopens the bucket; a failure while it is still closed would not
    // raise the round.
    steps.push_back({Step::ADVANCE, wait, round, 0});
  }
  steps.push_back({Step::FAIL, 0, 11, 0.5 * 2048});
  // The success arrives with 1024 s still to run and opens the bucket at once; the failure after
  // it starts again at round 1.
  steps.push_back({Step::SUCCEED, 0, 0, 0});
  steps.push_back({Step::FAIL, 0, 1, 1});
  return steps;
}

TEST(BackoffBudgetTest, BucketRulesStepByStep) {
  const std::vector<BudgetCase> cases = {
      {"failure rounds double the ceiling of the delay",
       {{Step::FAIL, 0, 1, 1}, {Step::ADVANCE, 1, 1, 0}, {Step::FAIL, 0, 2, 2}, {Step::ADVANCE, 2, 2, 0},
        {Step::FAIL, 0, 3, 4}}},
      {"a failure while closed changes nothing",
       {{Step::FAIL, 0, 1, 1}, {Step::FAIL, 0, 1, 1}, {Step::ADVANCE, 0.5, 1, 0.5}, {Step::FAIL, 0, 1, 0.5}}},
      {"a suggestion never shortens a closure",
       {{Step::SUGGEST, 30, 0, 30}, {Step::SUGGEST, 10, 0, 30}, {Step::SUGGEST, 40, 0, 40}}},
      {"a failure after a Retry-After suggestion leaves the round",
       {{Step::SUGGEST, 30, 0, 30}, {Step::FAIL, 0, 0, 30}}},
      {"success clears round and closure", {{Step::FAIL, 0, 1, 1}, {Step::SUCCEED, 0, 0, 0}}},
      {"ten failures then a success: the next request passes at once with round 0", ten_failures_then_success()},
      {"the reported wait is capped at the longest wait", {{Step::SUGGEST, 7200, 0, 3600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeBackoffClock>();
    // The fixed draw of 0.5 halves a ceiling of 2^round seconds: round 1 waits 1 s, round 3 waits
    // 4 s.
    BackoffBudget budget(clock, 1.0, 3600.0, [] { return 0.5; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::FAIL:
          budget.mark_operation_failed(kBucket);
          break;
        case Step::SUCCEED:
          budget.mark_operation_succeeded(kBucket);
          break;
        case Step::SUGGEST:
          budget.update_with_suggested_backoff_time(kBucket, step.seconds);
          break;
        case Step::ADVANCE:
          clock->advance(step.seconds);
          break;
      }
      EXPECT_EQ(budget.failure_round(kBucket), step.round);
      // Clamped at 0, so an open bucket passes whether it reports zero or a negative remainder.
      EXPECT_DOUBLE_EQ(std::max(budget.time_until_open(kBucket), 0.0), step.wait);
    }
    // Other buckets are untouched.
    EXPECT_EQ(budget.failure_round(BackoffBudgetIdentifier::OAUTH2), 0);
    EXPECT_TRUE(budget.is_open(BackoffBudgetIdentifier::OAUTH2));
  }
}

TEST(BackoffBudgetTest, DelayCeilingStopsAtTheLongestWait) {
  auto clock = std::make_shared<FakeBackoffClock>();
  BackoffBudget budget(clock, 1.0, 3600.0, [] { return 0.999; });
  double wait = 0;
  // The clock moves by the full wait each time, or the next failure would find the bucket closed
  // and leave the round as it was. The ceiling is 2048 s in round 11 and would be 4096 s in round
  // 12, so the last two rounds are past the cap.
  for (int round = 1; round <= 13; ++round) {
    budget.mark_operation_failed(kBucket);
    wait = budget.time_until_open(kBucket);
    clock->advance(wait);
  }
  // 2^13 s is past the ceiling: the delay is drawn below 3600 s.
  EXPECT_NEAR(wait, 0.999 * 3600, 1e-6);
}

struct BlockCase {
  std::string name;
  double closed_for;  // 0: open
  // Has to be strictly longer than the closure: 10 s against 10 s times out, and so does a limit
  // of 0 on an open bucket.
  double limit;
  bool times_out;
  std::vector<double> sleeps;
};

TEST(ExponentialBackoffTest, BlockUntilAllowedSleepsOrGivesUpAtOnce) {
  const std::vector<BlockCase> cases = {
      {"open bucket", 0, 10, false, {}},
      {"closed shorter than the limit: sleeps", 5, 10, false, {5}},
      {"closed longer than the limit: BackoffTimeout without sleeping", 30, 10, true, {}},
      {"closed exactly as long as the limit", 10, 10, true, {}},
      {"a limit that has run out, open bucket", 0, 0, true, {}},
      {"a limit that has run out, negative", 0, -1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeBackoffClock>();
    ExponentialBackoff backoff(BackoffBudget(clock, 1.0, 3600.0, [] { return 0.5; }));
    if (c.closed_for > 0) backoff.update_with_suggested_backoff_time(kBucket, c.closed_for);
    // allowed_after is a wall-clock time while the closure runs on the fake clock, so the result
    // is compared as a distance from now, with 1 s of slack for the run itself.
    const auto before = std::chrono::system_clock::now();
    if (c.times_out) {
      try {
        backoff.block_until_operation_allowed(kBucket, c.limit);
        ADD_FAILURE() << "no BackoffTimeout";
      } catch (const BackoffTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("Budget will not allow us to execute until"), std::string::npos);
        const auto opens_in = std::chrono::duration<double>(e.allowed_after() - before).count();
        EXPECT_NEAR(opens_in, c.closed_for, 1.0);
      }
    } else {
      backoff.block_until_operation_allowed(kBucket, c.limit);
    }
    // Checked for the timeouts too, where the empty list shows that the call gave up before
    // sleeping.
    EXPECT_EQ(clock->sleeps(), c.sleeps);
  }
}

TEST(ExponentialBackoffTest, WaitsAgainWhenTheBucketClosedWhileSleeping) {
  // A clock whose sleep lets another failure close the bucket once more.
  struct ReclosingClock final : BackoffClock {
    double now = 0;
    ExponentialBackoff* backoff = nullptr;
    int sleeps = 0;
    double monotonic() override { return now; }
    void sleep(double seconds) override {
      now += seconds;
      // Only the first sleep closes the bucket again: the caller wakes at 2 s, finds it shut until
      // 5 s and has to sleep a second time.
      if (++sleeps == 1) backoff->update_with_suggested_backoff_time(kBucket, 3);
    }
  };
  auto clock = std::make_shared<ReclosingClock>();
  ExponentialBackoff backoff(BackoffBudget(clock, 1.0, 3600.0, [] { return 0.5; }));
  // The clock must exist before the backoff that uses it, so the link back is set afterwards, but
  // before the first sleep follows it.
  clock->backoff = &backoff;
  backoff.update_with_suggested_backoff_time(kBucket, 2);
  backoff.block_until_operation_allowed(kBucket, 10);
  EXPECT_EQ(clock->sleeps, 2);
  EXPECT_DOUBLE_EQ(clock->now, 5);
  // The second wait counts against what the first left of the limit.
  backoff.update_with_suggested_backoff_time(kBucket, 4);
  // Starting at 1 keeps a further sleep from closing the bucket again, since only the step from 0
  // to 1 does that.
  clock->sleeps = 1;
  EXPECT_THROW(backoff.block_until_operation_allowed(kBucket, 3), BackoffTimeout);
}

}  // namespace
}  // namespace quarn
