// A small finite-state machine with named states, named events and callbacks: the engine's control
// state machine and the UI manager's pane state machine are built on it.
//
//   StateMachine fsm("Door", "closed", {{"open", {"closed"}, "opened"},
//                                       {"close", {"opened"}, "closed"},
//                                       {"close", {"closed"}, StateMachine::kSameState}});
//   fsm.on_enter_state("opened", [](const StateMachineEvent& e) { ... e.src ... e.args ... });
//   fsm.fire("open", {{"minimized", false}});
//
// A transition names its event, the states it may start from and the state it leads to;
// `kSameState` as the destination keeps the current state (the event is accepted and changes
// nothing). An event fired in a state it does not start from raises StateMachineError "event {}
// inappropriate in current state {}"; an unknown event or state raises StateMachineError too.
//
// Firing an event that changes the state runs, in this order: the leave callbacks of the state
// left (the state has not changed yet; an exception from one cancels the transition and passes
// on), then the state changes, then the enter callbacks of the state entered, then the callbacks
// of the event (both after the change; an exception passes on, the state stays changed). A
// transition to the same state runs no callback. Every callback gets the event record: the event's
// name, the state left (`src`), the state entered (`dst`) and the named arguments of `fire`.
//
// Threads: any thread may fire and read. Firing is serialised by `fire_mutex_`, held across the
// callbacks, so the callbacks of one transition end before the next transition begins; a callback
// must therefore not fire on, or register with, its own machine (StateMachineError) nor wait for a
// thread that fires on it. The current state is an atomic: reading it never waits for a firing,
// so threads that a callback waits for may still ask the state.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn {

// An event that is not allowed in the current state, an unknown event or state, a re-entrant use.
class StateMachineError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the callbacks of one transition receive.
struct StateMachineEvent {
  std::string name;
  std::string src;
  std::string dst;
  nlohmann::json args = nlohmann::json::object();  // the named arguments given to `fire`

  // Whether the named argument was given (it may be given as null).
  bool has_arg(std::string_view arg_name) const { return args.contains(arg_name); }
};

class StateMachine {
 public:
  // The destination that keeps the current state.
  static constexpr std::string_view kSameState = "=";

  struct Transition {
    std::string event;
    std::vector<std::string> sources;
    std::string destination;
  };
  using Callback = std::function<void(const StateMachineEvent&)>;

  // `name` names the machine in errors. Every state is named by `initial` or by a transition.
  // Raises StateMachineError for an event that leads from one source to two destinations.
  StateMachine(std::string name, std::string initial, std::vector<Transition> transitions);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  const std::string& name() const { return name_; }
  // The current state.
  const std::string& current() const { return states_[current_.load(std::memory_order_acquire)]; }
  bool is_state(std::string_view state) const { return current() == state; }
  // Whether `event` is allowed in the current state.
  bool can(std::string_view event) const;
  const std::vector<std::string>& states() const { return states_; }

  // Fires `event` with named arguments (a JSON object, or null for none); returns whether the state
  // changed.
  bool fire(std::string_view event, nlohmann::json args = nlohmann::json::object());

  // Registration; raises StateMachineError for an unknown state or event.
  void on_enter_state(std::string_view state, Callback callback);
  void on_leave_state(std::string_view state, Callback callback);
  void on_after_event(std::string_view event, Callback callback);

 private:
  std::size_t state_index(std::string_view state) const;
  void check_not_in_callback(std::string_view what) const;

  const std::string name_;
  std::vector<std::string> states_;  // fixed after construction
  // event -> (source state index -> destination state index); fixed after construction.
  std::map<std::string, std::map<std::size_t, std::size_t>, std::less<>> transitions_;
  std::atomic<std::size_t> current_{0};

  std::mutex fire_mutex_;  // serialises firing and registration; held across callbacks
  std::atomic<std::thread::id> firing_thread_{};  // the thread inside a firing, for the re-entrance check
  std::map<std::size_t, std::vector<Callback>> enter_callbacks_;          // guarded by fire_mutex_
  std::map<std::size_t, std::vector<Callback>> leave_callbacks_;          // guarded by fire_mutex_
  std::map<std::string, std::vector<Callback>, std::less<>> event_callbacks_;  // guarded by fire_mutex_
};

}  // namespace quarn
