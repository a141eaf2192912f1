// Taking the tokens a rule expects, and reporting the one fault of a parse.
#include <optional>
#include <string>
#include <utility>

#include "query/parser/grammar_rules.h"

namespace zorbel::grammar {

// Takes a token of `kind`, storing its span in `span` when given.
bool Grammar::expect(TokenKind kind, Span* span) {
  if (!p_.at(kind)) return fail_expect(kind);
  if (span) *span = p_.peek_span();
  p_.skip();
  return true;
}

// Takes a plain or backtick identifier into `out`.
bool Grammar::identifier(Identifier& out) {
  const TokenKind k = p_.peek_kind();
  if (!is_identifier(k)) return fail_identifier();
  out.span = p_.peek_span();
  out.quoted = k == TokenKind::QuotedIdentifier;
  out.name = p_.take_text();
  return true;
}

bool Grammar::fail(ParseErrorKind kind, std::string message, Span span,
                   std::optional<std::string> hint) {
  error_.emplace(kind, std::move(message), span, std::move(hint));
  return false;
}

// "{prefix}{display name of the token at the cursor}`" at that token.
bool Grammar::fail_found(const char* prefix) {
  return fail(ParseErrorKind::UnexpectedToken,
              prefix + std::string(token_kind_name(p_.peek_kind())) + "`", p_.peek_span());
}

bool Grammar::fail_expect(TokenKind kind) {
  error_.emplace(p_.expect(kind).error());
  return false;
}

bool Grammar::fail_identifier() {
  error_.emplace(p_.expect_identifier().error());
  return false;
}

bool Grammar::fail_expected_expression() {
  if (p_.at_end()) return fail(ParseErrorKind::UnexpectedEof, "expected expression", p_.peek_span());
  return fail_found("expected expression, found `");
}

bool Grammar::fail_too_deep(Span at) {
  return fail(ParseErrorKind::UnsupportedFeature,
              "expression nesting exceeds the limit of " + std::to_string(kMaxNestingDepth) + " levels",
              at);
}

// Replaces the hint of the fault just reported.
bool Grammar::set_hint(const char* hint) {
  error_->hint = hint;
  return false;
}

}  // namespace zorbel::grammar
