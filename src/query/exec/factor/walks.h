// Aggregation over a trailing run of expansions without a factor per walk:
// count(*), count(x) and sum(x) of the walks that plain expansions add to
// each input row, found from the partner lists of the adjacency instead of
// one factor per walk.
#pragma once

#include <optional>

#include "query/exec/factor/executor.h"

namespace zorbel::walker {

// count(*), count and sum over the walks of the run of plain expansions
// below `op`, per input row of that run, without a factor per walk. Nothing
// when the plan or its values need the general aggregation; the input of the
// run is then not run.
ExecResult<std::optional<FactorisedResult>> aggregate_walks(const plan::Aggregate& op, const FactorContext& ctx,
                                                            const PlanRunner& run_input);

}  // namespace zorbel::walker
