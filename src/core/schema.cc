/*
 * Turns a Schema into compact JSON and back. Writing appends text to one string and walks ordered
 * maps, so equal schemas give equal bytes. Reading passes one JsonReader down from the schema
 * record through the maps of definitions to their properties and data types. An error at any level
 * returns up through the result macros, and the partly filled result is dropped. The field numbers
 * in the readers are positions in the RecordShape name lists, so the two must change together.
 */
#include "core/schema.h"

#include "core/node_id.h"
#include "core/record_json.h"

namespace zorbel {

namespace {

// Writing indexes this by the value of DataType::Kind, and the index found in reading is cast back
// to Kind, so the order must be that of the enum: Json stands last because its value is 11.
constexpr std::string_view kDataTypeNames[DataType::kKindCount] = {
    "Bool",   "Int32",     "Int64",  "Float32",            "Float64",     "Utf8",
    "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Json"};
// FloatVector is 10, so this is 1 << 10 = 1024, the bit of the one variant that carries a payload.
constexpr uint32_t kFloatVectorBit = uint32_t{1} << static_cast<int>(DataType::Kind::FloatVector);
constexpr EnumShape kDataTypeEnum{kDataTypeNames, DataType::kKindCount, kFloatVectorBit};

constexpr RecordShape kFloatVectorShape("struct variant DataType::FloatVector",
                                        "struct variant DataType::FloatVector with 1 element",
                                        {"dim"}, field_bits({0}), 0);
// Bits 0 and 1 make name and data_type required; nullable and unique may be left out and then keep
// the false of PropertyDefRepr.
constexpr RecordShape kPropertyDefShape("struct PropertyDefRepr", "struct PropertyDefRepr with 4 elements",
                                        {"name", "data_type", "nullable", "unique"},
                                        field_bits({0, 1}), 0);
constexpr RecordShape kLabelDefShape("struct LabelDef", "struct LabelDef with 2 elements",
                                     {"name", "properties"}, field_bits({0, 1}), 0);
constexpr RecordShape kEdgeTypeDefShape("struct EdgeTypeDef", "struct EdgeTypeDef with 4 elements",
                                        {"name", "src_label", "dst_label", "properties"},
                                        field_bits({0, 1, 2}), 0);
constexpr RecordShape kSchemaShape("struct Schema", "struct Schema with 3 elements",
                                   {"version", "labels", "edge_types"}, field_bits({0, 1, 2}), 0);

// ---- writing

void append_data_type(std::string& out, const DataType& t) {
  // Int64 becomes the bare string "Int64", but a vector of dimension 4 becomes
  // {"FloatVector":{"dim":4}}, and read_data_type takes both forms.
  if (t.kind == DataType::Kind::FloatVector) {
    out += "{\"FloatVector\":{\"dim\":";
    append_json_u64(out, t.dim);
    out += "}}";
    return;
  }
  out += '"';
  out += kDataTypeNames[static_cast<size_t>(t.kind)];
  out += '"';
}

void append_properties(std::string& out, const std::vector<PropertyDef>& props) {
  out += '[';
  bool first = true;
  for (const PropertyDef& p : props) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    append_json_string(out, p.name);
    out += ",\"data_type\":";
    append_data_type(out, p.data_type);
    out += p.nullable ? ",\"nullable\":true" : ",\"nullable\":false";
    out += p.unique ? ",\"unique\":true}" : ",\"unique\":false}";
  }
  out += ']';
}

// ---- reading

JsonResult<DataType> read_data_type(JsonReader& r) {
  DataType t;
  // FloatVector alone has a payload, which fills t.dim. For other kinds dim stays 0, which matters
  // because equality compares dim too.
  ZORBEL_ASSIGN_OR_RETURN(const uint32_t kind, read_enum(r, kDataTypeEnum, [&](uint32_t) {
    return read_record(r, kFloatVectorShape, [&](uint32_t) -> JsonStatus {
      ZORBEL_ASSIGN_OR_RETURN(t.dim, r.read_u32());
      return Ok();
    });
  }));
  t.kind = static_cast<DataType::Kind>(kind);
  return t;
}

JsonResult<PropertyDefRepr> read_property_def_repr(JsonReader& r) {
  PropertyDefRepr p;
  ZORBEL_TRY(read_record(r, kPropertyDefShape, [&](uint32_t field) -> JsonStatus {
    // The braces give each macro temporary a scope of its own; without them a later case label
    // would jump past its initialization, which C++ does not allow. An error returns from the
    // lambda first, and the outer ZORBEL_TRY passes it on.
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(p.name, r.read_string()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(p.data_type, read_data_type(r)); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(p.nullable, r.read_bool()); break; }
      default: { ZORBEL_ASSIGN_OR_RETURN(p.unique, r.read_bool()); break; }
    }
    return Ok();
  }));
  return p;
}

// A JSON array of property definitions; each name is checked as it is read.
JsonResult<std::vector<PropertyDef>> read_properties(JsonReader& r) {
  std::vector<PropertyDef> out;
  ZORBEL_TRY(read_sequence(r, [&]() -> JsonStatus {
    ZORBEL_ASSIGN_OR_RETURN(PropertyDefRepr repr, read_property_def_repr(r));
    auto def = std::move(repr).into_def();
    // The CoreError becomes a JSON error that keeps its text and is made by the reader at its
    // present position, so one bad name fails the whole schema.
    if (!def.ok()) return Err(r.error_here(def.error().to_string()));
    out.push_back(std::move(def).value());
    return Ok();
  }));
  return out;
}

JsonResult<LabelDef> read_label_def(JsonReader& r) {
  LabelDef d;
  ZORBEL_TRY(read_record(r, kLabelDefShape, [&](uint32_t field) -> JsonStatus {
    if (field == 0) {
      ZORBEL_ASSIGN_OR_RETURN(d.name, r.read_string());
    } else {
      ZORBEL_ASSIGN_OR_RETURN(d.properties, read_properties(r));
    }
    return Ok();
  }));
  return d;
}

JsonResult<EdgeTypeDef> read_edge_type_def(JsonReader& r) {
  EdgeTypeDef d;
  ZORBEL_TRY(read_record(r, kEdgeTypeDefShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(d.name, r.read_string()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(d.src_label, r.read_string()); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(d.dst_label, r.read_string()); break; }
      default: { ZORBEL_ASSIGN_OR_RETURN(d.properties, read_properties(r)); break; }
    }
    return Ok();
  }));
  return d;
}

// A JSON object of definitions by name; a later entry replaces an earlier one.
template <typename Def, typename ReadDef>
JsonResult<std::map<std::string, Def>> read_def_map(JsonReader& r, ReadDef&& read_def) {
  std::map<std::string, Def> out;
  ZORBEL_TRY(r.begin_object("a map"));
  std::string key;
  for (;;) {
    ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_key(key));
    if (!more) break;
    ZORBEL_TRY(r.colon());
    ZORBEL_ASSIGN_OR_RETURN(Def def, read_def(r));
    out.insert_or_assign(key, std::move(def));
  }
  ZORBEL_TRY(r.end_object());
  return out;
}

}  // namespace

// data() carries no length; it works as a C string because the views are made from literals, which
// end in a zero byte.
const char* DataType::kind_name(Kind k) { return kDataTypeNames[static_cast<size_t>(k)].data(); }

// The name is moved out only after it passes the check, so on failure it is still in place.
Result<PropertyDef, CoreError> PropertyDefRepr::into_def() && {
  ZORBEL_TRY(validate_property_name(name));
  return PropertyDef{std::move(name), data_type, nullable, unique};
}

// Entries come out in key order, as std::map keeps them. An empty schema at version 0 gives
// {"version":0,"labels":{},"edge_types":{}}.
void Schema::append_json(std::string& out) const {
  out += "{\"version\":";
  append_json_u64(out, version);
  out += ",\"labels\":{";
  bool first = true;
  for (const auto& [key, def] : labels) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":{\"name\":";
    append_json_string(out, def.name);
    out += ",\"properties\":";
    append_properties(out, def.properties);
    out += '}';
  }
  out += "},\"edge_types\":{";
  // Reset for the second map, or its first entry would follow a stray comma whenever there were
  // labels.
  first = true;
  for (const auto& [key, def] : edge_types) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":{\"name\":";
    append_json_string(out, def.name);
    out += ",\"src_label\":";
    append_json_string(out, def.src_label);
    out += ",\"dst_label\":";
    append_json_string(out, def.dst_label);
    out += ",\"properties\":";
    append_properties(out, def.properties);
    out += '}';
  }
  out += "}}";
}

void Schema::to_json(JsonWriter& w) const {
  w.begin_value();
  append_json(w.buffer());
}

JsonResult<Schema> Schema::from_json(JsonReader& r) {
  Schema s;
  ZORBEL_TRY(read_record(r, kSchemaShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(s.version, r.read_u64()); break; }
      case 1: {
        ZORBEL_ASSIGN_OR_RETURN(s.labels, read_def_map<LabelDef>(r, read_label_def));
        break;
      }
      default: {
        ZORBEL_ASSIGN_OR_RETURN(s.edge_types, read_def_map<EdgeTypeDef>(r, read_edge_type_def));
        break;
      }
    }
    return Ok();
  }));
  return s;
}

}  // namespace zorbel
