/*
 * Evaluates a reading plan from the leaves up, each operator taking whole lists of rows and
 * returning one. Control centres on dispatch, which checks depth and cancellation and picks the
 * code for the operator's kind; that code calls back through execute_operator for its inputs, or
 * through execute_limited where a row bound may be passed down. Errors travel up as results and
 * end the run. The context is copied on the way down, so depth and outer row hold for one subtree
 * only, while the work budget is shared by pointer and counts across the tree.
 */
#include "query/exec/row/walker.h"

#include <algorithm>

#include "core/parallel_chunks.h"
#include "core/saturating.h"
#include "query/exec/row/aggregate.h"
#include "query/exec/values/compare.h"
#include "query/exec/row/count_expand.h"
#include "query/exec/row/expand.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/join_key.h"
#include "query/exec/row/order.h"
#include "query/exec/row/project.h"
#include "query/exec/values/value_key.h"

namespace zorbel::walker {
namespace {

using namespace plan;
using Rows = std::vector<Row>;
using Kind = RuntimeValue::Kind;

ExecError eval_error(EvalError e) { return ExecError(std::move(e)); }
ExecError storage_error(StorageError e) { return ExecError(std::move(e)); }

ExecResult<Rows> node_scan(const NodeScan& op, const RunContext& ctx, std::optional<uint64_t> bound) {
  Rows out;
  for (const std::string& label : graph_reads::label_or_all(ctx.snapshot, op.label)) {
    auto nodes = graph_reads::scan_label(ctx.snapshot, label, op.predicates, op.fetch);
    if (!nodes.ok()) return Err(storage_error(std::move(nodes).error()));
    std::size_t take = nodes->size();
    // With a bound of 10 and 7 rows already out, at most 3 nodes are taken. The inner min keeps
    // the subtraction from wrapping below zero.
    if (bound) take = std::min<std::size_t>(take, *bound - std::min<uint64_t>(*bound, out.size()));
    const std::size_t first = out.size();
    // The vector gets its full size before the chunks start, so that each chunk writes only its
    // own elements, offset past the rows of earlier labels, and nothing reallocates under them.
    out.resize(first + take);
    // Rows of their own per node: many are built in chunks side by side.
    constexpr std::size_t kRowsPerChunk = 8192;
    for_each_chunk(take, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        out[first + i].emplace(op.alias, RuntimeValue::node(property_entries(std::move((*nodes)[i]))));
      }
    });
    // Leaving here saves the scans of the remaining labels. The check comes after a scan, so even
    // a bound of 0 reads the first label.
    if (bound && out.size() >= *bound) return out;
  }
  return out;
}

// Edges are read with their properties when the query reads the edge
// variable or a path holding the edges.
ExecResult<Rows> run_expand(const Expand& op, Rows input, const RunContext& ctx,
                            std::optional<uint64_t> limit) {
  return execute_expand(op, std::move(input), ctx.snapshot, limit, edge_properties_flag(op, ctx),
                        target_lookup_skippable(ctx.snapshot, ctx.referenced, op), ctx.operator_bytes,
                        ctx.work, properties_read(ctx, op.destination));
}

// The ids of the rows, when every row has one; the rows look them up one
// at a time after reading them together.
std::optional<std::vector<NodeId>> row_ids(const NodeById& op, const Rows& input, const RunContext& ctx) {
  std::vector<NodeId> ids;
  ids.reserve(input.size());
  for (const Row& row : input) {
    auto v = evaluate(op.id, row, ctx.params);
    // The failure itself is not reported here. The caller falls back to its row-by-row loop, which
    // evaluates the ids again and returns the error from there.
    if (!v.ok()) return std::nullopt;
    auto id = node_id_from_value(*v, op.id.span);
    if (!id.ok()) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

ExecResult<Rows> node_by_id(const NodeById& op, const RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, execute_operator(*op.input, ctx));
  Rows out;
  out.reserve(input.size());
  if (std::optional<std::vector<NodeId>> ids = row_ids(op, input, ctx)) {
    if (op.label) {
      // One label: the rows' nodes are read together, with just the
      // properties the plan reads of them.
      auto found = graph_reads::lookup_nodes(ctx.snapshot, *op.label, *ids, properties_read(ctx, op.alias));
      if (!found.ok()) return Err(storage_error(std::move(found).error()));
      // There is one id per input row, in the same order, so index i pairs a row with its lookup
      // result. A row whose id found no node is dropped.
      for (std::size_t i = 0; i < input.size(); ++i) {
        std::optional<NodeView>& node = (*found)[i];
        if (!node) continue;
        input[i].insert_or_assign(op.alias, RuntimeValue::node(property_entries(std::move(*node))));
        out.push_back(std::move(input[i]));
      }
      return out;
    }
    // Without a label only the outcome of this call is checked; the rows still get their nodes
    // from the loop below.
    auto warmed = graph_reads::warm_node_lookups(ctx.snapshot, op.label, *ids);
    if (!warmed.ok()) return Err(storage_error(std::move(warmed).error()));
  }
  // Reached when the operator has no label, or when some row gave no usable id. In the second case
  // the rows before the failing one are looked up first, and then its error ends the operator.
  for (Row& row : input) {
    auto v = evaluate(op.id, row, ctx.params);
    if (!v.ok()) return Err(eval_error(std::move(v).error()));
    auto id = node_id_from_value(*v, op.id.span);
    if (!id.ok()) return Err(eval_error(std::move(id).error()));
    auto found = graph_reads::lookup_node_labels(ctx.snapshot, op.label, *id);
    if (!found.ok()) return Err(storage_error(std::move(found).error()));
    std::vector<NodeView>& nodes = found.value();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      // Each node found makes a row of its own, so the input row is copied for all but the last,
      // which takes it by move. With three nodes, k = 0 and 1 copy and k = 2 moves; with none, the
      // row disappears from the output.
      Row bound = k + 1 == nodes.size() ? std::move(row) : row;
      bound.insert_or_assign(op.alias, RuntimeValue::node(property_entries(std::move(nodes[k]))));
      out.push_back(std::move(bound));
    }
  }
  return out;
}

ExecResult<Rows> node_by_property(const NodeByPropertyValue& op, const RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, execute_operator(*op.input, ctx));
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    auto v = evaluate(op.value, row, ctx.params);
    if (!v.ok()) return Err(eval_error(std::move(v).error()));
    auto found = graph_reads::lookup_node_by_property(ctx.snapshot, op.label, op.property, *v);
    if (!found.ok()) return Err(storage_error(std::move(found).error()));
    // A row without a match is dropped. Since a lookup gives at most one node, the output is never
    // longer than the input, and the row can be reused in place.
    if (!found.value()) continue;
    row.insert_or_assign(op.alias, RuntimeValue::node(property_entries(std::move(*found.value()))));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<Rows> project(const Project& op, const RunContext& ctx, std::optional<uint64_t> bound) {
  Rows input;
  // DISTINCT must see the whole input: with a bound of 2, rows a, a, b cut to the first two would
  // leave only a, although two distinct rows exist.
  if (bound && !op.distinct) {
    ZORBEL_ASSIGN_OR_RETURN(input, execute_limited(*op.input, ctx, *bound));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(input, execute_operator(*op.input, ctx));
  }
  ZORBEL_ASSIGN_OR_RETURN(Rows out, project_rows(input, op.items, op.fresh_row, ctx.params));
  // DISTINCT of a projection keeps the first of each row in input order, so
  // that an ORDER BY below it stays in effect.
  if (op.distinct) distinct_rows_keep_order(out);
  return out;
}

ExecResult<Rows> top_n(const TopN& op, const RunContext& ctx) {
  Rows rows;
  // Without sort keys the first rows to arrive are the answer, so SKIP 5 LIMIT 10 asks the input
  // for just 15. With keys the last row read may sort first, so everything is run. The sum
  // saturates because a wrapped one would turn a huge skip into a small bound.
  if (op.keys.empty() && op.limit != kNoLimit) {
    ZORBEL_ASSIGN_OR_RETURN(rows, execute_limited(*op.input, ctx, saturating_add(op.skip, op.limit)));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(rows, execute_operator(*op.input, ctx));
  }
  return top_n_rows(std::move(rows), op, ctx.params);
}

ExecResult<Rows> run_union(const Union& op, const RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Rows left, execute_operator(*op.left, ctx));
  ZORBEL_ASSIGN_OR_RETURN(Rows right, execute_operator(*op.right, ctx));
  return union_rows(op, std::move(left), std::move(right));
}

// Runs the join and hands each joined row to take(joined), which may fail
// and stop it. With `rows` false, and no residual predicate to test on the
// joined row, the rows are not made and `take` gets nullptr for each.
template <typename Take>
ExecStatus each_joined_row(const HashJoin& op, const RunContext& ctx, bool rows, Take&& take) {
  ZORBEL_ASSIGN_OR_RETURN(Rows left, execute_operator(*op.left, ctx));
  // The left input is the build side. The table's buckets hold indexes into `left`, so that list
  // must stay alive and in place while the right rows probe it. Joined rows come out in the order
  // of the right input.
  ZORBEL_ASSIGN_OR_RETURN(JoinTable table, build_join_table(op.keys, left, ctx.params, false));
  ZORBEL_ASSIGN_OR_RETURN(Rows right, execute_operator(*op.right, ctx));
  for (const Row& r : right) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<JoinEntry> key, join_key(op.keys, false, r, ctx.params));
    // A row that yields no key joins with nothing and is skipped without an error.
    if (!key) continue;
    auto it = table.find(key->key);
    if (it == table.end()) continue;
    const JoinBucket& bucket = it->second;
    for (size_t b = 0; b < bucket.rows.size(); ++b) {
      // Landing in the same bucket is not taken as equality; the key values themselves must
      // compare equal as well.
      if (!keys_equal(bucket.values[b], key->values)) continue;
      if (!rows && !op.residual) {
        ZORBEL_TRY(take(static_cast<Row*>(nullptr)));
        continue;
      }
      Row joined = merge_rows(left[bucket.rows[b]], r);
      if (op.residual) {
        auto keep = evaluate_predicate(*op.residual, joined, ctx.params);
        if (!keep.ok()) return Err(eval_error(std::move(keep).error()));
        if (!*keep) continue;
      }
      ZORBEL_TRY(take(&joined));
    }
    // One look at the stop flag per probed bucket, rather than one per joined row, keeps the inner
    // loop cheap.
    if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  }
  return Ok();
}

ExecResult<Rows> hash_join(const HashJoin& op, const RunContext& ctx) {
  Rows out;
  RowBudget budget(ctx.operator_bytes, "HashJoin");
  // Asking for rows means the callback always gets a real row, never nullptr. Each is charged to
  // the budget before it is kept, so an exploding join fails when it crosses the limit and not
  // after its whole output is built.
  ZORBEL_TRY(each_joined_row(op, ctx, true, [&](Row* joined) -> ExecStatus {
    ZORBEL_TRY(budget.add_row(*joined));
    out.push_back(std::move(*joined));
    return Ok();
  }));
  return out;
}

// count(*) of every row of a join, its items' only aggregate and no
// grouping, counted as the join runs instead of over its rows: nothing when
// the aggregate is not that.
ExecResult<std::optional<Rows>> count_joined_rows(const Aggregate& op, const RunContext& ctx) {
  // An empty optional is no failure: it tells dispatch to run the aggregate the general way.
  // Grouping keys rule the shortcut out because they need the rows' values.
  if (op.input->kind() != PlanKind::HashJoin || !op.keys.empty() || op.aggregates.empty()) return std::optional<Rows>();
  for (const AggregateItem& item : op.aggregates) {
    const AggregateFunction& f = item.function;
    // A count over an expression must leave out nulls, and a distinct count must compare values,
    // so neither can be read off the number of matches. One such item sends the whole aggregate to
    // the general way.
    if (f.kind != AggregateKind::Count || f.distinct || (f.argument && !f.argument->is<expr::CountStar>())) {
      return std::optional<Rows>();
    }
  }
  uint64_t count = 0;
  ZORBEL_TRY(each_joined_row(*op.input->as<HashJoin>(), ctx, false, [&](Row*) -> ExecStatus {
    ++count;
    return Ok();
  }));
  Row out;
  // Every item is the same count, so each alias gets the same number. A join without matches still
  // gives one row, holding 0.
  for (const AggregateItem& item : op.aggregates) {
    out.insert_or_assign(item.alias, RuntimeValue::integer(static_cast<int64_t>(count)));
  }
  Rows rows;
  rows.push_back(std::move(out));
  return std::optional<Rows>(std::move(rows));
}

ExecResult<Rows> hash_semi_join(const HashSemiJoin& op, const RunContext& ctx) {
  // The second input is the build side; the first supplies the kept rows.
  ZORBEL_ASSIGN_OR_RETURN(Rows build, execute_operator(*op.right, ctx));
  // Without a residual one build row per key value answers every probe.
  ZORBEL_ASSIGN_OR_RETURN(JoinTable table, build_join_table(op.keys, build, ctx.params, !op.residual));
  ZORBEL_ASSIGN_OR_RETURN(Rows probe, execute_operator(*op.left, ctx));
  Rows out;
  out.reserve(probe.size());
  for (Row& row : probe) {
    ZORBEL_ASSIGN_OR_RETURN(bool matched, semi_join_matches(op, table, build, row, ctx.params));
    // A semi join keeps the rows that matched, an anti join those that did not. Either way a probe
    // row comes out at most once, however many build rows it matches.
    if (matched != op.anti) out.push_back(std::move(row));
  }
  return out;
}

// The subplan of an apply operator, run with `row` as its outer row.
ExecResult<Rows> run_subplan(const LogicalPlan& subplan, const Row& row, const RunContext& ctx) {
  // Working on a copy confines the outer row to this subplan, so a nested apply does not disturb
  // the one around it. The work budget pointer is copied too, so a subplan run for 1000 rows adds
  // all its steps to one total. The row is held by address and must not be moved until the subplan
  // has returned.
  RunContext inner = ctx;
  inner.outer = &row;
  return execute_operator(subplan, inner);
}

// Runs the input of `op`, then `rows` over its rows.
template <typename Op, typename Then>
ExecResult<Rows> over_input(const Op& op, const RunContext& ctx, Then&& rows) {
  ZORBEL_ASSIGN_OR_RETURN(Rows input, execute_operator(*op.input, ctx));
  return rows(op, std::move(input), ctx);
}

// Runs `plan`; with a `bound`, label scans, expansions and projections
// stop once that many rows exist (the result may still exceed it).
ExecResult<Rows> dispatch(const LogicalPlan& plan, const RunContext& parent,
                          std::optional<uint64_t> bound = std::nullopt) {
  ZORBEL_TRY(check_plan_depth(parent.depth));
  if (parent.work != nullptr) ZORBEL_TRY(parent.work->check_cancelled());
  // Children run one level deeper.
  const RunContext ctx = deeper(parent);
  // Kinds that take no bound run in full even below a LIMIT. A filter, for one, cannot tell in
  // advance how many input rows it needs to keep a given number.
  switch (plan.kind()) {
    case PlanKind::NodeScan: return node_scan(*plan.as<NodeScan>(), ctx, bound);
    case PlanKind::NodeById: return node_by_id(*plan.as<NodeById>(), ctx);
    case PlanKind::NodeByPropertyValue: return node_by_property(*plan.as<NodeByPropertyValue>(), ctx);
    case PlanKind::Expand: {
      const Expand& op = *plan.as<Expand>();
      // The input runs without the bound because an input row may expand to nothing; only the
      // expansion's own output is limited.
      ZORBEL_ASSIGN_OR_RETURN(Rows input, execute_operator(*op.input, ctx));
      return run_expand(op, std::move(input), ctx, bound);
    }
    case PlanKind::Filter: return over_input(*plan.as<Filter>(), ctx, filter_rows);
    case PlanKind::Project: return project(*plan.as<Project>(), ctx, bound);
    case PlanKind::Aggregate: {
      const Aggregate& op = *plan.as<Aggregate>();
      // Two shortcuts are tried before any input rows are built for aggregation. Each hands back
      // an empty optional when it does not apply, and the input is run in full only when both have
      // done so.
      ZORBEL_ASSIGN_OR_RETURN(std::optional<Rows> counted, count_expansion(op, ctx));
      if (counted) return std::move(*counted);
      ZORBEL_ASSIGN_OR_RETURN(counted, count_joined_rows(op, ctx));
      if (counted) return std::move(*counted);
      ZORBEL_ASSIGN_OR_RETURN(Rows input, execute_operator(*op.input, ctx));
      return aggregate_rows(std::move(input), op.keys, op.aggregates, ctx.params);
    }
    case PlanKind::TopN: return top_n(*plan.as<TopN>(), ctx);
    case PlanKind::Distinct: {
      ZORBEL_ASSIGN_OR_RETURN(Rows rows, execute_operator(*plan.as<Distinct>()->input, ctx));
      distinct_rows(rows);
      return rows;
    }
    case PlanKind::Union: return run_union(*plan.as<Union>(), ctx);
    case PlanKind::Unwind: return over_input(*plan.as<Unwind>(), ctx, unwind_rows);
    // This is one row without bindings, not an empty list: the operators above run once per row,
    // so an UNWIND of three items over it gives three rows, where no row would give none.
    case PlanKind::Empty: return Rows(1);
    case PlanKind::CrossProduct: {
      const CrossProduct& op = *plan.as<CrossProduct>();
      ZORBEL_ASSIGN_OR_RETURN(Rows left, execute_operator(*op.left, ctx));
      ZORBEL_ASSIGN_OR_RETURN(Rows right, execute_operator(*op.right, ctx));
      // The output size is the product of the inputs, 10,000 by 10,000 rows making 100 million, so
      // the byte limit is passed along.
      return cross_product_rows(std::move(left), std::move(right), ctx.operator_bytes);
    }
    case PlanKind::HashJoin: return hash_join(*plan.as<HashJoin>(), ctx);
    case PlanKind::HashSemiJoin: return hash_semi_join(*plan.as<HashSemiJoin>(), ctx);
    case PlanKind::Argument: return argument_rows(*plan.as<Argument>(), ctx);
    case PlanKind::SemiApply: return over_input(*plan.as<SemiApply>(), ctx, semi_apply_rows);
    case PlanKind::PatternList: return over_input(*plan.as<PatternList>(), ctx, pattern_list_rows);
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
      return Err(ExecError::runtime("write operators require execute_write(plan, &mut WriterSession, params)"));
    case PlanKind::MultiwayJoin:
      return Err(ExecError::runtime(
          "MultiwayJoin requires the factorised executor; set ZORBEL_FACTORIZE=1 (RFC-024)"));
    case PlanKind::EdgeTypeCount: return count_edge_types(*plan.as<EdgeTypeCount>(), ctx);
    case PlanKind::OptionalApply: return over_input(*plan.as<OptionalApply>(), ctx, optional_apply_rows);
  }
  return Err(ExecError::runtime("unknown plan operator"));
}

}  // namespace

ExecResult<Rows> argument_rows(const Argument& op, const RunContext& ctx) {
  if (!ctx.outer) {
    return Err(ExecError::runtime(
        "Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  Row row;
  for (const std::string& name : op.variables) {
    auto it = ctx.outer->find(name);
    // A variable the outer row lacks stays unbound instead of becoming null. Values are copied,
    // since the enclosing operator still needs its row after the subplan.
    if (it != ctx.outer->end()) row.insert_or_assign(name, it->second);
  }
  Rows out;
  out.push_back(std::move(row));
  return out;
}

ExecResult<Rows> semi_apply_rows(const SemiApply& op, Rows input, const RunContext& ctx) {
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(Rows sub, run_subplan(*op.subplan, row, ctx));
    // A plain semi apply (anti false) keeps the row when the subplan gave rows, an anti one when
    // it gave none. The subplan's rows serve only for this test and add no bindings.
    if (sub.empty() == op.anti) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<Rows> pattern_list_rows(const PatternList& op, Rows input, const RunContext& ctx) {
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(Rows sub, run_subplan(*op.subplan, row, ctx));
    ValueList values;
    values.reserve(sub.size());
    for (const Row& s : sub) {
      auto v = evaluate(op.projection, s, ctx.params);
      if (!v.ok()) return Err(eval_error(std::move(v).error()));
      values.push_back(std::move(v).value());
    }
    // No matches give an empty list and the row stays, so the output has exactly one row per input
    // row. The alias is bound after the subplan has run, so the subplan sees the row as it came
    // in.
    row.insert_or_assign(op.alias, RuntimeValue::list(std::move(values)));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<Rows> optional_apply_rows(const OptionalApply& op, Rows input, const RunContext& ctx) {
  Rows out;
  out.reserve(input.size());
  RowBudget budget(ctx.operator_bytes, "OptionalApply");
  for (Row& row : input) {
    ZORBEL_ASSIGN_OR_RETURN(Rows sub, run_subplan(*op.subplan, row, ctx));
    // Without a match the row survives once, with the operator's variables set to null, so that
    // later expressions find them bound.
    if (sub.empty()) {
      for (const std::string& name : op.variables) row.insert_or_assign(name, RuntimeValue::null());
      out.push_back(std::move(row));
      continue;
    }
    for (const Row& s : sub) {
      // The input row is merged by copy because each subplan row needs it: three matches give
      // three output rows.
      Row merged = merge_rows(row, s);
      ZORBEL_TRY(budget.add_row(merged));
      out.push_back(std::move(merged));
    }
  }
  return out;
}

Rows union_rows(const Union& op, Rows left, Rows right) {
  left.reserve(left.size() + right.size());
  for (Row& r : right) left.push_back(std::move(r));
  // Plain UNION also removes duplicates within one side: a, a on the left and a on the right leave
  // a single a. UNION ALL keeps all three.
  if (!op.all) distinct_rows(left);
  return left;
}

ExecResult<Rows> filter_rows(const Filter& op, Rows input, const RunContext& ctx) {
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    auto keep = evaluate_predicate(op.predicate, row, ctx.params);
    // An evaluation error ends the whole filter; it does not count as a false predicate that
    // merely drops the row.
    if (!keep.ok()) return Err(eval_error(std::move(keep).error()));
    if (*keep) out.push_back(std::move(row));
  }
  return out;
}

// Items unwound between two looks at the stop flag.
constexpr std::size_t kRowsBetweenStopChecks = 4096;

ExecResult<Rows> unwind_rows(const Unwind& op, Rows input, const RunContext& ctx) {
  Rows out;
  RowBudget budget(ctx.operator_bytes, "Unwind");
  for (Row& row : input) {
    // Each input row may add a whole list of rows.
    if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
    auto v = evaluate(op.list, row, ctx.params);
    if (!v.ok()) return Err(eval_error(std::move(v).error()));
    // Null behaves like an empty list and gives no rows, while any other value that is not a list
    // fails the query.
    if (v->is_null()) continue;
    if (!v->is(Kind::List)) {
      return Err(ExecError::runtime("UNWIND requires a list; got " + std::string(v->type_name())));
    }
    std::size_t unwound = 0;
    for (RuntimeValue& item : v->as_list()) {
      // A long list is looked at for a stop now and then, not only between
      // input rows.
      if (ctx.work != nullptr && ++unwound % kRowsBetweenStopChecks == 0) ZORBEL_TRY(ctx.work->check_cancelled());
      // Each item needs the full input row, so the row is copied and then charged before it is
      // kept. The budget spans all input rows, not one list.
      Row copy = row;
      copy.insert_or_assign(op.alias, std::move(item));
      ZORBEL_TRY(budget.add_row(copy));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

ExecStatus RowBudget::add(std::size_t bytes) {
  // Comparing with the room left avoids an overflowing sum. With a limit of 100 and 90 used, 10
  // more gives 100 and passes; 11 exceeds the 10 left, so the total is set to 101 and fails. The
  // inner min makes the room 0 once the total is past the limit. The limit must be below the
  // type's largest value, or adding 1 would wrap.
  used_ = bytes > limit_ - std::min(used_, limit_) ? limit_ + 1 : used_ + bytes;
  if (used_ <= limit_) return Ok();
  return Err(ExecError::runtime(std::string(op_) + " would hold more than " + std::to_string(limit_) +
                                " bytes of rows"));
}

ExecStatus WorkBudget::check_cancelled() const {
  // A null flag means the query cannot be cancelled. Only the flag's own value matters here, so a
  // relaxed load is enough.
  if (cancelled_ == nullptr || !cancelled_->load(std::memory_order_relaxed)) return Ok();
  return Err(ExecError::runtime("query cancelled"));
}

ExecStatus WorkBudget::add(uint64_t steps) {
  // Cancellation is looked at first, so a stopped query reports that even if these steps would
  // also break the limit. Nothing lowers this total again: after one overrun it stays past the
  // limit and every later call fails.
  ZORBEL_TRY(check_cancelled());
  used_ = steps > limit_ - std::min(used_, limit_) ? limit_ + 1 : used_ + steps;
  if (used_ <= limit_) return Ok();
  return Err(ExecError::runtime("query would take more than " + std::to_string(limit_) +
                                " steps of expansion; bound the variable-length pattern or narrow its start"));
}

ExecResult<std::vector<Row>> execute_operator(const LogicalPlan& plan, const RunContext& ctx) {
  if (ctx.work != nullptr) {
    // A cancelled query drops each operator's rows as soon as they exist.
    ExecResult<std::vector<Row>> rows = dispatch(plan, ctx);
    // Only a successful result is replaced by the cancellation error; an operator that failed
    // keeps its own.
    if (rows.ok()) ZORBEL_TRY(ctx.work->check_cancelled());
    return rows;
  }
  // A context without a budget gets one that lives for this call. The copied context points at it,
  // so the operators below find it set and count into the same total.
  WorkBudget work;
  RunContext counted = ctx;
  counted.work = &work;
  return dispatch(plan, counted);
}

ExecResult<std::vector<Row>> execute_operator(const LogicalPlan& plan, const Snapshot& snapshot,
                                              const Params& params, const Row* outer,
                                              const VariableSet& referenced) {
  WorkBudget work;
  // The fields not set here keep their defaults: depth starts at 0, and with no property reads
  // given every property counts as read.
  RunContext ctx{snapshot, params, outer, referenced};
  ctx.work = &work;
  return dispatch(plan, ctx);
}

ExecResult<std::vector<Row>> execute_rows(const LogicalPlan& plan, const Snapshot& snapshot,
                                          const Params& params, const Row* outer) {
  // The context holds this set by reference, so it must be filled before the run and outlive it.
  VariableSet referenced;
  referenced_variables(plan, referenced);
  return execute_operator(plan, snapshot, params, outer, referenced);
}

ExecResult<std::vector<Row>> execute_limited(const LogicalPlan& plan, const RunContext& ctx, uint64_t bound) {
  // Unlike execute_operator, this makes no work budget when the context lacks one; its callers
  // here pass on the context of a run that already has it.
  return dispatch(plan, ctx, bound);
}

ExecStatus check_plan_depth(std::size_t depth) {
  // The depth counts the operators above, so 999 still runs and 1000 fails.
  if (depth < kMaxPlanDepth) return Ok();
  return Err(ExecError::runtime("plan nests deeper than " + std::to_string(kMaxPlanDepth) + " operators"));
}

const std::vector<std::string>* properties_read(const RunContext& ctx, const std::string& variable) {
  if (ctx.property_reads == nullptr) return nullptr;
  // No expression of the plan names the variable: none of its properties
  // is read.
  static const std::vector<std::string> kNone;
  // Null and an empty list mean opposite things to the caller: null stands for all properties, an
  // empty list for none. The list is static so that the returned pointer stays valid after the
  // call.
  if (ctx.referenced.count(variable) == 0) return &kNone;
  auto it = ctx.property_reads->find(variable);
  return it == ctx.property_reads->end() ? nullptr : &it->second;
}

bool edge_properties_flag(const plan::Expand& op, const RunContext& ctx) {
  const auto referenced = [&](const std::optional<std::string>& name) {
    // An edge or path without a name cannot be read by any expression, so it never asks for
    // properties.
    return name && ctx.referenced.count(*name) > 0;
  };
  return referenced(op.edge_variable) || referenced(op.path_variable);
}

}  // namespace zorbel::walker
