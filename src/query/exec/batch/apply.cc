#include "query/exec/batch/apply.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/expand_pick.h"
#include "query/exec/batch/expand_row_bytes.h"

namespace zorbel::batch {
namespace {

// The input position of each row of the subplan's output.
ExecResult<std::vector<std::size_t>> outer_rows(const Table& sub, std::size_t input_rows) {
  auto it = sub.slots.find(kOuterRowSlot);
  const Column* column = it == sub.slots.end() ? nullptr : std::get_if<Column>(&it->second);
  if (column == nullptr && sub.rows > 0) return Err(ExecError::runtime("OptionalApply lost its input rows"));
  std::vector<std::size_t> out;
  out.reserve(sub.rows);
  if (column != nullptr && column->kind() == Column::Kind::Int && column->nulls().empty()) {
    // Positions packed as integers, read in place.
    for (std::size_t j = 0; j < sub.rows; ++j) {
      const int64_t at = column->int_at(j);
      if (at < 0 || static_cast<uint64_t>(at) >= input_rows) return Err(ExecError::runtime("OptionalApply lost its input rows"));
      out.push_back(static_cast<std::size_t>(at));
    }
    return out;
  }
  for (std::size_t j = 0; j < sub.rows; ++j) {
    const RuntimeValue v = column->kind() == Column::Kind::Int ? RuntimeValue::integer(column->int_at(j))
                                                               : column->value(j);
    if (!v.is(RuntimeValue::Kind::Integer) || v.as_integer() < 0 ||
        static_cast<uint64_t>(v.as_integer()) >= input_rows) {
      return Err(ExecError::runtime("OptionalApply lost its input rows"));
    }
    out.push_back(static_cast<std::size_t>(v.as_integer()));
  }
  return out;
}

// The Argument leaf of a supported subplan.
const plan::Argument* argument_of(const plan::OptionalApply& op) {
  const plan::LogicalPlan* p = &*op.subplan;
  while (p->kind() == plan::PlanKind::Filter || p->kind() == plan::PlanKind::Expand) {
    p = p->kind() == plan::PlanKind::Filter ? &*p->as<plan::Filter>()->input : &*p->as<plan::Expand>()->input;
  }
  return p->as<plan::Argument>();
}

}  // namespace

bool optional_apply_supported(const plan::OptionalApply& op) {
  for (const plan::LogicalPlan* p = &*op.subplan;;) {
    switch (p->kind()) {
      case plan::PlanKind::Argument: return true;
      case plan::PlanKind::Filter: p = &*p->as<plan::Filter>()->input; break;
      case plan::PlanKind::Expand:
        if (!expand_supported(*p->as<plan::Expand>())) return false;
        p = &*p->as<plan::Expand>()->input;
        break;
      default: return false;
    }
  }
}

ExecResult<Table> optional_apply_table(const plan::OptionalApply& op, const Table& input,
                                       const walker::RunContext& ctx, const RunSubplan& run) {
  profile::ProfileSpan span("batch::optional_apply_table");
  // The subplan sees the bindings its Argument passes on, and each row's
  // input position.
  Table passed;
  passed.rows = input.rows;
  if (const plan::Argument* argument = argument_of(op)) {
    for (const std::string& name : argument->variables) {
      if (auto it = input.slots.find(name); it != input.slots.end()) passed.slots.insert_or_assign(name, it->second);
    }
  }
  std::vector<int64_t> rows(input.rows);
  for (std::size_t r = 0; r < input.rows; ++r) rows[r] = static_cast<int64_t>(r);
  passed.slots.insert_or_assign(kOuterRowSlot, Column::ints(std::move(rows)));
  ZORBEL_ASSIGN_OR_RETURN(Table sub, run(*op.subplan, passed));
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::size_t> outer, outer_rows(sub, input.rows));

  // The subplan's rows of each input row, in the subplan's order.
  std::vector<uint32_t> first(input.rows + 1, 0);
  for (std::size_t i : outer) ++first[i + 1];
  for (std::size_t i = 0; i < input.rows; ++i) first[i + 1] += first[i];
  std::vector<uint32_t> by_row(outer.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < outer.size(); ++j) by_row[next[outer[j]]++] = static_cast<uint32_t>(j);
  }

  // Per binding: from the subplan where it binds it (Null on the rows
  // without a match when it is an optional variable), else from the input
  // (Null there on those rows when optional).
  const std::set<std::string, std::less<>> optional(op.variables.begin(), op.variables.end());
  std::vector<std::pair<const std::string*, const Slot*>> from_input, from_sub;
  std::set<std::string_view> taken;
  for (const auto& [name, slot] : input.slots) {
    if (sub.slots.count(name) && (optional.count(name) || name == kOuterRowSlot)) continue;
    from_input.emplace_back(&name, &slot);
    taken.insert(name);
  }
  for (const auto& [name, slot] : sub.slots) {
    if (name == kOuterRowSlot || taken.count(name)) continue;
    from_sub.emplace_back(&name, &slot);
  }

  // The budget counts what the output holds of the matched rows: per row
  // the cells it takes from the input and the subplan, and its positions in
  // them. Like the row executor's, it leaves out the rows without a match.
  RowBytes input_bytes, sub_bytes;
  for (const auto& [name, slot] : from_input) input_bytes.add(*slot, input.rows);
  for (const auto& [name, slot] : from_sub) sub_bytes.add(*slot, sub.rows);
  constexpr std::size_t kPositions = 2 * sizeof(int64_t);
  walker::RowBudget budget(ctx.operator_bytes, "OptionalApply");
  std::vector<int64_t> in_at, sub_at;
  in_at.reserve(std::max(outer.size(), input.rows));
  sub_at.reserve(in_at.capacity());
  for (std::size_t i = 0; i < input.rows; ++i) {
    if (first[i] == first[i + 1]) {
      in_at.push_back(static_cast<int64_t>(i));
      sub_at.push_back(-1);
      continue;
    }
    for (uint32_t k = first[i]; k < first[i + 1]; ++k) {
      const uint32_t j = by_row[k];
      ZORBEL_TRY(budget.add(input_bytes.at(i) + sub_bytes.at(j) + kPositions));
      in_at.push_back(static_cast<int64_t>(i));
      sub_at.push_back(j);
    }
  }

  Table out;
  out.rows = in_at.size();
  std::vector<int64_t> in_unless_null;
  const auto input_on_matches = [&]() -> const std::vector<int64_t>& {
    if (in_unless_null.empty() && !in_at.empty()) {
      in_unless_null = in_at;
      for (std::size_t r = 0; r < in_at.size(); ++r) {
        if (sub_at[r] < 0) in_unless_null[r] = -1;
      }
    }
    return in_unless_null;
  };
  for (const auto& [name, slot] : from_input) {
    out.slots.emplace(*name, pick_slot(*slot, optional.count(*name) ? input_on_matches() : in_at));
  }
  for (const auto& [name, slot] : from_sub) out.slots.emplace(*name, pick_slot(*slot, sub_at));
  for (const std::string& name : op.variables) {
    if (!out.slots.count(name)) out.slots.emplace(name, Column::nulls_of(out.rows));
  }
  return out;
}

}  // namespace zorbel::batch
