/*
 * Walks a record's JSON once, from left to right, and accepts it only if each piece has the exact
 * form the encoder would write. RecordTextReader::read drives a Scanner through the fixed head,
 * the members and the version, and the first mismatch ends the attempt. The slices handed out are
 * views into the input, so that text must outlive them. The reader lends the Scanner its two
 * strings, which carry a buffer and the last accepted float from one record to the next.
 */
#include "storage/sst/record_text.h"

#include <string>

#include "core/json.h"
#include "core/property_value.h"
#include "core/utf8.h"

namespace zorbel {
namespace {

constexpr std::string_view kHead = R"({"properties":)";
constexpr std::string_view kVersion = R"(,"schema_version":)";
// Integers of at most this many digits read back as 64-bit signed values.
constexpr size_t kPlainIntegerDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text. The take functions move it only on a match, but plain_string and
// plain_number may leave it part way on failure, so a caller must give up then rather than try
// another form.
class Scanner {
 public:
  Scanner(std::string_view text, std::string& scratch, std::string& last_float)
      : text_(text), scratch_(scratch), last_float_(last_float) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string the encoder writes unchanged: no quote, backslash or control
  // byte, well-formed UTF-8. Returns the contents.
  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = pos_;
    // Remembers whether a byte of 0x80 or above was seen, so that pure ASCII strings skip the
    // UTF-8 check.
    bool ascii = true;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return ascii || is_valid_utf8(out);
      }
      // Either would be written as an escape, so the slice would no longer equal the string's
      // contents.
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++pos_;
    }
    return false;
  }

  // A number exactly as the encoder writes the value it reads back as;
  // `is_float` tells which kind of value that is.
  bool plain_number(bool& is_float) {
    const size_t start = pos_;
    take('-');
    if (at_end() || !is_digit(text_[pos_])) return false;
    // Judged only once the whole token is known, since "0.5" may start with a zero and "05" may
    // not.
    const bool leading_zero = text_[pos_] == '0';
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    // The sign is not a digit: "-123" spans four characters but counts three.
    const size_t int_digits = pos_ - start - (text_[start] == '-' ? 1 : 0);
    is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return false;
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return false;
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!is_float) {
      // "0" alone; otherwise no leading zero and no "-0".
      if (leading_zero) return token == "0";
      // The largest 18-digit number, 999999999999999999, is below the signed 64-bit limit of about
      // 9.22e18, so counting digits replaces an overflow check. Some 19-digit numbers would fit as
      // well, but they are refused and take the ordinary decoding path.
      return int_digits <= kPlainIntegerDigits;
    }
    // A float: read it as the decoder does and write it as the encoder does.
    if (token == last_float_) return true;
    JsonReader reader(token);
    auto n = reader.read_number();
    if (!n.ok() || n->kind != JsonNumber::Kind::F64 || !reader.finish().ok()) return false;
    scratch_.clear();
    encode_property_value_json(PropertyValue::f64(n->f), scratch_);
    // Many spellings read back as the same float, and only the one the encoder chooses may be
    // copied.
    if (scratch_ != token) return false;
    last_float_.assign(token);
    return true;
  }

  bool plain_value(RecordMemberText::Kind& kind) {
    using K = RecordMemberText::Kind;
    if (at_end()) return false;
    std::string_view ignored;
    // The first character decides the kind. Objects and arrays fall to the number case, which
    // refuses them for lack of a digit.
    switch (text_[pos_]) {
      case 'n': kind = K::Null; return take("null");
      case 't': kind = K::Bool; return take("true");
      case 'f': kind = K::Bool; return take("false");
      case '"': kind = K::Str; return plain_string(ignored);
      default: {
        bool is_float = false;
        if (!plain_number(is_float)) return false;
        kind = is_float ? K::Float : K::Int;
        return true;
      }
    }
  }

  std::string_view slice(size_t from) const { return text_.substr(from, pos_ - from); }

 private:
  std::string_view text_;
  std::string& scratch_;
  std::string& last_float_;
  size_t pos_ = 0;
};

}  // namespace

// On false, out and members may already be partly filled and must not be used. Passing null for
// members checks the record without collecting them.
bool RecordTextReader::read(std::string_view json, RecordText& out, std::vector<RecordMemberText>* members) {
  if (members) members->clear();
  Scanner s(json, scratch_, last_float_);
  if (!s.take(kHead)) return false;
  // Taken before the brace, so that the properties slice includes both braces; an empty map gives
  // "{}".
  const size_t map_start = s.pos();
  if (!s.take('{')) return false;
  std::string_view previous;
  bool first = true;
  if (!s.take('}')) {
    while (true) {
      std::string_view name;
      if (!s.plain_string(name)) return false;
      // Strictly ascending names, as the encoder's ordered map writes them.
      if (!first && !(previous < name)) return false;
      first = false;
      previous = name;
      if (!s.take(':')) return false;
      const size_t value_start = s.pos();
      RecordMemberText::Kind kind = RecordMemberText::Kind::Null;
      if (!s.plain_value(kind)) return false;
      if (members) members->push_back(RecordMemberText{name, s.slice(value_start), kind});
      if (s.take('}')) break;
      if (!s.take(',')) return false;
    }
  }
  out.properties = s.slice(map_start);
  if (!s.take(kVersion)) return false;
  const size_t digits_start = s.pos();
  uint64_t version = 0;
  while (!s.at_end() && is_digit(json[s.pos()])) {
    // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2. Longer runs may wrap
    // around, which is well defined for unsigned values, and the length test below rejects them
    // before the result is used.
    version = version * 10 + static_cast<uint64_t>(json[s.pos()] - '0');
    s.take(json[s.pos()]);
  }
  const std::string_view digits = s.slice(digits_start);
  // At most 19 digits cannot overflow; no leading zero except "0" itself.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  // Nothing may follow the closing brace, not even whitespace.
  if (!s.take('}') || !s.at_end()) return false;
  out.schema_version = version;
  return true;
}

}  // namespace zorbel
