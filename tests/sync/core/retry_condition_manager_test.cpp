/*
 * Puts events into the wait for a retry and checks when, and in what state, they leave it. An
 * event is queued, handed out and then updated to UNPROCESSED_FOR_RETRY with its condition's
 * details; the manager's evaluator for that condition keeps it until a poll makes it UNPROCESSED
 * or FAILED. The queues and the manager read one hand-driven clock, so waits of seconds or minutes
 * take no real time. Each test that makes an event wait creates the manager first, and most then
 * poll by hand. Two tests drive a wait-time evaluator directly, without a manager, and the last
 * ones run the real poll thread.
 */
#include "sync/core/retry_condition_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "support/thread_test_utils.h"
#include "sync/core/result_test_support.h"

namespace quarn {
namespace {

using S = SyncEventState;
using test_support::kLocal;
using test_support::kQuarn;

// The seconds travel under the key "wait_time"; details of this condition that lack the key are
// refused with an AssertionError when the evaluator takes the event.
std::shared_ptr<const RetryConditionDetails> wait_time(double seconds) {
  return std::make_shared<const RetryConditionDetails>(RetryCondition::WAIT_TIME,
                                                       std::map<std::string, RetryConditionDetail>{{"wait_time", seconds}});
}

// Serves both rate-limit conditions. The back-off is shared rather than copied, so delays a test
// has already drawn from it count against the event.
std::shared_ptr<const RetryConditionDetails> rate_limit(std::string_view condition, std::shared_ptr<Backoff> backoff) {
  return std::make_shared<const RetryConditionDetails>(
      condition, std::map<std::string, RetryConditionDetail>{{"backoff", std::move(backoff)}});
}

// A back-off without jitter: delays scalar × base^n.
std::shared_ptr<Backoff> backoff(double scalar, double base, std::optional<double> timeout) {
  // The timeout is the budget for the sum of the delays. For example, scalar 2 and base 1.5 give
  // 2, 3, 4.5 and so on.
  return std::make_shared<Backoff>(scalar, base, 0.0, std::nullopt, timeout, 1.0, [] { return 0.5; });
}

class RetryConditionManagerTest : public test_support::ResultFixture {
 protected:
  // The poll period only matters once a test sends START. With the default of an hour the thread
  // would not interfere, and the tests that use it call check_pending_sync_event_conditions
  // themselves.
  std::unique_ptr<RetryConditionManager> make_manager(Seconds poll = Seconds(3600)) {
    RetryConditionManager::Options options;
    // The same clock as the queues', so one advance moves the due times for both.
    options.monotonic_now = [this] { return clock_.now(); };
    return std::make_unique<RetryConditionManager>(
        RetryConditionManager::SyncEventQueues({kLocal, local_queue_}, {kQuarn, quarn_queue_}),
        RetryConditionManager::FSMonitors({kLocal, local_monitor_}, {kQuarn, quarn_monitor_}), poll,
        std::move(options));
  }

  // An event of the side, handed out and then put to wait as a result would.
  std::shared_ptr<SyncEvent> waiting(std::shared_ptr<SyncEvent> event,
                                     std::shared_ptr<const RetryConditionDetails> details,
                                     std::optional<std::string_view> reason = std::nullopt) {
    // start() expects exactly one executable event of this executor type, so no other may be ready
    // on the same side when this is called.
    start(event);
    // The reason and the failing side's name are given together or not at all.
    queue_of(*event)->update_sync_event(event, S(S::UNPROCESSED_FOR_RETRY), std::move(details), reason,
                                        reason ? std::optional<std::string>("Quarn") : std::nullopt);
    return event;
  }

  // A cloud-side event, which makes the local side the opposite one whose idleness is tested.
  static std::shared_ptr<SyncEvent> quarn_create(const std::string& id, const std::string& name) {
    auto state = QuarnItemState::make({.item_id = QuarnItemID(id, ItemType::FILE), .item_type = ItemType::FILE,
                                       .parent_item_id = QuarnItemID("0", ItemType::FOLDER), .name = name,
                                       .owner_id = "owner", .checksum = "sha", .size = 5, .is_deleted = false});
    return SyncEvent::create(kQuarn, SyncEventType::CREATE, state);
  }
};

TEST_F(RetryConditionManagerTest, AWaitTimeIsReleasedOnTheFirstPollAtOrAfterItsDueTimeAndCountsItsWaitAtOnce) {
  auto manager = make_manager();
  auto event = waiting(test_support::LocalEvents::create(5, 0, "a.txt"), wait_time(3));
  // The whole wait is added when it is scheduled, before any of it has passed.
  EXPECT_DOUBLE_EQ(event->retry_wait_time_total(), 3.0);

  clock_.advance(2.9);
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));

  // 2.9 + 0.1 reaches the 3 seconds exactly: the due moment itself already counts as due.
  clock_.advance(0.1);
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
}

TEST_F(RetryConditionManagerTest, ADueRetryLeavesAnEventThatStoppedWaitingAsItIs) {
  struct Case {
    std::string_view name;
    bool discarded;  // else it stays failed
  };
  auto manager = make_manager();
  LocalItemID item = 5;
  for (const Case& c : std::vector<Case>{{"failed with its dependency", false},
                                         {"failed, then discarded with a later delete of its item", true}}) {
    SCOPED_TRACE(std::string(c.name));
    // Items 6 and 7: the first case's failed event stays queued, so the second needs an item of
    // its own.
    ++item;
    const std::string name = "a" + std::to_string(item) + ".txt";
    auto event = waiting(test_support::LocalEvents::create(item, 0, name), wait_time(3));
    // What the queue does to a waiting event whose dependency fails.
    local_queue_->update_sync_event(event, S(S::FAILED), nullptr, SyncFailureReason::DEPENDENCY_FAILED,
                                    std::string("Quarn"));
    // The delete makes the failed create pointless, so the queue drops it and its state goes back
    // to NONE.
    if (c.discarded) local_queue_->put_sync_event(test_support::LocalEvents::remove(item, 0, name));
    const SyncEventState before = event->event_state();
    // Confirms the setup before the poll; otherwise the comparison below could pass without having
    // tested the intended state.
    ASSERT_EQ(before.is(S::NONE), c.discarded);

    // The wait scheduled for the event now falls due although the event has moved on. The poll
    // must neither revive it as UNPROCESSED nor disturb the queue's bookkeeping.
    clock_.advance(3);
    manager->check_pending_sync_event_conditions();
    EXPECT_EQ(event->event_state().to_string(), before.to_string());
    const auto queued = local_queue_->queued_events();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), event), c.discarded ? 0 : 1);
    EXPECT_TRUE(local_queue_->consistency_problems().empty());
  }
}

// The evaluators alone, with the event framework (tracking numbers, side names) set up.
class TimedConditionEvaluatorTest : public test_support::SyncEventQueueFixture {};

TEST_F(TimedConditionEvaluatorTest, EventsDueAtTheSameMomentLeaveInTheOrderTheyWereScheduled) {
  std::vector<std::int64_t> released;
  double now = 10;
  // The callback stands where the manager would update a queue, so the order of releases can be
  // recorded directly.
  WaitTimeConditionEvaluator evaluator(
      [&](const std::shared_ptr<SyncEvent>& e, const SyncEventState& state) {
        EXPECT_TRUE(state.is(S::UNPROCESSED));
        released.push_back(e->seq_no());
      },
      [&] { return now; });
  std::vector<std::shared_ptr<SyncEvent>> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(test_support::LocalEvents::create(10 + i, 0, "f" + std::to_string(i)));
    // The details must be set before the event is handed over, as the evaluator works out the due
    // time from them. Event 1 is due at 10 + 1 = 11, the others at 10 + 2 = 12.
    events.back()->set_retry_condition_details(wait_time(i == 1 ? 1 : 2));
    evaluator.monitor_sync_event_condition(events.back());
  }
  now = 11;
  evaluator.check_pending_sync_event_conditions();
  EXPECT_EQ(released, std::vector<std::int64_t>{events[1]->seq_no()});
  now = 12;
  evaluator.check_pending_sync_event_conditions();
  // Events 0, 2 and 3 share the due time 12 and must leave in the order they were scheduled; event
  // 1 is not released a second time.
  EXPECT_EQ(released, (std::vector<std::int64_t>{events[1]->seq_no(), events[0]->seq_no(), events[2]->seq_no(),
                                                 events[3]->seq_no()}));
  EXPECT_EQ(evaluator.waiting_count(), 0u);
}

TEST_F(TimedConditionEvaluatorTest, AWaitTimeWithoutItsSecondsIsAnAssertion) {
  WaitTimeConditionEvaluator evaluator([](const std::shared_ptr<SyncEvent>&, const SyncEventState&) {},
                                       [] { return 0.0; });
  auto event = test_support::LocalEvents::create(5, 0, "a.txt");
  event->set_retry_condition_details(std::make_shared<const RetryConditionDetails>(RetryCondition::WAIT_TIME));
  EXPECT_THROW(evaluator.monitor_sync_event_condition(event), AssertionError);
}

// The back-off of a rate-limited event is kept across its failures: once it has handed out its
// budget, the next failure is not scheduled but failed at the next poll, keeping its reason and side.
TEST_F(RetryConditionManagerTest, ARateLimitWhoseBackoffIsUsedUpFailsAtTheNextPollKeepingItsReasonAndSide) {
  auto manager = make_manager();
  // Eight delays of 1, 1.5, 2.25 and so on add up to about 49.3, so a ninth is needed to use up
  // the 60 seconds.
  auto used_up = backoff(1.0, 1.5, 60.0);
  while (used_up->accumulated_delay() < 60.0) ASSERT_TRUE(used_up->next().has_value());

  auto event = waiting(test_support::LocalEvents::create(5, 0, "a.txt"),
                       rate_limit(RetryCondition::RATE_LIMIT, used_up), SyncFailureReason::RATE_LIMIT);
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY)) << "failed at the next poll, not at once";
  // No delay was handed out, so no wait is counted.
  EXPECT_DOUBLE_EQ(event->retry_wait_time_total(), 0.0);

  // The clock has not moved: an event with no delay left is settled by the very next poll.
  manager->check_pending_sync_event_conditions();
  // Read once, so the state, reason and side checked below belong together.
  const SyncEventState state = event->event_state();
  EXPECT_TRUE(state.is(S::FAILED));
  EXPECT_EQ(state.reason(), SyncFailureReason::RATE_LIMIT);
  EXPECT_EQ(state.failure_fs_name(), "Quarn");
}

TEST_F(RetryConditionManagerTest, ARateLimitWaitsTheNextDelayOfItsBackoff) {
  auto manager = make_manager();
  auto event = waiting(test_support::LocalEvents::create(5, 0, "a.txt"),
                       rate_limit(RetryCondition::RATE_LIMIT, backoff(2.0, 1.5, 60.0)), SyncFailureReason::RATE_LIMIT);
  // The first delay is 2 × 1.5^0 = 2 seconds.
  EXPECT_DOUBLE_EQ(event->retry_wait_time_total(), 2.0);
  clock_.advance(1.9);
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
  clock_.advance(0.1);
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
}

TEST_F(RetryConditionManagerTest, AWinnerWaitingForTheOppositeSideGoesAtTheFirstPollOnceThatSideIsIdle) {
  auto manager = make_manager();
  // The fourth delay of 1, 5, 25, 125: a long wait.
  auto long_wait = backoff(1.0, 5.0, 1800.0);
  // Uses up 1, 5 and 25, so the event below draws 125.
  for (int i = 0; i < 3; ++i) long_wait->next();
  local_monitor_->work = true;
  auto event = waiting(quarn_create("q1", "a.txt"),
                       rate_limit(RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE, long_wait),
                       SyncFailureReason::ITEM_NAME_IN_USE);
  // The clock stands still from here on, so a release can only come from the idle local side and
  // not from the end of these 125 seconds.
  EXPECT_DOUBLE_EQ(event->retry_wait_time_total(), 125.0);

  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY)) << "the local monitor has work";

  // The local queue gets work: still waiting.
  local_monitor_->work = false;
  // Idle means both the monitor and the queue: with the monitor's flag cleared, a queued event
  // alone must still hold the winner back.
  auto local_event = test_support::LocalEvents::create(7, 0, "b.txt");
  local_queue_->put_sync_event(local_event);
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY)) << "the local queue has work";

  // Takes the local event through to SUCCEEDED, which empties the local queue.
  start(local_event);
  local_queue_->update_sync_event(local_event, S(S::SUCCEEDED));
  ASSERT_FALSE(local_queue_->has_work());
  manager->check_pending_sync_event_conditions();
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
}

TEST_F(RetryConditionManagerTest, AnImmediateRetryNeverReachesAnEvaluator) {
  auto manager = make_manager();
  auto event = waiting(test_support::LocalEvents::create(5, 0, "a.txt"),
                       std::make_shared<const RetryConditionDetails>(RetryCondition::IMMEDIATE));
  // The update itself makes the event UNPROCESSED; no poll has run.
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
  // The cast to a reference throws if the evaluator is not a timed one, so a wrong type fails the
  // test instead of passing unnoticed.
  EXPECT_EQ(dynamic_cast<TimedConditionEvaluator&>(manager->evaluator(RetryCondition::WAIT_TIME)).waiting_count(), 0u);
  EXPECT_EQ(dynamic_cast<TimedConditionEvaluator&>(manager->evaluator(RetryCondition::RATE_LIMIT)).waiting_count(), 0u);
  EXPECT_EQ(dynamic_cast<TimedConditionEvaluator&>(
                manager->evaluator(RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE))
                .waiting_count(),
            0u);
}

// Events that start waiting before the manager runs are released by its thread once it has started.
TEST_F(RetryConditionManagerTest, ThePollThreadReleasesDueEventsAndStopsAtOnceWhenStopped) {
  auto manager = make_manager(Seconds(0.005));
  auto event = waiting(test_support::LocalEvents::create(5, 0, "a.txt"), wait_time(3));
  manager->control(SyncControl::START);
  clock_.advance(3);
  // The release happens on the poll thread, which wakes every 5 ms of real time, so the test has
  // to wait for it after moving the clock.
  EXPECT_TRUE(testing::wait_until([&] { return event->event_state().is(S::UNPROCESSED); }));
  manager->control(SyncControl::STOP);
  EXPECT_FALSE(manager->is_running());
}

TEST_F(RetryConditionManagerTest, StoppingDoesNotWaitOutTheRemainingPollPeriod) {
  auto manager = make_manager(Seconds(3600));
  manager->control(SyncControl::START);
  // With an hour's poll period, a stop that waited it out would not return within the test's time.
  manager->control(SyncControl::STOP);
  // Stopping is final: this manager cannot be started again.
  EXPECT_EQ(manager->control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
}

// Events entering their wait on executor threads while the poll thread releases others: every
// event comes back exactly once and the lock order holds.
TEST_F(RetryConditionManagerTest, EventsWaitingFromSeveralThreadsAreEachReleasedOnce) {
  auto manager = make_manager(Seconds(0.001));
  manager->control(SyncControl::START);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::shared_ptr<SyncEvent>> events;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      events.push_back(test_support::LocalEvents::create(100 + t * kPerThread + i, 0, "f" + std::to_string(t * kPerThread + i)));
  for (const auto& e : events) local_queue_->put_sync_event(e);
  std::vector<std::shared_ptr<SyncEvent>> taken;
  // Events may be handed out in several batches, and each must be in process before it can be put
  // to wait, so the loop drains the queue first.
  for (;;) {
    auto batch = local_queue_->get_executable_sync_events(SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS);
    if (batch.empty()) break;
    taken.insert(taken.end(), batch.begin(), batch.end());
  }
  // The threads index into taken, so it must hold all 4 × 10 = 40 events.
  ASSERT_EQ(taken.size(), events.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own slice, for instance 20 to 29 for thread 2, so no event is updated
      // twice and the vector is only read.
      for (int i = 0; i < kPerThread; ++i)
        local_queue_->update_sync_event(taken[t * kPerThread + i], S(S::UNPROCESSED_FOR_RETRY), wait_time(0.5));
    });
  for (auto& thread : threads) thread.join();
  // All the waits of 0.5 seconds have been entered by now, so this single step makes every one
  // due.
  clock_.advance(1);
  EXPECT_TRUE(testing::wait_until([&] {
    return std::all_of(events.begin(), events.end(), [](const auto& e) { return e->event_state().is(S::UNPROCESSED); });
  }));
  manager->control(SyncControl::STOP);
  // Counted after the stop; zero shows that no entry outlived its event's release.
  EXPECT_EQ(dynamic_cast<TimedConditionEvaluator&>(manager->evaluator(RetryCondition::WAIT_TIME)).waiting_count(), 0u);
}

}  // namespace
}  // namespace quarn
