// Tracking numbers: integers that follow one detected change through the pipeline and the engine,
// so that log lines and reference counts lead back to the change that caused them.
//
// With W the configured width (`configure`, from setting `tracking_number_width`), a component is
// one traced change, a number below 10^(W+2): its lower W digits are its base (a counter value from
// 1 to 10^W - 1), and the two digits above say that it is part i of n of a split change (i 1..n,
// n 2 or 3), or are 00 for an unsplit change, or 90 for an extra sequence number (ESN). A tracking
// number holds one or more distinct components and stands for the integer
// sum(component_k * 10^((W+2) k)) with the components in descending order from k = 0. That integer
// outgrows 64 bits after one merge, so the number keeps its components (one 64-bit word each, in
// that order); comparison and hashing agree with the integer, and `to_decimal_string` gives it.
//
// The text form is the separator, the components in ascending order each followed by the
// separator: "_00000042_", "_2_3_00000042_" (share 2 of 3), "_00000042_9_00000043_" (with an ESN).
//
// Numbers are values; any thread may use them. New base values come from one counter of the
// process under the generator's lock, which also guards the configuration.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tracking_number {

// (base, split index i, split count n) of one component: (b, 0, 0) unsplit, (b, i, n) share i of
// n, (b, 9, 0) an ESN.
struct TrackingTuple {
  std::uint64_t base = 0;
  int split_i = 0;
  int split_of_n = 0;
  friend auto operator<=>(const TrackingTuple&, const TrackingTuple&) = default;
};

class TrackingNumber {
 public:
  using Component = std::uint64_t;

  // A new number of one unsplit component whose base is the next counter value. Raises
  // std::runtime_error before `configure`.
  static TrackingNumber create();

  // The number holding exactly these components (duplicates count once). Raises ValueError for a
  // component of 0 or of W + 2 digits or more, std::runtime_error before `configure`.
  explicit TrackingNumber(std::vector<Component> components);
  TrackingNumber(std::initializer_list<Component> components) : TrackingNumber(std::vector<Component>(components)) {}

  // The components, descending (the order of the integer's groups, lowest first).
  const std::vector<Component>& components() const { return components_; }
  // Each component as a number of its own, descending.
  std::vector<TrackingNumber> component_tracking_numbers() const;
  // The tracking tuple of each component, descending.
  std::vector<TrackingTuple> decomposed_component_tracking_numbers() const;
  // The ESN component; ValueError "The given TrackingNumber doesn't have an ESN" without one.
  TrackingNumber esn() const;

  bool is_merged() const { return components_.size() > 1; }

  // The text form ("_00000042_").
  std::string to_string() const;
  // The integer the number stands for, in decimal digits.
  std::string to_decimal_string() const;
  // The number of an integer in decimal digits; ValueError when it is not one.
  static TrackingNumber from_decimal_string(std::string_view digits);

  friend bool operator==(const TrackingNumber&, const TrackingNumber&) = default;
  // The order of the integers.
  friend std::strong_ordering operator<=>(const TrackingNumber& a, const TrackingNumber& b);

 private:
  struct Unchecked {};
  TrackingNumber(Unchecked, std::vector<Component> components) : components_(std::move(components)) {}

  std::vector<Component> components_;  // distinct, descending, never empty
};

// Sets the width (at least 3, at most 17 so that a component fits a 64-bit word) and the
// separator, and restarts the counter. Called once at start, before any number is made.
void configure(int width, std::string separator = "_");

// The number holding every distinct component of the given numbers.
TrackingNumber merge(const std::vector<TrackingNumber>& tracking_numbers);
template <typename... Numbers>
TrackingNumber merge(const TrackingNumber& first, const Numbers&... others) {
  return merge(std::vector<TrackingNumber>{first, others...});
}

// `split_count` numbers: the number itself for 1, its shares 1..n of n for 2 or 3. ValueError for
// another count; std::runtime_error for a merged number and for a split or ESN one.
std::vector<TrackingNumber> split(const TrackingNumber& tracking_number, int split_count);

// The merge of the number with a new ESN component (the next counter value).
TrackingNumber clone_with_esn(const TrackingNumber& tracking_number);

// (base, 0, 0).
TrackingTuple original_unsplit_tuple(const TrackingTuple& tracking_tuple);
// The tuples of the other shares of the same split, ascending; none for an unsplit tuple.
std::vector<TrackingTuple> sibling_split_tuples(const TrackingTuple& tracking_tuple);

}  // namespace quarn::tracking_number

namespace quarn {
using tracking_number::TrackingNumber;
using tracking_number::TrackingTuple;
}  // namespace quarn

template <>
struct std::hash<quarn::tracking_number::TrackingNumber> {
  std::size_t operator()(const quarn::tracking_number::TrackingNumber& number) const noexcept;
};

template <>
struct std::hash<quarn::tracking_number::TrackingTuple> {
  std::size_t operator()(const quarn::tracking_number::TrackingTuple& tuple) const noexcept;
};

template <>
struct fmt::formatter<quarn::tracking_number::TrackingNumber> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::tracking_number::TrackingNumber& number, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(number.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quarn::tracking_number::TrackingTuple> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::tracking_number::TrackingTuple& tuple, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {}, {})", tuple.base, tuple.split_i, tuple.split_of_n);
  }
};
