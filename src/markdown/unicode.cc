/*
 * Provides the UTF-8 and character primitives on which slugs, trimming and text repair rest.
 * decode_utf8 is the common reader: it moves a position forward by at least one byte, so the loops
 * built on it end even on ill-formed input. append_utf8 is the matching writer, and append_lower
 * sends its non-ASCII results through it after looking in two constant tables.
 */
#include "markdown/unicode.h"

#include <algorithm>
#include <cstdint>

namespace zorbel::markdown {
namespace {

// Maps first, first + stride and so on up to last by adding delta. With first 0x100, stride 2 and
// delta 1, a run reaching 0x102 turns it into 0x103 and leaves 0x101 alone. Runs must be sorted by
// first and must not overlap, because append_lower tests just one of them.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  int32_t stride;
};

struct LowerMulti {
  char32_t from;
  char32_t to[3];
  int count;
};

#include "markdown/lowercase_table.inc"

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Length and the valid range of the second byte (Unicode table 3-7).
  size_t len = 0;
  // The narrowed ranges below keep out overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4).
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacementChar;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < len; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return kReplacementChar;
    }
    const uint8_t b = byte(i);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      // The offending byte is not consumed, since it may start the next character: E2 82 41
      // decodes as U+FFFD and then 'A'.
      pos = i;
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    // A genuine U+FFFD decodes to the same value as an error, so its bytes are compared. Length
    // alone would not do, as a broken four-byte sequence can also span three bytes.
    if (c == kReplacementChar && !(pos - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, c);
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // Characters that expand to several are looked up first, so an entry here takes precedence over
  // a run covering the same code point.
  for (const LowerMulti& m : kLowerMulti) {
    if (m.from == c) {
      for (int i = 0; i < m.count; ++i) append_utf8(out, m.to[i]);
      return;
    }
  }
  // The last run whose first code point is not above c.
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it != std::begin(kLowerRuns)) {
    const LowerRun& r = *(it - 1);
    if (c <= r.last && (c - r.first) % static_cast<char32_t>(r.stride) == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(c) + r.delta));
      return;
    }
  }
  append_utf8(out, c);
}

std::string_view trim_white_space_end(std::string_view s) {
  // keep is the end of the last character that is not white space; it stays 0 for blank text,
  // which gives an empty view.
  size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    const char32_t c = decode_utf8(s, pos);
    if (!is_white_space(c)) keep = pos;
  }
  return s.substr(0, keep);
}

std::string_view trim_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // next probes ahead, so pos never passes the first character to keep.
    size_t next = pos;
    if (!is_white_space(decode_utf8(s, next))) break;
    pos = next;
  }
  return trim_white_space_end(s.substr(pos));
}

}  // namespace zorbel::markdown
