/*
 * Orders typed values and constants, and uses that order both to test rows and to rule out files
 * or row groups by their statistics. The compare functions reduce each pair of kinds to order,
 * order_float or order_bytes, and answer Incomparable for pairs that do not correspond. A row test
 * passes one of them to holds as a callback. Pruning compares a column's minimum and maximum
 * instead, and a missing bound or an incomparable pair keeps the data.
 */
#include "storage/sst/predicate.h"

#include <cmath>
#include <cstring>

namespace zorbel {

namespace {

// Uses only operator<, so neither value less than the other counts as Equal.
template <typename T>
Ordering order(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering order_float(double a, double b) {
  // NaN is incomparable: it satisfies no comparison, as statistics that
  // leave NaN out expect, so pruning and matching always agree.
  if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
  // With NaN excluded, order is reliable here; -0.0 and 0.0 come out Equal.
  return order(a, b);
}

// Compares the shared prefix as unsigned bytes, then lets the shorter one come first: "ab" against
// "abc" ties over two bytes, and 2 < 3 gives Less.
Ordering order_bytes(const void* a, size_t na, const void* b, size_t nb) {
  const int c = std::memcmp(a, b, std::min(na, nb));
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return order(na, nb);
}

Ordering order_text(const std::string& a, const std::string& b) { return order_bytes(a.data(), a.size(), b.data(), b.size()); }

// The pruning steps shared by Ge/Le and the composite variants.
bool may_ge(const PropertyColumnStats& s, const StatScalar& c) {
  // Without a maximum nothing can be ruled out. The test below is "not Less" rather than "Greater
  // or Equal", so that an incomparable maximum keeps the data too.
  if (!s.max) return true;
  return compare_stat_scalars(*s.max, c) != Ordering::Less;
}
bool may_le(const PropertyColumnStats& s, const StatScalar& c) {
  if (!s.min) return true;
  return compare_stat_scalars(*s.min, c) != Ordering::Greater;
}

}  // namespace

Ordering compare_stat_scalars(const StatScalar& a, const StatScalar& b) {
  using K = StatScalar::Kind;
  // The accessors below read both sides as one kind, so this test has to come first.
  if (a.kind() != b.kind()) return Ordering::Incomparable;
  switch (a.kind()) {
    case K::Bool: return order(a.as_bool(), b.as_bool());
    case K::Int32: return order(a.as_int32(), b.as_int32());
    case K::Date32: return order(a.as_date32(), b.as_date32());
    case K::Int64: return order(a.as_int64(), b.as_int64());
    case K::TimestampMicrosUtc: return order(a.as_timestamp_micros(), b.as_timestamp_micros());
    case K::Float32: return order_float(a.as_float32(), b.as_float32());
    case K::Float64: return order_float(a.as_float64(), b.as_float64());
    case K::Utf8:
    case K::LargeUtf8: return order_text(a.as_text(), b.as_text());
    case K::Binary: {
      const auto& x = a.as_binary();
      const auto& y = b.as_binary();
      return order_bytes(x.data(), x.size(), y.data(), y.size());
    }
  }
  return Ordering::Incomparable;
}

Ordering compare_i64_to_stat(int64_t value, const StatScalar& c) {
  using K = StatScalar::Kind;
  switch (c.kind()) {
    // The 32-bit constant is widened, never the value narrowed, so a value beyond 32 bits still
    // orders correctly.
    case K::Int32: return order(value, int64_t{c.as_int32()});
    case K::Date32: return order(value, int64_t{c.as_date32()});
    case K::Int64: return order(value, c.as_int64());
    case K::TimestampMicrosUtc: return order(value, c.as_timestamp_micros());
    default: return Ordering::Incomparable;
  }
}

Ordering compare_f64_to_stat(double value, const StatScalar& c) {
  using K = StatScalar::Kind;
  // The constant is widened and the value keeps its full precision: a stored 0.1 is Less than a
  // Float32 constant 0.1, which widens to about 0.1000000015, so Eq does not hold for that pair.
  if (c.kind() == K::Float32) return order_float(value, static_cast<double>(c.as_float32()));
  if (c.kind() == K::Float64) return order_float(value, c.as_float64());
  return Ordering::Incomparable;
}

Ordering compare_str_to_stat(std::string_view value, const StatScalar& c) {
  using K = StatScalar::Kind;
  if (c.kind() != K::Utf8 && c.kind() != K::LargeUtf8) return Ordering::Incomparable;
  const std::string& t = c.as_text();
  return order_bytes(value.data(), value.size(), t.data(), t.size());
}

Ordering compare_value_to_stat(const PropertyValue& value, const StatScalar& c) {
  using K = StatScalar::Kind;
  using V = PropertyValue::Kind;
  switch (value.kind()) {
    case V::Bool:
      if (c.kind() == K::Bool) return order(value.as_bool(), c.as_bool());
      break;
    case V::I64: return compare_i64_to_stat(value.as_i64(), c);
    case V::F64: return compare_f64_to_stat(value.as_f64(), c);
    case V::Str: return compare_str_to_stat(value.as_str(), c);
    case V::Bytes:
      if (c.kind() == K::Binary) {
        const auto& x = value.as_bytes();
        const auto& y = c.as_binary();
        return order_bytes(x.data(), x.size(), y.data(), y.size());
      }
      break;
    default: break;
  }
  return Ordering::Incomparable;
}

std::optional<std::pair<StatScalar, StatScalar>> in_list_bounds(std::span<const StatScalar> list) {
  if (list.empty()) return std::nullopt;
  // Points into the list while scanning, so only the two winners are copied at the end. For {5, 2,
  // 9}, lo moves to 2 and hi to 9; a single element is returned as both ends without being
  // compared.
  const StatScalar* lo = &list[0];
  const StatScalar* hi = &list[0];
  for (size_t i = 1; i < list.size(); ++i) {
    const StatScalar& e = list[i];
    const Ordering a = compare_stat_scalars(e, *lo);
    if (a == Ordering::Incomparable) return std::nullopt;
    if (a == Ordering::Less) lo = &e;
    const Ordering b = compare_stat_scalars(e, *hi);
    if (b == Ordering::Incomparable) return std::nullopt;
    if (b == Ordering::Greater) hi = &e;
  }
  return std::make_pair(*lo, *hi);
}

bool PropertyPredicate::matches(const PropertyValue* value) const {
  // An absent property and a stored null are treated alike. They must be sorted out before holds,
  // whose callback dereferences value and which assumes a non-null one.
  const bool missing = value == nullptr || value->is_null();
  if (kind_ == Kind::IsNull) return missing;
  if (missing) return false;
  return holds([&](const StatScalar& c) { return compare_value_to_stat(*value, c); });
}

bool PropertyPredicate::may_match_stats(const PropertyColumnStats& s) const {
  // Answering true for another column lets may_match_all_stats pair every predicate with every
  // column without matching names first.
  if (s.name != property_) return true;
  switch (kind_) {
    // Keeps the data when min <= constant <= max. With bounds 10 and 20, a constant of 25 is
    // Greater than the maximum and prunes. Incomparable is tested first, because one unusable
    // bound makes the result of the other too weak to prune on here.
    case Kind::Eq: {
      if (!s.min || !s.max) return true;
      const Ordering a = compare_stat_scalars(*s.min, constant());
      const Ordering b = compare_stat_scalars(constant(), *s.max);
      if (a == Ordering::Incomparable || b == Ordering::Incomparable) return true;
      return a != Ordering::Greater && b != Ordering::Greater;
    }
    // Only the minimum matters: if it is not below the constant, no value is. With a minimum of
    // 10, "less than 10" compares Equal and prunes, whereas Le would keep the data.
    case Kind::Lt: {
      if (!s.min) return true;
      const Ordering a = compare_stat_scalars(*s.min, constant());
      return a == Ordering::Less || a == Ordering::Incomparable;
    }
    case Kind::Le: return may_le(s, constant());
    case Kind::Gt: {
      if (!s.max) return true;
      const Ordering a = compare_stat_scalars(*s.max, constant());
      return a == Ordering::Greater || a == Ordering::Incomparable;
    }
    case Kind::Ge: return may_ge(s, constant());
    case Kind::Range: return may_ge(s, low()) && may_le(s, high());
    case Kind::IsNull: return s.null_count > 0;
    case Kind::IsNotNull: return true;
    case Kind::In: {
      // Must precede in_list_bounds, which also returns nothing for an empty list; that result
      // would be taken below for "cannot tell" and keep data that no row can match.
      if (constants_.empty()) return false;
      const auto bounds = in_list_bounds(constants_);
      if (!bounds) return true;
      // Tests only the span of the list, so it may keep data needlessly: {3, 90} against bounds 10
      // and 20 passes, though neither element lies between them.
      return may_ge(s, bounds->first) && may_le(s, bounds->second);
    }
  }
  return true;
}

bool matches_all(std::span<const PropertyPredicate> predicates, const PropertyMap& properties) {
  for (const PropertyPredicate& p : predicates) {
    auto it = properties.find(p.property());
    if (!p.matches(it == properties.end() ? nullptr : &it->second)) return false;
  }
  return true;
}

// may_match_stats does not consult this; it compares whatever bounds it is given.
bool stat_bounds_usable(const DataType& type) { return type.kind != DataType::Kind::Json; }

bool may_match_all_stats(std::span<const PropertyPredicate> predicates, std::span<const PropertyColumnStats> stats) {
  for (const PropertyPredicate& p : predicates) {
    for (const PropertyColumnStats& s : stats) {
      // One predicate ruled out by one column settles the conjunction. A predicate whose property
      // has no statistics here never prunes.
      if (!p.may_match_stats(s)) return false;
    }
  }
  return true;
}

}  // namespace zorbel
