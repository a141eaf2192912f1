// The entry of the walk aggregation: the walk's width picked from the
// number of tracked aggregates, the input it starts from, and the fold of an
// outer aggregate over its groups.
#include "query/exec/factor/walks.h"

#include <type_traits>

#include "core/profile.h"
#include "query/exec/factor/walks_aggregate.h"

namespace zorbel::walker {

namespace {

using walks_detail::FactorInput;
using walks_detail::ScanInput;
using walks_detail::WalkAggregate;

// Tries three routes in order: a two-hop count by degrees, walks from scan nodes read directly,
// and walks from the rows of the prefix plan. An empty optional means the walks do not apply,
// while an error is returned as such. N must equal with_argument(op), as it sizes the per-point
// array of tracked values.
template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> walk_aggregate(const plan::Aggregate& op, const FactorContext& ctx,
                                                           const PlanRunner& run_input) {
  WalkAggregate<N> walks(op, ctx);
  // Has to come before the other calls: prefix() dereferences a pointer that starts out null.
  ZORBEL_ASSIGN_OR_RETURN(bool fits, walks.prepare());
  if (!fits) return std::optional<FactorisedResult>();
  if (auto two = walks.two_hops()) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<uint64_t> rows, count_two_hops(ctx.run.snapshot, *two));
    // Without a count here, control falls through to the ordinary walks below.
    if (rows) {
      ZORBEL_ASSIGN_OR_RETURN(FactorisedResult out, walks.counted(*rows));
      return std::optional<FactorisedResult>(std::move(out));
    }
  }
  if (walks.direct_scan()) {
    ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<ScanInput> in, walks.scan_input_loading_lists(true));
    return walks.run(*in);
  }
  ZORBEL_ASSIGN_OR_RETURN(FactorisedResult in, run_input(walks.prefix()));
  return walks.run(FactorInput(in));
}

// The outer aggregate of `shape` folded over the groups of its inner one.
template <std::size_t N>
ExecResult<std::optional<FactorisedResult>> fold_walks(const plan::Aggregate& outer, const FoldShape& shape,
                                                       const FactorContext& ctx, const PlanRunner& run_input) {
  // The walks run over the inner aggregate, so N is the inner one's tracked count, not the
  // outer's.
  WalkAggregate<N> walks(*shape.inner, ctx);
  ZORBEL_ASSIGN_OR_RETURN(bool fits, walks.prepare());
  if (!fits) return std::optional<FactorisedResult>();
  std::optional<GroupColumns> columns;
  if (walks.direct_scan()) {
    // Key values are not asked for: the fold takes only the key nulls and aggregate values of the
    // groups.
    ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<ScanInput> in, walks.scan_input_loading_lists(false));
    ZORBEL_ASSIGN_OR_RETURN(columns, walks.columns(*in));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(FactorisedResult in, run_input(walks.prefix()));
    ZORBEL_ASSIGN_OR_RETURN(columns, walks.columns(FactorInput(in)));
  }
  if (!columns) return std::optional<FactorisedResult>();
  ZORBEL_ASSIGN_OR_RETURN(std::optional<Row> row, fold_groups(outer, shape, *columns, ctx.run.params));
  if (!row) return std::optional<FactorisedResult>();
  // Counted only once the fold has produced its row, so attempts that fall back are left out.
  static profile::Event folded("walker::aggregate_walks.folded");
  folded.count();
  std::vector<Row> out;
  out.push_back(std::move(*row));
  return std::optional<FactorisedResult>(FactorisedResult::from_rows(std::move(out)));
}

// count(*) has no argument and is not tracked, since the number of walks already answers it. For
// count(*), count(x) and sum(x) this gives 2: the same argument used twice counts twice.
std::size_t with_argument(const plan::Aggregate& op) {
  std::size_t n = 0;
  for (const plan::AggregateItem& a : op.aggregates) n += a.function.argument ? 1 : 0;
  return n;
}

// Runs `walks` with the number of tracked aggregates of `op` as a constant
// (0 to 3); no result for more.
template <typename Walks>
ExecResult<std::optional<FactorisedResult>> by_tracked_count(const plan::Aggregate& op, Walks&& walks) {
  // Turns the runtime count into a type, so that the callback can read it as a template argument;
  // each case instantiates the walks for its own width.
  switch (with_argument(op)) {
    case 0: return walks(std::integral_constant<std::size_t, 0>{});
    case 1: return walks(std::integral_constant<std::size_t, 1>{});
    case 2: return walks(std::integral_constant<std::size_t, 2>{});
    case 3: return walks(std::integral_constant<std::size_t, 3>{});
    default: return std::optional<FactorisedResult>();
  }
}

}  // namespace

ExecResult<std::optional<FactorisedResult>> aggregate_walks(const plan::Aggregate& op, const FactorContext& ctx,
                                                            const PlanRunner& run_input) {
  // The fold is tried first. If it yields nothing, op itself is tried as a plain walk aggregate
  // with its own tracked count; an error in the fold returns at once without that second attempt.
  if (std::optional<FoldShape> shape = fold_shape(op)) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<FactorisedResult> folded, by_tracked_count(*shape->inner, [&](auto n) {
                              return fold_walks<decltype(n)::value>(op, *shape, ctx, run_input);
                            }));
    if (folded) return folded;
  }
  return by_tracked_count(op, [&](auto n) { return walk_aggregate<decltype(n)::value>(op, ctx, run_input); });
}

}  // namespace zorbel::walker

