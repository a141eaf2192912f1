// A one-pass reader for property JSON written compactly, as the engine
// writes it: an object of numbers, plain strings, booleans and nulls with no
// white space, or one such scalar. It reads in place, builds no value it is not asked for,
// and accepts only texts that the tagged-value reader (read_property_value_json
// and read_property_map_json) reads to the same values. Anything else (white
// space, escapes, nested or tagged values, numbers out of range, faults) is
// declined, and the caller reads the text with that reader, which gives the
// result or the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/property_value.h"

namespace zorbel {

// One member of a compact object: its name and a number, a string, a
// boolean or a null.
struct CompactEntry {
  enum class Kind : uint8_t { I64, F64, Str, Bool, Null };
  std::string_view key;
  // The name is the hint given for its place; the text was compared, not
  // read.
  bool hinted = false;
  Kind kind = Kind::I64;
  int64_t i = 0;  // also a boolean, as 1 or 0
  double f = 0;
  std::string_view text;  // Str: the contents, between the quotes

  PropertyValue value() const;
};

// The most members a compact object is read with; longer ones are declined.
inline constexpr size_t kCompactEntries = 32;

// The members of `text` when it is a compact object, into entries[0, count);
// false when it is not one. hints[k], when not a null view, is a name that
// member k likely has (the name read at that place before): when it has it,
// the entry is marked `hinted` and its key is hints[k] itself.
bool read_compact_object(std::string_view text, CompactEntry (&entries)[kCompactEntries], size_t& count,
                         std::span<const std::string_view> hints = {});

// The same for a compact object at the start of `text`, which may go on
// after it: its length, or 0 when it is not one.
size_t read_compact_object_prefix(std::string_view text, CompactEntry (&entries)[kCompactEntries], size_t& count,
                                  std::span<const std::string_view> hints = {});

// A name as a hint for read_compact_object: the name itself when a compact
// object can hold it as it is, else a null view.
std::string_view compact_hint(std::string_view key);

// The value of `text` when it is one compact scalar (a number, a plain
// string, null, true or false, nothing around it).
std::optional<PropertyValue> read_compact_scalar(std::string_view text);

// Names a decoding keeps; every name when null.
using PropertyNames = std::set<std::string, std::less<>>;

// Puts entries[0, count) whose names `keep` holds into `into`, in order,
// each replacing a value of the same name.
void put_compact_entries(const CompactEntry* entries, size_t count, const PropertyNames* keep, PropertyMap& into);

// Reads a whole text holding one JSON object of tagged values (nesting
// budget 128, only white space after it) and puts the members whose names
// `keep` holds into `into`, each replacing a value of the same name; a name
// repeated in the text keeps its later value. The values of other names are
// checked but not built when the text is compact. On failure the error is
// the tagged-value reader's and `into` is left as it was.
JsonStatus merge_property_map_json(std::string_view text, const PropertyNames* keep, PropertyMap& into);

}  // namespace zorbel
