// Scalar functions and reading node ids from values, as tables of calls.
#include <gtest/gtest.h>

#include <limits>

#include "exec_test_util.h"
#include "query/exec/eval/functions.h"
#include "query/exec/eval/unicode_text.h"

namespace zorbel {
namespace {

using namespace exec_testing;

// One table entry: a query expression and the exact text its result must render to. Failures are
// entries too, written with an "error: " prefix, so values and errors share one comparison.
struct Case {
  std::string expr;
  std::string expected;
};

// Builds the row whose names the expressions refer to. The properties of n go in as b then a, so
// the sorted result of keys(n) can't come from insertion order.
Row fixture_row() {
  Row row;
  row.emplace("n", node(1, "Person", {{"b", i64(1)}, {"a", i64(2)}}));
  row.emplace("r", rel("KNOWS", 1, 2, {{"w", i64(3)}}));
  // Bound as a value so that abs can be tried on the smallest 64-bit integer without depending on
  // how a negative literal is parsed.
  row.emplace("small", i64(std::numeric_limits<int64_t>::min()));
  row.emplace("nan", RuntimeValue::floating(std::numeric_limits<double>::quiet_NaN()));
  row.emplace("p", RuntimeValue::path({node(1, "P"), rel("T", 1, 2), node(2, "P")}));
  row.emplace("empty_path", RuntimeValue::path({}));
  row.emplace("vec", RuntimeValue::vector({1.5f}));
  return row;
}

// Evaluates each expression against one shared row. EXPECT_EQ lets the loop go on after a
// mismatch, and the expression is printed to tell which entry failed.
void check(const std::vector<Case>& cases) {
  const Row row = fixture_row();
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr, row), c.expected) << c.expr;
}

// Names match in any letter case, and the messages quote them in lower case. Arguments are
// evaluated before the function looks at them: coalesce(null, 1, 1 / 0) fails although its second
// argument would already be the answer.
TEST(ExecFunctions, NamesAndArity) {
  check({
      {"toUpper('x')", "String(\"X\")"},
      {"TOUPPER('x')", "String(\"X\")"},
      {"ToLower('X')", "String(\"x\")"},
      {"REVERSE('x')", "error: function `reverse` is not supported in v0"},
      {"count(1)", "error: function `count` is not supported in v0"},
      {"TOLOWER('a', 'b')", "error: `tolower` expects exactly 1 argument"},
      {"size()", "error: `size` expects exactly 1 argument"},
      {"toupper(1 / 0)", "error: integer division by zero"},
      {"coalesce(null, 1, 1 / 0)", "error: integer division by zero"},
  });
}

// Text is measured in code points: the sample word takes six bytes but counts as 5. The length of
// a path is its number of relationships, so node, relationship, node gives 1. Arguments of an
// unsuitable type give Null instead of an error, and on an empty list head and last give Null
// while tail gives an empty list.
TEST(ExecFunctions, SizesAndListAccess) {
  check({
      {"size('h\xC3\xA9llo')", "Integer(5)"},
      {"length('h\xC3\xA9llo')", "Integer(5)"},
      {"size([1, null])", "Integer(2)"},
      {"size({a: 1})", "Integer(1)"},
      {"size(null)", "Null"},
      {"size(5)", "Null"},
      {"length(p)", "Integer(1)"},
      {"length(empty_path)", "Null"},
      {"head([])", "Null"},
      {"last([])", "Null"},
      {"head([1, 2])", "Integer(1)"},
      {"last([1, 2])", "Integer(2)"},
      {"tail([])", "List([])"},
      {"tail([1])", "List([])"},
      {"tail([1, 2, 3])", "List([Integer(2), Integer(3)])"},
      {"head('ab')", "Null"},
  });
}

// Text and floats treat range differently. The text 9223372036854775808 is one past the maximum
// and gives Null, while the float 1e30 clamps to the maximum and NaN becomes 0. Fractions are cut
// toward zero, so -4.9 gives -4. Float text beyond the range becomes an infinity or a signed zero.
TEST(ExecFunctions, NumbersAndConversions) {
  check({
      {"abs(-3)", "Integer(3)"},
      {"abs(-0.0)", "Float(0.0)"},
      {"abs('x')", "Null"},
      // The smallest integer has no absolute value.
      {"abs(small)", "error: attempt to negate with overflow"},
      {"tointeger(' 42 ')", "Integer(42)"},
      {"tointeger('+7')", "Integer(7)"},
      {"tointeger('-')", "Null"},
      {"tointeger('4.2')", "Null"},
      {"tointeger('1_000')", "Null"},
      {"tointeger('9223372036854775807')", "Integer(9223372036854775807)"},
      {"tointeger('-9223372036854775808')", "Integer(-9223372036854775808)"},
      {"tointeger('9223372036854775808')", "Null"},
      {"tointeger(4.9)", "Integer(4)"},
      {"tointeger(-4.9)", "Integer(-4)"},
      {"tointeger(true)", "Integer(1)"},
      {"tointeger(nan)", "Integer(0)"},
      {"tointeger(1e30)", "Integer(9223372036854775807)"},
      {"tointeger(-1e30)", "Integer(-9223372036854775808)"},
      {"tointeger([1])", "Null"},
      {"tofloat('1e3')", "Float(1000.0)"},
      {"tofloat(' 2.5 ')", "Float(2.5)"},
      {"tofloat('.5')", "Float(0.5)"},
      {"tofloat('5.')", "Float(5.0)"},
      {"tofloat('-Infinity')", "Float(-inf)"},
      {"tofloat('NaN')", "Float(NaN)"},
      {"tofloat('1e400')", "Float(inf)"},
      {"tofloat('-1e-400')", "Float(-0.0)"},
      {"tofloat('abc')", "Null"},
      {"tofloat('1e')", "Null"},
      {"tofloat('0x10')", "Null"},
      {"tofloat(true)", "Null"},
      {"tofloat(3)", "Float(3.0)"},
      {"tostring(null)", "Null"},
      {"tostring(1.0)", "String(\"1\")"},
      {"tostring(true)", "String(\"true\")"},
      {"tostring([1])", "String(\"List([Integer(1)])\")"},
      {"coalesce()", "Null"},
      {"coalesce(null, 2, 3)", "Integer(2)"},
  });
}

// A relationship's id is its two node ids joined by a colon. In __label_eq a null first argument
// gives Null and a non-node gives false, but a non-string label or a missing argument is an error.
// The label must match whole, so 'Per' doesn't match Person.
TEST(ExecFunctions, GraphValues) {
  check({
      {"id(n)", "String(\"01000000-0000-0000-0000-000000000001\")"},
      {"id(r)",
       "String(\"01000000-0000-0000-0000-000000000001:02000000-0000-0000-0000-000000000002\")"},
      {"id({a: 1})", "Null"},
      {"keys(n)", "List([String(\"a\"), String(\"b\")])"},
      {"keys({z: 1, y: 2})", "List([String(\"y\"), String(\"z\")])"},
      {"labels(n)", "List([String(\"Person\")])"},
      {"labels(r)", "Null"},
      {"type(r)", "String(\"KNOWS\")"},
      {"type(n)", "Null"},
      {"properties(r)", "Map({\"w\": Integer(3)})"},
      {"properties({a: 1})", "Map({\"a\": Integer(1)})"},
      {"properties(1)", "Null"},
      {"__label_eq(n, 'Person')", "Bool(true)"},
      {"__label_eq(n, 'Per')", "Bool(false)"},
      {"__label_eq(null, 'Person')", "Null"},
      {"__label_eq(1, 'Person')", "Bool(false)"},
      {"__label_eq(n, 1)", "error: __label_eq expects (node, string)"},
      {"__label_eq(n)", "error: __label_eq expects (node, string)"},
      {"length(__path(n, r, n))", "Integer(1)"},
      {"size(__path())", "Null"},
  });
}

// Integers widen to floats, and element positions in the messages count from 0. A null in place of
// the list gives Null, but a null inside it is an error.
TEST(ExecFunctions, Vectors) {
  check({
      {"vector([1, 2.5])", "Vector([1.0, 2.5])"},
      {"vector([])", "Vector([])"},
      {"vector(vec)", "Vector([1.5])"},
      {"vector([1, 'a'])", "error: vector() requires numeric elements; got STRING at index 1"},
      {"vector([null])", "error: vector() requires numeric elements; got NULL at index 0"},
      {"vector('a')", "error: vector() requires a list of numbers; got STRING"},
      {"vector(null)", "Null"},
  });
}

// Some literals are split in two because a hex escape takes in every hex digit after it: "\x84Bc"
// would be read as one oversized escape. Case mapping may change the number of characters, as when
// one sharp s becomes SS.
TEST(ExecFunctions, UnicodeText) {
  check({
      {"toLower('\xC3\x84" "Bc')", "String(\"\xC3\xA4" "bc\")"},
      {"toUpper('stra\xC3\x9F" "e')", "String(\"STRASSE\")"},
      {"toUpper('\xEF\xAC\x81')", "String(\"FI\")"},                 // the fi ligature
      {"toLower('\xC4\xB0')", "String(\"i\xCC\x87\")"},              // dotted capital I
      {"trim('\xE3\x80\x80 a b\\t\\n')", "String(\"a b\")"},         // ideographic space
      {"trim(1)", "Null"},
      {"toLower(1)", "Null"},
  });
  // A capital sigma that ends a word lowers to the final sigma.
  EXPECT_EQ(unicode_to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // With no letter before it, a sigma isn't at the end of a word and takes the ordinary small
  // form.
  EXPECT_EQ(unicode_to_lower("\xCE\xA3"), "\xCF\x83");
  // The space ends the word, so the sigma takes the final form even though more text follows.
  EXPECT_EQ(unicode_to_lower("\xCE\x91\xCE\xA3 \xCE\x91"), "\xCE\xB1\xCF\x82 \xCE\xB1");
  // Here a letter follows directly, so the sigma is inside the word and takes the ordinary form.
  EXPECT_EQ(unicode_to_lower("\xCE\x91\xCE\xA3\xCE\x91"), "\xCE\xB1\xCF\x83\xCE\xB1");
  // Invalid UTF-8 bytes pass through unchanged.
  EXPECT_EQ(unicode_to_upper("a\xFF" "b"), "A\xFF" "B");
  // Four bytes encode the first character and one the x, hence 2.
  EXPECT_EQ(code_point_count("\xF0\x9F\x98\x80x"), 2u);
  // Counted eight bytes at a time and then the rest: stray continuation
  // bytes are not characters, a lone lead byte is one.
  EXPECT_EQ(code_point_count(""), 0u);
  // Exactly one group of eight, with no bytes left over.
  EXPECT_EQ(code_point_count("abcdefgh"), 8u);
  EXPECT_EQ(code_point_count("h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80 and then more"), 27u);
  // Of these eleven bytes the two stray continuation bytes don't count, leaving eight letters and
  // the lone lead byte: 9. The first group of eight ends after f, so the count also spans the
  // leftover bytes.
  EXPECT_EQ(code_point_count("\x80\x80" "abcdefgh\xC3"), 9u);
  // Long texts, all continuation bytes or mixed, against a count byte by byte.
  for (const std::string& unit : {std::string("\x80"), std::string("\xC3\xA9" "ab\xE2\x82\xAC")}) {
    // For the one-byte unit, 2039 and 2040 copies fall one byte short of 255 groups of eight and
    // exactly on them. The other unit is seven bytes long, so its characters shift against the
    // group boundaries from copy to copy.
    for (const std::size_t copies : {size_t{255 * 8 - 1}, size_t{255 * 8}, size_t{3000}}) {
      std::string text;
      for (std::size_t c = 0; c < copies; ++c) text += unit;
      std::size_t expected = 0;
      // Continuation bytes have the top bits 10, so each byte without them starts a character:
      // 0xC3 counts, 0xA9 doesn't. The seven-byte unit therefore adds 4 per copy.
      for (const char ch : text) expected += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
      EXPECT_EQ(code_point_count(text), expected) << unit.size() << " x " << copies;
    }
  }
  // ASCII runs around other characters change case in place.
  EXPECT_EQ(unicode_to_lower("ABCDEFGHIJ \xC3\x84 KLM\xCE\xA3 [@Z]"), "abcdefghij \xC3\xA4 klm\xCF\x82 [@z]");
  // In ASCII the backtick comes just before a and the opening brace just after z, so both ends of
  // the letter range are checked.
  EXPECT_EQ(unicode_to_upper("abc\xC3\xA4xyz{`}\xC3\x9F"), "ABC\xC3\x84XYZ{`}SS");
  // The append functions must add to what the string already holds, so it starts out non-empty.
  std::string out = "kept ";
  append_lower(out, "AB\xC3\x84");
  append_upper(out, "c");
  EXPECT_EQ(out, "kept ab\xC3\xA4" "C");
}

TEST(ExecFunctions, NodeIdFromValue) {
  const std::string id = "01000000-0000-0000-0000-000000000001";
  // The same id in hyphenated, bare 32-digit, braced and URN form must parse to one value.
  for (const std::string& text : {id, std::string("01000000000000000000000000000001"), "{" + id + "}",
                                  "urn:uuid:" + id, std::string("01000000-0000-0000-0000-000000000001")}) {
    auto r = node_id_from_value(str(text), Span{});
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, node_id(1));
  }
  // Hex digits are accepted in upper case as well.
  auto upper = node_id_from_value(str("0A000000-0000-0000-0000-00000000000A"), Span{});
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, node_id(10));
  // A node value gives its own id without any text parsing.
  EXPECT_EQ(*node_id_from_value(node(3, "P"), Span{}), node_id(3));

  struct Bad {
    RuntimeValue value;
    std::string message;
  };
  // Both 123 and xyz are too short, but a wrong character is reported ahead of a wrong length, and
  // its position counts from 1.
  std::vector<Bad> bad = {
      {str("123"), "invalid NodeId `123`: invalid length: expected length 32 for simple format, found 3"},
      {str("xyz"), "invalid NodeId `xyz`: invalid character: found `x` at 1"},
      {i64(1), "NodeId must be a UUID string or Node, got INTEGER"},
      {RuntimeValue::null(), "NodeId must be a UUID string or Node, got NULL"},
  };
  for (const Bad& b : bad) {
    // The span passed in must come back in the error, so a distinctive one is used.
    auto r = node_id_from_value(b.value, Span{2, 5});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, b.message);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(r.error().span, (Span{2, 5}));
  }
}

}  // namespace
}  // namespace zorbel
