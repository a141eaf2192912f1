/*
 * Reads the field types shared by JSON records: variant names, ids, timestamps, byte arrays and
 * held raw text. The text-based readers take a string from the JsonReader and then parse it, so a
 * parse error is reported where the reader stands after that string. Enum readers return the index
 * of the name in the EnumShape.
 */
#include "core/record_json.h"

#include "core/base64.h"

namespace zorbel {

namespace record_json_detail {

JsonStatus end_enum_object(JsonReader& r) {
  // Peeking rules out the end of the text before it is indexed below. A comma, and so a second
  // key, fails as "expected value".
  const JsonKind next = r.peek();
  if (next == JsonKind::End) return Err(r.error_here("EOF while parsing an object"));
  if (r.text()[r.offset()] != '}') return Err(r.error_here("expected value"));
  return r.end_object();
}

// The wording follows the count: two names give "expected `A` or `B`", three give "expected one of
// `A`, `B`, `C`".
JsonError unknown_variant(JsonReader& r, std::string_view name, const EnumShape& shape) {
  std::string msg = "unknown variant `";
  msg += name;
  msg += "`, ";
  if (shape.count == 0) {
    msg += "there are no variants";
  } else if (shape.count == 1) {
    msg += "expected `";
    msg += shape.names[0];
    msg += '`';
  } else if (shape.count == 2) {
    msg += "expected `";
    msg += shape.names[0];
    msg += "` or `";
    msg += shape.names[1];
    msg += '`';
  } else {
    msg += "expected one of ";
    for (uint32_t i = 0; i < shape.count; ++i) {
      if (i) msg += ", ";
      msg += '`';
      msg += shape.names[i];
      msg += '`';
    }
  }
  return r.error_here(std::move(msg));
}

}  // namespace record_json_detail

JsonResult<uint32_t> read_unit_enum(JsonReader& r, const EnumShape& shape) {
  // The callback reads nothing, because read_enum calls it only for variants marked in
  // struct_variants.
  return read_enum(r, shape, [](uint32_t) -> JsonStatus { return Ok(); });
}

JsonResult<uint32_t> read_variant_tag(JsonReader& r, const EnumShape& shape) {
  ZORBEL_ASSIGN_OR_RETURN(std::string name, r.read_string("variant identifier"));
  const int i = shape.find(name);
  if (i < 0) return Err(record_json_detail::unknown_variant(r, name, shape));
  return static_cast<uint32_t>(i);
}

JsonResult<NodeId> read_uuid_json(JsonReader& r) {
  ZORBEL_ASSIGN_OR_RETURN(std::string text, r.read_string("a UUID string"));
  auto id = parse_node_id(text);
  if (!id.ok()) return Err(r.error_here(std::move(id).error().reason));
  return *id;
}

JsonResult<UtcTimestamp> read_timestamp_json(JsonReader& r) {
  ZORBEL_ASSIGN_OR_RETURN(std::string text,
                          r.read_string("an RFC 3339 formatted date and time string"));
  auto t = parse_timestamp_text(text);
  if (!t.ok()) return Err(r.error_here(timestamp_parse_message(t.error())));
  return *t;
}

JsonResult<NodeId> read_key_base64_json(JsonReader& r) {
  ZORBEL_ASSIGN_OR_RETURN(std::string text, r.read_string("a string"));
  std::vector<uint8_t> bytes;
  auto st = base64_decode(text, bytes);
  if (!st.ok()) return Err(r.error_here("base64 decode: " + st.error().to_string()));
  // Must come before from_bytes, which gets a bare pointer and no length.
  if (bytes.size() != NodeId::kSize) {
    return Err(r.error_here("expected 16 bytes, got " + std::to_string(bytes.size())));
  }
  return NodeId::from_bytes(bytes.data());
}

JsonResult<std::vector<uint8_t>> read_byte_array_json(JsonReader& r) {
  std::vector<uint8_t> out;
  ZORBEL_TRY(r.read_u8_array(out));
  return out;
}

JsonResult<HeldValue> hold_value(JsonReader& r) {
  ZORBEL_ASSIGN_OR_RETURN(std::string_view text, r.skip_value_raw());
  // The held value is only a view, so the text behind it must outlive it.
  return HeldValue{text};
}

}  // namespace zorbel
