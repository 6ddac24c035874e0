// The control state machine of the engine's long-lived components: the sync framework, the
// monitors, the execution controller, the retry condition manager, the communication watchdog and
// the drive mode's downloader derive from `SyncControlFSM` and are started, paused, resumed and
// stopped through `control`.
//
// States: IDLE (initial), RUNNING, PAUSED, IDLE_BUT_NOT_STARTABLE_AGAIN.
//   START   IDLE -> RUNNING                                   hook on_start
//   STOP    RUNNING or PAUSED -> IDLE_BUT_NOT_STARTABLE_AGAIN hook on_stop
//   PAUSE   RUNNING -> PAUSED                                 hook on_pause
//   RESUME  PAUSED -> RUNNING                                 hook on_resume
//   RESUME in IDLE_BUT_NOT_STARTABLE_AGAIN, RUNNING or IDLE, PAUSE in IDLE_BUT_NOT_STARTABLE_AGAIN,
//   PAUSED or IDLE, and STOP in IDLE or IDLE_BUT_NOT_STARTABLE_AGAIN keep the state and call nothing.
// Every other pair (a second START, START after STOP) raises StateMachineError. The state has
// changed when a hook runs; a hook that raises passes its error to the caller of `control`.
//
// Threads: `control` runs the hook on the calling thread; controls are serialised by the machine,
// so one hook ends before the next control begins. A hook may wait for the component's own threads
// (a bounded join): those threads may read the state (`is_running`, `has_started`) but must never
// call `control` on their component. The control lock is the highest lock of its component: a
// thread calling `control` holds no engine lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/enum.h"
#include "desktop_utils/state_machine.h"

namespace quarn {

struct SyncControl {
  QUARN_ENUM_MEMBERS(std::string_view, START, STOP, PAUSE, RESUME)
};

// Passed in a list with a control; each component acts on the flags that concern it.
struct SyncControlFlag {
  QUARN_ENUM_MEMBERS(std::string_view, PERFORM_FULL_SCAN, WAIT_FOR_FULL_SCAN, WAIT_FOR_LISTENER_START,
                     WAIT_FOR_FINISH_WORK, WAIT_FOR_THREAD_STOP)
};

struct SyncControlState {
  QUARN_ENUM_MEMBERS(std::string_view, IDLE, RUNNING, PAUSED, IDLE_BUT_NOT_STARTABLE_AGAIN)
};

// Members of SyncControlFlag (static storage).
using SyncControlFlags = std::vector<std::string_view>;

class SyncControlFSM {
 public:
  virtual ~SyncControlFSM() = default;
  SyncControlFSM(const SyncControlFSM&) = delete;
  SyncControlFSM& operator=(const SyncControlFSM&) = delete;

  // Asserts that `control` is a SyncControl and every flag a SyncControlFlag, then applies the
  // transition (see the table above).
  void control(std::string_view control, const SyncControlFlags& control_flags = {});

  // The state is not IDLE.
  bool has_started() const { return !fsm_.is_state(SyncControlState::IDLE); }
  bool is_running() const { return fsm_.is_state(SyncControlState::RUNNING); }
  // A member of SyncControlState.
  std::string_view control_state() const;

 protected:
  // `component_name` names the machine in its errors.
  explicit SyncControlFSM(std::string component_name);

  // The hooks; the base does nothing.
  virtual void on_start(const SyncControlFlags& /*control_flags*/) {}
  virtual void on_stop(const SyncControlFlags& /*control_flags*/) {}
  virtual void on_pause(const SyncControlFlags& /*control_flags*/) {}
  virtual void on_resume(const SyncControlFlags& /*control_flags*/) {}

 private:
  StateMachine fsm_;
};

}  // namespace quarn
