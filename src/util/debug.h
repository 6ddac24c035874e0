// The state-dump protocol: how the engine's components describe themselves for the internal-state
// dump in the log, and which of their parts are busy ("dirty").
//
// A component derives from DebugComponent and offers some of its hooks: its named parts
// (`_debug_get_subcomponents`), its own state (`_debug_get_internal_state`), which of its parts are
// busy (`_debug_are_subcomponents_dirty`, each a boolean), or whether it is busy itself
// (`_debug_is_component_dirty`). Parts are DebugValues: texts and numbers, maps and lists of parts,
// other components (by pointer: they must stay alive during the dump), and snapshots of events,
// locks and queues (DebugEvent, DebugLock, DebugQueue), which a component takes as it knows them.
//
//   debug_get_internal_state(part)       the nested state: maps and lists of texts (JSON)
//   debug_pformat(state)                 that state as indented text
//   debug_get_dirty_subcomponents(part)  the busy parts, nested like the components
//
// With `safe_state_only`, components leave out what is unsafe to read from another thread (their
// `_debug_get_internal_state` decides). Dumps run on the calling thread; components take their own
// locks as they need them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_utils/event.h"
#include "desktop_utils/printable.h"
#include "util/blocking_queue.h"
#include "util/multievent.h"

namespace quarn {

class DebugComponent;

// An event as seen now.
struct DebugEvent {
  bool is_set = false;
};

// A lock as its owner sees it: a plain lock and whether it is locked, or a re-entrant lock (or a
// condition) and whether the calling thread owns it.
struct DebugLock {
  bool held = false;
  bool reentrant = false;
};

// A queue's items, as texts, oldest first.
struct DebugQueue {
  std::vector<std::string> items;
};

class DebugValue;
using DebugList = std::vector<DebugValue>;
using DebugMap = std::vector<std::pair<std::string, DebugValue>>;  // named parts, in order

class DebugValue {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, DebugList, DebugMap,
                               const DebugComponent*, DebugEvent, DebugLock, DebugQueue>;

  DebugValue() = default;  // no value
  DebugValue(std::nullptr_t) {}
  DebugValue(bool value) : value_(value) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  DebugValue(I value) : value_(static_cast<std::int64_t>(value)) {}
  DebugValue(double value) : value_(value) {}
  DebugValue(std::string value) : value_(std::move(value)) {}
  DebugValue(const char* value) : value_(std::string(value)) {}
  DebugValue(DebugList value) : value_(std::move(value)) {}
  DebugValue(DebugMap value) : value_(std::move(value)) {}
  DebugValue(const DebugComponent* component) : value_(component) {}
  DebugValue(const DebugComponent& component) : value_(&component) {}
  DebugValue(DebugEvent value) : value_(value) {}
  DebugValue(DebugLock value) : value_(value) {}
  DebugValue(DebugQueue value) : value_(std::move(value)) {}
  DebugValue(const Event& event) : value_(DebugEvent{event.is_set()}) {}
  DebugValue(const Multievent& event) : value_(DebugEvent{event.is_set()}) {}
  template <typename T>
  DebugValue(const BlockingQueue<T>& queue) : value_(queue_items(queue)) {}

  const Variant& value() const { return value_; }

 private:
  template <typename T>
  static DebugQueue queue_items(const BlockingQueue<T>& queue) {
    DebugQueue snapshot;
    for (const T& item : queue.snapshot()) snapshot.items.push_back(text_form(item));
    return snapshot;
  }

  Variant value_;
};

class DebugComponent {
 public:
  virtual ~DebugComponent() = default;

  // The named parts of the component, or none when it does not split itself.
  virtual std::optional<DebugMap> _debug_get_subcomponents() const { return std::nullopt; }
  // The component's own state, or none.
  virtual std::optional<DebugValue> _debug_get_internal_state(bool /*safe_state_only*/) const { return std::nullopt; }
  // For parts named here, whether each is busy (each value must be a boolean); the others are
  // examined one by one.
  virtual std::optional<DebugMap> _debug_are_subcomponents_dirty() const { return std::nullopt; }
  // Whether the component is busy, or none when it cannot tell.
  virtual std::optional<bool> _debug_is_component_dirty() const { return std::nullopt; }
  // The text that stands for the component in a dump.
  virtual std::string debug_text() const;
};

// The nested state of `obj`: maps become objects, lists arrays, everything else text.
nlohmann::ordered_json debug_get_internal_state(const DebugValue& obj, bool safe_state_only = false);

// The structure as indented text.
std::string debug_pformat(const nlohmann::ordered_json& structure);

// The pretty-printed state of `obj`.
std::string debug_pformat_internal_state(const DebugValue& obj, bool safe_state_only = false);

// The busy parts of `component` by name (parts of lists by position), each busy leaf by its text;
// an empty object when nothing is busy. Fails an assertion ("Not able to tell if {} is dirty or
// not") for a leaf it cannot judge, with the names of the enclosing parts in front.
nlohmann::ordered_json debug_get_dirty_subcomponents(const DebugValue& component);

// The text form of a part (what a leaf becomes in a dump).
std::string debug_text(const DebugValue& part);

}  // namespace quarn
