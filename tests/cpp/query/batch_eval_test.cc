// Expressions over tables: every expression's column equals the evaluator's
// value row by row, and a failure is the evaluator's first one (text and
// span), over small tables of packed columns with nulls, mixed value
// columns and node and relationship slots with missing properties.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "exec_test_util.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/eval_kernels.h"

namespace zorbel::batch {
namespace {

using exec_testing::boolean;
using exec_testing::f64;
using exec_testing::i64;
using exec_testing::node_id;
using exec_testing::null;
using exec_testing::str;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Columns, ids and presence masks of the fixture all have this many entries; put checks it for the
// plain columns.
constexpr std::size_t kRows = 8;

// Eight rows:
//   i, j: integers with nulls; f: floats with NaN, infinity and nulls;
//   k, g, c: integers, floats and booleans without nulls;
//   b: booleans with nulls; s, t: texts with nulls; z: all Null;
//   big: integer extremes; v: mixed kinds;
//   p: Person nodes (row 5 absent) with age (missing on some), score,
//      name and a mixed property; q: City nodes with no properties read;
//   e: KNOWS relationships (row 2 absent) with a weight.
Table fixture_table() {
  Table t;
  t.rows = kRows;
  auto put = [&](const char* name, std::vector<RuntimeValue> cells) {
    EXPECT_EQ(cells.size(), kRows) << name;
    t.slots.emplace(name, Column::from_values(std::move(cells)));
  };
  // Read together with j below: row 2 pairs Null with 0, row 3 pairs 0 with Null, row 5 holds 51
  // twice, and row 6 divides 3 by 0 in `i / j`.
  put("i", {i64(1), i64(-7), null(), i64(0), i64(50), i64(51), i64(3), i64(-1)});
  put("j", {i64(2), i64(2), i64(0), null(), i64(-3), i64(51), i64(0), i64(4)});
  put("f", {f64(1.5), f64(-0.0), f64(kNaN), null(), f64(50.0), f64(70.0), f64(INFINITY), f64(2.0)});
  put("b", {boolean(true), boolean(false), null(), boolean(true), boolean(false), null(), boolean(true),
            boolean(false)});
  // Row 5 ends in a two-byte character and meets "a" in t, so prefix and suffix tests run over
  // text that is not ASCII. Rows 2, 3 and 7 have a Null on one side only.
  put("s", {str("ab"), str(""), null(), str("abc"), str("b"), str("a\xC3\xA9"), str("ab"), null()});
  put("t", {str("a"), str(""), str("x"), null(), str("ba"), str("a"), str("b"), str("z")});
  // Row 4 holds 50 here and 50.0 in g, which makes the two equal across number kinds. Row 5 holds
  // the integer maximum, so `k + k` and `k * k` leave the 64-bit range there.
  put("k", {i64(0), i64(1), i64(-2), i64(3), i64(50), i64(kMax), i64(7), i64(-8)});
  put("g", {f64(0.0), f64(-1.5), f64(2.0), f64(kNaN), f64(50.0), f64(1e300), f64(-0.0), f64(8.0)});
  put("c", {boolean(true), boolean(false), boolean(false), boolean(true), boolean(true), boolean(false),
            boolean(true), boolean(true)});
  put("z", std::vector<RuntimeValue>(kRows));
  // The extremes sit in different rows, so the first overflow moves with the operator: `big + 1`
  // leaves the range at row 0, `big - 1` and `-big` only at row 1.
  put("big", {i64(kMax), i64(kMin), i64(0), i64(-1), i64(1), null(), i64(kMax), i64(kMin)});
  put("v", {i64(3), f64(2.5), str("3"), null(), boolean(true), RuntimeValue::list({i64(1)}),
            RuntimeValue::map({{"a", i64(1)}}), RuntimeValue::date(3)});

  NodeSlot p;
  p.labels = {"Person"};
  for (uint8_t n = 1; n <= kRows; ++n) p.ids.push_back(node_id(n));
  // Row 5 is absent, but its columns below still hold 99, 1.0 and "x". Those cells must read as
  // Null: a reader that skips this mask would let row 5 pass `p.age > 50 AND p.score < 70.0`.
  p.present = {1, 1, 1, 1, 1, 0, 1, 1};
  p.properties.emplace("age", Column::from_values({i64(30), null(), i64(51), i64(70), null(), i64(99),
                                                   i64(50), i64(-4)}));
  p.properties.emplace("score", Column::from_values({f64(60.5), f64(71.0), f64(kNaN), f64(12.5), f64(69.9),
                                                     f64(1.0), f64(70.0), null()}));
  p.properties.emplace("name", Column::from_values({str("Ann"), str("Bob"), null(), str("Cid"), str("Al"),
                                                    str("x"), str(""), str("Ann")}));
  p.properties.emplace("mixed", Column::from_values({i64(1), f64(1.0), str("1"), null(), boolean(false),
                                                     i64(kMax), f64(kNaN), i64(0)}));
  t.slots.emplace("p", std::move(p));

  NodeSlot q;
  q.labels = {"City", "Town"};
  for (uint8_t n = 1; n <= kRows; ++n) q.ids.push_back(node_id(static_cast<uint8_t>(20 + n)));
  // An index into labels for each row: even rows are City, odd rows Town. A label test on q
  // therefore differs from row to row, while p has one label for all its rows.
  q.row_labels = {0, 1, 0, 1, 0, 1, 0, 1};
  t.slots.emplace("q", std::move(q));

  RelSlot e;
  e.types = {"KNOWS"};
  for (uint8_t n = 1; n <= kRows; ++n) {
    e.src.push_back(node_id(n));
    e.dst.push_back(node_id(static_cast<uint8_t>(n + 1)));
  }
  e.present = {1, 1, 0, 1, 1, 1, 1, 1};
  // Integers and floats are mixed here, so arithmetic and comparisons on e.w meet both number
  // kinds within one column. Row 2 is Null as well as absent.
  e.properties.emplace("w", Column::from_values({f64(0.5), i64(2), null(), f64(-1.0), i64(0), f64(kNaN),
                                                 f64(3.0), i64(7)}));
  t.slots.emplace("e", std::move(e));
  return t;
}

Params fixture_params() {
  Params params;
  // The numbers meet the fixture's cells exactly: 50 equals i in row 4 and p.age in row 6, and
  // 70.0 equals f in row 5 and p.score in row 6. That puts `<` and `<=` apart.
  params.emplace("n", i64(50));
  params.emplace("x", f64(70.0));
  params.emplace("zero", i64(0));
  params.emplace("s", str("a"));
  // Bound to Null, which is not the same as a name that is not bound: $missing, used by the
  // failure tests, has no entry here.
  params.emplace("nul", null());
  return params;
}

// The evaluator's answer over every full row of the table: the cells'
// debug forms, or the first failure as "error: <message> at <span>".
std::vector<std::string> reference(const Expr& expr, const Table& table, const Params& params) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < table.rows; ++r) {
    auto v = evaluate(expr, table.row(r), params);
    // A failure replaces the cells already collected, because a failed column gives no cells
    // either. The result is then a list of one text, the form that batch_cells returns too.
    if (!v.ok()) return {"error: " + v.error().to_string()};
    out.push_back(v->debug_text());
  }
  return out;
}

std::vector<std::string> batch_cells(const Expr& expr, const Table& table, const Params& params) {
  auto column = evaluate_column(expr, table, params);
  if (!column.ok()) return {"error: " + column.error().to_string()};
  EXPECT_EQ(column->size(), table.rows);
  std::vector<std::string> out;
  for (std::size_t r = 0; r < column->size(); ++r) out.push_back(column->value(r).debug_text());
  return out;
}

std::string reference_filter(const Expr& expr, const Table& table, const Params& params) {
  std::string out;
  for (std::size_t r = 0; r < table.rows; ++r) {
    auto keep = evaluate_predicate(expr, table.row(r), params);
    if (!keep.ok()) return "error: " + keep.error().to_string();
    // Kept rows are written as their numbers, each followed by a space, such as "0 3 6 ".
    // batch_filter writes the same form, so both the choice of rows and their order are compared.
    if (*keep) out += std::to_string(r) + " ";
  }
  return out;
}

std::string batch_filter(const Expr& expr, const Table& table, const Params& params) {
  auto rows = evaluate_filter(expr, table, params);
  if (!rows.ok()) return "error: " + rows.error().to_string();
  std::string out;
  for (uint32_t r : *rows) out += std::to_string(r) + " ";
  return out;
}

Expr parsed(const std::string& text) {
  auto e = parse_expression(text);
  EXPECT_TRUE(e.ok()) << text;
  // A text that does not parse is recorded as a test failure, and the default expression lets the
  // caller go on with its other texts.
  return e.ok() ? std::move(e).value() : Expr();
}

// The kernels' own answer, when they give one.
std::optional<std::vector<std::string>> kernel_cells(const Expr& expr, const Table& table, const Params& params) {
  std::optional<Column> column = evaluate_kernels(expr, table, params);
  if (!column) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t r = 0; r < column->size(); ++r) out.push_back(column->value(r).debug_text());
  return out;
}

void check_same(const std::vector<std::string>& texts, const Table& table, const Params& params) {
  for (const std::string& text : texts) {
    const Expr expr = parsed(text);
    // The row by row evaluator sets the expected answer, failure or not. The texts in the callers
    // therefore need no expected values, and a text may fail under one operator and succeed under
    // another.
    const std::vector<std::string> expected = reference(expr, table, params);
    EXPECT_EQ(batch_cells(expr, table, params), expected) << text;
    EXPECT_EQ(batch_filter(expr, table, params), reference_filter(expr, table, params)) << text;
    // A failing expression is left to the row by row path.
    auto kernels = kernel_cells(expr, table, params);
    // The tables given here have eight rows, so a list of one text can only be a failure. When the
    // kernels decline an expression that succeeds, nothing is checked;
    // CommonShapesAreAnsweredByColumnKernels holds the shapes that they must answer.
    if (expected.size() == 1 && expected[0].starts_with("error: ")) {
      EXPECT_FALSE(kernels.has_value()) << text;
    } else if (kernels) {
      EXPECT_EQ(*kernels, expected) << text;
    }
  }
}

TEST(BatchEval, LeavesPropertiesAndIds) {
  // p.missing and e.missing have no column at all, unlike p.age, whose cells are Null on some
  // rows. i.x asks an integer for a property, and v.a asks a column of mixed kinds, where row 6 is
  // a map with the key a.
  check_same({"i", "f", "b", "s", "z", "v", "p", "q", "e", "1", "2.5", "'x'", "null", "true", "$n", "$nul",
              "$s", "p.age", "p.score", "p.name", "p.mixed", "p.missing", "q.name", "e.w", "e.missing",
              "p._id", "q._id", "e._id", "i.x", "v.a", "[i, s]", "{a: i}.a", "toUpper(p.name)"},
             fixture_table(), fixture_params());
}

TEST(BatchEval, ComparisonsFollowNullNaNAndNumberRules) {
  std::vector<std::string> texts;
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
    for (const char* pair : {"i # j", "i # f", "f # f", "f # i", "b # b", "s # t", "s # i", "i # b", "z # i",
                             "k # g", "g # k", "k # i", "c # b", "g # 1", "$n # k",
                             "v # i", "v # s", "v # v", "p.age # $n", "$x # p.score", "p.mixed # 1",
                             "p.name # 'Ann'", "e.w # 0.5", "i # null", "p # p", "e # e", "q # p",
                             "$nul # i", "big # f"}) {
      std::string text = pair;
      // Replaces the one-character mark by an operator of any length, so "i # j" with "<=" becomes
      // "i <= j". Each template must hold a mark, or find gives npos and replace throws.
      text.replace(text.find('#'), 1, op);
      texts.push_back(text);
    }
  }
  check_same(texts, fixture_table(), fixture_params());
}

TEST(BatchEval, ArithmeticFollowsTheEvaluator) {
  std::vector<std::string> texts;
  for (const char* op : {"+", "-", "*", "/", "%", "^"}) {
    // One template serves operators that fail and operators that do not. `k - k` is 0 in each row,
    // while `k / k` already divides 0 by 0 at row 0, and `k / i` divides 3 by 0 at row 3.
    for (const char* pair : {"i # j", "i # f", "f # i", "f # f", "i # 2", "2.5 # i", "p.age # 1", "k # k",
                             "k # g", "g # k", "g # 0.0", "k # i",
                             "p.score # p.age", "i # z", "z # f", "e.w # i", "v # 1",
                             // One divisor for every row, of 32 bits or more.
                             "k # 3", "big # 7", "i # 3", "k # 1", "big # 4294967295", "k # 4294967296",
                             "p.age # 10"}) {
      std::string text = pair;
      text.replace(text.find('#'), 1, op);
      texts.push_back(text);
    }
  }
  check_same(texts, fixture_table(), fixture_params());
}

TEST(BatchEval, FailuresAreTheFirstRowsWithTheirSpans) {
  // Working column by column can meet an inner failure of a late row before an outer failure of an
  // early one. The comparison is of message and span, so the batch has to report the failure that
  // comes first by row, as the evaluator does.
  check_same({"i / j", "i % j", "f / j", "big + 1", "big - 1", "big * 2", "big / -1", "big % -1", "-big",
              "i + b", "b * 2", "s - 1", "i / $zero", "i / 0 > 1 OR true", "p.age / (i - 1)", "$missing",
              "y", "i > 0 AND y", "big + i", "1 + (j / j)", "[x IN [i] | x / 0]", "s + i", "v + 1",
              "p.mixed * 2", "p.mixed + p.mixed"},
             fixture_table(), fixture_params());
}

TEST(BatchEval, FunctionsListsAndMembership) {
  // Arms of a CASE must be computed only for the rows that take them. In `CASE WHEN j = 0 THEN 0
  // ELSE i / j END`, row 6 has i = 3 and j = 0: dividing there would fail an expression that gives
  // 0.
  check_same({"id(p)", "id(e)", "labels(q)", "labels(p)", "type(e)", "type(p)", "__label_eq(q, 'Town')",
              "__label_eq(p, 'Person')", "__label_eq(p, i)", "__label_eq(q, 'City')", "__label_eq(p, 'Town')",
              "__label_eq(q, '')", "NOT __label_eq(p, 'Person')", "__label_eq(e, 'Person')", "keys(p)", "properties(e)", "size(p.name)",
              "toUpper(s)", "coalesce(p.age, i, 0)", "coalesce()", "abs(big)", "abs(i)", "toInteger(v)",
              "nosuch(i)", "size(1, 2)", "i IN [1, 2, null]", "s IN [t, 'a']", "p.age IN [i, 51]",
              "v IN [3, '3']", "i IN j", "[i, s, p.age]", "[]", "[1, [2, i]]", "id(p) = p._id",
              "size([x IN [i, j] WHERE x > 0])", "toLower(p._id) STARTS WITH '0'",
              "CASE WHEN i > 2 THEN 'big' WHEN i IS NULL THEN null ELSE s END", "CASE WHEN b THEN i END",
              "CASE i WHEN 1 THEN 'one' WHEN j THEN 'j' ELSE f END", "CASE v WHEN 3 THEN 1 END",
              "CASE WHEN j = 0 THEN 0 ELSE i / j END", "CASE WHEN v THEN 1 / 0 ELSE 2 END",
              "CASE WHEN true THEN 1 ELSE 1 / 0 END", "CASE p.age WHEN 51 THEN p.name ELSE p._id END"},
             fixture_table(), fixture_params());
}

TEST(BatchEval, LogicIsThreeValued) {
  std::vector<std::string> texts;
  for (const char* op : {"AND", "OR", "XOR"}) {
    // In three-valued logic a Null operand does not always give Null: `false AND z` is false,
    // `false OR z` is Null, and `z OR true` is true. The pairs put the Null on either side, since
    // a shortcut may look at one side only.
    for (const char* pair : {"b # b", "b # i > 2", "i > 2 # f < 3", "b # null", "null # b", "b # i",
                             "v # b", "p.age > 50 # p.score < 70.0", "z # true", "false # z"}) {
      std::string text = pair;
      text.replace(text.find('#'), 1, op);
      texts.push_back(text);
    }
  }
  for (const char* one : {"NOT b", "NOT i", "NOT v", "NOT (i > j)", "NOT z", "b IS NULL", "b IS NOT NULL",
                          "p IS NULL", "e IS NOT NULL", "p.age IS NULL", "v IS NULL", "z IS NULL",
                          "-i", "-f", "-v", "-s", "-p.age", "s STARTS WITH 'a'", "s ENDS WITH t", "s CONTAINS t",
                          "s STARTS WITH $s", "v STARTS WITH '3'", "p.name CONTAINS 'n'",
                          "i IN [1, 2, null]", "CASE WHEN b THEN i / 0 ELSE 1 END"}) {
    texts.push_back(one);
  }
  check_same(texts, fixture_table(), fixture_params());
}

// Range tests that the planner builds: value, low, high.
TEST(BatchEval, RangesAreBothBounds) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  for (const auto& [value, low, high] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"i", "0", "50"}, {"f", "j", "60"}, {"v", "1", "3"}, {"s", "'a'", "t"}, {"p.age", "$n", "null"}}) {
    // The node is built by hand from three parsed parts and given a span of its own. For i between
    // 0 and 50, rows 3 and 4 lie exactly on the bounds, row 1 (-7) and row 5 (51) lie outside, and
    // row 2 is Null.
    const Expr expr(expr::Between{Box<Expr>(parsed(value)), Box<Expr>(parsed(low)), Box<Expr>(parsed(high))},
                    Span{0, 1});
    EXPECT_EQ(batch_cells(expr, table, params), reference(expr, table, params)) << value << low << high;
  }
}

TEST(BatchEval, CommonShapesAreAnsweredByColumnKernels) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  for (const char* text : {"p.age > 50 AND p.score < 70.0", "i + j * 2 - f", "i % 3 = 1 OR b", "NOT (s < t)",
                           "p.name STARTS WITH 'A' XOR e.w >= 0", "p IS NULL OR p.age IS NOT NULL",
                           "-i / 2.0 <> $x", "p._id", "e._id = 'x'", "v = 3", "1 + 2", "$n / 3",
                           "id(p)", "__label_eq(q, 'City')", "__label_eq(p, 'Person')", "i IN [1, 2]", "toUpper(p.name)",
                           "CASE WHEN p.age > 50 THEN 'old' ELSE 'young' END"}) {
    // Only the presence of an answer is tested here. check_same accepts kernels that decline, so a
    // shape that fell back to the row by row path would go unnoticed without this.
    EXPECT_TRUE(kernel_cells(parsed(text), table, params).has_value()) << text;
  }
}

// A searched CASE keeps the cells packed when every arm holds one kind
// (integers, floats, booleans or texts, from columns or single cells, with
// Nulls), and gives values otherwise; its cells are the evaluator's.
TEST(BatchEval, SearchedCaseKeepsArmsOfOneKindPacked) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  const std::vector<std::pair<std::string, Column::Kind>> cases = {
      {"CASE WHEN i > 2 THEN 1 WHEN i IS NULL THEN 2 ELSE 3 END", Column::Kind::Int},
      {"CASE WHEN i > 2 THEN j WHEN b THEN null ELSE k END", Column::Kind::Int},
      {"CASE WHEN i > 0 THEN f WHEN b THEN 0.5 ELSE g END", Column::Kind::Float},
      {"CASE WHEN b THEN c WHEN i < 0 THEN null ELSE NOT c END", Column::Kind::Bool},
      {"CASE WHEN p.age > 50 THEN p.name WHEN b THEN 'b' ELSE t END", Column::Kind::Str},
      {"CASE WHEN j > 0 THEN s WHEN b THEN null END", Column::Kind::Str},
      {"CASE WHEN b THEN null END", Column::Kind::Null},
      {"CASE WHEN b THEN i ELSE f END", Column::Kind::Value},
      {"CASE WHEN b THEN i ELSE 'x' END", Column::Kind::Value},
  };
  // Null arms do not change the kind, but integers beside floats give plain values, since turning
  // 1 into 1.0 would change a cell. In the third case row 0 takes f (1.5), row 1 takes g (-1.5),
  // and row 3, where i is 0 and b true, takes 0.5.
  for (const auto& [text, kind] : cases) {
    check_same({text}, table, params);
    std::optional<Column> column = evaluate_kernels(parsed(text), table, params);
    ASSERT_TRUE(column.has_value()) << text;
    EXPECT_EQ(column->kind(), kind) << text;
  }
}

// Text functions over packed texts: ASCII and other characters (the final
// sigma, the sharp s, the dotted capital I), empty texts, stored Nulls,
// ill-formed bytes and texts longer than a word; over id texts known to be
// ASCII, a column of mixed kinds and single cells. The kernels answer
// every call of one argument and give the evaluator's cells.
TEST(BatchEval, TextFunctionsGiveTheEvaluatorsCells) {
  Table t;
  t.rows = kRows;
  const std::string long_text = "Long Text Of Words, Crossing Several Words Of Eight Bytes";
  t.slots.emplace("a", Column::from_values({str("ABC"), str(""), null(), str("  mIxEd case \t"), str(long_text),
                                            str("z"), null(), str("Q9")}));
  // Some literals are split in two because a hex escape in C++ takes in all hex digits that
  // follow: without the break, the e after \x9F and the B after \x80 would become part of the
  // escape.
  t.slots.emplace("u", Column::from_values({str("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), str("stra\xC3\x9F" "e"),
                                            str("\xC4\xB0stanbul"), str(""), null(),
                                            str("caf\xC3\xA9 CAF\xC3\x89 " + long_text),
                                            str("a\xFF\x80" "B\xC3"), str("\xE3\x80\x80 x \xE3\x80\x80")}));
  // Lists and texts both have a size, while integers, floats and booleans reach the text functions
  // as arguments of another kind, within one column.
  t.slots.emplace("m", Column::from_values({str("Ab"), i64(3), null(), str("\xC3\x84"), f64(1.5),
                                            RuntimeValue::list({i64(1), i64(2)}), str(""), boolean(true)}));
  NodeSlot p;
  p.labels = {"Person"};
  for (uint8_t n = 1; n <= kRows; ++n) p.ids.push_back(node_id(n));
  p.present = {1, 1, 1, 0, 1, 1, 1, 1};
  t.slots.emplace("p", std::move(p));
  const Params params = fixture_params();
  std::vector<std::string> texts;
  for (const char* f : {"toLower", "toUpper", "size", "length", "trim"}) {
    for (const char* arg : {"a", "u", "m", "p._id", "'Fixed \xC3\x89'", "null", "1", "$s", "$nul"}) {
      texts.push_back(std::string(f) + "(" + arg + ")");
    }
  }
  for (const char* text : {"toLower(a) CONTAINS 'c' AND u ENDS WITH 'e' OR size(u) > 6",
                           "size(toUpper(u)) - size(u)", "toLower(toUpper(u)) = toLower(u)",
                           "trim(toUpper(a)) STARTS WITH 'MIXED'", "size(a) + size(m)",
                           "CASE WHEN size(u) > 8 THEN toUpper(u) WHEN a IS NULL THEN 'none' ELSE toLower(a) END",
                           "CASE size(a) WHEN 0 THEN 'empty' WHEN 3 THEN toLower(a) END", "toLower(a, u)"}) {
    texts.push_back(text);
  }
  check_same(texts, t, params);
  // size(m) and toLower(1) are in this list although their arguments are not all texts: the
  // kernels must answer them too, not leave them to the row by row path.
  for (const char* text : {"toLower(a)", "toUpper(u)", "size(u)", "length(p._id)", "trim(u)", "size(m)",
                           "toLower(1)", "size(toLower($s))"}) {
    EXPECT_TRUE(kernel_cells(parsed(text), t, params).has_value()) << text;
  }
}

// Id texts written into spare buffers: a column still held keeps its texts
// while later columns take the buffers that others gave back, and after
// the pool is gone.
TEST(BatchEval, IdTextsInSpareBuffersStayTheirs) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  std::shared_ptr<SpareBuffers> spares = SpareBuffers::make(1 << 20, 1);
  const auto cells = [](const Column& c) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < c.size(); ++r) out.push_back(c.value(r).debug_text());
    return out;
  };
  // Columns 0, 2 and 4 are kept; the others give their buffers back at
  // once, for the next ones to take.
  const std::vector<std::string> texts = {"p._id", "q._id", "e._id", "p._id", "e._id", "q._id"};
  std::vector<std::pair<std::string, Column>> held;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Expr expr = parsed(texts[i]);
    auto column = evaluate_column(expr, table, params, spares.get());
    ASSERT_TRUE(column.ok());
    EXPECT_EQ(cells(*column), reference(expr, table, params));
    EXPECT_TRUE(column->known_ascii());
    // Moving a column into held keeps its buffers in use. A column with an odd index dies at the
    // end of its turn, which is when its buffers can go back to the pool.
    if (i % 2 == 0) held.emplace_back(texts[i], std::move(*column));
    // All kept columns are read again after each new one, so a buffer handed out while a kept
    // column still used it would show as changed texts.
    for (const auto& [text, kept] : held) EXPECT_EQ(cells(kept), reference(parsed(text), table, params)) << text;
  }
  // The last column had an odd index and is gone by now, so the pool must hold its buffers. This
  // shows that the pool was really in use above.
  EXPECT_GT(spares->held_bytes(), 0u);
  ASSERT_FALSE(held.empty());
  // Gives up the test's hold on the pool while held still has its columns; their texts must stay
  // readable.
  spares.reset();
  for (const auto& [text, kept] : held) EXPECT_EQ(cells(kept), reference(parsed(text), table, params)) << text;
  // Rows of ASCII texts are ASCII; texts added of unknown make are not
  // known to be.
  Column ids = held[0].second.gather(std::vector<uint32_t>{1, 1, 0});
  EXPECT_TRUE(ids.known_ascii());
  ids.append(held[1].second);
  EXPECT_TRUE(ids.known_ascii());
  ids.append(Column::from_values({str("a\xC3\xA9")}));
  EXPECT_FALSE(ids.known_ascii());
  // The text that ended the ASCII knowledge must itself arrive whole, behind the id texts appended
  // before it.
  EXPECT_EQ(ids.value(ids.size() - 1).debug_text(), str("a\xC3\xA9").debug_text());
  EXPECT_FALSE(std::get<Column>(table.slots.at("s")).known_ascii());
  // Gathered ids equal those gathered without spare buffers.
  std::shared_ptr<SpareBuffers> more = SpareBuffers::make(1 << 20, 1);
  // Out of order and with row 0 twice, so a gather that assumes rising or distinct rows would give
  // other ids.
  const std::vector<uint32_t> rows = {7, 0, 0, 3};
  const Table plain = table.gather(rows);
  const Table pooled = table.gather(rows, more.get());
  for (const char* name : {"p", "q", "e"}) {
    SCOPED_TRACE(name);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(slot_value(pooled.slots.at(name), r).debug_text(), slot_value(plain.slots.at(name), r).debug_text());
    }
  }
}

TEST(BatchEval, EmptyTablesGiveEmptyColumns) {
  Table empty;
  // With rows, `y / 0` and `$missing` would fail on names that are not bound. Without rows nothing
  // is evaluated, so the answer must be an empty column and not an error.
  for (const char* text : {"y / 0", "$missing", "1"}) {
    auto column = evaluate_column(parsed(text), empty, Params());
    ASSERT_TRUE(column.ok()) << text;
    EXPECT_EQ(column->size(), 0u);
  }
}

TEST(BatchEval, FilterKeepsOnlyExactlyTrueRows) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  // Row 3 has age 70 and score 12.5. Row 2 has age 51 but a NaN score, row 6 has exactly 50, and
  // row 5 would pass by its cells, 99 and 1.0, but is absent.
  EXPECT_EQ(batch_filter(parsed("p.age > 50 AND p.score < 70.0"), table, params), "3 ");
  EXPECT_EQ(batch_filter(parsed("i"), table, params), "");
  // Row 4 is the only boolean among the mixed cells, and it is true. The other kinds are dropped
  // without an error, as the integers of i are on the line before.
  EXPECT_EQ(batch_filter(parsed("v"), table, params), "4 ");
  EXPECT_EQ(batch_filter(parsed("b"), table, params), "0 3 6 ");
}

// Random expressions over the fixture's bindings: the batch answer equals
// the evaluator's on every row, failures included.
std::string random_expression(std::mt19937& rng, int depth) {
  static const std::vector<std::string> leaves = {
      "i",      "j",     "f",      "b",     "s",      "t",       "z",    "big",  "v",    "p.age",
      "p.score", "p.name", "p.mixed", "e.w", "p._id",  "p.missing", "0",  "1",    "-1",   "2.5",
      "'a'",    "null",  "true",   "false", "$n",     "$x",      "$nul", "$zero", "0.0", "'ab'",
      "id(p)",  "coalesce(p.age, i)", "size(s)", "[i, 1]", "e._id", "toFloat(v)", "k", "g", "c", "k", "g"};
  static const std::vector<std::string> binaries = {"+",  "-",  "*",  "/",   "%",  "=",  "<>", "<",
                                                    "<=", ">",  ">=", "AND", "OR", "XOR", "STARTS WITH",
                                                    "CONTAINS", "ENDS WITH"};
  // Depth 0 forces a leaf, which ends the recursion; above that, one draw in four stops early, so
  // the texts vary in size.
  if (depth == 0 || rng() % 4 == 0) return leaves[rng() % leaves.size()];
  if (rng() % 12 == 0) return random_expression(rng, depth - 1) + " IN [" + random_expression(rng, depth - 1) + ", 1]";
  if (rng() % 12 == 0) {
    std::string when = random_expression(rng, depth - 1);
    std::string then = random_expression(rng, depth - 1);
    return "CASE WHEN " + when + " THEN " + then + " ELSE " + random_expression(rng, depth - 1) + " END";
  }
  // Operands in brackets, except leaves: `(a) - (b)` reads as a pattern.
  auto operand = [&] {
    std::string e = random_expression(rng, depth - 1);
    // The test is on the text, so a negation built as "-1" counts as a leaf as well and stays
    // without brackets.
    return std::find(leaves.begin(), leaves.end(), e) != leaves.end() ? e : "(" + e + ")";
  };
  switch (rng() % 6) {
    case 0: return "NOT " + operand();
    case 1: return "-" + operand();
    case 2: return operand() + (rng() % 2 ? " IS NULL" : " IS NOT NULL");
    default: {
      std::string lhs = operand();
      return lhs + " " + binaries[rng() % binaries.size()] + " " + operand();
    }
  }
}

TEST(BatchEval, RandomExpressionsMatchTheEvaluator) {
  const Table table = fixture_table();
  const Params params = fixture_params();
  // The fixed seed gives a build the same texts on each run, so a mismatch can be repeated.
  std::mt19937 rng(20261215);
  std::vector<std::string> texts;
  // Some random texts do not parse (a chain of IS NULL tests, say): they
  // are left out, as long as most parse.
  int tried = 0;
  while (texts.size() < 3000) {
    ++tried;
    std::string text = random_expression(rng, 4);
    if (parse_expression(text).ok()) texts.push_back(std::move(text));
  }
  // Only texts that parse count towards the 3000, so at most 299 may be rejected: 3299 tries pass
  // and 3300 fail.
  EXPECT_LT(tried, 3300);
  check_same(texts, table, params);
}

}  // namespace
}  // namespace zorbel::batch
