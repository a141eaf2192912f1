/*
 * Runs a query's scalar functions on arguments that have already been evaluated, choosing the code
 * by comparing the name as text. call_function first handles the names with argument rules of
 * their own, then checks the others against a fixed list and a count of one before passing them to
 * unary_function or, for vector, to to_vector. The call owns its argument list, so several
 * branches move strings, lists and maps out of it instead of copying them. In unary_function a
 * value of an unsuitable kind gives Null, while unknown names and failed conversions to a vector
 * are errors carrying the call's span. node_id_from_value stands apart from this dispatch and
 * shares only the parsing of node ids with it.
 */
#include "query/exec/eval/functions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "query/exec/eval/unicode_text.h"

namespace zorbel {
namespace {

using Kind = RuntimeValue::Kind;

// Anything that is not a Node is read as a relationship, so callers must pass one of the two
// kinds. A relationship's text is its source id, a colon, then its destination id.
std::string id_text(const RuntimeValue& v) {
  if (v.is(Kind::Node)) return v.as_node().id.to_string();
  const RelValue& r = v.as_rel();
  std::string out = r.src.to_string();
  out += ':';
  r.dst.append_to(out);
  return out;
}

RuntimeValue keys_of(const ValueMap& map) {
  ValueList out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(RuntimeValue::string(key));
  return RuntimeValue::list(std::move(out));
}

// Empty input is false, which is how a lone sign in read_integer and an exponent without digits in
// read_float ("1e", "1e+") are rejected.
bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only `a` is folded, so `b` must already be lower-case: "INF" matches "inf", but "inf" would not
// match "INF".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads a decimal float: optional sign, digits with an optional fraction
// (at least one digit in all), an optional exponent; or inf, infinity, nan
// in any case after an optional sign.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here because std::from_chars does not accept a leading plus. A second
  // sign, as in "+-1", then fails the digit check below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!ascii_digits(body.substr(i))) return std::nullopt;
    i = body.size();
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  // On a range error from_chars leaves `value` unchanged and does not tell overflow from
  // underflow, so the branch below works out which one it was.
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero. The decimal
    // magnitude decides: position of the first non-zero digit plus exponent.
    long long exp = 0;
    if (mantissa_end < body.size()) {
      std::string_view e = body.substr(mantissa_end + 1);
      bool eneg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      long long acc = 0;
      // Digits stop being added once the exponent passes 100000000, so an exponent of any length
      // cannot overflow `acc`.
      for (char c : e) acc = acc > 100000000 ? acc : acc * 10 + (c - '0');
      exp = eneg ? -acc : acc;
    }
    long long lead = 0;  // decimal exponent of the first non-zero digit
    std::string_view m = body.substr(0, mantissa_end);
    std::size_t point = m.find('.');
    if (point == std::string_view::npos) point = m.size();
    for (std::size_t k = 0; k < m.size(); ++k) {
      if (m[k] == '.' || m[k] == '0') continue;
      // For "123.4" the point is at 3 and the first non-zero digit at 0, giving 2; for "0.001"
      // they are at 1 and 4, giving -3. "0.001e400" therefore sums to 397 and becomes infinity,
      // while "1e-400" sums to -400 and becomes zero.
      lead = k < point ? static_cast<long long>(point - k - 1) : -static_cast<long long>(k - point);
      break;
    }
    value = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating last also keeps the sign of zero, so "-0" gives negative zero.
  return negative ? -value : value;
}

// Reads a decimal integer: optional sign, then digits only.
std::optional<int64_t> read_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!ascii_digits(s)) return std::nullopt;
  // An unsigned magnitude can hold 9223372036854775808, the size of the smallest int64_t, which
  // has no positive signed counterpart.
  uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (res.ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, so "-9223372036854775808" is converted without
    // negating a signed value that would overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Casting NaN or an out-of-range double to an integer is undefined, hence the checks first. The
// upper bound is 2^63 with >= because int64_t's maximum has no exact double; -2^63 is exact and
// goes through the cast. The cast drops the fraction, so -2.7 gives -2.
int64_t saturating_truncate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Null stays Null and a vector is returned as it is. In a list the first element that is neither
// Integer nor Float, Null included, fails the whole call with its index. Elements are narrowed to
// float, so large integers lose precision: 16777217 becomes 16777216.
EvalResult<RuntimeValue> to_vector(const RuntimeValue& v, Span span) {
  switch (v.kind()) {
    case Kind::Null: return RuntimeValue::null();
    case Kind::Vector: return v;
    case Kind::List: {
      RuntimeValue::Vector out;
      out.reserve(v.as_list().size());
      const ValueList& items = v.as_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is(Kind::Integer)) {
          out.push_back(static_cast<float>(items[i].as_integer()));
        } else if (items[i].is(Kind::Float)) {
          out.push_back(static_cast<float>(items[i].as_float()));
        } else {
          return Err(EvalError{"vector() requires numeric elements; got " +
                                   std::string(items[i].type_name()) + " at index " + std::to_string(i),
                               span});
        }
      }
      return RuntimeValue::vector(std::move(out));
    }
    default:
      return Err(EvalError{"vector() requires a list of numbers; got " + std::string(v.type_name()), span});
  }
}

// The one-argument functions; `v` is the argument.
std::optional<RuntimeValue> unary_function(std::string_view name, RuntimeValue& v) {
  // The name is matched first and the kind second. The final nullopt therefore means that no
  // branch has this name, never that the argument was unsuitable.
  const Kind k = v.kind();
  if (name == "id") {
    if (k == Kind::Node || k == Kind::Rel) return RuntimeValue::string(id_text(v));
    return RuntimeValue::null();
  }
  if (name == "abs") {
    // The smallest integer has no absolute value; callers check it first.
    if (k == Kind::Integer) return RuntimeValue::integer(v.as_integer() < 0 ? -v.as_integer() : v.as_integer());
    if (k == Kind::Float) return RuntimeValue::floating(std::fabs(v.as_float()));
    return RuntimeValue::null();
  }
  if (name == "type") {
    if (k == Kind::Rel) return RuntimeValue::string(v.as_rel().edge_type);
    return RuntimeValue::null();
  }
  if (name == "keys") {
    if (k == Kind::Map) return keys_of(v.as_map());
    if (k == Kind::Node) return keys_of(v.as_node().properties);
    if (k == Kind::Rel) return keys_of(v.as_rel().properties);
    return RuntimeValue::null();
  }
  if (name == "size" || name == "length") {
    switch (k) {
      // Strings are measured in code points, not bytes: a two-byte "é" counts as 1.
      case Kind::String: return RuntimeValue::integer(static_cast<int64_t>(code_point_count(v.as_string())));
      case Kind::List: return RuntimeValue::integer(static_cast<int64_t>(v.as_list().size()));
      case Kind::Map: return RuntimeValue::integer(static_cast<int64_t>(v.as_map().size()));
      case Kind::Path:
        // Without this check the subtraction below would wrap around for an empty path. The length
        // counts hops, with a relationship between each pair of nodes: five elements give (5 - 1)
        // / 2 = 2.
        if (v.as_path().empty()) return RuntimeValue::null();
        return RuntimeValue::integer(static_cast<int64_t>((v.as_path().size() - 1) / 2));
      default: return RuntimeValue::null();
    }
  }
  if (name == "head" || name == "last") {
    if (k != Kind::List || v.as_list().empty()) return RuntimeValue::null();
    ValueList& items = v.as_list();
    return std::move(name == "head" ? items.front() : items.back());
  }
  if (name == "tail") {
    if (k != Kind::List) return RuntimeValue::null();
    ValueList& items = v.as_list();
    // An empty list stays an empty list here, whereas head and last turn it into Null.
    if (!items.empty()) items.erase(items.begin());
    return RuntimeValue::list(std::move(items));
  }
  if (name == "trim") {
    if (k != Kind::String) return RuntimeValue::null();
    return RuntimeValue::string(std::string(trim_white_space(v.as_string())));
  }
  if (name == "labels") {
    if (k != Kind::Node) return RuntimeValue::null();
    ValueList out;
    out.push_back(RuntimeValue::string(v.as_node().label));
    return RuntimeValue::list(std::move(out));
  }
  if (name == "tolower") {
    if (k != Kind::String) return RuntimeValue::null();
    return RuntimeValue::string(unicode_to_lower(v.as_string()));
  }
  if (name == "toupper") {
    if (k != Kind::String) return RuntimeValue::null();
    return RuntimeValue::string(unicode_to_upper(v.as_string()));
  }
  if (name == "tofloat") {
    if (k == Kind::Float) return std::move(v);
    // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
    if (k == Kind::Integer) return RuntimeValue::floating(static_cast<double>(v.as_integer()));
    if (k == Kind::String) {
      auto f = read_float(trim_white_space(v.as_string()));
      return f ? RuntimeValue::floating(*f) : RuntimeValue::null();
    }
    return RuntimeValue::null();
  }
  if (name == "tostring") {
    if (k == Kind::Null) return RuntimeValue::null();
    if (k == Kind::String) return std::move(v);
    return RuntimeValue::string(v.to_text());
  }
  if (name == "tointeger") {
    switch (k) {
      case Kind::Bool: return RuntimeValue::integer(v.as_bool() ? 1 : 0);
      case Kind::Integer: return std::move(v);
      // A Float is truncated, but a String must be a whole number: 3.7 gives 3 while "3.7" gives
      // Null.
      case Kind::Float: return RuntimeValue::integer(saturating_truncate(v.as_float()));
      case Kind::String: {
        auto i = read_integer(trim_white_space(v.as_string()));
        return i ? RuntimeValue::integer(*i) : RuntimeValue::null();
      }
      default: return RuntimeValue::null();
    }
  }
  if (name == "properties") {
    // The properties are moved out of the argument, which must not be read for them afterwards.
    if (k == Kind::Node) return RuntimeValue::map(std::move(v.as_node_mut().properties));
    if (k == Kind::Rel) return RuntimeValue::map(std::move(v.as_rel_mut().properties));
    if (k == Kind::Map) return std::move(v);
    return RuntimeValue::null();
  }
  return std::nullopt;
}

// The distinct values of `list` that are the text of a node id as a node
// gives it (`_id`), ascending by id; nothing of a value that is no list.
RuntimeValue node_id_texts(const RuntimeValue& list) {
  std::vector<NodeId> ids;
  if (list.is(Kind::List)) {
    for (const RuntimeValue& v : list.as_list()) {
      if (!v.is(Kind::String)) continue;
      auto id = parse_node_id(v.as_string());
      // Parsing accepts several spellings of one id, so the id is written back and compared; a
      // text that parses but is spelled differently is left out.
      if (id.ok() && id->to_string() == v.as_string()) ids.push_back(*id);
    }
  }
  // std::unique removes only adjacent duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ValueList out;
  out.reserve(ids.size());
  for (const NodeId& id : ids) out.push_back(RuntimeValue::string(id.to_string()));
  return RuntimeValue::list(std::move(out));
}

// This list must agree with the branches of unary_function, apart from vector, which call_function
// handles itself. A name listed here without a branch there would make call_function dereference
// an empty optional; a branch whose name is missing here is never reached.
bool is_unary_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "id",     "abs",     "type",    "keys",    "size",     "length",    "head",
      "last",   "tail",    "trim",    "labels",  "vector",   "tolower",   "toupper",
      "tofloat", "tostring", "tointeger", "properties"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

EvalResult<RuntimeValue> call_function(std::string_view name, ValueList args, Span span) {
  if (name == "coalesce") {
    // Takes any number of arguments and returns the first that is not Null; with none, or all
    // Null, the result is Null.
    for (RuntimeValue& a : args) {
      if (!a.is_null()) return std::move(a);
    }
    return RuntimeValue::null();
  }
  if (name == "__path") return RuntimeValue::path(std::move(args));
  if (name == "__node_ids") {
    if (args.size() != 1) return Err(EvalError{"__node_ids expects (list)", span});
    return node_id_texts(args[0]);
  }
  if (name == "__label_eq") {
    if (args.size() != 2 || !args[1].is(Kind::String)) {
      return Err(EvalError{"__label_eq expects (node, string)", span});
    }
    // Null in gives Null out, while any other value that is not a node compares as false instead
    // of failing.
    if (args[0].is(Kind::Node)) return RuntimeValue::boolean(args[0].as_node().label == args[1].as_string());
    if (args[0].is_null()) return RuntimeValue::null();
    return RuntimeValue::boolean(false);
  }
  // The name is checked before the count, so an unknown function called with two arguments is
  // reported as unsupported.
  if (!is_unary_name(name)) {
    return Err(EvalError{"function `" + std::string(name) + "` is not supported in v0", span});
  }
  if (args.size() != 1) {
    return Err(EvalError{"`" + std::string(name) + "` expects exactly 1 argument", span});
  }
  RuntimeValue& v = args[0];
  // Conversion to a vector can fail with a message, which unary_function's optional result cannot
  // carry, so it is called separately.
  if (name == "vector") return to_vector(v, span);
  // Negating the smallest integer overflows, so it must be stopped before the abs branch of
  // unary_function runs.
  if (name == "abs" && v.is(Kind::Integer) && v.as_integer() == std::numeric_limits<int64_t>::min()) {
    return Err(EvalError{"attempt to negate with overflow", span});
  }
  return std::move(*unary_function(name, v));
}

// Unlike node_id_texts, this takes any spelling parse_node_id accepts and reports a bad one with
// the parser's reason. Null is an error here too, not a Null result.
EvalResult<NodeId> node_id_from_value(const RuntimeValue& value, Span span) {
  if (value.is(Kind::Node)) return value.as_node().id;
  if (value.is(Kind::String)) {
    auto id = parse_node_id(value.as_string());
    if (id.ok()) return *id;
    return Err(EvalError{"invalid NodeId `" + value.as_string() + "`: " + id.error().reason, span});
  }
  return Err(EvalError{"NodeId must be a UUID string or Node, got " + std::string(value.type_name()), span});
}

}  // namespace zorbel
