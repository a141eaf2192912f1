/*
 * Converts SST descriptors, with their column statistics, bloom and index records, between structs
 * and compact JSON. Writing appends to one string and puts each type tag ahead of its data.
 * Reading drives one JsonReader through fixed record shapes, whose name order gives the field
 * numbers used in the switches and so must change with them. Tagged values may also arrive with
 * the tag late, or as arrays; what precedes the tag is held and decoded once the tag is known.
 * Errors return at once through the result macros, so a caller gets a whole descriptor or an
 * error.
 */
#include "core/sst_descriptor.h"

#include <cmath>

#include "core/base64.h"
#include "core/record_json.h"

namespace zorbel {

namespace {

// The position of a name is the value of SstKind: writing indexes with the enum and reading casts
// the index back, so a reordered entry would change the meaning of existing JSON.
constexpr std::string_view kSstKindNames[] = {"Nodes", "EdgesFwd", "EdgesInv"};
constexpr EnumShape kSstKindEnum{kSstKindNames, 3, 0};

// Same order as StatScalar::Kind. The index found here selects the case in read_stat_payload, so a
// swapped pair of names would decode a value as the wrong type.
constexpr std::string_view kStatNames[StatScalar::kKindCount] = {
    "Bool",      "Int32",  "Int64",  "Float32", "Float64", "Utf8",
    "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc"};
constexpr EnumShape kStatEnum{kStatNames, StatScalar::kKindCount, 0};
constexpr std::string_view kStatExpected = "adjacently tagged enum StatScalar";

// Nodes must stay at 0 and Edges at 1: the readers test kind == 0 to choose the shape, the variant
// alternative and the field to fill.
constexpr std::string_view kKindSpecificNames[] = {"Nodes", "Edges"};
constexpr EnumShape kKindSpecificEnum{kKindSpecificNames, 2, 0};
constexpr std::string_view kKindSpecificExpected = "internally tagged enum KindSpecificStats";

constexpr RecordShape kNodesStatsShape("struct variant KindSpecificStats::Nodes",
                                       "struct variant KindSpecificStats::Nodes with 1 element",
                                       {"tombstone_count"}, field_bits({0}), 0);
// The array form reads fields in this order, and the object form maps a key to its position here,
// so the list must agree with the switch in read_kind_field.
constexpr RecordShape kEdgesStatsShape("struct variant KindSpecificStats::Edges",
                                       "struct variant KindSpecificStats::Edges with 3 elements",
                                       {"key_count", "tombstone_count", "degree_histogram"},
                                       field_bits({0, 1, 2}), 0);
constexpr RecordShape kHistogramShape("struct DegreeHistogram", "struct DegreeHistogram with 3 elements",
                                      {"counts", "max_degree", "sum_degree"}, field_bits({0, 1, 2}), 0);
constexpr RecordShape kBloomShape("struct BloomDescriptor", "struct BloomDescriptor with 6 elements",
                                  {"path", "size_bytes", "key_count", "bits_per_key", "block_count",
                                   "xxhash3_64"},
                                  first_fields(6), 0);
// The first four fields are required. The hash is not, which matches append_unique_index leaving
// it out when there is none.
constexpr RecordShape kUniqueIndexShape("struct UniquePropertyIndexDescriptor",
                                        "struct UniquePropertyIndexDescriptor with 4 elements",
                                        {"property", "path", "size_bytes", "entry_count", "xxhash3_64"},
                                        first_fields(4), 0);
constexpr RecordShape kColumnStatsShape("struct PropertyColumnStats",
                                        "struct PropertyColumnStats with 5 elements",
                                        {"name", "null_count", "min", "max", "ndv_estimate"},
                                        field_bits({0, 1}), field_bits({2, 3, 4}));
// Required are fields 0 to 13 and 15. Fields 14, 17 and 18, the property statistics, the unique
// indices and the hash, are in neither set, so JSON without them can still be read.
constexpr RecordShape kSstShape(
    "struct SstDescriptor", "struct SstDescriptor with 18 elements",
    {"id", "kind", "scope", "level", "path", "size_bytes", "row_count", "created_at", "min_key",
     "max_key", "min_lsn", "max_lsn", "schema_version_min", "schema_version_max", "property_stats",
     "kind_specific", "bloom", "unique_property_indices", "xxhash3_64"},
    first_fields(14) | field_bits({15}), field_bits({16}));

// ---- writing

bool has_json_form(const StatScalar& v) {
  // JSON has no number for NaN or an infinity, so a float bound with such a value has no form; the
  // other kinds always have one.
  switch (v.kind()) {
    case StatScalar::Kind::Float32: return std::isfinite(v.as_float32());
    case StatScalar::Kind::Float64: return std::isfinite(v.as_float64());
    default: return true;
  }
}

// Reserves the worst case up front, two brackets plus four characters a byte (three digits and a
// comma), writes through a raw pointer and cuts off the rest. For 0, 7, 255 it grows by 14, writes
// the 9 characters of [0,7,255] and drops 5; an empty vector gives [].
void append_byte_array(std::string& out, const std::vector<uint8_t>& bytes) {
  const size_t start = out.size();
  out.resize(start + 2 + 4 * bytes.size());
  // Taken after the resize, which may move the string's storage and would leave an earlier pointer
  // dangling.
  char* p = out.data() + start;
  *p++ = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    const unsigned b = bytes[i];
    // Digits come out high to low without leading zeros: 105 gives 1, then 10 % 10 = 0, then 5,
    // while 42 skips this branch and gives 4 and 2.
    if (b >= 100) {
      *p++ = static_cast<char>('0' + b / 100);
      *p++ = static_cast<char>('0' + b / 10 % 10);
    } else if (b >= 10) {
      *p++ = static_cast<char>('0' + b / 10);
    }
    *p++ = static_cast<char>('0' + b % 10);
  }
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

void append_optional_stat(std::string& out, const std::optional<StatScalar>& v) {
  // A missing bound and a NaN or infinite one both become null, so after reading back the two look
  // the same: no bound is known.
  if (v && has_json_form(*v)) {
    append_stat_scalar_json(out, *v);
  } else {
    out += "null";
  }
}

void append_column_stats(std::string& out, const PropertyColumnStats& s) {
  out += "{\"name\":";
  append_json_string(out, s.name);
  out += ",\"null_count\":";
  append_json_u64(out, s.null_count);
  out += ",\"min\":";
  append_optional_stat(out, s.min);
  out += ",\"max\":";
  append_optional_stat(out, s.max);
  out += ",\"ndv_estimate\":";
  if (s.ndv_estimate) {
    append_byte_array(out, *s.ndv_estimate);
  } else {
    out += "null";
  }
  out += '}';
}

void append_bloom(std::string& out, const BloomDescriptor& b) {
  out += "{\"path\":";
  append_json_string(out, b.path);
  out += ",\"size_bytes\":";
  append_json_u64(out, b.size_bytes);
  out += ",\"key_count\":";
  append_json_u64(out, b.key_count);
  out += ",\"bits_per_key\":";
  append_json_u64(out, b.bits_per_key);
  out += ",\"block_count\":";
  append_json_u64(out, b.block_count);
  out += ",\"xxhash3_64\":";
  append_json_u64(out, b.xxhash3_64);
  out += '}';
}

void append_unique_index(std::string& out, const UniquePropertyIndexDescriptor& u) {
  out += "{\"property\":";
  append_json_string(out, u.property);
  out += ",\"path\":";
  append_json_string(out, u.path);
  out += ",\"size_bytes\":";
  append_json_u64(out, u.size_bytes);
  out += ",\"entry_count\":";
  append_json_u64(out, u.entry_count);
  // An absent hash leaves out the whole member instead of writing null, and the shape does not
  // require it.
  if (u.xxhash3_64) {
    out += ",\"xxhash3_64\":";
    append_json_u64(out, *u.xxhash3_64);
  }
  out += '}';
}

// Needs no escaping, since the base64 alphabet holds no quotes, backslashes or control characters.
void append_key(std::string& out, const NodeId& key) {
  out += '"';
  append_base64(out, key.data(), NodeId::kSize);
  out += '"';
}

// ---- reading

JsonResult<StatScalar> read_stat_payload(JsonReader& r, uint32_t kind) {
  using K = StatScalar::Kind;
  // The JSON alone does not settle the type: 7 can be an Int32, an Int64, a Date32 or a timestamp,
  // and Utf8 and LargeUtf8 look alike. So the kind must be known first, and each case builds its
  // own sort of StatScalar.
  switch (static_cast<K>(kind)) {
    case K::Bool: { ZORBEL_ASSIGN_OR_RETURN(bool v, r.read_bool()); return StatScalar::boolean(v); }
    case K::Int32: { ZORBEL_ASSIGN_OR_RETURN(int32_t v, r.read_i32()); return StatScalar::int32(v); }
    case K::Int64: { ZORBEL_ASSIGN_OR_RETURN(int64_t v, r.read_i64()); return StatScalar::int64(v); }
    case K::Float32: { ZORBEL_ASSIGN_OR_RETURN(float v, r.read_f32()); return StatScalar::float32(v); }
    case K::Float64: { ZORBEL_ASSIGN_OR_RETURN(double v, r.read_f64()); return StatScalar::float64(v); }
    case K::Utf8: {
      ZORBEL_ASSIGN_OR_RETURN(std::string v, r.read_string());
      return StatScalar::utf8(std::move(v));
    }
    case K::LargeUtf8: {
      ZORBEL_ASSIGN_OR_RETURN(std::string v, r.read_string());
      return StatScalar::large_utf8(std::move(v));
    }
    case K::Binary: {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<uint8_t> v, read_byte_array_json(r));
      return StatScalar::binary(std::move(v));
    }
    case K::Date32: { ZORBEL_ASSIGN_OR_RETURN(int32_t v, r.read_i32()); return StatScalar::date32(v); }
    case K::TimestampMicrosUtc: {
      ZORBEL_ASSIGN_OR_RETURN(int64_t v, r.read_i64());
      return StatScalar::timestamp_micros_utc(v);
    }
  }
  return Err(r.error_here("invalid statistic kind"));
}

JsonStatus read_counts(JsonReader& r, DegreeHistogram& h) {
  size_t n = 0;
  ZORBEL_TRY(read_sequence(r, [&]() -> JsonStatus {
    ZORBEL_ASSIGN_OR_RETURN(const uint32_t c, r.read_u32());
    // The bound keeps surplus entries out of the fixed array while n goes on counting, so the
    // message gives the true length: 66 entries store the first 64 and then fail with "got 66".
    if (n < DegreeHistogram::kBuckets) h.counts[n] = c;
    ++n;
    return Ok();
  }));
  if (n != DegreeHistogram::kBuckets) {
    return Err(r.error_here("DegreeHistogram counts must have 64 entries, got " + std::to_string(n)));
  }
  return Ok();
}

JsonResult<DegreeHistogram> read_histogram(JsonReader& r) {
  DegreeHistogram h;
  ZORBEL_TRY(read_record(r, kHistogramShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: return read_counts(r, h);
      case 1: { ZORBEL_ASSIGN_OR_RETURN(h.max_degree, r.read_u64()); break; }
      default: { ZORBEL_ASSIGN_OR_RETURN(h.sum_degree, r.read_u64()); break; }
    }
    return Ok();
  }));
  return h;
}

// Reads field `field` of the KindSpecificStats variant `kind` into `out`.
JsonStatus read_kind_field(JsonReader& r, uint32_t kind, uint32_t field, KindSpecificStats& out) {
  // out must already hold the alternative that matches kind, as empty_kind_stats sets it up,
  // because std::get throws on any other. Nodes has a single field, so its number is not looked
  // at.
  if (kind == 0) {
    auto& n = std::get<KindSpecificStats::Nodes>(out.value);
    ZORBEL_ASSIGN_OR_RETURN(n.tombstone_count, r.read_u64());
    return Ok();
  }
  auto& e = std::get<KindSpecificStats::Edges>(out.value);
  switch (field) {
    case 0: { ZORBEL_ASSIGN_OR_RETURN(e.key_count, r.read_u64()); break; }
    case 1: { ZORBEL_ASSIGN_OR_RETURN(e.tombstone_count, r.read_u64()); break; }
    default: { ZORBEL_ASSIGN_OR_RETURN(e.degree_histogram, read_histogram(r)); break; }
  }
  return Ok();
}

KindSpecificStats empty_kind_stats(uint32_t kind) {
  return kind == 0 ? KindSpecificStats{KindSpecificStats::Nodes{}} : KindSpecificStats{KindSpecificStats::Edges{}};
}

// The object form: "kind" may stand anywhere; members before it are held
// and read once the variant is known.
JsonResult<KindSpecificStats> read_kind_specific_object(JsonReader& r) {
  ZORBEL_TRY(r.begin_object(kKindSpecificExpected));
  std::optional<uint32_t> kind;
  // Null until the tag is read. read_member dereferences both this and kind, so members that come
  // earlier must go to held instead.
  const RecordShape* shape = nullptr;
  KindSpecificStats out;
  uint32_t seen = 0;
  std::vector<std::pair<std::string, HeldValue>> held;

  // Reads one member of the known variant; `dup` reports a repeated field.
  auto read_member = [&](JsonReader& src, const std::string& key, auto&& dup) -> JsonStatus {
    // The field's position gives its bit in seen: tombstone_count of Edges is at 1, so its bit is
    // 2, and a second one finds that bit set. Unknown keys are skipped, value and all, and leave
    // no bit, so they may repeat.
    const int i = shape->find(key);
    if (i < 0) return src.skip_value();
    const uint32_t bit = uint32_t{1} << i;
    if (seen & bit) return Err(dup(json_message::duplicate_field(key)));
    seen |= bit;
    return read_kind_field(src, *kind, static_cast<uint32_t>(i), out);
  };

  std::string key;
  for (;;) {
    ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_key(key));
    if (!more) break;
    if (key == "kind") {
      if (kind) return Err(r.container_error(json_message::duplicate_field("kind"), '}'));
      ZORBEL_TRY(r.colon());
      ZORBEL_ASSIGN_OR_RETURN(kind, read_variant_tag(r, kKindSpecificEnum));
      // Shape and alternative are set before the held members are replayed, since read_member
      // relies on both. For {"tombstone_count":3,"kind":"Nodes"} the 3 waits in held and is stored
      // by the loop below.
      shape = *kind == 0 ? &kNodesStatsShape : &kEdgesStatsShape;
      out = empty_kind_stats(*kind);
      for (const auto& entry : held) {
        // The replay marks seen as well, so a field held twice, or held once and met again after
        // the tag, is reported as a duplicate. Here the error comes from sub, the reader of the
        // held value, and not from r.
        ZORBEL_TRY(read_held(r, entry.second, [&](JsonReader& sub) {
          return read_member(sub, entry.first, [&](std::string m) { return sub.error_here(std::move(m)); });
        }));
      }
      held.clear();
      continue;
    }
    ZORBEL_TRY(r.colon());
    if (!kind) {
      ZORBEL_ASSIGN_OR_RETURN(HeldValue v, hold_value(r));
      held.emplace_back(key, v);
      continue;
    }
    ZORBEL_TRY(read_member(r, key, [&](std::string m) { return r.container_error(std::move(m), '}'); }));
  }
  if (!kind) return Err(r.container_error(json_message::missing_field("kind"), '}'));
  // Fields both required and unseen; the lowest one is named. Edges with just key_count has 7 & ~1
  // = 6, whose lowest set bit is bit 1, so tombstone_count is reported.
  if (const uint32_t missing = shape->required() & ~seen) {
    return Err(r.container_error(
        json_message::missing_field(shape->name(static_cast<uint32_t>(std::countr_zero(missing)))), '}'));
  }
  ZORBEL_TRY(r.end_object());
  return out;
}

// The array form: the kind, then the variant's fields in order.
JsonResult<KindSpecificStats> read_kind_specific_array(JsonReader& r) {
  ZORBEL_TRY(r.begin_array(kKindSpecificExpected));
  ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
  if (!more) {
    return Err(r.container_error(json_message::invalid_length(0, kKindSpecificExpected), ']'));
  }
  ZORBEL_ASSIGN_OR_RETURN(const uint32_t kind, read_variant_tag(r, kKindSpecificEnum));
  const RecordShape& shape = kind == 0 ? kNodesStatsShape : kEdgesStatsShape;
  KindSpecificStats out = empty_kind_stats(kind);
  // The fields must come in shape order and none may be left out. The length in the error counts
  // the fields after the tag: ["Edges",5] fails at i = 1 and reports 1.
  for (uint32_t i = 0; i < shape.count(); ++i) {
    ZORBEL_ASSIGN_OR_RETURN(more, r.next_element());
    if (!more) return Err(r.container_error(json_message::invalid_length(i, shape.length_text()), ']'));
    ZORBEL_TRY(read_kind_field(r, kind, i, out));
  }
  ZORBEL_TRY(r.end_array());
  return out;
}

JsonResult<PropertyColumnStats> read_column_stats(JsonReader& r) {
  PropertyColumnStats s;
  ZORBEL_TRY(read_record(r, kColumnStatsShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(s.name, r.read_string()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(s.null_count, r.read_u64()); break; }
      // These cases return the status of read_optional directly, and null is a valid value there,
      // as append_optional_stat writes it for a missing bound.
      case 2: return read_optional(r, s.min, [&] { return read_stat_scalar_json(r); });
      case 3: return read_optional(r, s.max, [&] { return read_stat_scalar_json(r); });
      default: return read_optional(r, s.ndv_estimate, [&] { return read_byte_array_json(r); });
    }
    return Ok();
  }));
  return s;
}

JsonResult<BloomDescriptor> read_bloom(JsonReader& r) {
  BloomDescriptor b;
  ZORBEL_TRY(read_record(r, kBloomShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(b.path, r.read_string()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(b.size_bytes, r.read_u32()); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(b.key_count, r.read_u64()); break; }
      case 3: { ZORBEL_ASSIGN_OR_RETURN(b.bits_per_key, r.read_u8()); break; }
      case 4: { ZORBEL_ASSIGN_OR_RETURN(b.block_count, r.read_u32()); break; }
      default: { ZORBEL_ASSIGN_OR_RETURN(b.xxhash3_64, r.read_u64()); break; }
    }
    return Ok();
  }));
  return b;
}

JsonResult<UniquePropertyIndexDescriptor> read_unique_index(JsonReader& r) {
  UniquePropertyIndexDescriptor u;
  ZORBEL_TRY(read_record(r, kUniqueIndexShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(u.property, r.read_string()); break; }
      case 1: { ZORBEL_ASSIGN_OR_RETURN(u.path, r.read_string()); break; }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(u.size_bytes, r.read_u64()); break; }
      case 3: { ZORBEL_ASSIGN_OR_RETURN(u.entry_count, r.read_u64()); break; }
      default: return read_optional(r, u.xxhash3_64, [&] { return r.read_u64(); });
    }
    return Ok();
  }));
  return u;
}

}  // namespace

const char* sst_kind_name(SstKind k) { return kSstKindNames[static_cast<size_t>(k)].data(); }

std::string key_to_base64(const NodeId& key) { return base64_encode(key.data(), NodeId::kSize); }

JsonResult<NodeId> key_from_base64(JsonReader& r) { return read_key_base64_json(r); }

// Writes the tag first, so reading can decode the value directly without holding it: an Int64 of 7
// gives {"type":"Int64","value":7}. Whether a float is finite is settled before the call;
// append_optional_stat asks has_json_form.
void append_stat_scalar_json(std::string& out, const StatScalar& v) {
  using K = StatScalar::Kind;
  out += "{\"type\":\"";
  out += kStatNames[static_cast<size_t>(v.kind())];
  out += "\",\"value\":";
  switch (v.kind()) {
    case K::Bool: out += v.as_bool() ? "true" : "false"; break;
    case K::Int32: append_json_i64(out, v.as_int32()); break;
    case K::Int64: append_json_i64(out, v.as_int64()); break;
    case K::Float32: append_json_f32(out, v.as_float32()); break;
    case K::Float64: append_json_f64(out, v.as_float64()); break;
    case K::Utf8:
    case K::LargeUtf8: append_json_string(out, v.as_text()); break;
    case K::Binary: append_byte_array(out, v.as_binary()); break;
    case K::Date32: append_json_i64(out, v.as_date32()); break;
    case K::TimestampMicrosUtc: append_json_i64(out, v.as_timestamp_micros()); break;
  }
  out += '}';
}

// Takes the object form with type and value in either order, or the array [type, value]; any other
// JSON is a type error.
JsonResult<StatScalar> read_stat_scalar_json(JsonReader& r) {
  switch (r.peek()) {
    case JsonKind::Object: {
      ZORBEL_TRY(r.begin_object(kStatExpected));
      std::optional<uint32_t> kind;
      std::optional<StatScalar> value;
      std::optional<HeldValue> held;
      std::string key;
      for (;;) {
        ZORBEL_ASSIGN_OR_RETURN(const bool more, r.next_key(key));
        if (!more) break;
        if (key == "type") {
          if (kind) return Err(r.container_error(json_message::duplicate_field("type"), '}'));
          ZORBEL_TRY(r.colon());
          ZORBEL_ASSIGN_OR_RETURN(kind, read_unit_enum(r, kStatEnum));
          // Decodes a value that came before its type: in {"value":7,"type":"Date32"} the 7 is
          // held first and becomes a date here.
          if (held) {
            ZORBEL_TRY(read_held(r, *held, [&](JsonReader& sub) -> JsonStatus {
              ZORBEL_ASSIGN_OR_RETURN(value, read_stat_payload(sub, *kind));
              return Ok();
            }));
          }
        } else if (key == "value") {
          // A value met before its type sits in held, one met after it goes straight to value.
          // Looking at both refuses a second value whether or not the first has been decoded.
          if (value || held) return Err(r.container_error(json_message::duplicate_field("value"), '}'));
          ZORBEL_TRY(r.colon());
          if (kind) {
            ZORBEL_ASSIGN_OR_RETURN(value, read_stat_payload(r, *kind));
          } else {
            ZORBEL_ASSIGN_OR_RETURN(held, hold_value(r));
          }
        } else {
          ZORBEL_TRY(r.colon());
          ZORBEL_TRY(r.skip_value());
        }
      }
      // Once a type was seen, a held value has been decoded too, so these two tests cover each way
      // to be incomplete; with {"value":7} the missing type is what gets reported.
      if (!kind) return Err(r.container_error(json_message::missing_field("type"), '}'));
      if (!value) return Err(r.container_error(json_message::missing_field("value"), '}'));
      ZORBEL_TRY(r.end_object());
      return std::move(*value);
    }
    case JsonKind::Array: {
      ZORBEL_TRY(r.begin_array(kStatExpected));
      ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return Err(r.container_error(json_message::invalid_length(0, kStatExpected), ']'));
      ZORBEL_ASSIGN_OR_RETURN(const uint32_t kind, read_unit_enum(r, kStatEnum));
      ZORBEL_ASSIGN_OR_RETURN(more, r.next_element());
      if (!more) return Err(r.container_error(json_message::invalid_length(1, kStatExpected), ']'));
      ZORBEL_ASSIGN_OR_RETURN(StatScalar value, read_stat_payload(r, kind));
      ZORBEL_TRY(r.end_array());
      return value;
    }
    default: return Err(r.invalid_type(kStatExpected));
  }
}

void append_kind_specific_json(std::string& out, const KindSpecificStats& k) {
  if (const auto* n = k.as_nodes()) {
    out += "{\"kind\":\"Nodes\",\"tombstone_count\":";
    append_json_u64(out, n->tombstone_count);
    out += '}';
    return;
  }
  // Anything but Nodes is taken to be Edges; std::get throws if the variant holds something else.
  const auto& e = std::get<KindSpecificStats::Edges>(k.value);
  out += "{\"kind\":\"Edges\",\"key_count\":";
  append_json_u64(out, e.key_count);
  out += ",\"tombstone_count\":";
  append_json_u64(out, e.tombstone_count);
  out += ",\"degree_histogram\":{\"counts\":[";
  // Empty buckets are written as 0 too, because read_counts refuses any length but kBuckets.
  for (size_t i = 0; i < DegreeHistogram::kBuckets; ++i) {
    if (i) out += ',';
    append_json_u64(out, e.degree_histogram.counts[i]);
  }
  out += "],\"max_degree\":";
  append_json_u64(out, e.degree_histogram.max_degree);
  out += ",\"sum_degree\":";
  append_json_u64(out, e.degree_histogram.sum_degree);
  out += "}}";
}

JsonResult<KindSpecificStats> read_kind_specific_json(JsonReader& r) {
  // peek tells the kind of the next value without consuming it, so the chosen reader still begins
  // at the opening bracket.
  switch (r.peek()) {
    case JsonKind::Object: return read_kind_specific_object(r);
    case JsonKind::Array: return read_kind_specific_array(r);
    default: return Err(r.invalid_type(kKindSpecificExpected));
  }
}

void SstDescriptor::append_json(std::string& out) const {
  out += "{\"id\":\"";
  // The id and the timestamp go between quotes written here, while scope and path are free text
  // and need the escaping of append_json_string.
  id.append_to(out);
  out += "\",\"kind\":\"";
  out += kSstKindNames[static_cast<size_t>(kind)];
  out += "\",\"scope\":";
  append_json_string(out, scope);
  out += ",\"level\":";
  append_json_u64(out, level);
  out += ",\"path\":";
  append_json_string(out, path);
  out += ",\"size_bytes\":";
  append_json_u64(out, size_bytes);
  out += ",\"row_count\":";
  append_json_u64(out, row_count);
  out += ",\"created_at\":\"";
  append_timestamp_text(out, created_at);
  out += "\",\"min_key\":";
  append_key(out, min_key);
  out += ",\"max_key\":";
  append_key(out, max_key);
  out += ",\"min_lsn\":";
  append_json_u64(out, min_lsn);
  out += ",\"max_lsn\":";
  append_json_u64(out, max_lsn);
  out += ",\"schema_version_min\":";
  append_json_u64(out, schema_version_min);
  out += ",\"schema_version_max\":";
  append_json_u64(out, schema_version_max);
  out += ",\"property_stats\":[";
  for (size_t i = 0; i < property_stats.size(); ++i) {
    if (i) out += ',';
    append_column_stats(out, property_stats[i]);
  }
  out += "],\"kind_specific\":";
  append_kind_specific_json(out, kind_specific);
  out += ",\"bloom\":";
  // The bloom member is always present, as null when there is none, whereas an absent xxhash3_64
  // below is omitted.
  if (bloom) {
    append_bloom(out, *bloom);
  } else {
    out += "null";
  }
  out += ",\"unique_property_indices\":[";
  for (size_t i = 0; i < unique_property_indices.size(); ++i) {
    if (i) out += ',';
    append_unique_index(out, unique_property_indices[i]);
  }
  out += ']';
  if (xxhash3_64) {
    out += ",\"xxhash3_64\":";
    append_json_u64(out, *xxhash3_64);
  }
  out += '}';
}

void SstDescriptor::to_json(JsonWriter& w) const {
  w.begin_value();
  append_json(w.buffer());
}

JsonResult<SstDescriptor> SstDescriptor::read_one(JsonReader& r) {
  SstDescriptor d;
  // Fields are handled in the order they arrive, and the number is the position in kSstShape. An
  // error leaves the lambda, then read_one, and d is dropped.
  ZORBEL_TRY(read_record(r, kSstShape, [&](uint32_t field) -> JsonStatus {
    switch (field) {
      case 0: { ZORBEL_ASSIGN_OR_RETURN(d.id, read_uuid_json(r)); break; }
      case 1: {
        ZORBEL_ASSIGN_OR_RETURN(const uint32_t k, read_unit_enum(r, kSstKindEnum));
        d.kind = static_cast<SstKind>(k);
        break;
      }
      case 2: { ZORBEL_ASSIGN_OR_RETURN(d.scope, r.read_string()); break; }
      case 3: { ZORBEL_ASSIGN_OR_RETURN(d.level, r.read_u32()); break; }
      case 4: { ZORBEL_ASSIGN_OR_RETURN(d.path, r.read_string()); break; }
      case 5: { ZORBEL_ASSIGN_OR_RETURN(d.size_bytes, r.read_u64()); break; }
      case 6: { ZORBEL_ASSIGN_OR_RETURN(d.row_count, r.read_u64()); break; }
      case 7: { ZORBEL_ASSIGN_OR_RETURN(d.created_at, read_timestamp_json(r)); break; }
      case 8: { ZORBEL_ASSIGN_OR_RETURN(d.min_key, read_key_base64_json(r)); break; }
      case 9: { ZORBEL_ASSIGN_OR_RETURN(d.max_key, read_key_base64_json(r)); break; }
      case 10: { ZORBEL_ASSIGN_OR_RETURN(d.min_lsn, r.read_u64()); break; }
      case 11: { ZORBEL_ASSIGN_OR_RETURN(d.max_lsn, r.read_u64()); break; }
      case 12: { ZORBEL_ASSIGN_OR_RETURN(d.schema_version_min, r.read_u64()); break; }
      case 13: { ZORBEL_ASSIGN_OR_RETURN(d.schema_version_max, r.read_u64()); break; }
      case 14:
        return read_sequence(r, [&]() -> JsonStatus {
          ZORBEL_ASSIGN_OR_RETURN(PropertyColumnStats s, read_column_stats(r));
          d.property_stats.push_back(std::move(s));
          return Ok();
        });
      // These statistics carry their own tag, so they can be read before or after field 1, the
      // kind of the SST.
      case 15: { ZORBEL_ASSIGN_OR_RETURN(d.kind_specific, read_kind_specific_json(r)); break; }
      case 16: return read_optional(r, d.bloom, [&] { return read_bloom(r); });
      case 17:
        return read_sequence(r, [&]() -> JsonStatus {
          ZORBEL_ASSIGN_OR_RETURN(UniquePropertyIndexDescriptor u, read_unique_index(r));
          d.unique_property_indices.push_back(std::move(u));
          return Ok();
        });
      default: return read_optional(r, d.xxhash3_64, [&] { return r.read_u64(); });
    }
    return Ok();
  }));
  return d;
}

// One bad descriptor fails the whole array, and those already read are discarded; an empty array
// gives an empty vector.
JsonResult<std::vector<SstDescriptor>> SstDescriptor::from_json(JsonReader& r) {
  std::vector<SstDescriptor> out;
  ZORBEL_TRY(read_sequence(r, [&]() -> JsonStatus {
    ZORBEL_ASSIGN_OR_RETURN(SstDescriptor d, read_one(r));
    out.push_back(std::move(d));
    return Ok();
  }));
  return out;
}

}  // namespace zorbel
