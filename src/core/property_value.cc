/*
 * Turns property values into debug text and tagged JSON, reads that JSON back, and checks
 * beforehand whether a map can make the round trip. Writing and reading both recurse through a
 * pair of functions: the value function hands a map to the map function, which hands each member
 * back to the value function. Reading a map or a whole text first tries a compact parser and falls
 * back to the JsonReader when that declines. The encoder has no way to report failure, so the
 * storability check must run before it. The container counts in depth_of have to stay equal to
 * what the encoder opens.
 */
#include "core/property_value.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/compact_json.h"
#include "core/float_text.h"

namespace zorbel {

// The variant compares the active alternative before the payload, so I64(1) differs from F64(1.0),
// and Date(3) from DateTime(3).
bool operator==(const PropertyValue& a, const PropertyValue& b) { return a.v_ == b.v_; }

const char* property_kind_name(PropertyValue::Kind kind) {
  using K = PropertyValue::Kind;
  switch (kind) {
    case K::Null: return "Null";
    case K::Bool: return "Bool";
    case K::I64: return "I64";
    case K::F64: return "F64";
    case K::Str: return "Str";
    case K::Bytes: return "Bytes";
    case K::Vec: return "Vec";
    case K::Date: return "Date";
    case K::DateTime: return "DateTime";
    case K::List: return "List";
    case K::Map: return "Map";
  }
  return "?";
}

// ---------------------------------------------------------------- debug text

namespace {
// Appends to one shared buffer, so nested values add their text in place: a list of 1 and null
// gives List([I64(1), Null]).
void append_debug(const PropertyValue& v, std::string& out) {
  using K = PropertyValue::Kind;
  K kind = v.kind();
  out += property_kind_name(kind);
  // Null has no payload and leaves before the parenthesis is opened; its case in the switch below
  // does nothing.
  if (kind == K::Null) return;
  out += '(';
  switch (kind) {
    case K::Null: break;
    case K::Bool: out += v.as_bool() ? "true" : "false"; break;
    case K::I64: out += std::to_string(v.as_i64()); break;
    case K::F64: out += float_debug_text(v.as_f64()); break;
    case K::Str: out += debug_quote(v.as_str()); break;
    case K::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        // to_string takes the byte as an integer, so 65 is written as the digits 65 and not as the
        // letter A.
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case K::Vec: {
      out += '[';
      bool first = true;
      for (float f : v.as_vec()) {
        if (!first) out += ", ";
        first = false;
        out += float_debug_text(f);
      }
      out += ']';
      break;
    }
    case K::Date: out += std::to_string(v.as_date()); break;
    case K::DateTime: out += std::to_string(v.as_datetime()); break;
    case K::List: {
      out += '[';
      bool first = true;
      for (const PropertyValue& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(e, out);
      }
      out += ']';
      break;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(key);
        out += ": ";
        append_debug(e, out);
      }
      out += '}';
      break;
    }
  }
  out += ')';
}
}  // namespace

std::string PropertyValue::debug_string() const {
  std::string out;
  append_debug(*this, out);
  return out;
}

// ---------------------------------------------------------------- writing

void encode_property_value_json(const PropertyValue& v, std::string& out) {
  using K = PropertyValue::Kind;
  // Recursive cases append to the same buffer, so the text has to be complete and balanced at each
  // return.
  switch (v.kind()) {
    case K::Null: out += "null"; return;
    case K::Bool: out += v.as_bool() ? "true" : "false"; return;
    case K::I64: append_json_i64(out, v.as_i64()); return;
    case K::F64: append_json_f64(out, v.as_f64()); return;
    case K::Str: append_json_string(out, v.as_str()); return;
    // Bytes need a tag because a bare number array is read back as a float vector: the bytes 1 and
    // 2 become {"$bytes":[1,2]}.
    case K::Bytes: {
      out += "{\"$bytes\":[";
      bool first = true;
      for (uint8_t b : v.as_bytes()) {
        if (!first) out += ',';
        first = false;
        append_json_u64(out, b);
      }
      out += "]}";
      return;
    }
    case K::Vec: {
      out += '[';
      bool first = true;
      for (float f : v.as_vec()) {
        if (!first) out += ',';
        first = false;
        append_json_f32(out, f);
      }
      out += ']';
      return;
    }
    case K::Date:
      out += "{\"$date\":";
      append_json_i64(out, v.as_date());
      out += '}';
      return;
    case K::DateTime:
      out += "{\"$datetime\":";
      append_json_i64(out, v.as_datetime());
      out += '}';
      return;
    case K::List: {
      out += "{\"$list\":[";
      bool first = true;
      for (const PropertyValue& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        encode_property_value_json(e, out);
      }
      out += "]}";
      return;
    }
    // The wrapper keeps user keys apart from tags. A map with the key "$date" is written as
    // {"$map":{"$date":1}} and reads back as a map, where a bare object would read back as a date.
    case K::Map:
      out += "{\"$map\":";
      encode_property_map_json(v.as_map(), out);
      out += '}';
      return;
  }
}

namespace {

// The members of a map or a flat list, in their order.
template <typename Entries>
void encode_members(const Entries& entries, std::string& out) {
  out += '{';
  bool first = true;
  // Map entries and PropertyItem pairs unpack alike, so both layouts give the same text for the
  // same entries. Nothing is sorted here: a flat list is written in the order it is given.
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    encode_property_value_json(value, out);
  }
  out += '}';
}

}  // namespace

// The outermost object carries no "$map" tag, so its text must be read with
// read_property_map_json; the value reader would take its first key for a tag.
void encode_property_map_json(const PropertyMap& map, std::string& out) { encode_members(map, out); }
void encode_property_list_json(PropertyList list, std::string& out) { encode_members(list, out); }

// ---------------------------------------------------------------- reading

namespace {

// The kinds that are read from a one-key object. A new one needs a key in read_tagged_object, a
// payload case and a message.
enum class Tag : uint8_t { Date, DateTime, List, Map, Bytes };

const char* one_key_message(Tag tag) {
  switch (tag) {
    case Tag::Date: return "$date map must have exactly one key";
    case Tag::DateTime: return "$datetime map must have exactly one key";
    case Tag::List: return "$list map must have exactly one key";
    case Tag::Map: return "$map map must have exactly one key";
    case Tag::Bytes: return "$bytes map must have exactly one key";
  }
  return "";
}

// Reads an untagged array, which always means a float vector, so an empty array gives an empty
// vector. Elements are read as doubles and then narrowed to float.
JsonResult<PropertyValue> read_vector(JsonReader& r) {
  ZORBEL_TRY(r.begin_array());
  PropertyValue::FloatVector out;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    ZORBEL_ASSIGN_OR_RETURN(double d, r.read_f64());
    out.push_back(static_cast<float>(d));
  }
  ZORBEL_TRY(r.end_array());
  return PropertyValue::vec(std::move(out));
}

// Starts just after the colon and stops just after the payload; the caller checks for a second key
// and closes the object.
JsonResult<PropertyValue> read_tagged_payload(JsonReader& r, Tag tag) {
  switch (tag) {
    case Tag::Date: {
      ZORBEL_ASSIGN_OR_RETURN(int32_t days, r.read_i32());
      return PropertyValue::date(days);
    }
    case Tag::DateTime: {
      ZORBEL_ASSIGN_OR_RETURN(int64_t micros, r.read_i64());
      return PropertyValue::datetime(micros);
    }
    case Tag::List: {
      ZORBEL_TRY(r.begin_array("a sequence"));
      PropertyValue::List out;
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
        if (!more) break;
        // Elements are tagged values themselves, so {"$list":[1,{"$date":3}]} gives List([I64(1),
        // Date(3)]).
        ZORBEL_ASSIGN_OR_RETURN(PropertyValue e, read_property_value_json(r));
        out.push_back(std::move(e));
      }
      ZORBEL_TRY(r.end_array());
      return PropertyValue::list(std::move(out));
    }
    case Tag::Map: {
      ZORBEL_ASSIGN_OR_RETURN(PropertyMap m, read_property_map_json(r));
      return PropertyValue::map(std::move(m));
    }
    case Tag::Bytes: {
      ZORBEL_TRY(r.begin_array("a sequence"));
      PropertyValue::Bytes out;
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
        if (!more) break;
        ZORBEL_ASSIGN_OR_RETURN(uint8_t b, r.read_u8());
        out.push_back(b);
      }
      ZORBEL_TRY(r.end_array());
      return PropertyValue::bytes(std::move(out));
    }
  }
  return PropertyValue();
}

// Reads the key first, since it decides how the payload is parsed, and only then looks for a
// second key.
JsonResult<PropertyValue> read_tagged_object(JsonReader& r) {
  ZORBEL_TRY(r.begin_object());
  std::string key;
  ZORBEL_ASSIGN_OR_RETURN(bool has_key, r.next_key(key));
  // An empty object is accepted as Null, although the encoder writes Null as null.
  if (!has_key) {
    ZORBEL_TRY(r.end_object());
    return PropertyValue();
  }
  Tag tag;
  if (key == "$date") {
    tag = Tag::Date;
  } else if (key == "$datetime") {
    tag = Tag::DateTime;
  } else if (key == "$list") {
    tag = Tag::List;
  } else if (key == "$map") {
    tag = Tag::Map;
  } else if (key == "$bytes") {
    tag = Tag::Bytes;
  } else {
    // An untagged object such as {"a":1} is refused here, before its value is read; it is not
    // taken for a map.
    return Err(r.container_error(
        json_message::unknown_field(key, {"$date", "$datetime", "$list", "$map", "$bytes"}), '}'));
  }
  ZORBEL_TRY(r.colon());
  ZORBEL_ASSIGN_OR_RETURN(PropertyValue value, read_tagged_payload(r, tag));
  // Reuses the key buffer, as the tag already holds what the first key meant. {"$date":3,"x":1}
  // fails here even though its payload was valid.
  ZORBEL_ASSIGN_OR_RETURN(bool second, r.next_key(key));
  if (second) return Err(r.container_error(one_key_message(tag), '}'));
  ZORBEL_TRY(r.end_object());
  return value;
}

}  // namespace

// The next token alone selects the kind, without backtracking. Arrays and objects go to helpers
// that call back into this function for nested values.
JsonResult<PropertyValue> read_property_value_json(JsonReader& r) {
  switch (r.peek()) {
    case JsonKind::End: return Err(r.error_at_next("EOF while parsing a value"));
    case JsonKind::Null: {
      ZORBEL_TRY(r.read_null());
      return PropertyValue();
    }
    case JsonKind::Bool: {
      ZORBEL_ASSIGN_OR_RETURN(bool b, r.read_bool());
      return PropertyValue::boolean(b);
    }
    case JsonKind::Number: {
      ZORBEL_ASSIGN_OR_RETURN(JsonNumber n, r.read_number());
      switch (n.kind) {
        // The range test has to come before the cast to int64_t: 9223372036854775807 stays an I64,
        // while 9223372036854775808 becomes an F64.
        case JsonNumber::Kind::U64:
          // Integers beyond the signed range become floats.
          if (n.u > static_cast<uint64_t>(INT64_MAX)) return PropertyValue::f64(static_cast<double>(n.u));
          return PropertyValue::i64(static_cast<int64_t>(n.u));
        case JsonNumber::Kind::I64: return PropertyValue::i64(n.i);
        case JsonNumber::Kind::F64: return PropertyValue::f64(n.f);
      }
      return PropertyValue();
    }
    case JsonKind::String: {
      ZORBEL_ASSIGN_OR_RETURN(std::string s, r.read_string());
      return PropertyValue::str(std::move(s));
    }
    case JsonKind::Array: return read_vector(r);
    case JsonKind::Object: return read_tagged_object(r);
    case JsonKind::Invalid: break;
  }
  return Err(r.error_at_next("expected value"));
}

JsonResult<PropertyMap> read_property_map_json(JsonReader& r) {
  // A compact object (the form the engine writes) is read in one pass; any
  // other text is read below, from the same place.
  if (r.peek() == JsonKind::Object && r.budget() > 1) {
    // The budget test above keeps this shortcut from accepting an object that the reader, with one
    // unit left, would refuse to open.
    CompactEntry entries[kCompactEntries];
    size_t count = 0;
    const size_t length = read_compact_object_prefix(r.text().substr(r.offset()), entries, count);
    // A length of zero means the compact parser declined. The reader has not moved by then, so the
    // general loop below starts at the same opening brace.
    if (length != 0) {
      PropertyMap out;
      put_compact_entries(entries, count, nullptr, out);
      // The compact parser worked on a view of the text, so the reader must be moved past the
      // object before the caller goes on.
      r.skip_read(length);
      return out;
    }
  }
  ZORBEL_TRY(r.begin_object("a map"));
  PropertyMap out;
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    ZORBEL_TRY(r.colon());
    ZORBEL_ASSIGN_OR_RETURN(PropertyValue v, read_property_value_json(r));
    // Assigning rather than inserting lets the later of two equal names win: {"a":1,"a":2} gives
    // 2.
    out.insert_or_assign(std::move(key), std::move(v));
  }
  ZORBEL_TRY(r.end_object());
  return out;
}

JsonResult<PropertyValue> decode_property_value_json(std::string_view text) {
  // Tries plain scalars without building a reader; an empty result sends the same text through the
  // full path.
  if (std::optional<PropertyValue> v = read_compact_scalar(text)) return std::move(*v);
  JsonReader r(text, JsonReader::kDefaultBudget);
  ZORBEL_ASSIGN_OR_RETURN(PropertyValue v, read_property_value_json(r));
  // Without this call, text after the first value would go unnoticed.
  ZORBEL_TRY(r.finish());
  return v;
}

// ---------------------------------------------------------------- storability

namespace {
// The deepest container count of a value's tagged JSON; sets *non_finite
// when a float vector holds NaN or an infinity.
int depth_of(const PropertyValue& v, bool* non_finite) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Vec:
      // The flag is only ever set, so one flag gathers the result for the whole tree. The loop
      // makes the cost grow with the number of elements.
      for (float f : v.as_vec()) {
        if (!std::isfinite(f)) *non_finite = true;
      }
      return 1;
    case K::Date:
    case K::DateTime: return 1;
    // One container for the tag object and one for the array inside it.
    case K::Bytes: return 2;
    case K::List: {
      int deepest = 0;
      for (const PropertyValue& e : v.as_list()) deepest = std::max(deepest, depth_of(e, non_finite));
      // The tag object and its array count 2, also when the list is empty. A list holding a float
      // vector is written as {"$list":[[0.5]]} and counts 2 + 1 = 3.
      return 2 + deepest;
    }
    case K::Map: {
      int deepest = 0;
      for (const auto& [key, e] : v.as_map()) deepest = std::max(deepest, depth_of(e, non_finite));
      // Counts the tag object and the inner object; members side by side do not add up, only the
      // deepest one counts.
      return 2 + deepest;
    }
    default: return 0;
  }
}
}  // namespace

int property_value_json_depth(const PropertyValue& value) {
  // The walk needs a flag to write to, but only the depth is wanted here.
  bool non_finite = false;
  return depth_of(value, &non_finite);
}

namespace {

// Stops at the first failing property in iteration order and names it; an empty map passes.
template <typename Entries>
Status<std::string> check_members(const Entries& entries, int enclosing) {
  // The reader refuses to open a container when one unit of its budget is
  // left: at most budget - 1 containers can be open, the map's own object and
  // the enclosing ones included.
  const int limit = JsonReader::kDefaultBudget - 1 - enclosing - 1;
  // With a budget of 128 and nothing enclosing, the limit is 126. Each list level costs 2, so a
  // scalar inside 63 nested lists has depth 126 and passes, while 64 lists give 128 and fail.
  for (const auto& [key, value] : entries) {
    bool non_finite = false;
    int depth = depth_of(value, &non_finite);
    // Tested before the depth, so a property with both problems is reported for its float vector.
    if (non_finite) {
      return Err("property '" + key + "' holds a float vector with a NaN or infinite element");
    }
    if (depth > limit) return Err("property '" + key + "' is nested too deeply to be stored");
  }
  return Ok();
}

}  // namespace

Status<std::string> check_storable(const PropertyMap& map, int enclosing) { return check_members(map, enclosing); }
Status<std::string> check_list_storable(PropertyList list, int enclosing) { return check_members(list, enclosing); }

}  // namespace zorbel
