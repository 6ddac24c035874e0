/*
 * Checks the start, stop, pause and resume state machine that components inherit. A recording
 * subclass notes which hook ran, the state seen inside it and the flags it got. The table test
 * drives a new component into a starting state, applies one control and compares state and hooks;
 * the others follow a longer lifetime and try values outside the enumerations. A control can
 * change the state and call a hook, be accepted without effect, or be refused with an exception.
 */
#include "sync/core/sync_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

using C = SyncControl;
using S = SyncControlState;

// Records its hooks with the state seen inside them.
class RecordingComponent final : public SyncControlFSM {
 public:
  RecordingComponent() : SyncControlFSM("RecordingComponent") {}
  std::vector<std::string> hooks;
  SyncControlFlags last_flags;

 protected:
  void on_start(const SyncControlFlags& flags) override { record("start", flags); }
  void on_stop(const SyncControlFlags& flags) override { record("stop", flags); }
  void on_pause(const SyncControlFlags& flags) override { record("pause", flags); }
  void on_resume(const SyncControlFlags& flags) override { record("resume", flags); }

 private:
  // Reading control_state inside the hook shows whether the state had already moved when the hook
  // was called: "start in RUNNING" means the change comes first. last_flags changes only when a
  // hook runs, so a control without effect leaves the earlier flags in place.
  void record(const std::string& hook, const SyncControlFlags& flags) {
    hooks.push_back(hook + " in " + std::string(control_state()));
    last_flags = flags;
  }
};

// The controls that lead from IDLE to each state.
std::vector<std::string_view> path_to(std::string_view state) {
  // A state not named here falls through to START, STOP, which is the way to
  // IDLE_BUT_NOT_STARTABLE_AGAIN. A new state would need its own line, or the ASSERT on the
  // starting state fails.
  if (state == S::IDLE) return {};
  if (state == S::RUNNING) return {C::START};
  if (state == S::PAUSED) return {C::START, C::PAUSE};
  return {C::START, C::STOP};
}

TEST(SyncControlTest, EveryControlInEveryState) {
  struct Case {
    std::string_view from;
    std::string_view control;
    std::optional<std::string_view> to;  // none: refused
    std::optional<std::string> hook;     // the hook called, with the state it saw
  };
  const std::vector<Case> cases = {
      {S::IDLE, C::START, S::RUNNING, "start in RUNNING"},
      {S::IDLE, C::STOP, S::IDLE, std::nullopt},
      {S::IDLE, C::PAUSE, S::IDLE, std::nullopt},
      {S::IDLE, C::RESUME, S::IDLE, std::nullopt},
      {S::RUNNING, C::START, std::nullopt, std::nullopt},
      {S::RUNNING, C::STOP, S::IDLE_BUT_NOT_STARTABLE_AGAIN, "stop in IDLE_BUT_NOT_STARTABLE_AGAIN"},
      {S::RUNNING, C::PAUSE, S::PAUSED, "pause in PAUSED"},
      {S::RUNNING, C::RESUME, S::RUNNING, std::nullopt},
      {S::PAUSED, C::START, std::nullopt, std::nullopt},
      {S::PAUSED, C::STOP, S::IDLE_BUT_NOT_STARTABLE_AGAIN, "stop in IDLE_BUT_NOT_STARTABLE_AGAIN"},
      {S::PAUSED, C::PAUSE, S::PAUSED, std::nullopt},
      {S::PAUSED, C::RESUME, S::RUNNING, "resume in RUNNING"},
      {S::IDLE_BUT_NOT_STARTABLE_AGAIN, C::START, std::nullopt, std::nullopt},
      {S::IDLE_BUT_NOT_STARTABLE_AGAIN, C::STOP, S::IDLE_BUT_NOT_STARTABLE_AGAIN, std::nullopt},
      {S::IDLE_BUT_NOT_STARTABLE_AGAIN, C::PAUSE, S::IDLE_BUT_NOT_STARTABLE_AGAIN, std::nullopt},
      {S::IDLE_BUT_NOT_STARTABLE_AGAIN, C::RESUME, S::IDLE_BUT_NOT_STARTABLE_AGAIN, std::nullopt},
  };
  // Four states times four controls; the count guards against a row being dropped.
  ASSERT_EQ(cases.size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " in " + std::string(c.from));
    RecordingComponent component;
    for (std::string_view step : path_to(c.from)) component.control(step);
    ASSERT_EQ(component.control_state(), c.from);
    // Getting to the starting state has called hooks of its own, for example two on the way to
    // PAUSED, and they must not count for the control under test.
    component.hooks.clear();
    // An empty target means refusal: the exception must leave the state as it was and call no
    // hook. This differs from rows whose target equals the starting state, where the control is
    // accepted quietly.
    if (!c.to) {
      EXPECT_THROW(component.control(c.control), StateMachineError);
      EXPECT_EQ(component.control_state(), c.from);
      EXPECT_TRUE(component.hooks.empty());
      continue;
    }
    component.control(c.control);
    EXPECT_EQ(component.control_state(), *c.to);
    EXPECT_EQ(component.hooks, c.hook ? std::vector<std::string>{*c.hook} : std::vector<std::string>{});
    // A stopped component still counts as started; IDLE is the one state that does not.
    EXPECT_EQ(component.has_started(), *c.to != S::IDLE);
    EXPECT_EQ(component.is_running(), *c.to == S::RUNNING);
  }
}

TEST(SyncControlTest, ALifetimeCallsEachHookOnceAndPassesTheFlags) {
  RecordingComponent component;
  EXPECT_FALSE(component.has_started());
  component.control(C::START, {SyncControlFlag::PERFORM_FULL_SCAN, SyncControlFlag::WAIT_FOR_LISTENER_START});
  EXPECT_EQ(component.last_flags,
            (SyncControlFlags{SyncControlFlag::PERFORM_FULL_SCAN, SyncControlFlag::WAIT_FOR_LISTENER_START}));
  // Repeated controls are accepted but call no hook, so the nine controls of this lifetime give
  // five hook calls.
  component.control(C::PAUSE);
  component.control(C::PAUSE);
  component.control(C::RESUME);
  component.control(C::RESUME);
  component.control(C::PAUSE);
  component.control(C::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
  component.control(C::PAUSE);  // pause after stop: harmless
  component.control(C::STOP);
  EXPECT_EQ(component.hooks,
            (std::vector<std::string>{"start in RUNNING", "pause in PAUSED", "resume in RUNNING", "pause in PAUSED",
                                      "stop in IDLE_BUT_NOT_STARTABLE_AGAIN"}));
  // These are the flags of the first STOP. The PAUSE and STOP after it called no hook and so did
  // not replace them.
  EXPECT_EQ(component.last_flags, SyncControlFlags{SyncControlFlag::WAIT_FOR_THREAD_STOP});
  EXPECT_TRUE(component.has_started());
  EXPECT_THROW(component.control(C::START), StateMachineError);
}

TEST(SyncControlTest, ControlsAndFlagsOutsideTheirEnumerationsFailAnAssertion) {
  RecordingComponent component;
  // Controls and flags are plain strings, so the compiler cannot rule out a wrong one and the
  // check happens at run time.
  EXPECT_THROW(component.control("REWIND"), AssertionError);
  EXPECT_THROW(component.control(C::START, {"WAIT_FOR_GODOT"}), AssertionError);
  // The unknown flag came with a valid START, so it must be detected before the state changes.
  EXPECT_FALSE(component.has_started());
}

}  // namespace
}  // namespace quarn
