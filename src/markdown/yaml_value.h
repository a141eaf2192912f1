// A YAML document as a value tree, read with the core schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbel::markdown {

struct YamlEntry;

struct YamlValue {
  enum class Kind : uint8_t {
    Null,
    Bool,
    Int,       // fits a signed 64-bit integer
    Float,     // `text` holds the scalar as written
    String,
    Sequence,
    Mapping,
    Alias,     // a reference to an anchored node; not followed
    Invalid,   // a value with a tag outside the core schema, or a tagged
               // scalar that does not fit its tag
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;
  std::vector<YamlValue> items;                         // Sequence
  std::vector<YamlEntry> entries;  // Mapping, in order
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// Collections nested deeper than this make a text unreadable: values built
// from it must stay storable, and so shallow.
inline constexpr int kMaxYamlDepth = 32;

// Reads every document of a YAML text. Nothing when the text is not valid
// YAML (or nests deeper than kMaxYamlDepth); otherwise the documents in
// order, possibly none.
std::optional<std::vector<YamlValue>> parse_yaml(std::string_view text);

}  // namespace zorbel::markdown
