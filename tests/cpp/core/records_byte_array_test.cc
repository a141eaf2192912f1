// The fast path of JsonReader::read_u8_array must read exactly what reading
// element by element reads, with the same errors at the same positions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace zorbel {
namespace {

// Element-wise reading through the general reader calls.
std::string slow_read(std::string_view text, std::vector<uint8_t>& out) {
  JsonReader r(text);
  // The macros return early with a JsonStatus, so the steps sit in a lambda of that type; the
  // function around it returns a string.
  auto body = [&]() -> JsonStatus {
    ZORBEL_TRY(r.begin_array("a sequence"));
    for (;;) {
      ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      ZORBEL_ASSIGN_OR_RETURN(uint8_t v, r.read_u8());
      out.push_back(v);
    }
    ZORBEL_TRY(r.end_array());
    // Both readers end with this call, so that text such as "[1]x" is judged past the closing
    // bracket too.
    return r.finish();
  };
  auto st = body();
  return st.ok() ? "ok" : st.error().to_string();
}

std::string fast_read(std::string_view text, std::vector<uint8_t>& out) {
  JsonReader r(text);
  auto body = [&]() -> JsonStatus {
    ZORBEL_TRY(r.read_u8_array(out));
    return r.finish();
  };
  auto st = body();
  return st.ok() ? "ok" : st.error().to_string();
}

// The error strings carry line and column, so equal strings mean equal positions. The vectors are
// compared on success alone, since after an error the two readers may have stored different
// prefixes.
void expect_same(std::string_view text) {
  std::vector<uint8_t> a, b;
  const std::string sa = slow_read(text, a);
  const std::string sb = fast_read(text, b);
  EXPECT_EQ(sb, sa) << text;
  if (sa == "ok") {
    EXPECT_EQ(b, a) << text;
  }
}

TEST(RecordsByteArray, FastPathMatchesElementWiseReading) {
  // Covers empty lists, white space around commas, leading zeros, values just over 255, signs,
  // fractions, exponents, unclosed lists and wrong types, where a fast digit loop could part from
  // the general reader.
  const char* cases[] = {
      "[]", "[0]", "[255]", "[0,1,22,255]", "[ 1,2]", "[1 ,2]", "[1, 2]", "[1,2 ]", "[01]", "[1,01]",
      "[256]", "[1,256]", "[1000]", "[1,-1]", "[-0]", "[1.5]", "[1,2e0]", "[1,]", "[,1]", "[1 2]",
      "[1,2", "[1,", "[", "[1,\"a\"]", "[1,null]", "[1,[2]]", "{}", "\"x\"", "7", "[1]x", "[1],",
      "[\n1,\n2\n]", "[1,2]  ", "[9,99,999]", "[0,0,0]", "[00]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]",
  };
  for (const char* c : cases) expect_same(c);

  // Random damage to a long compact array.
  std::mt19937_64 rng(7);
  std::string base = "[";
  for (int i = 0; i < 300; ++i) base += (i ? "," : "") + std::to_string(rng() % 256);
  base += "]";
  expect_same(base);
  const std::string alphabet = "0123456789,] -.e[";
  for (int round = 0; round < 2000; ++round) {
    std::string t = base;
    // The index runs from 1 to size - 1, so the opening bracket stays and the array reader is
    // entered, while the closing bracket may be overwritten.
    const size_t at = 1 + rng() % (t.size() - 1);
    if (rng() % 2) {
      t[at] = alphabet[rng() % alphabet.size()];
    } else {
      t.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    expect_same(t);
  }
}

}  // namespace
}  // namespace zorbel
