#include "query/exec/row/count_expand.h"

#include <algorithm>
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

bool one_hop(const plan::Expand& op) {
  if (op.optional || op.target_bound || op.path_variable || op.shortest != plan::ShortestMode::None) return false;
  return !op.length || (op.length->min == 1 && op.length->max == 1);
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
    // Only a lookup can tell: one batch, then each id from the snapshot's map.
    auto batch = graph_reads::batch_lookup_nodes(snapshot, label, ids);
    if (!batch.ok()) return Err(ExecError(std::move(batch).error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      auto found = graph_reads::lookup_node(snapshot, label, ids[i]);
      if (!found.ok()) return Err(ExecError(std::move(found).error()));
      counts[i] += found.value() ? 1 : 0;
    }
  }
  return counts;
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
  if (!op.input || op.input->kind() != plan::PlanKind::Expand) return Out();
  const plan::Expand& expand = *op.input->as<plan::Expand>();
  if (!one_hop(expand) || !counts_rows(op, expand.destination)) return Out();

  const RunContext inner{ctx.snapshot, ctx.params, ctx.outer, ctx.referenced, ctx.operator_bytes, ctx.depth + 1,
                         ctx.work};
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> input, execute_operator(*expand.input, inner));

  const Snapshot& snapshot = ctx.snapshot;
  const std::vector<std::string> edge_types =
      expand.edge_types ? *expand.edge_types : graph_reads::all_edge_types(snapshot);
  // Every destination must be a live node of the destination label, or of
  // some label when the pattern names none, as the expansion's lookups ask.
  std::vector<std::string> labels;
  if (expand.destination_label) {
    labels.push_back(*expand.destination_label);
  } else {
    labels = graph_reads::all_labels(snapshot);
  }
  const std::vector<EdgeDirection> ways = directions(expand.direction);

  uint64_t total = 0;
  uint64_t steps = 0;
  // Rows that start at one node count alike: each node is counted once.
  struct Counted {
    uint64_t present = 0;
    uint64_t edges = 0;
  };
  std::unordered_map<NodeId, Counted, NodeIdHash> counted;
  for (const Row& row : input) {
    auto src = row.find(expand.source);
    if (src == row.end() || !src->second.is(Kind::Node)) {
      return Err(ExecError::runtime("Expand source `" + expand.source + "` is not a Node"));
    }
    const NodeId& source = src->second.as_node().id;
    if (auto seen = counted.find(source); seen != counted.end()) {
      total += seen->second.present;
      steps += 1 + seen->second.edges;
      continue;
    }
    const uint64_t total_before = total;
    uint64_t edges = 0;
    for (const std::string& type : edge_types) {
      for (EdgeDirection way : ways) {
        auto found = graph_reads::partners(snapshot, type, source, way);
        if (!found.ok()) return Err(ExecError(std::move(found).error()));
        const std::vector<NodeId>& partners = found.value();
        edges += partners.size();
        std::vector<bool> present(partners.size(), false);
        for (const std::string& label : labels) {
          auto here = graph_reads::nodes_present(snapshot, label, partners);
          if (!here.ok()) return Err(ExecError(std::move(here).error()));
          if (!here.value()) return Out();
          for (size_t i = 0; i < partners.size(); ++i) {
            if ((*here.value())[i]) present[i] = true;
          }
        }
        total += static_cast<uint64_t>(std::count(present.begin(), present.end(), true));
      }
    }
    counted.emplace(source, Counted{total - total_before, edges});
    steps += 1 + edges;
  }
  // The expansion counts a step per walk and per edge it follows.
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->add(steps));

  Row out;
  for (const plan::AggregateItem& item : op.aggregates) {
    out.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
  }
  std::vector<Row> rows;
  rows.push_back(std::move(out));
  return Out(std::move(rows));
}

}  // namespace zorbel::walker
