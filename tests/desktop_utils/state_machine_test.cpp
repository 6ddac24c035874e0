/*
 * Exercises a state machine built from a table of event, source states and destination, mostly
 * through a small door example. A firing looks up the row for the current state, runs the leave
 * callbacks, changes the state, then runs the enter and after-event callbacks. The tests pin that
 * order, because it decides what a callback sees and what an exception from it leaves behind. The
 * last test uses threads to show that firings are serialised while reads of the state go through.
 */
#include "desktop_utils/state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using Record = StateMachineEvent;

// A door: open and close, close again is accepted and changes nothing.
StateMachine door() {
  // An event may have several rows as long as their source states differ: "close" moves from
  // opened to closed, but from closed it takes the kSameState row.
  return StateMachine("Door", "closed",
                      {{"open", {"closed"}, "opened"},
                       {"close", {"opened"}, "closed"},
                       {"close", {"closed"}, std::string(StateMachine::kSameState)},
                       {"lock", {"closed"}, "locked"}});
}

TEST(StateMachineTest, TransitionsFollowTheTableAndRefuseEverythingElse) {
  StateMachine fsm = door();
  EXPECT_EQ(fsm.current(), "closed");
  EXPECT_TRUE(fsm.can("open"));
  EXPECT_FALSE(fsm.can("nonsense"));
  // States are listed in the order they first appear, starting with the initial one: closed,
  // opened, locked.
  EXPECT_EQ(fsm.states(), (std::vector<std::string>{"closed", "opened", "locked"}));

  EXPECT_TRUE(fsm.fire("open"));
  EXPECT_TRUE(fsm.is_state("opened"));
  EXPECT_FALSE(fsm.can("open"));
  try {
    fsm.fire("open");
    FAIL() << "a second open must be refused";
  } catch (const StateMachineError& error) {
    EXPECT_STREQ(error.what(), "event open inappropriate in current state opened");
  }
  EXPECT_TRUE(fsm.is_state("opened"));
  // "lock" is a known event without a row for opened, "nonsense" is in no row; both end in the
  // same exception type.
  EXPECT_THROW(fsm.fire("lock"), StateMachineError);
  EXPECT_THROW(fsm.fire("nonsense"), StateMachineError);
  EXPECT_TRUE(fsm.fire("close"));
  EXPECT_FALSE(fsm.fire("close"));  // accepted, stays
  EXPECT_TRUE(fsm.is_state("closed"));
}

TEST(StateMachineTest, CallbacksRunInOrderWithTheRecordAndNotOnASameStateTransition) {
  StateMachine fsm = door();
  std::vector<std::string> calls;
  // A leave callback runs before the change, so current() still gives the old state here, while
  // the enter callback below already sees the new one.
  fsm.on_leave_state("closed", [&](const Record& e) {
    calls.push_back("leave " + e.src + " now " + fsm.current());
  });
  fsm.on_enter_state("opened", [&](const Record& e) {
    // has_arg tells an argument passed as null from one not passed: firing with {"minimized",
    // nullptr} prints "null", not "absent".
    calls.push_back("enter " + e.dst + " from " + e.src + " now " + fsm.current() +
                    " minimized=" + (e.has_arg("minimized") ? e.args["minimized"].dump() : "absent"));
  });
  fsm.on_after_event("open", [&](const Record& e) { calls.push_back("after " + e.name); });
  fsm.on_enter_state("closed", [&](const Record& e) { calls.push_back("enter closed via " + e.name); });

  fsm.fire("open", {{"minimized", nullptr}});
  fsm.fire("close");
  fsm.fire("close");  // same state: nothing runs
  EXPECT_EQ(calls, (std::vector<std::string>{"leave closed now closed",
                                             "enter opened from closed now opened minimized=null", "after open",
                                             "enter closed via close"}));
}

TEST(StateMachineTest, ALeaveCallbackThatRaisesCancelsTheTransitionAnEnterCallbackDoesNot) {
  StateMachine fsm = door();
  // Captured by reference, so one registered callback refuses the first firing and lets the second
  // through.
  bool refuse = true;
  fsm.on_leave_state("closed", [&](const Record&) {
    if (refuse) throw std::runtime_error("stuck");
  });
  EXPECT_THROW(fsm.fire("open"), std::runtime_error);
  EXPECT_TRUE(fsm.is_state("closed"));

  refuse = false;
  // By the time this throws the state has changed, so the caller gets the exception and the
  // machine stays in opened.
  fsm.on_enter_state("opened", [](const Record&) { throw std::runtime_error("late"); });
  EXPECT_THROW(fsm.fire("open"), std::runtime_error);
  EXPECT_TRUE(fsm.is_state("opened"));
}

TEST(StateMachineTest, MisuseIsRefused) {
  StateMachine fsm = door();
  EXPECT_THROW(fsm.on_enter_state("ajar", [](const Record&) {}), StateMachineError);
  EXPECT_THROW(fsm.on_after_event("slam", [](const Record&) {}), StateMachineError);
  // A callback may neither fire on nor register with its own machine.
  fsm.on_enter_state("opened", [&](const Record&) { fsm.fire("close"); });
  // The nested fire throws inside the callback, and that error travels out through the outer fire.
  EXPECT_THROW(fsm.fire("open"), StateMachineError);
  // Two rows send "go" from a to different states, which leaves the destination ambiguous, so the
  // constructor throws.
  EXPECT_THROW(StateMachine("Bad", "a", {{"go", {"a"}, "b"}, {"go", {"a"}, "c"}}), StateMachineError);
}

TEST(StateMachineTest, CallbacksOfOneTransitionEndBeforeTheNextBeginsAndReadersNeverWait) {
  StateMachine fsm("Switch", "off", {{"on", {"off"}, "on"}, {"off", {"on"}, "off"}});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> release{false};
  std::atomic<bool> state_seen{false};
  auto guard_callback = [&](const Record&) {
    // fetch_add returns the count before the addition, so anything but 0 means another callback
    // was still running.
    if (inside.fetch_add(1) != 0) overlapped = true;
    while (!release.load()) std::this_thread::yield();
    inside.fetch_sub(1);
  };
  fsm.on_enter_state("on", guard_callback);
  fsm.on_enter_state("off", guard_callback);

  std::thread first([&] { fsm.fire("on"); });
  while (inside.load() == 0) std::this_thread::yield();
  // While the callback runs, another thread reads the state without waiting...
  std::thread reader([&] { state_seen = fsm.is_state("on"); });
  // release is still false here, so the callback cannot end; if is_state waited for it, this join
  // would never return.
  reader.join();
  EXPECT_TRUE(state_seen.load());
  // ...and a second firing waits for the first to end.
  std::thread second([&] { fsm.fire("off"); });
  // release stays true from here on, so the callback for "off" passes its loop without stopping.
  release = true;
  first.join();
  second.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(fsm.is_state("off"));
}

}  // namespace
}  // namespace quarn
