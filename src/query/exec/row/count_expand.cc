#include "query/exec/row/count_expand.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "query/exec/row/graph_reads.h"

namespace zorbel::walker {
namespace {

using Kind = RuntimeValue::Kind;

// Whether every item counts rows: count(*) or count(<destination>), which is
// never null on a non-optional expansion.
bool counts_rows(const plan::Aggregate& op, const std::string& destination) {
  if (!op.keys.empty() || op.aggregates.empty()) return false;
  for (const plan::AggregateItem& item : op.aggregates) {
    const plan::AggregateFunction& f = item.function;
    if (f.kind != plan::AggregateKind::Count || f.distinct) return false;
    if (!f.argument || f.argument->is<expr::CountStar>()) continue;
    const expr::Variable* v = f.argument->as<expr::Variable>();
    if (v == nullptr || v->name.name != destination) return false;
  }
  return true;
}

bool plain_expand(const plan::Expand& op, bool target_bound) {
  return !op.optional && op.target_bound == target_bound && !op.path_variable &&
         op.shortest == plan::ShortestMode::None;
}

bool one_hop(const plan::Expand& op, bool target_bound = false) {
  return plain_expand(op, target_bound) && (!op.length || (op.length->min == 1 && op.length->max == 1));
}

std::vector<EdgeDirection> directions(RelDirection d) {
  switch (d) {
    case RelDirection::Outgoing: return {EdgeDirection::Out};
    case RelDirection::Incoming: return {EdgeDirection::In};
    case RelDirection::Both: return {EdgeDirection::Out, EdgeDirection::In};
  }
  return {EdgeDirection::Out};
}

// For ascending, distinct `ids`: under how many labels each is a live node.
ExecResult<std::vector<uint32_t>> label_counts(const Snapshot& snapshot, const std::vector<NodeId>& ids) {
  std::vector<uint32_t> counts(ids.size(), 0);
  if (ids.empty()) return counts;
  for (const std::string& label : graph_reads::all_labels(snapshot)) {
    auto here = graph_reads::nodes_present(snapshot, label, ids);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    if (here.value()) {
      for (size_t i = 0; i < ids.size(); ++i) counts[i] += (*here.value())[i] ? 1 : 0;
      continue;
    }
    // Only a lookup can tell.
    auto found = graph_reads::lookup_nodes(snapshot, label, ids);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    for (size_t i = 0; i < ids.size(); ++i) counts[i] += (*found)[i] ? 1 : 0;
  }
  return counts;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The walks a chain of expansions makes, and the steps the expansions
// would count to make them: a step per walk extended and per edge of the
// node it is at.
struct Walks {
  uint64_t walks = 0;
  uint64_t steps = 0;
  // The steps went past the step limit and the walks were not all made.
  bool cut = false;
  // The most walks whose rows a variable-length expansion could hold within
  // its memory budget; beyond them the count leaves the walks to it.
  uint64_t most_rows = std::numeric_limits<uint64_t>::max();
};

// What one expansion of a chain follows: its edge types and directions,
// and the labels one of which a destination must be a live node of (every
// label when the pattern names none, as the expansion's lookups ask).
struct Hop {
  std::vector<std::string> edge_types;
  std::vector<EdgeDirection> ways;
  std::vector<std::string> labels;
  // The walks it makes take from `min` to `max` steps of the above.
  uint32_t min = 1;
  uint32_t max = 1;
};

Hop make_hop(const Snapshot& snapshot, const plan::Expand& expand) {
  Hop hop;
  hop.edge_types = expand.edge_types ? *expand.edge_types : graph_reads::all_edge_types(snapshot);
  hop.ways = directions(expand.direction);
  if (expand.destination_label) {
    hop.labels.push_back(*expand.destination_label);
  } else {
    hop.labels = graph_reads::all_labels(snapshot);
  }
  if (expand.length) {
    hop.min = expand.length->min;
    hop.max = expand.length->max;
  }
  return hop;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > std::numeric_limits<uint64_t>::max() / a ? std::numeric_limits<uint64_t>::max() : a * b;
}

// Nodes a chain of expansions has reached, ascending and distinct, each
// with the number of walks at it.
using Frontier = std::vector<std::pair<NodeId, uint64_t>>;

// Sorts `reached` and merges the walks at each node.
Frontier merge_walks(Frontier reached) {
  std::sort(reached.begin(), reached.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Frontier merged;
  for (const auto& [node, walks] : reached) {
    if (!merged.empty() && merged.back().first == node) {
      merged.back().second = saturating_add(merged.back().second, walks);
    } else {
      merged.emplace_back(node, walks);
    }
  }
  return merged;
}

// Follows one step of `hop` from every node of `frontier`: the live
// destinations, each with the walks at it, and the steps taken; nothing
// when only node lookups can tell which destinations are live.
ExecResult<std::optional<Frontier>> follow_step(const Snapshot& snapshot, const Hop& hop, const Frontier& frontier,
                                                Walks& total) {
  using Out = std::optional<Frontier>;
  Frontier reached;
  for (const auto& [node, walks] : frontier) {
    // Each walk at a node is a step, and so is each of the node's edges.
    uint64_t edges = 0;
    for (const std::string& type : hop.edge_types) {
      for (EdgeDirection way : hop.ways) {
        auto found = graph_reads::partners(snapshot, type, node, way);
        if (!found.ok()) return Err(ExecError(std::move(found).error()));
        edges += found.value().size();
        for (const NodeId& partner : found.value()) reached.emplace_back(partner, walks);
      }
    }
    total.steps = saturating_add(total.steps, saturating_mul(walks, 1 + edges));
  }
  Frontier merged = merge_walks(std::move(reached));
  std::vector<NodeId> ids;
  ids.reserve(merged.size());
  for (const auto& entry : merged) ids.push_back(entry.first);
  std::vector<bool> present(ids.size(), false);
  for (const std::string& label : hop.labels) {
    auto here = graph_reads::nodes_present(snapshot, label, ids);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    if (!here.value()) return Out();
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((*here.value())[i]) present[i] = true;
    }
  }
  Frontier live;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (present[i]) live.push_back(merged[i]);
  }
  return Out(std::move(live));
}

// Follows `hop` from every node of `frontier`: the nodes its walks end at,
// each with the walks ending there, over every length it allows (a walk of
// length zero ends where it starts). Once the steps pass the step limit the
// walks stop there, cut.
ExecResult<std::optional<Frontier>> follow(const Snapshot& snapshot, const Hop& hop, Frontier frontier,
                                           Walks& total) {
  using Out = std::optional<Frontier>;
  if (hop.min == 1 && hop.max == 1) return follow_step(snapshot, hop, frontier, total);
  Frontier ends;
  if (hop.min == 0) ends = frontier;
  for (uint32_t length = 1; length <= hop.max && !frontier.empty(); ++length) {
    if (total.steps > kMaxQuerySteps) {
      total.cut = true;
      break;
    }
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Frontier> next, follow_step(snapshot, hop, frontier, total));
    if (!next) return next;
    frontier = std::move(*next);
    if (length >= hop.min) ends.insert(ends.end(), frontier.begin(), frontier.end());
  }
  uint64_t rows = 0;
  for (const auto& entry : ends) rows = saturating_add(rows, entry.second);
  if (rows > total.most_rows) return Out();
  return Out(merge_walks(std::move(ends)));
}

// Follows every hop of `hops` from `frontier`: the live nodes at the end,
// each with the walks at it; nothing when only node lookups can tell.
ExecResult<std::optional<Frontier>> follow_chain(const Snapshot& snapshot, const std::vector<Hop>& hops,
                                                 Frontier frontier, Walks& total) {
  for (const Hop& hop : hops) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Frontier> next, follow(snapshot, hop, std::move(frontier), total));
    if (!next) return next;
    frontier = std::move(*next);
  }
  return std::optional<Frontier>(std::move(frontier));
}

// Closes the walks of a chain from `start` that end in `ends` by the edges
// of `hop` from `start` back to their ends: each closed walk is one, and
// each walk at an end takes a step and one per edge of `start`.
ExecStatus close_walks(const Snapshot& snapshot, const Hop& hop, const NodeId& start, const Frontier& ends,
                       Walks& total) {
  uint64_t edges = 0;
  for (const std::string& type : hop.edge_types) {
    for (EdgeDirection way : hop.ways) {
      auto found = graph_reads::partners(snapshot, type, start, way);
      if (!found.ok()) return Err(ExecError(std::move(found).error()));
      const std::vector<NodeId>& partners = found.value();
      edges += partners.size();
      // Both ascending: one pass finds the ends the edges reach.
      auto end = ends.begin();
      for (const NodeId& partner : partners) {
        while (end != ends.end() && end->first < partner) ++end;
        if (end == ends.end()) break;
        if (end->first == partner) total.walks = saturating_add(total.walks, end->second);
      }
    }
  }
  for (const auto& entry : ends) total.steps = saturating_add(total.steps, saturating_mul(entry.second, 1 + edges));
  return Ok();
}

}  // namespace

ExecResult<std::vector<Row>> count_edge_types(const plan::EdgeTypeCount& op, const RunContext& ctx) {
  using Pairs = std::vector<std::pair<NodeId, NodeId>>;
  // A listed type counts as often as it is listed, unless each edge counts
  // once.
  std::vector<std::string> types = op.edge_types;
  if (op.distinct) {
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
  }
  std::vector<Pairs> edges;
  std::vector<NodeId> ends;
  for (const std::string& type : types) {
    auto pairs = graph_reads::edge_pairs(ctx.snapshot, type);
    if (!pairs.ok()) return Err(ExecError(std::move(pairs).error()));
    for (const auto& [src, dst] : pairs.value()) {
      ends.push_back(src);
      ends.push_back(dst);
    }
    edges.push_back(std::move(pairs).value());
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  ZORBEL_ASSIGN_OR_RETURN(std::vector<uint32_t> labels, label_counts(ctx.snapshot, ends));
  const auto labels_of = [&](const NodeId& id) {
    return labels[static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), id) - ends.begin())];
  };
  // The scan binds the start once per label that holds it; the expansion
  // reaches a node under the first label that holds it.
  const bool outgoing = op.direction != RelDirection::Incoming;
  uint64_t total = 0;
  for (const Pairs& pairs : edges) {
    for (const auto& [src, dst] : pairs) {
      const uint32_t starts = labels_of(outgoing ? src : dst);
      if (labels_of(outgoing ? dst : src) == 0) continue;
      total += op.distinct ? (starts > 0 ? 1 : 0) : starts;
    }
  }
  Row row;
  row.emplace(op.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
  std::vector<Row> out;
  out.push_back(std::move(row));
  return out;
}

ExecResult<std::optional<std::vector<Row>>> count_expansion(const plan::Aggregate& op, const RunContext& ctx) {
  using Out = std::optional<std::vector<Row>>;
  const plan::LogicalPlan* below = op.input.get();
  // A last hop from the chain's start to its end, both bound, closes each
  // walk into a cycle.
  const plan::Expand* closing = nullptr;
  if (below != nullptr && below->kind() == plan::PlanKind::Expand && one_hop(*below->as<plan::Expand>(), true)) {
    closing = below->as<plan::Expand>();
    below = closing->input.get();
  }
  // The chain of one-hop expansions under it, from the top: each starts
  // where the one below it ends.
  std::vector<const plan::Expand*> chain;
  while (below != nullptr && below->kind() == plan::PlanKind::Expand) {
    const plan::Expand& expand = *below->as<plan::Expand>();
    if (!plain_expand(expand, false)) break;
    if (!chain.empty() && chain.back()->source != expand.destination) break;
    chain.push_back(&expand);
    below = expand.input.get();
  }
  if (chain.empty()) return Out();
  const std::string end = chain.front()->destination;
  std::reverse(chain.begin(), chain.end());
  const plan::Expand& first = *chain.front();
  if (closing && (closing->source != first.source || closing->destination != end)) return Out();
  if (!counts_rows(op, end)) return Out();

  RunContext inner = ctx;
  inner.depth = ctx.depth + chain.size() + (closing ? 1 : 0);
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> input, execute_operator(*first.input, inner));

  // Walks at one node go on alike: each hop follows the distinct nodes
  // reached, with the number of walks at each.
  Frontier frontier;
  frontier.reserve(input.size());
  for (const Row& row : input) {
    auto src = row.find(first.source);
    if (src == row.end() || !src->second.is(Kind::Node)) {
      return Err(ExecError::runtime("Expand source `" + first.source + "` is not a Node"));
    }
    frontier.emplace_back(src->second.as_node().id, 1);
  }
  // A row of a variable-length expansion holds an input row and the
  // destination at least: walks whose rows surely exceed the budget are the
  // expansion's to refuse.
  Walks total;
  if (!input.empty()) {
    std::size_t least = std::numeric_limits<std::size_t>::max();
    for (const Row& row : input) least = std::min(least, approx_row_bytes(row));
    Row row;
    row.emplace(end, RuntimeValue::node(NodeValue{}));
    least += approx_row_bytes(row);
    total.most_rows = ctx.operator_bytes / std::max<std::size_t>(least, 1);
  }
  std::vector<Row>().swap(input);
  frontier = merge_walks(std::move(frontier));
  std::vector<Hop> hops;
  for (const plan::Expand* expand : chain) hops.push_back(make_hop(ctx.snapshot, *expand));
  if (closing) {
    // The walks of each start are closed apart, as many times as the
    // start was bound.
    const Hop back = make_hop(ctx.snapshot, *closing);
    for (const auto& [start, times] : frontier) {
      Walks from;
      from.most_rows = total.most_rows;
      ZORBEL_ASSIGN_OR_RETURN(std::optional<Frontier> ends,
                              follow_chain(ctx.snapshot, hops, Frontier{{start, 1}}, from));
      if (!ends) return Out();
      ZORBEL_TRY(close_walks(ctx.snapshot, back, start, *ends, from));
      total.walks = saturating_add(total.walks, saturating_mul(times, from.walks));
      total.steps = saturating_add(total.steps, saturating_mul(times, from.steps));
      total.cut = total.cut || from.cut;
    }
  } else {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Frontier> ends, follow_chain(ctx.snapshot, hops, frontier, total));
    if (!ends) return Out();
    for (const auto& entry : *ends) total.walks = saturating_add(total.walks, entry.second);
  }
  // Cut walks leave the step limit behind: charging them fails the query
  // as the expansion would; without a budget to charge, the plan runs as usual.
  if (total.cut && ctx.work == nullptr) return Out();
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->add(total.steps));

  Row out;
  for (const plan::AggregateItem& item : op.aggregates) {
    out.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(total.walks)));
  }
  std::vector<Row> rows;
  rows.push_back(std::move(out));
  return Out(std::move(rows));
}

}  // namespace zorbel::walker
