/*
 * Turns query text into a vector of tokens, each carrying a kind, a byte-offset span and, for
 * names and literals, a decoded payload. tokenize() runs a Lexer whose loop skips whitespace and
 * comments, then dispatches on the first byte of the next token. Scanning moves one cursor forward
 * through the text and stops at the first fault, which is returned in place of the tokens. Numbers
 * and UTF-8 decoding go through scan_number() and peek_char(), which work on a text and an offset
 * without lexer state, so they can also be called on their own.
 */
#include "query/parser/lexer.h"
#include "core/utf8.h"

#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace zorbel::lexer {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only, so a letter such as é cannot appear in a plain word; it needs backticks. The
// unsigned parameter keeps bytes from 0x80 up from turning negative in these comparisons.
bool is_word(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The character at `pos` as message text. Bytes that are not UTF-8 show as
// U+FFFD so that every message stays valid UTF-8.
std::string char_text(std::string_view text, std::size_t pos) {
  std::string out;
  if (auto ch = peek_char(text, pos)) {
    out.assign(text.substr(pos, ch->len));
  } else {
    append_utf8(out, 0xFFFD);
  }
  return out;
}

// `start` and `end` are byte offsets, with `end` one past the last byte of the faulty text.
ParseError fault(ParseErrorKind kind, std::string message, std::size_t start, std::size_t end) {
  return ParseError(kind, std::move(message), Span{start, end});
}

struct Keyword {
  std::string_view spelling;
  TokenKind kind;
};

// Spellings must be upper case, because keyword_kind() folds the word to upper case before
// comparing. The search is linear and does not depend on the order of the entries.
constexpr std::array<Keyword, 40> kKeywords = {{
    {"AS", TokenKind::As},          {"BY", TokenKind::By},
    {"ON", TokenKind::On},          {"OR", TokenKind::Or},
    {"IN", TokenKind::In},          {"IS", TokenKind::Is},
    {"ASC", TokenKind::Asc},        {"SET", TokenKind::Set},
    {"ALL", TokenKind::All},        {"AND", TokenKind::And},
    {"XOR", TokenKind::Xor},        {"NOT", TokenKind::Not},
    {"END", TokenKind::EndKw},      {"TRUE", TokenKind::True},
    {"NULL", TokenKind::Null},      {"WITH", TokenKind::With},
    {"DESC", TokenKind::Desc},      {"SKIP", TokenKind::Skip},
    {"ENDS", TokenKind::Ends},      {"CASE", TokenKind::Case},
    {"WHEN", TokenKind::When},      {"THEN", TokenKind::Then},
    {"ELSE", TokenKind::Else},      {"FALSE", TokenKind::False},
    {"MATCH", TokenKind::Match},    {"WHERE", TokenKind::Where},
    {"ORDER", TokenKind::Order},    {"LIMIT", TokenKind::Limit},
    {"MERGE", TokenKind::Merge},    {"UNION", TokenKind::Union},
    {"RETURN", TokenKind::Return},  {"UNWIND", TokenKind::Unwind},
    {"CREATE", TokenKind::Create},  {"DELETE", TokenKind::Delete},
    {"DETACH", TokenKind::Detach},  {"REMOVE", TokenKind::Remove},
    {"STARTS", TokenKind::Starts},  {"OPTIONAL", TokenKind::Optional},
    {"DISTINCT", TokenKind::Distinct}, {"CONTAINS", TokenKind::Contains},
}};

// Sizes the folding buffer in keyword_kind(), so it has to grow before a longer keyword is added;
// otherwise the length check there would turn that keyword into an Identifier.
constexpr std::size_t kLongestKeyword = 10;  // DESCENDING

// The keyword kind of a word, or Identifier.
TokenKind keyword_kind(std::string_view word) {
  // The upper bound also keeps the copy below inside `upper`. One-letter words skip the search, as
  // no keyword is that short.
  if (word.size() < 2 || word.size() > kLongestKeyword) return TokenKind::Identifier;
  char upper[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view u(upper, word.size());
  // The long forms share the kinds of ASC and DESC, so later stages cannot tell `DESCENDING` from
  // `desc` by kind.
  if (u.size() == 9 && u == "ASCENDING") return TokenKind::Asc;
  if (u.size() == 10 && u == "DESCENDING") return TokenKind::Desc;
  for (const Keyword& k : kKeywords) {
    if (k.spelling.size() == u.size() && k.spelling == u) return k.kind;
  }
  return TokenKind::Identifier;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text), n_(text.size()) {}

  Result<std::vector<Token>, ParseError> run() {
    std::vector<Token> tokens;
    // Only a guess at the token density; the vector still grows when the text is denser.
    tokens.reserve(n_ / 6);
    while (true) {
      ZORBEL_TRY(skip_trivia());
      // Checked after skipping trivia, so trailing blanks or comments add no token. The list has
      // no end marker: empty or blank text gives an empty vector.
      if (p_ >= n_) return tokens;
      ZORBEL_ASSIGN_OR_RETURN(Token token, next());
      tokens.push_back(std::move(token));
    }
  }

 private:
  // Reads past the end give 0, which lets callers look one byte ahead without a bounds check. A
  // real NUL byte in the text also reads as 0, so the end itself is detected by comparing with n_.
  unsigned char at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(text_[i]) : 0; }

  Status<ParseError> skip_trivia() {
    while (p_ < n_) {
      unsigned char c = at(p_);
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++p_;
      } else if (c == '/' && at(p_ + 1) == '/') {
        std::size_t nl = text_.find('\n', p_ + 2);
        // A line comment may end at the end of the text without a newline.
        p_ = nl == std::string_view::npos ? n_ : nl + 1;
      } else if (c == '/' && p_ + 1 < n_ && at(p_ + 1) == '*') {
        std::size_t close = text_.find("*/", p_ + 2);
        if (close == std::string_view::npos) {
          return Err(fault(ParseErrorKind::UnexpectedEof, "unterminated block comment", p_, n_));
        }
        p_ = close + 2;
      } else {
        break;
      }
    }
    return Ok();
  }

  // Consumes `len` bytes at the cursor; the caller has already matched them.
  Token simple(TokenKind kind, std::size_t len) {
    Token t;
    t.kind = kind;
    t.span = {p_, p_ + len};
    p_ += len;
    return t;
  }

  // Expects the cursor on a non-trivia byte before the end. Two-byte operators are tried before
  // their one-byte prefixes, so `a<-1` gives a LeftArrow and then 1, not a less-than and a minus.
  Result<Token, ParseError> next() {
    unsigned char c = at(p_);
    unsigned char d = at(p_ + 1);
    switch (c) {
      case '"':
      case '\'':
        return string_literal();
      case '`':
        return quoted_identifier();
      case '$':
        return parameter();
      case '.':
        if (d == '.') return simple(TokenKind::DotDot, 2);
        // `.5` is a float, while `a.b` gives a Dot. In `1..3` the number scanner stops before the
        // first point, so DotDot is matched here.
        if (is_digit(d)) return number();
        return simple(TokenKind::Dot, 1);
      case '-':
        return d == '>' ? simple(TokenKind::Arrow, 2) : simple(TokenKind::Minus, 1);
      case '<':
        if (d == '-') return simple(TokenKind::LeftArrow, 2);
        if (d == '=') return simple(TokenKind::Le, 2);
        if (d == '>') return simple(TokenKind::Neq, 2);
        return simple(TokenKind::Lt, 1);
      case '=':
        return d == '~' ? simple(TokenKind::RegexMatch, 2) : simple(TokenKind::Eq, 1);
      case '>':
        return d == '=' ? simple(TokenKind::Ge, 2) : simple(TokenKind::Gt, 1);
      case ':':
        return d == ':' ? simple(TokenKind::DoubleColon, 2) : simple(TokenKind::Colon, 1);
      case '+': return simple(TokenKind::Plus, 1);
      case '*': return simple(TokenKind::Star, 1);
      case '/': return simple(TokenKind::Slash, 1);
      case '%': return simple(TokenKind::Percent, 1);
      case '^': return simple(TokenKind::Caret, 1);
      case ',': return simple(TokenKind::Comma, 1);
      case ';': return simple(TokenKind::Semicolon, 1);
      case '(': return simple(TokenKind::LParen, 1);
      case ')': return simple(TokenKind::RParen, 1);
      case '[': return simple(TokenKind::LBracket, 1);
      case ']': return simple(TokenKind::RBracket, 1);
      case '{': return simple(TokenKind::LBrace, 1);
      case '}': return simple(TokenKind::RBrace, 1);
      case '|': return simple(TokenKind::Pipe, 1);
      default:
        break;
    }
    if (is_digit(c)) return number();
    if (is_alpha(c) || c == '_') return word();
    return Err(fault(ParseErrorKind::UnexpectedToken,
                     "unexpected character `" + char_text(text_, p_) + "`", p_, p_ + 1));
  }

  Token word() {
    std::size_t q = p_ + 1;
    while (q < n_ && is_word(at(q))) ++q;
    std::string_view w = text_.substr(p_, q - p_);
    Token t;
    t.kind = keyword_kind(w);
    // A keyword token carries just its kind and span; an identifier keeps its original letter
    // case.
    if (t.kind == TokenKind::Identifier) t.payload = std::string(w);
    t.span = {p_, q};
    p_ = q;
    return t;
  }

  Result<Token, ParseError> number() {
    // A sign is never part of the number: `-5` becomes Minus and then Integer 5.
    ZORBEL_ASSIGN_OR_RETURN(ScannedNumber num, scan_number(text_, p_));
    Token t;
    if (std::holds_alternative<int64_t>(num.value)) {
      t.kind = TokenKind::Integer;
      t.payload = std::get<int64_t>(num.value);
    } else {
      t.kind = TokenKind::Float;
      t.payload = std::get<double>(num.value);
    }
    t.span = {p_, num.end};
    p_ = num.end;
    return t;
  }

  Result<Token, ParseError> parameter() {
    // No keyword lookup and no rule about the first character, so `$match` and `$1` are both valid
    // names. The payload leaves out the `$`, but the span includes it.
    std::size_t q = p_ + 1;
    while (q < n_ && is_word(at(q))) ++q;
    if (q == p_ + 1) {
      return Err(fault(ParseErrorKind::UnexpectedToken, "empty parameter name after `$`", p_, p_ + 1));
    }
    Token t;
    t.kind = TokenKind::Parameter;
    t.payload = std::string(text_.substr(p_ + 1, q - p_ - 1));
    t.span = {p_, q};
    p_ = q;
    return t;
  }

  Result<Token, ParseError> quoted_identifier() {
    std::size_t open = p_;
    std::size_t q = p_ + 1;
    std::string name;
    while (true) {
      if (q >= n_) {
        return Err(fault(ParseErrorKind::UnterminatedString,
                         "backtick-quoted identifier is not closed", open, n_));
      }
      unsigned char c = at(q);
      if (c == '`') {
        // A doubled backtick stands for one backtick in the name: four backticks in a row give a
        // name of one backtick. Three give an unterminated identifier, since the second and third
        // form a pair and nothing closes it.
        if (at(q + 1) == '`' && q + 1 < n_) {
          name += '`';
          q += 2;
          continue;
        }
        ++q;
        break;
      }
      // Copies a run of ASCII in one append. The run stops at a backtick or a non-ASCII byte,
      // which the loop then handles, so `q` stays on a character boundary.
      if (c < 0x80) {
        std::size_t r = q + 1;
        while (r < n_ && at(r) < 0x80 && at(r) != '`') ++r;
        name.append(text_.substr(q, r - q));
        q = r;
        continue;
      }
      auto ch = peek_char(text_, q);
      if (!ch) {
        return Err(fault(ParseErrorKind::UnexpectedToken, "invalid UTF-8 inside identifier", q, q + 1));
      }
      name.append(text_.substr(q, ch->len));
      q += ch->len;
    }
    if (name.empty()) {
      return Err(fault(ParseErrorKind::UnexpectedToken, "empty backtick identifier", open, q));
    }
    Token t;
    t.kind = TokenKind::QuotedIdentifier;
    t.payload = std::move(name);
    t.span = {open, q};
    p_ = q;
    return t;
  }

  // Decodes escapes into the payload while the span covers the raw text with its quotes. The other
  // quote character and raw newlines are ordinary content.
  Result<Token, ParseError> string_literal() {
    std::size_t open = p_;
    unsigned char quote = at(p_);
    std::size_t q = p_ + 1;
    std::string value;
    while (true) {
      if (q >= n_) {
        return Err(fault(ParseErrorKind::UnterminatedString, "string literal is not closed", open, n_));
      }
      unsigned char c = at(q);
      if (c == quote) {
        ++q;
        break;
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so it is reported as an unclosed
        // string, not as a bad escape.
        if (q + 1 >= n_) {
          return Err(fault(ParseErrorKind::UnterminatedString, "string literal is not closed", open, n_));
        }
        switch (at(q + 1)) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          // Appends a real NUL byte, so a payload must be handled by its length, not as a C
          // string.
          case '0': value += '\0'; break;
          case '\\': value += '\\'; break;
          case '\'': value += '\''; break;
          case '"': value += '"'; break;
          case '`': value += '`'; break;
          default:
            return Err(fault(ParseErrorKind::InvalidEscape,
                             "unknown escape `\\" + char_text(text_, q + 1) + "`", q, q + 2));
        }
        q += 2;
        continue;
      }
      if (c < 0x80) {
        std::size_t r = q + 1;
        while (r < n_ && at(r) < 0x80 && at(r) != quote && at(r) != '\\') ++r;
        value.append(text_.substr(q, r - q));
        q = r;
        continue;
      }
      // Non-ASCII characters are validated one at a time, which keeps malformed UTF-8 out of
      // payloads.
      auto ch = peek_char(text_, q);
      if (!ch) {
        return Err(fault(ParseErrorKind::UnexpectedToken, "invalid UTF-8 inside string literal", q, q + 1));
      }
      value.append(text_.substr(q, ch->len));
      q += ch->len;
    }
    Token t;
    t.kind = TokenKind::String;
    t.payload = std::move(value);
    t.span = {open, q};
    p_ = q;
    return t;
  }

  std::string_view text_;
  std::size_t n_;
  // Byte offset of the next unread character. The token functions move it only once a token is
  // complete, so on a fault it still marks the token's start.
  std::size_t p_ = 0;
};

// A float text that the conversion refused as out of range: true when its
// magnitude is at least 1 (so it overflowed to infinity), false when it
// underflowed towards zero.
bool overflows_upward(std::string_view lit) {
  // Finds the decimal exponent of the first nonzero digit. For `0.00123e400` there is 1 digit
  // before the point and the first nonzero digit has index 3, giving 1 - 3 - 1 + 400 = 397, an
  // overflow. `123e-400` gives 3 - 0 - 1 - 400 = -398, an underflow.
  std::size_t i = 0;
  int64_t int_digits = 0;  // digits before the point
  int64_t first_nonzero = -1;  // index among all significand digits
  int64_t digit_index = 0;
  bool after_point = false;
  for (; i < lit.size(); ++i) {
    char c = lit[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!after_point) ++int_digits;
    if (c != '0' && first_nonzero < 0) first_nonzero = digit_index;
    ++digit_index;
  }
  if (first_nonzero < 0) return false;
  int64_t exponent = 0;
  bool negative = false;
  if (i < lit.size()) {
    ++i;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Digits are dropped once the exponent reaches a billion, so a very long exponent cannot
      // overflow int64_t and still keeps its direction.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lit[i] - '0');
    }
  }
  if (negative) exponent = -exponent;
  // The value is d.ddd x 10^(int_digits - first_nonzero - 1 + exponent).
  return int_digits - first_nonzero - 1 + exponent >= 0;
}

}  // namespace

// Decodes one UTF-8 character, for example C3 A9 to U+00E9 with length 2. An empty result means
// either the end of the text or malformed bytes, so callers that must tell them apart check the
// position first.
std::optional<Char> peek_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return Char{b0, 1};
  // A continuation byte cannot start a character.
  if (b0 < 0xC0) return std::nullopt;
  std::size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_continuation(b(i))) return std::nullopt;
  }
  char32_t cp;
  if (len == 2) {
    cp = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    // Rejects overlong forms, where a code point is spelled with more bytes than it needs: C0 80
    // would decode to 0. The lower bounds in the longer branches do the same.
    if (cp < 0x80) return std::nullopt;
  } else if (len == 3) {
    cp = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // D800 to DFFF are UTF-16 surrogates, which are not valid characters in UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  } else {
    if (b0 > 0xF4) return std::nullopt;
    cp = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
  }
  return Char{cp, static_cast<uint8_t>(len)};
}

// Finds the extent of the literal by hand first, then has from_chars convert exactly that range.
// `end` in the result is the offset just past the literal.
Result<ScannedNumber, ParseError> scan_number(std::string_view text, std::size_t start) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  std::size_t p = start;
  bool is_float = false;
  if (at(p) == '.') {
    ++p;
    is_float = true;
  }
  while (is_digit(at(p))) ++p;
  // The point belongs to the number only when a digit follows, so `1..3` and `1.name` both yield
  // the integer 1 and leave the point unread.
  if (!is_float && at(p) == '.' && is_digit(at(p + 1))) {
    p += 2;
    while (is_digit(at(p))) ++p;
    is_float = true;
  }
  // An `e` straight after the digits commits to an exponent: `1e` is a fault, not the integer 1
  // followed by a name. With an exponent the result is a float even when whole, so `1e3` is
  // 1000.0.
  if (at(p) == 'e' || at(p) == 'E') {
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (!is_digit(at(p))) {
      return Err(ParseError(ParseErrorKind::InvalidNumber, "exponent has no digits", Span{start, p}));
    }
    while (is_digit(at(p))) ++p;
    is_float = true;
  }
  std::string_view lit = text.substr(start, p - start);
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (!is_float) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Integers above 9223372036854775807 are a fault; they do not fall back to a float.
    if (ec != std::errc() || ptr != last) {
      return Err(ParseError(ParseErrorKind::InvalidNumber,
                            "`" + std::string(lit) + "` overflows i64 or is not an integer",
                            Span{start, p}));
    }
    return ScannedNumber{v, p};
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // from_chars reports overflow and underflow with the same code and leaves `v` unchanged, so the
  // direction is worked out from the text: `1e999` becomes infinity and `1e-999` becomes 0.
  // Neither is a fault, unlike an integer out of range.
  if (ec == std::errc::result_out_of_range && ptr == last) {
    v = overflows_upward(lit) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return Err(ParseError(ParseErrorKind::InvalidNumber,
                          "`" + std::string(lit) + "` is not a valid float", Span{start, p}));
  }
  return ScannedNumber{v, p};
}

Result<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  return Lexer(text).run();
}

}  // namespace zorbel::lexer
