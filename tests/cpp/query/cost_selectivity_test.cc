// Selectivity of predicates, with and without statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimize_test_util.h"
#include "query/cost/selectivity.h"

namespace zorbel::plan {
namespace {

using testing::expr_of;

struct Case {
  const char* predicate;
  double expected;
};

// Each property of the label isolates one kind of statistic: a distinct count with a range, a
// distinct count alone, a zero-width range, a boolean range, a text range, null counts, or
// nothing. A predicate on a property therefore shows which statistic the estimate rests on. Only
// the variable n is bound in the scope, so predicates on m or on undeclared properties show the
// defaults.
class SelectivityTest : public ::testing::Test {
 protected:
  SelectivityTest() {
    n_.name = "N";
    n_.node_count = 20;
    PropertyStats age;
    // The range 20 to 70 is 50 wide and drives the interpolated results: age > 30 gives (70 - 30)
    // / 50 = 0.8. Equality uses the distinct count instead, 1 / 40 = 0.025.
    age.ndv = 40;
    age.min = StatScalar::int64(20);
    age.max = StatScalar::int64(70);
    n_.properties["age"] = age;
    PropertyStats four;
    four.ndv = 4;
    n_.properties["four"] = four;
    // With min equal to max there is no width to divide by, so a range comparison can only answer
    // 0 or 1.
    PropertyStats flat;
    flat.min = StatScalar::int64(10);
    flat.max = StatScalar::int64(10);
    n_.properties["flat"] = flat;
    PropertyStats flag;
    flag.min = StatScalar::boolean(false);
    flag.max = StatScalar::boolean(true);
    n_.properties["flag"] = flag;
    PropertyStats text;
    text.min = StatScalar::utf8("a");
    text.max = StatScalar::utf8("z");
    n_.properties["name"] = text;
    PropertyStats two;
    two.ndv = 2;
    n_.properties["two"] = two;
    PropertyStats thirty;
    thirty.ndv = 30;
    n_.properties["thirty"] = thirty;
    // Null tests divide these counts: 5 / (5 + 15) = 0.25 for IS NULL, and the complement 0.75 for
    // IS NOT NULL.
    PropertyStats nulls;
    nulls.null_count = 5;
    nulls.non_null_count = 15;
    n_.properties["opt"] = nulls;
    n_.properties["empty"] = PropertyStats{};
    // The scope stores a pointer to the fixture's own label statistics, so later changes to them
    // would show through it.
    scope_["n"] = &n_;
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_NEAR(cardinality::selectivity(expr_of(c.predicate), scope_), c.expected, 1e-12) << c.predicate;
    }
  }

  LabelStats n_;
  StatisticsScope scope_;
};

// Equality falls back to 0.1 and range comparison to 0.33 when a statistic or a comparable literal
// is lacking, as with a parameter or with text bounds. A literal on the left mirrors the operator,
// so 30 < n.age equals n.age > 30. Literals outside the range are clamped to 0 or 1.
TEST_F(SelectivityTest, Comparisons) {
  check({
      {"n.age = 30", 0.025},
      {"n.empty = 30", 0.1},
      {"m.age = 30", 0.1},
      {"n.four <> 30", 0.75},
      {"30 = n.age", 0.025},
      {"30 < n.age", 0.8},
      {"n.age > 30", 0.8},
      {"n.age <= 30", 0.2},
      {"n.age < 10", 0.0},
      {"n.age < 100", 1.0},
      {"n.flat < 10", 1.0},
      {"n.flat > 10", 1.0},
      {"n.flat > 11", 0.0},
      {"n.flat < 9", 0.0},
      {"n.name < 'm'", 0.33},
      {"n.age < 'm'", 0.33},
      {"n.empty > 5", 0.33},
      {"n.name > 5", 0.33},
      {"n.flag > false", 1.0},
      {"n.age = NULL", 0.1},
      {"n.age <> NULL", 0.9},
      {"m.x = NULL", 0.1},
      {"n.age = n.four", 0.1},
      {"n.age > $p", 0.33},
  });
}

// IN multiplies the equality estimate by the list length and caps it at 1: three items over 2
// distinct values give 1.0, over 30 give 0.1, and with no statistics 3 * 0.1 = 0.3.
TEST_F(SelectivityTest, ListsRangesAndNulls) {
  check({
      {"n.two IN [1, 2, 3]", 1.0},
      {"n.thirty IN [1, 2, 3]", 0.1},
      {"m.x IN [1, 2, 3]", 0.3 + 0.0},
      {"n.x IN []", 0.0},
      {"n.x IN $list", 0.5},
      {"n.opt IS NULL", 0.25},
      {"n.opt IS NOT NULL", 0.75},
      {"n.empty IS NULL", 0.05},
      {"n.empty IS NOT NULL", 0.95},
      {"m.x IS NULL", 0.05},
  });
  // The part of the range covered is (45 - 20) / 50 = 0.5.
  const Expr between = Expr(expr::Between{Box<Expr>(expr_of("n.age")), Box<Expr>(expr_of("20")), Box<Expr>(expr_of("45"))},
                            Span{});
  EXPECT_NEAR(cardinality::selectivity(between, scope_), 0.5, 1e-12);
  const Expr open = Expr(expr::Between{Box<Expr>(expr_of("n.age")), Box<Expr>(expr_of("20")), Box<Expr>(expr_of("$hi"))},
                         Span{});
  EXPECT_EQ(cardinality::selectivity(open, scope_), 0.25);
  // A literal null bound falls back to 0.33, while the parameter bound above gives 0.25, so the
  // two defaults must stay distinct.
  const Expr null_bound = Expr(
      expr::Between{Box<Expr>(expr_of("n.age")), Box<Expr>(expr_of("null")), Box<Expr>(expr_of("70"))}, Span{});
  EXPECT_NEAR(cardinality::selectivity(null_bound, scope_), 0.33, 1e-12);
}

TEST_F(SelectivityTest, CombinationsAndConstants) {
  // An empty scope pins each equality to 0.1, which makes the combinations easy to follow: AND 0.1
  // * 0.1 = 0.01, OR 0.1 + 0.1 - 0.01 = 0.19, XOR 0.1 + 0.1 - 2 * 0.01 = 0.18.
  const StatisticsScope none;
  const Case cases[] = {
      {"a.x = 1 AND b.y = 2", 0.01},
      {"a.x = 1 OR b.y = 2", 0.19},
      {"a.x = 1 XOR b.y = 2", 0.18},
      {"NOT (a.x = 1)", 0.9},
      {"n.name STARTS WITH 'a'", 0.1},
      {"n.name =~ 'a.*'", 0.5},
      {"-n.x", 0.5},
      {"TRUE", 1.0},
      {"FALSE", 0.0},
      {"NULL", 0.0},
      {"1", 0.5},
      {"__LABEL_EQ(n, 'X')", 1.0},
      {"__label_eq(n, 'X')", 1.0},
      {"foo(n)", 0.5},
      {"n.x + 1", 0.5},
      {"n", 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cardinality::selectivity(expr_of(c.predicate), none), c.expected, 1e-12) << c.predicate;
  }
}

// A NaN bound must come out as NaN, not be clamped into 0 to 1. An operator that is no comparison
// gives 0.5 whatever the bounds are.
TEST_F(SelectivityTest, NaNBoundsPassThrough) {
  PropertyStats s;
  s.min = StatScalar::float64(std::numeric_limits<double>::quiet_NaN());
  s.max = StatScalar::float64(1.0);
  EXPECT_TRUE(std::isnan(cardinality::comparison_selectivity(BinaryOp::Lt, s, Literal::integer(0))));
  EXPECT_EQ(cardinality::comparison_selectivity(BinaryOp::Add, s, Literal::integer(0)), 0.5);
}

// Scan predicates are estimated as the expressions they stand for.
TEST_F(SelectivityTest, PredicatesAsExpressions) {
  const PropertyPredicate range = PropertyPredicate::range("age", StatScalar::int64(20), StatScalar::int64(45));
  EXPECT_EQ(expr_text(cardinality::predicate_to_expr(range, "n")), "(n.age BETWEEN 20 AND 45)");
  EXPECT_NEAR(cardinality::selectivity(cardinality::predicate_to_expr(range, "n"), scope_), 0.5, 1e-12);
  const PropertyPredicate not_null = PropertyPredicate::is_not_null("opt");
  EXPECT_EQ(cardinality::selectivity(cardinality::predicate_to_expr(not_null, "n"), scope_), 0.75);
  const PropertyPredicate in = PropertyPredicate::in("x", {StatScalar::int64(1), StatScalar::utf8("a")});
  EXPECT_EQ(expr_text(cardinality::predicate_to_expr(in, "n")), "(n.x IN [1, 'a'])");
  EXPECT_EQ(cardinality::predicate_to_expr(in, "n").span, (Span{0, 0}));

  EXPECT_EQ(cardinality::stat_scalar_literal(StatScalar::date32(-3)), Literal::integer(-3));
  EXPECT_EQ(cardinality::stat_scalar_literal(StatScalar::float32(0.5f)), Literal::floating(0.5));
  EXPECT_EQ(cardinality::stat_scalar_literal(StatScalar::large_utf8("t")), Literal::string("t"));
  // The lone 0xFF becomes one replacement character, and the cut-off sequence 0xE2 0x82 becomes
  // one as well, not two. The expected literal is split before the b because a hex escape would
  // otherwise take it in as a digit.
  EXPECT_EQ(cardinality::stat_scalar_literal(StatScalar::binary({'a', 0xFF, 'b', 0xE2, 0x82})),
            Literal::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace zorbel::plan
