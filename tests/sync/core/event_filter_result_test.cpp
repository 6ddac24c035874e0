/*
 * Checks an EventFilterResult, which holds an optional counter value for the next buffer flush.
 * update and merge keep the earliest known time, will_flush_buffers clears a time that has passed,
 * and the remaining seconds are worked out against a given or the current monotonic counter.
 */
#include "sync/core/event_filter_result.h"

#include <gtest/gtest.h>

#include "desktop_utils/monotonic_counter.h"

namespace quarn {
namespace {

TEST(EventFilterResultTest, UpdateKeepsTheEarlierTime) {
  struct Case {
    std::optional<double> stored;
    std::optional<double> given;
    std::optional<double> kept;
  };
  // An absent time never wins over a known one, whichever side it is on; only two absent times
  // leave none.
  for (const Case& c : std::vector<Case>{{5.0, 7.0, 5.0}, {7.0, 5.0, 5.0}, {std::nullopt, 7.0, 7.0},
                                         {5.0, std::nullopt, 5.0}, {std::nullopt, std::nullopt, std::nullopt}}) {
    EventFilterResult result(c.stored);
    result.update(c.given);
    EXPECT_EQ(result.next_buffer_flush_seconds_count(), c.kept);
  }
}

TEST(EventFilterResultTest, MergeChainsAndIgnoresAnEmptyOther) {
  EventFilterResult result(5.0);
  EXPECT_EQ(&result.merge(nullptr), &result);
  EXPECT_EQ(result, EventFilterResult(5.0));
  // merge returns the object itself, so the chain changes result in place: 5 stays 5 against 9,
  // becomes 3, and an empty result leaves it at 3.
  result.merge(EventFilterResult(9.0)).merge(EventFilterResult(3.0)).merge(EventFilterResult());
  EXPECT_EQ(result.next_buffer_flush_seconds_count(), 3.0);
}

TEST(EventFilterResultTest, FlushAndTimeUntilIt) {
  // A flush that is 6 seconds overdue gives 0, not -6.
  EXPECT_EQ(EventFilterResult(4.0).seconds_until_next_buffer_flush(10.0), 0.0);
  EXPECT_EQ(EventFilterResult(14.0).seconds_until_next_buffer_flush(10.0), 4.0);
  EXPECT_EQ(EventFilterResult().seconds_until_next_buffer_flush(10.0), std::nullopt);

  EventFilterResult at_five(5.0);
  at_five.will_flush_buffers(5.0);  // not strictly before
  EXPECT_EQ(at_five.next_buffer_flush_seconds_count(), 5.0);
  EventFilterResult before(4.9);
  before.will_flush_buffers(5.0);
  EXPECT_EQ(before.next_buffer_flush_seconds_count(), std::nullopt);

  // None and 0 both mean the current counter.
  const double far = monotonic_counter() + 3600;
  EventFilterResult later(far);
  later.will_flush_buffers(0);
  EXPECT_EQ(later.next_buffer_flush_seconds_count(), far);
  // The flush is 3600 seconds ahead; the lower bound leaves room for the time the test itself
  // takes.
  EXPECT_GT(*later.seconds_until_next_buffer_flush(), 3000);
  EventFilterResult past(1.0);
  past.will_flush_buffers();
  EXPECT_EQ(past.next_buffer_flush_seconds_count(), std::nullopt);

  EXPECT_EQ(EventFilterResult(2.5).to_string(), "EventFilterResult with next_buffer_flush_seconds_count: 2.5");
  EXPECT_EQ(EventFilterResult().debug_form(), "<EventFilterResult with next_buffer_flush_seconds_count: None>");
}

}  // namespace
}  // namespace quarn
