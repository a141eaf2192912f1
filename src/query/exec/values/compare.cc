/*
 * Evaluates binary operators, comparisons, list membership and text predicates over runtime
 * values. `apply_binary_op` dispatches: it settles the logical operators first, answers Null for a
 * Null operand next, then hands equality to `values_equal`, ordering to `compare_values` and sums,
 * products and the like to `arithmetic`. Two notions of sameness coexist: `values_equal` mixes
 * Integer with Float and matches nodes by id, while `values_identical` demands the same kind and
 * the whole payload, recursing through lists and maps. Failed arithmetic comes back as an
 * `EvalError` with the caller's span; an ordering that cannot be decided gives Null instead.
 */
#include "query/exec/values/compare.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <string_view>

namespace zorbel {
namespace {

using Kind = RuntimeValue::Kind;

// Built from `<` alone, so two values that are both not less than each other count as Equal. A NaN
// would therefore look equal to everything, which is why `compare_values` filters NaN out before
// calling this.
template <typename T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

bool is_number(const RuntimeValue& v) { return v.is(Kind::Integer) || v.is(Kind::Float); }

// Precondition: `is_number(v)`; for another kind `as_float` throws `std::bad_variant_access`.
// Integers beyond 2^53 may be rounded, so callers handle a pair of Integers in int64 before they
// come here.
double as_double(const RuntimeValue& v) {
  return v.is(Kind::Integer) ? static_cast<double>(v.as_integer()) : v.as_float();
}

// Recurses through `values_identical`, so nested lists and maps are compared to their full depth
// and [1] differs from [1.0]. The size check also keeps the index valid for `b`.
bool lists_identical(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

std::string_view op_symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "^";
    default: return binary_op_text(op);
  }
}

// Uses the operand kinds and not their contents, e.g. "cannot apply `-` between STRING and
// INTEGER".
EvalError type_error(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span) {
  return EvalError{"cannot apply `" + std::string(op_symbol(op)) + "` between " +
                       std::string(l.type_name()) + " and " + std::string(r.type_name()),
                   span};
}

// `what` is a bare verb that completes the sentence: "add" gives "attempt to add with overflow".
EvalError overflow(std::string_view what, Span span) {
  return EvalError{"attempt to " + std::string(what) + " with overflow", span};
}

// The branches run from narrow to wide: Integer pairs stay exact, mixed numbers become Float, then
// a String on either side turns the other operand into text, and only then are two lists joined.
// So 1 + 2.5 is 3.5, "a" + 1.0 is "a1", and a list plus a String is a String.
EvalResult<RuntimeValue> add(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.is(Kind::Integer) && r.is(Kind::Integer)) {
    int64_t out;
    // Signed overflow is undefined in C++, so the builtin does the addition and reports whether
    // the result fitted.
    if (__builtin_add_overflow(l.as_integer(), r.as_integer(), &out)) return Err(overflow("add", span));
    return RuntimeValue::integer(out);
  }
  if (is_number(l) && is_number(r)) return RuntimeValue::floating(as_double(l) + as_double(r));
  if (l.is(Kind::String) || r.is(Kind::String)) {
    std::string text = l.to_text();
    std::string right = r.to_text();
    // Testing `right` alone first keeps the unsigned subtraction from wrapping below zero. With a
    // limit of 10 and a `right` of 4 bytes, `text` may have at most 6.
    if (right.size() > kMaxConcatTextBytes || text.size() > kMaxConcatTextBytes - right.size()) {
      return Err(EvalError{"`+` would build a text longer than " +
                               std::to_string(kMaxConcatTextBytes) + " bytes",
                           span});
    }
    text += right;
    return RuntimeValue::string(std::move(text));
  }
  if (l.is(Kind::List) && r.is(Kind::List)) {
    const ValueList& a = l.as_list();
    const ValueList& b = r.as_list();
    // Checked before `reserve`, so an oversized result is refused without allocating it.
    if (a.size() + b.size() > kMaxConcatListLength) {
      return Err(EvalError{"`+` would build a list longer than " +
                               std::to_string(kMaxConcatListLength) + " elements",
                           span});
    }
    ValueList out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return RuntimeValue::list(std::move(out));
  }
  return Err(type_error(BinaryOp::Add, l, r, span));
}

// Expects non-Null operands, since `apply_binary_op` has already answered Null for those. Integer
// pairs give an Integer except under Pow, and a pair with at least one Float gives a Float.
EvalResult<RuntimeValue> arithmetic(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r,
                                    Span span) {
  switch (op) {
    case BinaryOp::Add: return add(l, r, span);
    case BinaryOp::Sub:
    case BinaryOp::Mul: {
      if (l.is(Kind::Integer) && r.is(Kind::Integer)) {
        int64_t out;
        bool over = op == BinaryOp::Sub ? __builtin_sub_overflow(l.as_integer(), r.as_integer(), &out)
                                        : __builtin_mul_overflow(l.as_integer(), r.as_integer(), &out);
        if (over) return Err(overflow(op == BinaryOp::Sub ? "subtract" : "multiply", span));
        return RuntimeValue::integer(out);
      }
      if (is_number(l) && is_number(r)) {
        double a = as_double(l), b = as_double(r);
        return RuntimeValue::floating(op == BinaryOp::Sub ? a - b : a * b);
      }
      return Err(type_error(op, l, r, span));
    }
    case BinaryOp::Div: {
      // Runs before the kind of `l` is looked at, so 1.5 / 0 is an error too. A Float zero passes
      // on to IEEE division: 1 / 0.0 is infinity.
      if (r.is(Kind::Integer) && r.as_integer() == 0) {
        return Err(EvalError{"integer division by zero", span});
      }
      if (l.is(Kind::Integer) && r.is(Kind::Integer)) {
        // The quotient would be 2^63, one more than int64 holds, and the division itself would be
        // undefined. Other Integer pairs truncate toward zero: -7 / 2 is -3.
        if (l.as_integer() == std::numeric_limits<int64_t>::min() && r.as_integer() == -1) {
          return Err(EvalError{"attempt to divide with overflow", span});
        }
        return RuntimeValue::integer(l.as_integer() / r.as_integer());
      }
      if (is_number(l) && is_number(r)) return RuntimeValue::floating(as_double(l) / as_double(r));
      return Err(type_error(op, l, r, span));
    }
    case BinaryOp::Mod: {
      if (l.is(Kind::Integer) && r.is(Kind::Integer)) {
        int64_t a = l.as_integer(), b = r.as_integer();
        if (b == 0) {
          return Err(EvalError{"attempt to calculate the remainder with a divisor of zero", span});
        }
        // `a % b` is undefined for this pair because the matching quotient does not fit, even
        // though the mathematical remainder is 0.
        if (a == std::numeric_limits<int64_t>::min() && b == -1) {
          return Err(EvalError{"attempt to calculate the remainder with overflow", span});
        }
        // C++ gives the remainder the sign of `a`: -7 % 3 starts as -1 and is lifted to 2 below,
        // and so is -7 % -3, by subtracting -3.
        int64_t rem = a % b;
        // Euclidean: never negative. |b| fits unless b is the minimum, and
        // then a negative rem + |b| is rem - b computed without overflow.
        if (rem < 0) rem = b < 0 ? rem - b : rem + b;
        return RuntimeValue::integer(rem);
      }
      // `fmod` keeps the sign of the left operand and is not adjusted: -7.5 % 2.0 is -1.5. A zero
      // divisor gives NaN and no error.
      if (is_number(l) && is_number(r)) return RuntimeValue::floating(std::fmod(as_double(l), as_double(r)));
      return Err(type_error(op, l, r, span));
    }
    case BinaryOp::Pow:
      // The result is a Float even for two Integers, so 2 ^ 3 is 8.0 and large powers lose
      // exactness instead of reporting overflow.
      if (is_number(l) && is_number(r)) return RuntimeValue::floating(std::pow(as_double(l), as_double(r)));
      return Err(type_error(op, l, r, span));
    default: return Err(type_error(op, l, r, span));
  }
}

// Anything but a Bool is an unknown truth value.
std::optional<bool> truth(const RuntimeValue& v) {
  if (v.is(Kind::Bool)) return v.as_bool();
  return std::nullopt;
}

}  // namespace

Ordering compare_values(const RuntimeValue& left, const RuntimeValue& right) {
  const Kind lk = left.kind(), rk = right.kind();
  if (is_number(left) && is_number(right)) {
    // Integer pairs are ordered without going through double, where 9007199254740993 and
    // 9007199254740992 would become the same number.
    if (lk == Kind::Integer && rk == Kind::Integer) return order_of(left.as_integer(), right.as_integer());
    double a = as_double(left), b = as_double(right);
    if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
    return order_of(a, b);
  }
  if (lk != rk) return Ordering::Incomparable;
  switch (lk) {
    case Kind::Bool: return order_of(left.as_bool(), right.as_bool());
    case Kind::String: {
      // Only the sign of the result has meaning. Bytes compare as unsigned, and a text sorts after
      // its own proper prefix: "ab" comes after "a".
      int c = std::string_view(left.as_string()).compare(right.as_string());
      return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
    }
    case Kind::Date: return order_of(left.as_date(), right.as_date());
    case Kind::DateTime: return order_of(left.as_datetime(), right.as_datetime());
    // Reached by equal kinds that have no order, such as two lists, two nodes or two Nulls.
    default: return Ordering::Incomparable;
  }
}

bool values_equal(const RuntimeValue& left, const RuntimeValue& right) {
  const Kind lk = left.kind(), rk = right.kind();
  auto never_equal = [](Kind k) {
    return k == Kind::Null || k == Kind::Bytes || k == Kind::Vector || k == Kind::Path;
  };
  // Must come first: these kinds are unequal even to themselves here, and `values_identical` is
  // the function that can match them.
  if (never_equal(lk) || never_equal(rk)) return false;
  if (is_number(left) && is_number(right)) {
    if (lk == Kind::Integer && rk == Kind::Integer) return left.as_integer() == right.as_integer();
    // Makes 1 = 1.0 true. NaN needs no check of its own, as IEEE `==` is already false for it.
    return as_double(left) == as_double(right);
  }
  if (lk != rk) return false;
  switch (lk) {
    case Kind::Bool: return left.as_bool() == right.as_bool();
    case Kind::String: return left.as_string() == right.as_string();
    case Kind::Date: return left.as_date() == right.as_date();
    case Kind::DateTime: return left.as_datetime() == right.as_datetime();
    // Identity applies below the top level, so 1 = 1.0 holds but [1] = [1.0] does not, while
    // [null] = [null] is true.
    case Kind::List: return lists_identical(left.as_list(), right.as_list());
    case Kind::Map: return maps_identical(left.as_map(), right.as_map());
    // Label and properties are left out: two copies of one node remain equal after one has been
    // changed.
    case Kind::Node: return left.as_node().id == right.as_node().id;
    case Kind::Rel: {
      const RelValue& a = left.as_rel();
      const RelValue& b = right.as_rel();
      return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst;
    }
    default: return false;
  }
}

bool maps_identical(const ValueMap& left, const ValueMap& right) {
  if (left.size() != right.size()) return false;
  // Both maps iterate in ascending key order, so equal maps line up entry by entry. The loop tests
  // only `a` for its end; the size check above is what keeps `b` in range.
  for (auto a = left.begin(), b = right.begin(); a != left.end(); ++a, ++b) {
    if (a->first != b->first || !values_identical(a->second, b->second)) return false;
  }
  return true;
}

bool values_identical(const RuntimeValue& left, const RuntimeValue& right) {
  // The accessors below throw on a mismatched kind, so this check guards each `right.as_...` call
  // as well as deciding the result.
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return left.as_bool() == right.as_bool();
    case Kind::Integer: return left.as_integer() == right.as_integer();
    case Kind::Float: return left.as_float() == right.as_float();
    case Kind::String: return left.as_string() == right.as_string();
    case Kind::List: return lists_identical(left.as_list(), right.as_list());
    case Kind::Map: return maps_identical(left.as_map(), right.as_map());
    case Kind::Node: {
      const NodeValue& a = left.as_node();
      const NodeValue& b = right.as_node();
      return a.id == b.id && a.label == b.label && maps_identical(a.properties, b.properties);
    }
    case Kind::Rel: {
      const RelValue& a = left.as_rel();
      const RelValue& b = right.as_rel();
      return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst &&
             maps_identical(a.properties, b.properties);
    }
    case Kind::Date: return left.as_date() == right.as_date();
    case Kind::DateTime: return left.as_datetime() == right.as_datetime();
    case Kind::Bytes: return left.as_bytes() == right.as_bytes();
    case Kind::Vector: {
      const auto& a = left.as_vector();
      const auto& b = right.as_vector();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case Kind::Path: return lists_identical(left.as_path(), right.as_path());
  }
  return false;
}

RuntimeValue three_valued_and(const RuntimeValue& left, const RuntimeValue& right) {
  auto a = truth(left), b = truth(right);
  // One false decides the result even if the other side is unknown, so false AND null is false,
  // while true AND null falls through to Null.
  if ((a && !*a) || (b && !*b)) return RuntimeValue::boolean(false);
  if (a && b) return RuntimeValue::boolean(true);
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> apply_binary_op(BinaryOp op, const RuntimeValue& left,
                                         const RuntimeValue& right, Span span) {
  // The logical operators have to precede the Null check below, because true OR null is true and
  // false AND null is false.
  switch (op) {
    case BinaryOp::And: return three_valued_and(left, right);
    case BinaryOp::Or: {
      auto a = truth(left), b = truth(right);
      if ((a && *a) || (b && *b)) return RuntimeValue::boolean(true);
      if (a && b) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    }
    case BinaryOp::Xor: {
      auto a = truth(left), b = truth(right);
      if (a && b) return RuntimeValue::boolean(*a != *b);
      return RuntimeValue::null();
    }
    default: break;
  }
  if (left.is_null() || right.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::Eq: return RuntimeValue::boolean(values_equal(left, right));
    // Being the plain negation, it is true for operands of different kinds and for kinds that
    // equal nothing.
    case BinaryOp::Neq: return RuntimeValue::boolean(!values_equal(left, right));
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: {
      Ordering o = compare_values(left, right);
      // An undecidable order is Null, not false: 1 < "a" and any comparison with NaN end here.
      // Without this test `<=` and `>=` would be true for them, since they only rule out one
      // outcome.
      if (o == Ordering::Incomparable) return RuntimeValue::null();
      switch (op) {
        case BinaryOp::Lt: return RuntimeValue::boolean(o == Ordering::Less);
        case BinaryOp::Gt: return RuntimeValue::boolean(o == Ordering::Greater);
        case BinaryOp::Le: return RuntimeValue::boolean(o != Ordering::Greater);
        default: return RuntimeValue::boolean(o != Ordering::Less);
      }
    }
    case BinaryOp::RegexMatch: return string_predicate(StringOp::Contains, left, right);
    default: return arithmetic(op, left, right, span);
  }
}

// Short needles use the plain search (bounded by 16 comparisons per
// position); longer ones Boyer-Moore, so a hostile pattern cannot make the
// search quadratic.
bool contains_bytes(std::string_view hay, std::string_view needle) {
  // An empty needle takes this path and is found at position 0, so each text contains "".
  if (needle.size() <= 16) return hay.find(needle) != std::string_view::npos;
  // Answers without building the searcher's tables, whose cost grows with the needle.
  if (needle.size() > hay.size()) return false;
  auto it = std::search(hay.begin(), hay.end(),
                        std::boyer_moore_searcher(needle.begin(), needle.end()));
  return it != hay.end();
}

RuntimeValue eval_in_list(const RuntimeValue& element, const RuntimeValue& list) {
  if (element.is_null() || !list.is(Kind::List)) return RuntimeValue::null();
  bool null_seen = false;
  for (const RuntimeValue& entry : list.as_list()) {
    if (entry.is_null()) {
      null_seen = true;
      // Keeps scanning, as a later match still wins: 1 IN [null, 1] is true, 2 IN [null, 1] is
      // Null and 2 IN [] is false.
      continue;
    }
    if (values_equal(element, entry)) return RuntimeValue::boolean(true);
  }
  return null_seen ? RuntimeValue::null() : RuntimeValue::boolean(false);
}

RuntimeValue string_predicate(StringOp op, const RuntimeValue& left, const RuntimeValue& right) {
  if (!left.is(Kind::String) || !right.is(Kind::String)) return RuntimeValue::null();
  std::string_view l = left.as_string(), r = right.as_string();
  switch (op) {
    case StringOp::StartsWith: return RuntimeValue::boolean(l.starts_with(r));
    case StringOp::EndsWith: return RuntimeValue::boolean(l.ends_with(r));
    case StringOp::Contains: return RuntimeValue::boolean(contains_bytes(l, r));
  }
  return RuntimeValue::null();
}

}  // namespace zorbel
