// The expression evaluator: the value of one query expression against one
// row and the query's parameters. It never touches storage.
#pragma once

#include <cstddef>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel {

// The deepest expression nesting evaluated. The parser accepts 500 levels;
// planner rewrites may nest a little deeper (conjunctions of pushed-down
// predicates). Anything beyond fails instead of exhausting the stack.
inline constexpr std::size_t kMaxEvalDepth = 1000;

// The value of `expr`, or the first failure with the span of the expression
// that failed. Missing bindings and parameters are errors; missing
// properties, keys and indexes give Null.
EvalResult<RuntimeValue> evaluate(const Expr& expr, const Row& row, const Params& params);

// Whether `expr` evaluates to exactly Bool true (filters, residuals).
EvalResult<bool> evaluate_predicate(const Expr& expr, const Row& row, const Params& params);

// The lower-cased, dot-joined name of a function call ("tolower").
std::string function_name(const expr::FunctionCall& call);

}  // namespace zorbel
