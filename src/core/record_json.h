// The reading rules shared by every JSON record of the manifest, and the
// field readers they use.
//
// A record is read from either of two forms:
//   - an object: keys in any order, unknown keys read over and ignored, a key
//     given twice refused ("duplicate field `k`"), and after the closing brace
//     the first required key that was absent named ("missing field `k`");
//     absent keys with a default keep the value the record was built with;
//   - an array of the field values in declaration order: an early end leaves
//     defaulted fields at their defaults and fails at the first field without
//     one ("invalid length i, expected struct X with n elements"); extra
//     elements fail as the reader's trailing characters.
// Anything else fails with "invalid type: <found>, expected struct X".
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/node_id.h"
#include "core/timestamp.h"

namespace zorbel {

// The fields of one record, in declaration order (at most 32).
class RecordShape {
 public:
  // `required` lists the fields without a default in the object form; in the
  // array form `array_required` fields also have none (optional fields count
  // as required there).
  constexpr RecordShape(std::string_view expected, std::string_view length_text,
                        std::initializer_list<std::string_view> fields, uint32_t required,
                        uint32_t array_required)
      : expected_(expected),
        length_text_(length_text),
        required_(required),
        array_required_(array_required | required),
        count_(static_cast<uint32_t>(fields.size())) {
    uint32_t i = 0;
    for (std::string_view f : fields) names_[i++] = f;
  }

  std::string_view expected() const { return expected_; }
  std::string_view length_text() const { return length_text_; }
  uint32_t count() const { return count_; }
  std::string_view name(uint32_t i) const { return names_[i]; }
  uint32_t required() const { return required_; }
  uint32_t array_required() const { return array_required_; }

  // The index of the field named `key`, or -1.
  int find(std::string_view key) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (names_[i].size() == key.size() && names_[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::string_view expected_;
  std::string_view length_text_;
  uint32_t required_;
  uint32_t array_required_;
  uint32_t count_;
  std::string_view names_[32] = {};
};

// Bit mask of the listed field positions.
constexpr uint32_t field_bits(std::initializer_list<int> positions) {
  uint32_t m = 0;
  for (int p : positions) m |= uint32_t{1} << p;
  return m;
}
// Bit mask of the first n fields.
constexpr uint32_t first_fields(int n) { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

// Reads one record by the shared rules; `read_field(i)` reads the value of
// field i from the reader (positioned just before it).
template <typename ReadField>
JsonStatus read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  switch (r.peek()) {
    case JsonKind::Object: {
      ZORBEL_TRY(r.begin_object(shape.expected()));
      uint32_t seen = 0;
      std::string key;
      for (;;) {
        ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_key(key));
        if (!more) break;
        const int i = shape.find(key);
        if (i < 0) {
          ZORBEL_TRY(r.colon());
          ZORBEL_TRY(r.skip_value());
          continue;
        }
        const uint32_t bit = uint32_t{1} << i;
        if (seen & bit) return Err(r.container_error(json_message::duplicate_field(key), '}'));
        seen |= bit;
        ZORBEL_TRY(r.colon());
        ZORBEL_TRY(read_field(static_cast<uint32_t>(i)));
      }
      if (const uint32_t missing = shape.required() & ~seen) {
        return Err(r.container_error(
            json_message::missing_field(shape.name(static_cast<uint32_t>(std::countr_zero(missing)))), '}'));
      }
      return r.end_object();
    }
    case JsonKind::Array: {
      ZORBEL_TRY(r.begin_array(shape.expected()));
      for (uint32_t i = 0; i < shape.count(); ++i) {
        ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_element());
        if (!more) {
          if (const uint32_t missing = shape.array_required() & ~first_fields(static_cast<int>(i))) {
            return Err(r.container_error(
                json_message::invalid_length(static_cast<uint64_t>(std::countr_zero(missing)),
                                             shape.length_text()),
                ']'));
          }
          break;
        }
        ZORBEL_TRY(read_field(i));
      }
      return r.end_array();
    }
    default: return Err(r.invalid_type(shape.expected()));
  }
}

// Reads a JSON array, calling `read_element()` for each element.
template <typename ReadElement>
JsonStatus read_sequence(JsonReader& r, ReadElement&& read_element) {
  ZORBEL_TRY(r.begin_array("a sequence"));
  for (;;) {
    ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) break;
    ZORBEL_TRY(read_element());
  }
  return r.end_array();
}

// Reads null as nullopt, anything else with `read_value()` into `out`.
template <typename T, typename ReadValue>
JsonStatus read_optional(JsonReader& r, std::optional<T>& out, ReadValue&& read_value) {
  if (r.peek() == JsonKind::Null) {
    ZORBEL_TRY(r.read_null());
    out.reset();
    return Ok();
  }
  ZORBEL_ASSIGN_OR_RETURN(T v, read_value());
  out = std::move(v);
  return Ok();
}

// An enumeration: the variant names in order, and which variants carry
// fields (a struct variant) rather than nothing (a unit variant).
struct EnumShape {
  const std::string_view* names;
  uint32_t count;
  uint32_t struct_variants = 0;  // bit i: variant i has fields

  int find(std::string_view name) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
};

// Reads an enumeration value: the variant name as a string, or an object
// with the variant name as its single key, mapped to null for a unit variant
// or to the variant's fields. For a struct variant in the object form,
// `read_fields(i)` reads its fields; a struct variant named by a bare string
// fails with "invalid type: unit variant, expected struct variant".
template <typename ReadFields>
JsonResult<uint32_t> read_enum(JsonReader& r, const EnumShape& shape, ReadFields&& read_fields);

// Reads an enumeration of unit variants only.
JsonResult<uint32_t> read_unit_enum(JsonReader& r, const EnumShape& shape);

// Reads a string naming a variant (a tag); no object form.
JsonResult<uint32_t> read_variant_tag(JsonReader& r, const EnumShape& shape);

// Field readers of the metadata records.
JsonResult<NodeId> read_uuid_json(JsonReader& r);
JsonResult<UtcTimestamp> read_timestamp_json(JsonReader& r);
// A 16-byte key as padded base64 text.
JsonResult<NodeId> read_key_base64_json(JsonReader& r);
// A JSON array of integers 0..255.
JsonResult<std::vector<uint8_t>> read_byte_array_json(JsonReader& r);

// A JSON value read over once and kept as text, to be read when its meaning
// is known. Errors met while reading it later are reported at the position of
// the reader that held it.
struct HeldValue {
  std::string_view text;
};
JsonResult<HeldValue> hold_value(JsonReader& r);

// Runs `read(sub)` on a reader over the held text; an error is moved to the
// position where `outer` stands.
template <typename Read>
JsonStatus read_held(JsonReader& outer, HeldValue held, Read&& read) {
  JsonReader sub(held.text);
  JsonStatus st = read(sub);
  if (!st.ok()) return Err(outer.error_here(std::move(st).error().message));
  return Ok();
}

// ---- template definitions

namespace record_json_detail {
// After the payload of a one-key enum object: the closing brace.
JsonStatus end_enum_object(JsonReader& r);
JsonError unknown_variant(JsonReader& r, std::string_view name, const EnumShape& shape);
}  // namespace record_json_detail

template <typename ReadFields>
JsonResult<uint32_t> read_enum(JsonReader& r, const EnumShape& shape, ReadFields&& read_fields) {
  switch (r.peek()) {
    case JsonKind::String: {
      ZORBEL_ASSIGN_OR_RETURN(std::string name, r.read_string("variant identifier"));
      const int i = shape.find(name);
      if (i < 0) return Err(record_json_detail::unknown_variant(r, name, shape));
      if (shape.struct_variants & (uint32_t{1} << i)) {
        return Err(r.error_here(json_message::invalid_type("unit variant", "struct variant")));
      }
      return static_cast<uint32_t>(i);
    }
    case JsonKind::Object: {
      ZORBEL_TRY(r.begin_object("enum"));
      std::string name;
      ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_key(name));
      if (!more) return Err(r.invalid_type("variant identifier"));
      const int i = shape.find(name);
      if (i < 0) return Err(record_json_detail::unknown_variant(r, name, shape));
      ZORBEL_TRY(r.colon());
      if (shape.struct_variants & (uint32_t{1} << i)) {
        ZORBEL_TRY(read_fields(static_cast<uint32_t>(i)));
      } else {
        ZORBEL_TRY(r.read_null("unit"));
      }
      ZORBEL_TRY(record_json_detail::end_enum_object(r));
      return static_cast<uint32_t>(i);
    }
    case JsonKind::End: return Err(r.error_at_next("EOF while parsing a value"));
    default: return Err(r.error_at_next("expected ident"));
  }
}

}  // namespace zorbel
