#include "core/compact_json.h"

#include <charconv>
#include <limits>
#include <utility>

#include "core/utf8.h"

namespace zorbel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string's contents from `at` (past its opening quote) when it has no
// escape and no control character and is valid UTF-8, with `at` moved past
// the closing quote.
bool read_string(std::string_view text, size_t& at, std::string_view& out) {
  const size_t begin = at;
  bool wide = false;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    wide |= c >= 0x80;
  }
  if (at == text.size()) return false;
  out = text.substr(begin, at - begin);
  ++at;
  return !wide || is_valid_utf8(out);
}

// A number from `at`, read as JsonReader::parse_number and
// read_property_value_json read it: integers within 64 bits as integers
// (non-negative ones beyond the signed range and -0 as floats), anything
// with a fraction or an exponent as from_chars reads it. False for anything
// else, which the full reader then judges.
bool read_number(std::string_view text, size_t& at, CompactEntry& e) {
  const size_t start = at;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  const size_t digits = at;
  uint64_t significand = 0;
  while (at < text.size() && is_digit(text[at])) {
    significand = significand * 10 + static_cast<uint64_t>(text[at++] - '0');
  }
  const size_t count = at - digits;
  // No digit, a leading zero before more digits, or too many digits to
  // count in 64 bits without overflow.
  if (count == 0 || (text[digits] == '0' && count > 1) || count > 19) return false;
  bool is_float = false;
  // The digits as one integer times a power of ten, while they fit.
  uint64_t mantissa = significand;
  size_t mantissa_digits = count;
  int64_t power = 0;
  bool exact = true;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t frac = at;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      if (mantissa_digits == 19) {
        exact = false;
        continue;
      }
      mantissa = mantissa * 10 + static_cast<uint64_t>(text[at] - '0');
      ++mantissa_digits;
      --power;
    }
    if (at == frac) return false;
    is_float = true;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool minus = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exp = at;
    int64_t exponent = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      if (at - exp < 6) exponent = exponent * 10 + (text[at] - '0');
    }
    if (at == exp) return false;
    if (at - exp >= 6) exact = false;
    power += minus ? -exponent : exponent;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      if (significand > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        e.kind = CompactEntry::Kind::F64;
        e.f = static_cast<double>(significand);
      } else {
        e.kind = CompactEntry::Kind::I64;
        e.i = static_cast<int64_t>(significand);
      }
      return true;
    }
    if (significand == 0) {
      e.kind = CompactEntry::Kind::F64;
      e.f = -0.0;
    } else if (significand <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      e.kind = CompactEntry::Kind::I64;
      e.i = static_cast<int64_t>(0 - significand);
    } else {
      e.kind = CompactEntry::Kind::F64;
      e.f = -static_cast<double>(significand);
    }
    return true;
  }
  e.kind = CompactEntry::Kind::F64;
  // An integer of at most 53 bits times or over a power of ten up to 10^22
  // are both exact doubles, so one rounded operation gives the correctly
  // rounded value, the one from_chars gives.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (exact && mantissa <= (uint64_t{1} << 53) && power >= -22 && power <= 22) {
    const double m = static_cast<double>(mantissa);
    const double v = power < 0 ? m / kPowers[-power] : m * kPowers[power];
    e.f = negative ? -v : v;
    return true;
  }
  const auto res = std::from_chars(text.data() + start, text.data() + at, e.f, std::chars_format::general);
  return res.ec == std::errc() && res.ptr == text.data() + at;
}

// Whether the text from `at` is `key` and a closing quote; `at` is moved
// past the quote when it is.
bool expected_key(std::string_view text, size_t& at, std::string_view key) {
  if (text.size() - at <= key.size() || text[at + key.size()] != '"') return false;
  if (text.compare(at, key.size(), key) != 0) return false;
  at += key.size() + 1;
  return true;
}

// Inserts or replaces one member.
void put(PropertyMap& into, std::string_view key, PropertyValue value) {
  auto it = into.lower_bound(key);
  if (it != into.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    into.emplace_hint(it, std::string(key), std::move(value));
  }
}

// A literal from `at` (true, false or null), with `at` moved past it.
bool read_literal(std::string_view text, size_t& at, CompactEntry& e) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("true") || rest.starts_with("false")) {
    e.kind = CompactEntry::Kind::Bool;
    e.i = rest[0] == 't' ? 1 : 0;
    at += e.i == 1 ? 4 : 5;
    return true;
  }
  if (rest.starts_with("null")) {
    e.kind = CompactEntry::Kind::Null;
    at += 4;
    return true;
  }
  return false;
}

bool kept(const PropertyNames* keep, std::string_view name) { return keep == nullptr || keep->count(name) > 0; }

}  // namespace

PropertyValue CompactEntry::value() const {
  switch (kind) {
    case Kind::I64: return PropertyValue::i64(i);
    case Kind::F64: return PropertyValue::f64(f);
    case Kind::Str: return PropertyValue::str(std::string(text));
    case Kind::Bool: return PropertyValue::boolean(i != 0);
    case Kind::Null: return PropertyValue::null();
  }
  return PropertyValue();
}

std::string_view compact_hint(std::string_view key) {
  for (const char c : key) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return {};
  }
  return key.data() != nullptr ? key : std::string_view("", 0);
}

size_t read_compact_object_prefix(std::string_view text, CompactEntry (&entries)[kCompactEntries], size_t& count,
                                  std::span<const std::string_view> hints) {
  count = 0;
  if (text.size() < 2 || text.front() != '{') return 0;
  size_t at = 1;
  if (text[at] == '}') return at + 1;
  while (true) {
    if (count == kCompactEntries || at >= text.size() || text[at] != '"') return 0;
    CompactEntry& e = entries[count];
    ++at;
    e.hinted = count < hints.size() && hints[count].data() != nullptr && expected_key(text, at, hints[count]);
    if (e.hinted) {
      e.key = hints[count];
    } else if (!read_string(text, at, e.key)) {
      return 0;
    }
    ++count;
    if (at >= text.size() || text[at] != ':') return 0;
    ++at;
    if (at >= text.size()) return 0;
    if (text[at] == '"') {
      ++at;
      if (!read_string(text, at, e.text)) return 0;
      e.kind = CompactEntry::Kind::Str;
    } else if (!read_literal(text, at, e) && !read_number(text, at, e)) {
      return 0;
    }
    if (at >= text.size()) return 0;
    if (text[at] == '}') return at + 1;
    if (text[at] != ',') return 0;
    ++at;
  }
}

bool read_compact_object(std::string_view text, CompactEntry (&entries)[kCompactEntries], size_t& count,
                         std::span<const std::string_view> hints) {
  const size_t length = read_compact_object_prefix(text, entries, count, hints);
  return length != 0 && length == text.size();
}

std::optional<PropertyValue> read_compact_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text == "null") return PropertyValue();
  if (text == "true") return PropertyValue::boolean(true);
  if (text == "false") return PropertyValue::boolean(false);
  size_t at = 0;
  CompactEntry e;
  if (text.front() == '"') {
    at = 1;
    if (!read_string(text, at, e.text)) return std::nullopt;
    e.kind = CompactEntry::Kind::Str;
  } else if (!read_number(text, at, e)) {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return e.value();
}

void put_compact_entries(const CompactEntry* entries, size_t count, const PropertyNames* keep, PropertyMap& into) {
  for (size_t k = 0; k < count; ++k) {
    if (kept(keep, entries[k].key)) put(into, entries[k].key, entries[k].value());
  }
}

JsonStatus merge_property_map_json(std::string_view text, const PropertyNames* keep, PropertyMap& into) {
  CompactEntry entries[kCompactEntries];
  size_t count = 0;
  if (read_compact_object(text, entries, count)) {
    put_compact_entries(entries, count, keep, into);
    return Ok();
  }
  JsonReader r(text, JsonReader::kDefaultBudget);
  ZORBEL_ASSIGN_OR_RETURN(PropertyMap map, read_property_map_json(r));
  ZORBEL_TRY(r.finish());
  for (auto& [name, value] : map) {
    if (kept(keep, name)) put(into, name, std::move(value));
  }
  return Ok();
}

}  // namespace zorbel
