// PropertyPredicate: one test on one named node property (comparison with a
// constant, inclusive range, null test or list membership). The same value
// filters rows (matches) and prunes files or row groups from their column
// statistics (may_match_stats); pruning never drops a row that matches.
//
// Comparisons have four outcomes. Values of kinds that do not correspond, and
// floats where either side is NaN, are incomparable: they satisfy no
// comparison and never prune.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "core/stat_scalar.h"

namespace zorbel {

enum class Ordering : uint8_t { Less, Equal, Greater, Incomparable };

// a relative to b; incomparable when the kinds differ (Utf8 and LargeUtf8,
// Int32 and Date32 are different kinds).
Ordering compare_stat_scalars(const StatScalar& a, const StatScalar& b);

// A stored value relative to a constant: Bool with Bool; I64 with Int32,
// Date32, Int64 and TimestampMicrosUtc; F64 with Float32 and Float64; Str with
// Utf8 and LargeUtf8; Bytes with Binary. Every other pair is incomparable.
Ordering compare_value_to_stat(const PropertyValue& value, const StatScalar& constant);
// The same for an I64, F64 or Str value held without a PropertyValue.
Ordering compare_i64_to_stat(int64_t value, const StatScalar& constant);
Ordering compare_f64_to_stat(double value, const StatScalar& constant);
Ordering compare_str_to_stat(std::string_view value, const StatScalar& constant);

// The smallest and largest element of a non-empty list, or nothing when two
// elements are incomparable.
std::optional<std::pair<StatScalar, StatScalar>> in_list_bounds(std::span<const StatScalar> list);

class PropertyPredicate {
 public:
  enum class Kind : uint8_t { Eq, Lt, Le, Gt, Ge, Range, IsNull, IsNotNull, In };

  static PropertyPredicate eq(std::string property, StatScalar c) { return {Kind::Eq, std::move(property), {std::move(c)}}; }
  static PropertyPredicate lt(std::string property, StatScalar c) { return {Kind::Lt, std::move(property), {std::move(c)}}; }
  static PropertyPredicate le(std::string property, StatScalar c) { return {Kind::Le, std::move(property), {std::move(c)}}; }
  static PropertyPredicate gt(std::string property, StatScalar c) { return {Kind::Gt, std::move(property), {std::move(c)}}; }
  static PropertyPredicate ge(std::string property, StatScalar c) { return {Kind::Ge, std::move(property), {std::move(c)}}; }
  // Inclusive at both ends.
  static PropertyPredicate range(std::string property, StatScalar low, StatScalar high) {
    return {Kind::Range, std::move(property), {std::move(low), std::move(high)}};
  }
  static PropertyPredicate is_null(std::string property) { return {Kind::IsNull, std::move(property), {}}; }
  static PropertyPredicate is_not_null(std::string property) { return {Kind::IsNotNull, std::move(property), {}}; }
  static PropertyPredicate in(std::string property, std::vector<StatScalar> list) {
    return {Kind::In, std::move(property), std::move(list)};
  }

  Kind kind() const { return kind_; }
  // The property name as the user writes it (not a file column name).
  const std::string& property() const { return property_; }
  // Eq, Lt, Le, Gt, Ge: the constant.
  const StatScalar& constant() const { return constants_[0]; }
  // Range: the two ends.
  const StatScalar& low() const { return constants_[0]; }
  const StatScalar& high() const { return constants_[1]; }
  // In: the list (possibly empty).
  const std::vector<StatScalar>& list() const { return constants_; }

  // Whether the predicate holds for a node's property; nullptr when the node
  // has no property of that name.
  bool matches(const PropertyValue* value) const;
  // The same for an I64, F64 or Str value held without a PropertyValue.
  bool matches_i64(int64_t value) const {
    return holds([&](const StatScalar& c) { return compare_i64_to_stat(value, c); });
  }
  bool matches_f64(double value) const {
    return holds([&](const StatScalar& c) { return compare_f64_to_stat(value, c); });
  }
  bool matches_str(std::string_view value) const {
    return holds([&](const StatScalar& c) { return compare_str_to_stat(value, c); });
  }
  // False only when the statistics prove that no row they describe can
  // satisfy the predicate. Statistics of another property never prune.
  bool may_match_stats(const PropertyColumnStats& stats) const;

  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;

 private:
  PropertyPredicate(Kind kind, std::string property, std::vector<StatScalar> constants)
      : kind_(kind), property_(std::move(property)), constants_(std::move(constants)) {}

  // Whether the predicate holds for a present, non-null value that
  // compare(constant) orders against the constants.
  template <typename Compare>
  bool holds(Compare&& compare) const {
    using O = Ordering;
    switch (kind_) {
      case Kind::IsNull: return false;
      case Kind::IsNotNull: return true;
      case Kind::Eq: return compare(constant()) == O::Equal;
      case Kind::Lt: return compare(constant()) == O::Less;
      case Kind::Le: {
        const O o = compare(constant());
        return o == O::Less || o == O::Equal;
      }
      case Kind::Gt: return compare(constant()) == O::Greater;
      case Kind::Ge: {
        const O o = compare(constant());
        return o == O::Greater || o == O::Equal;
      }
      case Kind::Range: {
        const O a = compare(low());
        if (a != O::Greater && a != O::Equal) return false;
        const O b = compare(high());
        return b == O::Less || b == O::Equal;
      }
      case Kind::In:
        for (const StatScalar& c : constants_) {
          if (compare(c) == O::Equal) return true;
        }
        return false;
    }
    return false;
  }

  Kind kind_;
  std::string property_;
  std::vector<StatScalar> constants_;
};

// Whether the minimum and maximum statistics of a column of this declared
// type order the values as rows compare them. A Json column's statistics
// order the encoded texts, not the decoded values, so they never prune.
bool stat_bounds_usable(const DataType& type);

// A conjunction: every predicate must hold (an empty list holds).
bool matches_all(std::span<const PropertyPredicate> predicates, const PropertyMap& properties);
// Every predicate may match: the file or row group must be read.
bool may_match_all_stats(std::span<const PropertyPredicate> predicates, std::span<const PropertyColumnStats> stats);

}  // namespace zorbel
