// Lexical tokens of the query language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "query/parser/span.h"

namespace zorbel {

// The 74 token kinds, numbered in this order; End (74) marks the end of the
// input and never stands in a token list.
enum class TokenKind : uint8_t {
  Integer = 0,
  Float,
  String,
  True,
  False,
  Null,
  Identifier,
  QuotedIdentifier,
  Parameter,
  Match,
  Optional,
  Where,
  Return,
  With,
  Order,
  By,
  Asc,
  Desc,
  Skip,
  Limit,
  Distinct,
  As,
  Unwind,
  Create,
  Merge,
  On,
  Set,
  Delete,
  Detach,
  Remove,
  Union,
  All,
  And,
  Or,
  Xor,
  Not,
  In,
  Is,
  Starts,
  Ends,
  Contains,
  Case,
  When,
  Then,
  Else,
  EndKw,  // the keyword END
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Eq,
  Neq,
  Lt,
  Gt,
  Le,
  Ge,
  RegexMatch,
  Dot,
  Comma,
  Semicolon,
  Colon,
  DoubleColon,
  Pipe,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Arrow,      // ->
  LeftArrow,  // <-
  DotDot,
  End,  // end of input
};

// The display name diagnostics show for a token of the kind, e.g. "MATCH",
// "identifier", "("; "<eof>" for End.
std::string_view token_kind_name(TokenKind kind);

// TRUE, FALSE, NULL and the clause and operator words.
inline bool is_keyword(TokenKind kind) {
  auto v = static_cast<uint8_t>(kind);
  return (v >= 3 && v <= 5) || (v >= 9 && v <= 45);
}

inline bool is_identifier(TokenKind kind) {
  return kind == TokenKind::Identifier || kind == TokenKind::QuotedIdentifier;
}

struct Token {
  TokenKind kind = TokenKind::End;
  // Integer: int64_t; Float: double; String: the decoded text; Identifier:
  // the text as written; QuotedIdentifier: the text between the backticks
  // with doubled backticks reduced; Parameter: the name without `$`.
  std::variant<std::monostate, int64_t, double, std::string> payload;
  Span span;

  const std::string& text() const { return std::get<std::string>(payload); }
  int64_t integer() const { return std::get<int64_t>(payload); }
  double floating() const { return std::get<double>(payload); }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace zorbel
