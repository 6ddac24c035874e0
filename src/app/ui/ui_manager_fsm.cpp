/*
 * Moves the UI manager from state to state by looking up the pair of event and current state in
 * one fixed table. An event is tested and applied under the mutex, and the callbacks to run are
 * copied out at the same time. They then run without the lock, on the firing thread, so a callback
 * can fire a further event or register another callback without deadlock.
 */
#include "app/ui/ui_manager_fsm.h"

#include <fmt/format.h>

#include "log/log.h"

namespace quarn::ui {

std::string_view to_string(Minimized minimized) {
  switch (minimized) {
    case Minimized::ABSENT:
      return "absent";
    case Minimized::KEEP:
      return "None";
    case Minimized::NO:
      return "False";
    case Minimized::YES:
      return "True";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

UiManagerTransitionRefused::UiManagerTransitionRefused(std::string_view event, std::string_view state)
    : std::logic_error(fmt::format("The UI manager's event {} is not allowed in the state {}", event, state)),
      event_(event),
      state_(state) {}

const std::vector<UiManagerTransition>& UiManagerFsm::allowed_transitions() {
  using E = UiManagerEvent;
  using S = UiManagerState;
  // No pair of event and source state occurs twice, so the first match in a lookup is the sole
  // one. Being static, the table also lives long enough for records and the current state to point
  // into it.
  static const std::vector<UiManagerTransition> table = {
      {E::LOGIN_STARTED, S::NOT_STARTED, S::NOT_LOGGED_IN},
      {E::LOGIN_COMPLETED, S::NOT_STARTED, S::LOGGED_IN},
      {E::LOGIN_COMPLETED, S::NOT_LOGGED_IN, S::LOGGED_IN},
      {E::LOGIN_COMPLETED, S::LOGGED_IN, S::LOGGED_IN},
      {E::SYNCHRONOUS_UPDATE_STARTED, S::LOGGED_IN, S::UPDATING},
      {E::SYNCHRONOUS_UPDATE_COMPLETED, S::UPDATING, S::LOGGED_IN},
      {E::WELCOME_TOUR_STARTED, S::LOGGED_IN, S::WELCOMING},
      {E::SYNCING_STARTED, S::LOGGED_IN, S::SYNCING},
      {E::SYNCING_STARTED, S::WELCOMING, S::SYNCING},
      {E::LOGOUT, S::NOT_LOGGED_IN, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::UPDATING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::WELCOMING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::SYNCING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::LOGGED_IN, S::NOT_LOGGED_IN},
      {E::ROOT_FOLDER_SELECTION_STARTED, S::WELCOMING, S::SELECTING_FOLDER},
      {E::ROOT_FOLDER_SELECTION_COMPLETED, S::SELECTING_FOLDER, S::WELCOMING},
  };
  return table;
}

std::string_view UiManagerFsm::destination(std::string_view event, std::string_view state) {
  for (const UiManagerTransition& transition : allowed_transitions()) {
    if (transition.event == event && transition.from == state) return transition.to;
  }
  return {};
}

UiManagerEventRecord UiManagerFsm::control(std::string_view event, Minimized minimized) {
  std::vector<Callback> leave;
  std::vector<Callback> enter;
  UiManagerEventRecord record;
  {
    std::lock_guard lock(mutex_);
    // Logged before the table is consulted, so refused events show up in the log too.
    QLOG_INFO("UI Manager state machine transitioning from {} with event {}", state_, event);
    const std::string_view to = destination(event, state_);
    // Thrown before state_ is written, which is what leaves the machine unchanged after a refusal.
    if (to.empty()) throw UiManagerTransitionRefused(event, state_);
    // The table's own names (static storage), whatever storage the caller's text has.
    record = {.event = event, .src = state_, .dst = to, .minimized = minimized};
    for (const UiManagerTransition& transition : allowed_transitions()) {
      if (transition.event == event) record.event = transition.event;
    }
    state_ = to;
    if (record.src != record.dst) {
      // Copies, because another thread may add to these lists once the mutex is released.
      if (auto it = leave_callbacks_.find(record.src); it != leave_callbacks_.end()) leave = it->second;
      if (auto it = enter_callbacks_.find(record.dst); it != enter_callbacks_.end()) enter = it->second;
    }
  }
  // Leave callbacks run before enter callbacks, in order of registration. If an enter callback for
  // LOGGED_IN fires SYNCING_STARTED, that whole transition finishes first; the remaining LOGGED_IN
  // callbacks then still get dst LOGGED_IN while current() already says SYNCING.
  for (const Callback& callback : leave) callback(record);
  for (const Callback& callback : enter) callback(record);
  return record;
}

void UiManagerFsm::register_enter_state_callback(std::string_view state, Callback callback) {
  std::lock_guard lock(mutex_);
  // The map keeps a view of the name, not a copy, so the text behind it must outlive the machine;
  // the UiManagerState constants do.
  enter_callbacks_[state].push_back(std::move(callback));
}

void UiManagerFsm::register_leave_state_callback(std::string_view state, Callback callback) {
  std::lock_guard lock(mutex_);
  leave_callbacks_[state].push_back(std::move(callback));
}

std::string_view UiManagerFsm::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace quarn::ui
