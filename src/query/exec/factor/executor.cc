/*
 * Evaluates a read-only logical plan against a snapshot and gives a factorised result: a list of
 * factors, where each non-root factor names a parent by index, and a list of leaves, one per row.
 * A row is the bindings met on the way from its leaf up to the root. Each operator first runs its
 * inputs through run(), one depth level further down, then narrows the leaves, appends child
 * factors, or flattens to plain rows and hands them to the row functions. Parents are list
 * positions, so factors are appended and never reordered while a result is being extended. Budgets
 * are charged before the lists grow, and the first error ends the run.
 */
#include "query/exec/factor/executor.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "query/exec/row/aggregate.h"
#include "query/exec/values/compare.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/factor/walks.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/join_key.h"
#include "query/exec/row/order.h"
#include "query/exec/row/project.h"
#include "query/exec/values/value_key.h"

namespace zorbel::walker {

// Takes the size the list would have, so a list of exactly max_factors_ still passes.
ExecStatus FactorBudget::check_count(std::size_t list_size) const {
  if (list_size <= max_factors_) return Ok();
  return Err(ExecError::runtime(std::string(op_) + " would hold more than " + std::to_string(max_factors_) +
                                " factors"));
}

// `list_size` is the size before the append. With a limit of 3 and 3 factors held, 4 is checked
// and refused. The count is tested first, so a factor refused for it charges no bytes.
ExecStatus FactorBudget::add_factor(const Factor& factor, std::size_t list_size) {
  ZORBEL_TRY(check_count(list_size + 1));
  return bytes_.add(approx_factor_bytes(factor));
}

// Charges the leaf list, one 32-bit index per row.
ExecStatus FactorBudget::add_rows(std::size_t count) {
  const std::size_t per = sizeof(uint32_t);
  // When the product would wrap round to a small number, the largest size is charged instead, so a
  // huge count cannot pass as a cheap one.
  if (count > std::numeric_limits<std::size_t>::max() / per) return bytes_.add(std::numeric_limits<std::size_t>::max());
  return bytes_.add(count * per);
}

namespace {

using namespace plan;
using Rows = std::vector<Row>;
using Result = FactorisedResult;

ExecError eval_error(EvalError e) { return ExecError(std::move(e)); }
ExecError storage_error(StorageError e) { return ExecError(std::move(e)); }

// The names `e` reads; operators build their partial rows from these, so other bindings are not
// copied.
VariableSet expr_vars(const Expr& e) {
  VariableSet out;
  expression_variables(e, out);
  return out;
}

// The rows of every leaf holding only `names`.
Rows partial_rows(const Result& r, const VariableSet& names) {
  Rows out;
  // One row per leaf in leaf order, even when `names` is empty: the number of rows carries meaning
  // of its own.
  out.reserve(r.leaves.size());
  for (uint32_t leaf : r.leaves) out.push_back(factor_partial_row(r.factors, leaf, names));
  return out;
}

// Appends a factor with `bindings` below `parent` and names it as a row.
ExecStatus append_row(Result& out, std::vector<FactorBinding> bindings, uint32_t parent, FactorBudget& budget,
                      std::vector<uint32_t>& leaves) {
  // `parent` must be the index of a factor already in `out`.
  Factor f{std::move(bindings), parent};
  // Both charges come before either list changes, so a refusal leaves `out` and `leaves` as they
  // were.
  ZORBEL_TRY(budget.add_factor(f, out.factors.size()));
  ZORBEL_TRY(budget.add_rows(1));
  // The new factor's index is the list size before the push, so it has to be read first.
  leaves.push_back(static_cast<uint32_t>(out.factors.size()));
  out.factors.push_back(std::move(f));
  return Ok();
}

// One Executor serves one plan node. It keeps only a reference to its context, which must outlive
// it; the operator methods keep their state in locals.
class Executor {
 public:
  explicit Executor(const FactorContext& ctx) : ctx_(ctx) {}

  ExecResult<Result> run(const LogicalPlan& plan) {
    ZORBEL_TRY(check_plan_depth(ctx_.run.depth));
    // The context is copied, so depth counts along one path of the tree and not over all nodes. If
    // the root is checked at depth 0, both inputs of a join there are checked at 1. The copy lives
    // until dispatch() returns, as the new Executor refers to it.
    FactorContext child = ctx_;
    child.run.depth = ctx_.run.depth + 1;
    return Executor(child).dispatch(plan);
  }

 private:
  const RunContext& rc() const { return ctx_.run; }
  FactorBudget budget(std::string_view op) const { return FactorBudget(rc().operator_bytes, ctx_.max_factors, op); }
  // Operators whose output the row executor does not bound (scans and
  // lookups: at most one row per stored node or input row) only count
  // factors.
  FactorBudget count_only(std::string_view op) const {
    // The byte limit is the largest size there is, which leaves the factor count as the working
    // limit.
    return FactorBudget(std::numeric_limits<std::size_t>::max(), ctx_.max_factors, op);
  }

  ExecResult<Result> input(const LogicalPlan& plan) { return run(plan); }

  ExecResult<Result> dispatch(const LogicalPlan& plan) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a newly added PlanKind.
    switch (plan.kind()) {
      case PlanKind::NodeScan: return node_scan(*plan.as<NodeScan>());
      case PlanKind::NodeById: return node_by_id(*plan.as<NodeById>());
      case PlanKind::NodeByPropertyValue: return node_by_property(*plan.as<NodeByPropertyValue>());
      case PlanKind::Expand: {
        const Expand& op = *plan.as<Expand>();
        ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
        return execute_expand_factor(op, std::move(in), ctx_);
      }
      case PlanKind::Filter: return filter(*plan.as<Filter>());
      case PlanKind::Project: return project(*plan.as<Project>());
      case PlanKind::Aggregate: return aggregate(*plan.as<Aggregate>());
      case PlanKind::TopN: return top_n(*plan.as<TopN>());
      case PlanKind::Distinct: {
        ZORBEL_ASSIGN_OR_RETURN(Result in, input(*plan.as<Distinct>()->input));
        // Rows are compared whole, across all the factors of their chains, so they are flattened
        // first.
        Rows rows = Result::rows(in);
        distinct_rows(rows);
        return Result::from_rows(std::move(rows));
      }
      case PlanKind::Union: return union_of(*plan.as<Union>());
      case PlanKind::Unwind: return over_rows(*plan.as<Unwind>(), unwind_rows);
      case PlanKind::Empty: return Result::unit();
      case PlanKind::CrossProduct: return cross(*plan.as<CrossProduct>());
      case PlanKind::HashJoin: return hash_join(*plan.as<HashJoin>());
      case PlanKind::HashSemiJoin: return hash_semi_join(*plan.as<HashSemiJoin>());
      case PlanKind::Argument: {
        ZORBEL_ASSIGN_OR_RETURN(Rows rows, argument_rows(*plan.as<Argument>(), rc()));
        return Result::from_rows(std::move(rows));
      }
      case PlanKind::SemiApply: return over_rows(*plan.as<SemiApply>(), semi_apply_rows);
      case PlanKind::PatternList: return over_rows(*plan.as<PatternList>(), pattern_list_rows);
      case PlanKind::OptionalApply: return over_rows(*plan.as<OptionalApply>(), optional_apply_rows);
      // Refused before any input is run, so no reading is done for a plan that this executor
      // cannot finish.
      case PlanKind::Create:
      case PlanKind::Merge:
      case PlanKind::Set:
      case PlanKind::Remove:
      case PlanKind::Delete:
        return Err(ExecError::runtime("write operators require execute_write(plan, &mut WriterSession, params)"));
      case PlanKind::MultiwayJoin: return multiway_join(*plan.as<MultiwayJoin>());
      case PlanKind::EdgeTypeCount: {
        // A leaf of one row: the row executor's count.
        ZORBEL_ASSIGN_OR_RETURN(Rows rows, execute_operator(plan, rc()));
        return Result::from_rows(std::move(rows));
      }
    }
    // Reached only by a kind that no case lists.
    return Err(ExecError::runtime("unknown plan operator"));
  }

  ExecResult<Result> node_scan(const NodeScan& op) {
    // The unit result supplies factor 0, the root that every scanned node hangs below. Its own
    // leaf is cleared, or the scan would return a row that stands for no node.
    Result out = Result::unit();
    out.leaves.clear();
    FactorBudget b = count_only("NodeScan");
    // Made once and shared by every factor of the scan, instead of a string per node.
    const SharedName alias = shared_name(op.alias);
    // Labels are scanned one after another with no check for repeats, so an id stored under two
    // labels gives two leaves.
    for (const std::string& label : graph_reads::label_or_all(rc().snapshot, op.label)) {
      auto nodes = graph_reads::scan_label(rc().snapshot, label, op.predicates, op.fetch);
      if (!nodes.ok()) return Err(storage_error(std::move(nodes).error()));
      for (NodeView& n : nodes.value()) {
        std::vector<FactorBinding> bindings;
        bindings.push_back(FactorBinding{alias, RuntimeValue::node(property_entries(std::move(n)))});
        std::vector<uint32_t>& leaves = out.leaves;
        ZORBEL_TRY(append_row(out, std::move(bindings), 0, b, leaves));
      }
    }
    return out;
  }

  // NodeById and NodeByPropertyValue: per leaf, a looked-up node below it.
  template <typename Op, typename Lookup>
  ExecResult<Result> node_lookup(const Op& op, const Expr& e, std::string_view name, Lookup lookup) {
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    const VariableSet vars = expr_vars(e);
    const SharedName alias = shared_name(op.alias);
    FactorBudget b = count_only(name);
    // A separate list, because the loop below walks in.leaves and appending to that would
    // invalidate it. The factors can go straight into `in`, since the loop holds indexes and no
    // references into them.
    std::vector<uint32_t> leaves;
    leaves.reserve(in.leaves.size());
    for (uint32_t leaf : in.leaves) {
      Row row = factor_partial_row(in.factors, leaf, vars);
      auto v = evaluate(e, row, rc().params);
      if (!v.ok()) return Err(eval_error(std::move(v).error()));
      ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> found, lookup(*v));
      for (NodeView& node : found) {
        std::vector<FactorBinding> bindings;
        bindings.push_back(FactorBinding{alias, RuntimeValue::node(property_entries(std::move(node)))});
        ZORBEL_TRY(append_row(in, std::move(bindings), leaf, b, leaves));
      }
    }
    // Leaves that found nothing drop out here, while their factors stay in the list unused. With
    // factors 0 to 2 and leaves 1 and 2, if leaf 1 finds no node and leaf 2 finds two, the new
    // leaves are 3 and 4, both with parent 2.
    in.leaves = std::move(leaves);
    return in;
  }

  ExecResult<Result> node_by_id(const NodeById& op) {
    return node_lookup(op, op.id, "NodeById", [&](const RuntimeValue& v) -> ExecResult<std::vector<NodeView>> {
      // A value that is no valid id fails the query with an evaluation error placed at the id
      // expression; it does not count as a lookup without a match.
      auto id = node_id_from_value(v, op.id.span);
      if (!id.ok()) return Err(eval_error(std::move(id).error()));
      auto found = graph_reads::lookup_node_labels(rc().snapshot, op.label, *id);
      if (!found.ok()) return Err(storage_error(std::move(found).error()));
      return std::move(found).value();
    });
  }

  ExecResult<Result> node_by_property(const NodeByPropertyValue& op) {
    return node_lookup(op, op.value, "NodeByPropertyValue",
                       [&](const RuntimeValue& v) -> ExecResult<std::vector<NodeView>> {
                         auto found = graph_reads::lookup_node_by_property(rc().snapshot, op.label, op.property, v);
                         if (!found.ok()) return Err(storage_error(std::move(found).error()));
                         // The lookup gives at most one node; it is wrapped in a list so that
                         // node_lookup() treats it like the lookup by id.
                         std::vector<NodeView> out;
                         if (found.value()) out.push_back(std::move(*found.value()));
                         return out;
                       });
  }

  ExecResult<Result> filter(const Filter& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    const VariableSet vars = expr_vars(op.predicate);
    // Only the leaf list shrinks. The factors stay where they are, so parent indexes remain valid
    // and the kept rows keep their order.
    std::vector<uint32_t> kept;
    kept.reserve(in.leaves.size());
    for (uint32_t leaf : in.leaves) {
      Row row = factor_partial_row(in.factors, leaf, vars);
      auto keep = evaluate_predicate(op.predicate, row, rc().params);
      if (!keep.ok()) return Err(eval_error(std::move(keep).error()));
      if (*keep) kept.push_back(leaf);
    }
    in.leaves = std::move(kept);
    return in;
  }

  // A projection that only renames bindings: each value is copied once,
  // straight from the chain, or moved when the input is flat (every row its
  // own factor below the root) and no name is read twice. Nothing when a
  // name is unbound somewhere (the general path then reports it).
  static std::optional<Rows> rename_rows(const Project& op, Result& in) {
    std::vector<const std::string*> names;
    for (const NamedExpr& item : op.items) {
      const auto* v = item.expr.as<expr::Variable>();
      if (!v) return std::nullopt;
      names.push_back(&v->name.name);
    }
    // With a AS x, a AS y the first move would leave nothing for y, so a repeated name forces
    // copying.
    bool movable = true;
    for (size_t i = 0; i < names.size() && movable; ++i) {
      for (size_t j = i + 1; j < names.size(); ++j) movable = movable && *names[i] != *names[j];
    }
    std::vector<bool> seen(in.factors.size(), false);
    for (uint32_t leaf : in.leaves) {
      if (!movable) break;
      // A binding may be moved only if no other row reads it. That holds when the leaf hangs
      // directly below the root, so no inner factor is shared, and appears once in the list. A
      // leaf that is itself the root has no parent and is copied.
      movable = in.factors[leaf].parent == 0u && !seen[leaf];
      seen[leaf] = true;
    }
    // Every name is looked up in every row before the first value is moved. Giving up halfway
    // through the moves would hand the general path an input with values already taken out.
    for (uint32_t leaf : in.leaves) {
      for (const std::string* name : names) {
        if (!find_on_chain(in.factors, leaf, *name)) return std::nullopt;
      }
    }
    Rows out;
    out.reserve(in.leaves.size());
    for (uint32_t leaf : in.leaves) {
      Row row;
      for (size_t i = 0; i < names.size(); ++i) {
        if (movable) {
          for (FactorBinding& b : in.factors[leaf].bindings) {
            if (*b.name == *names[i]) {
              // Stops at the first binding of that name, whose value is now gone.
              row.insert_or_assign(op.items[i].alias, std::move(b.value));
              break;
            }
          }
        } else {
          row.insert_or_assign(op.items[i].alias, *find_on_chain(in.factors, leaf, *names[i]));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  ExecResult<Result> project(const Project& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    // The shortcut needs a fresh row, because its rows hold the item aliases and nothing else.
    if (op.fresh_row) {
      if (std::optional<Rows> renamed = rename_rows(op, in)) {
        in = Result();
        if (op.distinct) distinct_rows_keep_order(*renamed);
        return Result::from_rows(std::move(*renamed));
      }
    }
    Rows rows;
    // A fresh row needs only the variables that the items read; otherwise project_rows() is given
    // the whole input row.
    if (op.fresh_row) {
      VariableSet vars;
      for (const NamedExpr& item : op.items) expression_variables(item.expr, vars);
      rows = partial_rows(in, vars);
    } else {
      rows = Result::rows(in);
    }
    in = Result();
    // The factors were released just above, so they do not take up memory alongside both the input
    // rows and the output.
    ZORBEL_ASSIGN_OR_RETURN(Rows out, project_rows(rows, op.items, op.fresh_row, rc().params));
    if (op.distinct) distinct_rows_keep_order(out);
    return Result::from_rows(std::move(out));
  }

  // Also true for an aggregate with neither keys nor functions, for which counted() gives one row
  // without columns.
  static bool only_count_star(const Aggregate& op) {
    if (!op.keys.empty()) return false;
    for (const AggregateItem& a : op.aggregates) {
      if (a.function.kind != AggregateKind::Count || a.function.argument) return false;
    }
    return true;
  }

  // The one row of count(*) aggregates over `rows` rows.
  static Result counted(const Aggregate& op, uint64_t rows) {
    // A count beyond the largest signed 64-bit integer is held at that value, where a plain cast
    // would turn it negative.
    const auto n = static_cast<int64_t>(std::min<uint64_t>(rows, std::numeric_limits<int64_t>::max()));
    Row row;
    for (const AggregateItem& a : op.aggregates) row.insert_or_assign(a.alias, RuntimeValue::integer(n));
    Rows out;
    out.push_back(std::move(row));
    return Result::from_rows(std::move(out));
  }

  // Tries the ways that avoid building rows first: counting a multiway join, then
  // aggregate_walks(), then counting leaves. Grouping in aggregate_factor() is the general case.
  ExecResult<Result> aggregate(const Aggregate& op) {
    if (only_count_star(op)) {
      if (const MultiwayJoin* join = op.input->as<MultiwayJoin>()) {
        // The join's rows are counted without being bound.
        ZORBEL_TRY(multiway_runnable(*join));
        // The checks just above are needed here too, since this path does not pass through
        // multiway_join().
        FactorBudget b = budget("MultiwayJoin");
        ZORBEL_ASSIGN_OR_RETURN(uint64_t rows, count_multiway_join_rows(*join, rc().snapshot, b, rc().property_reads));
        return counted(op, rows);
      }
    }
    // The callback lets aggregate_walks() run subplans through this Executor, with the same depth
    // and work accounting. An empty result means it did not answer, and the input is then run in
    // the ordinary way.
    ZORBEL_ASSIGN_OR_RETURN(std::optional<Result> walks,
                            aggregate_walks(op, ctx_, [this](const LogicalPlan& p) { return input(p); }));
    if (walks) return std::move(*walks);
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    // Every row counts; none needs to be built.
    if (only_count_star(op)) return counted(op, in.leaves.size());
    return aggregate_factor(op, in, rc().params);
  }

  ExecResult<Result> top_n(const TopN& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    // Without sort keys the leaf order is the row order, so skip and limit just cut a range out of
    // the list.
    if (op.keys.empty()) {
      // Skipping all rows or more gives none: with 3 leaves, a skip of 3 already ends here.
      if (op.skip >= in.leaves.size()) return Result::from_rows({});
      return Result::from_rows(Result::leaf_range_rows(in, op.skip, op.limit));
    }
    VariableSet vars;
    for (const SortKey& k : op.keys) expression_variables(k.expr, vars);
    // Only the sort keys and the leaf index are held per row while sorting; the other bindings
    // stay in the factors until the wanted range is known.
    std::vector<SortEntry> entries;
    entries.reserve(in.leaves.size());
    for (uint32_t leaf : in.leaves) {
      Row row = factor_partial_row(in.factors, leaf, vars);
      SortEntry entry;
      entry.leaf = leaf;
      entry.keys.reserve(op.keys.size());
      for (const SortKey& k : op.keys) {
        auto v = evaluate(k.expr, row, rc().params);
        if (!v.ok()) return Err(eval_error(std::move(v).error()));
        entry.keys.push_back(std::move(v).value());
      }
      entries.push_back(std::move(entry));
    }
    sort_keyed_leaves(entries, op.keys);
    if (op.skip >= entries.size()) return Result::from_rows({});
    return Result::from_rows(Result::sorted_leaf_rows(std::move(entries), in.factors, op.skip, op.limit));
  }

  ExecResult<Result> union_of(const Union& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result left, input(*op.left));
    // The left side is flattened and its factors released before the right side runs, so the
    // factors of both are not held at once.
    Rows rows = Result::rows(left);
    left = Result();
    ZORBEL_ASSIGN_OR_RETURN(Result right, input(*op.right));
    return Result::from_rows(union_rows(op, std::move(rows), Result::rows(right)));
  }

  ExecResult<Result> cross(const CrossProduct& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result left, input(*op.left));
    ZORBEL_ASSIGN_OR_RETURN(Result right, input(*op.right));
    // With one side empty there are no pairs to pay for, so the estimates are skipped.
    if (left.leaves.empty() || right.leaves.empty()) return Result::cross(std::move(left), std::move(right));
    // Each right row is copied below every left leaf; the estimate is taken
    // before anything is built.
    double right_bytes = 0;
    // The cost of one copy of the right side: for each of its rows the values, a factor and a leaf
    // index.
    for (uint32_t r : right.leaves) {
      right_bytes += static_cast<double>(approx_row_bytes(factor_row(right.factors, r)) + sizeof(Factor) +
                                         sizeof(uint32_t));
    }
    // Worked out in floating point because the integer product could wrap. A right side of 600
    // bytes below 1000 left leaves is estimated at 600000 bytes.
    const double total = right_bytes * static_cast<double>(left.leaves.size());
    if (total > static_cast<double>(rc().operator_bytes)) {
      return Err(ExecError::runtime("CrossProduct would hold more than " + std::to_string(rc().operator_bytes) +
                                    " bytes of rows"));
    }
    // The left factors stay and each pair adds one. With 11 left factors, 10 left leaves and 20
    // right leaves that is 11 + 200 = 211.
    const double count = static_cast<double>(left.factors.size()) +
                         static_cast<double>(left.leaves.size()) * static_cast<double>(right.leaves.size());
    if (count > static_cast<double>(ctx_.max_factors)) {
      return Err(ExecError::runtime("CrossProduct would hold more than " + std::to_string(ctx_.max_factors) +
                                    " factors"));
    }
    return Result::cross(std::move(left), std::move(right));
  }

  // Builds a table from the left input and probes it with the right. The output grows out of the
  // right result: each match becomes a factor below the probing leaf that holds the left row's
  // bindings, so the right row is stored once however many partners it has.
  ExecResult<Result> hash_join(const HashJoin& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result left, input(*op.left));
    // The table refers to these rows by index, so `build` must stay unchanged for as long as the
    // table is used.
    Rows build = Result::rows(left);
    left = Result();
    ZORBEL_ASSIGN_OR_RETURN(JoinTable table, build_join_table(op.keys, build, rc().params, false));
    // The names of the build rows, shared by every factor made from them.
    std::unordered_map<std::string, SharedName> names;
    auto name_of = [&](const std::string& n) {
      auto [it, inserted] = names.try_emplace(n);
      if (inserted) it->second = shared_name(n);
      return it->second;
    };
    ZORBEL_ASSIGN_OR_RETURN(Result right, input(*op.right));
    FactorBudget b = budget("HashJoin");
    std::vector<uint32_t> leaves;
    // The old leaves are taken out so they can be walked while new factors are appended; the
    // matches replace them at the end.
    const std::vector<uint32_t> probe_leaves = std::move(right.leaves);
    for (uint32_t leaf : probe_leaves) {
      Row probe = factor_row(right.factors, leaf);
      ZORBEL_ASSIGN_OR_RETURN(std::optional<JoinEntry> key, join_key(op.keys, false, probe, rc().params));
      // A probe row that yields no key joins nothing and disappears from the output.
      if (!key) continue;
      auto it = table.find(key->key);
      if (it == table.end()) continue;
      const JoinBucket& bucket = it->second;
      for (size_t k = 0; k < bucket.rows.size(); ++k) {
        // Landing in the same bucket is not enough; the key values themselves must be equal.
        if (!keys_equal(bucket.values[k], key->values)) continue;
        const size_t i = bucket.rows[k];
        std::vector<FactorBinding> bindings;
        for (const auto& [name, value] : build[i]) {
          if (probe.count(name)) continue;  // the probe side's value wins
          bindings.push_back(FactorBinding{name_of(name), value});
        }
        Factor f{std::move(bindings), leaf};
        // The residual may read both sides, so it sees the merged row. It is tested before the
        // budget is charged, so a rejected pair costs no factor.
        if (op.residual) {
          Row joined = merge_rows(build[i], probe);
          auto keep = evaluate_predicate(*op.residual, joined, rc().params);
          if (!keep.ok()) return Err(eval_error(std::move(keep).error()));
          if (!*keep) continue;
        }
        ZORBEL_TRY(b.add_factor(f, right.factors.size()));
        ZORBEL_TRY(b.add_rows(1));
        // Each match is a leaf of its own: a probe row with three partners gives three leaves with
        // the same parent.
        leaves.push_back(static_cast<uint32_t>(right.factors.size()));
        right.factors.push_back(std::move(f));
      }
    }
    right.leaves = std::move(leaves);
    return right;
  }

  // Here the right side is the one built, the reverse of hash_join(), because the output consists
  // of left rows. They gain no bindings, so the left factors are reused and only the leaves are
  // filtered.
  ExecResult<Result> hash_semi_join(const HashSemiJoin& op) {
    ZORBEL_ASSIGN_OR_RETURN(Result right, input(*op.right));
    Rows build = Result::rows(right);
    right = Result();
    // Without a residual one build row per key value answers every probe.
    ZORBEL_ASSIGN_OR_RETURN(JoinTable table, build_join_table(op.keys, build, rc().params, !op.residual));
    ZORBEL_ASSIGN_OR_RETURN(Result left, input(*op.left));
    std::vector<uint32_t> kept;
    kept.reserve(left.leaves.size());
    for (uint32_t leaf : left.leaves) {
      ZORBEL_ASSIGN_OR_RETURN(bool matched,
                              semi_join_matches(op, table, build, factor_row(left.factors, leaf), rc().params));
      // Keeps matched leaves for a semi join and unmatched ones for an anti join. A leaf is kept
      // at most once, however many partners it has.
      if (matched != op.anti) kept.push_back(leaf);
    }
    left.leaves = std::move(kept);
    return left;
  }

  // Runs the input of `op`, then the row executor's `rows` over its rows.
  template <typename Op, typename Then>
  ExecResult<Result> over_rows(const Op& op, Then&& rows) {
    ZORBEL_ASSIGN_OR_RETURN(Result in, input(*op.input));
    Rows input_rows = Result::rows(in);
    in = Result();
    // rc() carries the depth already raised for this node, along with the shared work budget, for
    // whatever the row function runs.
    ZORBEL_ASSIGN_OR_RETURN(Rows out, rows(op, std::move(input_rows), rc()));
    return Result::from_rows(std::move(out));
  }

  // Shared by multiway_join() and the count shortcut in aggregate(), so both refuse the same
  // plans.
  ExecStatus multiway_runnable(const MultiwayJoin& op) const {
    if (!op.factorize_required) return Err(ExecError::runtime("MultiwayJoin v0 requires factorize_required=true"));
    // An outer row means that this plan runs for a row of an enclosing one.
    if (rc().outer) {
      return Err(ExecError::runtime(
          "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees "
          "referenced from Argument"));
    }
    return Ok();
  }

  ExecResult<Result> multiway_join(const MultiwayJoin& op) {
    ZORBEL_TRY(multiway_runnable(op));
    FactorBudget b = budget("MultiwayJoin");
    return execute_multiway_join_factor(op, rc().snapshot, b, rc().property_reads);
  }

  const FactorContext& ctx_;
};

}  // namespace

ExecResult<FactorisedResult> execute_factor(const LogicalPlan& plan, const FactorContext& ctx) {
  // A work budget already in the context belongs to an enclosing run; it is kept so that nested
  // plans draw on the same total.
  if (ctx.run.work != nullptr) return Executor(ctx).run(plan);
  // The walks of the whole query count against one budget, as in the row
  // executor.
  WorkBudget work;
  // The caller's context is const and stays untouched; the copy points at the local budget, which
  // lasts until run() returns.
  FactorContext counted = ctx;
  counted.run.work = &work;
  return Executor(counted).run(plan);
}

ExecResult<FactorisedResult> execute_factor(const LogicalPlan& plan, const Row* outer, const Snapshot& snapshot,
                                            const Params& params, const VariableSet& referenced) {
  // For callers without a context of their own: it applies the default factor limit and otherwise
  // goes through the overload above.
  FactorContext ctx{RunContext{snapshot, params, outer, referenced}, kMaxFactors};
  return execute_factor(plan, ctx);
}

}  // namespace zorbel::walker
