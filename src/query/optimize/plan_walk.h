// Rebuilding an operator around rewritten inputs, shared by the passes.
#pragma once

#include <type_traits>
#include <utility>

#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Which correlated subplans (of SemiApply, AntiSemiApply, PatternList and
// OptionalApply) a pass visits besides the ordinary inputs.
enum class Subplans : uint8_t {
  kNone,          // none
  kOptionalOnly,  // only the optional part of an OptionalApply
  kAll,           // every one
};

// Calls `f` on the box of every input of `plan`, in children order.
template <typename F>
void for_each_input(LogicalPlan& plan, Subplans which, F&& f) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (requires { o.input; }) f(o.input);
        if constexpr (requires { o.left; }) {
          f(o.left);
          f(o.right);
        }
        if constexpr (requires { o.subplan; }) {
          if (which == Subplans::kAll ||
              (which == Subplans::kOptionalOnly && std::is_same_v<T, OptionalApply>)) {
            f(o.subplan);
          }
        }
      },
      plan.op);
}

// `plan` with every visited input replaced by `rewrite` of it; other fields
// unchanged.
template <typename F>
LogicalPlan rewrite_inputs(LogicalPlan plan, Subplans which, F&& rewrite) {
  for_each_input(plan, which, [&](PlanBox& box) { *box = rewrite(std::move(*box)); });
  return plan;
}

// Whether `plan` or any operator below it, subplans included, is one of
// the kinds `Ts`.
template <typename... Ts>
bool holds_any(const LogicalPlan& plan) {
  if (((plan.as<Ts>() != nullptr) || ...)) return true;
  return std::visit(
      [](const auto& o) {
        bool found = false;
        if constexpr (requires { o.input; }) found = found || holds_any<Ts...>(*o.input);
        if constexpr (requires { o.left; }) found = found || holds_any<Ts...>(*o.left) || holds_any<Ts...>(*o.right);
        if constexpr (requires { o.subplan; }) found = found || holds_any<Ts...>(*o.subplan);
        return found;
      },
      plan.op);
}

}  // namespace zorbel::plan
