#pragma once
// ISO 8601 dates and date-times as the store reads them (evidence dates, date filters), turned into
// one instant on the UTC time line, and the system timestamp form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalin::platform::dates {

// Microseconds since 1970-01-01T00:00:00 UTC of an ISO 8601 date or date-time; nullopt when the
// text is not one. Every "Z" is first replaced by "+00:00". Accepted: a calendar date
// (YYYY-MM-DD, YYYYMMDD) or a week date (YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD), optionally
// followed by one separator character (any one character, normally "T" or a space) and a time
// HH, HH:MM, HH:MM:SS, HH:MM:SS.ffffff (1 to 6 digits, "." or ","), or the basic HHMM, HHMMSS,
// HHMMSS.ffffff; the time may end in a UTC offset +HH, +HH:MM, +HHMM, +HH:MM:SS[.ffffff] (or "-").
// A date alone is midnight; a time without offset is UTC. Refused: reduced precision (YYYY,
// YYYY-MM), ordinal dates, fractional hours or minutes, hour 24, fields out of range, offsets of a
// day or more, years outside 1..9999, anything trailing. The caller applies any length limit.
std::optional<std::int64_t> parse_instant(std::string_view text);

// The system timestamp form: YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the point and fraction left out
// when the microseconds are zero.
std::string format_instant(std::int64_t micros);

}  // namespace tessalin::platform::dates
