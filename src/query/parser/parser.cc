/*
 * Moves the token cursor forward for the grammar and turns a token that does not fit into a
 * ParseError. Lookahead goes through the const peeks; taking goes through next_token(), which
 * empties the slot it passes. accept() and expect() look at the kind before they take, so a
 * refusal leaves the cursor for another attempt, while expect_identifier() takes first and judges
 * after.
 */
#include "query/parser/parser.h"

#include <string>

namespace zorbel {

Token Parser::next_token() {
  if (at_end()) {
    Token t;
    t.kind = TokenKind::End;
    t.span = {text_len_, text_len_};
    return t;
  }
  return std::move(tokens_[cursor_++]);
}

std::optional<Token> Parser::accept(TokenKind kind) {
  if (peek_kind() != kind) return std::nullopt;
  return next_token();
}

Result<Token, ParseError> Parser::expect(TokenKind kind) {
  TokenKind found = peek_kind();
  if (found == kind) return next_token();
  std::string message = "expected `";
  message += token_kind_name(kind);
  message += "`, found `";
  message += token_kind_name(found);  // "<eof>" past the last token
  message += '`';
  // Nothing has been taken yet, so peek_span() still gives the offending token, or [n..n) at the
  // end.
  return Err(ParseError(
      found == TokenKind::End ? ParseErrorKind::UnexpectedEof : ParseErrorKind::UnexpectedToken,
      std::move(message), peek_span()));
}

Result<Token, ParseError> Parser::expect_in(TokenKind kind, std::string_view context) {
  auto r = expect(kind);
  if (!r.ok()) {
    ParseError e = std::move(r).error();
    e.hint = "while parsing " + std::string(context);
    return Err(std::move(e));
  }
  return r;
}

Result<Identifier, ParseError> Parser::expect_identifier() {
  // Tested first because next_token() would hand back an End token, which the code below would
  // report as UnexpectedToken instead of UnexpectedEof.
  if (at_end()) {
    return Err(ParseError(ParseErrorKind::UnexpectedEof, "expected identifier, found end of input",
                          Span{text_len_, text_len_}));
  }
  Token t = next_token();
  if (is_identifier(t.kind)) {
    bool quoted = t.kind == TokenKind::QuotedIdentifier;
    return Identifier{std::move(std::get<std::string>(t.payload)), t.span, quoted};
  }
  std::string name(token_kind_name(t.kind));
  if (is_keyword(t.kind)) {
    return Err(ParseError(ParseErrorKind::ReservedKeyword,
                          "`" + name + "` is a reserved Cypher keyword and cannot be used as an identifier here",
                          t.span, "quote it as `` `" + name + "` `` to use it as a label or variable name"));
  }
  return Err(ParseError(ParseErrorKind::UnexpectedToken, "expected identifier, found `" + name + "`", t.span));
}

}  // namespace zorbel
