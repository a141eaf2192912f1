// UTF-8 validation and encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorbel {

// Nothing when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); otherwise a description of the first bad byte.
std::optional<std::string> utf8_error(std::string_view s);

// Whether every byte of `s` is below 0x80.
bool is_ascii(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return is_ascii(s) || !utf8_error(s).has_value(); }

// `s` with every ill-formed sequence (each maximal prefix of a valid
// sequence, or a single stray byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zorbel
