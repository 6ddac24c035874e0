/*
 * Builds each component's state machine from one transition table and routes every completed
 * transition to a virtual hook of the derived class. A call to `control` checks its names, fires
 * the machine and, through the callbacks bound in the constructor, ends in a hook. The flags cross
 * the generic machine as a JSON array in the event record and become enum members again just
 * before the hook.
 */
#include "sync/core/sync_control.h"

#include <nlohmann/json.hpp>

#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

using S = SyncControlState;

std::vector<StateMachine::Transition> control_transitions() {
  const std::string same(StateMachine::kSameState);
  auto name = [](std::string_view member) { return std::string(member); };
  // A repeated control is harmless only because it has a row ending in `same`: PAUSE while PAUSED
  // matches one, START while RUNNING matches none.
  return {
      {name(SyncControl::START), {name(S::IDLE)}, name(S::RUNNING)},
      {name(SyncControl::STOP), {name(S::RUNNING), name(S::PAUSED)}, name(S::IDLE_BUT_NOT_STARTABLE_AGAIN)},
      {name(SyncControl::PAUSE), {name(S::RUNNING)}, name(S::PAUSED)},
      {name(SyncControl::RESUME), {name(S::PAUSED)}, name(S::RUNNING)},
      {name(SyncControl::RESUME), {name(S::IDLE_BUT_NOT_STARTABLE_AGAIN), name(S::RUNNING), name(S::IDLE)}, same},
      {name(SyncControl::PAUSE), {name(S::IDLE_BUT_NOT_STARTABLE_AGAIN), name(S::PAUSED), name(S::IDLE)}, same},
      {name(SyncControl::STOP), {name(S::IDLE), name(S::IDLE_BUT_NOT_STARTABLE_AGAIN)}, same},
  };
}

// The flags of an event record, as members of SyncControlFlag.
SyncControlFlags flags_of(const StateMachineEvent& record) {
  SyncControlFlags flags;
  for (const auto& flag : record.args.at("control_flags")) {
    // The dereference relies on `control` having asserted every name. Storing the enum's static
    // text also keeps the views from pointing into the temporary string.
    flags.push_back(*enum_from_name<SyncControlFlag>(flag.get<std::string>()));
  }
  return flags;
}

}  // namespace

SyncControlFSM::SyncControlFSM(std::string component_name)
    : fsm_(std::move(component_name), std::string(S::IDLE), control_transitions()) {
  // The callbacks capture `this`, so the object must stay at its address. The virtual call is
  // resolved when the event fires, which lets derived overrides run.
  fsm_.on_after_event(SyncControl::START, [this](const StateMachineEvent& e) { on_start(flags_of(e)); });
  fsm_.on_after_event(SyncControl::STOP, [this](const StateMachineEvent& e) { on_stop(flags_of(e)); });
  fsm_.on_after_event(SyncControl::PAUSE, [this](const StateMachineEvent& e) { on_pause(flags_of(e)); });
  fsm_.on_after_event(SyncControl::RESUME, [this](const StateMachineEvent& e) { on_resume(flags_of(e)); });
}

void SyncControlFSM::control(std::string_view control, const SyncControlFlags& control_flags) {
  quarn_assert(enum_contains<SyncControl>(control), "{} is not a SyncControl", control);
  nlohmann::json flags = nlohmann::json::array();
  for (std::string_view flag : control_flags) {
    // Checked before the machine fires, so a bad flag leaves the state unchanged.
    quarn_assert(enum_contains<SyncControlFlag>(flag), "{} is not a SyncControlFlag", flag);
    flags.push_back(flag);
  }
  fsm_.fire(control, {{"control_flags", std::move(flags)}});
}

std::string_view SyncControlFSM::control_state() const {
  return *enum_from_name<SyncControlState>(fsm_.current());
}

}  // namespace quarn
