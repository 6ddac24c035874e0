// The UI manager's state machine: which stage of the user's way the window is in (signing in, the
// synchronous update, the welcome tour, the folder choice, syncing), the events that move it, and
// the enter actions the UI manager registers per state.
//
//   UiManagerFsm fsm;
//   fsm.register_enter_state_callback(UiManagerState::SYNCING, [](const UiManagerEventRecord& e) { ... });
//   fsm.control(UiManagerEvent::LOGIN_COMPLETED, Minimized::YES);
//
// Only the pairs of `allowed_transitions()` are accepted; any other pair of event and state is
// refused with UiManagerTransitionRefused, the state stays and no action runs. The two
// self-transitions of the table (LOGIN_COMPLETED in LOGGED_IN, LOGOUT in NOT_LOGGED_IN) are accepted
// and run no action. Callbacks run on the thread that fired the event, after the state changed.
//
// Threads: any thread may fire. `mutex_` (a leaf) guards the state and the callback lists; it is
// held only to test and change the state and never while a callback runs, so an enter action may
// fire the next event.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/enum.h"

namespace quarn::ui {

// The panes of the main window (values equal to the names).
QUARN_ENUM(PaneTypes, std::string_view, LoginPane, MainPane, WelcomePane, ConfigurationPane);

QUARN_ENUM(UiManagerState, std::string_view, NOT_STARTED, NOT_LOGGED_IN, LOGGED_IN, UPDATING, SYNCING, WELCOMING,
           SELECTING_FOLDER);

QUARN_ENUM(UiManagerEvent, std::string_view, LOGOUT, LOGIN_STARTED, LOGIN_COMPLETED, SYNCHRONOUS_UPDATE_STARTED,
           SYNCHRONOUS_UPDATE_COMPLETED, WELCOME_TOUR_STARTED, ROOT_FOLDER_SELECTION_STARTED,
           ROOT_FOLDER_SELECTION_COMPLETED, SYNCING_STARTED);

// The `minimized` argument that travels with an event: not given, given as none (the window keeps
// its present visibility), false (shown) or true (hidden).
enum class Minimized { ABSENT, KEEP, NO, YES };

std::string_view to_string(Minimized minimized);

struct UiManagerEventRecord {
  std::string_view event;
  std::string_view src;  // the state left
  std::string_view dst;  // the state entered
  Minimized minimized = Minimized::ABSENT;
};

struct UiManagerTransition {
  std::string_view event;
  std::string_view from;
  std::string_view to;
};

// An event the table does not allow in the current state.
class UiManagerTransitionRefused : public std::logic_error {
 public:
  UiManagerTransitionRefused(std::string_view event, std::string_view state);
  const std::string& event() const { return event_; }
  const std::string& state() const { return state_; }

 private:
  std::string event_;
  std::string state_;
};

class UiManagerFsm {
 public:
  using Callback = std::function<void(const UiManagerEventRecord&)>;

  // The 16 allowed transitions.
  static const std::vector<UiManagerTransition>& allowed_transitions();
  // The state `event` leads to from `state`, or empty when the pair is refused.
  static std::string_view destination(std::string_view event, std::string_view state);

  UiManagerFsm() = default;
  UiManagerFsm(const UiManagerFsm&) = delete;
  UiManagerFsm& operator=(const UiManagerFsm&) = delete;

  // Logs "UI Manager state machine transitioning from {} with event {}" and fires the event;
  // UiManagerTransitionRefused for a pair outside the table. Returns the record of the transition.
  UiManagerEventRecord control(std::string_view event, Minimized minimized = Minimized::ABSENT);

  // `callback` runs each time the machine enters `state` from another state.
  void register_enter_state_callback(std::string_view state, Callback callback);
  // `callback` runs each time the machine leaves `state` for another state.
  void register_leave_state_callback(std::string_view state, Callback callback);

  std::string_view current() const;

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::string_view state_ = UiManagerState::NOT_STARTED;
  std::map<std::string_view, std::vector<Callback>> enter_callbacks_;
  std::map<std::string_view, std::vector<Callback>> leave_callbacks_;
};

}  // namespace quarn::ui
