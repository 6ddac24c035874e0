/*
 * Turns a list of transitions into index tables, then moves one atomic state index through them
 * and calls the registered callbacks around each change. The constructor gives every state name an
 * index in `states_` and fills `transitions_`; neither changes afterwards, so lookups in them need
 * no lock. `fire` and the registration methods first turn away the thread that is already inside a
 * firing, then resolve the names, and only then take `fire_mutex_`. `can` takes no lock, so it may
 * run in a callback or beside a firing.
 */
#include "desktop_utils/state_machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quarn {
namespace {

// Marks the calling thread as the one inside a firing for the life of the object.
class FiringScope {
 public:
  explicit FiringScope(std::atomic<std::thread::id>& firing_thread) : firing_thread_(firing_thread) {
    firing_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  // A default-constructed id equals that of no running thread, so the re-entrance check passes
  // again. As a destructor this also runs when a callback throws.
  ~FiringScope() { firing_thread_.store(std::thread::id(), std::memory_order_release); }
  FiringScope(const FiringScope&) = delete;
  FiringScope& operator=(const FiringScope&) = delete;

 private:
  std::atomic<std::thread::id>& firing_thread_;
};

void run_all(const std::vector<StateMachine::Callback>* callbacks, const StateMachineEvent& record) {
  if (callbacks == nullptr) return;
  for (const auto& callback : *callbacks) callback(record);
}

}  // namespace

StateMachine::StateMachine(std::string name, std::string initial, std::vector<Transition> transitions)
    : name_(std::move(name)) {
  auto add_state = [this](const std::string& state) {
    if (std::find(states_.begin(), states_.end(), state) == states_.end()) states_.push_back(state);
  };
  add_state(initial);
  for (const auto& transition : transitions) {
    for (const auto& source : transition.sources) add_state(source);
    if (transition.destination != kSameState) add_state(transition.destination);
  }
  // A second pass, because a destination may be named later in the list than its first use and
  // `state_index` throws for a state not yet added.
  for (const auto& transition : transitions) {
    auto& by_source = transitions_[transition.event];
    for (const auto& source : transition.sources) {
      const std::size_t from = state_index(source);
      // A kept state is stored as an entry from an index to itself, which `fire` recognises by `to
      // == from`. With "closed" 0 and "opened" 1, the header's "close" becomes {1: 0, 0: 0}.
      const std::size_t to = transition.destination == kSameState ? from : state_index(transition.destination);
      auto [entry, inserted] = by_source.emplace(from, to);
      // `emplace` leaves an existing entry alone, so repeating the same transition is accepted and
      // only a differing destination throws.
      if (!inserted && entry->second != to) {
        throw StateMachineError(
            fmt::format("{}: event {} leads from {} to two states", name_, transition.event, source));
      }
    }
  }
  current_.store(state_index(initial), std::memory_order_release);
}

std::size_t StateMachine::state_index(std::string_view state) const {
  auto found = std::find(states_.begin(), states_.end(), state);
  if (found == states_.end()) throw StateMachineError(fmt::format("{}: unknown state {}", name_, state));
  return static_cast<std::size_t>(found - states_.begin());
}

// Must run before `fire_mutex_` is locked: locking a `std::mutex` again on the thread that owns it
// is undefined behaviour.
void StateMachine::check_not_in_callback(std::string_view what) const {
  if (firing_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    throw StateMachineError(fmt::format("{}: {} from one of its own callbacks", name_, what));
  }
}

bool StateMachine::can(std::string_view event) const {
  // An unknown event gives false here, whereas `fire` throws for it.
  auto found = transitions_.find(event);
  return found != transitions_.end() && found->second.contains(current_.load(std::memory_order_acquire));
}

bool StateMachine::fire(std::string_view event, nlohmann::json args) {
  check_not_in_callback(fmt::format("event {} fired", event));
  auto by_source = transitions_.find(event);
  if (by_source == transitions_.end()) throw StateMachineError(fmt::format("{}: unknown event {}", name_, event));

  std::lock_guard guard(fire_mutex_);
  FiringScope firing(firing_thread_);
  const std::size_t from = current_.load(std::memory_order_acquire);
  auto step = by_source->second.find(from);
  if (step == by_source->second.end()) {
    throw StateMachineError(fmt::format("event {} inappropriate in current state {}", event, states_[from]));
  }
  const std::size_t to = step->second;
  if (to == from) return false;

  // The record owns copies of the names, and null arguments become an empty object so that
  // callbacks can look up names in it.
  StateMachineEvent record{std::string(event), states_[from], states_[to],
                           args.is_null() ? nlohmann::json::object() : std::move(args)};
  auto callbacks_of = [](auto& table, const auto& key) -> const std::vector<Callback>* {
    auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
  };
  // A throw from here skips the store below, so the old state stays current.
  run_all(callbacks_of(leave_callbacks_, from), record);
  // Stored before the enter and event callbacks, so `current()` called inside them already gives
  // the new state.
  current_.store(to, std::memory_order_release);
  run_all(callbacks_of(enter_callbacks_, to), record);
  run_all(callbacks_of(event_callbacks_, event), record);
  return true;
}

void StateMachine::on_enter_state(std::string_view state, Callback callback) {
  check_not_in_callback("a callback registered");
  const std::size_t index = state_index(state);
  std::lock_guard guard(fire_mutex_);
  enter_callbacks_[index].push_back(std::move(callback));
}

void StateMachine::on_leave_state(std::string_view state, Callback callback) {
  check_not_in_callback("a callback registered");
  const std::size_t index = state_index(state);
  std::lock_guard guard(fire_mutex_);
  leave_callbacks_[index].push_back(std::move(callback));
}

void StateMachine::on_after_event(std::string_view event, Callback callback) {
  check_not_in_callback("a callback registered");
  if (!transitions_.contains(event)) throw StateMachineError(fmt::format("{}: unknown event {}", name_, event));
  std::lock_guard guard(fire_mutex_);
  event_callbacks_[std::string(event)].push_back(std::move(callback));
}

}  // namespace quarn
