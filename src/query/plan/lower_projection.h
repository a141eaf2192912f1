// Lowering of RETURN and WITH: star expansion, pattern comprehensions,
// aggregation, ordering and paging, the projection and the WHERE of WITH.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

struct ProjectionClause {
  const std::vector<ProjectionItem>* items = nullptr;
  bool distinct = false;
  const std::vector<SortItem>* order_by = nullptr;
  const std::optional<Expr>* skip = nullptr;
  const std::optional<Expr>* limit = nullptr;
  const Expr* where = nullptr;  // WITH only
};

// Lowers one RETURN or WITH on top of `input` and replaces the contents of
// `scope` with the clause's column names.
//
// Shape, innermost first: PatternList per hoisted comprehension, Aggregate
// when aggregating, TopN for ORDER BY / SKIP / LIMIT, Project (or
// ProjectDistinct), then the WHERE of WITH as lower_where builds it
// (semi-applies for its EXISTS conjuncts, a Filter for the rest). With
// DISTINCT, SKIP and LIMIT count distinct rows: the TopN below the projection
// only sorts, and a second TopN above it pages.
PlanResult lower_projection(const ProjectionClause& clause, LogicalPlan input, BindingScope& scope);

// The value of a SKIP or LIMIT: absent, or a non-negative integer literal.
Result<std::optional<uint64_t>, LowerError> lower_skip_limit(const std::optional<Expr>& e);

// The items with every `*` replaced by one item per named binding of `scope`.
Result<std::vector<ProjectionItem>, LowerError> expand_star_items(
    const std::vector<ProjectionItem>& items, const BindingScope& scope);

// An ORDER BY expression with projection aliases replaced by the expressions
// they name (grouping-key columns stay references to the key).
Expr resolve_sort_expr(const Expr& e, const std::map<std::string, Expr>& aliases,
                       const std::set<std::string>& key_names);

// The items of the Project operator.
std::vector<NamedExpr> build_projection_items(const std::vector<ProjectionItem>& items,
                                              const std::vector<std::string>& columns,
                                              bool aggregating);

// Makes `scope` exactly the set of `columns`.
void replace_scope_with_columns(BindingScope& scope, const std::vector<std::string>& columns);

}  // namespace zorbel::plan
