/*
 * Tests randomised timeouts, waits on an Event and the repeating timer made by set_interval. The
 * timer waits on its stop event between calls, so setting that event both ends a wait early and
 * stops the calls. Callbacks run on the timer's own thread, so they report through shared atomics
 * that stay valid however long the thread lives. Time limits are chosen far from the expected
 * duration, so a slow machine does not change the outcome.
 */
#include "desktop_utils/timing.h"

#include "desktop_utils/errors.h"

#include "support/thread_test_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(RandomizeTimeoutTest, StaysWithinTheScaleAroundTheTimeout) {
  EXPECT_EQ(randomize_timeout(10, 0), 10);
  // The lower bound is included and the upper one is not: for a timeout of 10, scale 0.1 gives 9
  // up to 11, 0.5 gives 5 up to 15, and 1.0 gives 0 up to 20.
  for (double scale : {0.1, 0.5, 1.0}) {
    for (int i = 0; i < 2000; ++i) {
      double value = randomize_timeout(10, scale);
      ASSERT_GE(value, 10 * (1 - scale));
      ASSERT_LT(value, 10 * (1 + scale));
    }
  }
}

TEST(RandomizeTimeoutTest, RefusesAScaleOutsideZeroToOne) {
  // A scale above 1 would allow negative timeouts: 10 * (1 - 1.5) is -5.
  for (double scale : {1.5, -0.5}) {
    try {
      randomize_timeout(10, scale);
      ADD_FAILURE() << "accepted " << scale;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                fmt::format("The random scale must be between 0 and 1 (inclusive).  Received {}", scale));
    }
  }
}

TEST(SleepOnEventTest, ReturnsTrueAsSoonAsAnotherThreadSetsTheEvent) {
  Event event;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    event.set();
  });
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_on_event(event, 600, "test waiter"));
  // This only has to tell waking on the set, after about 20 ms, from sitting out the long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300s);
  setter.join();
}

TEST(SleepOnEventTest, ReturnsFalseWhenTheTimeRunsOutAndAtOnceForZero) {
  Event event;
  auto before = std::chrono::steady_clock::now();
  // Randomising is off because it could shorten the wait below the 50 ms checked next.
  EXPECT_FALSE(sleep_on_event(event, 0.05, "not randomised", /*randomize=*/false));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_FALSE(sleep_on_event(event, 0, "zero"));
  // A zero timeout still reports the event's state: false before this, true after.
  event.set();
  EXPECT_TRUE(sleep_on_event(event, 0, "zero, set"));
}

TEST(EventTest, WaitSeesSetAndClear) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(Seconds(0.01)));
  event.set();
  EXPECT_TRUE(event.wait());
  // A set event counts before the time does, so even a negative timeout returns true.
  EXPECT_TRUE(event.wait(Seconds(-1)));
  event.clear();
  EXPECT_FALSE(event.wait(Seconds(0)));
  // Only the start is compared, since the address differs from run to run.
  EXPECT_NE(fmt::format("{}", event).find("<Event clear at 0x"), std::string::npos);
}

TEST(SetIntervalTest, CallsRepeatedlyUntilStoppedThenRunsThePostStopAction) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto stopped_on = std::make_shared<std::atomic<bool>>(false);
  // A first interval of 0 makes the first call come without the usual wait.
  auto timer = set_interval(
      0.001, [calls] { ++*calls; },
      {.post_stop_action = [stopped_on] { *stopped_on = true; }, .first_interval = 0.0});
  EXPECT_TRUE(timer.thread->is_daemon());
  ASSERT_TRUE(testing::wait_until([&] { return *calls >= 3; }));
  timer.stop_event->set();
  ASSERT_TRUE(timer.thread->wait_for_end(Seconds(20)));
  EXPECT_TRUE(*stopped_on);
  // Read after the thread has ended, so the count is final; the 10 ms below would hold about ten
  // more ticks of a timer still running.
  int after_stop = *calls;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*calls, after_stop);
}

TEST(SetIntervalTest, StopDuringTheFirstWaitCallsNothing) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto timer = set_interval(
      0.001, [calls] { ++*calls; }, {.post_stop_action = [stopped] { *stopped = true; }, .first_interval = 600.0});
  // The thread is in its 600 s first wait or not yet there; either way it ends without a call, and
  // the post-stop action still runs.
  timer.stop_event->set();
  ASSERT_TRUE(timer.thread->wait_for_end(Seconds(20)));
  EXPECT_EQ(*calls, 0);
  EXPECT_TRUE(*stopped);
}

TEST(SetIntervalTest, AFailingCallEndsTheTimerWithoutThePostStopAction) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto timer = set_interval(
      0.001, [] { throw std::runtime_error("tick failed"); },
      {.post_stop_action = [stopped] { *stopped = true; },
       .thread_factory =
           [reported](Thread::Target body) {
             // Supplying the thread lets the test attach its own reporter. The exception from the
             // tick leaves the timer body, ends the thread and arrives there under the name given
             // here.
             return std::make_shared<Thread>(std::move(body), "TickThread", true,
                                             [reported](const std::string& name, const ExcInfo& info) {
                                               *reported = name == "TickThread" && info.message == "tick failed";
                                             });
           }});
  ASSERT_TRUE(timer.thread->wait_for_end(Seconds(20)));
  EXPECT_TRUE(*reported);
  EXPECT_FALSE(*stopped);
}

TEST(SetIntervalTest, OutlivesItsCallerWithoutDangling) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Event> stop;
  {
    auto timer = set_interval(0.001, [calls] { ++*calls; });
    // The stop event is shared with the timer, so this copy can still stop it once the timer
    // object is gone.
    stop = timer.stop_event;
  }  // the caller lets go of the thread object; the timer goes on
  ASSERT_TRUE(testing::wait_until([&] { return *calls >= 2; }));
  // Nothing waits for the thread here. The tick shares ownership of calls, so one that is still
  // running finds its counter alive.
  stop->set();
}

}  // namespace
}  // namespace quarn
