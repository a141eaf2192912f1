/*
 * Pins the exact text that expressions and floating-point numbers are printed as. Most expression
 * cases go from text through the parser and back to text, so a change in either the grammar or the
 * printer can break them. Trees built by hand cover literals and names that do not come from
 * parsing, and floats are also printed directly, for values such as NaN.
 */
#include "query/parser/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/parser/grammar.h"

namespace zorbel {
namespace {

// A text that does not parse comes back as "error: " and its first error, so the failed comparison
// shows the reason.
std::string printed(std::string_view text) {
  auto r = parse_expression(text);
  if (!r.ok()) return "error: " + r.error().front().to_string();
  return expr_text(*r);
}

// Operators print with parentheses around them, which makes the parsed grouping visible: `10 % 3 /
// 2` gives ((10 % 3) / 2). Several spellings share one text: a bare pattern prints inside
// exists(), *2..2 as *2, and :A|:B as :A|B. `(n)` is only a variable in parentheses, while
// `(n:Person)` is a pattern. Backquotes are kept where a variable, property or map key needs them,
// but not in function names.
TEST(Printer, ExpressionTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a + b * c", "(a + (b * c))"},
      {"(a + b) * c", "((a + b) * c)"},
      {"-x", "-(x)"},
      {"-1", "-(1)"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n.age)", "count(DISTINCT n.age)"},
      {"f()", "f()"},
      {"a.b.c(1, 'x')", "a.b.c(1, 'x')"},
      {"`my fn`.`x`(1)", "my fn.x(1)"},
      {"`a b`", "`a b`"},
      {"`a``b`", "`a``b`"},
      {"n.`end`", "n.`end`"},
      {"1.50", "1.5"},
      {"1e3", "1000.0"},
      {"1e20", "100000000000000000000.0"},
      {"1e-7", "0.0000001"},
      {"0.0", "0.0"},
      {"0.1", "0.1"},
      {"1e400", "inf"},
      {"'it\\'s'", "'it\\'s'"},
      {"'say \"hi\"'", "'say \"hi\"'"},
      {"'a\\nb\\tc\\rd\\\\e'", "'a\\nb\\tc\\rd\\\\e'"},
      {"$limit", "$limit"},
      {"$1", "$1"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"x IS NULL", "(x IS NULL)"},
      {"name STARTS WITH 'A'", "(name STARTS WITH 'A')"},
      {"name ENDS WITH 'A'", "(name ENDS WITH 'A')"},
      {"name CONTAINS 'A'", "(name CONTAINS 'A')"},
      {"x =~ 'a.*'", "(x =~ 'a.*')"},
      {"a <> b", "(a <> b)"},
      {"a XOR b", "(a XOR b)"},
      {"10 % 3 / 2", "((10 % 3) / 2)"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "CASE x WHEN 1 THEN 'a' ELSE 'b' END"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 END", "CASE WHEN a THEN 1 WHEN b THEN 2 END"},
      {"list[1..]", "list[1..]"},
      {"list[..2]", "list[..2]"},
      {"list[..]", "list[..]"},
      {"list[0]", "list[0]"},
      {"xs[0][1].name", "xs[0][1].name"},
      {"(a)-[:KNOWS]->(b)", "exists((a)-[:KNOWS]->(b))"},
      {"exists((a)-[:KNOWS]->(b))", "exists((a)-[:KNOWS]->(b))"},
      {"EXISTS((a)-->(b))", "exists((a)-->(b))"},
      {"(a)--(b)", "exists((a)--(b))"},
      {"(a)<--(b)", "exists((a)<--(b))"},
      {"(a)<-[r*2..2]-(:Person {name: $n})", "exists((a)<-[r*2]-(:Person {name: $n}))"},
      {"(a)-[r:A|:B|C *1..3 {w: 1}]->(b $p)", "exists((a)-[r:A|B|C*1..3 {w: 1}]->(b $p))"},
      {"(n:Person)", "exists((n:Person))"},
      {"(n)", "n"},
      {"[x IN xs WHERE x > 1]", "[x IN xs WHERE (x > 1)]"},
      {"[x IN xs | x * 2]", "[x IN xs | (x * 2)]"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE (x > 1) | (x * 2)]"},
      {"[(a)-->(b) | b.name]", "[(a)-->(b) | b.name]"},
      {"[(a)-->(b:B) WHERE b.x > 1 | b]", "[(a)-->(b:B) WHERE (b.x > 1) | b]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{a: 1, `b c`: [1, 2.5, null, true]}", "{a: 1, `b c`: [1, 2.5, NULL, TRUE]}"},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.expected) << c.text;
}

// Finite values print without an exponent and with at least one decimal, so 3.0 does not read as
// an integer. Digits are kept as far as needed to tell neighbours apart, as 0.1 + 0.2 shows, and
// negative zero loses its sign.
TEST(Printer, FloatTexts) {
  struct Case {
    double value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1.5, "1.5"},
      {3.0, "3.0"},
      {-3.0, "-3.0"},
      {-0.0, "0.0"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.expected) << c.value;
  // The largest double prints all of its integer digits.
  std::string max = float_text(std::numeric_limits<double>::max());
  // The largest double, about 1.8e308, has 309 integer digits; the ".0" makes 311.
  EXPECT_EQ(max.size(), 311u);
  EXPECT_EQ(max.substr(0, 5), "17976");
  EXPECT_EQ(max.substr(max.size() - 2), ".0");
}

TEST(Printer, BuiltTrees) {
  // Names made outside the grammar print bare unless flagged as quoted.
  Expr v = Expr::variable(Identifier{"__anon0", {}, false});
  EXPECT_EQ(expr_text(v), "__anon0");
  Expr between(expr::Between{Box<Expr>(Expr::variable(Identifier{"x", {}, false})),
                             Box<Expr>(Expr::literal(Literal::integer(1), {})),
                             Box<Expr>(Expr::literal(Literal::integer(-5), {}))},
               {});
  // A negative literal prints as -5, unlike the parsed text -1, which is a minus applied to 1 and
  // prints as -(1).
  EXPECT_EQ(expr_text(between), "(x BETWEEN 1 AND -5)");
  // The control character and the double quote pass through unescaped, as the text is put in
  // single quotes.
  EXPECT_EQ(expr_text(Expr::literal(Literal::string("a\x01\"b"), {})), "'a\x01\"b'");
  EXPECT_EQ(expr_text(Expr::literal(Literal::floating(-0.0), {})), "0.0");
}

}  // namespace
}  // namespace zorbel
