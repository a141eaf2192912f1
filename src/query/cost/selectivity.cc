/*
 * Scores a predicate by walking its expression tree. selectivity() combines the parts of logical
 * operators as if they were independent and hands comparisons, IN, BETWEEN and null tests to one
 * rule each. Those rules look for a variable.property operand, fetch its statistics from the scope
 * and use a constant when that fails. The second half builds expressions from storage predicates,
 * so that predicates attached to a scan are scored by the same rules as those written in a query.
 */
#include "query/cost/selectivity.h"

#include <algorithm>
#include <cmath>

#include "core/utf8.h"
#include "query/parser/comparison.h"

namespace zorbel::plan::cardinality {

namespace {

constexpr double kNeutral = 0.5;
constexpr double kEqualityDefault = 0.1;
constexpr double kRangeDefault = 0.33;
constexpr double kPerListElement = 0.1;
constexpr double kBetweenDefault = 0.25;
constexpr double kStringOp = 0.1;
constexpr double kNullFraction = 0.05;

// Used when a comparison has no usable statistics or compares with a null literal.
double default_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return 0.1;
    case BinaryOp::Neq: return 0.9;
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: return kRangeDefault;
    default: return kNeutral;
  }
}

// Turns the operator round for swapped operands: 30 < n.age is scored as n.age > 30. Equality and
// inequality read the same both ways.
BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Le: return BinaryOp::Ge;
    case BinaryOp::Ge: return BinaryOp::Le;
    default: return op;
  }
}

// `v.p` with v a variable: the two names.
std::optional<std::pair<std::string, std::string>> variable_property(const Expr& e) {
  const auto* prop = e.as<expr::Property>();
  if (prop == nullptr) return std::nullopt;
  const auto* var = prop->access->object.as<expr::Variable>();
  if (var == nullptr) return std::nullopt;
  return std::make_pair(var->name.name, prop->access->key.name);
}

// Null unless the expression is a property of a variable in scope and that property has
// statistics.
const PropertyStats* stats_of(const Expr& e, const StatisticsScope& scope) {
  auto vp = variable_property(e);
  if (!vp) return nullptr;
  return lookup_property_stats(scope, vp->first, vp->second);
}

// Text and binary bounds have no numeric distance, so ranges over them cannot be interpolated.
bool is_text_kind(const StatScalar& s) {
  using K = StatScalar::Kind;
  return s.kind() == K::Utf8 || s.kind() == K::LargeUtf8 || s.kind() == K::Binary;
}

// Puts a bound on a numeric axis, with false as 0 and true as 1. The text kinds end in the
// default, and the caller rules them out beforehand.
double scalar_number(const StatScalar& s) {
  using K = StatScalar::Kind;
  switch (s.kind()) {
    case K::Bool: return s.as_bool() ? 1.0 : 0.0;
    case K::Int32: return static_cast<double>(s.as_int32());
    case K::Date32: return static_cast<double>(s.as_date32());
    case K::Int64: return static_cast<double>(s.as_int64());
    case K::TimestampMicrosUtc: return static_cast<double>(s.as_timestamp_micros());
    case K::Float32: return static_cast<double>(s.as_float32());
    case K::Float64: return s.as_float64();
    default: return 0.0;
  }
}

// Assumes values spread evenly between the recorded bounds. With minimum 0 and maximum 100, a test
// for less than 30 gives 0.3 and one for greater than 30 gives 0.7. Strict and inclusive operators
// score alike.
double range_selectivity(BinaryOp op, const PropertyStats& stats, const Literal& literal) {
  if (!stats.min || !stats.max || is_text_kind(*stats.min) || is_text_kind(*stats.max) ||
      literal.kind() == Literal::Kind::String) {
    return kRangeDefault;
  }
  const double lo = scalar_number(*stats.min);
  const double hi = scalar_number(*stats.max);
  double value = 0.0;
  switch (literal.kind()) {
    case Literal::Kind::Bool: value = std::get<bool>(literal.value) ? 1.0 : 0.0; break;
    case Literal::Kind::Integer: value = static_cast<double>(std::get<int64_t>(literal.value)); break;
    case Literal::Kind::Float: value = std::get<double>(literal.value); break;
    default: return kRangeDefault;
  }
  const bool below = op == BinaryOp::Lt || op == BinaryOp::Le;
  // Equal bounds would divide by zero below, so the answer here is all or nothing.
  if (lo >= hi) {
    if (below) return hi <= value ? 1.0 : 0.0;
    return value <= lo ? 1.0 : 0.0;
  }
  // Literals outside the bounds are limited to 0 or 1. A NaN passes both checks and is returned
  // for the caller to handle.
  double f = (value - lo) / (hi - lo);
  if (f < 0.0) {
    f = 0.0;
  } else if (f > 1.0) {
    f = 1.0;
  }
  return below ? f : 1.0 - f;
}

// Tries the property on the left, then on the right with the operator mirrored. Comparing two
// properties matches neither way and gets the default.
double comparison_rule(BinaryOp op, const Expr& a, const Expr& b, const StatisticsScope& scope) {
  if (auto c = split_property_comparison(a, b)) {
    if (const PropertyStats* s = lookup_property_stats(scope, c->variable, c->property)) {
      return comparison_selectivity(op, *s, c->literal);
    }
  }
  if (auto c = split_property_comparison(b, a)) {
    if (const PropertyStats* s = lookup_property_stats(scope, c->variable, c->property)) {
      return comparison_selectivity(mirror(op), *s, c->literal);
    }
  }
  return default_comparison(op);
}

// Each list element counts as one equality: 3 elements against 50 distinct values give 0.06, or
// 0.3 without statistics. An empty list gives 0.
double in_rule(const expr::In& in, const StatisticsScope& scope) {
  const auto* list = in.rhs->as<expr::List>();
  if (list == nullptr) return kNeutral;
  const double n = static_cast<double>(list->items.size());
  if (const PropertyStats* s = stats_of(*in.lhs, scope); s && s->ndv && *s->ndv != 0) {
    // The cap is needed because a list may be longer than the number of distinct values.
    return std::min(n / static_cast<double>(*s->ndv), 1.0);
  }
  return std::min(kPerListElement * n, 1.0);
}

double between_rule(const expr::Between& b, const StatisticsScope& scope) {
  const auto* low = b.low->as<expr::Literal>();
  const auto* high = b.high->as<expr::Literal>();
  if (low == nullptr || high == nullptr) return kBetweenDefault;
  const PropertyStats* s = stats_of(*b.expr, scope);
  if (s == nullptr) return kBetweenDefault;
  // Multiplies the two bounds as independent tests: over a range of 0 to 100, BETWEEN 20 AND 40
  // gives 0.8 * 0.4 = 0.32.
  return comparison_selectivity(BinaryOp::Ge, *s, low->literal) *
         comparison_selectivity(BinaryOp::Le, *s, high->literal);
}

double null_rule(const expr::IsNull& n, const StatisticsScope& scope) {
  double fraction = kNullFraction;
  if (const PropertyStats* s = stats_of(*n.expr, scope)) {
    const double total = static_cast<double>(s->null_count) + static_cast<double>(s->non_null_count);
    // With both counts at zero the division would be 0 / 0, so the default fraction stays.
    // Otherwise 20 nulls among 100 values give 0.2, or 0.8 when negated.
    if (s->null_count != 0 || s->non_null_count != 0) {
      fraction = static_cast<double>(s->null_count) / total;
    }
  }
  return n.negated ? 1.0 - fraction : fraction;
}

// Folds only A to Z, independent of locale; b must end in a NUL.
bool equals_ignore_ascii_case(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  // Both strings must end together, or a mere prefix would count as equal.
  return i == a.size() && b[i] == '\0';
}

Expr literal_expr(Literal lit) { return Expr::literal(std::move(lit), Span{}); }

}  // namespace

double selectivity(const Expr& e, const StatisticsScope& scope) {
  if (const auto* lit = e.as<expr::Literal>()) {
    switch (lit->literal.kind()) {
      case Literal::Kind::Bool: return std::get<bool>(lit->literal.value) ? 1.0 : 0.0;
      case Literal::Kind::Null: return 0.0;
      default: return kNeutral;
    }
  }
  if (const auto* u = e.as<expr::Unary>()) {
    if (u->op == UnaryOp::Not) return 1.0 - selectivity(*u->operand, scope);
    return kNeutral;
  }
  if (const auto* b = e.as<expr::Binary>()) {
    switch (b->op) {
      case BinaryOp::And: return selectivity(*b->lhs, scope) * selectivity(*b->rhs, scope);
      case BinaryOp::Or: {
        const double x = selectivity(*b->lhs, scope);
        const double y = selectivity(*b->rhs, scope);
        // Subtracts the overlap that the sum counts twice: 0.1 and 0.33 give 0.43 - 0.033 = 0.397.
        return x + y - x * y;
      }
      case BinaryOp::Xor: {
        const double x = selectivity(*b->lhs, scope);
        const double y = selectivity(*b->rhs, scope);
        // Rows satisfying both sides fail XOR, so the overlap is taken off twice: 0.1 and 0.33
        // give 0.364.
        return x + y - 2.0 * x * y;
      }
      default:
        if (is_comparison(b->op)) return comparison_rule(b->op, *b->lhs, *b->rhs, scope);
        return kNeutral;
    }
  }
  if (const auto* in = e.as<expr::In>()) return in_rule(*in, scope);
  if (const auto* bt = e.as<expr::Between>()) return between_rule(*bt, scope);
  if (e.is<expr::StringOp>()) return kStringOp;
  if (const auto* n = e.as<expr::IsNull>()) return null_rule(*n, scope);
  if (const auto* f = e.as<expr::FunctionCall>()) {
    // Scored as keeping every row, so this call does not shrink the estimate; only the first part
    // of the name is compared.
    if (!f->name.empty() && equals_ignore_ascii_case(f->name[0].name, "__label_eq")) return 1.0;
    return kNeutral;
  }
  return kNeutral;
}

double comparison_selectivity(BinaryOp op, const PropertyStats& stats, const Literal& literal) {
  // Comes before the statistics are consulted, since a null literal has no place among the
  // recorded values.
  if (literal.kind() == Literal::Kind::Null) return default_comparison(op);
  switch (op) {
    case BinaryOp::Eq:
      // A missing or zero distinct count uses the default, which also avoids dividing by zero.
      return stats.ndv && *stats.ndv != 0 ? 1.0 / static_cast<double>(*stats.ndv) : kEqualityDefault;
    // The complement of equality: 50 distinct values give 1 - 0.02 = 0.98.
    case BinaryOp::Neq: return 1.0 - comparison_selectivity(BinaryOp::Eq, stats, literal);
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: return range_selectivity(op, stats, literal);
    default: return kNeutral;
  }
}

std::optional<PropertyComparison> split_property_comparison(const Expr& side, const Expr& other) {
  auto vp = variable_property(side);
  if (!vp) return std::nullopt;
  const auto* lit = other.as<expr::Literal>();
  if (lit == nullptr) return std::nullopt;
  return PropertyComparison{std::move(vp->first), std::move(vp->second), lit->literal};
}

const PropertyStats* lookup_property_stats(const StatisticsScope& scope, const std::string& variable,
                                           const std::string& property) {
  // An entry holding a null pointer is treated like a missing variable.
  auto it = scope.find(variable);
  if (it == scope.end() || it->second == nullptr) return nullptr;
  auto p = it->second->properties.find(property);
  return p == it->second->properties.end() ? nullptr : &p->second;
}

Expr property_access_expr(const std::string& alias, const std::string& property) {
  Expr object = Expr::variable(Identifier{alias, Span{}, false});
  return Expr(expr::Property{PropertyAccess{std::move(object), Identifier{property, Span{}, false}, Span{}}},
              Span{});
}

// Dates and timestamps become plain integers, the same numbers scalar_number gives for the bounds,
// so range tests on them line up.
Literal stat_scalar_literal(const StatScalar& v) {
  using K = StatScalar::Kind;
  switch (v.kind()) {
    case K::Bool: return Literal::boolean(v.as_bool());
    case K::Int32: return Literal::integer(v.as_int32());
    case K::Date32: return Literal::integer(v.as_date32());
    case K::Int64: return Literal::integer(v.as_int64());
    case K::TimestampMicrosUtc: return Literal::integer(v.as_timestamp_micros());
    case K::Float32: return Literal::floating(static_cast<double>(v.as_float32()));
    case K::Float64: return Literal::floating(v.as_float64());
    case K::Utf8:
    case K::LargeUtf8: return Literal::string(v.as_text());
    case K::Binary: {
      const auto& bytes = v.as_binary();
      return Literal::string(
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
  }
  return Literal::null();
}

Expr predicate_to_expr(const PropertyPredicate& p, const std::string& alias) {
  using K = PropertyPredicate::Kind;
  Expr access = property_access_expr(alias, p.property());
  // Moves access away, so it may run only once; each case below uses access once and returns.
  auto compare = [&](BinaryOp op) {
    return Expr::binary(op, std::move(access), literal_expr(stat_scalar_literal(p.constant())), Span{});
  };
  switch (p.kind()) {
    case K::Eq: return compare(BinaryOp::Eq);
    case K::Lt: return compare(BinaryOp::Lt);
    case K::Le: return compare(BinaryOp::Le);
    case K::Gt: return compare(BinaryOp::Gt);
    case K::Ge: return compare(BinaryOp::Ge);
    // A range becomes BETWEEN and is therefore scored as a Ge test times a Le test.
    case K::Range:
      return Expr(expr::Between{Box<Expr>(std::move(access)), Box<Expr>(literal_expr(stat_scalar_literal(p.low()))),
                                Box<Expr>(literal_expr(stat_scalar_literal(p.high())))},
                  Span{});
    case K::IsNull: return Expr(expr::IsNull{Box<Expr>(std::move(access)), false}, Span{});
    case K::IsNotNull: return Expr(expr::IsNull{Box<Expr>(std::move(access)), true}, Span{});
    case K::In: {
      std::vector<Expr> items;
      items.reserve(p.list().size());
      for (const StatScalar& s : p.list()) items.push_back(literal_expr(stat_scalar_literal(s)));
      return Expr(expr::In{Box<Expr>(std::move(access)), Box<Expr>(Expr(expr::List{std::move(items)}, Span{}))},
                  Span{});
    }
  }
  return access;
}

}  // namespace zorbel::plan::cardinality
