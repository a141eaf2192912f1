/*
 * Computes an aggregate without keys over the output of a grouped aggregate, such as a sum of
 * group counts, from columns with one value per group instead of from rows. fold_shape checks that
 * the plan allows this and notes which inner output each outer aggregate reads; fold_groups then
 * makes the single result row. Both return an empty optional where the shortcut does not apply.
 * Sources are matched to outer aggregates by position, so fold_groups needs the shape made from
 * the same outer plan.
 */
#include "query/exec/factor/fold.h"

#include "query/exec/row/aggregate.h"

namespace zorbel::walker {

namespace {

using plan::AggregateKind;

const std::string* variable_name(const Expr& e) {
  const auto* v = e.as<expr::Variable>();
  return v ? &v->name.name : nullptr;
}

bool inner_outputs(const plan::Aggregate& inner, const std::string& name) {
  for (const plan::NamedExpr& k : inner.keys) {
    if (k.alias == name) return true;
  }
  for (const plan::AggregateItem& a : inner.aggregates) {
    if (a.alias == name) return true;
  }
  return false;
}

}  // namespace

std::optional<FoldShape> fold_shape(const plan::Aggregate& outer) {
  // Outer keys would split the groups into several result rows, while the fold makes just one.
  if (!outer.keys.empty()) return std::nullopt;
  const plan::LogicalPlan* below = &*outer.input;
  // Outer name -> inner output name.
  std::map<std::string, std::string> renamed;
  const plan::Project* project = nullptr;
  if (below->kind() == plan::PlanKind::Project) {
    project = below->as<plan::Project>();
    // A distinct projection can merge equal rows, which would change what the outer aggregates
    // count and add up.
    if (project->distinct || !project->fresh_row) return std::nullopt;
    below = &*project->input;
  }
  if (below->kind() != plan::PlanKind::Aggregate) return std::nullopt;
  FoldShape shape;
  shape.inner = below->as<plan::Aggregate>();
  if (shape.inner->keys.empty()) return std::nullopt;
  if (project) {
    for (const plan::NamedExpr& item : project->items) {
      const std::string* name = variable_name(item.expr);
      // Each item must pass an inner output through unchanged, as a computed value has no column
      // to read. One computed item rejects the plan, even if no outer aggregate uses it.
      if (!name || !inner_outputs(*shape.inner, *name)) return std::nullopt;
      renamed[item.alias] = *name;
    }
  }
  for (const plan::AggregateItem& a : outer.aggregates) {
    const plan::AggregateFunction& f = a.function;
    // The fold takes the value of every group, repeated or not, so it cannot serve a distinct
    // aggregate.
    if (f.distinct) return std::nullopt;
    if (f.kind != AggregateKind::Count && f.kind != AggregateKind::Sum && f.kind != AggregateKind::Min &&
        f.kind != AggregateKind::Max) {
      return std::nullopt;
    }
    if (!f.argument) {
      if (f.kind != AggregateKind::Count) return std::nullopt;
      // An empty source stands for a count without an argument and keeps the list in step with the
      // outer aggregates.
      shape.sources.emplace_back();
      continue;
    }
    const std::string* name = variable_name(*f.argument);
    if (!name) return std::nullopt;
    if (project) {
      auto it = renamed.find(*name);
      if (it == renamed.end()) return std::nullopt;
      // If the inner output n is projected as c, an outer sum over c gets the source n.
      shape.sources.push_back(it->second);
    } else {
      if (!inner_outputs(*shape.inner, *name)) return std::nullopt;
      shape.sources.push_back(*name);
    }
  }
  return shape;
}

ExecResult<std::optional<Row>> fold_groups(const plan::Aggregate& outer, const FoldShape& shape,
                                           const GroupColumns& columns, const Params& params) {
  Row row;
  for (std::size_t i = 0; i < outer.aggregates.size(); ++i) {
    const plan::AggregateItem& a = outer.aggregates[i];
    // Without groups there are no values to fold, so aggregate_group supplies the result for an
    // empty input.
    if (columns.groups == 0) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group({}, a, params));
      row.insert_or_assign(a.alias, std::move(v));
      continue;
    }
    const std::string& source = shape.sources[i];
    if (source.empty()) {
      row.insert_or_assign(a.alias, RuntimeValue::integer(static_cast<int64_t>(columns.groups)));
      continue;
    }
    const AggregateKind kind = a.function.kind;
    auto ints = columns.integers.find(source);
    if (ints == columns.integers.end()) {
      auto nulls = columns.nulls.find(source);
      // A column known just by its number of nulls is enough for a count: 10 groups with 3 nulls
      // give 7. Other kinds need the values themselves.
      if (kind != AggregateKind::Count || nulls == columns.nulls.end()) return std::optional<Row>();
      row.insert_or_assign(a.alias, RuntimeValue::integer(static_cast<int64_t>(columns.groups - nulls->second)));
      continue;
    }
    uint64_t present = 0;
    // The wide total lets a sum pass beyond 64 bits midway and come back, as INT64_MAX + 1 - 1
    // does.
    __int128 sum = 0;
    std::optional<int64_t> best;
    for (const std::optional<int64_t>& v : ints->second) {
      if (!v) continue;
      ++present;
      sum += *v;
      // The first value present always becomes the best, so no starting bound is needed. Count and
      // Sum also pass through here but ignore the outcome.
      if (!best || (kind == AggregateKind::Min ? *v < *best : *v > *best)) best = *v;
    }
    RuntimeValue v;
    switch (kind) {
      case AggregateKind::Count: v = RuntimeValue::integer(static_cast<int64_t>(present)); break;
      case AggregateKind::Sum:
        if (present == 0) break;
        // The exact total; one beyond 64 bits fails on the general path.
        if (sum < INT64_MIN || sum > INT64_MAX) return std::optional<Row>();
        v = RuntimeValue::integer(static_cast<int64_t>(sum));
        break;
      default:
        if (best) v = RuntimeValue::integer(*best);
        break;
    }
    row.insert_or_assign(a.alias, std::move(v));
  }
  return std::optional<Row>(std::move(row));
}

}  // namespace zorbel::walker
