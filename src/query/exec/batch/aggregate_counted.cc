#include "query/exec/batch/aggregate_counted.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/exec/batch/aggregate.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/expand_targets.h"
#include "query/exec/row/count_expand.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/row/plan_analysis.h"

namespace zorbel::batch {
namespace {

using namespace plan;

// The binding that holds each kept input row's number of rows; the space
// keeps it apart from every name a query can bind.
const std::string kRowsMade = " rows made";
// The same, counting only the rows whose counted value is not Null.
const std::string kValuesMade = " values made";

// Whether `expr` reads only bindings of the expansion's input, whose values
// every row an input row makes keeps.
bool reads_input_only(const Expr& expr, const Expand& e) {
  VariableSet read;
  expression_variables(expr, read);
  return (!read.contains(e.destination) || e.target_bound) && !(e.edge_variable && read.contains(*e.edge_variable));
}

// The argument of `item` when it counts the values, not Null, of an
// expression of the input's bindings alone: each input row's rows hold one
// value.
const Expr* counted_input_value(const AggregateItem& item, const Expand& e) {
  const AggregateFunction& f = item.function;
  if (f.kind != AggregateKind::Count || f.distinct || !f.argument || f.argument->is<expr::CountStar>()) return nullptr;
  return reads_input_only(*f.argument, e) ? &*f.argument : nullptr;
}

// Whether `item` gives the same over the rows an input row makes as over
// that input row once: a DISTINCT aggregate of an expression of the
// input's bindings alone (each input row's rows hold one value, and
// repeats of a value are dropped, the first kept in row order).
bool repeats_dropped(const AggregateItem& item, const Expand& e) {
  const AggregateFunction& f = item.function;
  if (!f.distinct || !f.argument || f.argument->is<expr::CountStar>()) return false;
  if (f.kind == AggregateKind::Min || f.kind == AggregateKind::Max) return false;
  return reads_input_only(*f.argument, e);
}

// Whether `item` counts every row the expansion makes.
bool counts_rows(const AggregateItem& item, const Expand& e) {
  const AggregateFunction& f = item.function;
  if (f.kind != AggregateKind::Count || f.distinct) return false;
  if (!f.argument || f.argument->is<expr::CountStar>()) return true;
  const auto* v = f.argument->as<expr::Variable>();
  if (v == nullptr) return false;
  // A bound destination may be Null in rows it makes.
  return (v->name.name == e.destination && !e.target_bound) || (e.edge_variable && v->name.name == *e.edge_variable);
}

// The bindings that the keys of `op` read, and the arguments of its
// aggregates when some aggregate drops repeats.
VariableSet grouping_reads(const Aggregate& op) {
  const Expand& e = *op.input->as<Expand>();
  VariableSet read;
  for (const NamedExpr& key : op.keys) expression_variables(key.expr, read);
  const bool drops = std::any_of(op.aggregates.begin(), op.aggregates.end(),
                                 [&](const AggregateItem& item) { return repeats_dropped(item, e); });
  for (const AggregateItem& item : op.aggregates) {
    if (drops && !counts_rows(item, e)) expression_variables(*item.function.argument, read);
  }
  return read;
}

// The node binding of `input` that every key and every aggregate of the
// input rows reads alone (with parameters at most), or nothing. Rows
// binding the same node to it have the same keys and values.
const NodeSlot* key_node(const Aggregate& op, const Table& input) {
  const VariableSet read = grouping_reads(op);
  if (read.size() != 1) return nullptr;
  auto slot = input.slots.find(*read.begin());
  if (slot == input.slots.end()) return nullptr;
  const NodeSlot* node = std::get_if<NodeSlot>(&slot->second);
  // Rows of several labels may bind one id to different nodes.
  return node != nullptr && node->row_labels.empty() && node->present.empty() ? node : nullptr;
}

// Whether the rows bind `node`'s nodes in id order that never falls (as
// the expansion of a scan binds its sources): a node's rows are then one
// run, and their order is that of the groups.
bool rising_nodes(const NodeSlot* node) {
  if (node == nullptr) return false;
  const std::vector<NodeId>& ids = node->ids.values();
  return std::adjacent_find(ids.begin(), ids.end(), std::greater<NodeId>()) == ids.end();
}

// The input rows that make rows, in order, each with how many it makes;
// with `node`, only the first row of each node, with the rows made by all
// of that node's rows (`rising`: its rows are one run).
void rows_making_rows(const ExpansionCounts& counts, std::size_t rows, const NodeSlot* node, bool rising,
                      std::vector<uint32_t>& kept, std::vector<int64_t>& made) {
  if (node == nullptr || rising) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (counts.rows[r] == 0) continue;
      if (node != nullptr && !kept.empty() && node->ids[kept.back()] == node->ids[r]) {
        made.back() += counts.rows[r];
        continue;
      }
      kept.push_back(static_cast<uint32_t>(r));
      made.push_back(counts.rows[r]);
    }
    return;
  }
  walker::IdIndex seen;
  constexpr std::size_t kAhead = 8;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) seen.prefetch(node->ids[r + kAhead]);
    if (counts.rows[r] == 0) continue;
    const uint32_t next = static_cast<uint32_t>(kept.size());
    const uint32_t at = seen.insert(node->ids[r], next);
    if (at == next) {
      kept.push_back(static_cast<uint32_t>(r));
      made.push_back(counts.rows[r]);
    } else {
      made[at] += counts.rows[r];
    }
  }
}

// Whether `op`'s groups over rows binding distinct nodes to `node` in
// rising order are those rows, each its own group: every key is that
// binding itself and every aggregate counts the rows made.
bool groups_are_rows(const Aggregate& op, const Table& input, const NodeSlot* node) {
  if (op.keys.empty()) return false;
  const Expand& e = *op.input->as<Expand>();
  for (const NamedExpr& key : op.keys) {
    const auto* v = key.expr.as<expr::Variable>();
    if (v == nullptr) return false;
    auto slot = input.slots.find(v->name.name);
    if (slot == input.slots.end() || std::get_if<NodeSlot>(&slot->second) != node) return false;
  }
  return std::all_of(op.aggregates.begin(), op.aggregates.end(),
                     [&](const AggregateItem& item) { return counts_rows(item, e); });
}

// `plan` with the scan binding `name` reading none of its properties, when
// the operators of `plan` are scans, expansions and filters, `name` is
// bound by a labelled scan among them and nothing there reads it but an
// expansion from it; else nothing.
std::optional<LogicalPlan> unread_below(const LogicalPlan& plan, const std::string& name, bool& bound) {
  LogicalPlan out = plan.clone();
  LogicalPlan* at = &out;
  while (true) {
    if (NodeScan* scan = at->as<NodeScan>()) {
      if (scan->alias == name) {
        if (!scan->label) return std::nullopt;
        scan->fetch.emplace();
        scan->presence_only.clear();
        bound = true;
      }
      return out;
    }
    if (Expand* e = at->as<Expand>()) {
      if (e->destination == name || (e->edge_variable && *e->edge_variable == name) || e->path_variable) {
        return std::nullopt;
      }
      at = &*e->input;
      continue;
    }
    if (Filter* f = at->as<Filter>()) {
      VariableSet read;
      expression_variables(f->predicate, read);
      if (read.contains(name)) return std::nullopt;
      at = &*f->input;
      continue;
    }
    return std::nullopt;
  }
}

// `slot`, rows of nodes of its one label, with the properties `reads`
// names, looked up once per node.
ExecResult<NodeSlot> with_properties(const NodeSlot& slot, const PropertyReads& reads, const Snapshot& snapshot) {
  std::vector<NodeId> ids(slot.ids.begin(), slot.ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ZORBEL_ASSIGN_OR_RETURN(Targets found, look_up_targets(snapshot, slot.labels.front(), ids, reads));
  std::vector<uint32_t> at(slot.size());
  for (std::size_t r = 0; r < at.size(); ++r) {
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), slot.ids[r]) - ids.begin());
    if (found.row[k] < 0) return Err(ExecError::runtime("a node read in this query is gone"));
    at[r] = static_cast<uint32_t>(found.row[k]);
  }
  NodeSlot out = std::get<NodeSlot>(gather_slot(Slot(std::move(found.nodes)), at));
  out.ids = slot.ids;
  out.labels = slot.labels;
  out.row_labels = slot.row_labels;
  out.present = slot.present;
  return out;
}

// `rows` with the late node's properties filled in.
ExecStatus fill_late(Table& rows, const LateNode& late, const Snapshot& snapshot) {
  auto it = rows.slots.find(late.name);
  if (it == rows.slots.end()) return ExecStatus(Ok());
  NodeSlot* node = std::get_if<NodeSlot>(&it->second);
  if (node == nullptr || node->size() == 0) return ExecStatus(Ok());
  ZORBEL_ASSIGN_OR_RETURN(NodeSlot filled, with_properties(*node, late.reads, snapshot));
  *node = std::move(filled);
  return ExecStatus(Ok());
}

}  // namespace

std::optional<LateNode> late_node(const Aggregate& op, const BindingReads* reads) {
  if (reads == nullptr) return std::nullopt;
  const Expand* e = op.input->as<Expand>();
  const VariableSet read = grouping_reads(op);
  if (read.size() != 1) return std::nullopt;
  const std::string& name = *read.begin();
  if (name == e->destination || (e->edge_variable && name == *e->edge_variable)) return std::nullopt;
  const auto wanted = reads->find(name);
  if (wanted == reads->end() || (!wanted->second.all && wanted->second.names.empty())) return std::nullopt;
  bool bound = false;
  std::optional<LogicalPlan> input = unread_below(*e->input, name, bound);
  if (!input || !bound) return std::nullopt;
  return LateNode{std::move(*input), name, wanted->second};
}

const Expand* counted_expansion(const Aggregate& op) {
  const Expand* e = op.input->as<Expand>();
  if (e == nullptr || e->optional || e->path_variable || !expand_supported(*e)) return nullptr;
  if (op.aggregates.empty()) return nullptr;
  // Without keys, one count of an input value among counts of rows: where
  // it fails, it fails on the first row made of the input row it fails on.
  std::size_t values = 0;
  for (const AggregateItem& item : op.aggregates) {
    if (counts_rows(item, *e) || repeats_dropped(item, *e)) continue;
    if (!op.keys.empty() || counted_input_value(item, *e) == nullptr || ++values > 1) return nullptr;
  }
  for (const NamedExpr& key : op.keys) {
    VariableSet read;
    expression_variables(key.expr, read);
    if ((read.contains(e->destination) && !e->target_bound) || (e->edge_variable && read.contains(*e->edge_variable))) {
      return nullptr;
    }
  }
  return e;
}

ExecResult<Table> aggregate_counted(const Aggregate& op, const Table& input, const ExpansionCounts& counts,
                                    const walker::RunContext& ctx, const LateNode* late) {
  // The keys are evaluated on the input rows that make rows, in order (a
  // node's first row standing for its others), so a key that fails fails
  // on the row it fails on over the rows made.
  const Expand& e = *op.input->as<Expand>();
  const Expr* value = nullptr;
  for (const AggregateItem& item : op.aggregates) {
    if (!counts_rows(item, e) && !repeats_dropped(item, e)) value = counted_input_value(item, e);
  }
  std::vector<uint32_t> kept;
  std::vector<int64_t> made;
  const NodeSlot* node = key_node(op, input);
  const bool rising = rising_nodes(node);
  rows_making_rows(counts, input.rows, node, rising, kept, made);
  if (rising && groups_are_rows(op, input, node)) {
    // The kept rows bind distinct nodes, in the order of their groups;
    // each count is the rows its row makes.
    const Slot& keys = input.slots.at(op.keys.front().expr.as<expr::Variable>()->name.name);
    Table out;
    out.rows = kept.size();
    Slot key = kept.size() == input.rows ? keys : gather_slot(keys, kept);
    if (late != nullptr && std::holds_alternative<NodeSlot>(key)) {
      ZORBEL_ASSIGN_OR_RETURN(std::get<NodeSlot>(key), with_properties(std::get<NodeSlot>(key), late->reads, ctx.snapshot));
    }
    for (const NamedExpr& k : op.keys) out.slots.insert_or_assign(k.alias, key);
    for (const AggregateItem& item : op.aggregates) out.slots.insert_or_assign(item.alias, Column::ints(made));
    return out;
  }
  Table rows = kept.size() == input.rows ? input : input.gather(kept);
  if (late != nullptr) ZORBEL_TRY(fill_late(rows, *late, ctx.snapshot));
  // The rows made by each row whose value is not Null.
  std::vector<int64_t> made_with_value;
  if (value != nullptr) {
    ZORBEL_ASSIGN_OR_RETURN(Column values, evaluate_column(*value, rows, ctx.params));
    made_with_value.resize(made.size());
    for (std::size_t r = 0; r < made.size(); ++r) made_with_value[r] = values.is_null(r) ? 0 : made[r];
  }
  rows.slots.insert_or_assign(kRowsMade, Column::ints(std::move(made)));
  if (value != nullptr) rows.slots.insert_or_assign(kValuesMade, Column::ints(std::move(made_with_value)));
  // Each count becomes the sum of the rows made by the rows of its group;
  // an aggregate that drops repeats runs over the input rows as it is.
  Aggregate summed{PlanBox(LogicalPlan(Empty{})), op.keys, {}};
  for (const AggregateItem& item : op.aggregates) {
    if (repeats_dropped(item, e)) {
      summed.aggregates.push_back(item);
      continue;
    }
    const std::string& summed_name = counts_rows(item, e) ? kRowsMade : kValuesMade;
    summed.aggregates.push_back(AggregateItem{
        item.alias, AggregateFunction{AggregateKind::Sum, false, Expr::variable(Identifier{summed_name, {}})}});
  }
  ZORBEL_ASSIGN_OR_RETURN(Table out, aggregate_table(summed, std::move(rows), ctx));
  // Without keys there is one row even over no rows, whose counts are 0.
  if (op.keys.empty() && kept.empty()) {
    for (const AggregateItem& item : op.aggregates) {
      if (!repeats_dropped(item, e)) out.slots.insert_or_assign(item.alias, Column::ints({0}));
    }
  }
  return out;
}

ExecResult<std::optional<Table>> aggregate_chain_counted(const Aggregate& op, const walker::RunContext& ctx,
                                                         const BindingReads* reads) {
  using Out = std::optional<Table>;
  const Expand* top = counted_expansion(op);
  if (top == nullptr || op.keys.empty()) return Out();
  for (const AggregateItem& item : op.aggregates) {
    if (!counts_rows(item, *top)) return Out();
  }
  // The hops from the top down, each starting where the one below it ends.
  std::vector<const Expand*> chain;
  const LogicalPlan* below = op.input.get();
  for (const Expand* e = top; e != nullptr; e = below->as<Expand>()) {
    if (!walker::single_hop(*e) || (!chain.empty() && chain.back()->source != e->destination)) return Out();
    chain.push_back(e);
    below = e->input.get();
  }
  const NodeScan* scan = below->as<NodeScan>();
  if (scan == nullptr || !scan->label || !scan->predicates.empty() || scan->alias != chain.back()->source) {
    return Out();
  }
  const VariableSet read = grouping_reads(op);
  if (read.size() != 1 || *read.begin() != scan->alias) return Out();
  // The properties the keys read are looked up for the starts with walks;
  // a start whose properties nothing reads is its id alone.
  const std::optional<LateNode> late = late_node(op, reads);
  if (!late) {
    const auto wanted = reads != nullptr ? reads->find(scan->alias) : BindingReads::const_iterator();
    if (reads == nullptr || (wanted != reads->end() && (wanted->second.all || !wanted->second.names.empty()))) {
      return Out();
    }
  }
  std::vector<walker::ChainHop> hops;
  for (auto e = chain.rbegin(); e != chain.rend(); ++e) hops.push_back(walker::chain_hop(**e, ctx.snapshot));
  ZORBEL_ASSIGN_OR_RETURN(std::optional<walker::ChainCount> counted,
                          walker::count_chain(ctx.snapshot, walker::ChainStart{*scan->label, std::nullopt}, hops,
                                              walker::kFewStarts, walker::ChainCounted::WalksPerStart));
  if (!counted) return Out();
  // A start with more walks than a row count holds is left to the rows,
  // which no budget holds.
  if (std::any_of(counted->start_walks.begin(), counted->start_walks.end(),
                  [](uint64_t walks) { return walks > std::numeric_limits<uint32_t>::max(); })) {
    return Out();
  }
  if (ctx.work != nullptr) {
    ZORBEL_TRY(ctx.work->check_cancelled());
    ZORBEL_TRY(ctx.work->add(counted->steps));
  }
  // Each start stands for its walks, as an input row of the top hop for
  // the rows it makes.
  Table starts;
  starts.rows = counted->starts.size();
  NodeSlot nodes;
  nodes.ids = std::move(counted->starts);
  nodes.labels = {*scan->label};
  starts.slots.emplace(scan->alias, std::move(nodes));
  ExpansionCounts counts;
  counts.with_bytes = false;
  counts.rows.assign(counted->start_walks.begin(), counted->start_walks.end());
  ZORBEL_ASSIGN_OR_RETURN(Table out, aggregate_counted(op, starts, counts, ctx, late ? &*late : nullptr));
  return Out(std::move(out));
}

}  // namespace zorbel::batch
