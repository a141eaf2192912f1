// Property values, property maps and their tagged JSON form.
//
// Kinds that plain JSON expresses are written plainly (null, booleans,
// integers, floats, strings, and a float vector as a number array); the
// others are one-key objects: {"$date":n}, {"$datetime":n}, {"$list":[...]},
// {"$map":{...}}, {"$bytes":[...]}.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace zorbel {

class PropertyValue;

// Property name -> value, ordered by the unsigned bytes of the name.
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

class PropertyValue {
 public:
  // The kinds, in their fixed order.
  enum class Kind : uint8_t { Null, Bool, I64, F64, Str, Bytes, Vec, Date, DateTime, List, Map };

  struct Date {
    int32_t days = 0;  // since 1970-01-01
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct DateTime {
    int64_t micros = 0;  // since 1970-01-01T00:00:00 UTC
    friend bool operator==(const DateTime&, const DateTime&) = default;
  };
  using Bytes = std::vector<uint8_t>;
  using FloatVector = std::vector<float>;
  using List = std::vector<PropertyValue>;
  using Map = PropertyMap;

  PropertyValue() = default;  // Null

  static PropertyValue null() { return PropertyValue(); }
  static PropertyValue boolean(bool v) { return PropertyValue(V(std::in_place_index<1>, v)); }
  static PropertyValue i64(int64_t v) { return PropertyValue(V(std::in_place_index<2>, v)); }
  static PropertyValue f64(double v) { return PropertyValue(V(std::in_place_index<3>, v)); }
  static PropertyValue str(std::string v) { return PropertyValue(V(std::in_place_index<4>, std::move(v))); }
  static PropertyValue bytes(Bytes v) { return PropertyValue(V(std::in_place_index<5>, std::move(v))); }
  static PropertyValue vec(FloatVector v) { return PropertyValue(V(std::in_place_index<6>, std::move(v))); }
  static PropertyValue date(int32_t days) { return PropertyValue(V(std::in_place_index<7>, Date{days})); }
  static PropertyValue datetime(int64_t micros) {
    return PropertyValue(V(std::in_place_index<8>, DateTime{micros}));
  }
  static PropertyValue list(List v) { return PropertyValue(V(std::in_place_index<9>, std::move(v))); }
  static PropertyValue map(Map v) { return PropertyValue(V(std::in_place_index<10>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Payload accessors; the kind must match.
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_i64() const { return std::get<2>(v_); }
  double as_f64() const { return std::get<3>(v_); }
  const std::string& as_str() const { return std::get<4>(v_); }
  const Bytes& as_bytes() const { return std::get<5>(v_); }
  const FloatVector& as_vec() const { return std::get<6>(v_); }
  int32_t as_date() const { return std::get<7>(v_).days; }
  int64_t as_datetime() const { return std::get<8>(v_).micros; }
  const List& as_list() const { return std::get<9>(v_); }
  const Map& as_map() const { return std::get<10>(v_); }

  // Kind and payload equal; floats compare as numbers (NaN differs from itself).
  friend bool operator==(const PropertyValue&, const PropertyValue&);

  // Debug text for diagnostics: Null, Bool(true), I64(5), F64(1.0),
  // Str("a"), Bytes([1, 2]), Vec([0.5]), Date(3), DateTime(4),
  // List([I64(1)]), Map({"a": I64(1)}).
  std::string debug_string() const;

 private:
  using V = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, FloatVector, Date, DateTime,
                         List, Map>;
  explicit PropertyValue(V v) : v_(std::move(v)) {}
  V v_;
};

// Name of a kind ("Null", "Bool", ...).
const char* property_kind_name(PropertyValue::Kind kind);

// Appends the tagged JSON text of a value. Cannot fail. A float vector element
// that is NaN or infinite has no readable form and is written as null; check
// storability with `check_storable` before a value is stored.
void encode_property_value_json(const PropertyValue& value, std::string& out);
// A property map laid out flat: (name, value) pairs in ascending name order,
// each name once. Holds what a PropertyMap holds, without a node per entry.
using PropertyItem = std::pair<std::string, PropertyValue>;
using PropertyList = std::span<const PropertyItem>;

// Appends a property map as a JSON object, members in map order ("{}" empty).
void encode_property_map_json(const PropertyMap& map, std::string& out);
void encode_property_list_json(PropertyList list, std::string& out);

// Reads one tagged value from a reader positioned in front of it.
JsonResult<PropertyValue> read_property_value_json(JsonReader& reader);
// Reads a JSON object of tagged values; a repeated name keeps the later value.
JsonResult<PropertyMap> read_property_map_json(JsonReader& reader);
// Decodes a whole text holding exactly one tagged value (nesting budget 128,
// only whitespace may follow).
JsonResult<PropertyValue> decode_property_value_json(std::string_view text);

// Number of JSON containers (arrays and objects) the tagged form of a value
// opens at its deepest point: 0 for scalars, 1 for a vector or a date, 2 for
// bytes, 2 plus the deepest element for a list or a map.
int property_value_json_depth(const PropertyValue& value);

// Whether the tagged JSON of `map`, written inside `enclosing` open
// containers, can be read back: no float vector element is NaN or infinite
// and no value nests deeper than the reader's budget of 128 allows. Fails
// with the reason.
Status<std::string> check_storable(const PropertyMap& map, int enclosing);
Status<std::string> check_list_storable(PropertyList list, int enclosing);

}  // namespace zorbel
