// ORDER BY, DISTINCT and grouping over row lists built directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "exec_test_util.h"
#include "query/exec/row/aggregate.h"
#include "query/exec/row/order.h"

namespace zorbel {
namespace {

using namespace exec_testing;
using namespace plan;

// Turns each inner list into one row, in the given order. Rows needn't bind the same names, which
// the DISTINCT cases use to compare a row with y against one without.
std::vector<Row> rows_of(const std::vector<std::vector<std::pair<std::string, RuntimeValue>>>& spec) {
  std::vector<Row> out;
  for (const auto& bindings : spec) {
    Row row;
    for (const auto& [name, value] : bindings) row.emplace(name, value);
    out.push_back(std::move(row));
  }
  return out;
}

// Makes a reference to a row's binding, for use as a sort or grouping key.
Expr var(const char* name) { return Expr::variable(Identifier{name, Span{}, false}); }

// The i values are single digits giving the input position, so joining them spells the resulting
// order.
TEST(ExecOrder, NullsLastAndStableTies) {
  const RuntimeValue null;
  std::vector<Row> rows = rows_of({{{"x", null}, {"i", i64(0)}},
                                   {{"x", i64(3)}, {"i", i64(1)}},
                                   {{"x", RuntimeValue::list({})}, {"i", i64(2)}},
                                   {{"x", i64(1)}, {"i", i64(3)}},
                                   {{"x", RuntimeValue::list({})}, {"i", i64(4)}},
                                   {{"x", null}, {"i", i64(5)}}});
  // Sorting a copy leaves rows in input order for the second sort below.
  std::vector<Row> desc = rows;
  ASSERT_TRUE(order_rows(desc, {SortKey{var("x"), true}}, {}).ok());
  std::string order;
  for (const Row& r : desc) order += r.at("i").to_text();
  // Lists compare with nothing: they stay where the stable sort leaves them.
  EXPECT_EQ(order.substr(4), "05");
  // The second field of a sort key asks for descending order, so the largest i, 5, comes first.
  ASSERT_TRUE(order_rows(rows, {SortKey{var("i"), true}}, {}).ok());
  EXPECT_EQ(rows.front().at("i").to_text(), "5");
}

// The row with a=0 leads despite having the largest b. The descending second key then decides
// between the two rows with a=1, putting b=2 ahead of b=1.
TEST(ExecOrder, SecondKeyOnlyAmongEqualFirstKeys) {
  std::vector<Row> rows = rows_of({{{"a", i64(1)}, {"b", i64(1)}},
                                   {{"a", i64(0)}, {"b", i64(9)}},
                                   {{"a", i64(1)}, {"b", i64(2)}}});
  ASSERT_TRUE(order_rows(rows, {SortKey{var("a"), false}, SortKey{var("b"), true}}, {}).ok());
  EXPECT_EQ(render_rows(rows), "a=0 b=9\na=1 b=2\na=1 b=1\n");
}

// The limited order gives exactly the first rows of the full stable order,
// ties kept in input order, for every bound.
TEST(ExecOrder, LimitedOrderIsThePrefixOfTheStableOrder) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < 200; ++i) {
    Row row;
    // Mixes nulls and many ties. Every eleventh row from i=9 is null, since 9 * 37 = 333 leaves 3;
    // the others take values from 0 to 12, for instance 2 at i=1, so 200 rows must repeat them.
    row.emplace("x", (i * 37) % 11 == 3 ? RuntimeValue() : i64((i * 7919) % 13));
    row.emplace("i", i64(i));
    rows.push_back(std::move(row));
  }
  for (bool descending : {false, true}) {
    std::vector<Row> full = rows;
    ASSERT_TRUE(order_rows(full, {SortKey{var("x"), descending}}, {}).ok());
    // The bounds cover nothing, a few rows, one short of all, exactly all, and more than there
    // are.
    for (uint64_t bound : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{199}, uint64_t{200}, uint64_t{1000}}) {
      SCOPED_TRACE(bound);
      std::vector<Row> limited = rows;
      ASSERT_TRUE(order_rows_limited(limited, {SortKey{var("x"), descending}}, {}, bound).ok());
      // A bound above the row count must keep all the rows, so 1000 still gives 200. The assertion
      // also stops the test before the loop could index past the end of full.
      ASSERT_EQ(limited.size(), std::min<uint64_t>(bound, rows.size()));
      // Whole rows are compared, including the unique i, so ties put in a different order would
      // show up even where x agrees.
      for (size_t k = 0; k < limited.size(); ++k) EXPECT_EQ(limited[k], full[k]) << k;
    }
  }
}

// The keys are 1/1, 1/2 and 1/0, so the third row fails. The error carries the span of the
// division, and the list ends up empty, so a caller can't go on using its rows after a failure.
TEST(ExecOrder, KeyErrorEmptiesTheList) {
  std::vector<Row> rows = rows_of({{{"x", i64(1)}}, {{"x", i64(2)}}, {{"x", i64(0)}}});
  Expr div = Expr::binary(BinaryOp::Div, Expr::literal(Literal::integer(1), {}), var("x"), Span{1, 2});
  auto r = order_rows(rows, {SortKey{std::move(div), false}}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "EvalError: integer division by zero at [1..2)");
  EXPECT_TRUE(rows.empty());
}

TEST(ExecOrder, Distinct) {
  const RuntimeValue nan = RuntimeValue::floating(std::numeric_limits<double>::quiet_NaN());
  struct Case {
    std::vector<Row> rows;
    std::string expected;
  };
  // The results come out ordered by text, not by number, which puts 10 before 9. NaN differs from
  // itself, so both rows stay; integer 1 and float 1.0 print alike but are also kept apart.
  std::vector<Case> cases = {
      {rows_of({{{"x", i64(2)}}, {{"x", i64(1)}}, {{"x", i64(2)}}}), "x=1\nx=2\n"},
      {rows_of({{{"x", i64(9)}}, {{"x", i64(10)}}}), "x=10\nx=9\n"},
      {rows_of({{{"x", nan}}, {{"x", nan}}}), "x=NaN\nx=NaN\n"},
      {rows_of({{{"x", i64(1)}}, {{"x", RuntimeValue::floating(1.0)}}}), "x=1\nx=1\n"},
      {rows_of({{{"x", i64(1)}}, {{"x", i64(1)}, {"y", i64(1)}}, {{"x", i64(1)}}}), "x=1\nx=1 y=1\n"},
      {rows_of({{{"x", i64(3)}}}), "x=3\n"},
      {{}, ""},
      // Texts and names holding the separators of a row text.
      {rows_of({{{"a", str("p;b=s:q")}, {"b", str("r")}},
                {{"a", str("p")}, {"b", str("q;b=s:r")}},
                {{"a", str("p")}, {"b", str("q;b=s:r")}}}),
       "a='p' b='q;b=s:r'\na='p;b=s:q' b='r'\n"},
      {rows_of({{{"a", str("x;b=s:y")}}, {{"a", str("x")}, {"b", str("y")}}, {{"a", str("x;b=s:y")}}}),
       "a='x' b='y'\na='x;b=s:y'\n"},
  };
  for (Case& c : cases) {
    std::vector<Row> rows = c.rows;
    distinct_rows(rows);
    EXPECT_EQ(render_rows(rows), c.expected);
  }
  // This variant keeps the first of each set of equal rows where it stood: 2, 1, 2 becomes 2, 1.
  // The NaN rows both survive here too.
  std::vector<Row> keep = rows_of({{{"x", i64(2)}}, {{"x", i64(1)}}, {{"x", i64(2)}}, {{"x", nan}}, {{"x", nan}}});
  distinct_rows_keep_order(keep);
  EXPECT_EQ(render_rows(keep), "x=2\nx=1\nx=NaN\nx=NaN\n");
  // Rows of one text that differ are all kept, and a third row equal to the
  // second is dropped though the first stands between them.
  keep = rows_of({{{"a", str("p;b=s:q")}, {"b", str("r")}},
                  {{"a", str("p")}, {"b", str("q;b=s:r")}},
                  {{"a", str("p")}, {"b", str("q;b=s:r")}}});
  distinct_rows_keep_order(keep);
  EXPECT_EQ(render_rows(keep), "a='p;b=s:q' b='r'\na='p' b='q;b=s:r'\n");
  // Joined plainly, both rows would read a=s:p;b=s:q;b=s:r, so the row text has to mark where a
  // value ends.
  EXPECT_NE(row_text(rows_of({{{"a", str("p;b=s:q")}, {"b", str("r")}}})[0]),
            row_text(rows_of({{{"a", str("p")}, {"b", str("q;b=s:r")}}})[0]));
}

// Byte strings of one length are different values and group apart.
TEST(ExecOrder, GroupingKeepsDistinctValuesApart) {
  std::vector<Row> rows = rows_of({{{"b", RuntimeValue::bytes({1})}},
                                   {{"b", RuntimeValue::bytes({2})}},
                                   {{"b", RuntimeValue::bytes({1})}}});
  // A count without an argument counts the rows of each group.
  AggregateItem count{"c", AggregateFunction{AggregateKind::Count, false, std::nullopt}};
  auto out = aggregate_rows(rows, {NamedExpr{var("b"), "b"}}, {count}, {});
  ASSERT_TRUE(out.ok());
  // The size is asserted first because the next line indexes into the result. The byte string {1}
  // occurs twice, which gives the first group its count of 2.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].at("c").to_text(), "2");
  // Two grouping keys whose texts would run together stay two groups.
  rows = rows_of({{{"a", str("x|s:y")}, {"b", str("z")}}, {{"a", str("x")}, {"b", str("y|s:z")}}});
  // Joined with a bar and an s: prefix, both key pairs would read s:x|s:y|s:z. Merging them would
  // leave one group where two are expected.
  out = aggregate_rows(rows, {NamedExpr{var("a"), "a"}, NamedExpr{var("b"), "b"}}, {count}, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2u);
}

}  // namespace
}  // namespace zorbel
