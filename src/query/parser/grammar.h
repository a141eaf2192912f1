// The grammar: recursive descent over the token cursor, with precedence
// climbing for expressions. Parsing stops at the first fault and returns
// exactly one diagnostic.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"
#include "query/parser/parser.h"

namespace zorbel {

// The deepest expression nesting the parser accepts, counted both as nested
// constructs being read (parentheses, lists, calls, prefix operators, ...)
// and as the height of the expression trees it builds (a chain
// `a AND b AND ...` is one level deeper per operator). Deeper input is a
// ParseError of kind UnsupportedFeature, so that no consumer of a parsed tree
// can run out of stack while walking it.
inline constexpr std::size_t kMaxNestingDepth = 500;

// Parses the whole token list: an optional EXPLAIN [RAW] [VERBOSE] prefix,
// the first query part, and parts joined by UNION or UNION ALL.
Result<Query, ParseErrors> parse_query(Parser& parser);

// Lexes and parses a query text.
Result<Query, ParseErrors> parse_query(std::string_view text);

// Lexes and parses one standalone expression (the whole text).
Result<Expr, ParseErrors> parse_expression(std::string_view text);

}  // namespace zorbel
