// Grouping the counted walks by key, and the aggregate's rows and columns
// built from the groups.
#include <algorithm>
#include <map>

#include "core/profile.h"
#include "query/exec/factor/walks_aggregate.h"
#include "query/exec/row/aggregate.h"
#include "query/exec/values/value_key.h"

namespace zorbel::walker::walks_detail {

// Builds the single row of a keyless plan from a total found elsewhere. Every aggregate gets that
// same total, so it fits only plans whose aggregates all count rows.
template <std::size_t N>
ExecResult<FactorisedResult> WalkAggregate<N>::counted(uint64_t rows) const {
  Row row;
  for (const plan::AggregateItem& a : op_.aggregates) {
    // With no walks, each aggregate is asked for its own result over an empty group.
    if (rows == 0) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, aggregate_group({}, a, ctx_.run.params));
      row.insert_or_assign(a.alias, std::move(v));
    } else {
      row.insert_or_assign(a.alias, RuntimeValue::integer(static_cast<int64_t>(rows)));
    }
  }
  std::vector<Row> out;
  out.push_back(std::move(row));
  return FactorisedResult::from_rows(std::move(out));
}

// Finds the input slot that alone decides the group, so that collect can group by node id without
// building key texts. A name that may be null does not qualify, because a null slot holds no id to
// group by.
template <std::size_t N>
std::optional<std::size_t> WalkAggregate<N>::node_key() const {
  if (op_.keys.size() != 1) return std::nullopt;
  const auto* var = op_.keys[0].expr.as<expr::Variable>();
  if (!var) return std::nullopt;
  for (std::size_t i = 0; i < prefix_names_.size(); ++i) {
    if (prefix_names_[i] == var->name.name && !prefix_may_be_null_[i]) return i;
  }
  return std::nullopt;
}

// Walks once from each input row and adds the result to the group of that row's keys. An empty
// optional means this way of counting does not fit the data and carries no error; an Err is a real
// failure. In the result, accs and values run in parallel, but values stays empty unless
// `with_values` is set.
template <std::size_t N>
ExecResult<std::optional<typename WalkAggregate<N>::Groups>> WalkAggregate<N>::collect(const WalkInput& in,
                                                                                        bool with_values) {
  profile::ProfileSpan span("walker::aggregate_walks");
  using Out = std::optional<Groups>;
  const Params& params = ctx_.run.params;
  VariableSet key_vars, input_arg_vars;
  for (const plan::NamedExpr& k : op_.keys) expression_variables(k.expr, key_vars);
  for (std::size_t t = 0; t < tracked_items_.size(); ++t) {
    if (tracked_from_input_[t]) expression_variables(*op_.aggregates[tracked_items_[t]].function.argument, input_arg_vars);
  }
  const bool any_input =
      std::find(tracked_from_input_.begin(), tracked_from_input_.end(), true) != tracked_from_input_.end();
  const std::optional<std::size_t> node_key = this->node_key();
  struct Group {
    std::vector<RuntimeValue> values;
    Acc acc;
  };
  // The joined text alone could confuse two keys: the parts "a|" and "b" join to "a||b|", and so
  // do "a" and "|b". The separate parts keep them apart. The ordered map also makes the groups
  // come out by ascending key text.
  std::map<std::pair<std::string, std::vector<std::string>>, Group> by_text;
  IdIndex by_id;
  struct IdGroup {
    NodeId id;
    std::size_t leaf = 0;
    Acc acc;
  };
  std::vector<IdGroup> id_groups;
  std::vector<std::size_t> key_nulls(op_.keys.size(), 0);
  for (auto& [key, directory] : directories_) ZORBEL_TRY(directory->expect(in.size()));
  // A key that is a bare name read by no other key takes the row's value
  // instead of a copy.
  std::vector<const std::string*> moved_keys(op_.keys.size(), nullptr);
  for (std::size_t i = 0; i < op_.keys.size(); ++i) {
    const auto* var = op_.keys[i].expr.as<expr::Variable>();
    if (!var) continue;
    bool alone = true;
    // With the keys `a` and `a.name`, moving `a` out of the row would leave the second key nothing
    // to read, so `a` is then evaluated as a copy.
    for (std::size_t j = 0; j < op_.keys.size(); ++j) {
      if (j == i) continue;
      VariableSet others;
      expression_variables(op_.keys[j].expr, others);
      alone = alone && others.count(var->name.name) == 0;
    }
    if (alone) moved_keys[i] = &var->name.name;
  }
  for (std::size_t leaf = 0; leaf < in.size(); ++leaf) {
    for (std::size_t i = 0; i < prefix_names_.size(); ++i) {
      if (!in.bind(leaf, prefix_names_[i], prefix_may_be_null_[i], slots_[i])) return Out();
      if (!slots_[i].null) {
        // An input that numbered its nodes beforehand saves the search by id; otherwise the number
        // is found or given here. Null slots get none.
        slots_[i].number = in.number(leaf);
        if (slots_[i].number == IdIndex::kAbsent) {
          slots_[i].number = numbers_.insert(slots_[i].id, static_cast<uint32_t>(numbers_.size()));
        }
      }
    }
    Acc acc = walk(0);
    // Tested before the stop, because a failed value lookup in hop both records an error and stops
    // the walk. The other order would lose the error.
    if (error_) return Err(std::move(*error_));
    if (stopped()) return Out();
    // A row without walks forms no group, and its keys and arguments are not evaluated.
    if (acc.rows == 0) continue;
    Acc* into = nullptr;
    std::pair<std::string, std::vector<std::string>> key;
    std::vector<RuntimeValue> values;
    if (node_key) {
      const NodeId& id = slots_[*node_key].id;
      const auto next = static_cast<uint32_t>(id_groups.size());
      // insert returns `next` only for an id not seen before, so comparing the two tells a new
      // group from an old one. The first row of the group is remembered, as its node value is
      // needed once, at the end.
      const uint32_t at = by_id.insert(id, next);
      if (at == next) id_groups.push_back(IdGroup{id, leaf, Acc{}});
      into = &id_groups[at].acc;
    } else {
      Row key_row = in.row(leaf, key_vars);
      for (std::size_t i = 0; i < op_.keys.size(); ++i) {
        EvalResult<RuntimeValue> v = RuntimeValue::null();
        auto bound = moved_keys[i] ? key_row.find(*moved_keys[i]) : key_row.end();
        if (bound != key_row.end()) {
          v = std::move(bound->second);
        } else {
          v = evaluate(op_.keys[i].expr, key_row, params);
        }
        if (!v.ok()) return Out();
        std::string text = value_key(*v);
        key.first += text;
        key.first += '|';
        key.second.push_back(std::move(text));
        values.push_back(std::move(v).value());
      }
    }
    // An argument read from the input row is the same for all of the row's walks, so it is weighed
    // in after the walk, as apply does for reached nodes: the value 5 with 4 walks gives nonnull 4
    // and sum 20.
    if (any_input) {
      Row arg_row = in.row(leaf, input_arg_vars);
      for (std::size_t t = 0; t < tracked_items_.size(); ++t) {
        if (!tracked_from_input_[t]) continue;
        const plan::AggregateItem& item = op_.aggregates[tracked_items_[t]];
        auto v = evaluate(*item.function.argument, arg_row, params);
        if (!v.ok()) return Out();
        if (v->is_null()) continue;
        Tracked& tr = acc.tracked[t];
        tr.nonnull = acc.rows;
        if (item.function.kind == AggregateKind::Sum) {
          if (!v->is(Kind::Integer)) return Out();
          const int64_t x = v->as_integer();
          const Wide magnitude = (x < 0 ? Wide(-static_cast<__int128>(x)) : Wide(x)) * acc.rows;
          // The limit test has to pass before the product is narrowed to 64 bits.
          if (magnitude >= kLimit) return Out();
          tr.magnitude = static_cast<uint64_t>(magnitude);
          tr.sum = static_cast<int64_t>(static_cast<__int128>(x) * static_cast<__int128>(acc.rows));
        }
      }
    }
    if (!node_key) {
      auto [it, inserted] = by_text.try_emplace(std::move(key));
      if (inserted) {
        // Nulls are counted when a group first appears, so this is a number of groups, not of
        // rows. It has to run before the values are moved away. Groups by node id leave it at
        // zero, since their key cannot be null.
        for (std::size_t i = 0; i < values.size(); ++i) key_nulls[i] += values[i].is_null() ? 1 : 0;
        if (with_values) it->second.values = std::move(values);
      }
      into = &it->second.acc;
    }
    add(*into, acc);
    // Adding to the group may itself stop the count, even when the row's own walk went through.
    if (stopped()) return Out();
  }

  Groups out;
  out.key_nulls = std::move(key_nulls);
  if (node_key) {
    // Key texts of node ids ascend as the ids do.
    std::sort(id_groups.begin(), id_groups.end(), [](const IdGroup& a, const IdGroup& b) { return a.id < b.id; });
    out.accs.reserve(id_groups.size());
    for (IdGroup& g : id_groups) {
      out.accs.push_back(g.acc);
      if (!with_values) continue;
      // The key's value is built here once per group, from the first row that reached it, and not
      // once per input row.
      Row r = in.row(g.leaf, key_vars);
      auto it = r.find(prefix_names_[*node_key]);
      if (it == r.end()) return Out();
      std::vector<RuntimeValue> values;
      values.push_back(std::move(it->second));
      out.values.push_back(std::move(values));
    }
    return Out(std::move(out));
  }
  out.accs.reserve(by_text.size());
  for (auto& [key, group] : by_text) {
    out.accs.push_back(group.acc);
    if (with_values) out.values.push_back(std::move(group.values));
  }
  return Out(std::move(out));
}

// Turns the groups into rows, keys first and aggregates after. An empty optional is passed on from
// collect and means that no result was produced, which differs from a result without rows.
template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> WalkAggregate<N>::run(const WalkInput& in) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Groups> groups, collect(in, true));
  if (!groups) return std::optional<FactorisedResult>();
  const Params& params = ctx_.run.params;
  std::vector<Row> out;
  // Without keys all walks share one group, so no group means no walks, and the aggregates still
  // owe one row. With keys, no group simply gives no rows.
  if (op_.keys.empty() && groups->accs.empty()) {
    ZORBEL_ASSIGN_OR_RETURN(Row row, empty_aggregate_row(op_.aggregates, params));
    out.push_back(std::move(row));
    return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
  }
  out.reserve(groups->accs.size());
  for (std::size_t g = 0; g < groups->accs.size(); ++g) {
    Row row;
    for (std::size_t i = 0; i < op_.keys.size(); ++i) {
      // The values are moved out, which is sound because each group and key is visited once.
      row.insert_or_assign(op_.keys[i].alias, std::move(groups->values[g][i]));
    }
    for (std::size_t a = 0; a < op_.aggregates.size(); ++a) {
      row.insert_or_assign(op_.aggregates[a].alias, value_of(a, groups->accs[g]));
    }
    out.push_back(std::move(row));
  }
  return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
}

// An aggregate without an argument counts walks. For the others, the position in tracked_items_ is
// also the position in acc.tracked, so `a` must have been registered by prepare. Over nulls alone,
// a count gives 0 while a sum gives nothing, which value_of turns into null.
template <std::size_t N>
std::optional<int64_t> WalkAggregate<N>::integer_of(std::size_t a, const Acc& acc) const {
  const plan::AggregateItem& item = op_.aggregates[a];
  if (!item.function.argument) return static_cast<int64_t>(acc.rows);
  // With N zero there is no tracked entry to index, so the lookup is not compiled at all.
  if constexpr (N == 0) {
    return std::nullopt;
  } else {
    const std::size_t t = static_cast<std::size_t>(
        std::find(tracked_items_.begin(), tracked_items_.end(), a) - tracked_items_.begin());
    const Tracked& tr = acc.tracked[t];
    if (item.function.kind == AggregateKind::Count) return static_cast<int64_t>(tr.nonnull);
    if (tr.nonnull == 0) return std::nullopt;
    return tr.sum;
  }
}

template <std::size_t N>
RuntimeValue WalkAggregate<N>::value_of(std::size_t a, const Acc& acc) const {
  const std::optional<int64_t> v = integer_of(a, acc);
  return v ? RuntimeValue::integer(*v) : RuntimeValue::null();
}

// Gives the same groups as run, but column by column and without building key values; of the keys
// only the number of null groups is kept. Entry g of every column belongs to group g. Unlike run,
// a keyless plan without walks yields zero groups here, not one row.
template <std::size_t N>
ExecResult<std::optional<GroupColumns>> WalkAggregate<N>::columns(const WalkInput& in) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Groups> groups, collect(in, false));
  if (!groups) return std::optional<GroupColumns>();
  GroupColumns out;
  out.groups = groups->accs.size();
  for (std::size_t i = 0; i < op_.keys.size(); ++i) out.nulls[op_.keys[i].alias] = groups->key_nulls[i];
  for (std::size_t a = 0; a < op_.aggregates.size(); ++a) {
    std::vector<std::optional<int64_t>>& column = out.integers[op_.aggregates[a].alias];
    column.reserve(groups->accs.size());
    for (const Acc& acc : groups->accs) column.push_back(integer_of(a, acc));
  }
  return std::optional<GroupColumns>(std::move(out));
}

// The members defined here that other files call, for every number of
// tracked aggregates.
#define ZORBEL_WALK_GROUP_MEMBERS(N)                                                                 \
  template ExecResult<FactorisedResult> WalkAggregate<N>::counted(uint64_t) const;                    \
  template std::optional<std::size_t> WalkAggregate<N>::node_key() const;                             \
  template ExecResult<std::optional<FactorisedResult>> WalkAggregate<N>::run(const WalkInput&);        \
  template ExecResult<std::optional<GroupColumns>> WalkAggregate<N>::columns(const WalkInput&);
// collect, integer_of and value_of are not listed, as the members named here bring them in.
ZORBEL_WALK_GROUP_MEMBERS(0)
ZORBEL_WALK_GROUP_MEMBERS(1)
ZORBEL_WALK_GROUP_MEMBERS(2)
ZORBEL_WALK_GROUP_MEMBERS(3)
#undef ZORBEL_WALK_GROUP_MEMBERS

}  // namespace zorbel::walker::walks_detail
