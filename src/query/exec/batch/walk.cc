#include "query/exec/batch/walk.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query/exec/batch/executor_ops.h"
#include "query/exec/batch/expand_row_bytes.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"

namespace zorbel::batch {

using Kind = RuntimeValue::Kind;

namespace {

// One node of the walk being followed: the node, its edges and the next
// edge to follow.
struct Frame {
  NodeId at;
  std::vector<EdgeView> edges;
  std::size_t next = 0;
};

}  // namespace

bool walk_supported(const plan::Expand& op) {
  const bool one_hop = !op.length || (op.length->min == 1 && op.length->max == 1);
  return !one_hop && !op.target_bound && op.shortest == plan::ShortestMode::None && !op.path_variable;
}

std::size_t walk_chunk_rows(std::size_t operator_bytes) {
  return std::clamp<std::size_t>(operator_bytes >> 12, 16, std::size_t{1} << 16);
}

struct Walks::State {
  const plan::Expand& op;
  const Table& input;
  const walker::RunContext& ctx;
  std::vector<std::string> edge_types;
  // The labels a destination is looked up under without a destination label.
  std::vector<std::string> labels;
  // The properties a destination holds (absent: every one).
  std::optional<std::vector<std::string>> destination_reads;
  bool edge_properties = false;
  uint32_t min = 1;
  uint32_t max = 1;
  // The first walk length made: every shorter walk is followed (and its
  // steps counted) on the way to it.
  uint32_t first_pass = 1;

  // The destinations looked up, by id: an index into `reached`, or -1
  // where no node of the wanted label has the id.
  std::unordered_map<NodeId, int32_t, NodeIdHash> reached_at;
  std::vector<RuntimeValue> reached;

  // Where the walks stand: the input row, the walk length being made, the
  // walk followed so far (the source first).
  std::size_t row = 0;
  bool row_started = false;
  bool produced = false;
  bool deeper = false;
  uint32_t pass = 0;
  RuntimeValue source;
  NodeId source_id;
  std::vector<Frame> stack;
  bool given = false;
  // Whether only the distinct ends of each input row's walks are made.
  bool ends_only = false;

  // The chunk being made.
  std::vector<uint32_t> from;
  std::vector<RuntimeValue> destinations;
  std::vector<RuntimeValue> rels;

  State(const plan::Expand& op, const Table& input, const walker::RunContext& ctx, const BindingReads* reads)
      : op(op), input(input), ctx(ctx) {
    edge_types = op.edge_types ? *op.edge_types : graph_reads::all_edge_types(ctx.snapshot);
    if (!op.destination_label) labels = graph_reads::all_labels(ctx.snapshot);
    if (reads != nullptr) {
      auto it = reads->find(op.destination);
      if (it == reads->end()) {
        destination_reads.emplace();
      } else if (!it->second.all) {
        destination_reads.emplace(it->second.names.begin(), it->second.names.end());
      }
    }
    const auto referenced = [&](const std::optional<std::string>& name) {
      return name && ctx.referenced.count(*name) > 0;
    };
    edge_properties = referenced(op.edge_variable);
    min = op.length ? op.length->min : 1;
    max = op.length ? op.length->max : 1;
    first_pass = std::min(std::max<uint32_t>(min, 1), max);
  }

  ExecStatus charge(uint64_t steps) {
    if (ctx.work == nullptr) return Ok();
    return ctx.work->add(steps);
  }

  // The node of `n` as rows bind it, looked up once.
  ExecResult<int32_t> reach(const NodeId& n) {
    if (auto it = reached_at.find(n); it != reached_at.end()) return it->second;
    std::optional<NodeView> found;
    if (op.destination_label) {
      auto r = graph_reads::lookup_node(ctx.snapshot, *op.destination_label, n);
      if (!r.ok()) return Err(ExecError(std::move(r).error()));
      found = std::move(r).value();
    } else {
      ZORBEL_ASSIGN_OR_RETURN(found, walker::lookup_target_node(n, ctx.snapshot, labels));
    }
    return remember(n, std::move(found));
  }

  int32_t remember(const NodeId& n, std::optional<NodeView> found) {
    int32_t at = -1;
    if (found) {
      if (destination_reads) {
        PropertyMap kept;
        for (const std::string& name : *destination_reads) {
          auto entry = found->properties.extract(name);
          if (!entry.empty()) kept.insert(std::move(entry));
        }
        found->properties = std::move(kept);
      }
      at = static_cast<int32_t>(reached.size());
      reached.push_back(RuntimeValue::node(property_entries(std::move(*found))));
    }
    reached_at.emplace(n, at);
    return at;
  }

  // Reads the edges of the walk's newest node at `depth`, the steps
  // counted where the row executor counts them: once per walk, on the
  // pass that first follows it.
  ExecResult<Frame> frame_at(const NodeId& at, std::size_t depth) {
    Frame f;
    f.at = at;
    ZORBEL_ASSIGN_OR_RETURN(f.edges, edges_of(at));
    if (depth + 1 == pass || pass == first_pass) ZORBEL_TRY(charge(1 + f.edges.size()));
    return f;
  }

  // The edges of `at`, the neighbours they lead to that were not looked
  // up yet read together.
  ExecResult<std::vector<EdgeView>> edges_of(const NodeId& at) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> edges,
                            walker::expand_edges(at, edge_types, op.direction, edge_properties, ctx.snapshot));
    if (op.destination_label) {
      std::vector<NodeId> fresh;
      std::unordered_set<NodeId, NodeIdHash> seen;
      for (const EdgeView& e : edges) {
        const NodeId n = walker::neighbour_of(e, at, op.direction);
        if (!reached_at.contains(n) && seen.insert(n).second) fresh.push_back(n);
      }
      if (fresh.size() > 1 && destination_reads && destination_reads->empty()) {
        // Nothing of them is read: whether each is live is enough.
        std::sort(fresh.begin(), fresh.end());
        auto live = graph_reads::nodes_present(ctx.snapshot, *op.destination_label, fresh);
        if (!live.ok()) return Err(ExecError(std::move(live).error()));
        if (*live) {
          for (std::size_t i = 0; i < fresh.size(); ++i) {
            std::optional<NodeView> found;
            if ((**live)[i]) found = NodeView{*op.destination_label, fresh[i], {}};
            remember(fresh[i], std::move(found));
          }
          fresh.clear();
        }
      }
      if (fresh.size() > 1) {
        const std::vector<std::string>* only = destination_reads ? &*destination_reads : nullptr;
        auto found = graph_reads::lookup_nodes(ctx.snapshot, *op.destination_label, fresh, only);
        if (!found.ok()) return Err(ExecError(std::move(found).error()));
        for (std::size_t i = 0; i < fresh.size(); ++i) remember(fresh[i], std::move((*found)[i]));
      }
    }
    return edges;
  }

  // The distinct ends of the current input row's walks, each once, in the
  // order the walks first reach them (by length, then walk order): the
  // walks are followed as sets of nodes, each with the number of walks at
  // it, whose steps are counted as those walks count them.
  ExecStatus reach_ends() {
    std::unordered_set<NodeId, NodeIdHash> ended;
    if (produced) ended.insert(source_id);
    std::vector<NodeId> at{source_id};
    std::vector<uint64_t> walks{1};
    std::vector<int32_t> nodes{-1};
    for (uint32_t length = 1; length <= max && !at.empty(); ++length) {
      std::vector<NodeId> next_at;
      std::vector<uint64_t> next_walks;
      std::vector<int32_t> next_nodes;
      std::unordered_map<NodeId, std::size_t, NodeIdHash> index;
      for (std::size_t i = 0; i < at.size(); ++i) {
        if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
        ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> edges, edges_of(at[i]));
        ZORBEL_TRY(charge(saturating_product(walks[i], 1 + edges.size())));
        for (const EdgeView& e : edges) {
          const NodeId n = walker::neighbour_of(e, at[i], op.direction);
          ZORBEL_ASSIGN_OR_RETURN(int32_t found, reach(n));
          if (found < 0) continue;
          auto [it, fresh] = index.try_emplace(n, next_at.size());
          if (fresh) {
            next_at.push_back(n);
            next_walks.push_back(0);
            next_nodes.push_back(found);
          }
          uint64_t& w = next_walks[it->second];
          w = w > UINT64_MAX - walks[i] ? UINT64_MAX : w + walks[i];
        }
      }
      at = std::move(next_at);
      walks = std::move(next_walks);
      nodes = std::move(next_nodes);
      if (length < std::max<uint32_t>(min, 1)) continue;
      for (std::size_t i = 0; i < at.size(); ++i) {
        if (!ended.insert(at[i]).second) continue;
        produced = true;
        emit(reached[static_cast<std::size_t>(nodes[i])], RuntimeValue::null());
      }
    }
    return Ok();
  }

  static uint64_t saturating_product(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
  }

  void emit(RuntimeValue destination, RuntimeValue rel) {
    from.push_back(static_cast<uint32_t>(row));
    destinations.push_back(std::move(destination));
    if (op.edge_variable) rels.push_back(std::move(rel));
  }

  ExecStatus start_row() {
    const auto slot = input.slots.find(op.source);
    bool is_node = false;
    if (slot != input.slots.end()) {
      if (const auto* nodes = std::get_if<NodeSlot>(&slot->second)) {
        is_node = !nodes->is_null(row);
        if (is_node) source_id = nodes->ids[row];
        if (is_node && min == 0) source = slot_value(slot->second, row);
      } else {
        source = slot_value(slot->second, row);
        is_node = source.is(Kind::Node);
        if (is_node) source_id = source.as_node().id;
      }
    }
    if (!is_node) return Err(walker::expand_source_error(op));
    row_started = true;
    produced = false;
    if (min == 0 && walker::zero_length_match(op, source.as_node(), std::nullopt)) {
      emit(source, RuntimeValue::null());
      produced = true;
    }
    if (ends_only) return reach_ends();
    return start_pass(first_pass);
  }

  ExecStatus start_pass(uint32_t length) {
    pass = length;
    deeper = false;
    stack.clear();
    if (pass == 0 || pass < first_pass) return Ok();
    ZORBEL_ASSIGN_OR_RETURN(Frame f, frame_at(source_id, 0));
    stack.push_back(std::move(f));
    return Ok();
  }

  // Follows the walks of the current length until the chunk holds `rows`
  // rows or the length is done (the stack then empty).
  ExecStatus follow(std::size_t rows) {
    while (!stack.empty() && from.size() < rows) {
      Frame& top = stack.back();
      if (top.next == top.edges.size()) {
        stack.pop_back();
        continue;
      }
      const EdgeView& edge = top.edges[top.next++];
      const NodeId n = walker::neighbour_of(edge, top.at, op.direction);
      ZORBEL_ASSIGN_OR_RETURN(int32_t at, reach(n));
      if (at < 0) continue;
      const std::size_t depth = stack.size();  // of the node reached
      if (depth == pass) {
        deeper = true;
        if (pass < std::max<uint32_t>(min, 1)) continue;
        produced = true;
        RuntimeValue rel;
        if (op.edge_variable) rel = RuntimeValue::rel(property_entries(EdgeView(edge)));
        emit(reached[static_cast<std::size_t>(at)], std::move(rel));
        continue;
      }
      ZORBEL_ASSIGN_OR_RETURN(Frame next, frame_at(n, depth));
      stack.push_back(std::move(next));
    }
    return Ok();
  }

  // Ends the current input row: the null row of an optional expansion
  // without a walk.
  void end_row() {
    if (op.optional && !produced) emit(RuntimeValue::null(), RuntimeValue::null());
    row_started = false;
    ++row;
  }

  Table take_chunk() {
    Table out = input.gather(from, ctx.snapshot.spare_buffers.get());
    out.slots.insert_or_assign(op.destination, slot_from_values(std::move(destinations)));
    if (op.edge_variable) out.slots.insert_or_assign(*op.edge_variable, Column::from_values(std::move(rels)));
    from.clear();
    destinations.clear();
    rels.clear();
    given = true;
    return out;
  }
};

Walks::Walks(const plan::Expand& op, const Table& input, const walker::RunContext& ctx, const BindingReads* reads,
             bool distinct)
    : state_(std::make_unique<State>(op, input, ctx, reads)) {
  // Walks to one end differ only in their relationships.
  state_->ends_only = distinct && !(op.edge_variable && ctx.referenced.count(*op.edge_variable) > 0);
}

Walks::~Walks() = default;

bool Walks::mid_row() const { return state_->row_started; }

ExecResult<std::optional<Table>> Walks::next(std::size_t rows, bool row_end) {
  State& s = *state_;
  rows = std::max<std::size_t>(rows, 1);
  while (s.from.size() < rows && s.row < s.input.rows) {
    if (s.ctx.work != nullptr) ZORBEL_TRY(s.ctx.work->check_cancelled());
    if (!s.row_started) ZORBEL_TRY(s.start_row());
    if (s.ends_only) {
      s.end_row();
      continue;
    }
    ZORBEL_TRY(s.follow(rows));
    if (!s.stack.empty()) break;
    // A length is done: the next one, while some walk reached this one.
    if (s.deeper && s.pass < s.max) {
      ZORBEL_TRY(s.start_pass(s.pass + 1));
    } else {
      s.end_row();
      if (row_end) break;
    }
  }
  if (s.from.empty() && s.given) return std::optional<Table>();
  return std::optional<Table>(s.take_chunk());
}

ExecResult<Table> walk_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                             const BindingReads* reads, std::optional<uint64_t> row_limit) {
  walker::RowBudget budget(ctx.operator_bytes, op.optional ? "OptionalExpand" : "Expand");
  Walks walks(op, input, ctx, reads);
  std::optional<Table> out;
  const std::size_t chunk = walk_chunk_rows(ctx.operator_bytes);
  while (true) {
    // Under a limit, once it is reached, only the current input row's
    // walks are finished, as the row executor finishes them.
    const std::size_t held = out ? out->rows : 0;
    const bool limited = row_limit && held >= *row_limit;
    const std::size_t rows = row_limit && !limited ? std::min<uint64_t>(chunk, *row_limit - held) : chunk;
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Table> part, walks.next(rows, limited));
    if (!part) break;
    const RowBytes bytes = row_bytes(*part);
    std::size_t made = bytes.fixed * part->rows;
    for (std::size_t b : bytes.varying) made += b;
    ZORBEL_TRY(budget.add(made));
    if (!out) {
      out = std::move(*part);
    } else {
      append_table(*out, *part);
    }
    if (row_limit && out->rows >= *row_limit && !walks.mid_row()) break;
  }
  return std::move(*out);
}

}  // namespace zorbel::batch
