/*
 * Checks, repairs and produces UTF-8 text. utf8_error and utf8_lossy walk the bytes the same way
 * and both take their rules for multi-byte sequences from sequence_shape, so they agree on what is
 * well-formed. The first stops at the first bad sequence, while the second puts U+FFFD in its
 * place through append_utf8 and goes on.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace zorbel {
namespace {

// For a lead byte of a multi-byte sequence: the sequence length and the
// allowed range of its second byte (which rules out overlong forms,
// surrogates and code points above U+10FFFF). False for any other byte.
bool sequence_shape(uint8_t c, size_t& len, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only spell values that fit one byte: C1 BF would
  // be 0x7F.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  // Bytes are gathered eight at a time with memcpy, since p need not be aligned. Host byte order
  // does not matter, because the mask tests the top bit of every byte alike.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<uint8_t>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0, hi = 0;
    if (!sequence_shape(c, len, lo, hi)) {
      return "invalid UTF-8 byte 0x" + std::string(1, "0123456789abcdef"[c >> 4]) +
             "0123456789abcdef"[c & 15] + " at offset " + std::to_string(i);
    }
    // This must come before any read of p[i + 1]. A cut-off sequence is therefore reported as
    // incomplete even if a byte that is present would not fit.
    if (i + len > n) return "incomplete UTF-8 sequence at offset " + std::to_string(i);
    if (p[i + 1] < lo || p[i + 1] > hi) return "invalid UTF-8 sequence at offset " + std::to_string(i);
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return "invalid UTF-8 sequence at offset " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0, hi = 0;
    if (!sequence_shape(c, len, lo, hi)) len = 0;
    // Take the longest valid prefix of the sequence; stop before the first
    // byte that does not continue it.
    size_t k = 1;
    // k counts the bytes accepted so far, lead byte included. For E2 82 41 it stops at 2, so E2 82
    // becomes one U+FFFD and 41 is read afresh as "A".
    while (len != 0 && k < len && i + k < n) {
      const uint8_t b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) break;
      ++k;
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    // k is at least 1, so the loop advances even past a stray byte.
    i += k;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zorbel
