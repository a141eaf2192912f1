// The optimiser driver: rewrites a lowered plan pass by pass until one round
// of the pass chain changes nothing, at most eight rounds.
#pragma once

#include <optional>
#include <string_view>

#include "query/cost/statistics.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// The most rounds of the pass chain one optimisation runs.
inline constexpr int kMaxOptimizeRounds = 8;

// Counts the whole-graph edge count once, then runs the chain (property
// lookup, predicate pushdown, filter normalisation, hash joins,
// decorrelation, join input order, the switch-gated multiway join, fetch
// lists) until a round leaves the plan structurally equal.
LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog);
// The same; `rounds` receives the number of rounds of the chain that ran.
LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog, int& rounds);

// Whether the text of a switch variable turns it on: "1", "on", "yes" or
// "true" after trimming white space, ASCII case ignored. Unset or not UTF-8:
// off.
bool switch_on(std::optional<std::string_view> value);

// Whether the environment variable `name` is switched on.
bool env_switch_on(const char* name);

// ZORBEL_FACTORIZE, which also chooses the factorised executor.
bool factorize_enabled();

}  // namespace zorbel::plan
