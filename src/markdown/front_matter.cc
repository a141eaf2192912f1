/*
 * Separates the YAML header of a note from its body and converts the parsed YAML into properties.
 * split_front_matter only finds the fences and returns views into the given text, so that text
 * must outlive the result. front_matter_properties then parses the header and passes each accepted
 * entry to yaml_to_property, which calls itself for nested values. Values that cannot be converted
 * are dropped one by one without failing the rest.
 */
#include "markdown/front_matter.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "markdown/unicode.h"

namespace zorbel::markdown {
namespace {

bool equals_ascii_ci(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal exponent of the leading digit of an unsigned decimal text
// (digits, optional fraction, optional exponent), saturating; 0 for zero.
int64_t decimal_magnitude(std::string_view s) {
  // Expects text that from_chars has already accepted in full, so whatever follows the exponent
  // sign is digits. "123.4e5" gives 5 + 3 - 1 = 7; "0.00012e-400" gives -400 - 3 - 1 = -404.
  const size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view t = s.substr(e + 1);
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    for (char c : t) {
      // Growth stops once the value reaches a thousand million, so a very long exponent cannot
      // overflow int64_t.
      if (exp < 1'000'000'000) exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
  }
  const size_t dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  const size_t first = int_part.find_first_not_of('0');
  if (first != std::string_view::npos) return exp + static_cast<int64_t>(int_part.size() - first) - 1;
  if (dot == std::string_view::npos) return 0;
  const std::string_view frac = mantissa.substr(dot + 1);
  const size_t nz = frac.find_first_not_of('0');
  if (nz == std::string_view::npos) return 0;
  return exp - static_cast<int64_t>(nz) - 1;
}

// Optional sign, then digits with an optional fraction and exponent, or one
// of the words inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // from_chars does not accept a leading '+', so the sign is taken off here and applied at the
    // end.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (equals_ascii_ci(s, "inf") || equals_ascii_ci(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_ci(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Letters other than the exponent mark are refused here, which keeps ".inf", ".nan" and the
  // "nan(...)" form of from_chars out.
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: for "1e" the parse stops after the 1, so the text is refused.
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars reports overflow and underflow with the same code and leaves v untouched, so the
  // sign of the decimal magnitude decides between infinity and zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large rounds to infinity and too small to zero, as a decimal parse
    // does.
    v = decimal_magnitude(s) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  FrontMatterSplit out{std::nullopt, text};
  size_t open = 0;
  if (text.size() >= 4 && text.starts_with("---\n")) {
    open = 4;
  } else if (text.size() > 4 && text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return out;
  }
  size_t line = open;
  while (line < text.size()) {
    const size_t nl = text.find('\n', line);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Only the end of the line is trimmed, so an indented "---" does not close the block. In
    // "---\na: 1\n---\nHi\n" the closing line starts at 9 and next is 13: yaml is "a: 1\n" and
    // body is "Hi\n".
    if (trim_white_space_end(text.substr(line, next - line)) == "---") {
      out.yaml = text.substr(open, line - open);
      out.body = text.substr(next);
      return out;
    }
    line = next;
  }
  return out;
}

std::optional<PropertyValue> yaml_to_property(const YamlValue& value) {
  using K = YamlValue::Kind;
  switch (value.kind) {
    case K::Float:
      if (auto d = parse_decimal(value.text)) return PropertyValue::f64(*d);
      return std::nullopt;
    case K::Int: return PropertyValue::i64(value.integer);
    case K::String: return PropertyValue::str(value.text);
    case K::Bool: return PropertyValue::boolean(value.boolean);
    case K::Sequence: {
      PropertyValue::List items;
      items.reserve(value.items.size());
      for (const YamlValue& item : value.items) {
        // Items that convert to nothing are left out, so later ones move up: [1, null, 2] becomes
        // a list of two.
        if (auto p = yaml_to_property(item)) items.push_back(std::move(*p));
      }
      return PropertyValue::list(std::move(items));
    }
    case K::Mapping: {
      PropertyValue::Map map;
      for (const auto& [k, v] : value.entries) {
        if (k.kind != K::String) continue;
        // If entries repeat a key, the last convertible value wins; a later null does not erase an
        // earlier value.
        if (auto p = yaml_to_property(v)) map.insert_or_assign(k.text, std::move(*p));
      }
      return PropertyValue::map(std::move(map));
    }
    case K::Null:
    case K::Alias:
    case K::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

PropertyMap front_matter_properties(std::string_view yaml) {
  PropertyMap props;
  std::optional<std::vector<YamlValue>> docs = parse_yaml(yaml);
  if (!docs || docs->empty() || docs->front().kind != YamlValue::Kind::Mapping) return props;
  for (const auto& [k, v] : docs->front().entries) {
    if (k.kind != YamlValue::Kind::String) continue;
    // These names are held back at the top level only; a nested mapping may still contain them.
    if (k.text == "lsn" || k.text == "key" || k.text == "tombstone") continue;
    if (auto p = yaml_to_property(v)) props.insert_or_assign(k.text, std::move(*p));
  }
  return props;
}

}  // namespace zorbel::markdown
