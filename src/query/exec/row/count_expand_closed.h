// Counts of two-hop chains closed back to their start (a -> b -> c with
// a -> c), where the second hop and the closing hop read the same partner
// list, over lists taken whole: a worst-case-optimal intersection instead of
// walking every two-hop path of every start.
//
// Nodes are taken in ascending order of their list's length. Each node
// taken marks its own partners; a pair (a, b) of the first hop is counted by
// whichever of a and b has the shorter list, scanning that list against the
// marks of the other's: at a when b's list is no longer (b was taken
// before, or is a), else at b, where a left the pair when it was taken. So
// each pair costs the shorter of the two lists.
//
// Steps: one per node taken, one per partner it marks, one per edge of the
// first hop read from a start, one per partner scanned, and one per pair
// left for the later node.
#pragma once

#include <cstdint>
#include <span>

#include "query/exec/row/walk_graph.h"
#include "query/exec/row/walker.h"
#include "query/exec/values/errors.h"

namespace zorbel::walker {

struct ClosedCount {
  uint64_t walks = 0;
  uint64_t steps = 0;
};

// The walks start -> b (list `first`, b live in set `first_live`) -> c (list
// `second`, c live in set `second_live`) whose end c is also a partner of
// the start in `second`, each counted `starts[start]` times (a number past
// the end of `starts` is no start). The lists must be taken whole and every
// node's presence in both sets learnt. Steps are added to `work` as they
// are taken, when there is a budget; past it the count fails as the budget
// says.
ExecResult<ClosedCount> count_closed_pairs(const WalkGraph& graph, std::size_t first, std::size_t second,
                                           std::size_t first_live, std::size_t second_live,
                                           std::span<const uint64_t> starts, WorkBudget* work);

}  // namespace zorbel::walker
