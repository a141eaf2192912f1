#include "query/exec/eval/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/utf8.h"
#include "query/exec/eval/unicode_tables.h"

namespace zorbel {
namespace {

using namespace unicode_tables;

// One decoded code point and its length in bytes; a byte that does not start
// a well-formed sequence decodes as itself (cp = none, len 1).
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t len = 1;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

bool in_ranges(const CodeRange* ranges, std::size_t n, char32_t cp) {
  const CodeRange* end = ranges + n;
  const CodeRange* it = std::upper_bound(ranges, end, cp,
                                         [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

// Appends the mapping of cp from the run and special tables; true when cp
// has one.
bool append_mapped(std::string& out, char32_t cp, const CaseRun* runs, std::size_t run_count,
                   const CaseSpecial* special, std::size_t special_count) {
  const CaseSpecial* send = special + special_count;
  const CaseSpecial* sp = std::lower_bound(special, send, cp,
                                           [](const CaseSpecial& s, char32_t c) { return s.cp < c; });
  if (sp != send && sp->cp == cp) {
    out += sp->utf8;
    return true;
  }
  const CaseRun* rend = runs + run_count;
  const CaseRun* it =
      std::upper_bound(runs, rend, cp, [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (it == runs) return false;
  const CaseRun& r = *(it - 1);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return false;
  append_utf8(out, static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta));
  return true;
}

constexpr char32_t kCapitalSigma = 0x03A3;

// Whether the capital sigma at [i, i + 2) ends a word: a cased letter comes
// before it and none after it, case-ignorable characters skipped.
bool is_final_sigma(std::string_view s, std::size_t i) {
  // Backwards: step to the start of each previous code point.
  bool cased_before = false;
  std::size_t k = i;
  while (k > 0) {
    std::size_t start = k - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && k - start < 4) --start;
    Decoded d = decode_at(s, start);
    if (!d.cp || start + d.len != k) break;
    if (in_ranges(k_case_ignorable, k_case_ignorable_count, *d.cp)) {
      k = start;
      continue;
    }
    cased_before = in_ranges(k_cased, k_cased_count, *d.cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = i + 2; j < s.size();) {
    Decoded d = decode_at(s, j);
    if (!d.cp) return true;
    if (in_ranges(k_case_ignorable, k_case_ignorable_count, *d.cp)) {
      j += d.len;
      continue;
    }
    return !in_ranges(k_cased, k_cased_count, *d.cp);
  }
  return true;
}

// The ASCII case change of one byte below 0x80: the letters `first` to
// `first` + 25 move by 32, every other byte is kept.
char ascii_case(char c, char first) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u ^ (static_cast<unsigned>(static_cast<unsigned char>(u - first) < 26) << 5));
}

// Appends the mapping of `s` to `out`. Runs of ASCII bytes map in place;
// only the other characters are decoded and looked up.
template <typename Special>
void map_text(std::string& out, std::string_view s, bool lower, Special&& special) {
  const char first = lower ? 'A' : 'a';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      const std::size_t at = out.size();
      out.resize(at + (j - i));
      char* to = out.data() + at;
      for (std::size_t k = i; k < j; ++k) to[k - i] = ascii_case(s[k], first);
      i = j;
      if (i == s.size()) break;
    }
    Decoded d = decode_at(s, i);
    if (!d.cp) {
      out += s[i];
      i += 1;
      continue;
    }
    char32_t cp = *d.cp;
    if (!special(out, s, i, cp)) {
      bool mapped = lower ? append_mapped(out, cp, k_lower_runs, k_lower_run_count, k_lower_special,
                                          k_lower_special_count)
                          : append_mapped(out, cp, k_upper_runs, k_upper_run_count, k_upper_special,
                                          k_upper_special_count);
      if (!mapped) out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  map_text(out, text, true, [](std::string& to, std::string_view s, std::size_t i, char32_t cp) {
    if (cp != kCapitalSigma || !is_final_sigma(s, i)) return false;
    append_utf8(to, 0x03C2);
    return true;
  });
}

void append_upper(std::string& out, std::string_view text) {
  map_text(out, text, false, [](std::string&, std::string_view, std::size_t, char32_t) { return false; });
}

std::string unicode_to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(out, text);
  return out;
}

std::string unicode_to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_upper(out, text);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!d.cp || !is_white_space(*d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    Decoded d = decode_at(text, start);
    if (!d.cp || start + d.len != end || !is_white_space(*d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view text) {
  // Counts the continuation bytes (10xxxxxx) eight at a time: bit 7 set
  // and bit 6 clear. Each byte's count is added in its own byte of a word
  // for up to 255 words, then the bytes are summed.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  constexpr std::size_t kRounds = 255;
  std::size_t continuations = 0;
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    uint64_t lanes = 0;
    for (std::size_t round = 0; round < kRounds && i + 8 <= text.size(); ++round, i += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      lanes += (w & ~(w << 1) & kHigh) >> 7;
    }
    // Four sums of two bytes (each at most 510), then their total (at most
    // 2040) in the top 16 bits.
    const uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    continuations += static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < text.size(); ++i) continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return text.size() - continuations;
}

}  // namespace zorbel
