/*
 * Maps a token kind to its display name by indexing a constant table with the enum value.
 */
#include "query/parser/token.h"

#include <array>

namespace zorbel {

namespace {

// Entries stand in TokenKind order, so a kind added there needs its name at the same index; too
// few entries would leave empty names at the end without a compile error.
constexpr std::array<std::string_view, 75> kNames = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL",
    "identifier", "identifier", "parameter", "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH",
    "ORDER", "BY", "ASC", "DESC", "SKIP", "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE",
    "MERGE", "ON", "SET", "DELETE", "DETACH", "REMOVE", "UNION", "ALL", "AND", "OR", "XOR",
    "NOT", "IN", "IS", "STARTS", "ENDS", "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END",
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":",
    "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", "..", "<eof>"};

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  auto v = static_cast<std::size_t>(kind);
  return v < kNames.size() ? kNames[v] : "<eof>";
}

}  // namespace zorbel
