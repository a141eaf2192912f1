// Lowering of pattern parts: MATCH and OPTIONAL MATCH patterns, and the bare
// paths of EXISTS predicates and pattern comprehensions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

// Lowers one pattern part on top of `input`: path bindings and shortest paths,
// then the chain through lower_match. Adds the names it binds to `scope`.
PlanResult lower_path_pattern(const Pattern& pattern, std::optional<LogicalPlan> input,
                              bool optional, BindingScope& scope);

// Lowers one path on top of `input`, adding every name it binds to `scope`.
//
// The path is entered at its start node when that is bound, or new and found
// by an id lookup, and otherwise at its first node bound before, if any (the
// steps before it are then followed backwards from it), so a bound node is
// joined on rather than scanned. Bound nodes keep their label and property checks. Without an
// input, a path that refers to names of `scope` (bound nodes, names in
// property values, or names in the `correlated` expressions that are
// evaluated over its rows) starts from an Argument leaf listing them.
//
// `optional` makes every expansion an OptionalExpand without label or property
// filters; callers use it only for a single step whose checks the expansion
// carries itself (see lower_match_clause).
PlanResult lower_match(const PatternChain& chain, std::optional<LogicalPlan> input, bool optional,
                       ShortestMode shortest, BindingScope& scope,
                       const std::vector<const Expr*>& correlated = {});

// The right plan when the left one is absent or Empty, the left one when the
// right one is Empty, otherwise their CrossProduct.
LogicalPlan join_plans(std::optional<LogicalPlan> left, LogicalPlan right);

// The first name "__anon" + n (n = 0, 1, ...) not in `scope`; not added.
std::string fresh_anon_name(const BindingScope& scope);

// `alias.key = value`: variable, key, access and equality at `span`; the value
// keeps its own span.
Expr property_equality(const std::string& alias, const Identifier& key, const Expr& value,
                       Span span);

// Sets the path variable of the topmost expansion, looking through Filters;
// any other operator on top is returned unchanged.
LogicalPlan set_path_variable(LogicalPlan plan, const std::string& name);

// True when the chain names a node bound in `scope`, or a property value of
// the chain refers to a name in `scope`: the part must then be lowered on top
// of the plan that binds them.
bool chain_refers_to_scope(const PatternChain& chain, const BindingScope& scope);

// The WHERE of a MATCH or a WITH over `plan`, checked against `scope`:
// each top-level EXISTS conjunct becomes a SemiApply (NOT EXISTS an
// AntiSemiApply) in conjunct order, the other conjuncts one Filter above.
PlanResult lower_where(LogicalPlan plan, const Expr& where, const BindingScope& scope);

}  // namespace zorbel::plan
