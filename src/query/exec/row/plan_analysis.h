// Read-only walks over a logical plan that execution needs: whether a plan
// writes, and which binding names its expressions read.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace zorbel {

// Binding names, ascending by bytes.
using VariableSet = std::set<std::string, std::less<>>;

// True when the plan or any operator below it (subplans included) is
// Create, Merge, Set, Remove or Delete.
bool has_writes(const plan::LogicalPlan& plan);

// Adds the names that the plan's expressions read, over the whole tree.
// Executors may bind nodes and relationships outside the set without their
// properties.
void referenced_variables(const plan::LogicalPlan& plan, VariableSet& out);

// Adds the variables an expression reads. EXISTS and pattern comprehensions
// are not entered (lowering hoists them into subplans).
void expression_variables(const Expr& expr, VariableSet& out);

}  // namespace zorbel
