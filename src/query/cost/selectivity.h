// Selectivity: the fraction of the rows reaching a predicate that satisfy it.
//
// A comparison of a property of a label-bound variable with a literal is
// estimated from the statistics catalogue (distinct counts for equality, the
// recorded minimum and maximum for ranges, null counts for null tests);
// everything else from fixed constants. The functions return raw values:
// they neither clamp to [0, 1] nor replace NaN; the cardinality estimator
// does both where it multiplies rows by a selectivity.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "query/cost/statistics.h"
#include "query/parser/ast.h"
#include "storage/sst/predicate.h"

namespace zorbel::plan {

// Variables mapped to the statistics of the label they are bound to; only
// labels the catalogue has. Borrows the catalogue's entries.
using StatisticsScope = std::map<std::string, const LabelStats*>;

namespace cardinality {

// `variable.property op literal`, as split from one comparison.
struct PropertyComparison {
  std::string variable;
  std::string property;
  Literal literal;
};

double selectivity(const Expr& predicate, const StatisticsScope& scope);

// `op` is one of Eq, Neq, Lt, Gt, Le, Ge; any other gives 0.5.
double comparison_selectivity(BinaryOp op, const PropertyStats& stats, const Literal& literal);

// The comparison when `side` is a property of a variable and `other` a
// literal; nothing otherwise.
std::optional<PropertyComparison> split_property_comparison(const Expr& side, const Expr& other);

const PropertyStats* lookup_property_stats(const StatisticsScope& scope, const std::string& variable,
                                           const std::string& property);

// The expression stating the same test as `predicate` on `alias.property`.
Expr predicate_to_expr(const PropertyPredicate& predicate, const std::string& alias);
// `alias.property`.
Expr property_access_expr(const std::string& alias, const std::string& property);
// The literal standing for a statistic value (bytes become text, invalid
// UTF-8 replaced).
Literal stat_scalar_literal(const StatScalar& value);

}  // namespace cardinality
}  // namespace zorbel::plan
