// Lookups by id in place of scans and whole neighbourhoods.
#pragma once

#include <optional>

#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// A Filter over a scan of `n` with a term `n._id IN list` or `n._id = value`
// (the list or value reading no variable) becomes lookups of the ids the
// list holds: Unwind of `__node_ids(list)` (its distinct stored-id texts)
// into NodeById, with any other terms in a Filter above. A list holding
// nulls, values of other kinds or other texts finds what the term keeps.
std::optional<LogicalPlan> scan_by_ids(Filter& filter);

// A Filter with a term `b._id = value` over a plain one-hop expansion to a
// labelled destination `b`, the value reading only what the expansion's
// input binds, becomes a lookup of `b` followed by the expansion towards
// the bound `b`: each input row yields the edges to that one node instead of
// its whole neighbourhood. When the expansion's input is a chain of filters
// and plain expansions over a scan (alone, or joined to a plan the ids read
// from) and the ids are written out, at most a few, the chain runs
// backwards from the lookups instead and the scan becomes checks on the
// nodes it reaches; so does a variable-length expansion to `b` between
// nodes of one label that binds no relationship, which is rewritten in no
// other way. Both take the filter's
// parts when they rewrite.
std::optional<LogicalPlan> expand_to_id(Filter& filter);

}  // namespace zorbel::plan
