// The texts that tell how many files are left to sync and how long it will take: the item-count
// text, the time-remaining text, the builder that keeps the time text from flickering between two
// values, and the menu title that recomputes its text each time it is read.
//
// Every text is looked up in the message catalogue as its template (placeholders included) and
// filled in afterwards. The functions are stateless and any thread may call them.
//
// TimeRemainingStringBuilder has no lock: its fields are a few single values, written by whichever
// thread refreshes the menu or the main view (the progress timer, the poster of a status change);
// calls must not overlap (the UI manager serialises its refreshes). Its hysteresis runs on the
// monotonic clock, so a change of the system clock neither holds a text nor lets one flicker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::ui {

// "Syncing 1 File" for exactly 1, "Syncing {} Files" for more, "Syncing" for 0 or less.
std::string format_item_remaining(std::int64_t item_remaining);

// The time text for an estimate in seconds: "Calculating Time Remaining..." for none or a negative
// estimate; empty below one whole second; otherwise hours and minutes, minutes, or seconds, the
// fraction of a second and lower units dropped, never rounded up ("{} Hour, {} Minute Remaining").
std::string format_time_remaining(std::optional<double> time_remaining);

class TimeRemainingStringBuilder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `time_remaining`: seconds left, none while the estimate is being calculated; `items_remaining`:
  // the count of items left. The hold-off (`ui.time_remaining.hysteresis`) and the threshold above
  // which it applies (`ui.time_remaining.hysteresis.threshold`) are read from the settings now.
  // `clock` defaults to std::chrono::steady_clock::now.
  TimeRemainingStringBuilder(std::function<std::optional<double>()> time_remaining,
                             std::function<std::int64_t()> items_remaining, Clock clock = {});

  // The text to show now: empty while no item is left; otherwise the formatted estimate, except
  // that a switch back to the text shown before the current one is held off for the hysteresis
  // while more than the threshold remains.
  std::string time_remaining_string();

 private:
  std::function<std::optional<double>()> time_remaining_;
  std::function<std::int64_t()> items_remaining_;
  Clock clock_;
  std::chrono::duration<double> hysteresis_;
  double threshold_;
  std::optional<std::string> current_message_;
  std::optional<std::string> previous_message_;
  std::chrono::steady_clock::time_point time_stamp_{};
};

// A value a dynamic title is filled with.
using TitleValue = std::variant<std::int64_t, double, std::string>;

// A menu title that is computed each time it is read: the value functions are called in order and
// fill the singular template when the pluralization value is 1, else the plural template (both
// looked up in the catalogue first), or a custom formatter makes the text from the values.
// Immutable once built; calling it from several threads is as safe as its functions are.
class DynamicTitle {
 public:
  using ValueFunction = std::function<TitleValue()>;
  using Formatter = std::function<std::string(const std::vector<TitleValue>&)>;

  // `pluralization` defaults to the last value function (ValueError when there is none).
  DynamicTitle(std::string singular, std::string plural, std::vector<ValueFunction> values,
               std::optional<ValueFunction> pluralization = std::nullopt);
  // A custom formatter: no pluralization, the templates are not used.
  DynamicTitle(std::vector<ValueFunction> values, Formatter formatter);

  // ValueError "The pluralization method must return an integer. pluralization_value: {}" when the
  // pluralization value is not an integer.
  std::string operator()() const;

 private:
  std::string singular_;
  std::string plural_;
  std::vector<ValueFunction> values_;
  ValueFunction pluralization_;
  Formatter formatter_;
};

// The text form of a title value ("3", "2.5", the text itself).
std::string to_string(const TitleValue& value);

}  // namespace quarn::ui
