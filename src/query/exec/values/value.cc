/*
 * Gives runtime values their plain-data equality, text and debug forms, size estimates and
 * conversion from stored properties. The debug printers call each other and append to one shared
 * output string, so a nested value is written in a single pass. Size estimation and conversion
 * likewise recurse through lists and maps, and node and edge records are converted by way of their
 * property maps. Each switch relies on `Kind` matching the index of the variant alternative, so a
 * new kind has to be added to both in the same place.
 */
#include "query/exec/values/value.h"

#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/float_text.h"
#include "storage/read/read.h"

namespace zorbel {

bool operator==(const NodeValue& a, const NodeValue& b) {
  return a.id == b.id && a.label == b.label && a.properties == b.properties;
}

bool operator==(const RelValue& a, const RelValue& b) {
  return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst &&
         a.properties == b.properties;
}

// Variant equality compares the index first, so Integer 5 and DateTime 5 differ although both hold
// an int64. Node and relationship copies that share a payload are equal by pointer, so one holding
// a NaN property equals its own copy, while a bare Float NaN does not equal itself.
bool operator==(const RuntimeValue& a, const RuntimeValue& b) { return a.v_ == b.v_; }

// These names end up in the operator type errors. The return after the switch covers a `Kind`
// value outside the enumerators.
std::string_view RuntimeValue::kind_type_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return "BOOLEAN";
    case Kind::Integer: return "INTEGER";
    case Kind::Float: return "FLOAT";
    case Kind::String: return "STRING";
    case Kind::List: return "LIST";
    case Kind::Map: return "MAP";
    case Kind::Node: return "NODE";
    case Kind::Rel: return "RELATIONSHIP";
    case Kind::Date: return "DATE";
    case Kind::DateTime: return "DATETIME";
    case Kind::Bytes: return "BYTES";
    case Kind::Vector: return "VECTOR";
    case Kind::Path: return "PATH";
  }
  return "NULL";
}

namespace {

// The prefix of the debug form, spelled like the enumerators and separate from the upper-case type
// names shown in errors.
const char* kind_debug_name(RuntimeValue::Kind kind) {
  using K = RuntimeValue::Kind;
  switch (kind) {
    case K::Null: return "Null";
    case K::Bool: return "Bool";
    case K::Integer: return "Integer";
    case K::Float: return "Float";
    case K::String: return "String";
    case K::List: return "List";
    case K::Map: return "Map";
    case K::Node: return "Node";
    case K::Rel: return "Rel";
    case K::Date: return "Date";
    case K::DateTime: return "DateTime";
    case K::Bytes: return "Bytes";
    case K::Vector: return "Vector";
    case K::Path: return "Path";
  }
  return "Null";
}

// Shortest round-trip digits in plain decimal notation: 1.0 is "1", 1e20 is
// 1 and twenty zeros.
std::string float_plain_text(double v) {
  // NaN and the infinities are spelled here so that their text is fixed and a NaN's sign bit is
  // not shown.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits and the smallest ones need over
  // 320 characters, so 400 leaves room and the result code needs no check.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // `to_chars` writes no terminator, so the end pointer sets the length.
  return std::string(buf, res.ptr);
}

void append_list_debug(std::string& out, const ValueList& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    items[i].append_debug(out);
  }
  out += ']';
}

}  // namespace

void append_map_debug(std::string& out, const ValueMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key);
    out += ": ";
    value.append_debug(out);
  }
  out += '}';
}

// Writes the kind name, then the payload in parentheses. Children are appended through the same
// method, so the recursion is as deep as the value is nested.
void RuntimeValue::append_debug(std::string& out) const {
  out += kind_debug_name(kind());
  // Null has no payload and is written as "Null" without parentheses.
  if (is_null()) return;
  out += '(';
  switch (kind()) {
    case Kind::Null: break;
    case Kind::Bool: out += as_bool() ? "true" : "false"; break;
    case Kind::Integer: out += std::to_string(as_integer()); break;
    case Kind::Float: out += float_debug_text(as_float()); break;
    case Kind::String: out += debug_quote(as_string()); break;
    case Kind::List: append_list_debug(out, as_list()); break;
    case Kind::Map: append_map_debug(out, as_map()); break;
    case Kind::Node: {
      const NodeValue& n = as_node();
      out += "NodeValue { id: ";
      out += n.id.debug_string();
      out += ", label: ";
      out += debug_quote(n.label);
      out += ", properties: ";
      append_map_debug(out, n.properties);
      out += " }";
      break;
    }
    case Kind::Rel: {
      const RelValue& r = as_rel();
      out += "RelValue { edge_type: ";
      out += debug_quote(r.edge_type);
      out += ", src: ";
      out += r.src.debug_string();
      out += ", dst: ";
      out += r.dst.debug_string();
      out += ", properties: ";
      append_map_debug(out, r.properties);
      out += " }";
      break;
    }
    case Kind::Date: out += std::to_string(as_date()); break;
    case Kind::DateTime: out += std::to_string(as_datetime()); break;
    case Kind::Bytes: {
      out += '[';
      const Bytes& b = as_bytes();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        // The byte is promoted to int and printed as a number: the bytes 1 and 255 give Bytes([1,
        // 255]).
        out += std::to_string(b[i]);
      }
      out += ']';
      break;
    }
    case Kind::Vector: {
      out += '[';
      const Vector& v = as_vector();
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += float_debug_text(v[i]);
      }
      out += ']';
      break;
    }
    case Kind::Path: append_list_debug(out, as_path()); break;
  }
  out += ')';
}

std::string RuntimeValue::debug_text() const {
  std::string out;
  append_debug(out);
  return out;
}

// Only a top-level String is returned bare. Inside a list it is written in debug form, so a list
// holding the text a becomes List([String("a")]).
std::string RuntimeValue::to_text() const {
  switch (kind()) {
    case Kind::Null: return std::string();
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Integer: return std::to_string(as_integer());
    case Kind::Float: return float_plain_text(as_float());
    case Kind::String: return as_string();
    default: return debug_text();
  }
}

// A null pointer means the binding is absent, while a binding that holds Null gives "Some(Null)".
std::string optional_debug_text(const RuntimeValue* value) {
  if (!value) return "None";
  return "Some(" + value->debug_text() + ")";
}

namespace {

// Per entry of an ordered map: the tree node's links and colour.
constexpr std::size_t kMapEntryOverhead = 48;

std::size_t map_bytes(const ValueMap& map) {
  std::size_t n = 0;
  for (const auto& [key, value] : map) {
    // The inline size of the value is already part of `approx_value_bytes`. The entry "ab" -> 5
    // counts 48, the string object, 2 key bytes and one RuntimeValue.
    n += kMapEntryOverhead + sizeof(std::string) + key.size() + approx_value_bytes(value);
  }
  return n;
}

}  // namespace

// Each level adds its own `sizeof(RuntimeValue)`, so list elements need no extra term. Sizes are
// used, not capacities, and a node payload shared by several values is counted in full for each of
// them, so sums over rows can exceed the real memory use.
std::size_t approx_value_bytes(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  std::size_t n = sizeof(RuntimeValue);
  switch (v.kind()) {
    case K::String: return n + v.as_string().size();
    case K::List:
    case K::Path: {
      // Both branches yield a const reference of the same type, so the conditional picks a list
      // without copying it.
      for (const RuntimeValue& item : v.is(K::List) ? v.as_list() : v.as_path()) n += approx_value_bytes(item);
      return n;
    }
    case K::Map: return n + map_bytes(v.as_map());
    case K::Node: return n + sizeof(NodeValue) + v.as_node().label.size() + map_bytes(v.as_node().properties);
    case K::Rel: return n + sizeof(RelValue) + v.as_rel().edge_type.size() + map_bytes(v.as_rel().properties);
    case K::Bytes: return n + v.as_bytes().size();
    case K::Vector: return n + v.as_vector().size() * sizeof(float);
    // The remaining kinds keep their payload inside the variant and own no heap memory.
    default: return n;
  }
}

// A row is a bare map and not a RuntimeValue, so the map object itself is added here.
std::size_t approx_row_bytes(const Row& row) { return sizeof(Row) + map_bytes(row); }

// Maps each stored kind to its runtime counterpart, I64 to Integer and F64 to Float. Lists recurse
// directly, and maps recurse through `value_map_from_properties`, which calls back here for each
// entry.
RuntimeValue runtime_value_from_property(PropertyValue value) {
  using K = PropertyValue::Kind;
  switch (value.kind()) {
    case K::Null: return RuntimeValue::null();
    case K::Bool: return RuntimeValue::boolean(value.as_bool());
    case K::I64: return RuntimeValue::integer(value.as_i64());
    case K::F64: return RuntimeValue::floating(value.as_f64());
    case K::Str: return RuntimeValue::string(value.as_str());
    case K::Bytes: return RuntimeValue::bytes(value.as_bytes());
    case K::Vec: return RuntimeValue::vector(value.as_vec());
    case K::Date: return RuntimeValue::date(value.as_date());
    case K::DateTime: return RuntimeValue::datetime(value.as_datetime());
    case K::List: {
      ValueList items;
      items.reserve(value.as_list().size());
      for (const PropertyValue& item : value.as_list()) {
        items.push_back(runtime_value_from_property(item));
      }
      return RuntimeValue::list(std::move(items));
    }
    case K::Map: return RuntimeValue::map(value_map_from_properties(value.as_map()));
  }
  return RuntimeValue::null();
}

ValueMap value_map_from_properties(PropertyMap properties) {
  // Both maps share the key order: append each entry at the end.
  ValueMap out;
  for (auto& [key, value] : properties) {
    // The end hint makes each insertion constant time on average while keys arrive in ascending
    // order. The key is copied, and the value is moved out of the by-value parameter.
    out.emplace_hint(out.end(), key, runtime_value_from_property(std::move(value)));
  }
  return out;
}

// The view is taken by value, so moving from its members leaves a caller's copy untouched.
NodeValue property_entries(NodeView view) {
  NodeValue n;
  n.id = view.id;
  n.label = std::move(view.label);
  n.properties = value_map_from_properties(std::move(view.properties));
  return n;
}

// The type and both endpoints are carried over together because they form the key by which
// `values_equal` matches relationships.
RelValue property_entries(EdgeView view) {
  RelValue r;
  r.edge_type = std::move(view.edge_type);
  r.src = view.src;
  r.dst = view.dst;
  r.properties = value_map_from_properties(std::move(view.properties));
  return r;
}

}  // namespace zorbel
