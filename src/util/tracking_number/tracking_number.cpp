/*
 * Makes, merges, splits and writes tracking numbers: sets of 64-bit components, each a base value
 * of W digits under a two-digit split prefix. configure() must run first, since the shared,
 * mutex-guarded generator supplies both the counter for new base values and the settings for
 * taking components apart. The constructor from a list checks, sorts and removes duplicates, and
 * merge and from_decimal_string build their results through it; the Unchecked one serves
 * components already known to be valid. Components stay in descending order, which esn, the text
 * forms and the comparison rely on.
 */
#include "util/tracking_number/tracking_number.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn::tracking_number {

namespace {

constexpr int kMaximumWidth = 17;  // 10^(17 + 2) still fits a 64-bit word
// As a prefix this reads as split_i 9 and split_of_n 0, a pair that split() does not produce.
constexpr std::uint64_t kEsnMarker = 90;

std::uint64_t power_of_ten(int exponent) {
  std::uint64_t value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

struct Settings {
  int base_width = 0;
  std::uint64_t base_modulo = 0;       // 10^W
  std::uint64_t component_modulo = 0;  // 10^(W+2)
  std::string separator;
};

// The class-wide configuration and the counter of new base values.
class TrackingNumberGenerator {
 public:
  void configure(int width, std::string separator) {
    // Both checks come before any change, so a refused width leaves the earlier configuration in
    // force.
    quarn_verify<ValueError>().true_(width > 2, "minimum width is 3");
    quarn_verify<ValueError>().true_(width <= kMaximumWidth, "maximum width is {}", kMaximumWidth);
    std::lock_guard lock(mutex_);
    settings_.base_width = width;
    settings_.base_modulo = power_of_ten(width);
    settings_.component_modulo = power_of_ten(width + 2);
    settings_.separator = std::move(separator);
    count_rollover_ = settings_.base_modulo;
    // Counting starts at 1 again, so base values given out earlier can recur.
    counter_ = 0;
    configured_ = true;
  }

  Settings settings() const {
    std::lock_guard lock(mutex_);
    check_configured();
    return settings_;
  }

  // The next base value: 1, 2, ..., 10^W - 1, 1, 2, ...
  std::uint64_t next_value() {
    std::lock_guard lock(mutex_);
    check_configured();
    // Wraps before counting, so 0, which the constructor refuses, is not given out: with W = 3,
    // 999 is followed by 1.
    if (counter_ >= count_rollover_ - 1) counter_ = 0;
    return ++counter_;
  }

 private:
  void check_configured() const {
    if (!configured_)
      throw std::runtime_error(
          "_TrackingNumberGenerator.configure() must be called before using the TrackingNumber framework");
  }

  mutable std::mutex mutex_;  // guards everything below
  bool configured_ = false;
  Settings settings_;
  std::uint64_t counter_ = 0;
  std::uint64_t count_rollover_ = 0;
};

TrackingNumberGenerator& generator() {
  static TrackingNumberGenerator instance;
  return instance;
}

// With W = 3, 13012 has prefix 13 and base 12, hence split_i 1 and split_of_n 3; compose is the
// inverse.
TrackingTuple decompose(std::uint64_t component, const Settings& settings) {
  const std::uint64_t split = component / settings.base_modulo;
  return TrackingTuple{component % settings.base_modulo, static_cast<int>(split / 10), static_cast<int>(split % 10)};
}

std::uint64_t compose(const TrackingTuple& tuple, const Settings& settings) {
  return (static_cast<std::uint64_t>(tuple.split_i) * 10 + static_cast<std::uint64_t>(tuple.split_of_n)) *
             settings.base_modulo +
         tuple.base;
}

}  // namespace

// Needs no check, as next_value() stays between 1 and 10^W - 1.
TrackingNumber TrackingNumber::create() { return TrackingNumber(Unchecked{}, {generator().next_value()}); }

TrackingNumber::TrackingNumber(std::vector<Component> components) {
  const Settings settings = generator().settings();
  quarn_verify<ValueError>().is_not_empty(components, "A TrackingNumber needs a component");
  for (Component component : components) {
    // The upper bound keeps a component within W + 2 digits, the group width of the decimal form.
    quarn_verify<ValueError>().true_(component > 0 && component < settings.component_modulo,
                                     "{} is not a tracking number component", component);
  }
  // std::unique drops only equal neighbours, so the sort must come first: {12, 90007, 12} becomes
  // {90007, 12}.
  std::sort(components.begin(), components.end(), std::greater<>());
  components.erase(std::unique(components.begin(), components.end()), components.end());
  components_ = std::move(components);
}

std::vector<TrackingNumber> TrackingNumber::component_tracking_numbers() const {
  std::vector<TrackingNumber> numbers;
  numbers.reserve(components_.size());
  for (Component component : components_) numbers.push_back(TrackingNumber(Unchecked{}, {component}));
  return numbers;
}

std::vector<TrackingTuple> TrackingNumber::decomposed_component_tracking_numbers() const {
  const Settings settings = generator().settings();
  std::vector<TrackingTuple> tuples;
  tuples.reserve(components_.size());
  for (Component component : components_) tuples.push_back(decompose(component, settings));
  return tuples;
}

TrackingNumber TrackingNumber::esn() const {
  const Settings settings = generator().settings();
  // The front is the largest component. An ESN (90 * 10^W and up) sorts above plain values and
  // above shares from split(), whose prefixes end at 33.
  const Component lowest_group = components_.front();
  quarn_verify<ValueError>().true_(lowest_group / settings.base_modulo == kEsnMarker,
                                   "The given TrackingNumber doesn't have an ESN");
  return TrackingNumber(Unchecked{}, {lowest_group});
}

std::string TrackingNumber::to_string() const {
  const Settings settings = generator().settings();
  const std::string& sep = settings.separator;
  std::string text = sep;
  // Runs from the smallest component up. With W = 3 and separator "-", {90007, 12} gives
  // "-012-9-007-".
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    const TrackingTuple tuple = decompose(*it, settings);
    if (tuple.split_i == 9 && tuple.split_of_n == 0) {
      text += fmt::format("9{}", sep);
    } else if (tuple.split_i != 0 || tuple.split_of_n != 0) {
      text += fmt::format("{}{}{}{}", tuple.split_i, sep, tuple.split_of_n, sep);
    }
    text += fmt::format("{:0{}}{}", tuple.base, settings.base_width, sep);
  }
  return text;
}

std::string TrackingNumber::to_decimal_string() const {
  const Settings settings = generator().settings();
  const int group_width = settings.base_width + 2;
  std::string digits = fmt::format("{}", components_.back());  // the highest group
  // Later groups are padded to W + 2 digits so that they can be cut apart again: {90007, 12} with
  // W = 3 gives "1290007".
  for (auto it = components_.rbegin() + 1; it != components_.rend(); ++it) digits += fmt::format("{:0{}}", *it, group_width);
  return digits;
}

TrackingNumber TrackingNumber::from_decimal_string(std::string_view digits) {
  const Settings settings = generator().settings();
  const std::size_t group_width = static_cast<std::size_t>(settings.base_width) + 2;
  quarn_verify<ValueError>().true_(
      !digits.empty() && digits.front() != '0' && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }),
      "{} is not a tracking number", digits);
  std::vector<Component> components;
  std::size_t end = digits.size();
  while (end > 0) {
    // Cuts from the right, since only the leftmost group may be short: "1290007" with W = 3 yields
    // 90007, then 12.
    const std::size_t begin = end > group_width ? end - group_width : 0;
    Component component = 0;
    for (std::size_t i = begin; i < end; ++i) component = component * 10 + static_cast<Component>(digits[i] - '0');
    components.push_back(component);
    end = begin;
  }
  // Groups cut from the right must fall strictly; otherwise the constructor would reorder or drop
  // some, and the number would no longer match its digits.
  quarn_verify<ValueError>().true_(std::is_sorted(components.begin(), components.end(), std::greater_equal<>()) &&
                                       std::adjacent_find(components.begin(), components.end()) == components.end(),
                                   "{} is not a tracking number", digits);
  return TrackingNumber(std::move(components));
}

std::strong_ordering operator<=>(const TrackingNumber& a, const TrackingNumber& b) {
  // More components put a non-zero group higher up; with as many, the highest group decides first.
  if (auto by_size = a.components_.size() <=> b.components_.size(); by_size != 0) return by_size;
  // Reverse order starts with the smallest component, the highest decimal group: with W = 3,
  // {90007, 13} is above {90008, 12}, as 1390007 is above 1290008.
  return std::lexicographical_compare_three_way(a.components_.rbegin(), a.components_.rend(), b.components_.rbegin(),
                                                b.components_.rend());
}

void configure(int width, std::string separator) { generator().configure(width, std::move(separator)); }

// A component held by several numbers appears once in the result; an empty list fails in the
// constructor with ValueError.
TrackingNumber merge(const std::vector<TrackingNumber>& tracking_numbers) {
  std::vector<TrackingNumber::Component> components;
  for (const TrackingNumber& number : tracking_numbers)
    components.insert(components.end(), number.components().begin(), number.components().end());
  return TrackingNumber(std::move(components));
}

std::vector<TrackingNumber> split(const TrackingNumber& tracking_number, int split_count) {
  quarn_verify<ValueError>().true_(split_count >= 1 && split_count <= 3, "only support splitting up to 1, 2 or 3 times");
  // Comes before the checks below, so even a merged or already split number is returned as it is.
  if (split_count == 1) return {tracking_number};
  const Settings settings = generator().settings();
  if (tracking_number.is_merged()) throw std::runtime_error("Cannot 'split' a merged TrackingNumber");
  const TrackingNumber::Component component = tracking_number.components().front();
  // Any prefix lifts the component to 10^W or more, so a lone ESN is refused here too.
  if (component >= settings.base_modulo) throw std::runtime_error("Cannot 'split' an already split TrackingNumber");
  std::vector<TrackingNumber> shares;
  // With W = 3, 12 split in two gives 12012 and 22012.
  for (int i = 1; i <= split_count; ++i) shares.push_back(TrackingNumber({compose({component, i, split_count}, settings)}));
  return shares;
}

TrackingNumber clone_with_esn(const TrackingNumber& tracking_number) {
  const Settings settings = generator().settings();
  // Uses up a fresh base value: 7 with W = 3 becomes 90007, which joins the number's own
  // components.
  const std::uint64_t esn = kEsnMarker * settings.base_modulo + generator().next_value();
  return merge(tracking_number, TrackingNumber({esn}));
}

TrackingTuple original_unsplit_tuple(const TrackingTuple& tracking_tuple) { return {tracking_tuple.base, 0, 0}; }

std::vector<TrackingTuple> sibling_split_tuples(const TrackingTuple& tracking_tuple) {
  std::vector<TrackingTuple> siblings;
  // Unsplit tuples and ESNs have split_of_n 0 and so no siblings; (12, 1, 3) gives (12, 2, 3) and
  // (12, 3, 3).
  if (tracking_tuple.split_of_n < 2 || tracking_tuple.split_of_n > 3) return siblings;
  for (int j = 1; j <= tracking_tuple.split_of_n; ++j) {
    if (j != tracking_tuple.split_i) siblings.push_back({tracking_tuple.base, j, tracking_tuple.split_of_n});
  }
  return siblings;
}

}  // namespace quarn::tracking_number

std::size_t std::hash<quarn::tracking_number::TrackingNumber>::operator()(
    const quarn::tracking_number::TrackingNumber& number) const noexcept {
  std::size_t seed = number.components().size();
  // The mixing depends on order; as components are kept sorted, the same set gives the same hash.
  for (std::uint64_t component : number.components())
    seed ^= std::hash<std::uint64_t>{}(component) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::size_t std::hash<quarn::tracking_number::TrackingTuple>::operator()(
    const quarn::tracking_number::TrackingTuple& tuple) const noexcept {
  std::size_t seed = std::hash<std::uint64_t>{}(tuple.base);
  seed ^= static_cast<std::size_t>(tuple.split_i * 10 + tuple.split_of_n) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
          (seed >> 2);
  return seed;
}
