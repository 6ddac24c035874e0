/*
 * Parses ISO 8601 texts into a clock reading with an optional offset, converts those to UTC and
 * writes them back, and answers offset and daylight-saving questions for UTC and the system's
 * zone. parse_iso8601 walks the text once with a Reader; the other parse functions build on it and
 * on as_utc, which subtracts the offset. LocalTimezone samples two days of the current year when
 * it is made and later picks between the two stored offsets by asking is_dst.
 */
#include "util/time_utils.h"

#include "desktop_utils/errors.h"

#include <fmt/format.h>

#include <time.h>

#include <cctype>

namespace quarn {
namespace {

using namespace std::chrono;

// A cursor over the text being parsed; every failure names the whole text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail() const {
    throw ValueError(fmt::format("Not an ISO 8601 date-time: {:?}", text_));
  }
  bool done() const { return position_ == text_.size(); }
  bool next_is(char c) const { return !done() && text_[position_] == c; }
  // The cast keeps a char outside ASCII from reaching std::isdigit as a negative value, which
  // would be undefined.
  bool next_is_digit() const { return !done() && std::isdigit(static_cast<unsigned char>(text_[position_])); }
  char take() {
    if (done()) fail();
    return text_[position_++];
  }
  void expect(char c) {
    if (take() != c) fail();
  }
  // Reads exactly `count` digits; a shorter run fails, so "7" is refused where "07" is wanted.
  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!next_is_digit()) fail();
      value = value * 10 + (take() - '0');
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

sys_time<microseconds> DateTime::as_utc() const {
  return sys_time<microseconds>(time.time_since_epoch() - utc_offset.value_or(seconds(0)));
}

std::string DateTime::to_string() const {
  // floor goes to the earlier day, so times before 1970 still leave a non-negative rest for the
  // clock.
  auto day = floor<days>(time);
  year_month_day date(day);
  hh_mm_ss clock(time - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (clock.subseconds().count() != 0) text += fmt::format(".{:06}", clock.subseconds().count());
  if (utc_offset) {
    auto offset = utc_offset->count();
    // The sign is split off before dividing, so -19800 seconds gives "-05:30".
    auto magnitude = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  }
  return text;
}

std::int64_t current_utc_timestamp() {
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

DateTime parse_iso8601(std::string_view date_time_str) {
  Reader in(date_time_str);
  int year = in.digits(4);
  in.expect('-');
  int month = in.digits(2);
  in.expect('-');
  int day_of_month = in.digits(2);
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day_of_month))};
  // Refuses days the month lacks, such as 02-30, which digits(2) alone lets through.
  if (!date.ok()) in.fail();

  microseconds time_of_day(0);
  if (in.next_is('T') || in.next_is(' ')) {
    in.take();
    int hour = in.digits(2);
    in.expect(':');
    int minute = in.digits(2);
    int second = 0;
    long long fraction = 0;
    if (in.next_is(':')) {
      in.take();
      second = in.digits(2);
      if (in.next_is('.') || in.next_is(',')) {
        in.take();
        if (!in.next_is_digit()) in.fail();
        int places = 0;
        for (; in.next_is_digit(); ++places) {
          int digit = in.take() - '0';
          if (places < 6) fraction = fraction * 10 + digit;  // finer than microseconds is dropped
        }
        // Scales a short fraction up to microseconds: ".25" is read as 25 over two places and
        // becomes 250000.
        for (; places < 6; ++places) fraction *= 10;
      }
    }
    // Hour 24 and a leap second written as 60 are refused too.
    if (hour > 23 || minute > 59 || second > 59) in.fail();
    time_of_day = hours(hour) + minutes(minute) + seconds(second) + microseconds(fraction);
  }

  std::optional<seconds> offset;
  if (in.next_is('Z')) {
    in.take();
    offset = seconds(0);
  } else if (in.next_is('+') || in.next_is('-')) {
    int sign = in.take() == '-' ? -1 : 1;
    int offset_hours = in.digits(2);
    int offset_minutes = 0;
    if (in.next_is(':')) {
      in.take();
      offset_minutes = in.digits(2);
    } else if (in.next_is_digit()) {
      offset_minutes = in.digits(2);
    }
    if (offset_hours > 23 || offset_minutes > 59) in.fail();
    // The sign covers hours and minutes together: -05:30 becomes -(18000 + 1800) = -19800 seconds.
    offset = seconds(sign * (offset_hours * 3600 + offset_minutes * 60));
  }
  // Anything left over, such as a trailing blank, makes the whole text invalid.
  if (!in.done()) in.fail();
  return DateTime{local_days(date) + time_of_day, offset};
}

std::int64_t parse_to_timestamp(std::string_view date_time_str) {
  return duration_cast<seconds>(parse_iso8601(date_time_str).as_utc().time_since_epoch()).count();
}

DateTime convert_to_utc_time(const DateTime& other_time) {
  if (!other_time.utc_offset) return other_time;
  // The UTC instant is stored as local fields without an offset, which as_utc reads back as the
  // same instant.
  return DateTime{local_time<microseconds>(other_time.as_utc().time_since_epoch()), std::nullopt};
}

DateTime parse_to_utc_datetime(std::string_view date_time_str) {
  return convert_to_utc_time(parse_iso8601(date_time_str));
}

}  // namespace quarn

// ---- Time zones ---------------------------------------------------------------------------------

namespace quarn {

namespace {

// The local broken-down time at a time stamp.
struct tm local_time_at(time_t stamp) {
  struct tm local {};
  ::localtime_r(&stamp, &local);
  return local;
}

}  // namespace

LocalTimezone::LocalTimezone() {
  ::tzset();
  // Noon UTC on the first of January and of July of this year: one of them lies in daylight saving
  // wherever the zone has it, in either hemisphere.
  const time_t now = ::time(nullptr);
  struct tm this_year {};
  ::gmtime_r(&now, &this_year);
  bool found_standard = false;
  for (int month : {0, 6}) {
    struct tm probe {};
    probe.tm_year = this_year.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 1;
    probe.tm_hour = 12;
    // timegm reads the probe as UTC, so the stamp does not depend on the zone being sampled.
    const struct tm local = local_time_at(::timegm(&probe));
    const std::string name = local.tm_zone != nullptr ? local.tm_zone : "";
    if (local.tm_isdst > 0) {
      has_daylight_saving_ = true;
      daylight_offset_ = std::chrono::seconds(local.tm_gmtoff);
      daylight_name_ = name;
    } else if (!found_standard) {
      // Without daylight saving both probes come here, and January's values stay.
      found_standard = true;
      standard_offset_ = std::chrono::seconds(local.tm_gmtoff);
      standard_name_ = name;
    }
  }
  if (!found_standard) {  // a zone in daylight saving all year
    // ::timezone counts seconds west of UTC, hence the sign change.
    standard_offset_ = std::chrono::seconds(-::timezone);
    standard_name_ = ::tzname[0];
  }
  if (!has_daylight_saving_) {
    daylight_offset_ = standard_offset_;
    daylight_name_ = standard_name_;
  }
}

// Fills a struct tm from the wall time, lets mktime find the time stamp, and reads the daylight
// flag from that stamp's local time.
bool LocalTimezone::is_dst(std::chrono::local_seconds wall_time) const {
  const auto days = std::chrono::floor<std::chrono::days>(wall_time);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{wall_time - days};
  struct tm broken {};
  // struct tm counts years from 1900 and months from 0: July 2024 is 124 and 6.
  broken.tm_year = static_cast<int>(date.year()) - 1900;
  broken.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  broken.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  broken.tm_hour = static_cast<int>(clock.hours().count());
  broken.tm_min = static_cast<int>(clock.minutes().count());
  broken.tm_sec = static_cast<int>(clock.seconds().count());
  // A negative flag asks mktime to find out whether daylight saving holds; 0 or 1 would suggest an
  // answer.
  broken.tm_isdst = -1;
  const time_t stamp = ::mktime(&broken);
  return local_time_at(stamp).tm_isdst > 0;
}

std::chrono::seconds LocalTimezone::utcoffset(std::chrono::local_seconds wall_time) const {
  return is_dst(wall_time) ? daylight_offset_ : standard_offset_;
}

std::chrono::seconds LocalTimezone::dst(std::chrono::local_seconds wall_time) const {
  // A zone with offsets of 3600 and 7200 seconds gives 3600 during daylight saving.
  return is_dst(wall_time) ? daylight_offset_ - standard_offset_ : std::chrono::seconds(0);
}

std::string LocalTimezone::tzname(std::chrono::local_seconds wall_time) const {
  return is_dst(wall_time) ? daylight_name_ : standard_name_;
}

const UTC& utc() {
  static const UTC instance;
  return instance;
}

const LocalTimezone& Local() {
  // Made on the first call; a later change of the system's zone does not alter the stored offsets
  // and names.
  static const LocalTimezone instance;
  return instance;
}

}  // namespace quarn
