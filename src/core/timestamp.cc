/*
 * Converts between UTC timestamps, held as seconds since 1970 plus nanoseconds, and their calendar
 * text. Two inverse day-count functions carry the calendar arithmetic: one serves the parser and
 * the construction from fields, the other the formatter. The parser's scanners share a string view
 * that each shortens from the front, so they must run in the order of the text. The parser accepts
 * more spellings than the formatter writes, among them extra white space, numeric offsets and a
 * leap second.
 */
#include "core/timestamp.h"

#include <chrono>
#include <limits>

namespace zorbel {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last and cannot shift the months
  // after it. January and February belong to the year before.
  y -= m <= 2;
  // Floors toward negative infinity, where plain division would round toward zero: y = -1 gives
  // era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era always has 146,097 days, and 719,468 days lie between 0000-03-01 and
  // 1970-01-01. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135,080, so
  // 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + static_cast<int64_t>(doe) - 719'468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, also for days before 1970.
constexpr Civil civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const unsigned doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days passed so far in the era before dividing by 365. For day 0, doe is
  // 135,080 and (135,080 - 92 + 3 - 0) / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0. For day 0, doy is 306, so mp is 10, which maps to January, and
  // the year then moves from 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1..12, since it indexes the table directly.
constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The calendar range a parsed date may fall in.
constexpr int64_t kMinYear = -262'144;
constexpr int64_t kMaxYear = 262'143;
// These bounds apply to the final UTC second, after the offset is taken off; the year bounds apply
// to the year as written.
constexpr int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Width is a minimum: shorter numbers are padded with zeros and longer ones are written whole. The
// digits come out lowest first and are then emitted in reverse; the buffer exceeds the 20 digits a
// 64-bit value can need.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// ---- parsing ---------------------------------------------------------------

using PE = TimestampParseError;

template <typename T>
using PR = Result<T, PE>;

// Length of the white-space character at the front of `s`, 0 if there is none.
// White space is the Unicode White_Space set.
size_t whitespace_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 < 0x80) return 0;
  uint32_t cp;
  size_t len;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else {
    return 0;  // no white space is encoded in four bytes
  }
  // A sequence cut off by the end of the text is not white space, and this check keeps the loop
  // below inside the view.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  const bool ws = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                  cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return ws ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  for (size_t n; (n = whitespace_len(s)) != 0;) s.remove_prefix(n);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min..max ASCII digits from the front of `s`.
PR<int64_t> scan_number(std::string_view& s, size_t min, size_t max) {
  // Too little text is reported as TooShort before any character is looked at. On an error the
  // view stays unchanged.
  if (s.size() < min) return Err(PE::TooShort);
  int64_t n = 0;
  size_t i = 0;
  for (; i < max && i < s.size(); ++i) {
    const char c = s[i];
    if (!is_digit(c)) {
      if (i < min) return Err(PE::Invalid);
      break;
    }
    // Tests before multiplying, so that n * 10 plus the digit cannot overflow the signed type.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return Err(PE::OutOfRange);
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return n;
}

// Consumes the character only on a match, and tells text that has ended from text that differs.
Status<PE> expect_literal(std::string_view& s, char c) {
  if (s.empty()) return Err(PE::TooShort);
  if (s[0] != c) return Err(PE::Invalid);
  s.remove_prefix(1);
  return Ok();
}

// A two-digit-wide unsigned field, preceded by optional white space.
PR<int64_t> scan_field(std::string_view& s, int64_t lo, int64_t hi) {
  s = trim_start(s);
  ZORBEL_ASSIGN_OR_RETURN(int64_t v, scan_number(s, 1, 2));
  if (v < lo || v > hi) return Err(PE::OutOfRange);
  return v;
}

// A field, then white space, then the separator `sep`.
PR<int64_t> scan_field_then(std::string_view& s, int64_t lo, int64_t hi, char sep) {
  ZORBEL_ASSIGN_OR_RETURN(int64_t v, scan_field(s, lo, hi));
  s = trim_start(s);
  ZORBEL_TRY(expect_literal(s, sep));
  return v;
}

PR<int64_t> scan_year(std::string_view& s) {
  s = trim_start(s);
  int64_t v;
  // Only a signed year may run past four digits. Without a sign the scan stops after four, so in
  // "12024-01-01" the "4" is left where "-" is expected and the parse fails as Invalid.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    ZORBEL_ASSIGN_OR_RETURN(v, scan_number(s, 1, std::numeric_limits<size_t>::max()));
    // Cannot overflow, because scan_number returns a non-negative value.
    if (negative) v = -v;
  } else {
    ZORBEL_ASSIGN_OR_RETURN(v, scan_number(s, 1, 4));
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Err(PE::OutOfRange);
  }
  return v;
}

// The fraction after ".": at least one digit; digits past the ninth are skipped.
PR<int64_t> scan_nanos(std::string_view& s) {
  const size_t before = s.size();
  ZORBEL_ASSIGN_OR_RETURN(int64_t v, scan_number(s, 1, 9));
  static constexpr int64_t kScale[10] = {0,       100'000'000, 10'000'000, 1'000'000, 100'000,
                                         10'000,  1'000,       100,        10,        1};
  // The number of digits consumed picks the scale to nanoseconds: ".25" reads 25 from two digits,
  // and 25 * 10,000,000 is 250,000,000.
  v *= kScale[before - s.size()];
  while (!s.empty() && is_digit(s[0])) s.remove_prefix(1);
  return v;
}

// "Z", "z", or a sign with two-digit hours and minutes; ':' or white space may
// stand between hours and minutes. Returns the offset east of UTC in seconds.
PR<int64_t> scan_offset(std::string_view& s) {
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
    return int64_t{0};
  }
  if (s.empty()) return Err(PE::TooShort);
  bool negative;
  if (s[0] == '+') {
    negative = false;
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
    negative = true;
    s.remove_prefix(3);
  } else {
    return Err(PE::Invalid);
  }
  if (s.size() < 2) return Err(PE::TooShort);
  // The hours need exactly two digits, so "+5:30" is Invalid while "+05:30" gives 19,800 seconds.
  if (!is_digit(s[0]) || !is_digit(s[1])) return Err(PE::Invalid);
  const int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  // Skips any run of colons and white space, including none, so "+0530" and "+05 : 30" read alike.
  for (;;) {
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
    } else if (size_t n = whitespace_len(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  if (s.size() < 2) return Err(PE::TooShort);
  int64_t minutes;
  if (s[0] >= '0' && s[0] <= '5' && is_digit(s[1])) {
    // Minutes of 60 to 99 are well-formed but OutOfRange; anything else that is not two digits is
    // Invalid.
    minutes = (s[0] - '0') * 10 + (s[1] - '0');
  } else if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) {
    return Err(PE::OutOfRange);
  } else {
    return Err(PE::Invalid);
  }
  s.remove_prefix(2);
  const int64_t seconds = hours * 3600 + minutes * 60;
  // Two digits allow hours up to 99, so the whole offset is limited here to less than one day:
  // "+23:59" passes and "+24:00" does not.
  if (seconds >= kSecondsPerDay) return Err(PE::OutOfRange);
  return negative ? -seconds : seconds;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

UtcTimestamp UtcTimestamp::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 is moved to a non-negative fraction: -1 ns
  // becomes second -1 with 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(rem)};
}

// Does not check its fields; the caller passes a real date with the month in 1..12. A second of 60
// simply runs into the next minute.
UtcTimestamp UtcTimestamp::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                      unsigned minute, unsigned second, uint32_t nanos) {
  return {days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second,
          nanos};
}

void append_timestamp_text(std::string& out, UtcTimestamp t) {
  int64_t days = t.seconds / kSecondsPerDay;
  int64_t secs = t.seconds % kSecondsPerDay;
  // Keeps the time of day in 0..86,399 before 1970: second -1 becomes day -1 and 86,399, written
  // as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    // Years outside 0..9999 carry a sign, which scan_year needs in order to read more than four
    // digits.
    out.push_back(c.year < 0 ? '-' : '+');
    const uint64_t mag = c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
    append_digits(out, mag, 4);
  }
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<uint64_t>(secs / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(secs / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(secs % 60), 2);
  const uint32_t ns = t.nanos;
  // Writes the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for zero:
  // 250,000,000 gives ".250" and 1,500 gives ".000001500". Nanos must stay below one billion to
  // fit the nine places.
  if (ns != 0) {
    out.push_back('.');
    if (ns % 1'000'000 == 0) {
      append_digits(out, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      append_digits(out, ns / 1'000, 6);
    } else {
      append_digits(out, ns, 9);
    }
  }
  out.push_back('Z');
}

std::string timestamp_text(UtcTimestamp t) {
  std::string out;
  append_timestamp_text(out, t);
  return out;
}

const char* timestamp_parse_message(TimestampParseError e) {
  switch (e) {
    case PE::OutOfRange: return "input is out of range";
    case PE::Impossible: return "no possible date and time matching input";
    case PE::NotEnough: return "input is not enough for unique date and time";
    case PE::Invalid: return "input contains invalid characters";
    case PE::TooShort: return "premature end of input";
    case PE::TooLong: return "trailing input";
    case PE::BadFormat: return "bad or unsupported format string";
  }
  return "";
}

Result<UtcTimestamp, TimestampParseError> parse_timestamp_text(std::string_view s) {
  // Date: year, month and day separated by "-".
  ZORBEL_ASSIGN_OR_RETURN(const int64_t year, scan_year(s));
  s = trim_start(s);
  ZORBEL_TRY(expect_literal(s, '-'));
  ZORBEL_ASSIGN_OR_RETURN(const int64_t month, scan_field_then(s, 1, 12, '-'));
  ZORBEL_ASSIGN_OR_RETURN(const int64_t day, scan_field(s, 1, 31));

  if (s.empty()) return Err(PE::TooShort);
  // White space is not trimmed before this test, because a space is itself a valid separator.
  // Further white space after it is skipped by the hour scan.
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return Err(PE::Invalid);
  s.remove_prefix(1);

  // Time: hours, minutes and seconds separated by ":", an optional fraction.
  ZORBEL_ASSIGN_OR_RETURN(const int64_t hour, scan_field_then(s, 0, 23, ':'));
  ZORBEL_ASSIGN_OR_RETURN(const int64_t minute, scan_field_then(s, 0, 59, ':'));
  // Admits 60 for a leap second, in any minute.
  ZORBEL_ASSIGN_OR_RETURN(const int64_t second, scan_field(s, 0, 60));
  int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    ZORBEL_ASSIGN_OR_RETURN(nanos, scan_nanos(s));
  }
  s = trim_start(s);

  int64_t offset;
  // Tried before scan_offset, which would reject the "U" as Invalid. Text with neither form fails,
  // as an offset is required.
  if (s.size() >= 3 && ascii_iequal(s.substr(0, 3), "UTC")) {
    s.remove_prefix(3);
    offset = 0;
  } else {
    ZORBEL_ASSIGN_OR_RETURN(offset, scan_offset(s));
  }
  if (!trim_start(s).empty()) return Err(PE::TooLong);

  // The calendar checks come after the whole text is read.
  if (year < kMinYear || year > kMaxYear) return Err(PE::OutOfRange);
  // The day scan only checked 1..31, so 2023-02-29 gets this far and is refused here. The month is
  // already known to be in 1..12, as days_in_month requires.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return Err(PE::OutOfRange);
  }
  // A leap second is carried into the next second.
  const int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                            kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  // The offset counts east of UTC, so it is subtracted: 12:00 at +05:30 is 06:30 UTC.
  const int64_t utc = local - offset;
  // The offset can push a date at the edge of the year range past it, so the result is checked
  // again.
  if (utc < kMinSeconds || utc > kMaxSeconds) return Err(PE::OutOfRange);
  return UtcTimestamp{utc, static_cast<uint32_t>(nanos)};
}

}  // namespace zorbel
