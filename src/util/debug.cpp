/*
 * Walks a tree of debug values in two ways: one turns the whole tree into JSON, the other keeps
 * only the busy parts. Both ask a component for its named parts first and fall back to what it
 * says about itself, then recurse through maps and lists. Leaves end as plain text in either walk.
 * In the busy walk a missing result means idle, which lets idle branches disappear from their
 * parents.
 */
#include "util/debug.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <typeinfo>

#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/type_name.h"

namespace quarn {

namespace {

// Joins several lambdas into one visitor. A lambda for an exact type wins over a generic one, so
// the generic lambdas below receive just the alternatives that are not named.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// One level of the dump: what a part stands for before its contents are dumped in turn.
DebugValue one_level(const DebugValue& part, bool safe_state_only) {
  // Resolves a single step. If a component's state is itself a component or an event, it is not
  // opened further and the dump shows its text. A component that offers neither parts nor state
  // stands for itself.
  return std::visit(
      Overloaded{
          [&](const DebugComponent* component) -> DebugValue {
            if (component == nullptr) return {};
            if (auto parts = component->_debug_get_subcomponents()) return std::move(*parts);
            if (auto state = component->_debug_get_internal_state(safe_state_only)) return std::move(*state);
            return part;
          },
          [](const DebugEvent& event) -> DebugValue { return DebugMap{{"is_set", event.is_set}}; },
          [](const DebugLock& lock) -> DebugValue {
            // The key tells the two meanings apart: ownership by the calling thread for a
            // re-entrant lock, being locked by anyone for a plain one.
            return DebugMap{{lock.reentrant ? "_is_owned" : "locked", lock.held}};
          },
          [](const DebugQueue& queue) -> DebugValue {
            DebugList items(queue.items.begin(), queue.items.end());
            return items;
          },
          [&](const auto&) -> DebugValue { return part; },
      },
      part.value());
}

nlohmann::ordered_json dump(const DebugValue& part, bool safe_state_only) {
  // Held by value for the whole call, because the map and list pointers below point into it during
  // the recursion.
  const DebugValue level = one_level(part, safe_state_only);
  if (const auto* map = std::get_if<DebugMap>(&level.value())) {
    // Created as an object up front, so a map without parts gives {} and not null.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Names in a map may repeat; a later part then overwrites the value of the earlier one.
    for (const auto& [name, value] : *map) object[name] = dump(value, safe_state_only);
    return object;
  }
  if (const auto* list = std::get_if<DebugList>(&level.value())) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const DebugValue& value : *list) array.push_back(dump(value, safe_state_only));
    return array;
  }
  return debug_text(level);
}

// Declared early because this function and the next one call each other.
std::optional<nlohmann::ordered_json> dirty(const DebugValue& part);

// Parts named in the flags are judged by their flag alone and are not entered. With parts a and b
// and the flag a = true, a is reported by its text, while b is examined in depth. Flags for names
// that are not among the parts have no effect.
std::optional<nlohmann::ordered_json> dirty_parts(const DebugMap& parts, const std::optional<DebugMap>& flags) {
  nlohmann::ordered_json busy = nlohmann::ordered_json::object();
  for (const auto& [name, sub] : parts) {
    const DebugValue* flag = nullptr;
    if (flags) {
      for (const auto& [flag_name, value] : *flags) {
        if (flag_name == name) flag = &value;
      }
    }
    if (flag != nullptr) {
      const bool* is_dirty = std::get_if<bool>(&flag->value());
      // A number does not pass as a flag: 1 is stored as an integer and fails here.
      quarn_assert(is_dirty != nullptr, "{}: {} is not a truth value", name, debug_text(*flag));
      if (*is_dirty) busy[name] = debug_text(sub);
      continue;
    }
    std::optional<nlohmann::ordered_json> found;
    try {
      found = dirty(sub);
    } catch (const AssertionError& error) {
      // Each level puts its own name in front, so a failure in the first item of a list named
      // "jobs" reads "jobs: 0: Not able to tell ...".
      throw AssertionError(fmt::format("{}: {}", name, error.what()));
    }
    if (found) busy[name] = std::move(*found);
  }
  // An empty object would make the parent list this part as busy.
  if (busy.empty()) return std::nullopt;
  return busy;
}

std::optional<nlohmann::ordered_json> busy_leaf(const DebugValue& leaf, bool is_busy) {
  if (!is_busy) return std::nullopt;
  return nlohmann::ordered_json(debug_text(leaf));
}

std::optional<nlohmann::ordered_json> dirty(const DebugValue& part) {
  return std::visit(
      Overloaded{
          [&](const DebugComponent* component) -> std::optional<nlohmann::ordered_json> {
            if (component == nullptr) return std::nullopt;
            // A component that returns parts, even an empty map, is judged by them and is not
            // asked whether it is busy itself.
            if (auto parts = component->_debug_get_subcomponents())
              return dirty_parts(*parts, component->_debug_are_subcomponents_dirty());
            if (auto is_dirty = component->_debug_is_component_dirty()) return busy_leaf(part, *is_dirty);
            quarn_fail("Not able to tell if {} is dirty or not", component->debug_text());
          },
          [&](const DebugMap& map) { return dirty_parts(map, std::nullopt); },
          [&](const DebugList& list) {
            DebugMap by_position;
            // Positions become names, "0" for the first item, so that lists share the map logic
            // and its error prefixes.
            for (std::size_t i = 0; i < list.size(); ++i) by_position.emplace_back(std::to_string(i), list[i]);
            return dirty_parts(by_position, std::nullopt);
          },
          [&](const DebugEvent& event) { return busy_leaf(part, !event.is_set); },
          [&](const DebugLock& lock) { return busy_leaf(part, lock.held); },
          [&](const DebugQueue& queue) { return busy_leaf(part, !queue.items.empty()); },
          [](std::monostate) -> std::optional<nlohmann::ordered_json> { return std::nullopt; },
          [&](const auto& scalar) -> std::optional<nlohmann::ordered_json> {
            // Empty values are never busy; other plain values cannot tell.
            if (scalar == std::decay_t<decltype(scalar)>{}) return std::nullopt;
            // Reached by values such as true or 7. A component that holds one has to name it in
            // its flags to avoid this failure.
            quarn_fail("Not able to tell if {} is dirty or not", debug_text(part));
          },
      },
      part.value());
}

}  // namespace

std::string DebugComponent::debug_text() const {
  // The class is the dynamic one, and the address tells two objects of the same class apart.
  return fmt::format("<{} object at {}>", type_name(typeid(*this)), fmt::ptr(this));
}

std::string debug_text(const DebugValue& part) {
  // Containers are written out in full, but a component inside them gives only its own text,
  // without its parts. Strings appear without quotes.
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "None"; },
                        [](bool value) -> std::string { return value ? "true" : "false"; },
                        [](std::int64_t value) { return fmt::format("{}", value); },
                        [](double value) { return fmt::format("{}", value); },
                        [](const std::string& value) { return value; },
                        [](const DebugList& list) {
                          std::vector<std::string> texts;
                          for (const DebugValue& value : list) texts.push_back(debug_text(value));
                          return fmt::format("[{}]", fmt::join(texts, ", "));
                        },
                        [](const DebugMap& map) {
                          std::vector<std::string> texts;
                          for (const auto& [name, value] : map) texts.push_back(fmt::format("{}: {}", name, debug_text(value)));
                          // Doubled braces print as single ones, so a map prints as {a: 1, b: 2}.
                          return fmt::format("{{{}}}", fmt::join(texts, ", "));
                        },
                        [](const DebugComponent* component) -> std::string {
                          return component == nullptr ? "None" : component->debug_text();
                        },
                        [](const DebugEvent& event) -> std::string { return event.is_set ? "<Event set>" : "<Event clear>"; },
                        [](const DebugLock& lock) -> std::string {
                          if (lock.reentrant) return lock.held ? "<RLock owned>" : "<RLock not owned>";
                          return lock.held ? "<Lock locked>" : "<Lock unlocked>";
                        },
                        [](const DebugQueue& queue) {
                          return fmt::format("<Queue of {} items: [{}]>", queue.items.size(), fmt::join(queue.items, ", "));
                        },
                    },
                    part.value());
}

nlohmann::ordered_json debug_get_internal_state(const DebugValue& obj, bool safe_state_only) {
  return dump(obj, safe_state_only);
}

// Indents by two spaces. The texts must be valid UTF-8, since the JSON library throws on other
// bytes.
std::string debug_pformat(const nlohmann::ordered_json& structure) { return structure.dump(2); }

std::string debug_pformat_internal_state(const DebugValue& obj, bool safe_state_only) {
  return debug_pformat(debug_get_internal_state(obj, safe_state_only));
}

nlohmann::ordered_json debug_get_dirty_subcomponents(const DebugValue& component) {
  std::optional<nlohmann::ordered_json> busy = dirty(component);
  // Nothing busy gives {}, while a busy leaf passed in directly gives a JSON string, so callers
  // cannot count on an object.
  if (!busy) return nlohmann::ordered_json::object();
  return *busy;  // a busy leaf given alone: its text
}

}  // namespace quarn
