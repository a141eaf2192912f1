// UTC timestamps of the metadata records: an instant with nanosecond
// resolution, its RFC 3339 text as written ("2024-05-01T12:00:00.250Z") and
// the relaxed RFC 3339 form accepted when reading (any offset, "t" or a blank
// between date and time, white space between components).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zorbel {

struct UtcTimestamp {
  int64_t seconds = 0;   // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;    // 0 .. 999'999'999

  // The current time of the system clock.
  static UtcTimestamp now();
  // An instant from a calendar date and a time of day in UTC. The fields are
  // not checked beyond what the arithmetic needs; callers pass valid values.
  static UtcTimestamp from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                 unsigned minute, unsigned second, uint32_t nanos = 0);

  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// Appends the RFC 3339 text of `t` in UTC, without quotes: the year in four
// digits (or a sign and at least four digits outside 0..9999), the fraction
// with 0, 3, 6 or 9 digits as the nanoseconds allow, then "Z".
void append_timestamp_text(std::string& out, UtcTimestamp t);
std::string timestamp_text(UtcTimestamp t);

// Why a timestamp text was refused; `timestamp_parse_message` gives the text.
enum class TimestampParseError : uint8_t {
  OutOfRange,      // "input is out of range"
  Impossible,      // "no possible date and time matching input"
  NotEnough,       // "input is not enough for unique date and time"
  Invalid,         // "input contains invalid characters"
  TooShort,        // "premature end of input"
  TooLong,         // "trailing input"
  BadFormat,       // "bad or unsupported format string"
};
const char* timestamp_parse_message(TimestampParseError e);

// Parses a relaxed RFC 3339 date and time with an offset and converts it to
// UTC. A leap second (second 60) is read as the first instant of the
// following second.
Result<UtcTimestamp, TimestampParseError> parse_timestamp_text(std::string_view text);

}  // namespace zorbel
