#include "query/exec/batch/apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "query/exec/batch/aggregate_codes.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/expand_pick.h"
#include "query/exec/batch/expand_row_bytes.h"

namespace zorbel::batch {
namespace {

// The input position of each row of the subplan's output; `op` names the
// apply in the failure.
ExecResult<std::vector<std::size_t>> outer_rows(const Table& sub, std::size_t input_rows,
                                                std::string_view op = "OptionalApply") {
  const auto lost = [&] { return ExecError::runtime(std::string(op) + " lost its input rows"); };
  auto it = sub.slots.find(kOuterRowSlot);
  const Column* column = it == sub.slots.end() ? nullptr : std::get_if<Column>(&it->second);
  if (column == nullptr && sub.rows > 0) return Err(lost());
  std::vector<std::size_t> out;
  out.reserve(sub.rows);
  if (column != nullptr && column->kind() == Column::Kind::Int && column->nulls().empty()) {
    // Positions packed as integers, read in place.
    for (std::size_t j = 0; j < sub.rows; ++j) {
      const int64_t at = column->int_at(j);
      if (at < 0 || static_cast<uint64_t>(at) >= input_rows) return Err(lost());
      out.push_back(static_cast<std::size_t>(at));
    }
    return out;
  }
  for (std::size_t j = 0; j < sub.rows; ++j) {
    const RuntimeValue v = column->kind() == Column::Kind::Int ? RuntimeValue::integer(column->int_at(j))
                                                               : column->value(j);
    if (!v.is(RuntimeValue::Kind::Integer) || v.as_integer() < 0 ||
        static_cast<uint64_t>(v.as_integer()) >= input_rows) {
      return Err(lost());
    }
    out.push_back(static_cast<std::size_t>(v.as_integer()));
  }
  return out;
}

// The Argument leaf of a supported subplan.
const plan::Argument* argument_of(const plan::LogicalPlan& subplan) {
  const plan::LogicalPlan* p = &subplan;
  while (p->kind() == plan::PlanKind::Filter || p->kind() == plan::PlanKind::Expand) {
    p = p->kind() == plan::PlanKind::Filter ? &*p->as<plan::Filter>()->input : &*p->as<plan::Expand>()->input;
  }
  return p->as<plan::Argument>();
}

}  // namespace

bool apply_subplan_supported(const plan::LogicalPlan& subplan) {
  for (const plan::LogicalPlan* p = &subplan;;) {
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

namespace {

// What an optional match makes of its input, before its rows are made: the
// subplan's rows of each input row, and where each binding comes from.
struct Matches {
  Table sub;
  // The subplan's rows of input row i: by_row[first[i], first[i + 1]).
  std::vector<uint32_t> first;
  std::vector<uint32_t> by_row;
  // Per binding: from the subplan where it binds it (Null on the rows
  // without a match when it is an optional variable), else from the input
  // (Null there on those rows when optional).
  std::vector<std::pair<const std::string*, const Slot*>> from_input, from_sub;
  std::set<std::string, std::less<>> optional;
};

// What the subplan's Argument yields: the bindings it passes on, and each
// row's input position.
Table passed_rows(const plan::LogicalPlan& subplan, const Table& input) {
  Table passed;
  passed.rows = input.rows;
  if (const plan::Argument* argument = argument_of(subplan)) {
    for (const std::string& name : argument->variables) {
      if (auto it = input.slots.find(name); it != input.slots.end()) passed.slots.insert_or_assign(name, it->second);
    }
  }
  std::vector<int64_t> rows(input.rows);
  for (std::size_t r = 0; r < input.rows; ++r) rows[r] = static_cast<int64_t>(r);
  passed.slots.insert_or_assign(kOuterRowSlot, Column::ints(std::move(rows)));
  return passed;
}

// What an optional match's row holds of its positions in the input and in
// the subplan's rows.
constexpr std::size_t kMatchPositions = 2 * sizeof(int64_t);

const std::string& name_of(const std::string& name) { return name; }
const std::string& name_of(const std::pair<const std::string, Slot>& slot) { return slot.first; }

// Calls from_input(name, slot) for each binding an optional match's rows
// take from its input, then from_sub(name) for each they take from the
// subplan's rows (which bind `sub_names`): from the subplan where it binds
// an optional variable, else from the input.
template <typename SubNames, typename FromInput, typename FromSub>
void split_bindings(const Table& input, const SubNames& sub_names, const std::set<std::string, std::less<>>& optional,
                    FromInput from_input, FromSub from_sub) {
  std::set<std::string_view> taken;
  for (const auto& [name, slot] : input.slots) {
    if (sub_names.count(name) && (optional.count(name) || name == kOuterRowSlot)) continue;
    from_input(name, slot);
    taken.insert(name);
  }
  for (const auto& entry : sub_names) {
    const std::string& name = name_of(entry);
    if (name != kOuterRowSlot && !taken.count(name)) from_sub(name);
  }
}

ExecResult<Matches> run_matches(const plan::OptionalApply& op, const Table& input, const RunSubplan& run) {
  const Table passed = passed_rows(*op.subplan, input);
  Matches m;
  ZORBEL_ASSIGN_OR_RETURN(m.sub, run(*op.subplan, passed));
  ZORBEL_ASSIGN_OR_RETURN(std::vector<std::size_t> outer, outer_rows(m.sub, input.rows));

  m.first.assign(input.rows + 1, 0);
  for (std::size_t i : outer) ++m.first[i + 1];
  for (std::size_t i = 0; i < input.rows; ++i) m.first[i + 1] += m.first[i];
  m.by_row.resize(outer.size());
  {
    std::vector<uint32_t> next(m.first.begin(), m.first.end() - 1);
    for (std::size_t j = 0; j < outer.size(); ++j) m.by_row[next[outer[j]]++] = static_cast<uint32_t>(j);
  }
  m.optional = std::set<std::string, std::less<>>(op.variables.begin(), op.variables.end());
  split_bindings(
      input, m.sub.slots, m.optional,
      [&](const std::string& name, const Slot& slot) { m.from_input.emplace_back(&name, &slot); },
      [&](const std::string& name) { m.from_sub.emplace_back(&name, &m.sub.slots.find(name)->second); });
  return m;
}

// Charges the rows an optional match makes of its matches, in order, and
// hands each to `made` (input row, subplan row or -1 for the null row).
// The budget counts what the output holds of the matched rows: per row
// the cells it takes from the input and the subplan, and its positions in
// them. Like the row executor's, it leaves out the rows without a match.
template <typename Made>
ExecStatus charge_rows(const Matches& m, const Table& input, const walker::RunContext& ctx, Made made) {
  RowBytes input_bytes, sub_bytes;
  for (const auto& [name, slot] : m.from_input) input_bytes.add(*slot, input.rows);
  for (const auto& [name, slot] : m.from_sub) sub_bytes.add(*slot, m.sub.rows);
  walker::RowBudget budget(ctx.operator_bytes, "OptionalApply");
  for (std::size_t i = 0; i < input.rows; ++i) {
    if (m.first[i] == m.first[i + 1]) {
      made(i, int64_t{-1});
      continue;
    }
    for (uint32_t k = m.first[i]; k < m.first[i + 1]; ++k) {
      const uint32_t j = m.by_row[k];
      ZORBEL_TRY(budget.add(input_bytes.at(i) + sub_bytes.at(j) + kMatchPositions));
      made(i, static_cast<int64_t>(j));
    }
  }
  return Ok();
}

}  // namespace

ExecResult<Table> optional_apply_table(const plan::OptionalApply& op, const Table& input,
                                       const walker::RunContext& ctx, const RunSubplan& run) {
  profile::ProfileSpan span("batch::optional_apply_table");
  ZORBEL_ASSIGN_OR_RETURN(Matches m, run_matches(op, input, run));
  std::vector<int64_t> in_at, sub_at;
  in_at.reserve(std::max<std::size_t>(m.sub.rows, input.rows));
  sub_at.reserve(in_at.capacity());
  ZORBEL_TRY(charge_rows(m, input, ctx, [&](std::size_t i, int64_t j) {
    in_at.push_back(static_cast<int64_t>(i));
    sub_at.push_back(j);
  }));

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
  for (const auto& [name, slot] : m.from_input) {
    out.slots.emplace(*name, pick_slot(*slot, m.optional.count(*name) ? input_on_matches() : in_at));
  }
  for (const auto& [name, slot] : m.from_sub) out.slots.emplace(*name, pick_slot(*slot, sub_at));
  for (const std::string& name : op.variables) {
    if (!out.slots.count(name)) out.slots.emplace(name, Column::nulls_of(out.rows));
  }
  return out;
}

namespace {

// The counts of an optional match whose subplan's rows were told per input
// row (`sub`), charged as charge_rows charges its rows: per input row with
// matches, its matches' cells from the input and the subplan, and their
// positions. Nothing when some name is bound nowhere.
ExecResult<std::optional<OptionalApplyCounts>> counts_of_told(const plan::OptionalApply& op, const Table& input,
                                                              const walker::RunContext& ctx,
                                                              const Table& passed, const ExpansionCounts& sub,
                                                              const std::vector<std::string>& names) {
  if (sub.rows.size() != input.rows) return Err(ExecError::runtime("OptionalApply lost its input rows"));
  std::set<std::string, std::less<>> sub_names;
  for (const auto& [name, slot] : passed.slots) sub_names.insert(name);
  if (sub.destination != nullptr) sub_names.insert(*sub.destination);
  if (sub.relationship != nullptr) sub_names.insert(*sub.relationship);
  const std::set<std::string, std::less<>> optional(op.variables.begin(), op.variables.end());
  RowBytes input_bytes;
  std::map<std::string_view, const Slot*> from_input;
  std::set<std::string_view> from_sub;
  split_bindings(
      input, sub_names, optional,
      [&](const std::string& name, const Slot& slot) {
        input_bytes.add(slot, input.rows);
        from_input.emplace(name, &slot);
      },
      [&](const std::string& name) { from_sub.insert(name); });
  const bool destination = sub.destination != nullptr && from_sub.count(*sub.destination);
  const bool relationship = sub.relationship != nullptr && from_sub.count(*sub.relationship);
  // Per name: its input slot, whether only the rows with a match take it
  // from there, or (no slot) whether the subplan's rows bind it.
  struct Source {
    const Slot* input = nullptr;
    bool on_matches_only = false;
    bool sub = false;
  };
  std::vector<Source> sources;
  for (const std::string& name : names) {
    Source source;
    if (auto it = from_input.find(name); it != from_input.end()) {
      source.input = it->second;
      source.on_matches_only = optional.count(name) > 0;
    } else if (from_sub.count(name)) {
      source.sub = true;
    } else if (!optional.count(name)) {
      return std::optional<OptionalApplyCounts>();
    }
    sources.push_back(source);
  }
  OptionalApplyCounts out;
  out.non_null.assign(names.size(), 0);
  walker::RowBudget budget(ctx.operator_bytes, "OptionalApply");
  for (std::size_t i = 0; i < input.rows; ++i) {
    const uint64_t n = sub.rows[i];
    if (n > 0) {
      ZORBEL_TRY(budget.add(n * (input_bytes.at(i) + kMatchPositions) + (destination ? sub.destination_bytes[i] : 0) +
                            (relationship ? sub.relationship_bytes[i] : 0)));
    }
    out.rows += std::max<uint64_t>(n, 1);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const Source& s = sources[k];
      if (s.input != nullptr) {
        if ((n > 0 || !s.on_matches_only) && !slot_null(*s.input, i)) out.non_null[k] += std::max<uint64_t>(n, 1);
      } else if (s.sub) {
        out.non_null[k] += n;
      }
    }
  }
  return std::optional<OptionalApplyCounts>(std::move(out));
}

}  // namespace

ExecResult<std::optional<OptionalApplyCounts>> optional_apply_counts(const plan::OptionalApply& op,
                                                                     const Table& input,
                                                                     const walker::RunContext& ctx,
                                                                     const RunSubplan& run, const CountSubplan& count,
                                                                     const std::vector<std::string>& names) {
  profile::ProfileSpan span("batch::optional_apply_counts");
  // The subplan's rows are told without being made where they bring no
  // binding of the input that the match makes optional.
  if (std::none_of(op.variables.begin(), op.variables.end(), [&](const std::string& name) {
        const plan::Argument* argument = argument_of(*op.subplan);
        return argument != nullptr && input.slots.count(name) &&
               std::find(argument->variables.begin(), argument->variables.end(), name) != argument->variables.end();
      })) {
    const Table passed = passed_rows(*op.subplan, input);
    ZORBEL_ASSIGN_OR_RETURN(std::optional<ExpansionCounts> told, count(*op.subplan, passed));
    if (told) return counts_of_told(op, input, ctx, passed, *told, names);
  }
  ZORBEL_ASSIGN_OR_RETURN(Matches m, run_matches(op, input, run));
  // Where each name's cells come from, as optional_apply_table takes them.
  struct Source {
    const Slot* input = nullptr;  // else the subplan's, or none (every cell Null)
    const Slot* sub = nullptr;
    bool on_matches_only = false;
  };
  std::vector<Source> sources;
  for (const std::string& name : names) {
    Source source;
    const auto in = std::find_if(m.from_input.begin(), m.from_input.end(), [&](const auto& f) { return *f.first == name; });
    const auto sub = std::find_if(m.from_sub.begin(), m.from_sub.end(), [&](const auto& f) { return *f.first == name; });
    if (in != m.from_input.end()) {
      source.input = in->second;
      source.on_matches_only = m.optional.count(name) > 0;
    } else if (sub != m.from_sub.end()) {
      source.sub = sub->second;
    } else if (!m.optional.count(name)) {
      return std::optional<OptionalApplyCounts>();
    }
    sources.push_back(source);
  }
  OptionalApplyCounts out;
  out.non_null.assign(names.size(), 0);
  ZORBEL_TRY(charge_rows(m, input, ctx, [&](std::size_t i, int64_t j) {
    ++out.rows;
    for (std::size_t n = 0; n < sources.size(); ++n) {
      const Source& s = sources[n];
      if (s.input != nullptr) {
        if ((j >= 0 || !s.on_matches_only) && !slot_null(*s.input, i)) ++out.non_null[n];
      } else if (s.sub != nullptr && j >= 0 && !slot_null(*s.sub, static_cast<std::size_t>(j))) {
        ++out.non_null[n];
      }
    }
  }));
  return std::optional<OptionalApplyCounts>(std::move(out));
}

// How many times the rows of a slice whose matches were told the next
// slice takes at least.
constexpr std::size_t kToldSliceGrowth = 8;

ExecResult<Table> semi_apply_table(const plan::SemiApply& op, const Table& input, const RunSubplan& run,
                                   const CountSubplan& count, std::size_t slice_rows, const NextSlice& next,
                                   const walker::WorkBudget* work) {
  profile::ProfileSpan span("batch::semi_apply_table");
  const Table passed = passed_rows(*op.subplan, input);
  slice_rows = std::max<std::size_t>(slice_rows, 1);
  std::vector<uint8_t> matched(input.rows, 0);
  std::vector<uint32_t> slice;
  for (std::size_t begin = 0, end = 0; begin < input.rows; begin = end) {
    end = std::min(input.rows, begin + slice_rows);
    Table part;
    if (begin == 0 && end == input.rows) {
      part = passed;
    } else {
      slice.resize(end - begin);
      for (std::size_t r = begin; r < end; ++r) slice[r - begin] = static_cast<uint32_t>(r);
      part = passed.gather(slice);
    }
    const uint64_t steps_before = work != nullptr ? work->used() : 0;
    ZORBEL_ASSIGN_OR_RETURN(std::optional<ExpansionCounts> told, count(*op.subplan, part));
    if (told) {
      for (std::size_t r = 0; r < part.rows; ++r) matched[begin + r] = told->rows[r] > 0 ? 1 : 0;
    } else {
      ZORBEL_ASSIGN_OR_RETURN(Table sub, run(*op.subplan, part));
      ZORBEL_ASSIGN_OR_RETURN(std::vector<std::size_t> outer, outer_rows(sub, input.rows, "SemiApply"));
      for (std::size_t i : outer) matched[i] = 1;
    }
    if (work != nullptr) slice_rows = std::max<std::size_t>(1, next(end - begin, work->used() - steps_before));
    // Rows told rather than made hold nothing of the subplan's matches: the
    // next slice may take many more.
    if (told) slice_rows = std::max(slice_rows, (end - begin) * kToldSliceGrowth);
  }
  std::vector<uint32_t> kept;
  kept.reserve(input.rows);
  for (std::size_t r = 0; r < input.rows; ++r) {
    if ((matched[r] != 0) != op.anti) kept.push_back(static_cast<uint32_t>(r));
  }
  if (kept.size() == input.rows) return input;
  return input.gather(kept);
}

}  // namespace zorbel::batch
