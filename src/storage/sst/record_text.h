// Reading a write record's JSON without decoding it: when the text is
// exactly what the record encoder writes and every property value is a plain
// scalar, its members are handed out as slices of the text. Each slice is
// then byte for byte what encoding the decoded value again would give, so a
// sorted-file writer can copy it instead of decoding and re-encoding.
// Anything else (other layouts, whitespace, escapes, containers, tagged
// values, numbers written another way) is refused, and the caller decodes
// the record as usual.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel {

struct RecordMemberText {
  // What the value's text is: null, true or false, an integer (which reads
  // back as a 64-bit signed value), a float, or a string (its text between
  // the quotes is the string itself).
  enum class Kind : uint8_t { Null, Bool, Int, Float, Str };
  std::string_view name;   // the property name (no quotes; needs no escaping)
  std::string_view value;  // the value's JSON text
  Kind kind = Kind::Null;
};

struct RecordText {
  std::string_view properties;  // the property map's JSON object text
  uint64_t schema_version = 0;
};

// Reads records one after another; keeps what it learnt of the last float
// it checked, as records of one load tend to repeat their values.
class RecordTextReader {
 public:
  // Whether `json` is {"properties":{...},"schema_version":N} exactly as the
  // encoder writes it, with names in ascending order and plain scalar values
  // (null, booleans, numbers in their written form, strings without
  // escapes). On success `members`, when given, holds the property members
  // in order.
  bool read(std::string_view json, RecordText& out, std::vector<RecordMemberText>* members);

 private:
  std::string scratch_;
  std::string last_float_;  // the last float text found written as the encoder writes it
};

}  // namespace zorbel
