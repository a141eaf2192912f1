/*
 * Reads JSON straight from a text into typed values, without building a tree, and appends strings
 * and numbers in JSON form to a caller's string. The reader's state is the position pos_ and the
 * nesting allowance budget_; peek() classifies the next value by its first byte, and the read_
 * methods consume it or return an error with line and column. Arrays go through begin_array,
 * next_element before each value, then end_array; objects through begin_object, next_key, colon,
 * the value, and finally end_object.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/float_text.h"
#include "core/utf8.h"

namespace zorbel {

double JsonNumber::as_f64() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

// ---------------------------------------------------------------- messages

namespace json_message {

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Non-finite values take the debug text because append_float_json expects a finite number. A whole
// float shows as 1.0, distinct from the integer 1.
std::string found_float(double v) {
  std::string out = "floating point `";
  if (std::isfinite(v)) {
    append_float_json(out, v);
  } else {
    out += float_debug_text(v);
  }
  out += '`';
  return out;
}
std::string found_string(std::string_view s) { return "string " + debug_quote(std::string(s)); }
std::string found_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return found_unsigned(n.u);
    case JsonNumber::Kind::I64: return found_signed(n.i);
    case JsonNumber::Kind::F64: return found_float(n.f);
  }
  return "";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_length(uint64_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

namespace {
// Two names are joined with "or", three or more form a list after "one of". An empty list would
// leave those words bare, so the callers handle it first.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(*names.begin()) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names.begin()[0]) + "` or `" + std::string(names.begin()[1]) + "`";
  } else {
    out = "one of ";
    bool first = true;
    for (std::string_view n : names) {
      if (!first) out += ", ";
      first = false;
      out += '`';
      out += n;
      out += '`';
    }
  }
  return out;
}
}  // namespace

std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  if (expected.size() == 0) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (expected.size() == 0) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

}  // namespace json_message

// ---------------------------------------------------------------- reader

namespace {
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonError JsonReader::error_at(size_t index, std::string message) const {
  index = std::min(index, text_.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, index - line_start};
}

// Blames the byte just consumed: use it after pos_ has moved past the offending byte.
JsonError JsonReader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

// Blames the byte at pos_, which is not consumed yet; at the end of the text error_at() clamps the
// index to the last byte.
JsonError JsonReader::error_at_next(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips white space but leaves the value itself unread. The kind rests on the first byte alone, so
// "nope" counts as Null until ident() checks the remaining letters.
JsonKind JsonReader::peek() {
  skip_ws();
  if (at_end()) return JsonKind::End;
  switch (cur()) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default: return (cur() == '-' || is_digit(cur())) ? JsonKind::Number : JsonKind::Invalid;
  }
}

// Called with the first letter already consumed. The position moves before the comparison so that
// error_here() points at the wrong letter.
JsonStatus JsonReader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return Err(error_here(kEofValue));
    char c = text_[pos_++];
    if (c != expected) return Err(error_here("expected ident"));
  }
  return Ok();
}

// Scans the number grammar while adding up the integer part, then picks the kind: U64 for a plain
// integer, I64 for a negative one, F64 for a fraction, an exponent or an integer that fits
// neither. The caller must have seen '-' or a digit at pos_, since cur() is read without an end
// check.
JsonResult<JsonNumber> JsonReader::parse_number() {
  const size_t start = pos_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return Err(error_here(kEofValue));
  char first = text_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;
  size_t int_begin = pos_ - 1;
  if (first == '0') {
    if (!at_end() && is_digit(cur())) return Err(error_at_next(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (!at_end() && is_digit(cur())) {
      uint64_t digit = static_cast<uint64_t>(cur() - '0');
      // Once overflow is set, digits are still consumed but no longer added up; from_chars later
      // reads them from the text, so 18446744073709551616 becomes a float and not an error.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return Err(error_here(kInvalidNumber));
  }
  size_t int_end = pos_;
  size_t frac_begin = pos_, frac_end = pos_;
  bool is_float = false;
  if (!at_end() && cur() == '.') {
    ++pos_;
    if (at_end()) return Err(error_at_next(kEofValue));
    if (!is_digit(cur())) return Err(error_at_next(kInvalidNumber));
    frac_begin = pos_;
    while (!at_end() && is_digit(cur())) ++pos_;
    frac_end = pos_;
    is_float = true;
  }
  int64_t exponent = 0;
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (cur() == '+' || cur() == '-')) {
      exp_negative = cur() == '-';
      ++pos_;
    }
    if (at_end()) return Err(error_here(kEofValue));
    char c = text_[pos_++];
    if (!is_digit(c)) return Err(error_here(kInvalidNumber));
    exponent = c - '0';
    while (!at_end() && is_digit(cur())) {
      // Further digits are consumed but ignored once the exponent reaches 10^9, which keeps it
      // below 10^10 and the later sum with lead far from overflow.
      if (exponent < 1000000000) exponent = exponent * 10 + (cur() - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  if (!is_float && !overflow) {
    if (!negative) return JsonNumber::from_u64(significand);
    // An integer zero has no sign, so "-0" becomes a float to keep its minus.
    if (significand == 0) return JsonNumber::from_f64(-0.0);
    // The magnitude may be one more than INT64_MAX: for -9223372036854775808 the unsigned negation
    // gives 2^63 again, which converts to INT64_MIN. One further down becomes a float.
    if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return JsonNumber::from_i64(static_cast<int64_t>(0 - significand));
    }
    return JsonNumber::from_f64(-static_cast<double>(significand));
  }

  double value = 0;
  auto res = std::from_chars(text_.data() + start, text_.data() + pos_, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the
    // first significant digit.
    int64_t lead = 0;
    bool found = false;
    for (size_t i = int_begin; i < int_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = static_cast<int64_t>(int_end - i) - 1;
        found = true;
      }
    }
    for (size_t i = frac_begin; i < frac_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = -static_cast<int64_t>(i - frac_begin) - 1;
        found = true;
      }
    }
    // from_chars reports both directions with one code, so the sign of the decimal exponent
    // decides. "123e400" has lead 2, sum 402, and fails; "0.001e-400" has lead -3, sum -403, and
    // becomes zero with its sign kept.
    if (found && lead + exponent >= 0) return Err(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text_.data() + pos_) {
    return Err(error_here(kInvalidNumber));
  }
  return JsonNumber::from_f64(value);
}

// pos_ moves past the four digits before a bad one is reported, so the error position is the same
// whichever digit is wrong. With fewer than four bytes left it moves to the end of the text.
JsonResult<uint16_t> JsonReader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return Err(error_here(kEofString));
  }
  uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit_value(text_[pos_ + i]);
    if (d < 0) ok = false;
    v = static_cast<uint16_t>(v << 4 | (d & 0xF));
  }
  pos_ += 4;
  if (!ok) return Err(error_here("invalid escape"));
  return v;
}

// Starts after the backslash and appends the decoded character to out. A code unit from D800 to
// DBFF must be followed at once by a second escape from DC00 to DFFF; one of that second range
// standing first is rejected.
JsonStatus JsonReader::parse_escape(std::string& out) {
  if (at_end()) return Err(error_here(kEofString));
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return Ok();
    case '\\': out += '\\'; return Ok();
    case '/': out += '/'; return Ok();
    case 'b': out += '\b'; return Ok();
    case 'f': out += '\f'; return Ok();
    case 'n': out += '\n'; return Ok();
    case 'r': out += '\r'; return Ok();
    case 't': out += '\t'; return Ok();
    case 'u': break;
    default: return Err(error_here("invalid escape"));
  }
  ZORBEL_ASSIGN_OR_RETURN(uint16_t n, hex4());
  if (n >= 0xDC00 && n <= 0xDFFF) return Err(error_here("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return Ok();
  }
  if (at_end()) return Err(error_here(kEofString));
  if (text_[pos_++] != '\\') return Err(error_here("unexpected end of hex escape"));
  if (at_end()) return Err(error_here(kEofString));
  if (text_[pos_++] != 'u') return Err(error_here("unexpected end of hex escape"));
  ZORBEL_ASSIGN_OR_RETURN(uint16_t n2, hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return Err(error_here("lone leading surrogate in hex escape"));
  // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200, that is 0xF600, and with
  // 0x10000 added U+1F600.
  append_utf8(out, 0x10000 + ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)));
  return Ok();
}

// Starts after the opening quote and ends after the closing one. Plain runs are copied in one
// append from segment; an escape flushes the run, adds its decoded text and starts a new run
// behind itself.
JsonResult<std::string> JsonReader::parse_string() {
  std::string out;
  size_t segment = pos_;
  while (true) {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return Err(error_here(kEofString));
    char c = cur();
    if (c == '"') {
      out.append(text_.data() + segment, pos_ - segment);
      ++pos_;
      // Checks the decoded string as a whole, so a malformed sequence is reported at the closing
      // quote and not where it stands.
      if (!is_valid_utf8(out)) return Err(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(text_.data() + segment, pos_ - segment);
      ++pos_;
      ZORBEL_TRY(parse_escape(out));
      segment = pos_;
      continue;
    }
    ++pos_;
    return Err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Consumes an unexpected scalar so that the message can quote it and the position falls at its
// end; a container is named but left unread. If the scalar is itself malformed, its syntax error
// is returned instead: "nul" reports the end of the text, not a wrong type.
JsonError JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  if (at_end()) return error_at_next(kEofValue);
  std::string found;
  switch (cur()) {
    case 'n': {
      ++pos_;
      auto s = ident("ull");
      if (!s.ok()) return std::move(s).error();
      found = json_message::found_null();
      break;
    }
    case 't':
    case 'f': {
      bool v = cur() == 't';
      ++pos_;
      auto s = ident(v ? "rue" : "alse");
      if (!s.ok()) return std::move(s).error();
      found = json_message::found_bool(v);
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s.ok()) return std::move(s).error();
      found = json_message::found_string(*s);
      break;
    }
    case '[': found = json_message::found_sequence(); break;
    case '{': found = json_message::found_map(); break;
    default: {
      if (cur() != '-' && !is_digit(cur())) return error_at_next("expected value");
      auto n = parse_number();
      if (!n.ok()) return std::move(n).error();
      found = json_message::found_number(*n);
      break;
    }
  }
  return error_here(json_message::invalid_type(found, expected));
}

JsonError JsonReader::container_error(std::string message, char close) {
  skip_ws();
  if (!at_end() && cur() == close) ++pos_;
  return error_here(std::move(message));
}

JsonStatus JsonReader::read_null(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::Null) return Err(invalid_type(expected));
  ++pos_;
  return ident("ull");
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::Bool) return Err(invalid_type(expected));
  bool v = cur() == 't';
  ++pos_;
  ZORBEL_TRY(ident(v ? "rue" : "alse"));
  return v;
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::String) return Err(invalid_type(expected));
  ++pos_;
  return parse_string();
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::Number) return Err(invalid_type(expected));
  return parse_number();
}

// An integer of the wrong size or sign is an invalid value, while a float is an invalid type even
// when whole, so 1.0 and 1e2 are refused. "-0" and integers above 2^64 - 1 arrive as floats and
// are refused the same way.
JsonResult<uint64_t> JsonReader::read_unsigned(uint64_t max, const char* target) {
  ZORBEL_ASSIGN_OR_RETURN(JsonNumber n, read_number(target));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u > max) return Err(error_here(json_message::invalid_value(json_message::found_unsigned(n.u), target)));
      return n.u;
    case JsonNumber::Kind::I64:
      return Err(error_here(json_message::invalid_value(json_message::found_signed(n.i), target)));
    case JsonNumber::Kind::F64: break;
  }
  return Err(error_here(json_message::invalid_type(json_message::found_float(n.f), target)));
}

// max must not be negative, because it is cast to unsigned for the U64 comparison. Positive
// numbers arrive as U64 and negative ones as I64, hence the two range checks.
JsonResult<int64_t> JsonReader::read_signed(int64_t min, int64_t max, const char* target) {
  ZORBEL_ASSIGN_OR_RETURN(JsonNumber n, read_number(target));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u > static_cast<uint64_t>(max)) {
        return Err(error_here(json_message::invalid_value(json_message::found_unsigned(n.u), target)));
      }
      return static_cast<int64_t>(n.u);
    case JsonNumber::Kind::I64:
      if (n.i < min || n.i > max) {
        return Err(error_here(json_message::invalid_value(json_message::found_signed(n.i), target)));
      }
      return n.i;
    case JsonNumber::Kind::F64: break;
  }
  return Err(error_here(json_message::invalid_type(json_message::found_float(n.f), target)));
}

JsonResult<uint32_t> JsonReader::read_u32() {
  ZORBEL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(UINT32_MAX, "u32"));
  return static_cast<uint32_t>(v);
}

JsonResult<uint8_t> JsonReader::read_u8() {
  ZORBEL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(UINT8_MAX, "u8"));
  return static_cast<uint8_t>(v);
}

JsonResult<int32_t> JsonReader::read_i32() {
  ZORBEL_ASSIGN_OR_RETURN(int64_t v, read_signed(INT32_MIN, INT32_MAX, "i32"));
  return static_cast<int32_t>(v);
}

JsonResult<double> JsonReader::read_f64() {
  ZORBEL_ASSIGN_OR_RETURN(JsonNumber n, read_number("f64"));
  return n.as_f64();
}

// Integers go straight to float to round once. Through a double, 2^60 + 2^36 + 1 would first lose
// the 1, then round the tie to 2^60 instead of up to 2^60 + 2^37.
JsonResult<float> JsonReader::read_f32() {
  ZORBEL_ASSIGN_OR_RETURN(JsonNumber n, read_number("f32"));
  switch (n.kind) {
    case JsonNumber::Kind::U64: return static_cast<float>(n.u);
    case JsonNumber::Kind::I64: return static_cast<float>(n.i);
    case JsonNumber::Kind::F64: break;
  }
  return static_cast<float>(n.f);
}

// Consumes elements of the compact form `d,d,...` (plain decimal numbers up
// to 255 without signs or leading zeros, no white space) and stops in front
// of anything else, before its separator, so that next_element() and
// read_u8() can take over exactly where the element-wise reading would be.
bool JsonReader::fast_u8_run(std::vector<uint8_t>& out, bool first) {
  const char* t = text_.data();
  const size_t n = text_.size();
  size_t p = pos_;
  for (;;) {
    size_t q = p;
    // q probes ahead while p marks the end of the last accepted element, so giving up midway
    // leaves the separator unread.
    if (!first) {
      if (q >= n || t[q] != ',') break;
      ++q;
    }
    if (q >= n || !is_digit(t[q])) break;
    unsigned v = static_cast<unsigned>(t[q] - '0');
    size_t e = q + 1;
    // A zero takes no further digits, so "01" stops the run and read_u8() rejects it. At most
    // three digits are read: 255 is taken, while 256 and 1234 are left for read_u8() to refuse.
    if (v != 0) {
      while (e < n && e - q < 3 && is_digit(t[e])) v = v * 10 + static_cast<unsigned>(t[e++] - '0');
    }
    if (e >= n || (t[e] != ',' && t[e] != ']') || v > 255) break;
    out.push_back(static_cast<uint8_t>(v));
    p = e;
    first = false;
  }
  pos_ = p;
  return first;
}

// Appends to out without clearing it; on an error the elements read so far stay there. Fast runs
// alternate with single general reads: "[1, 2,3]" takes 1 in a run, 2 through read_u8() because of
// the space, and 3 in a run again.
JsonStatus JsonReader::read_u8_array(std::vector<uint8_t>& out, std::string_view expected) {
  ZORBEL_TRY(begin_array(expected));
  bool first = true;
  for (;;) {
    first = fast_u8_run(out, first);
    ZORBEL_ASSIGN_OR_RETURN(const bool more, next_element());
    if (!more) break;
    ZORBEL_ASSIGN_OR_RETURN(const uint8_t v, read_u8());
    out.push_back(v);
    first = false;
  }
  return end_array();
}

// The budget is taken here and given back in end_array() or end_object(), so it bounds the depth
// of nesting and not the number of containers. With budget_ at 1 the next bracket is refused,
// before it is consumed.
JsonStatus JsonReader::enter() {
  if (--budget_ == 0) return Err(error_at_next("recursion limit exceeded"));
  ++pos_;
  return Ok();
}

JsonStatus JsonReader::begin_array(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::Array) return Err(invalid_type(expected));
  return enter();
}

JsonStatus JsonReader::begin_object(std::string_view expected) {
  JsonKind k = peek();
  if (k == JsonKind::End) return Err(error_at_next(kEofValue));
  if (k != JsonKind::Object) return Err(invalid_type(expected));
  return enter();
}

namespace {
// True when the last non-whitespace byte before `pos` is `open`: the
// container was just opened and no element has been read yet.
bool just_opened(std::string_view text, size_t pos, char open) {
  while (pos > 0 && is_ws(text[pos - 1])) --pos;
  return pos > 0 && text[pos - 1] == open;
}
}  // namespace

// Returns true with pos_ at an element, which the caller must consume before asking again, and
// false with pos_ left on ']' for end_array(). Whether a comma is due is read off the text behind
// pos_, so nested arrays need no flag. "[,1]" passes here and fails when the element is read.
JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofList));
  if (cur() == ']') return false;
  if (just_opened(text_, pos_, '[')) return true;
  if (cur() != ',') return Err(error_at_next("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofValue));
  if (cur() == ']') return Err(error_at_next("trailing comma"));
  return true;
}

// Also catches a caller that stops before the last element: in "[1,2]" after one element the comma
// is stepped over and the error falls on the 2.
JsonStatus JsonReader::end_array() {
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofList));
  if (cur() == ']') {
    ++pos_;
    ++budget_;
    return Ok();
  }
  if (cur() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && cur() == ']') return Err(error_at_next("trailing comma"));
  }
  return Err(error_at_next("trailing characters"));
}

// Works like next_element(), with key overwritten by the decoded name; colon() and the value must
// follow. Repeated names are not detected here, so a caller that forbids them has to compare.
JsonResult<bool> JsonReader::next_key(std::string& key) {
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofObject));
  if (cur() == '}') return false;
  if (!just_opened(text_, pos_, '{')) {
    if (cur() != ',') return Err(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_ws();
  }
  if (at_end()) return Err(error_at_next(kEofValue));
  if (cur() == '"') {
    ++pos_;
    ZORBEL_ASSIGN_OR_RETURN(key, parse_string());
    return true;
  }
  if (cur() == '}') return Err(error_at_next("trailing comma"));
  return Err(error_at_next("key must be a string"));
}

JsonStatus JsonReader::colon() {
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofObject));
  if (cur() != ':') return Err(error_at_next("expected `:`"));
  ++pos_;
  return Ok();
}

JsonStatus JsonReader::end_object() {
  skip_ws();
  if (at_end()) return Err(error_at_next(kEofObject));
  if (cur() == '}') {
    ++pos_;
    ++budget_;
    return Ok();
  }
  if (cur() == ',') return Err(error_at_next("trailing comma"));
  return Err(error_at_next("trailing characters"));
}

// Skipping checks the value as fully as reading it: strings are decoded and numbers converted, so
// a bad escape or 1e400 fails even in ignored data. The recursion is bounded by the budget that
// enter() draws on.
JsonStatus JsonReader::skip_value() {
  switch (peek()) {
    case JsonKind::End: return Err(error_at_next(kEofValue));
    case JsonKind::Null: ++pos_; return ident("ull");
    case JsonKind::Bool: {
      bool v = cur() == 't';
      ++pos_;
      return ident(v ? "rue" : "alse");
    }
    case JsonKind::Number: {
      ZORBEL_TRY(parse_number());
      return Ok();
    }
    case JsonKind::String: {
      ++pos_;
      ZORBEL_TRY(parse_string());
      return Ok();
    }
    case JsonKind::Array: {
      ZORBEL_TRY(enter());
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) break;
        ZORBEL_TRY(skip_value());
      }
      return end_array();
    }
    case JsonKind::Object: {
      ZORBEL_TRY(enter());
      std::string key;
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) break;
        ZORBEL_TRY(colon());
        ZORBEL_TRY(skip_value());
      }
      return end_object();
    }
    case JsonKind::Invalid: break;
  }
  return Err(error_at_next("expected value"));
}

// White space is skipped first so that the slice starts at the value. The view holds the source
// bytes with escapes undecoded and owns no memory, so it must not outlive the text.
JsonResult<std::string_view> JsonReader::skip_value_raw() {
  skip_ws();
  size_t start = pos_;
  ZORBEL_TRY(skip_value());
  return text_.substr(start, pos_ - start);
}

JsonStatus JsonReader::finish() {
  skip_ws();
  if (!at_end()) return Err(error_at_next("trailing characters"));
  return Ok();
}

// ---------------------------------------------------------------- writer

void append_json_string(std::string& out, std::string_view s) {
  // Bytes that need no escape stay in a run, copied together when an escape or the end comes.
  // UTF-8 bytes and 0x7f pass unchanged, and validity is not checked.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_json_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_json_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// JSON has no NaN or infinity, so they become null; read_f64() refuses that null, and such a value
// does not survive a round trip.
void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float_json(out, v);
}

// Keeps the value a float, since widening would expose extra digits: 0.1f would come out as
// 0.10000000149011612.
void append_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float_json(out, v);
}

}  // namespace zorbel
