// A map of exactly two distinct keys: what the program keeps once per side (the local side and the
// cloud side: two item states, two adapter ids, two monitors).
//
//   PairDict<AdapterId, std::shared_ptr<Monitor>> monitors{{local_id, local}, {cloud_id, cloud}};
//   monitors.opposite_value(local_id);   // the cloud monitor
//
// Built from two key/value pairs (a list of two pairs or a map of two entries, in that order); two
// equal keys, or another count of entries, fail an assertion. Reading a key that is not one of the two
// fails an assertion "Key {} not found in {}" (the key, the pair's text form); `set` with another key
// fails an assertion without a message. Equal when both hold the same keys with equal values. The text
// form is "{}:{}\n{}:{}" (first key, its value, second key, its value).
//
// Not synchronised: callers share a PairDict read-only between threads, or guard it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/printable.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn {

template <typename K, typename V>
class PairDict {
 public:
  using value_type = std::pair<K, V>;

  PairDict(std::pair<K, V> first, std::pair<K, V> second) : entries_{std::move(first), std::move(second)} {
    check_keys();
  }

  // From a list of two pairs, or from any range of two entries (a map), in its order.
  template <std::ranges::input_range Range>
    requires std::convertible_to<std::ranges::range_reference_t<Range>, std::pair<K, V>>
  explicit PairDict(Range&& entries) : entries_(take_two(std::forward<Range>(entries))) {
    check_keys();
  }

  const V& operator[](const K& key) const { return entries_[index_of(key)].second; }
  V& operator[](const K& key) { return entries_[index_of(key)].second; }

  // Replaces the value of one of the two keys.
  void set(const K& key, V value) {
    std::size_t index = find(key);
    quarn_assert(index < 2);
    entries_[index].second = std::move(value);
  }

  static constexpr std::size_t size() { return 2; }
  bool contains(const K& key) const { return find(key) < 2; }

  std::array<K, 2> keys() const { return {entries_[0].first, entries_[1].first}; }
  std::array<V, 2> values() const { return {entries_[0].second, entries_[1].second}; }

  // The two key/value pairs, in order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  const V& opposite_value(const K& key) const { return entries_[1 - index_of(key)].second; }
  const K& opposite_key(const K& key) const { return entries_[1 - index_of(key)].first; }

  friend bool operator==(const PairDict& a, const PairDict& b) {
    for (const auto& [key, value] : a.entries_) {
      std::size_t index = b.find(key);
      if (index >= 2 || !(b.entries_[index].second == value)) return false;
    }
    return true;
  }

  std::string to_string() const {
    return fmt::format("{}:{}\n{}:{}", text_form(entries_[0].first), text_form(entries_[0].second),
                       text_form(entries_[1].first), text_form(entries_[1].second));
  }

 private:
  template <typename Range>
  static std::array<std::pair<K, V>, 2> take_two(Range&& entries) {
    std::vector<std::pair<K, V>> taken;
    for (auto&& entry : entries) taken.emplace_back(std::forward<decltype(entry)>(entry));
    quarn_assert_equal(2, taken.size(), "A PairDict holds exactly two entries");
    return {std::move(taken[0]), std::move(taken[1])};
  }

  void check_keys() const {
    quarn_assert(!(entries_[0].first == entries_[1].first), "A PairDict needs two distinct keys, not {} twice",
                 text_form(entries_[0].first));
  }

  std::size_t find(const K& key) const {
    if (entries_[0].first == key) return 0;
    if (entries_[1].first == key) return 1;
    return 2;
  }

  std::size_t index_of(const K& key) const {
    std::size_t index = find(key);
    if (index >= 2) quarn_fail("Key {} not found in {}", text_form(key), to_string());
    return index;
  }

  std::array<std::pair<K, V>, 2> entries_;
};

}  // namespace quarn

// Printed by its own text form, not as a range of pairs.
template <typename K, typename V>
struct fmt::is_range<quarn::PairDict<K, V>, char> : std::false_type {};

template <typename K, typename V>
struct fmt::formatter<quarn::PairDict<K, V>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::PairDict<K, V>& pair, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(pair.to_string(), ctx);
  }
};
