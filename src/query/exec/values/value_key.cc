#include "query/exec/values/value_key.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace zorbel {
namespace {

void append_float_key(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation, ten fractional digits, rounded from the exact value.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10);
  out.append(buf, res.ptr);
  // Floats that round to the same ten digits must keep distinct keys: when
  // the digits do not read back as v, the shortest exact form follows.
  double back = 0;
  std::from_chars(buf, res.ptr, back);
  if (back != v) {
    out += '~';
    res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// A text inside a list or map, with the separators of the enclosing key
// escaped so that differently built containers never share a key.
void append_nested_text(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': case ',': case ':': case '[': case ']': case '{': case '}':
        out += '\\';
        [[fallthrough]];
      default: out += c;
    }
  }
}

// `for_equality`: the sign of a zero is left out (0.0 = -0.0).
void append_key(std::string& out, const RuntimeValue& value, bool nested, bool for_equality = false);

void append_items(std::string& out, const ValueList& items, bool for_equality) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_key(out, items[i], true, for_equality);
  }
  out += ']';
}

void append_key(std::string& out, const RuntimeValue& value, bool nested, bool for_equality) {
  using K = RuntimeValue::Kind;
  switch (value.kind()) {
    case K::Null: out += "<null>"; break;
    case K::Bool: out += value.as_bool() ? "true" : "false"; break;
    case K::Integer: out += "i:"; out += std::to_string(value.as_integer()); break;
    case K::Float: {
      const double f = value.as_float();
      out += "f:";
      append_float_key(out, for_equality && f == 0 ? 0.0 : f);
      break;
    }
    case K::String:
      out += "s:";
      if (nested) {
        append_nested_text(out, value.as_string());
      } else {
        out += value.as_string();
      }
      break;
    case K::List: append_items(out, value.as_list(), for_equality); break;
    case K::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, v] : value.as_map()) {
        if (!first) out += ',';
        first = false;
        append_nested_text(out, key);
        out += ':';
        append_key(out, v, true, for_equality);
      }
      out += '}';
      break;
    }
    case K::Node: out += "n:"; value.as_node().id.append_to(out); break;
    case K::Rel: {
      const RelValue& r = value.as_rel();
      out += "r:";
      if (nested) {
        append_nested_text(out, r.edge_type);
      } else {
        out += r.edge_type;
      }
      out += ':';
      r.src.append_to(out);
      out += "->";
      r.dst.append_to(out);
      break;
    }
    case K::Date: out += "d:"; out += std::to_string(value.as_date()); break;
    case K::DateTime: out += "dt:"; out += std::to_string(value.as_datetime()); break;
    case K::Bytes: {
      // The length, then the content: byte strings of one length differ.
      out += "b:";
      out += std::to_string(value.as_bytes().size());
      out += ':';
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t b : value.as_bytes()) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      break;
    }
    case K::Vector: {
      // The dimension, then the elements' shortest forms.
      out += "v:";
      out += std::to_string(value.as_vector().size());
      out += ':';
      char buf[64];
      bool first = true;
      for (float f : value.as_vector()) {
        if (!first) out += ',';
        first = false;
        if (for_equality && f == 0) f = 0.0f;
        auto res = std::to_chars(buf, buf + sizeof buf, f);
        out.append(buf, res.ptr);
      }
      break;
    }
    case K::Path: out += "p:"; append_items(out, value.as_path(), for_equality); break;
  }
}

}  // namespace

void append_value_key(std::string& out, const RuntimeValue& value) { append_key(out, value, false); }

std::optional<std::string> equality_key(const RuntimeValue& value) {
  using K = RuntimeValue::Kind;
  switch (value.kind()) {
    case K::Null:
    case K::Bytes:
    case K::Vector:
    case K::Path: return std::nullopt;
    case K::Integer:
    case K::Float: {
      // Integers and floats compare by their value as a float; one number
      // key serves both, exact for integers up to 2^53.
      double d = value.is(K::Integer) ? static_cast<double>(value.as_integer()) : value.as_float();
      if (std::isnan(d)) return std::nullopt;
      if (d == 0) d = 0.0;
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      std::string out = "#:";
      out.append(buf, res.ptr);
      return out;
    }
    default: {
      std::string out;
      append_key(out, value, false, true);
      return out;
    }
  }
}

std::string value_key(const RuntimeValue& value) {
  std::string out;
  append_value_key(out, value);
  return out;
}

}  // namespace zorbel
