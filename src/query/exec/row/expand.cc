#include "query/exec/row/expand.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "core/property_bytes.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/target_reach.h"
#include "query/exec/row/walker.h"

namespace zorbel::walker {
namespace {

using Kind = RuntimeValue::Kind;

// One walk in progress: the path so far (empty unless a path variable is
// asked for), the node reached and the row built so far.
struct Walk {
  ValueList path;
  NodeId at;
  Row row;
  std::size_t bytes = 0;  // counted against the budget while the walk lives
};

// A rough count of the bytes a fetched edge holds: its slot, a type name
// too long to keep inline, and its properties' map entries.
std::size_t approx_edge_bytes(const EdgeView& e) {
  uint64_t n = sizeof(EdgeView) + text_heap_bytes(e.edge_type);
  for (const auto& [name, value] : e.properties) n += property_entry_bytes(name, value);
  return static_cast<std::size_t>(n);
}

// The destination nodes an expansion has looked up, by id (nothing: no node
// of the wanted label). Rows share the payloads of the values held here.
using ReachedNodes = std::unordered_map<NodeId, std::optional<RuntimeValue>, NodeIdHash>;
// Beyond this many ids the expansion stops remembering new ones.
constexpr std::size_t kMaxReachedNodes = std::size_t{1} << 22;

// The sorted partners of nodes an expansion has searched, by node, edge
// type and side (outgoing or not), kept for the later rows of the call
// while they hold at most kMaxKeptPartners ids in all.
struct KeptPartners {
  std::map<std::tuple<NodeId, std::string, bool>, std::vector<NodeId>> lists;
  std::size_t ids = 0;
};
constexpr std::size_t kMaxKeptPartners = std::size_t{1} << 22;

// The edges of `node` that lead to `target`, in expand_edges' order and
// without properties: each type's partners are searched for the target
// instead of every edge being built. `edges` takes the number of edges
// expand_edges would give.
ExecResult<std::vector<EdgeView>> edges_to(const NodeId& node, const NodeId& target,
                                           const std::vector<std::string>& edge_types, RelDirection direction,
                                           const Snapshot& snapshot, KeptPartners& kept, std::size_t& edges) {
  std::vector<EdgeView> out;
  const auto add_if_partner = [&](const std::string& type, EdgeDirection side) -> ExecStatus {
    const bool out_side = side == EdgeDirection::Out;
    auto key = std::make_tuple(node, type, out_side);
    auto it = kept.lists.find(key);
    std::vector<NodeId> fetched;
    if (it == kept.lists.end()) {
      auto partners = graph_reads::partners(snapshot, type, node, side);
      if (!partners.ok()) return Err(ExecError(std::move(partners).error()));
      fetched = std::move(partners).value();
      if (kept.ids + fetched.size() <= kMaxKeptPartners) {
        kept.ids += fetched.size();
        it = kept.lists.emplace(std::move(key), std::move(fetched)).first;
      }
    }
    const std::vector<NodeId>& partners = it == kept.lists.end() ? fetched : it->second;
    edges += partners.size();
    if (!std::binary_search(partners.begin(), partners.end(), target)) return Ok();
    out.push_back(EdgeView{type, out_side ? node : target, out_side ? target : node, {}, 0});
    return Ok();
  };
  for (const std::string& type : edge_types) {
    if (direction != RelDirection::Incoming) ZORBEL_TRY(add_if_partner(type, EdgeDirection::Out));
    if (direction != RelDirection::Outgoing) ZORBEL_TRY(add_if_partner(type, EdgeDirection::In));
  }
  return out;
}

// The expansion of one input row.
class RowExpansion {
 public:
  RowExpansion(const plan::Expand& op, const Snapshot& snapshot, const std::vector<std::string>& edge_types,
               const std::vector<std::string>* all_labels, bool edge_properties, bool hollow_target,
               uint32_t min, uint32_t max, RowBudget& budget, WorkBudget& work, ReachedNodes& reached_nodes,
               KeptPartners& kept_partners, const std::vector<std::string>* destination_reads)
      : op_(op),
        snapshot_(snapshot),
        edge_types_(edge_types),
        all_labels_(all_labels),
        edge_properties_(edge_properties),
        hollow_target_(hollow_target),
        min_(min),
        max_(max),
        budget_(budget),
        work_(work),
        reached_nodes_(reached_nodes),
        kept_partners_(kept_partners),
        destination_reads_(destination_reads) {}

  // The rows of `input`, or none (produced() tells).
  ExecStatus run(Row input) {
    auto src_it = input.find(op_.source);
    if (src_it == input.end() || !src_it->second.is(Kind::Node)) {
      return Err(expand_source_error(op_));
    }
    const NodeId source_id = src_it->second.as_node().id;
    // The source value itself is bound only by a zero-length step or a path.
    const RuntimeValue source = min_ == 0 || op_.path_variable ? src_it->second : RuntimeValue();
    std::optional<NodeId> target;
    if (op_.target_bound) {
      auto dst_it = input.find(op_.destination);
      const RuntimeValue* bound = dst_it == input.end() ? nullptr : &dst_it->second;
      if (bound && bound->is(Kind::Node)) {
        target = bound->as_node().id;
        target_value_ = *bound;
      } else if (bound && bound->is_null()) {
        target_value_ = RuntimeValue::null();
      } else {
        return Err(expand_target_error(op_, bound));
      }
    }
    const bool look_up = !op_.target_bound && !hollow_target_;
    if (min_ == 0 && zero_length_match(op_, source.as_node(), target)) {
      Row row = input;
      if (!op_.target_bound) {
        // Towards a label, the source stands as the destination as the
        // walks bind it on reaching it, so that one node is never two
        // different values (DISTINCT compares nodes with their properties).
        // Without a label, an id may name nodes of several labels, and the
        // source is the one this walk starts from.
        RuntimeValue destination = source;
        if (look_up && op_.destination_label) {
          ZORBEL_ASSIGN_OR_RETURN(const std::optional<RuntimeValue>* found, reached_node(source_id));
          if (*found) destination = **found;
        }
        row.insert_or_assign(op_.destination, std::move(destination));
      }
      if (op_.edge_variable) row.insert_or_assign(*op_.edge_variable, RuntimeValue::null());
      ZORBEL_TRY(produce(std::move(row)));
    }
    std::vector<Walk> frontier;
    {
      Walk first;
      if (op_.path_variable) first.path.push_back(source);
      first.at = source_id;
      first.row = std::move(input);
      frontier.push_back(std::move(first));
    }
    // Walks in progress count against the budget until they are replaced
    // by the next level's; every exit releases them.
    struct Release {
      RowBudget& budget;
      std::size_t bytes = 0;
      ~Release() { budget.release(bytes); }
    } live{budget_};
    const auto drop = [&](const Walk& w) {
      budget_.release(w.bytes);
      live.bytes -= w.bytes;
    };
    // A shortest-path search from the first hop is a breadth-first search:
    // a walk that reaches a node an earlier level reached cannot be part of
    // a shortest path, nor (for one shortest path) a second walk reaching a
    // node of its own level.
    const bool breadth_first = op_.shortest != plan::ShortestMode::None && min_ <= 1;
    std::unordered_set<NodeId, NodeIdHash> visited;
    visited.insert(source_id);
    // Towards a bound target, walks at nodes that cannot lead to it are
    // dropped once that is known; with none left the search ends.
    std::optional<TargetReach> reach;
    if (target && !breadth_first) reach.emplace(source_id, *target);
    for (uint64_t hop = 1; hop <= max_ && !frontier.empty(); ++hop) {
      // Fetch every walk's edges, and warm the node map with the level's
      // distinct neighbours in one batch. The level's edges count against
      // the budget until each walk's are used up.
      std::vector<std::vector<EdgeView>> level_edges;
      std::vector<std::size_t> level_bytes;
      level_edges.reserve(frontier.size());
      level_bytes.reserve(frontier.size());
      // The level's new destinations, each with its slot in the node map
      // (none once the map is full).
      std::vector<NodeId> ids;
      std::vector<std::optional<RuntimeValue>*> slots;
      std::unordered_set<NodeId, NodeIdHash> seen;
      // On the last hop towards a bound target only the edges that reach
      // it can make rows; when nothing reads their properties they are
      // found among the partners.
      const bool to_target = target && hop == max_ && !edge_properties_ && !op_.path_variable;
      for (const Walk& w : frontier) {
        // Steps count every edge looked through.
        std::size_t edges = 0;
        ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> es,
                                to_target ? edges_to(w.at, *target, edge_types_, op_.direction, snapshot_, kept_partners_, edges)
                                          : expand_edges(w.at, edge_types_, op_.direction, edge_properties_, snapshot_));
        ZORBEL_TRY(work_.add(1 + std::max(edges, es.size())));
        std::size_t held = sizeof(es) + sizeof(std::size_t) + (es.capacity() - es.size()) * sizeof(EdgeView);
        for (const EdgeView& e : es) held += approx_edge_bytes(e);
        ZORBEL_TRY(budget_.add(held));
        live.bytes += held;
        level_bytes.push_back(held);
        if (look_up && op_.destination_label) {
          for (const EdgeView& e : es) {
            const NodeId n = neighbour_of(e, w.at, op_.direction);
            if (reached_nodes_.size() < kMaxReachedNodes) {
              auto [it, fresh] = reached_nodes_.try_emplace(n);
              if (!fresh) continue;
              ids.push_back(n);
              slots.push_back(&it->second);
            } else if (!reached_nodes_.count(n) && seen.insert(n).second) {
              ids.push_back(n);
              slots.push_back(nullptr);
            }
          }
        }
        level_edges.push_back(std::move(es));
      }
      if (look_up && !ids.empty() && op_.destination_label) {
        auto batch = graph_reads::lookup_nodes(snapshot_, *op_.destination_label, ids, destination_reads_);
        if (!batch.ok()) return Err(ExecError(std::move(batch).error()));
        for (size_t i = 0; i < ids.size(); ++i) {
          if (slots[i] != nullptr) *slots[i] = node_value(std::move((*batch)[i]));
        }
      }
      std::vector<Walk> next;
      for (size_t w = 0; w < frontier.size(); ++w) {
        Walk& walk = frontier[w];
        std::vector<NodeId>* neighbours = reach ? reach->neighbours_of(walk.at) : nullptr;
        std::vector<EdgeView>& walk_edges = level_edges[w];
        for (size_t e = 0; e < walk_edges.size(); ++e) {
          EdgeView& edge = walk_edges[e];
          const NodeId n = neighbour_of(edge, walk.at, op_.direction);
          RuntimeValue reached_value;
          if (look_up) {
            ZORBEL_ASSIGN_OR_RETURN(const std::optional<RuntimeValue>* found, reached_node(n));
            if (!*found) continue;
            reached_value = **found;
          } else if (hollow_target_) {
            reached_value = hollow_node(n, op_.destination_label);
          }
          if (neighbours != nullptr) neighbours->push_back(n);
          const bool produces = hop >= std::max<uint64_t>(min_, 1) && (!target || n == *target);
          Walk step;
          step.at = n;
          // The walk's last edge takes its row; the others copy it.
          if (e + 1 == walk_edges.size()) {
            step.row = std::move(walk.row);
          } else {
            step.row = walk.row;
          }
          RuntimeValue rel;
          if (op_.edge_variable || op_.path_variable) rel = RuntimeValue::rel(property_entries(std::move(edge)));
          if (op_.path_variable) {
            step.path = walk.path;
            step.path.push_back(rel);
            if (op_.target_bound) {
              step.path.push_back(produces ? target_value_ : hollow_node(n, op_.destination_label));
            } else {
              step.path.push_back(reached_value);
            }
          }
          if (op_.edge_variable) step.row.insert_or_assign(*op_.edge_variable, std::move(rel));
          if (!op_.target_bound) step.row.insert_or_assign(op_.destination, std::move(reached_value));
          if (produces) {
            // A walk that goes no further gives its row away.
            Row row = hop < max_ ? step.row : std::move(step.row);
            if (op_.path_variable) row.insert_or_assign(*op_.path_variable, RuntimeValue::path(step.path));
            ZORBEL_TRY(produce(std::move(row)));
            if (op_.shortest == plan::ShortestMode::Shortest) return Ok();
          }
          // Walks continue only while a further hop is allowed.
          if (hop < max_) {
            step.bytes = sizeof(Walk) + approx_row_bytes(step.row);
            for (const RuntimeValue& v : step.path) step.bytes += approx_value_bytes(v);
            ZORBEL_TRY(budget_.add(step.bytes));
            live.bytes += step.bytes;
            next.push_back(std::move(step));
          }
        }
        if (op_.shortest == plan::ShortestMode::Shortest && produced_) return Ok();
        std::vector<EdgeView>().swap(level_edges[w]);
        budget_.release(level_bytes[w]);
        live.bytes -= level_bytes[w];
      }
      if (op_.shortest != plan::ShortestMode::None && produced_) return Ok();
      for (const Walk& w : frontier) drop(w);
      frontier.clear();
      if (breadth_first) {
        std::unordered_set<NodeId, NodeIdHash> level;
        for (Walk& w : next) {
          const bool keep = visited.count(w.at) == 0 &&
                            (level.insert(w.at).second || op_.shortest != plan::ShortestMode::Shortest);
          if (keep) {
            frontier.push_back(std::move(w));
          } else {
            drop(w);
          }
        }
        visited.insert(level.begin(), level.end());
        continue;
      }
      if (reach) {
        reach->end_level(next, [](const Walk& w) -> const NodeId& { return w.at; });
        if (reach->known()) {
          for (Walk& w : next) {
            if (reach->keeps(w.at)) {
              frontier.push_back(std::move(w));
            } else {
              drop(w);
            }
          }
          continue;
        }
      }
      frontier = std::move(next);
    }
    return Ok();
  }

  bool produced() const { return produced_; }
  std::vector<Row>& rows() { return rows_; }

 private:
  // The destination node `n` as a value, looked up once per expansion.
  ExecResult<const std::optional<RuntimeValue>*> reached_node(const NodeId& n) {
    if (auto it = reached_nodes_.find(n); it != reached_nodes_.end()) return &it->second;
    std::optional<NodeView> found;
    if (op_.destination_label) {
      auto r = graph_reads::lookup_node(snapshot_, *op_.destination_label, n);
      if (!r.ok()) return Err(ExecError(std::move(r).error()));
      found = std::move(r).value();
    } else {
      ZORBEL_ASSIGN_OR_RETURN(found, lookup_target_node(n, snapshot_, *all_labels_));
    }
    std::optional<RuntimeValue> value = node_value(std::move(found));
    if (reached_nodes_.size() >= kMaxReachedNodes) {
      scratch_ = std::move(value);
      return &scratch_;
    }
    return &reached_nodes_.emplace(n, std::move(value)).first->second;
  }

  // A destination found as the value rows bind, with the properties the
  // query reads of it.
  std::optional<RuntimeValue> node_value(std::optional<NodeView> found) const {
    if (!found) return std::nullopt;
    if (destination_reads_ != nullptr) {
      PropertyMap kept;
      for (const std::string& name : *destination_reads_) {
        auto entry = found->properties.extract(name);
        if (!entry.empty()) kept.insert(std::move(entry));
      }
      found->properties = std::move(kept);
    }
    return RuntimeValue::node(property_entries(std::move(*found)));
  }

  ExecStatus produce(Row row) {
    ZORBEL_TRY(budget_.add_row(row));
    rows_.push_back(std::move(row));
    produced_ = true;
    return Ok();
  }

  const plan::Expand& op_;
  const Snapshot& snapshot_;
  const std::vector<std::string>& edge_types_;
  const std::vector<std::string>* all_labels_;
  bool edge_properties_;
  bool hollow_target_;
  uint32_t min_;
  uint32_t max_;
  RowBudget& budget_;
  WorkBudget& work_;
  ReachedNodes& reached_nodes_;
  KeptPartners& kept_partners_;
  const std::vector<std::string>* destination_reads_;
  std::optional<RuntimeValue> scratch_;
  RuntimeValue target_value_;
  std::vector<Row> rows_;
  bool produced_ = false;
};

}  // namespace

RuntimeValue hollow_node(const NodeId& id, const std::optional<std::string>& label) {
  NodeValue n;
  n.id = id;
  n.label = label.value_or(std::string());
  return RuntimeValue::node(std::move(n));
}

ExecError expand_source_error(const plan::Expand& op) {
  return ExecError::runtime("Expand source `" + op.source + "` is not a Node");
}

ExecError expand_target_error(const plan::Expand& op, const RuntimeValue* bound) {
  return ExecError::runtime("Expand back-reference target `" + op.destination + "` is not a Node (got " +
                            optional_debug_text(bound) + ")");
}

NodeId neighbour_of(const EdgeView& e, const NodeId& from, RelDirection direction) {
  switch (direction) {
    case RelDirection::Outgoing: return e.dst;
    case RelDirection::Incoming: return e.src;
    case RelDirection::Both: return e.src != from ? e.src : e.dst;
  }
  return e.dst;
}

ExecResult<std::vector<EdgeView>> fetch_edges(const NodeId& node, const std::string& edge_type,
                                              RelDirection direction, bool edge_properties,
                                              const Snapshot& snapshot) {
  std::vector<EdgeView> out;
  if (direction != RelDirection::Incoming) {
    auto r = graph_reads::edges(snapshot, edge_type, node, EdgeDirection::Out, edge_properties);
    if (!r.ok()) return Err(ExecError(std::move(r).error()));
    out = std::move(r).value();
  }
  if (direction != RelDirection::Outgoing) {
    auto r = graph_reads::edges(snapshot, edge_type, node, EdgeDirection::In, edge_properties);
    if (!r.ok()) return Err(ExecError(std::move(r).error()));
    if (out.empty()) {
      out = std::move(r).value();
    } else {
      for (EdgeView& e : r.value()) out.push_back(std::move(e));
    }
  }
  return out;
}

ExecResult<std::vector<EdgeView>> expand_edges(const NodeId& node, const std::vector<std::string>& edge_types,
                                               RelDirection direction, bool edge_properties,
                                               const Snapshot& snapshot) {
  if (edge_types.size() == 1) return fetch_edges(node, edge_types[0], direction, edge_properties, snapshot);
  std::vector<EdgeView> out;
  for (const std::string& type : edge_types) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> es, fetch_edges(node, type, direction, edge_properties, snapshot));
    for (EdgeView& e : es) out.push_back(std::move(e));
  }
  return out;
}

ExecResult<std::optional<NodeView>> lookup_target_node(const NodeId& id, const Snapshot& snapshot,
                                                       const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    auto r = graph_reads::lookup_node(snapshot, label, id);
    if (!r.ok()) return Err(ExecError(std::move(r).error()));
    if (r.value()) return std::move(r).value();
  }
  return std::optional<NodeView>();
}

bool zero_length_match(const plan::Expand& op, const NodeValue& source, const std::optional<NodeId>& target) {
  if (target && *target != source.id) return false;
  return op.target_bound || !op.destination_label || source.label == *op.destination_label;
}

bool target_lookup_skippable(const Snapshot& snapshot, const VariableSet& referenced,
                             const plan::Expand& op) {
  if (op.target_bound) return false;
  if (referenced.count(op.destination)) return false;
  if (op.length && !(op.length->min == 1 && op.length->max == 1)) return false;
  if (!op.edge_types || !op.destination_label) return false;
  if (!snapshot.manifest) return false;
  const auto& declared = snapshot.manifest->manifest.schema.edge_types;
  for (const std::string& type : *op.edge_types) {
    auto it = declared.find(type);
    if (it == declared.end()) return false;
    const EdgeTypeDef& def = it->second;
    const std::string& label = *op.destination_label;
    switch (op.direction) {
      case RelDirection::Outgoing:
        if (def.dst_label != label) return false;
        break;
      case RelDirection::Incoming:
        if (def.src_label != label) return false;
        break;
      case RelDirection::Both:
        if (def.dst_label != label || def.src_label != label) return false;
        break;
    }
  }
  return true;
}

ExecResult<std::vector<Row>> execute_expand(const plan::Expand& op, std::vector<Row> input,
                                            const Snapshot& snapshot, std::optional<uint64_t> row_limit,
                                            bool edge_properties, bool hollow_target,
                                            std::size_t byte_budget, WorkBudget* work,
                                            const std::vector<std::string>* destination_reads) {
  profile::ProfileSpan span("walker::execute_expand");
  RowBudget budget(byte_budget, op.optional ? "OptionalExpand" : "Expand");
  WorkBudget own_work;
  WorkBudget& steps = work != nullptr ? *work : own_work;
  const std::vector<std::string> edge_types =
      op.edge_types ? *op.edge_types : graph_reads::all_edge_types(snapshot);
  const uint32_t min = op.length ? op.length->min : 1;
  const uint32_t max = op.length ? op.length->max : 1;
  // Targets without a destination label are searched under every label.
  std::vector<std::string> labels;
  if (!op.destination_label && !op.target_bound && !hollow_target) labels = graph_reads::all_labels(snapshot);
  std::vector<Row> out;
  ReachedNodes reached_nodes;
  KeptPartners kept_partners;
  for (Row& row : input) {
    if (row_limit && out.size() >= *row_limit) break;
    RowExpansion expansion(op, snapshot, edge_types, &labels, edge_properties, hollow_target, min, max,
                           budget, steps, reached_nodes, kept_partners,
                           op.path_variable ? nullptr : destination_reads);
    // The null row of OptionalExpand keeps the input row's bindings.
    std::optional<Row> fallback;
    if (op.optional) fallback = row;
    ZORBEL_TRY(expansion.run(std::move(row)));
    if (expansion.produced()) {
      for (Row& r : expansion.rows()) out.push_back(std::move(r));
    } else if (fallback) {
      if (op.edge_variable) fallback->insert_or_assign(*op.edge_variable, RuntimeValue::null());
      if (!op.target_bound) fallback->insert_or_assign(op.destination, RuntimeValue::null());
      ZORBEL_TRY(budget.add_row(*fallback));
      out.push_back(std::move(*fallback));
    }
  }
  return out;
}

}  // namespace zorbel::walker
