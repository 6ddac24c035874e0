// The elements of a sequence without repeats, the first occurrence of each kept, in order.
// Stateless; any thread may call.
#pragma once

#include <algorithm>
#include <functional>
#include <ranges>
#include <unordered_set>
#include <vector>

namespace quarn {

template <std::ranges::input_range Range, typename T = std::ranges::range_value_t<Range>>
std::vector<T> filter_duplicates(const Range& sequence) {
  std::vector<T> result;
  if constexpr (requires(const T& t) { std::hash<T>{}(t); }) {
    std::unordered_set<T> seen;
    for (const auto& element : sequence) {
      if (seen.insert(element).second) result.push_back(element);
    }
  } else {
    for (const auto& element : sequence) {
      if (std::ranges::find(result, element) == result.end()) result.push_back(element);
    }
  }
  return result;
}

}  // namespace quarn
