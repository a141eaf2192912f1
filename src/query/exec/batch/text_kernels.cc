/*
 * Runs one text function over a whole packed column. Texts views the cells as one stretch of bytes
 * with end offsets, and text_function picks a kernel by name and by whether the bytes are ASCII.
 * The kernels return columns without nulls, so the null mask of the input is put back as the last
 * step.
 */
#include "query/exec/batch/text_kernels.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/eval/unicode_text.h"

namespace zorbel::batch {
namespace {

// The cells' text bytes and where each ends: text r is [ends[r - 1], ends[r]).
struct Texts {
  explicit Texts(const Column& c) : ends(c.str_ends()), rows(c.size()) {
    // Cut at the last end, so that passes over all the bytes stay within the rows' texts; without
    // rows there is no last end to read.
    bytes = c.str_bytes().substr(0, rows == 0 ? 0 : ends[rows - 1]);
  }
  uint32_t begin(std::size_t r) const { return r == 0 ? 0 : ends[r - 1]; }
  std::string_view at(std::size_t r) const { return bytes.substr(begin(r), ends[r] - begin(r)); }

  const uint32_t* ends;
  std::size_t rows;
  std::string_view bytes;
};

Column with_nulls_of(Column c, const Column& from) {
  const std::vector<uint8_t>& nulls = from.nulls();
  for (std::size_t r = 0; r < nulls.size(); ++r) {
    if (nulls[r] != 0) c.set_null(r);
  }
  return c;
}

Column lengths(const Texts& t, bool ascii) {
  std::vector<int64_t> out = fresh_vector<int64_t>(t.rows);
  for (std::size_t r = 0; r < t.rows; ++r) {
    // An ASCII character is one byte, so ends 3 and 5 give lengths 3 and 2 without reading the
    // text.
    out[r] = static_cast<int64_t>(ascii ? t.ends[r] - t.begin(r) : code_point_count(t.at(r)));
  }
  return Column::ints(std::move(out));
}

// Each cell's text through `map`, which appends it to the text bytes.
template <typename Map>
std::optional<Column> mapped(const Texts& t, const Column& texts, Map map) {
  std::vector<uint32_t> ends = fresh_vector<uint32_t>(t.rows);
  std::string out;
  out.reserve(t.bytes.size());
  const std::vector<uint8_t>& nulls = texts.nulls();
  for (std::size_t r = 0; r < t.rows; ++r) {
    if (nulls.empty() || nulls[r] == 0) map(out, t.at(r));
    // Checked before the cast: ends are 32 bits wide, and a larger offset would wrap. A null cell
    // appends nothing, so its end repeats the one before.
    if (out.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    ends[r] = static_cast<uint32_t>(out.size());
  }
  return Column::strs(std::move(ends), std::move(out));
}

// ASCII texts change case byte for byte, in one pass over all of them.
Column ascii_case(const Texts& t, bool lower) {
  const unsigned char first = lower ? 'A' : 'a';
  std::string out = fresh_text(t.bytes.size());
  for (std::size_t i = 0; i < t.bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(t.bytes[i]);
    // The subtraction wraps below `first`, so one comparison finds the 26 letters, and bit 5 (32)
    // switches their case. Lowering 'B' gives 66 - 65 = 1 and 66 ^ 32 = 98, 'b'; '[' gives 26 and
    // stays.
    out[i] = static_cast<char>(c ^ (static_cast<unsigned>(static_cast<unsigned char>(c - first) < 26) << 5));
  }
  return Column::strs(std::vector<uint32_t>(t.ends, t.ends + t.rows), std::move(out));
}

}  // namespace

bool is_text_function(std::string_view name) {
  return name == "tolower" || name == "toupper" || name == "size" || name == "length" || name == "trim";
}

std::optional<Column> text_function(std::string_view name, const Column& texts) {
  const Texts t(texts);
  std::optional<Column> out;
  if (name == "size" || name == "length") {
    // Counting the characters costs no more than checking for ASCII.
    out = lengths(t, texts.known_ascii());
  } else if (name == "trim") {
    out = mapped(t, texts, [](std::string& to, std::string_view s) { to.append(trim_white_space(s)); });
  } else if (texts.known_ascii() || is_ascii(t.bytes)) {
    // Any name but tolower counts as toupper from here on, so `name` must be one that
    // is_text_function accepts.
    out = ascii_case(t, name == "tolower");
  } else if (name == "tolower") {
    out = mapped(t, texts, [](std::string& to, std::string_view s) { append_lower(to, s); });
  } else {
    out = mapped(t, texts, [](std::string& to, std::string_view s) { append_upper(to, s); });
  }
  if (!out) return std::nullopt;
  return with_nulls_of(std::move(*out), texts);
}

}  // namespace zorbel::batch
