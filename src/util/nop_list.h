// A list that stays empty: additions do nothing, and joining it to anything gives no value. The
// sync event queue keeps one for each state whose events it does not keep, in place of a list.
//
// Stateless; any thread may use it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace quarn {

template <typename T>
class NopList {
 public:
  using value_type = T;

  void append(const T& /*item*/) {}
  void push_back(const T& /*item*/) {}
  template <typename Items>
  void extend(const Items& /*items*/) {}
  void insert(std::size_t /*position*/, const T& /*item*/) {}

  std::size_t size() const { return 0; }
  bool empty() const { return true; }
  const T* begin() const { return nullptr; }
  const T* end() const { return nullptr; }
};

// Joining a NopList to a list gives no list.
template <typename T, typename Other>
std::optional<std::vector<T>> operator+(const NopList<T>& /*list*/, const Other& /*other*/) {
  return std::nullopt;
}

}  // namespace quarn
