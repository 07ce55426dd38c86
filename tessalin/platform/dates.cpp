#include "tessalin/platform/dates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tessalin/platform/text.hpp"

namespace tessalin::platform::dates {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` ASCII digits at `pos`.
bool _digits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  if (s.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!_is_digit(s[pos + i])) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return true;
}

// Where the date ends. A date is 7, 8 or 10 characters long, and which one can only be told from
// the characters that follow: "2024-W01-1" is a day of week 1, while in "2024-W01-10:00" the
// second hyphen is the separator before a time.
std::size_t _date_length(std::string_view s) {
  if (s.size() == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (s.size() > 8 && s[8] == '-') return s.size() > 10 && _is_digit(s[10]) ? 8 : 10;
    return 8;
  }
  if (s[4] == 'W') {
    std::size_t end = 7;
    while (end < s.size() && _is_digit(s[end])) ++end;
    if (end < 9) return end;
    return end % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// Days since 1970-01-01 of a calendar or week date that fills `s` exactly.
std::optional<std::int64_t> _date(std::string_view s) {
  std::size_t pos = 0;
  int year = 0;
  if (!_digits(s, pos, 4, year) || year < 1) return std::nullopt;
  const bool extended = pos < s.size() && s[pos] == '-';
  if (extended) ++pos;
  chr::sys_days day;
  if (pos < s.size() && s[pos] == 'W') {
    ++pos;
    int week = 0;
    int weekday = 1;
    if (!_digits(s, pos, 2, week)) return std::nullopt;
    if (pos < s.size()) {
      if (extended && s[pos++] != '-') return std::nullopt;
      if (!_digits(s, pos, 1, weekday)) return std::nullopt;
    }
    // Week 1 is the week holding January 4; a year has 53 weeks when December 28 is in week 53.
    const chr::sys_days jan4 = chr::year{year} / chr::January / 4;
    const chr::sys_days monday = jan4 - (chr::weekday{jan4} - chr::Monday);
    const chr::sys_days dec28 = chr::year{year} / chr::December / 28;
    const int weeks = static_cast<int>((dec28 - monday).count() / 7 + 1);
    if (week < 1 || week > weeks || weekday < 1 || weekday > 7) return std::nullopt;
    day = monday + chr::days{(week - 1) * 7 + weekday - 1};
    const int actual_year = static_cast<int>(chr::year_month_day{day}.year());
    if (actual_year < 1 || actual_year > 9999) return std::nullopt;
  } else {
    int month = 0;
    int day_of_month = 0;
    if (!_digits(s, pos, 2, month)) return std::nullopt;
    if (extended && (pos >= s.size() || s[pos++] != '-')) return std::nullopt;
    if (!_digits(s, pos, 2, day_of_month)) return std::nullopt;
    const chr::year_month_day date{chr::year{year}, chr::month(static_cast<unsigned>(month)),
                                   chr::day(static_cast<unsigned>(day_of_month))};
    if (!date.ok()) return std::nullopt;
    day = date;
  }
  if (pos != s.size()) return std::nullopt;
  return day.time_since_epoch().count();
}

// HH, HH:MM, HH:MM:SS[.f] or HHMM, HHMMSS[.f], filling `s` exactly, as microseconds. Fractions
// belong to seconds only, so "10.5" and "10:30.5" are refused.
std::optional<std::int64_t> _clock(std::string_view s) {
  std::size_t pos = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int fraction = 0;
  if (!_digits(s, pos, 2, hour)) return std::nullopt;
  if (pos < s.size()) {
    const bool extended = s[pos] == ':';
    if (extended) ++pos;
    if (!_digits(s, pos, 2, minute)) return std::nullopt;
    if (pos < s.size()) {
      if (extended && s[pos++] != ':') return std::nullopt;
      if (!_digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size()) {
        if (s[pos] != '.' && s[pos] != ',') return std::nullopt;
        const std::size_t count = s.size() - ++pos;
        // Digits past the sixth (as in seven-digit timestamps) are dropped, not refused.
        const std::size_t kept = count < 6 ? count : 6;
        if (count < 1 || !_digits(s, pos, kept, fraction)) return std::nullopt;
        for (; pos < s.size(); ++pos)
          if (!_is_digit(s[pos])) return std::nullopt;
        for (std::size_t i = kept; i < 6; ++i) fraction *= 10;
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return (hour * 3600 + minute * 60 + second) * MICROS_PER_SECOND + fraction;
}

// A time of day with an optional offset, as microseconds after midnight UTC of the same date.
std::optional<std::int64_t> _time(std::string_view s) {
  const std::size_t sign = s.find_first_of("+-");
  const auto clock = _clock(s.substr(0, sign));
  if (!clock) return std::nullopt;
  if (sign == std::string_view::npos) return clock;
  const auto offset = _clock(s.substr(sign + 1));
  if (!offset) return std::nullopt;
  return s[sign] == '-' ? *clock + *offset : *clock - *offset;
}

}  // namespace

std::optional<std::int64_t> parse_instant(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s += c;
    }
  }
  if (s.size() < 7) return std::nullopt;
  const std::size_t date_end = std::min(_date_length(s), s.size());
  const auto days = _date(std::string_view(s).substr(0, date_end));
  if (!days) return std::nullopt;
  std::int64_t micros = *days * MICROS_PER_DAY;
  if (date_end < s.size()) {
    // The separator is one character, which may take several bytes.
    std::size_t pos = date_end;
    text::next_code_point(s, pos);
    const auto time = _time(std::string_view(s).substr(pos));
    if (!time) return std::nullopt;
    micros += *time;
  }
  return micros;
}

std::string format_instant(std::int64_t micros) {
  std::int64_t days = micros / MICROS_PER_DAY;
  std::int64_t rest = micros % MICROS_PER_DAY;
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    --days;
  }
  const chr::year_month_day date{chr::sys_days{chr::days{days}}};
  const std::int64_t seconds = rest / MICROS_PER_SECOND;
  const std::int64_t fraction = rest % MICROS_PER_SECOND;
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()), static_cast<int>(seconds / 3600),
                             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  if (fraction != 0) {
    length +=
        std::snprintf(buffer + length, sizeof buffer - length, ".%06d", static_cast<int>(fraction));
  }
  return std::string(buffer, length) + "+00:00";
}

}  // namespace tessalin::platform::dates
