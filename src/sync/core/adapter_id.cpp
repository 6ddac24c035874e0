/*
 * Keeps one map of adapter names behind a mutex for the whole process. Look-ups return copies, so
 * a caller holds no reference into the map once the lock is released.
 */
#include "sync/core/adapter_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "os/text.h"

namespace quarn {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> names;
};

Registry& registry() {
  // Created on first use, which C++ makes thread-safe, so callers do not depend on the order of
  // static initialisation.
  static Registry instance;
  return instance;
}

}  // namespace

void set_adapter_names(const std::map<std::string, std::string>& adapter_names) {
  auto& state = registry();
  std::lock_guard lock(state.mutex);
  // An id registered again takes the new name; ids absent from the argument keep theirs.
  for (const auto& [id, name] : adapter_names) state.names.insert_or_assign(id, name);
}

std::string get_adapter_name(std::string_view adapter_id) {
  auto& state = registry();
  std::lock_guard lock(state.mutex);
  auto it = state.names.find(adapter_id);
  if (it == state.names.end()) return fmt::format("Unnamed adapter {}", adapter_id);
  return it->second;
}

std::string get_upper_adapter_name(std::string_view adapter_id) {
  // Takes no lock itself, since `get_adapter_name` locks the non-recursive mutex. The fallback
  // text is put in capitals too.
  return os::ascii_upper(get_adapter_name(adapter_id));
}

std::vector<std::string> get_all_adapter_names() {
  auto& state = registry();
  std::lock_guard lock(state.mutex);
  std::vector<std::string> names;
  for (const auto& [id, name] : state.names) names.push_back(name);
  return names;
}

}  // namespace quarn
