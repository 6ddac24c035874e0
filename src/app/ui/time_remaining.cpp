/*
 * Turns file counts and time estimates into localized text. format_time_remaining() depends only
 * on its argument; TimeRemainingStringBuilder calls it on each refresh and compares the result
 * with the last two texts it showed, to decide whether to switch or to keep the current one.
 * DynamicTitle calls its value functions on each read and fills a template or passes the values to
 * a formatter.
 */
#include "app/ui/time_remaining.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <cmath>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "util/localization_utils.h"

namespace quarn::ui {

namespace {

// The template is known only at run time, hence fmt::runtime: placeholders are not checked at
// compile time, and a catalogue entry that does not fit the arguments throws fmt::format_error.
template <typename... Args>
std::string translated(std::string_view template_text, const Args&... args) {
  return fmt::format(fmt::runtime(L(template_text)), args...);
}

}  // namespace

std::string format_item_remaining(std::int64_t item_remaining) {
  if (item_remaining == 1) return L("Syncing 1 File");
  if (item_remaining > 1) return translated("Syncing {} Files", item_remaining);
  return L("Syncing");
}

std::string format_time_remaining(std::optional<double> time_remaining) {
  // NaN needs its own test because `NaN < 0` is false.
  if (!time_remaining || *time_remaining < 0 || std::isnan(*time_remaining)) {
    return L("Calculating Time Remaining...");
  }
  // Estimates beyond any sensible span are shown as their hours; the cast below must not overflow.
  double whole = std::trunc(std::min(*time_remaining, 1e15));
  auto seconds = static_cast<std::int64_t>(whole);
  if (seconds == 0) return "";
  // For 3725 seconds: 3725 / 3600 = 1 hour, the remaining 125 / 60 = 2 minutes, and the last 5
  // seconds are dropped, giving "1 Hour, 2 Minutes Remaining". Minutes are taken before `seconds`
  // is reduced, since they need the full value.
  std::int64_t hours = seconds / 3600;
  std::int64_t minutes = (seconds % 3600) / 60;
  seconds %= 60;
  if (hours > 0) {
    if (minutes == 0) return translated(hours > 1 ? "{} Hours Remaining" : "{} Hour Remaining", hours);
    if (hours > 1) {
      return translated(minutes > 1 ? "{} Hours, {} Minutes Remaining" : "{} Hours, {} Minute Remaining", hours,
                        minutes);
    }
    return translated(minutes > 1 ? "{} Hour, {} Minutes Remaining" : "{} Hour, {} Minute Remaining", hours,
                      minutes);
  }
  if (minutes > 0) return translated(minutes > 1 ? "{} Minutes Remaining" : "{} Minute Remaining", minutes);
  return translated(seconds > 1 ? "{} Seconds Remaining" : "{} Second Remaining", seconds);
}

TimeRemainingStringBuilder::TimeRemainingStringBuilder(std::function<std::optional<double>()> time_remaining,
                                                       std::function<std::int64_t()> items_remaining, Clock clock)
    : time_remaining_(std::move(time_remaining)),
      items_remaining_(std::move(items_remaining)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  const auto& configuration = Configuration::get_shared_instance();
  hysteresis_ = std::chrono::duration<double>(configuration.get_double("ui.time_remaining.hysteresis"));
  threshold_ = configuration.get_double("ui.time_remaining.hysteresis.threshold");
}

std::string TimeRemainingStringBuilder::time_remaining_string() {
  // Returns before the estimate is asked for and leaves the stored texts and time stamp alone, so
  // a later run is still compared with them.
  if (items_remaining_() <= 0) return "";
  std::optional<double> time_remaining = time_remaining_();
  std::string candidate = format_time_remaining(time_remaining);
  // An empty optional differs from every string, so the first call always stores a message; the
  // dereferences below rely on that.
  if (candidate != current_message_) {
    auto now = clock_();
    bool switches_back = candidate == previous_message_;
    // Say "2 Minutes Remaining" gave way to "1 Minute Remaining" and the estimate rises to 125:
    // the candidate equals the previous text and is held back if 125 is above the threshold and
    // the hold-off has not passed. A third text, such as "3 Minutes Remaining", shows at once.
    // Holding back does not renew the time stamp, so the wait runs from the last real switch.
    if (switches_back && time_remaining && *time_remaining > threshold_ && now - time_stamp_ <= hysteresis_) {
      return *current_message_;
    }
    time_stamp_ = now;
    previous_message_ = std::move(current_message_);
    current_message_ = std::move(candidate);
  }
  return *current_message_;
}

std::string to_string(const TitleValue& value) {
  return std::visit([](const auto& v) { return fmt::format("{}", v); }, value);
}

DynamicTitle::DynamicTitle(std::string singular, std::string plural, std::vector<ValueFunction> values,
                           std::optional<ValueFunction> pluralization)
    : singular_(std::move(singular)), plural_(std::move(plural)), values_(std::move(values)) {
  if (pluralization) {
    pluralization_ = std::move(*pluralization);
  } else if (!values_.empty()) {
    // The last function then runs twice per read, once for its value and once to choose the
    // template.
    pluralization_ = values_.back();
  } else {
    throw ValueError("A dynamic title without values needs a pluralization method.");
  }
}

// `formatter` must not be empty: `pluralization_` is left unset here, and calling it would throw
// std::bad_function_call.
DynamicTitle::DynamicTitle(std::vector<ValueFunction> values, Formatter formatter)
    : values_(std::move(values)), formatter_(std::move(formatter)) {}

std::string DynamicTitle::operator()() const {
  std::vector<TitleValue> values;
  values.reserve(values_.size());
  for (const auto& value : values_) values.push_back(value());
  if (formatter_) return formatter_(values);
  TitleValue pluralization_value = pluralization_();
  // A double is rejected even when it is a whole number.
  const auto* count = std::get_if<std::int64_t>(&pluralization_value);
  if (count == nullptr) {
    throw ValueError(fmt::format("The pluralization method must return an integer. pluralization_value: {}",
                                 to_string(pluralization_value)));
  }
  fmt::dynamic_format_arg_store<fmt::format_context> arguments;
  for (const auto& value : values) {
    std::visit([&arguments](const auto& v) { arguments.push_back(v); }, value);
  }
  // Only exactly 1 takes the singular; 0 and negative counts take the plural.
  return fmt::vformat(L(*count == 1 ? singular_ : plural_), arguments);
}

}  // namespace quarn::ui
