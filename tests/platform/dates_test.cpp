/*
 * Checks the conversion of date texts into microseconds since the Unix epoch and back into one
 * fixed UTC form. The parser returns an optional, so a refusal is distinct from zero and from
 * negative counts, which are ordinary instants. The first tests compare it with plain numbers; the
 * large table of accepted texts then passes its result through the formatter and compares text.
 * The last test runs both ways and requires the same value back.
 */
#include "tessalin/platform/dates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dates = tessalin::platform::dates;

namespace {

// 3,600 seconds times 1,000,000 microseconds.
constexpr std::int64_t HOUR = 3'600'000'000;

TEST(ParseInstant, AnchorsOnTheUnixEpochInMicroseconds) {
  EXPECT_EQ(dates::parse_instant("1970-01-01"), 0);
  EXPECT_EQ(dates::parse_instant("1970-01-01T00:00:00.000001Z"), 1);
  // The fraction counts forward from its second even before the epoch: -1,000,000 + 999,999 = -1.
  EXPECT_EQ(dates::parse_instant("1969-12-31T23:59:59.999999Z"), -1);
  // 19,723 days of 86,400 seconds plus 36,000 seconds for ten hours give 1,704,103,200 seconds.
  EXPECT_EQ(dates::parse_instant("2024-01-01T10:00:00Z"), 1'704'103'200'000'000);
  // The first day of year 1 and the last microsecond of year 9999 are the ends of the range under
  // test; years are written with four digits, and year 0 is refused further down.
  EXPECT_EQ(dates::parse_instant("0001-01-01"), -62'135'596'800'000'000);
  EXPECT_EQ(dates::parse_instant("9999-12-31T23:59:59.999999"), 253'402'300'799'999'999);
}

TEST(ParseInstant, OffsetsMoveTheInstantToUtc) {
  const auto utc = dates::parse_instant("2024-01-01T10:00");
  // The lines below read through the optional, so the test must stop here if it is empty.
  ASSERT_TRUE(utc);
  // A positive offset means local time is ahead of UTC, so it is subtracted: 10:00+02:00 is 08:00
  // UTC.
  EXPECT_EQ(dates::parse_instant("2024-01-01T10:00+02:00"), *utc - 2 * HOUR);
  EXPECT_EQ(dates::parse_instant("2024-01-01T10:00-02:00"), *utc + 2 * HOUR);
  EXPECT_EQ(dates::parse_instant("2024-01-01T10:00+00:00"), *utc);
  EXPECT_EQ(dates::parse_instant("2024-01-01T10:00-00:00"), *utc);
}

struct Accepted {
  std::string text;
  std::string utc;  // the instant in the system timestamp form
};

TEST(ParseInstant, AcceptsCalendarAndWeekDatesWithTimesAndOffsets) {
  // The expected text has no fraction when it is zero and six digits otherwise, so ".12" comes
  // back as ".120000". Offsets may carry seconds: 10:00:00 less 01:02:03 is 08:57:57. A week date
  // can fall in a neighbouring year: January 4, 2020 is a Saturday, so week 1 of 2020 starts on
  // Monday, December 30, 2019.
  const std::vector<Accepted> cases = {
      // A date alone is midnight UTC.
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"20240229", "2024-02-29T00:00:00+00:00"},
      {"2000-02-29", "2000-02-29T00:00:00+00:00"},
      {"2024-12-31", "2024-12-31T00:00:00+00:00"},
      // Times, extended and basic, with either separator.
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00+00:00"},
      {"2024-01-01T10", "2024-01-01T10:00:00+00:00"},
      {"2024-01-01T10:07", "2024-01-01T10:07:00+00:00"},
      {"2024-01-01 23:59:59", "2024-01-01T23:59:59+00:00"},
      {"20240101T1000", "2024-01-01T10:00:00+00:00"},
      {"20240101T100730", "2024-01-01T10:07:30+00:00"},
      {"2024-01-01T100730", "2024-01-01T10:07:30+00:00"},
      {"20240101T10:07:30", "2024-01-01T10:07:30+00:00"},
      // Any one character separates, even one of several bytes.
      {"2024-01-01x10:00", "2024-01-01T10:00:00+00:00"},
      {"2024-01-01\xD8\xAA"
       "10:00",
       "2024-01-01T10:00:00+00:00"},
      {"2024-01-01\xE6\x99\x82"
       "10:00",
       "2024-01-01T10:00:00+00:00"},
      // Fractions of a second, with a point or a comma.
      {"2024-01-01T10:00:00.5", "2024-01-01T10:00:00.500000+00:00"},
      {"2024-01-01T10:00:00,5", "2024-01-01T10:00:00.500000+00:00"},
      {"2024-01-01T10:00:00.123456", "2024-01-01T10:00:00.123456+00:00"},
      // Digits past the sixth are dropped.
      {"2024-01-01T10:00:00.1234567Z", "2024-01-01T10:00:00.123456+00:00"},
      {"2024-01-01T10:00:00.000001", "2024-01-01T10:00:00.000001+00:00"},
      {"2024-01-01T10:00:00.12", "2024-01-01T10:00:00.120000+00:00"},
      {"20240101T100000.25Z", "2024-01-01T10:00:00.250000+00:00"},
      // Offsets in every accepted shape; the instant moves to UTC, across the date if needed.
      {"2024-01-01 10:00+03:30", "2024-01-01T06:30:00+00:00"},
      {"2024-01-01T10:00+0330", "2024-01-01T06:30:00+00:00"},
      {"2024-01-01T10:00+03", "2024-01-01T07:00:00+00:00"},
      {"2024-01-01T10:00:00-05:00", "2024-01-01T15:00:00+00:00"},
      {"2024-01-01T01:00+03:00", "2023-12-31T22:00:00+00:00"},
      {"2023-12-31T22:00-03:00", "2024-01-01T01:00:00+00:00"},
      {"2024-01-01T10:00+01:02:03", "2024-01-01T08:57:57+00:00"},
      {"2024-01-01T10:00+01:00:00.5", "2024-01-01T08:59:59.500000+00:00"},
      {"2024-01-01T10:00+010203", "2024-01-01T08:57:57+00:00"},
      {"2024-01-01T10:00+23:59", "2023-12-31T10:01:00+00:00"},
      {"2024-01-01T10:00:00.5+01:00", "2024-01-01T09:00:00.500000+00:00"},
      // Every "Z" becomes "+00:00" first, so a date followed by Z reads as midnight.
      {"2024-01-01Z", "2024-01-01T00:00:00+00:00"},
      // Week dates: week 1 holds January 4; the day defaults to Monday.
      {"2024-W01-1", "2024-01-01T00:00:00+00:00"},
      {"2024-W01", "2024-01-01T00:00:00+00:00"},
      {"2024W01", "2024-01-01T00:00:00+00:00"},
      {"2024W017", "2024-01-07T00:00:00+00:00"},
      {"2021-W01-1", "2021-01-04T00:00:00+00:00"},
      {"2020-W01-1", "2019-12-30T00:00:00+00:00"},
      {"2020-W53-7", "2021-01-03T00:00:00+00:00"},
      {"2015-W53-5", "2016-01-01T00:00:00+00:00"},
      {"9999-W52-5", "9999-12-31T00:00:00+00:00"},
      {"2024-W01-3T12:30Z", "2024-01-03T12:30:00+00:00"},
      {"2024-W01T12:30", "2024-01-01T12:30:00+00:00"},
      {"2024W011T12", "2024-01-01T12:00:00+00:00"},
      // After YYYY-Www a hyphen followed by two digits is the separator before a time.
      {"2024-W01-10:30", "2024-01-01T10:30:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto micros = dates::parse_instant(c.text);
    // Ends the whole test at the first refused text, because the next line needs the value.
    ASSERT_TRUE(micros.has_value());
    // Comparing through format_instant keeps the table readable, but a mistake in the formatter
    // would show up here as well.
    EXPECT_EQ(dates::format_instant(*micros), c.utc);
  }
}

TEST(ParseInstant, RefusesWhatIsNotAFullDateOrDateTime) {
  // Several entries sit next to an accepted one. 1900 is no leap year while 2000 is, as a century
  // must divide by 400. 2024 has 52 weeks, so its W53 is refused, while 2020 has 53. "9999-W52-6"
  // would be January 1 of year 10000, past the range. "2024-W011" and "2024W01-1" mix the forms
  // with and without hyphens. "ZZ" turns into two offsets in a row, and a date with a separator
  // but no time after it is incomplete.
  const std::vector<std::string> cases = {
      "",
      "2024",
      "2024-01",
      "202401",
      "2024-001",
      "2024001",
      "2024-W1",
      "2024-13-01",
      "2024-00-10",
      "2024-01-00",
      "2024-01-32",
      "2024-04-31",
      "2023-02-29",
      "1900-02-29",
      "0000-01-01",
      "0000-W01-1",
      "24-01-01",
      "2024-1-01",
      "2024-01-1",
      "2024/01/01",
      "2024-0101",
      "202401-01",
      "+2024-01-01",
      "2024-01-01T",
      "2024-01-01x",
      "2024-01-01T25:00",
      "2024-01-01T24:00",
      "2024-01-01T24:00:00",
      "2024-01-01T10:60",
      "2024-01-01T10:00:60",
      "2024-01-01T10:00:61",
      "2024-01-01T1",
      "2024-01-01T10:0",
      "2024-01-01T10:00:0",
      "2024-01-01T100",
      "2024-01-01T10:0000",
      "2024-01-01T1000:00",
      // Fractional hours and minutes.
      "2024-01-01T10.5",
      "2024-01-01T10,5",
      "2024-01-01T10:30.5",
      "2024-01-01T1030.5",
      // Fractions need at least one digit, and digits only.
      "2024-01-01T10:00:00.",
      "2024-01-01T10:00:00.1234567x",
      "2024-01-01T10:00:00.5x",
      // Offsets of a day or more, malformed or out of range.
      "2024-01-01T10:00+24:00",
      "2024-01-01T10:00-24:00",
      "2024-01-01T10:00+99:00",
      "2024-01-01T10:00+05:60",
      "2024-01-01T10:00+",
      "2024-01-01T10:00+5",
      "2024-01-01T10:00+053",
      "2024-01-01T10:00+05:3",
      "2024-01-01T10:00+05:30.5",
      "2024-01-01T10:00+05:00+01:00",
      "2024-01-01T+05:00",
      "2024-01-01T10:00z",
      "2024-01-01T10:00ZZ",
      "2024-01-01T10:00 UTC",
      // Trailing garbage.
      "2024-01-01T10:00:00Zjunk",
      "2024-01-01T10:00:00 ",
      "2024-01-01T10:00:00\n",
      "2024-01-01 ",
      // Week dates out of range or inconsistent.
      "2024-W00-1",
      "2024-W53-1",
      "2021-W53-1",
      "2024-W01-0",
      "2024-W01-8",
      "2024-W011",
      "2024W01-1",
      "9999-W52-6",
      // Non-ASCII digits are not digits.
      "\xDB\xB2\xDB\xB0\xDB\xB2\xDB\xB4-01-01",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Refusal is an empty optional, not an exception; a throw would fail the test.
    EXPECT_FALSE(dates::parse_instant(text).has_value());
  }
}

TEST(FormatInstant, WritesTheSystemTimestampForm) {
  struct Case {
    std::int64_t micros;
    std::string text;
  };
  // Negative counts need division that rounds down: -1 belongs to second -1 with a fraction of
  // 999,999, whereas rounding toward zero would give second 0 and a negative fraction.
  // -86,400,000,000 is exactly one day before the epoch and must show no fraction. The February 28
  // entry ends one second before a leap day.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1, "1970-01-01T00:00:00.000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
      {-86'400'000'000, "1969-12-31T00:00:00+00:00"},
      {1'704'103'200'000'000, "2024-01-01T10:00:00+00:00"},
      {1'704'103'200'500'000, "2024-01-01T10:00:00.500000+00:00"},
      {1'709'164'799'000'000, "2024-02-28T23:59:59+00:00"},
      {-62'135'596'800'000'000, "0001-01-01T00:00:00+00:00"},
      {253'402'300'799'999'999, "9999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dates::format_instant(c.micros), c.text);
    // Parsing the written text must give back the exact count, so the form loses nothing down to
    // the microsecond.
    EXPECT_EQ(dates::parse_instant(c.text), c.micros);
  }
}

}  // namespace
