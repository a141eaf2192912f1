// Cardinality estimation: how many rows every operator of a plan produces,
// predicted bottom up from the statistics catalogue and the selectivity
// rules, never from data. Each estimate also records which variables are
// bound below the operator and to which label or edge types, so that a
// predicate higher up finds the statistics of n.age when n was scanned as a
// Person. Missing statistics fall back to fixed constants; nothing fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/cost/selectivity.h"
#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// What a bound name is known to be: a node of a label, a relationship of some
// edge types, or (neither set) just bound.
struct VariableBinding {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> edge_types;
  friend bool operator==(const VariableBinding&, const VariableBinding&) = default;
};

using Bindings = std::map<std::string, VariableBinding>;

struct CardinalityEstimate {
  std::vector<CardinalityEstimate> children;  // in the order of LogicalPlan::children
  std::string_view op;                        // LogicalPlan::name of the operator
  double rows = 0.0;
  Bindings bindings;
};

// Exchanges the two expressions of every key pair, pairs kept in order.
std::vector<KeyPair> mirror_key_pairs(std::vector<KeyPair> keys);

namespace cardinality {

CardinalityEstimate estimate(const LogicalPlan& plan, const StatisticsCatalog& catalog);

// The number of groups of `rows` input rows grouped by `keys`.
double group_estimate(double rows, const std::vector<const Expr*>& keys,
                      const StatisticsCatalog& catalog, const Bindings& bindings);

// The number of distinct values of `e`, when the catalogue can tell.
std::optional<double> distinct_count(const Expr& e, const StatisticsCatalog& catalog,
                                     const Bindings& bindings);

// Every bound variable whose label the catalogue knows, mapped to its stats.
StatisticsScope label_scope(const StatisticsCatalog& catalog, const Bindings& bindings);

}  // namespace cardinality
}  // namespace zorbel::plan
