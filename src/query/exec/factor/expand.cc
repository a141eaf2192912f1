// Expand and OptionalExpand in the factorised executor: every hop adds one
// small factor (the relationship and the node reached) below the factor it
// came from, instead of copying the whole input row per match.
#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "query/exec/row/expand.h"
#include "query/exec/factor/executor.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/target_reach.h"

namespace zorbel::walker {

namespace {

using Kind = RuntimeValue::Kind;

// The most bytes (roughly) of reached nodes one expansion keeps by id.
constexpr std::size_t kMaxCachedTargetBytes = std::size_t{64} << 20;

// The most bytes (roughly) of edges one expansion keeps by node.
constexpr std::size_t kMaxCachedEdgeBytes = std::size_t{128} << 20;

std::size_t approx_edge_bytes(const EdgeView& e) {
  std::size_t bytes = sizeof(EdgeView) + e.edge_type.size() + 2 * sizeof(std::pair<NodeId, uint32_t>);
  for (const auto& [name, value] : e.properties) {
    bytes += 96 + name.size() + (value.kind() == PropertyValue::Kind::Str ? value.as_str().size() : 0);
  }
  return bytes;
}

// The edges of one node, with an index by neighbour built when first asked.
struct NodeEdges {
  std::vector<EdgeView> edges;
  std::vector<std::pair<NodeId, uint32_t>> index;  // (neighbour, edge position), by neighbour
  bool indexed = false;

  // The positions of the edges from `node` that reach `target`, ascending.
  std::span<const std::pair<NodeId, uint32_t>> reaching(const NodeId& node, const NodeId& target,
                                                         RelDirection direction) {
    if (!indexed) {
      index.reserve(edges.size());
      for (size_t i = 0; i < edges.size(); ++i) {
        index.emplace_back(neighbour_of(edges[i], node, direction), static_cast<uint32_t>(i));
      }
      std::sort(index.begin(), index.end());
      indexed = true;
    }
    auto lo = std::lower_bound(index.begin(), index.end(), std::make_pair(target, uint32_t{0}));
    auto hi = lo;
    while (hi != index.end() && hi->first == target) ++hi;
    return {lo, hi};
  }
};

struct FrontierEntry {
  uint32_t factor;
  NodeId node;
};

// The row executor's expansion over the materialised rows: the path binding
// and the shortest-path searches are its alone.
ExecResult<FactorisedResult> expand_by_rows(const plan::Expand& op, FactorisedResult input,
                                            const FactorContext& ctx, bool edge_properties) {
  std::vector<Row> rows = FactorisedResult::rows(input);
  input = FactorisedResult();
  const RunContext& rc = ctx.run;
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> out,
                          execute_expand(op, std::move(rows), rc.snapshot, std::nullopt, edge_properties,
                                         target_lookup_skippable(rc.snapshot, rc.referenced, op), rc.operator_bytes,
                                         rc.work));
  return FactorisedResult::from_rows(std::move(out));
}

}  // namespace

ExecResult<FactorisedResult> execute_expand_factor(const plan::Expand& op, FactorisedResult input,
                                                   const FactorContext& ctx) {
  const RunContext& rc = ctx.run;
  const Snapshot& snapshot = rc.snapshot;
  const bool edge_properties = edge_properties_flag(op, rc);
  if (op.path_variable || op.shortest != plan::ShortestMode::None) {
    return expand_by_rows(op, std::move(input), ctx, edge_properties);
  }
  profile::ProfileSpan span("walker::execute_expand_factor");
  // Steps count as in the row executor: for each walk extended, one step
  // and one per edge of the node it is at, however the edges are then read.
  WorkBudget own_work;
  WorkBudget& work = rc.work != nullptr ? *rc.work : own_work;
  FactorBudget budget(rc.operator_bytes, ctx.max_factors, op.optional ? "OptionalExpand" : "Expand");
  const std::vector<std::string> edge_types = op.edge_types ? *op.edge_types : graph_reads::all_edge_types(snapshot);
  const uint32_t min = op.length ? op.length->min : 1;
  const uint32_t max = op.length ? op.length->max : 1;
  const bool hollow = target_lookup_skippable(snapshot, rc.referenced, op);
  const bool look_up = !op.target_bound && !hollow;
  std::vector<std::string> labels;
  if (look_up && !op.destination_label) labels = graph_reads::all_labels(snapshot);
  // Nothing reads an unreferenced destination's properties: it is bound
  // without them once its node is known to exist.
  const bool strip = look_up && rc.referenced.count(op.destination) == 0;
  // The nodes reached so far by id (absent: no such node), so that a node
  // reached by many edges is read once.
  std::unordered_map<NodeId, std::optional<RuntimeValue>, NodeIdHash> reached_nodes;
  std::size_t reached_bytes = 0;
  auto target_of = [&](const NodeId& n) -> ExecResult<const std::optional<RuntimeValue>*> {
    auto it = reached_nodes.find(n);
    if (it != reached_nodes.end()) return &it->second;
    if (reached_bytes > kMaxCachedTargetBytes) {
      reached_nodes.clear();
      reached_bytes = 0;
    }
    std::optional<NodeView> found;
    if (op.destination_label) {
      auto r = graph_reads::lookup_node(snapshot, *op.destination_label, n);
      if (!r.ok()) return Err(ExecError(std::move(r).error()));
      found = std::move(r).value();
    } else {
      ZORBEL_ASSIGN_OR_RETURN(found, lookup_target_node(n, snapshot, labels));
    }
    std::optional<RuntimeValue> value;
    if (found && strip) {
      NodeValue hollow_value;
      hollow_value.id = found->id;
      hollow_value.label = std::move(found->label);
      value = RuntimeValue::node(std::move(hollow_value));
    } else if (found) {
      value = RuntimeValue::node(property_entries(std::move(*found)));
    }
    reached_bytes += 64 + (value ? approx_value_bytes(*value) : 0);
    return &reached_nodes.emplace(n, std::move(value)).first->second;
  };
  // The edges of the nodes expanded so far: a node reached from many
  // sources (or expanded again on a later hop) is read once.
  std::unordered_map<NodeId, NodeEdges, NodeIdHash> edges_of;
  std::size_t cached_edges = 0;
  auto fetch = [&](const NodeId& n) -> ExecResult<NodeEdges*> {
    auto it = edges_of.find(n);
    if (it != edges_of.end()) return &it->second;
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> es, expand_edges(n, edge_types, op.direction, edge_properties, snapshot));
    for (const EdgeView& e : es) cached_edges += approx_edge_bytes(e);
    NodeEdges entry;
    entry.edges = std::move(es);
    return &edges_of.emplace(n, std::move(entry)).first->second;
  };
  const SharedName dst_name = shared_name(op.destination);
  const SharedName rel_name = op.edge_variable ? shared_name(*op.edge_variable) : nullptr;

  FactorisedResult out;
  out.factors = std::move(input.factors);
  const std::vector<uint32_t> input_leaves = std::move(input.leaves);
  FactorList& factors = out.factors;

  auto append = [&](std::vector<FactorBinding> bindings, uint32_t parent) -> ExecResult<uint32_t> {
    Factor f{std::move(bindings), parent};
    ZORBEL_TRY(budget.add_factor(f, factors.size()));
    const auto index = static_cast<uint32_t>(factors.size());
    factors.push_back(std::move(f));
    return index;
  };
  auto null_bindings = [&]() {
    std::vector<FactorBinding> b;
    if (rel_name) b.push_back(FactorBinding{rel_name, RuntimeValue::null()});
    if (!op.target_bound) b.push_back(FactorBinding{dst_name, RuntimeValue::null()});
    return b;
  };

  std::vector<uint32_t> produced;
  for (uint32_t leaf : input_leaves) {
    const RuntimeValue* source = find_on_chain(factors, leaf, op.source);
    if (!source) return Err(ExecError::runtime("Expand source `" + op.source + "` is not bound in the input row"));
    if (!source->is(Kind::Node)) return Err(expand_source_error(op));
    const NodeId source_id = source->as_node().id;
    std::optional<NodeId> target;
    if (op.target_bound) {
      const RuntimeValue* bound = find_on_chain(factors, leaf, op.destination);
      if (bound && bound->is(Kind::Node)) {
        target = bound->as_node().id;
      } else if (!bound || !bound->is_null()) {
        return Err(expand_target_error(op, bound));
      }
    }
    produced.clear();
    if (min == 0 && zero_length_match(op, source->as_node(), target)) {
      std::vector<FactorBinding> b;
      if (rel_name) b.push_back(FactorBinding{rel_name, RuntimeValue::null()});
      if (!op.target_bound) {
        // Towards a label, the source stands as the destination as the
        // walks bind it on reaching it, so that one node is never two
        // different values; without one, the source is bound as it is.
        RuntimeValue destination = *source;
        if (look_up && op.destination_label) {
          ZORBEL_ASSIGN_OR_RETURN(const std::optional<RuntimeValue>* found, target_of(source_id));
          if (*found) destination = **found;
        }
        b.push_back(FactorBinding{dst_name, std::move(destination)});
      }
      ZORBEL_ASSIGN_OR_RETURN(uint32_t f, append(std::move(b), leaf));
      produced.push_back(f);
    }
    std::vector<FrontierEntry> frontier{FrontierEntry{leaf, source_id}};
    // Towards a bound target, walks that cannot reach it are dropped once
    // that is known, as the row executor drops them.
    std::optional<TargetReach> reach;
    if (target) reach.emplace(source_id, *target);
    for (uint64_t hop = 1; hop <= max && !frontier.empty(); ++hop) {
      // The cache is trimmed between levels only, so that the lists a
      // level points into stay put.
      if (cached_edges > kMaxCachedEdgeBytes) {
        edges_of.clear();
        cached_edges = 0;
      }
      std::vector<NodeEdges*> level_edges;
      level_edges.reserve(frontier.size());
      std::vector<NodeId> ids;
      std::unordered_set<NodeId, NodeIdHash> seen;
      for (const FrontierEntry& e : frontier) {
        ZORBEL_ASSIGN_OR_RETURN(NodeEdges* es, fetch(e.node));
        ZORBEL_TRY(work.add(1 + es->edges.size()));
        if (look_up) {
          for (const EdgeView& edge : es->edges) {
            NodeId n = neighbour_of(edge, e.node, op.direction);
            if (!reached_nodes.count(n) && seen.insert(n).second) ids.push_back(n);
          }
        }
        level_edges.push_back(es);
      }
      if (look_up && !ids.empty() && op.destination_label) {
        auto batch = graph_reads::batch_lookup_nodes(snapshot, *op.destination_label, ids);
        if (!batch.ok()) return Err(ExecError(std::move(batch).error()));
      }
      std::vector<FrontierEntry> next;
      const bool last_hop = hop >= max;
      for (size_t i = 0; i < frontier.size(); ++i) {
        const FrontierEntry& entry = frontier[i];
        NodeEdges& node_edges = *level_edges[i];
        std::vector<NodeId>* neighbours = reach ? reach->neighbours_of(entry.node) : nullptr;
        // On the last hop towards a bound destination only the edges that
        // reach it matter: found by the node's index, in edge order.
        const bool by_index = target && last_hop;
        std::span<const std::pair<NodeId, uint32_t>> matching;
        if (by_index) {
          matching = node_edges.reaching(entry.node, *target, op.direction);
        }
        const std::size_t count = by_index ? matching.size() : node_edges.edges.size();
        for (std::size_t k = 0; k < count; ++k) {
          const EdgeView& edge = node_edges.edges[by_index ? matching[k].second : k];
          const NodeId n = neighbour_of(edge, entry.node, op.direction);
          RuntimeValue reached;
          if (look_up) {
            ZORBEL_ASSIGN_OR_RETURN(const std::optional<RuntimeValue>* found, target_of(n));
            if (!*found) continue;
            reached = **found;
          } else if (hollow) {
            reached = hollow_node(n, op.destination_label);
          }
          if (neighbours != nullptr) neighbours->push_back(n);
          const bool produces = hop >= std::max<uint32_t>(min, 1) && (!target || n == *target);
          // A factor that neither makes a row nor continues a walk is not
          // kept.
          if (!produces && last_hop) continue;
          std::vector<FactorBinding> b;
          if (rel_name) b.push_back(FactorBinding{rel_name, RuntimeValue::rel(property_entries(EdgeView(edge)))});
          if (!op.target_bound) b.push_back(FactorBinding{dst_name, std::move(reached)});
          ZORBEL_ASSIGN_OR_RETURN(uint32_t f, append(std::move(b), entry.factor));
          if (!last_hop) next.push_back(FrontierEntry{f, n});
          if (produces) produced.push_back(f);
        }
      }
      if (reach) {
        reach->end_level(next, [](const FrontierEntry& e) -> const NodeId& { return e.node; });
        if (reach->known()) std::erase_if(next, [&](const FrontierEntry& e) { return !reach->keeps(e.node); });
      }
      frontier = std::move(next);
    }
    if (!produced.empty()) {
      ZORBEL_TRY(budget.add_rows(produced.size()));
      out.leaves.insert(out.leaves.end(), produced.begin(), produced.end());
    } else if (op.optional) {
      ZORBEL_ASSIGN_OR_RETURN(uint32_t f, append(null_bindings(), leaf));
      ZORBEL_TRY(budget.add_rows(1));
      out.leaves.push_back(f);
    }
  }
  return out;
}

}  // namespace zorbel::walker
