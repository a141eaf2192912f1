// RuntimeValue: the values the query engine computes with, the rows its
// operators pass to each other and the parameter map of a query.
//
// Values behave as owned trees: a copy never sees a change made to another.
// Lists, maps and texts are copied whole; the node and relationship payloads
// are shared between copies until one of them changes its copy
// (SharedPayload), so that rows holding nodes are cheap to copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "query/exec/values/shared_payload.h"

namespace zorbel {

struct NodeView;
struct EdgeView;
class RuntimeValue;

// Text key -> value, ascending by the keys' bytes.
using ValueMap = std::map<std::string, RuntimeValue, std::less<>>;
using ValueList = std::vector<RuntimeValue>;

// One intermediate or result row: binding name -> value, ascending by name.
// An absent binding is not bound; a binding holding Null is.
using Row = ValueMap;
// The parameters of one query: name (without `$`) -> value.
using Params = ValueMap;

struct NodeValue {
  NodeId id;
  std::string label;
  ValueMap properties;
  friend bool operator==(const NodeValue&, const NodeValue&);
};

// A relationship, identified by (edge_type, src, dst).
struct RelValue {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  ValueMap properties;
  friend bool operator==(const RelValue&, const RelValue&);
};

class RuntimeValue {
 public:
  // The kinds, in their fixed order.
  enum class Kind : uint8_t {
    Null = 0,
    Bool = 1,
    Integer = 2,
    Float = 3,
    String = 4,
    List = 5,
    Map = 6,
    Node = 7,
    Rel = 8,
    Date = 9,
    DateTime = 10,
    Bytes = 11,
    Vector = 12,
    Path = 13,
  };
  using Bytes = std::vector<uint8_t>;
  using Vector = std::vector<float>;

  RuntimeValue() = default;  // Null

  static RuntimeValue null() { return {}; }
  static RuntimeValue boolean(bool v) { return RuntimeValue(V(std::in_place_index<1>, v)); }
  static RuntimeValue integer(int64_t v) { return RuntimeValue(V(std::in_place_index<2>, v)); }
  static RuntimeValue floating(double v) { return RuntimeValue(V(std::in_place_index<3>, v)); }
  static RuntimeValue string(std::string v) { return RuntimeValue(V(std::in_place_index<4>, std::move(v))); }
  static RuntimeValue list(ValueList v) { return RuntimeValue(V(std::in_place_index<5>, std::move(v))); }
  static RuntimeValue map(ValueMap v) { return RuntimeValue(V(std::in_place_index<6>, std::move(v))); }
  static RuntimeValue node(NodeValue v) {
    return RuntimeValue(V(std::in_place_index<7>, SharedPayload<NodeValue>(std::move(v))));
  }
  static RuntimeValue rel(RelValue v) {
    return RuntimeValue(V(std::in_place_index<8>, SharedPayload<RelValue>(std::move(v))));
  }
  static RuntimeValue date(int32_t days) { return RuntimeValue(V(std::in_place_index<9>, days)); }
  static RuntimeValue datetime(int64_t micros) { return RuntimeValue(V(std::in_place_index<10>, micros)); }
  static RuntimeValue bytes(Bytes v) { return RuntimeValue(V(std::in_place_index<11>, std::move(v))); }
  static RuntimeValue vector(Vector v) { return RuntimeValue(V(std::in_place_index<12>, std::move(v))); }
  static RuntimeValue path(ValueList v) { return RuntimeValue(V(std::in_place_index<13>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_null() const { return kind() == Kind::Null; }

  // Payload accessors; the kind must match.
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_integer() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  std::string& as_string() { return std::get<4>(v_); }
  const ValueList& as_list() const { return std::get<5>(v_); }
  ValueList& as_list() { return std::get<5>(v_); }
  const ValueMap& as_map() const { return std::get<6>(v_); }
  ValueMap& as_map() { return std::get<6>(v_); }
  const NodeValue& as_node() const { return *std::get<7>(v_); }
  const RelValue& as_rel() const { return *std::get<8>(v_); }
  // The node or relationship for changing it; a payload shared with a copy
  // of this value is copied first.
  NodeValue& as_node_mut() { return std::get<7>(v_).mut(); }
  RelValue& as_rel_mut() { return std::get<8>(v_).mut(); }
  int32_t as_date() const { return std::get<9>(v_); }
  int64_t as_datetime() const { return std::get<10>(v_); }
  const Bytes& as_bytes() const { return std::get<11>(v_); }
  const Vector& as_vector() const { return std::get<12>(v_); }
  const ValueList& as_path() const { return std::get<13>(v_); }
  ValueList& as_path() { return std::get<13>(v_); }

  // The upper-case type name: NULL, BOOLEAN, INTEGER, FLOAT, STRING, LIST,
  // MAP, NODE, RELATIONSHIP, DATE, DATETIME, BYTES, VECTOR, PATH.
  std::string_view type_name() const { return kind_type_name(kind()); }
  static std::string_view kind_type_name(Kind kind);

  // The text form: "" for Null, true/false, decimal integers, the shortest
  // round-trip float in plain decimal notation (1.0 is "1"), the text itself
  // for a String; every other kind its debug form.
  std::string to_text() const;
  // The debug form, e.g. Integer(5), String("ab"), List([Integer(1), Null]).
  std::string debug_text() const;
  void append_debug(std::string& out) const;

  // Same kind and payload, compared as plain data (floats by ==); for tests
  // and containers, not for query semantics (see compare.h).
  friend bool operator==(const RuntimeValue&, const RuntimeValue&);

 private:
  using V = std::variant<std::monostate, bool, int64_t, double, std::string, ValueList, ValueMap,
                         SharedPayload<NodeValue>, SharedPayload<RelValue>, int32_t, int64_t, Bytes, Vector,
                         ValueList>;
  explicit RuntimeValue(V v) : v_(std::move(v)) {}
  V v_;
};

// The debug form of a binding that may be absent: None, or Some(<debug>).
std::string optional_debug_text(const RuntimeValue* value);

// Debug form of a map: {"k": <debug>, ...}, "{}" when empty.
void append_map_debug(std::string& out, const ValueMap& map);

// A stored property value as a runtime value; texts, bytes and vectors move.
RuntimeValue runtime_value_from_property(PropertyValue value);
// A stored property map as a value map, keys unchanged.
ValueMap value_map_from_properties(PropertyMap properties);

// A rough count of the heap and inline bytes a value or row takes, for
// memory budgets: containers, texts and map entries with their overheads.
std::size_t approx_value_bytes(const RuntimeValue& value);
std::size_t approx_row_bytes(const Row& row);

// The record conversions: a snapshot's node or edge as a node or relationship
// value (the lsn and schema version are dropped).
NodeValue property_entries(NodeView view);
RelValue property_entries(EdgeView view);

}  // namespace zorbel
