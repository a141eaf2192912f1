// Parser: the token cursor that the grammar reads. It owns the lexer's
// tokens, knows the byte length of the text (end of input is [n..n)), and
// only moves forward.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"
#include "query/parser/token.h"

namespace zorbel {

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view text)
      : tokens_(std::move(tokens)), text_len_(text.size()) {}

  std::size_t text_len() const { return text_len_; }
  std::size_t cursor() const { return cursor_; }
  bool at_end() const { return cursor_ >= tokens_.size(); }
  const std::vector<Token>& tokens() const { return tokens_; }

  // The token `ahead` places after the cursor, or null past the last token.
  const Token* peek(std::size_t ahead = 0) const {
    std::size_t i = cursor_ + ahead;
    return i < tokens_.size() ? &tokens_[i] : nullptr;
  }
  // Its kind, End past the last token.
  TokenKind peek_kind(std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t ? t->kind : TokenKind::End;
  }
  // Its span, [n..n) past the last token.
  Span peek_span(std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t ? t->span : Span{text_len_, text_len_};
  }
  bool at(TokenKind kind) const { return peek_kind() == kind; }

  // Takes the token at the cursor (its payload moves out; the cursor never
  // comes back to it). Past the last token: an End token at [n..n), cursor
  // unchanged.
  Token next_token();

  // Moves past the token at the cursor (no-op past the last token).
  void skip() {
    if (!at_end()) ++cursor_;
  }
  // Takes the text payload of the token at the cursor (an identifier, string
  // literal or parameter) and moves past it.
  std::string take_text() { return std::move(std::get<std::string>(tokens_[cursor_++].payload)); }

  // Takes the token when it has `kind`; otherwise consumes nothing.
  std::optional<Token> accept(TokenKind kind);

  // Takes a token of `kind` or fails with "expected `{}`, found `{}`"
  // (UnexpectedToken at the token, UnexpectedEof at [n..n)) without
  // consuming anything.
  Result<Token, ParseError> expect(TokenKind kind);

  // expect(), with the hint "while parsing {context}" on failure.
  Result<Token, ParseError> expect_in(TokenKind kind, std::string_view context);

  // Takes a plain or backtick identifier. The token is consumed even when it
  // is refused (a keyword is a ReservedKeyword fault with a quoting hint).
  Result<Identifier, ParseError> expect_identifier();

 private:
  std::vector<Token> tokens_;
  std::size_t text_len_;
  std::size_t cursor_ = 0;
};

}  // namespace zorbel
