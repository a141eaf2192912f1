/*
 * Converts write records to and from JSON. The encoders all end in encode_into, where the
 * overloads of storable and encode_properties pick the map or the list form. Both decoders go
 * through decode and read_record, which fill a Fields that is then moved into the node or edge
 * type; they differ only in the type name given for error texts. read_compact_write_record is a
 * separate quick path that accepts just the layout encode_into writes, so the literal text in the
 * two must stay the same.
 */
#include "core/write_record.h"

#include <algorithm>

#include "core/json.h"

namespace zorbel {
namespace {

Status<std::string> storable(const PropertyMap& properties, int enclosing) {
  return check_storable(properties, enclosing);
}
Status<std::string> storable(PropertyList properties, int enclosing) {
  return check_list_storable(properties, enclosing);
}
void encode_properties(const PropertyMap& properties, std::string& out) { encode_property_map_json(properties, out); }
void encode_properties(PropertyList properties, std::string& out) { encode_property_list_json(properties, out); }

template <typename Properties>
StorageStatus encode_into(const Properties& properties, uint64_t schema_version, std::string& out) {
  // The record's object encloses the property map.
  if (auto checked = storable(properties, 1); !checked.ok()) {
    return Err(StorageError::json(JsonError{std::move(checked).error(), 0, 0}));
  }
  // Reached only once the check has passed, so a refused record leaves the caller's earlier text
  // in `out`.
  out.clear();
  out += "{\"properties\":";
  encode_properties(properties, out);
  out += ",\"schema_version\":";
  append_json_u64(out, schema_version);
  out += '}';
  return Ok();
}

StorageResult<Bytes> encode(const PropertyMap& properties, uint64_t schema_version) {
  std::string out;
  // Only a starting capacity; longer records make the string grow.
  out.reserve(128);
  ZORBEL_TRY(encode_into(properties, schema_version, out));
  return Bytes(std::move(out));
}

// What node and edge records have in common while being read. The defaults, an empty map and
// version 0, are what a missing member ends up with.
struct Fields {
  PropertyMap properties;
  uint64_t schema_version = 0;
};

JsonResult<Fields> read_record(JsonReader& r, std::string_view expected) {
  Fields f;
  JsonKind kind = r.peek();
  // The array form goes by position: the version is looked for only after the properties, and an
  // absent element keeps its default, so [{}] gives version 0.
  if (kind == JsonKind::Array) {
    ZORBEL_TRY(r.begin_array(expected));
    ZORBEL_ASSIGN_OR_RETURN(bool has_properties, r.next_element());
    if (has_properties) {
      ZORBEL_ASSIGN_OR_RETURN(f.properties, read_property_map_json(r));
      ZORBEL_ASSIGN_OR_RETURN(bool has_version, r.next_element());
      if (has_version) {
        ZORBEL_ASSIGN_OR_RETURN(f.schema_version, r.read_u64());
      }
    }
    ZORBEL_TRY(r.end_array());
    return f;
  }
  if (kind != JsonKind::Object) {
    // Input that ends before any value gets its own message, apart from a value of the wrong type.
    if (kind == JsonKind::End) return Err(r.error_at_next("EOF while parsing a value"));
    return Err(r.invalid_type(expected));
  }
  ZORBEL_TRY(r.begin_object(expected));
  // Flags are needed because the fields cannot show whether a member was read: a schema_version of
  // 0 looks just like the default.
  bool seen_properties = false;
  bool seen_version = false;
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    if (key == "properties") {
      // Raised before the colon and the second value are read, so the first value is never
      // overwritten.
      if (seen_properties) return Err(r.container_error(json_message::duplicate_field("properties"), '}'));
      seen_properties = true;
      ZORBEL_TRY(r.colon());
      ZORBEL_ASSIGN_OR_RETURN(f.properties, read_property_map_json(r));
    } else if (key == "schema_version") {
      if (seen_version) return Err(r.container_error(json_message::duplicate_field("schema_version"), '}'));
      seen_version = true;
      ZORBEL_TRY(r.colon());
      ZORBEL_ASSIGN_OR_RETURN(f.schema_version, r.read_u64());
    } else {
      ZORBEL_TRY(r.colon());
      // The value has to be consumed as well, or the next call to next_key would start in the
      // middle of this member. {"x":1,"schema_version":3} gives version 3 and no properties.
      ZORBEL_TRY(r.skip_value());
    }
  }
  ZORBEL_TRY(r.end_object());
  return f;
}

StorageResult<Fields> decode(std::string_view json, std::string_view expected) {
  JsonReader r(json, JsonReader::kDefaultBudget);
  auto fields = read_record(r, expected);
  if (!fields.ok()) return Err(StorageError::json(std::move(fields).error()));
  // A record that was read well is still refused if finish reports an error.
  if (auto end = r.finish(); !end.ok()) return Err(StorageError::json(std::move(end).error()));
  return std::move(fields).value();
}

}  // namespace

StorageResult<Bytes> encode_write_record(const NodeWriteRecord& record) {
  return encode(record.properties, record.schema_version);
}

StorageResult<Bytes> encode_write_record(const EdgeWriteRecord& record) {
  return encode(record.properties, record.schema_version);
}

StorageStatus encode_write_record_into(const NodeWriteRecord& record, std::string& out) {
  return encode_into(record.properties, record.schema_version, out);
}

StorageStatus encode_write_record_into(const EdgeWriteRecord& record, std::string& out) {
  return encode_into(record.properties, record.schema_version, out);
}

StorageStatus encode_write_record_into(PropertyList properties, uint64_t schema_version, std::string& out) {
  return encode_into(properties, schema_version, out);
}

StorageResult<NodeWriteRecord> decode_node_write_record(std::string_view json) {
  ZORBEL_ASSIGN_OR_RETURN(Fields f, decode(json, "struct NodeWriteRecord"));
  return NodeWriteRecord{std::move(f.properties), f.schema_version};
}

StorageResult<EdgeWriteRecord> decode_edge_write_record(std::string_view json) {
  ZORBEL_ASSIGN_OR_RETURN(Fields f, decode(json, "struct EdgeWriteRecord"));
  return EdgeWriteRecord{std::move(f.properties), f.schema_version};
}

// `schema_version` is set only on success, but `entries` and `count` are handed on before the
// later checks, so callers must not use them after false.
bool read_compact_write_record(std::string_view json, CompactEntry (&entries)[kCompactEntries], size_t& count,
                               uint64_t& schema_version, std::span<const std::string_view> hints) {
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  if (!json.starts_with(kHead)) return false;
  const std::string_view rest = json.substr(kHead.size());
  const size_t length = read_compact_object_prefix(rest, entries, count, hints);
  // `length` is where the properties object ends within `rest`. 0 can only mean failure, since
  // even {} takes two characters.
  if (length == 0 || !rest.substr(length).starts_with(kVersion)) return false;
  // The version: decimal digits without a leading zero, few enough to fit
  // 64 bits, then the closing brace.
  const std::string_view tail = rest.substr(length + kVersion.size());
  // The minimum of two characters leaves at least one digit, which the test of digits[0] below
  // relies on. Anything after the brace, even a blank, gives false.
  if (tail.size() < 2 || tail.back() != '}') return false;
  const std::string_view digits = tail.substr(0, tail.size() - 1);
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Some twenty-digit numbers would fit too, but they are left to the full decoders.
  if (digits.size() > 19 || (digits[0] == '0' && digits.size() > 1)) return false;
  uint64_t version = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    // For "12" the value goes from 0 to 1, then to 1 * 10 + 2 = 12.
    version = version * 10 + static_cast<uint64_t>(c - '0');
  }
  // Strict order rules out duplicate names as well. Starting at 1 lets zero or one entry pass
  // without a comparison and avoids computing count - 1, which would wrap at 0.
  for (size_t k = 1; k < count; ++k) {
    if (!(entries[k - 1].key < entries[k].key)) return false;
  }
  schema_version = version;
  return true;
}

}  // namespace zorbel
