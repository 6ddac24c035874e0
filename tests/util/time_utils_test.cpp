/*
 * Checks the parsing of ISO 8601 texts, their conversion to UTC and to whole seconds since the
 * epoch, and the time zone objects. Texts without a zone are taken as UTC throughout. The zone
 * tests set TZ before they build a LocalTimezone, so the results depend on that rule and not on
 * the zone of the host.
 */
#include "util/time_utils.h"

#include "desktop_utils/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "support/scoped_environment_variable.h"

namespace quarn {
namespace {

TEST(TimeUtilsTest, ParseToTimestampCountsFromTheEpochInUtc) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // An offset is subtracted to reach UTC: +01:00 gives 86400 - 3600 = 82800, and -0130 adds 5400.
  // The colon and the minutes of the offset may be left out, as may the seconds or the whole time,
  // and a comma works as the decimal mark.
  const Case cases[] = {
      {"1970-01-02T00:00:00", 86400},
      {"1970-01-02T00:00:00+01:00", 82800},
      {"1970-01-02T00:00:00Z", 86400},
      {"1970-01-02T00:00:00-0130", 86400 + 5400},
      {"1970-01-02T00:00:00+01", 82800},
      {"1970-01-02", 86400},
      {"1970-01-02 00:00", 86400},
      {"2017-10-31T12:34:56.999999", 1509453296},  // truncated
      {"2017-10-31T12:34:56,5Z", 1509453296},
      {"1969-12-31T23:59:59.5", 0},  // toward zero, not down
      {"1969-12-31T23:59:58", -2},
      {"2000-02-29T00:00:00", 951782400},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_to_timestamp(c.text), c.expected) << c.text;
}

TEST(TimeUtilsTest, MalformedOrImpossibleTextsAreValueErrors) {
  // Digits must be padded, a "T" needs a time after it and a point needs digits, and nothing may
  // trail. Values are checked against the calendar too: 2001 is no leap year, and an offset has to
  // stay below 24 hours.
  for (const char* text : {"", "1970", "1970-1-2", "1970-01-02T", "1970-01-02T25:00:00", "1970-01-02T10:60",
                           "2001-02-29", "1970-13-01", "1970-01-02T00:00:00+24:00", "1970-01-02T00:00:00.",
                           "1970-01-02T00:00:00 trailing", "1970-01-02T00:00:00+1"}) {
    EXPECT_THROW(parse_iso8601(text), ValueError) << text;
  }
}

TEST(TimeUtilsTest, ConvertToUtcDropsTheZoneAfterConverting) {
  DateTime zoned = parse_iso8601("2017-10-31T00:30:00+02:00");
  EXPECT_EQ(zoned.to_string(), "2017-10-31T00:30:00+02:00");
  // 00:30 at +02:00 is 22:30 UTC on the day before, so the date changes along with the hour.
  DateTime utc = convert_to_utc_time(zoned);
  EXPECT_EQ(utc.to_string(), "2017-10-30T22:30:00");
  EXPECT_FALSE(utc.utc_offset.has_value());

  DateTime naive = parse_iso8601("2017-10-31T00:30:00.25");
  // A time without a zone comes back unchanged, as it already counts as UTC.
  EXPECT_EQ(convert_to_utc_time(naive), naive);
  // A fraction is written with six digits, whatever the input had.
  EXPECT_EQ(naive.to_string(), "2017-10-31T00:30:00.250000");
  EXPECT_EQ(parse_to_utc_datetime("2017-10-31T00:30:00-05:30").to_string(), "2017-10-31T06:00:00");
}

TEST(TimeUtilsTest, CurrentUtcTimestampIsTheWallClockInWholeSeconds) {
  // The clock is read on both sides of the call, so a second that ticks over in between doesn't
  // fail the test.
  std::int64_t before = std::time(nullptr);
  std::int64_t now = current_utc_timestamp();
  std::int64_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TimeUtilsTest, TimeIntervals) {
  EXPECT_EQ(enum_value(TimeIntervalInSeconds::MINUTE), 60);
  EXPECT_EQ(enum_value(TimeIntervalInSeconds::HOUR), 3600);
  EXPECT_EQ(enum_value(TimeIntervalInSeconds::DAY), 86400);
  EXPECT_EQ(enum_value(TimeIntervalInSeconds::WEEK), 604800);
}

}  // namespace
}  // namespace quarn

// ---- Time zones ---------------------------------------------------------------------------------

namespace quarn {
namespace {

using namespace std::chrono;
using test_support::ScopedEnvironmentVariable;

// Builds a wall clock time with no zone attached; the zone under test decides which offset applies
// to it.
local_seconds wall(int y, unsigned m, unsigned d, int hour) {
  return local_days{year{y} / month{m} / day{d}} + hours{hour};
}

TEST(TimeZoneTest, UtcHasNoOffset) {
  EXPECT_EQ(utc().utcoffset(wall(2024, 7, 1, 12)), seconds(0));
  EXPECT_EQ(utc().dst(wall(2024, 7, 1, 12)), seconds(0));
  EXPECT_EQ(utc().tzname(wall(2024, 7, 1, 12)), "UTC");
}

TEST(TimeZoneTest, LocalZoneWithDaylightSaving) {
  // In a POSIX TZ rule the sign is reversed, so CET-1 is one hour ahead of UTC. Daylight saving
  // runs from the last Sunday in March to the last Sunday in October, which puts 15 January and 15
  // July clearly on either side.
  ScopedEnvironmentVariable tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  const LocalTimezone zone;
  EXPECT_TRUE(zone.has_daylight_saving());
  EXPECT_EQ(zone.standard_offset(), hours(1));
  EXPECT_EQ(zone.daylight_offset(), hours(2));
  EXPECT_EQ(zone.utcoffset(wall(2024, 1, 15, 12)), hours(1));
  EXPECT_EQ(zone.utcoffset(wall(2024, 7, 15, 12)), hours(2));
  // dst is only the extra part: 2 hours of summer offset less 1 hour of standard offset.
  EXPECT_EQ(zone.dst(wall(2024, 7, 15, 12)), hours(1));
  EXPECT_EQ(zone.dst(wall(2024, 1, 15, 12)), seconds(0));
  EXPECT_EQ(zone.tzname(wall(2024, 1, 15, 12)), "CET");
  EXPECT_EQ(zone.tzname(wall(2024, 7, 15, 12)), "CEST");
}

TEST(TimeZoneTest, LocalZoneWithoutDaylightSaving) {
  ScopedEnvironmentVariable tz("TZ", "JST-9");
  const LocalTimezone zone;
  EXPECT_FALSE(zone.has_daylight_saving());
  EXPECT_EQ(zone.standard_offset(), hours(9));
  // Without a daylight rule this falls back to the standard offset and not to zero.
  EXPECT_EQ(zone.daylight_offset(), hours(9));
  EXPECT_EQ(zone.utcoffset(wall(2024, 7, 15, 12)), hours(9));
  EXPECT_EQ(zone.tzname(wall(2024, 7, 15, 12)), "JST");
}

}  // namespace
}  // namespace quarn
