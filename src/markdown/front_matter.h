// YAML front matter: splitting it off a note and turning it into properties.
#pragma once

#include <optional>
#include <string_view>

#include "core/property_value.h"
#include "markdown/yaml_value.h"

namespace zorbel::markdown {

struct FrontMatterSplit {
  // The YAML text between the fences, with its line breaks; nothing when
  // the note has no (closed) front matter.
  std::optional<std::string_view> yaml;
  std::string_view body;  // everything after the closing fence, or the whole text
};

// Front matter opens with "---" and a line feed (or "\r\n") at the very start
// of the text and closes at the first later line that is "---" apart from
// trailing white space. Unclosed front matter is body.
FrontMatterSplit split_front_matter(std::string_view text);

// The property form of one YAML value: floats by their decimal text, 64-bit
// integers, strings, booleans, sequences and mappings (string keys only) of
// convertible values. Null, aliases, foreign tags and floats written as
// ".inf" or ".nan" give nothing.
std::optional<PropertyValue> yaml_to_property(const YamlValue& value);

// The properties of a front-matter text: the entries of the first document
// when it is a mapping, except non-string keys, the keys "lsn", "key" and
// "tombstone", and values that convert to nothing. Invalid YAML gives none.
PropertyMap front_matter_properties(std::string_view yaml);

}  // namespace zorbel::markdown
