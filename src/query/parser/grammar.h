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

// The deepest expression nesting the parser accepts. It bounds both the
// expressions being read inside one another (each parenthesised expression,
// list item, argument, operand of a prefix operator, right operand of an
// infix operator, ... is one level deeper) and the height of the expression
// trees built (a chain `a AND b AND ...` grows one level per operator).
// Deeper input is a ParseError of kind UnsupportedFeature, so that neither
// the parser nor any consumer of a parsed tree can run out of stack.
inline constexpr std::size_t kMaxNestingDepth = 500;

// Parses the whole token list: an optional EXPLAIN [RAW] [VERBOSE] prefix,
// the first query part, and parts joined by UNION or UNION ALL.
Result<Query, ParseErrors> parse_query(Parser& parser);

// Lexes and parses a query text.
Result<Query, ParseErrors> parse_query(std::string_view text);

// Lexes and parses one standalone expression (the whole text).
Result<Expr, ParseErrors> parse_expression(std::string_view text);

}  // namespace zorbel
