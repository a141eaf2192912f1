// Grouping with aggregates over a factorised input. The grouping keys of a
// row depend only on the factors that bind the keys' variables, so they are
// evaluated once per distinct tuple of those factors; each group then holds
// rows of only the variables its aggregates read.
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "query/exec/row/aggregate.h"
#include "query/exec/eval/expr.h"
#include "query/exec/factor/executor.h"

namespace zorbel::walker {

namespace {

struct TupleHash {
  size_t operator()(const std::vector<uint32_t>& t) const {
    size_t h = 0;
    for (uint32_t x : t) h = h * 1000003u ^ x;
    return h;
  }
};

constexpr uint32_t kUnbound = std::numeric_limits<uint32_t>::max();

// For each name, the factor nearest `leaf` that binds it (kUnbound: none).
void binding_factors(const FactorList& factors, uint32_t leaf, const std::vector<std::string>& names,
                     std::vector<uint32_t>& out) {
  out.assign(names.size(), kUnbound);
  size_t missing = names.size();
  std::optional<uint32_t> at = leaf;
  while (at && missing > 0) {
    const Factor& f = factors[*at];
    for (const FactorBinding& b : f.bindings) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (out[i] == kUnbound && names[i] == *b.name) {
          out[i] = *at;
          --missing;
        }
      }
    }
    at = f.parent;
  }
}

struct Group {
  std::vector<RuntimeValue> values;
  std::vector<Row> rows;
  // Per aggregate counted by bindings alone, the non-null bindings, and
  // whether a row left the name unbound.
  std::vector<int64_t> counts;
  std::vector<bool> unbound;
};

// The variable of count(v), when that is what `item` is.
const std::string* counted_variable(const plan::AggregateItem& item) {
  const plan::AggregateFunction& f = item.function;
  if (f.kind != plan::AggregateKind::Count || f.distinct || !f.argument) return nullptr;
  const auto* v = f.argument->as<expr::Variable>();
  return v ? &v->name.name : nullptr;
}

}  // namespace

ExecResult<FactorisedResult> aggregate_factor(const plan::Aggregate& op, const FactorisedResult& in,
                                              const Params& params) {
  VariableSet key_set, arg_set;
  for (const plan::NamedExpr& k : op.keys) expression_variables(k.expr, key_set);
  // count(v) needs only whether v is bound to a non-null value: v is not
  // copied into the group's rows for it.
  std::vector<const std::string*> counted(op.aggregates.size(), nullptr);
  for (size_t i = 0; i < op.aggregates.size(); ++i) {
    const plan::AggregateItem& a = op.aggregates[i];
    counted[i] = counted_variable(a);
    if (a.function.argument && !counted[i]) expression_variables(*a.function.argument, arg_set);
  }
  const std::vector<std::string> key_vars(key_set.begin(), key_set.end());

  std::map<GroupKey, Group> groups;
  std::unordered_map<std::vector<uint32_t>, Group*, TupleHash> by_tuple;
  std::vector<uint32_t> tuple;
  for (uint32_t leaf : in.leaves) {
    binding_factors(in.factors, leaf, key_vars, tuple);
    Group* group;
    auto hit = by_tuple.find(tuple);
    if (hit != by_tuple.end()) {
      group = hit->second;
    } else {
      Row row = factor_partial_row(in.factors, leaf, key_set);
      std::vector<RuntimeValue> values;
      ZORBEL_ASSIGN_OR_RETURN(GroupKey key, group_key(op.keys, row, params, values));
      auto [it, inserted] = groups.try_emplace(std::move(key));
      if (inserted) {
        it->second.values = std::move(values);
        it->second.counts.assign(op.aggregates.size(), 0);
        it->second.unbound.assign(op.aggregates.size(), false);
      }
      group = &it->second;
      by_tuple.emplace(tuple, group);
    }
    group->rows.push_back(factor_partial_row(in.factors, leaf, arg_set));
    for (size_t i = 0; i < counted.size(); ++i) {
      if (!counted[i]) continue;
      const RuntimeValue* v = find_on_chain(in.factors, leaf, *counted[i]);
      if (!v) {
        group->unbound[i] = true;
      } else if (!v->is_null()) {
        ++group->counts[i];
      }
    }
  }

  std::vector<Row> out;
  if (op.keys.empty() && groups.empty()) {
    ZORBEL_ASSIGN_OR_RETURN(Row row, empty_aggregate_row(op.aggregates, params));
    out.push_back(std::move(row));
    return FactorisedResult::from_rows(std::move(out));
  }
  out.reserve(groups.size());
  for (auto& [key, group] : groups) {
    Row row;
    for (size_t i = 0; i < op.keys.size(); ++i) row.insert_or_assign(op.keys[i].alias, std::move(group.values[i]));
    for (size_t i = 0; i < op.aggregates.size(); ++i) {
      const plan::AggregateItem& a = op.aggregates[i];
      if (counted[i]) {
        // An unbound name fails where evaluating it would.
        if (group.unbound[i]) {
          auto failed = evaluate(*a.function.argument, Row(), params);
          if (!failed.ok()) return Err(ExecError(std::move(failed).error()));
        }
        row.insert_or_assign(a.alias, RuntimeValue::integer(group.counts[i]));
        continue;
      }
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group(group.rows, a, params));
      row.insert_or_assign(a.alias, std::move(v));
    }
    out.push_back(std::move(row));
  }
  return FactorisedResult::from_rows(std::move(out));
}

}  // namespace zorbel::walker
