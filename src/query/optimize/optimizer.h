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

// What one optimisation may do beyond the fixed pass chain.
struct OptimizeOptions {
  // Replace cyclic join patterns by multiway joins.
  bool multiway_join = false;
};

// The options the environment gives now: the multiway join when ZORBEL_WCOJ
// and ZORBEL_FACTORIZE are both on (the latter read only when the former is).
OptimizeOptions optimize_options_from_env();

// Counts the whole-graph edge count once, then runs the chain (property
// lookup, predicate pushdown, filter normalisation, hash joins,
// decorrelation, join input order, the switch-gated multiway join, fetch
// lists) until a round leaves the plan structurally equal.
LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog);
// The same; `rounds` receives the number of rounds of the chain that ran.
LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog, int& rounds);
// The same with options fixed by the caller: nothing is read from the
// environment.
LogicalPlan optimize(LogicalPlan plan, const StatisticsCatalog& catalog, const OptimizeOptions& options,
                     int& rounds);

// Whether the text of a switch variable turns it on: "1", "on", "yes" or
// "true" after trimming white space, ASCII case ignored. Unset or not UTF-8:
// off.
bool switch_on(std::optional<std::string_view> value);

// Whether the environment variable `name` is switched on.
bool env_switch_on(const char* name);

// ZORBEL_FACTORIZE, which also chooses the factorised executor.
bool factorize_enabled();

}  // namespace zorbel::plan
