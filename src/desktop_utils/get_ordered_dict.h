// The entries of a map in a chosen order: first the entries of the listed keys in the listed order,
// then every other entry in the map's own order.
//
//   auto ordered = get_ordered_dict(settings, {"name", "size"});   // vector of (key, value) pairs
//
// A listed key that the map does not hold raises KeyError (its text form); a key listed twice keeps
// its first place. No list, or an empty one, gives the map's own order. Stateless; any thread may call.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/printable.h"

namespace quarn {

template <typename Map, typename Key = typename Map::key_type, typename Value = typename Map::mapped_type>
std::vector<std::pair<Key, Value>> get_ordered_dict(const Map& a_dict,
                                                   const std::vector<Key>& keys_in_desired_order = {}) {
  std::vector<std::pair<Key, Value>> ordered;
  ordered.reserve(a_dict.size());
  std::vector<Key> placed;
  for (const auto& key : keys_in_desired_order) {
    auto found = a_dict.find(key);
    if (found == a_dict.end()) throw KeyError(text_form(key));
    if (std::find(placed.begin(), placed.end(), key) != placed.end()) continue;
    placed.push_back(key);
    ordered.emplace_back(found->first, found->second);
  }
  for (const auto& [key, value] : a_dict) {
    if (std::find(placed.begin(), placed.end(), key) == placed.end()) ordered.emplace_back(key, value);
  }
  return ordered;
}

}  // namespace quarn
