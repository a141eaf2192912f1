// A small single-pass JSON reader (pull style) and a compact JSON writer.
//
// The reader walks the text once, without building a document tree. Callers
// ask what comes next (`peek`), then read a scalar, open a container and walk
// its elements or members, or skip a value. Every failure is a JsonError whose
// message is followed by " at line L column C" (1-based line, column in bytes).
//
// Positions follow one rule: an error about something the reader has consumed
// points at the last byte consumed; an error about the next byte (a syntax
// fault noticed by looking ahead) points at that byte.
//
// Nesting: every array and object opened takes one unit of a budget that is
// given back when it closes; opening one when a single unit is left fails with
// "recursion limit exceeded". A budget of 128 lets 127 containers be open.
//
// Typical record reader:
//
//   ZORBEL_TRY(r.begin_object("struct Thing"));
//   std::string key;
//   while (true) {
//     ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
//     if (!more) break;
//     if (key == "a") {
//       if (a) return Err(r.container_error(json_message::duplicate_field("a"), '}'));
//       ZORBEL_TRY(r.colon());
//       ZORBEL_ASSIGN_OR_RETURN(a, r.read_u64());
//     } else {
//       ZORBEL_TRY(r.colon());
//       ZORBEL_TRY(r.skip_value());
//     }
//   }
//   if (!a) return Err(r.container_error(json_message::missing_field("a"), '}'));
//   ZORBEL_TRY(r.end_object());
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace zorbel {

template <typename T>
using JsonResult = Result<T, JsonError>;
using JsonStatus = Status<JsonError>;

// What the next value is, judged by its first byte.
enum class JsonKind : uint8_t {
  End,      // nothing but whitespace is left
  Null,     // 'n'
  Bool,     // 't' or 'f'
  Number,   // '-' or a digit
  String,   // '"'
  Array,    // '['
  Object,   // '{'
  Invalid,  // any other byte
};

// A JSON number as read: non-negative integers as U64, negative integers as
// I64, everything else (fractions, exponents, -0, integers beyond the 64-bit
// ranges) as F64.
struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  static JsonNumber from_u64(uint64_t v) { return {Kind::U64, v, 0, 0}; }
  static JsonNumber from_i64(int64_t v) { return {Kind::I64, 0, v, 0}; }
  static JsonNumber from_f64(double v) { return {Kind::F64, 0, 0, v}; }
  double as_f64() const;
};

// Texts of the reader's messages that record readers build themselves.
namespace json_message {
// How a found value is named in "invalid type"/"invalid value" messages.
std::string found_null();                     // null
std::string found_bool(bool v);               // boolean `true`
std::string found_unsigned(uint64_t v);       // integer `5`
std::string found_signed(int64_t v);          // integer `-5`
std::string found_float(double v);            // floating point `1.0`
std::string found_string(std::string_view s); // string "abc"
std::string found_number(const JsonNumber& n);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);
// "duplicate field `name`"
std::string duplicate_field(std::string_view name);
// "missing field `name`"
std::string missing_field(std::string_view name);
// "invalid length <len>, expected <expected>"
std::string invalid_length(uint64_t len, std::string_view expected);
// "unknown field `name`, expected one of `a`, `b`, ..." (", expected `a` or
// `b`" for two, ", expected `a`" for one, ", there are no fields" for none)
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected);
// "unknown variant `name`, expected one of ..." in the same way ("there are
// no variants" for none)
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
}  // namespace json_message

class JsonReader {
 public:
  static constexpr int kDefaultBudget = 128;

  explicit JsonReader(std::string_view text, int budget = kDefaultBudget) : text_(text), budget_(budget) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace (space, tab, line feed, carriage return) and classifies
  // the next byte. Consumes nothing else.
  JsonKind peek();

  // ---- scalars. Each skips whitespace first. A value of another kind fails
  // with invalid_type(expected).
  JsonStatus read_null(std::string_view expected = "unit");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");

  // Integers within the target range; an integer out of range fails with the
  // invalid-value message, a float or another token with the invalid-type
  // message, naming the target ("u64", "i32", ...).
  JsonResult<uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  JsonResult<uint32_t> read_u32();
  JsonResult<uint8_t> read_u8();
  JsonResult<int64_t> read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  JsonResult<int32_t> read_i32();
  // Any number, as a float.
  JsonResult<double> read_f64();
  JsonResult<float> read_f32();
  // A JSON array of integers 0..255 (as read_u8), appended to `out`; not an
  // array fails with invalid_type(expected). Compact runs of plain numbers
  // take a fast path; everything else is read element by element, with the
  // same results and messages.
  JsonStatus read_u8_array(std::vector<uint8_t>& out, std::string_view expected = "a sequence");

  // ---- arrays.
  // Opens an array; another value fails with invalid_type(expected).
  JsonStatus begin_array(std::string_view expected = "a sequence");
  // True when another element follows (the separator is consumed), false at
  // the closing bracket (not consumed).
  JsonResult<bool> next_element();
  // Consumes the closing bracket; anything else there fails ("trailing
  // characters", "trailing comma", "EOF while parsing a list").
  JsonStatus end_array();

  // ---- objects.
  // Opens an object; another value fails with invalid_type(expected).
  JsonStatus begin_object(std::string_view expected = "a map");
  // True with the next member name in `key`, or false at the closing brace
  // (not consumed). The colon is left for colon().
  JsonResult<bool> next_key(std::string& key);
  // Consumes the colon after a member name.
  JsonStatus colon();
  // Consumes the closing brace; anything else there fails.
  JsonStatus end_object();

  // Reads over one well-formed value of any kind.
  JsonStatus skip_value();
  // The same, returning the value's text (without surrounding whitespace).
  JsonResult<std::string_view> skip_value_raw();

  // Requires that only whitespace is left ("trailing characters").
  JsonStatus finish();

  // ---- errors.
  // The error for finding something other than `expected` next: consumes a
  // scalar token (so the found value can be named) and reports
  // "invalid type: <found>, expected <expected>"; at the end of the text
  // "EOF while parsing a value"; at a byte that starts no value
  // "expected value".
  JsonError invalid_type(std::string_view expected);
  // An error raised by a record reader while inside a container it opened
  // (duplicate, unknown or missing field, wrong length, ...): skips
  // whitespace, consumes `close` if it is next, and points at the last byte
  // consumed.
  JsonError container_error(std::string message, char close);
  // An error pointing at the last byte consumed.
  JsonError error_here(std::string message) const;
  // An error pointing at the next byte.
  JsonError error_at_next(std::string message) const;

  // Byte offset of the next unread byte.
  size_t offset() const { return pos_; }
  // Nesting units left (see the budget above).
  int budget() const { return budget_; }
  // Moves past the next `n` bytes, which the caller has read as whole
  // values itself.
  void skip_read(size_t n) { pos_ = std::min(pos_ + n, text_.size()); }
  std::string_view text() const { return text_; }

 private:
  JsonResult<uint64_t> read_unsigned(uint64_t max, const char* target);
  JsonResult<int64_t> read_signed(int64_t min, int64_t max, const char* target);

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  JsonStatus enter();
  bool fast_u8_run(std::vector<uint8_t>& out, bool first);
  JsonStatus ident(std::string_view rest);
  JsonResult<JsonNumber> parse_number();
  JsonResult<std::string> parse_string();  // after the opening quote
  JsonStatus parse_escape(std::string& out);
  JsonResult<uint16_t> hex4();
  JsonError error_at(size_t index, std::string message) const;

  std::string_view text_;
  size_t pos_ = 0;
  int budget_;
};

// ---- writing.

// Appends s as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00XX (lowercase); everything else raw.
void append_json_string(std::string& out, std::string_view s);
void append_json_u64(std::string& out, uint64_t v);
void append_json_i64(std::string& out, int64_t v);
// Finite floats in the engine's float text form; NaN and infinities as null.
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);

// A compact JSON writer that places the separators itself.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { sep(); out_ += '{'; comma_ = false; }
  void end_object() { out_ += '}'; comma_ = true; }
  void begin_array() { sep(); out_ += '['; comma_ = false; }
  void end_array() { out_ += ']'; comma_ = true; }
  // Writes a member name and its colon; the value comes next.
  void key(std::string_view name) { sep(); append_json_string(out_, name); out_ += ':'; comma_ = false; }

  void null() { sep(); out_ += "null"; comma_ = true; }
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; comma_ = true; }
  void u64(uint64_t v) { sep(); append_json_u64(out_, v); comma_ = true; }
  void i64(int64_t v) { sep(); append_json_i64(out_, v); comma_ = true; }
  void f64(double v) { sep(); append_json_f64(out_, v); comma_ = true; }
  void f32(float v) { sep(); append_json_f32(out_, v); comma_ = true; }
  void string(std::string_view v) { sep(); append_json_string(out_, v); comma_ = true; }
  // A value already in JSON form, appended as it is.
  void raw(std::string_view json) { sep(); out_ += json; comma_ = true; }
  // For values appended straight to buffer(): call before appending.
  void begin_value() { sep(); comma_ = true; }

  std::string& buffer() { return out_; }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  std::string& out_;
  bool comma_ = false;
};

}  // namespace zorbel
