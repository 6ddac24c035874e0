// Time conversions of the program: whole UTC seconds, and ISO 8601 date-time texts with or
// without a zone.
//
// A DateTime is the clock reading as written (the "local" fields) and, for a text that names a
// zone, its offset from UTC. A DateTime without an offset stands for UTC wherever an instant is
// needed. Stateless functions; any thread may call them.
#pragma once

#include "desktop_utils/enum.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

QUARN_INT_ENUM34(TimeIntervalInSeconds, (MINUTE, 60), (HOUR, 3600), (DAY, 86400), (WEEK, 604800));

struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> time;  // the fields as written
  std::optional<std::chrono::seconds> utc_offset;            // east of UTC; no value: no zone

  // The instant: time − offset (a DateTime without a zone counts as UTC).
  std::chrono::sys_time<std::chrono::microseconds> as_utc() const;
  // "1970-01-02T00:00:00", with ".ffffff" when there are microseconds and "+01:00" with a zone.
  std::string to_string() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The current time as whole seconds since 1970-01-01 UTC (truncated).
std::int64_t current_utc_timestamp();

// Parses "YYYY-MM-DD", optionally followed by "T" (or a blank) and "hh:mm", ":ss", a fraction of
// a second (",", or "." and digits), and a zone ("Z", "±hh", "±hh:mm" or "±hhmm"). Raises ValueError
// for any other text or an impossible date or time.
DateTime parse_iso8601(std::string_view date_time_str);

// Whole seconds since 1970-01-01T00:00:00 UTC, truncated toward zero; a text without a zone counts
// as UTC.
std::int64_t parse_to_timestamp(std::string_view date_time_str);

// A date-time without a zone unchanged; one with a zone converted to UTC, without the zone.
DateTime convert_to_utc_time(const DateTime& other_time);

// parse_iso8601, then convert_to_utc_time.
DateTime parse_to_utc_datetime(std::string_view date_time_str);

}  // namespace quarn

// Time-zone objects for turning the cloud's time stamps into times: `utc()` (offset 0, "UTC", no
// daylight saving) and `Local()`, the system's local zone, read when it is first used.
//
// Each gives, for a wall-clock time of its zone, the offset from UTC (east positive), the
// daylight-saving difference and the zone's name. The local zone learns its standard and daylight
// offsets and names from the system's local-time conversion, and finds whether a wall-clock time
// falls in daylight saving by converting it to a time stamp and back. Both objects are constant
// once made; any thread may use them.
namespace quarn {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The offset from UTC at that wall-clock time (east of UTC positive).
  virtual std::chrono::seconds utcoffset(std::chrono::local_seconds wall_time) const = 0;
  // The daylight-saving difference at that time (0 outside daylight saving).
  virtual std::chrono::seconds dst(std::chrono::local_seconds wall_time) const = 0;
  virtual std::string tzname(std::chrono::local_seconds wall_time) const = 0;
};

class UTC final : public TimeZone {
 public:
  std::chrono::seconds utcoffset(std::chrono::local_seconds) const override { return std::chrono::seconds(0); }
  std::chrono::seconds dst(std::chrono::local_seconds) const override { return std::chrono::seconds(0); }
  std::string tzname(std::chrono::local_seconds) const override { return "UTC"; }
};

class LocalTimezone final : public TimeZone {
 public:
  // Reads the system's zone now.
  LocalTimezone();

  std::chrono::seconds utcoffset(std::chrono::local_seconds wall_time) const override;
  std::chrono::seconds dst(std::chrono::local_seconds wall_time) const override;
  std::string tzname(std::chrono::local_seconds wall_time) const override;

  // Whether the zone has daylight saving at all.
  bool has_daylight_saving() const { return has_daylight_saving_; }
  // East of UTC; the daylight offset equals the standard one in a zone without daylight saving.
  std::chrono::seconds standard_offset() const { return standard_offset_; }
  std::chrono::seconds daylight_offset() const { return daylight_offset_; }
  // Whether that wall-clock time falls in daylight saving.
  bool is_dst(std::chrono::local_seconds wall_time) const;

 private:
  bool has_daylight_saving_ = false;
  std::chrono::seconds standard_offset_{0};
  std::chrono::seconds daylight_offset_{0};
  std::string standard_name_;
  std::string daylight_name_;
};

const UTC& utc();
const LocalTimezone& Local();

}  // namespace quarn
