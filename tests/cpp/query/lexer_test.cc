/*
 * Pins down the lexer's contract from the outside: source text goes into `lexer::tokenize`, and
 * the tests compare either the tokens with their kinds, payloads and spans, or the single error
 * that comes back instead. Most tests are tables of cases run through one loop, so new behaviour
 * is usually covered by adding a row. Spans are half-open byte ranges into the input, which ties
 * the expected numbers to the exact bytes of each text. The last two tests check the UTF-8
 * decoding helper and the display names and numeric values of the token kinds.
 */
#include "query/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zorbel {
namespace {

using K = TokenKind;

// A tokenize error is recorded as a non-fatal failure and yields an empty list, so the caller's
// loop carries on with its remaining cases.
std::vector<TokenKind> kinds_of(std::string_view text) {
  auto r = lexer::tokenize(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  std::vector<TokenKind> kinds;
  if (r.ok()) {
    for (const Token& t : *r) kinds.push_back(t.kind);
  }
  return kinds;
}

TEST(Lexer, TokenKindsAndPayloads) {
  auto r = lexer::tokenize("MaTcH (n) ReTuRn n");
  ASSERT_TRUE(r.ok());
  const auto& t = *r;
  // Six tokens for six visible pieces: no end-of-input token is appended, which is also why blank
  // or comment-only text gives an empty list below.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].kind, K::Match);
  EXPECT_EQ(t[1].kind, K::LParen);
  EXPECT_EQ(t[2].kind, K::Identifier);
  EXPECT_EQ(t[2].text(), "n");
  EXPECT_EQ(t[3].kind, K::RParen);
  EXPECT_EQ(t[4].kind, K::Return);
  // `MaTcH (n) ` takes bytes 0 to 9, so the six letters of `ReTuRn` span 10 up to but not
  // including 16.
  EXPECT_EQ(t[4].span, (Span{10, 16}));
  EXPECT_EQ(t[5].text(), "n");

  struct Case {
    std::string text;
    std::vector<TokenKind> kinds;
  };
  const std::vector<Case> cases = {
      {"ascending DESCENDING asc Desc", {K::Asc, K::Desc, K::Asc, K::Desc}},
      {"exists count explain shortestPath", {K::Identifier, K::Identifier, K::Identifier, K::Identifier}},
      {"true FALSE Null end", {K::True, K::False, K::Null, K::EndKw}},
      {"1..3", {K::Integer, K::DotDot, K::Integer}},
      {"1.5.3", {K::Float, K::Float}},
      {"123abc", {K::Integer, K::Identifier}},
      {"1.x", {K::Integer, K::Dot, K::Identifier}},
      {"<-> --> <>", {K::LeftArrow, K::Gt, K::Minus, K::Arrow, K::Neq}},
      {"<= >= =~ :: : | .. .", {K::Le, K::Ge, K::RegexMatch, K::DoubleColon, K::Colon, K::Pipe,
                                 K::DotDot, K::Dot}},
      {"+*/%^,;()[]{}", {K::Plus, K::Star, K::Slash, K::Percent, K::Caret, K::Comma, K::Semicolon,
                         K::LParen, K::RParen, K::LBracket, K::RBracket, K::LBrace, K::RBrace}},
      {"-5", {K::Minus, K::Integer}},
      {"'it''s'", {K::String, K::String}},
      {"RETURN 1 // note", {K::Return, K::Integer}},
      {"RETURN /* a */ 1", {K::Return, K::Integer}},
      {"a/*/ still comment */b", {K::Identifier, K::Identifier}},
      {"a // x\nb", {K::Identifier, K::Identifier}},
      {"  /* only */ // comments", {}},
      {"\t\r\n\f ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_of(c.text), c.kinds) << c.text;
}

TEST(Lexer, LiteralPayloads) {
  struct Case {
    std::string text;
    TokenKind kind;
    // Variant equality compares the active alternative before the value, so an int64_t 7 would not
    // match a double 7.0.
    std::variant<std::monostate, int64_t, double, std::string> payload;
  };
  // Floats out of range saturate to infinity or zero, unlike integers, which fail past the int64_t
  // maximum. Inside backticks a doubled backtick stands for one, and a backslash is an ordinary
  // character.
  const std::vector<Case> cases = {
      {"007", K::Integer, int64_t{7}},
      {"9223372036854775807", K::Integer, int64_t{9223372036854775807}},
      {".5", K::Float, 0.5},
      {"1e3", K::Float, 1000.0},
      {"1E+2", K::Float, 100.0},
      {"2.5e-1", K::Float, 0.25},
      {"1e400", K::Float, std::numeric_limits<double>::infinity()},
      {"1e-400", K::Float, 0.0},
      {"\"it's\"", K::String, std::string("it's")},
      {"'\\0'", K::String, std::string(1, '\0')},
      {"'a\\n\\r\\t\\\\\\'\\\"\\`b'", K::String, std::string("a\n\r\t\\'\"`b")},
      {"'line\nbreak\ttab'", K::String, std::string("line\nbreak\ttab")},
      {"'h\xC3\xA9'", K::String, std::string("h\xC3\xA9")},
      {"`MATCH`", K::QuotedIdentifier, std::string("MATCH")},
      {"`a``b`", K::QuotedIdentifier, std::string("a`b")},
      {"`a b 'c' \\`", K::QuotedIdentifier, std::string("a b 'c' \\")},
      {"$1", K::Parameter, std::string("1")},
      {"$name_2", K::Parameter, std::string("name_2")},
      {"MyVar_1", K::Identifier, std::string("MyVar_1")},
  };
  for (const Case& c : cases) {
    auto r = lexer::tokenize(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const Token& t = r->front();
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.payload, c.payload) << c.text;
    // The span covers the source spelling, quotes and escapes included: `'\0'` spans four bytes
    // although its payload is one.
    EXPECT_EQ(t.span, (Span{0, c.text.size()})) << c.text;
  }
}

TEST(Lexer, SpansCountBytes) {
  // One two-byte character between the quotes: the literal spans four bytes.
  auto r = lexer::tokenize("x '\xC3\xA9' y");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1].span, (Span{2, 6}));
  // The literal ends at byte 6 and the space fills it, so `y` starts at 7; counting characters
  // would give 6.
  EXPECT_EQ((*r)[2].span, (Span{7, 8}));
}

TEST(Lexer, Faults) {
  struct Case {
    std::string text;
    ParseErrorKind kind;
    std::string message;
    Span span;
  };
  using E = ParseErrorKind;
  // Unclosed comments and strings span from their opener to the end of input, whereas a bad
  // character spans just its first byte even when the message prints all of it. A byte that cannot
  // be decoded is printed as U+FFFD. The `"\xA0" "b"` literal is split because `b` would otherwise
  // be read as another hex digit of the escape.
  const std::vector<Case> cases = {
      {"a != b", E::UnexpectedToken, "unexpected character `!`", {2, 3}},
      {"a\xC2\xA0" "b", E::UnexpectedToken, "unexpected character `\xC2\xA0`", {1, 2}},
      {"x \xE2\x82\xAC", E::UnexpectedToken, "unexpected character `\xE2\x82\xAC`", {2, 3}},
      {"x \xFF", E::UnexpectedToken, "unexpected character `\xEF\xBF\xBD`", {2, 3}},
      {"a\vb", E::UnexpectedToken, "unexpected character `\v`", {1, 2}},
      {"a & b", E::UnexpectedToken, "unexpected character `&`", {2, 3}},
      {"RETURN 1 /* open", E::UnexpectedEof, "unterminated block comment", {9, 16}},
      {"/*/", E::UnexpectedEof, "unterminated block comment", {0, 3}},
      {"RETURN 'abc", E::UnterminatedString, "string literal is not closed", {7, 11}},
      {"'abc\\", E::UnterminatedString, "string literal is not closed", {0, 5}},
      {"'a\\qb'", E::InvalidEscape, "unknown escape `\\q`", {2, 4}},
      {"'a\\u0041'", E::InvalidEscape, "unknown escape `\\u`", {2, 4}},
      {"'a\xC3('", E::UnexpectedToken, "invalid UTF-8 inside string literal", {2, 3}},
      {"'\xED\xA0\x80'", E::UnexpectedToken, "invalid UTF-8 inside string literal", {1, 2}},
      {"`abc", E::UnterminatedString, "backtick-quoted identifier is not closed", {0, 4}},
      {"x ``", E::UnexpectedToken, "empty backtick identifier", {2, 4}},
      {"`\xC0\x80`", E::UnexpectedToken, "invalid UTF-8 inside identifier", {1, 2}},
      {"$ x", E::UnexpectedToken, "empty parameter name after `$`", {0, 1}},
      {"2ex", E::InvalidNumber, "exponent has no digits", {0, 2}},
      {"1e", E::InvalidNumber, "exponent has no digits", {0, 2}},
      {"x 1e+", E::InvalidNumber, "exponent has no digits", {2, 5}},
      {"9223372036854775808", E::InvalidNumber,
       "`9223372036854775808` overflows i64 or is not an integer", {0, 19}},
      {"RETURN 99999999999999999999999", E::InvalidNumber,
       "`99999999999999999999999` overflows i64 or is not an integer", {7, 30}},
  };
  for (const Case& c : cases) {
    auto r = lexer::tokenize(c.text);
    // Must stop the test here, since `r.error()` below is meaningful only for a failed result.
    ASSERT_FALSE(r.ok()) << c.text;
    const ParseError& e = r.error();
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.span, c.span) << c.text;
    EXPECT_FALSE(e.hint.has_value()) << c.text;
  }
}

TEST(Lexer, PeekChar) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<char32_t> code;
    uint8_t len;
  };
  // `pos` is a byte offset. Nothing is returned at the end of the text, in the middle of a
  // character, or for a sequence that is cut short or not valid UTF-8.
  const std::vector<Case> cases = {
      {"a", 0, U'a', 1},
      {"a", 1, std::nullopt, 0},
      {"\xC3\xA9", 0, U'\u00E9', 2},
      {"\xC3\xA9", 1, std::nullopt, 0},       // continuation byte
      {"\xE2\x82\xAC", 0, U'\u20AC', 3},
      {"\xE2\x82", 0, std::nullopt, 0},       // runs past the end
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xC1\xBF", 0, std::nullopt, 0},       // overlong
      {"\xED\xB0\x80", 0, std::nullopt, 0},   // surrogate
      {"\xF4\x90\x80\x80", 0, std::nullopt, 0},  // past U+10FFFF
      {"\xFF\x80\x80\x80", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto ch = lexer::peek_char(c.text, c.pos);
    // Once presence matches, a decoded `ch` implies that `c.code` holds a value, which the
    // dereference below relies on.
    ASSERT_EQ(ch.has_value(), c.code.has_value()) << c.text;
    if (ch) {
      EXPECT_EQ(ch->code, *c.code);
      EXPECT_EQ(ch->len, c.len);
    }
  }
}

TEST(TokenKind, DisplayNames) {
  EXPECT_EQ(token_kind_name(K::Integer), "integer literal");
  EXPECT_EQ(token_kind_name(K::QuotedIdentifier), "identifier");
  EXPECT_EQ(token_kind_name(K::EndKw), "END");
  EXPECT_EQ(token_kind_name(K::Pipe), "|");
  EXPECT_EQ(token_kind_name(K::DotDot), "..");
  // `End` marks the end of input, while `EndKw` above is the keyword.
  EXPECT_EQ(token_kind_name(K::End), "<eof>");
  // Inserting or reordering enumerators ahead of these two shifts their values and fails the
  // checks.
  EXPECT_EQ(static_cast<int>(K::DotDot), 73);
  EXPECT_EQ(static_cast<int>(K::EndKw), 45);
}

}  // namespace
}  // namespace zorbel
