// Counts over expansions without rows: an aggregation whose items are all
// count(*) or count(<destination>), without grouping keys, over a chain of
// Expands of one hop or of a variable length (each starting where the one
// below it ends), possibly closed by a one-hop Expand from the chain's start
// back to its end, is answered from the partner lists of the nodes reached
// (by dense node numbers) and a presence check of the destinations, counting
// the walks at each node once per hop, instead of binding a row (and looking
// a node up) per walk. The count takes the steps of the work it does: each
// hop (each level of a variable-length one) a step per distinct node it
// goes on from and per edge it reads of it; the closing hop a step per edge
// of the start and per node the chain reached from it. Walks of a variable
// length that surely could not fit their expansion's memory budget as rows
// are left to the expansion, which refuses them. An EdgeTypeCount is
// answered from the edges of its types and a presence check of both ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/row/count_chain.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::walker {

// The nodes that filters over a chain hold its nodes to, told by the
// executor that counts the chain.
struct NodeFilters {
  // The ids (ascending) of the nodes of `label` on which `predicate`, with
  // the node bound to `variable`, is exactly true; nothing when it fails on
  // one of them.
  std::function<ExecResult<std::optional<std::vector<NodeId>>>(const std::string& label, const std::string& variable,
                                                               const Expr& predicate)>
      nodes;
  // For a predicate over a start node and an end node: the nodes of
  // `start_label` in classes alike in what the predicate reads of `start`,
  // each class with the nodes of `end_label` on which the predicate is
  // exactly true with `start` bound to one of its nodes (both ascending);
  // nothing when it fails on a pair, reads `start` other than by its
  // properties, or the classes are too many.
  struct PairClass {
    std::vector<NodeId> starts;
    std::vector<NodeId> ends;
  };
  std::function<ExecResult<std::optional<std::vector<PairClass>>>(
      const std::string& start_label, const std::string& start, const std::string& end_label, const std::string& end,
      const Expr& predicate)>
      pairs;
  // The edges of `edge_type` read in `direction` on which `predicate`, with
  // the edge bound to `variable`, is exactly true, by the slots of the
  // numbered image of that list; nothing when it fails on one of them or
  // reads anything but the edge's properties, or when the image's slots do
  // not tell the edges as they are.
  std::function<ExecResult<std::optional<std::shared_ptr<const EdgesKept>>>(
      const std::string& edge_type, EdgeDirection direction, const std::string& variable, const Expr& predicate)>
      edges;
  // The ids (ascending) of the nodes `scan` binds, its predicates decided;
  // nothing when it fails on one of them.
  std::function<ExecResult<std::optional<std::vector<NodeId>>>(const plan::NodeScan& scan)> scanned;
  // Per expression of `values` (each reading the node bound to `variable`
  // alone): how many distinct values other than Null it takes over the
  // nodes of `label` whose ids are `ids` (ascending); nothing when it fails
  // on one of them.
  std::function<ExecResult<std::optional<std::vector<int64_t>>>(
      const std::string& label, const std::string& variable, const std::vector<const Expr*>& values,
      const std::vector<NodeId>& ids)>
      distinct_counts;
  // The rows of `plan`, the input of a chain's first hop that is no scan,
  // run by the counting executor in `ctx`, each holding just the binding
  // `name` (the hop's source).
  std::function<ExecResult<std::vector<Row>>(const plan::LogicalPlan& plan, const RunContext& ctx,
                                             const std::string& name)>
      rows;
};

// The rows of `op` when it has that form and the storage can tell presence
// from ids alone; nothing otherwise (the caller runs the plan as usual).
// The form: count(*) or count(end) of a chain's walks, or
// count(DISTINCT end); given `filters`, also count(DISTINCT f(end)) of
// expressions reading the end alone, and the distinct pairs of a
// scanned start and an end (count(DISTINCT [start, end]), or count(*) over
// a DISTINCT projection of the two; each may be named by its `_id`).
// `ctx` is the context of the aggregation's input. Given `filters`, the
// filters over a chain of single hops from more than a few starts that a
// scan binds (above its first expansion) whose every conjunct reads one
// node of the chain or, without a closing hop, its start and its end, each
// node of a label the pattern names, are applied while expanding: a
// conjunct over one node holds it to the nodes `filters` tells, so that
// walks through a dropped node are neither made nor counted, nor are their
// steps; a conjunct over the relationship of one hop alone holds that hop
// to the edges `filters` tells, so that walks along a dropped edge are
// neither made nor counted (the edge itself is read: its step is taken);
// the conjuncts over both ends are decided per class of starts, each
// class walked again to the ends kept for it, the steps charged once, as
// for the walks without those conjuncts. For any other filter the plan
// runs as usual.
ExecResult<std::optional<std::vector<Row>>> count_expansion(const plan::Aggregate& op, const RunContext& ctx,
                                                           const NodeFilters* filters = nullptr);

// The hop count_chain takes for `expand`, a single hop: the partner lists
// of its types and direction, ending at nodes of its destination label (any
// label when it names none).
ChainHop chain_hop(const plan::Expand& expand, const Snapshot& snapshot);
// Whether `expand` is a single hop count_chain can follow: not optional,
// without a path or a length, to a fresh variable (to a bound one with
// `target_bound`).
bool single_hop(const plan::Expand& expand, bool target_bound = false);
// Starts up to this many are walked reading the partners of the nodes
// reached alone; more read every partner list whole.
constexpr std::size_t kFewStarts = 64;

// The one row of `op`: the count the expansion from a scan of every node
// that it replaces would give.
ExecResult<std::vector<Row>> count_edge_types(const plan::EdgeTypeCount& op, const RunContext& ctx);

}  // namespace zorbel::walker
