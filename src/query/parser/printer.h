// The text form of expressions and patterns. The printed text of an
// expression names every RETURN or WITH item that has no alias, and messages
// that quote an expression use it. Spans play no part in printing.
#pragma once

#include <ostream>
#include <string>

#include "query/parser/ast.h"

namespace zorbel {

// Appends the text form to `out`.
void format_expr(std::string& out, const Expr& e);
void format_literal(std::string& out, const Literal& lit);
void format_identifier(std::string& out, const Identifier& id);
void format_map(std::string& out, const MapLiteral& map);
void format_node_pattern(std::string& out, const NodePattern& node);
void format_relationship_pattern(std::string& out, const RelationshipPattern& rel);
void format_pattern_chain(std::string& out, const PatternChain& chain);

// The text form as a new string.
std::string expr_text(const Expr& e);
std::string literal_text(const Literal& lit);

// The text of a float literal: "1.5", "3.0", "100000000000000000000.0",
// "0.0000001", "inf", "-inf", "NaN".
std::string float_text(double v);

std::ostream& operator<<(std::ostream& os, const Expr& e);

}  // namespace zorbel
