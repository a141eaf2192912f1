/*
 * Turns UUID text into sixteen bytes, or into a message saying why it cannot. The length of the
 * text selects the form to try, the punctuation of that form is checked, and the digit reader then
 * fills the bytes. Only when this fails is the text walked a second time to find the reason, so
 * well-formed input never pays for building a message.
 */
#include "python/node_id_text.h"

#include <algorithm>

namespace zorbel::py {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `text`, skipping hyphens at the given offsets.
bool read_digits(std::string_view text, UuidBytes& out) {
  size_t nibble = 0;
  for (char c : text) {
    // Hyphens are dropped wherever they stand, so their places have to be checked before, by
    // hyphenated_shape.
    if (c == '-') continue;
    int v = hex_value(c);
    // The count is of digits, not characters: a 33rd digit is refused before it could be written
    // past out[15].
    if (v < 0 || nibble >= 32) return false;
    // The first digit of a pair sets the whole byte and the second is merged into its low half:
    // "a7" gives 0xa0, then 0xa7.
    if (nibble % 2 == 0) {
      out[nibble / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[nibble / 2] |= static_cast<uint8_t>(v);
    }
    ++nibble;
  }
  return nibble == 32;
}

bool hyphenated_shape(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot != (s[i] == '-')) return false;
  }
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

// Why `text` is no UUID; positions count from the start of the whole text.
std::string failure_reason(std::string_view text) {
  std::string_view inner = text;
  size_t offset = 0;
  bool decorated = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    decorated = true;
  } else if (text.starts_with("urn:uuid:")) {
    inner = text.substr(9);
    offset = 9;
    decorated = true;
  }
  // A bad character is reported ahead of any wrong length. Positions are in bytes and start at 1:
  // in "{g}" the g has i 0 and offset 1, which gives 2.
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '-' || hex_value(c) >= 0) continue;
    size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), inner.size() - i);
    return "invalid character: found `" + std::string(inner.substr(i, len)) + "` at " +
           std::to_string(offset + i + 1);
  }
  size_t hyphens = static_cast<size_t>(std::count(inner.begin(), inner.end(), '-'));
  if (hyphens == 0 && !decorated) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(text.size());
  }
  if (hyphens != 4) {
    return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  }
  static constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  size_t group = 0, start = 0;
  // The step past the last character closes the last group. Exactly four hyphens are left at this
  // point, so group stays within 0 to 4.
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || inner[i] == '-') {
      size_t len = i - start;
      if (len != kGroupLengths[group]) {
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(len);
      }
      ++group;
      start = i + 1;
    }
  }
  // Every well-formed text parses; this is reached only for a simple form
  // inside braces or after the prefix, which has one group.
  return "invalid group count: expected 5, found 1";
}

}  // namespace

Result<UuidBytes, std::string> parse_uuid_text(std::string_view text) {
  UuidBytes out{};
  bool ok = false;
  // The lengths tell the forms apart: 38 is the 36 of the hyphenated form plus two braces, 45 is
  // 36 plus the nine characters of the prefix.
  switch (text.size()) {
    case 32:
      ok = std::none_of(text.begin(), text.end(), [](char c) { return c == '-'; }) &&
           read_digits(text, out);
      break;
    case 36:
      ok = hyphenated_shape(text) && read_digits(text, out);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && hyphenated_shape(text.substr(1, 36)) &&
           read_digits(text.substr(1, 36), out);
      break;
    case 45:
      ok = text.starts_with("urn:uuid:") && hyphenated_shape(text.substr(9)) &&
           read_digits(text.substr(9), out);
      break;
    default:
      break;
  }
  if (ok) return out;
  return Err(failure_reason(text));
}

}  // namespace zorbel::py
