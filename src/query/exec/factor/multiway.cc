// The multiway join: binds its variables one at a time in the operator's
// ordering. The first variable's candidates come from a label scan; every
// later one's are the leapfrog intersection of the sorted partner lists of
// its bound neighbours. Each complete assignment becomes one factor, named
// once per combination of matching edges.
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <deque>
#include <queue>

#include "core/profile.h"
#include "query/exec/row/expand.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/graph.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/factor/leapfrog.h"

namespace zorbel::walker {

namespace {

using plan::MultiwayJoin;
using plan::MultiwayRelation;
using plan::MultiwayVar;

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

// The edge types of a relation without repeats, first occurrence kept: a
// type listed twice matches the same edges once.
std::vector<std::string> distinct_types(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Ascending union of ascending lists.
std::vector<NodeId> merge_lists(const std::vector<std::span<const NodeId>>& lists) {
  using Head = std::pair<NodeId, size_t>;  // id, list index
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  std::vector<size_t> pos(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heap.emplace(lists[i][0], i);
  }
  std::vector<NodeId> out;
  while (!heap.empty()) {
    const NodeId id = heap.top().first;
    out.push_back(id);
    while (!heap.empty() && heap.top().first == id) {
      const size_t i = heap.top().second;
      heap.pop();
      if (++pos[i] < lists[i].size()) heap.emplace(lists[i][pos[i]], i);
    }
  }
  return out;
}

bool contains(std::span<const NodeId> sorted, const NodeId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// One relation that links the variable being bound with a bound one.
struct Constraint {
  size_t relation;
  // One partner list per edge type, and their union.
  std::vector<std::span<const NodeId>> per_type;
  std::vector<NodeId> merged;
};

class Join {
 public:
  Join(const MultiwayJoin& op, const Snapshot& snapshot, FactorBudget& budget)
      : op_(op),
        snapshot_(snapshot),
        budget_(budget),
        bound_ids_(op.vars.size()),
        bound_nodes_(op.vars.size(), nullptr),
        looked_(op.vars.size()),
        edge_counts_(op.relations.size(), 0) {
    types_.reserve(op.relations.size());
    for (const MultiwayRelation& r : op.relations) types_.push_back(distinct_types(r.edge_types));
    result_.factors.emplace_back();
  }

  ExecStatus level(size_t depth) {
    if (depth == op_.ordering.size()) return emit();
    const auto var = static_cast<size_t>(op_.ordering[depth]);
    const MultiwayVar& v = op_.vars[var];

    std::vector<Constraint> constraints;
    std::vector<size_t> self_relations;
    for (size_t r = 0; r < op_.relations.size(); ++r) {
      const MultiwayRelation& rel = op_.relations[r];
      std::optional<size_t> partner;
      int base = 0;
      if (rel.from_idx == var && rel.to_idx == var) {
        self_relations.push_back(r);
        continue;
      }
      if (rel.from_idx == var && bound_ids_[rel.to_idx]) {
        partner = rel.to_idx;
        base = 0;
      } else if (rel.to_idx == var && bound_ids_[rel.from_idx]) {
        partner = rel.from_idx;
        base = 1;
      }
      if (!partner) continue;
      int lookup;
      switch (rel.direction) {
        case RelDirection::Outgoing: lookup = 1 - base; break;
        case RelDirection::Incoming: lookup = base; break;
        default:
          return Err(ExecError::runtime(
              "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should "
              "canonicalise to Right or Left"));
      }
      const EdgeDirection direction = lookup == 0 ? EdgeDirection::Out : EdgeDirection::In;
      Constraint c;
      c.relation = r;
      for (const std::string& type : types_[r]) {
        ZORBEL_ASSIGN_OR_RETURN(std::span<const NodeId> partners, partners_of(type, *bound_ids_[*partner], direction));
        c.per_type.push_back(partners);
      }
      if (c.per_type.size() > 1) c.merged = merge_lists(c.per_type);
      constraints.push_back(std::move(c));
    }

    if (constraints.empty()) {
      if (depth > 0) {
        return Err(ExecError::runtime("MultiwayJoin: variable `" + v.name + "` at level " + std::to_string(depth) +
                                      " has no edge to a prior variable; planner emitted an unconnected ordering"));
      }
      if (!v.label) return Err(ExecError::runtime("MultiwayJoin v0: outer variable `" + v.name + "` requires a label"));
      auto nodes = snapshot_.scan_label(*v.label, v.predicates);
      if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
      for (NodeView& node : nodes.value()) {
        const NodeId id = node.id;
        ZORBEL_ASSIGN_OR_RETURN(bool fits, self_counts(self_relations, id));
        if (!fits) continue;
        const RuntimeValue value = RuntimeValue::node(property_entries(std::move(node)));
        bound_ids_[var] = id;
        bound_nodes_[var] = &value;
        ZORBEL_TRY(level(depth + 1));
      }
      bound_ids_[var].reset();
      bound_nodes_[var] = nullptr;
      return Ok();
    }

    std::vector<std::span<const NodeId>> lists;
    lists.reserve(constraints.size());
    for (const Constraint& c : constraints) {
      if (c.per_type.empty()) {
        lists.emplace_back(c.merged);  // no edge types: nothing matches
      } else {
        lists.push_back(c.per_type.size() == 1 ? c.per_type[0] : std::span<const NodeId>(c.merged));
      }
    }
    std::vector<NodeId> candidates;
    leapfrog::intersect_spans(lists, candidates);
    for (const NodeId& id : candidates) {
      ZORBEL_ASSIGN_OR_RETURN(const RuntimeValue* found, candidate(var, id));
      if (!found) continue;
      ZORBEL_ASSIGN_OR_RETURN(bool fits, self_counts(self_relations, id));
      if (!fits) continue;
      // An edge is one per (type, source, destination): a relation matches
      // as many edges as it has types whose partner list holds the id.
      for (const Constraint& c : constraints) {
        uint64_t count = 0;
        if (c.per_type.size() == 1) {
          count = 1;
        } else {
          for (std::span<const NodeId> list : c.per_type) count += contains(list, id) ? 1 : 0;
        }
        edge_counts_[c.relation] = count;
      }
      bound_ids_[var] = id;
      bound_nodes_[var] = found;
      ZORBEL_TRY(level(depth + 1));
    }
    bound_ids_[var].reset();
    bound_nodes_[var] = nullptr;
    return Ok();
  }

  FactorisedResult take() { return std::move(result_); }

 private:
  // The distinct partners of `id` by live edges of a type, ascending; each
  // type and direction's lists are read through one index for the whole
  // join, so a node met again is not read again.
  ExecResult<std::span<const NodeId>> partners_of(const std::string& type, const NodeId& id,
                                                  EdgeDirection direction) {
    auto [it, fresh] = partner_lists_.try_emplace(std::make_pair(type, direction));
    if (fresh) {
      ZORBEL_ASSIGN_OR_RETURN(it->second, PartnerIndex::open(snapshot_, type, direction));
    }
    return it->second->partners(id);
  }

  // The node value of candidate `id` of variable `var` when it is a node of
  // the variable's label (of any label without one) that passes its
  // predicates; null otherwise. Each id is looked up once per variable,
  // through a directory that reads the label whole once many were.
  ExecResult<const RuntimeValue*> candidate(std::size_t var, const NodeId& id) {
    const MultiwayVar& v = op_.vars[var];
    Looked& looked = looked_[var];
    const uint32_t at = looked.index.find(id);
    if (at != IdIndex::kAbsent) return looked.values[at] ? &*looked.values[at] : nullptr;
    if (!looked.directory) looked.directory = std::make_unique<NodeDirectory>(snapshot_, v.label, true);
    ZORBEL_ASSIGN_OR_RETURN(const NodeView* found, looked.directory->find(id));
    std::optional<RuntimeValue>& value = looked.values.emplace_back();
    looked.index.insert(id, static_cast<uint32_t>(looked.values.size() - 1));
    if (found == nullptr || !passes(v, *found)) return nullptr;
    value = RuntimeValue::node(property_entries(NodeView(*found)));
    return &*value;
  }

  // Whether a candidate with no properties, or with properties, passes the
  // variable's predicates.
  static bool passes(const MultiwayVar& v, const NodeView& node) {
    if (node.properties.empty()) {
      for (const PropertyPredicate& p : v.predicates) {
        if (p.kind() != PropertyPredicate::Kind::IsNull) return false;
      }
      return true;
    }
    for (const PropertyPredicate& p : v.predicates) {
      auto it = node.properties.find(p.property());
      const PropertyValue* value = it == node.properties.end() ? nullptr : &it->second;
      if (!p.matches(value)) return false;
    }
    return true;
  }

  // The edges from `id` to itself of each self relation; false when one has
  // none.
  ExecResult<bool> self_counts(const std::vector<size_t>& relations, const NodeId& id) {
    for (size_t r : relations) {
      const MultiwayRelation& rel = op_.relations[r];
      if (rel.direction != RelDirection::Outgoing && rel.direction != RelDirection::Incoming) {
        return Err(ExecError::runtime("MultiwayJoin v0: undirected edges not supported"));
      }
      uint64_t count = 0;
      for (const std::string& type : types_[r]) {
        ZORBEL_ASSIGN_OR_RETURN(std::span<const NodeId> partners, partners_of(type, id, EdgeDirection::Out));
        count += contains(partners, id) ? 1 : 0;
      }
      edge_counts_[r] = count;
      if (count == 0) return false;
    }
    return true;
  }

  ExecStatus emit() {
    uint64_t m = 1;
    for (uint64_t c : edge_counts_) {
      m = saturating_mul(m, c);
      if (m == 0) return Ok();
    }
    std::vector<FactorBinding> bindings;
    bindings.reserve(op_.vars.size());
    for (size_t i = 0; i < op_.vars.size(); ++i) {
      if (!bound_nodes_[i]) {
        return Err(ExecError::runtime("MultiwayJoin: variable `" + op_.vars[i].name +
                                      "` not materialised at leaf level"));
      }
      if (names_.size() <= i) names_.push_back(shared_name(op_.vars[i].name));
      bindings.push_back(FactorBinding{names_[i], *bound_nodes_[i]});
    }
    Factor f{std::move(bindings), 0u};
    // Every repeat of the row is charged as a row of its own, so a huge
    // multiplicity fails on the budget instead of exhausting memory.
    const std::size_t bytes = approx_factor_bytes(f);
    ZORBEL_TRY(budget_.add_factor(f, result_.factors.size()));
    if (m > 1) {
      const double extra = static_cast<double>(m - 1) * static_cast<double>(bytes);
      ZORBEL_TRY(budget_.add_bytes(extra >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                       ? std::numeric_limits<std::size_t>::max()
                                       : static_cast<std::size_t>(extra)));
    }
    ZORBEL_TRY(budget_.add_rows(static_cast<std::size_t>(std::min<uint64_t>(m, std::numeric_limits<std::size_t>::max()))));
    const auto index = static_cast<uint32_t>(result_.factors.size());
    result_.factors.push_back(std::move(f));
    result_.leaves.insert(result_.leaves.end(), static_cast<std::size_t>(m), index);
    return Ok();
  }

  const MultiwayJoin& op_;
  const Snapshot& snapshot_;
  FactorBudget& budget_;
  std::vector<std::vector<std::string>> types_;
  std::vector<std::optional<NodeId>> bound_ids_;
  // The node values bound, owned by the level that binds them or by
  // `looked_`.
  std::vector<const RuntimeValue*> bound_nodes_;
  std::map<std::pair<std::string, EdgeDirection>, std::unique_ptr<PartnerIndex>> partner_lists_;
  // Per variable, the candidates looked up: their node value, or none
  // (values stay put while more are added).
  struct Looked {
    std::unique_ptr<NodeDirectory> directory;
    IdIndex index;
    std::deque<std::optional<RuntimeValue>> values;
  };
  std::vector<Looked> looked_;
  std::vector<uint64_t> edge_counts_;
  std::vector<SharedName> names_;
  FactorisedResult result_;
};

}  // namespace

ExecResult<FactorisedResult> execute_multiway_join_factor(const plan::MultiwayJoin& op, const Snapshot& snapshot,
                                                          FactorBudget& budget) {
  profile::ProfileSpan span("walker::execute_multiway_join_factor");
  if (op.vars.empty()) return FactorisedResult::unit();
  if (op.ordering.size() != op.vars.size()) {
    return Err(ExecError::runtime("MultiwayJoin: ordering length " + std::to_string(op.ordering.size()) +
                                  " does not match vars length " + std::to_string(op.vars.size())));
  }
  for (uint64_t i : op.ordering) {
    if (i >= op.vars.size()) return Err(ExecError::runtime("MultiwayJoin: ordering names no variable"));
  }
  for (const MultiwayRelation& r : op.relations) {
    if (r.from_idx >= op.vars.size() || r.to_idx >= op.vars.size()) {
      return Err(ExecError::runtime("MultiwayJoin: relation names no variable"));
    }
  }
  Join join(op, snapshot, budget);
  ZORBEL_TRY(join.level(0));
  return join.take();
}

}  // namespace zorbel::walker
