/*
 * Walks logical plan trees: frees them, measures their depth, names their operators and finds
 * expansions that may take no step. children() gives the inputs and subplans of one operator, and
 * plan_depth() and zero_length_steps() build on it; the destructor uses take_inputs() instead,
 * because it must move the boxes out. These walks keep their own list of pending nodes, so a deep
 * plan does not use up the call stack.
 */
#include "query/plan/logical_plan.h"

#include <utility>
#include <vector>

namespace zorbel::plan {

namespace {

// Joins several lambdas into one callable, from which std::visit picks by operator type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Moves the input boxes of `plan` (subplans included) into `out`.
void take_inputs(LogicalPlan& plan, std::vector<PlanBox>& out) {
  std::visit(
      [&](auto& o) {
        // The member tests run at compile time, so an operator without the named member adds
        // nothing, and one with both input and subplan gives up both.
        if constexpr (requires { o.input; }) {
          if (o.input) out.push_back(std::move(o.input));
        }
        if constexpr (requires { o.left; }) {
          if (o.left) out.push_back(std::move(o.left));
          if (o.right) out.push_back(std::move(o.right));
        }
        if constexpr (requires { o.subplan; }) {
          if (o.subplan) out.push_back(std::move(o.subplan));
        }
      },
      plan.op);
}

}  // namespace

// Destroying the members directly would recurse once per plan level. Here each box loses its
// inputs to pending before it dies at the end of its turn, so the nested destructor call finds
// nothing to take. For Filter over Project over NodeScan, pending holds Project, then NodeScan,
// then nothing.
LogicalPlan::~LogicalPlan() {
  std::vector<PlanBox> pending;
  take_inputs(*this, pending);
  while (!pending.empty()) {
    PlanBox box = std::move(pending.back());
    pending.pop_back();
    take_inputs(*box, pending);
  }
}

// The root counts as depth 1, and subplans count like inputs. The walk stops at the first node
// deeper than limit, so the result is the true depth up to limit and limit + 1 beyond it: a chain
// of five nodes with limit 2 gives 3.
std::size_t plan_depth(const LogicalPlan& plan, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, std::size_t>> pending{{&plan, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return deepest;
    for (const LogicalPlan* child : node->children()) {
      if (child != nullptr) pending.emplace_back(child, depth + 1);
    }
  }
  return deepest;
}

std::string_view aggregate_name(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::Count: return "count";
    case AggregateKind::Sum: return "sum";
    case AggregateKind::Avg: return "avg";
    case AggregateKind::Min: return "min";
    case AggregateKind::Max: return "max";
    case AggregateKind::Collect: return "collect";
  }
  return "count";
}

// No catch-all lambda stands here, so a new operator does not compile until it has a name. Flags
// choose between variants: an Expand with optional set is OptionalExpand.
std::string_view LogicalPlan::name() const {
  return std::visit(
      Overloaded{
          [](const NodeScan&) -> std::string_view { return "NodeScan"; },
          [](const NodeById&) -> std::string_view { return "NodeById"; },
          [](const NodeByPropertyValue&) -> std::string_view { return "NodeByPropertyValue"; },
          [](const Expand& o) -> std::string_view { return o.optional ? "OptionalExpand" : "Expand"; },
          [](const Filter&) -> std::string_view { return "Filter"; },
          [](const Project& o) -> std::string_view {
            return o.distinct ? "ProjectDistinct" : "Project";
          },
          [](const Aggregate&) -> std::string_view { return "Aggregate"; },
          [](const TopN&) -> std::string_view { return "TopN"; },
          [](const Distinct&) -> std::string_view { return "Distinct"; },
          [](const Union& o) -> std::string_view { return o.all ? "UnionAll" : "Union"; },
          [](const Unwind&) -> std::string_view { return "Unwind"; },
          [](const Empty&) -> std::string_view { return "Empty"; },
          [](const CrossProduct&) -> std::string_view { return "CrossProduct"; },
          [](const HashJoin&) -> std::string_view { return "HashJoin"; },
          [](const HashSemiJoin& o) -> std::string_view {
            return o.anti ? "AntiHashSemiJoin" : "HashSemiJoin";
          },
          [](const Argument&) -> std::string_view { return "Argument"; },
          [](const SemiApply& o) -> std::string_view {
            return o.anti ? "AntiSemiApply" : "SemiApply";
          },
          [](const PatternList&) -> std::string_view { return "PatternList"; },
          [](const Create&) -> std::string_view { return "Create"; },
          [](const Merge&) -> std::string_view { return "Merge"; },
          [](const Set&) -> std::string_view { return "Set"; },
          [](const Remove&) -> std::string_view { return "Remove"; },
          [](const Delete& o) -> std::string_view { return o.detach ? "DetachDelete" : "Delete"; },
          [](const MultiwayJoin&) -> std::string_view { return "MultiwayJoin"; },
          [](const EdgeTypeCount&) -> std::string_view { return "EdgeTypeCount"; },
          [](const OptionalApply&) -> std::string_view { return "OptionalApply"; },
      },
      op);
}

// The last lambda catches the operators not listed and returns their input alone. An operator that
// also has a subplan must be listed, or plan_depth() and zero_length_steps() would miss that
// branch.
std::vector<const LogicalPlan*> LogicalPlan::children() const {
  using Out = std::vector<const LogicalPlan*>;
  return std::visit(
      Overloaded{
          [](const NodeScan&) { return Out{}; },
          [](const Empty&) { return Out{}; },
          [](const Argument&) { return Out{}; },
          [](const MultiwayJoin&) { return Out{}; },
          [](const EdgeTypeCount&) { return Out{}; },
          [](const Union& o) { return Out{o.left.get(), o.right.get()}; },
          [](const CrossProduct& o) { return Out{o.left.get(), o.right.get()}; },
          [](const HashJoin& o) { return Out{o.left.get(), o.right.get()}; },
          [](const HashSemiJoin& o) { return Out{o.left.get(), o.right.get()}; },
          [](const SemiApply& o) { return Out{o.input.get(), o.subplan.get()}; },
          [](const PatternList& o) { return Out{o.input.get(), o.subplan.get()}; },
          [](const OptionalApply& o) { return Out{o.input.get(), o.subplan.get()}; },
          [](const auto& o) { return Out{o.input.get()}; },
      },
      op);
}

std::vector<std::pair<std::string, std::string>> zero_length_steps(const LogicalPlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<const LogicalPlan*> pending{&plan};
  while (!pending.empty()) {
    const LogicalPlan* p = pending.back();
    pending.pop_back();
    // A length of 0..3 is listed, 1..3 is not, nor is an Expand without a length or with its
    // target already bound.
    if (const Expand* e = p->as<Expand>(); e && !e->target_bound && e->length && e->length->min == 0) {
      out.emplace_back(e->source, e->destination);
    }
    // The last child pushed is visited first, so pairs from a right input or subplan come before
    // those from the left or main input.
    for (const LogicalPlan* child : p->children()) pending.push_back(child);
  }
  return out;
}

}  // namespace zorbel::plan
