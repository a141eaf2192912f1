// Decorrelation: a semi-apply whose subplan receives exactly one node
// variable of a known label, and is a plain chain of scans, lookups,
// expansions, filters and projections, becomes a hash semi-join on the node's
// `_id`, with the subplan's Argument leaf replaced by a scan of that label.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "query/cost/statistics.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan::decorrelation {

// The variable names of every Argument of `plan`, depth first.
std::vector<std::vector<std::string>> collect_arguments(const LogicalPlan& plan);

// The label each variable is bound to by the scan, lookup or expansion that
// binds it last in a depth-first walk (absent: bound without a label). A name
// that a projection, aggregation, UNWIND or pattern list binds anew is
// recorded without a label.
std::map<std::string, std::optional<std::string>> collect_labels(const LogicalPlan& plan);

// Whether `plan` and all its inputs are of the kinds the rewrite accepts.
bool is_simple(const LogicalPlan& plan);

// `plan` with the Argument that lists `variable` replaced by a scan of
// `label` bound to `variable`. Fails on an operator the rewrite never meets.
Result<LogicalPlan, CoreError> replace_argument(LogicalPlan plan, const std::string& variable,
                                                const std::string& label);

// `variable._id`, every span empty.
Expr id_key(const std::string& variable);

LogicalPlan decorrelate(LogicalPlan plan);
// The same, keeping the semi-applies whose input is estimated to hold fewer
// rows than the label has nodes: each such row tests its own node.
LogicalPlan decorrelate(LogicalPlan plan, const StatisticsCatalog& catalog);

}  // namespace zorbel::plan::decorrelation
