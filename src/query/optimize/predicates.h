// Predicate utilities shared by the rewrite passes: splitting predicates into
// their AND terms and joining them back, the variables an expression mentions
// and a plan binds, sorting terms by the variables they touch, recognising a
// property equality, and turning literals into statistic values.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/stat_scalar.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// Names ordered by unsigned byte comparison.
using VarSet = std::set<std::string>;

// Appends a copy of every operand of the top-level AND tree of `e`, left to
// right; one copy of `e` when it is no AND.
void collect_conjuncts(const Expr& e, std::vector<Expr>& out);

// One left-deep AND chain of the terms in order (each AND spans from the
// first term's start to the end of its right operand); the single term
// itself; nothing for no terms.
std::optional<Expr> conjoin_terms(std::vector<Expr> terms);

// Adds every variable name that occurs in `e`, names introduced inside
// comprehensions and patterns included.
void expression_variables(const Expr& e, VarSet& out);
VarSet expression_variables(const Expr& e);

// Adds the names that `plan` binds for the operators above it. An expansion's
// path variable counts as bound by it.
void bound_variables(const LogicalPlan& plan, VarSet& out);
VarSet bound_variables(const LogicalPlan& plan);

// Every name of `a` is in `b` (the empty set is in every set).
bool is_subset(const VarSet& a, const VarSet& b);
// At least one name of `a` is in `b`.
bool intersects(const VarSet& a, const VarSet& b);

// Splits `terms` in order: first those none of whose variables is in `set`,
// then those with at least one variable in it.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_variables(std::vector<Expr> terms,
                                                                       const VarSet& set);

// For `alias.key = value` (either side): the key and a copy of the value.
std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& term,
                                                                    const std::string& alias);

// Integer -> Int64, Float -> Float64, String -> Utf8, Bool -> Bool; null gives
// nothing.
std::optional<StatScalar> literal_to_stat_scalar(const Literal& literal);

}  // namespace zorbel::plan
