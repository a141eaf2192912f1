// Predicate utilities: conjunct splitting and joining, variables of
// expressions and plans, partitioning, property equalities, literal values.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/predicates.h"

namespace zorbel::plan {
namespace {

using testing::expr_of;
using testing::lowered;

// Checks the helpers that take predicates apart and put them together again, and those that report
// which variables an expression or plan involves. Inputs are parsed from short expressions or
// lowered from queries, and results are compared as variable sets, scalars or rendered text. This
// helper renders a list of terms, so one comparison covers both their content and their order.
// Rendering puts parentheses around binary operators, which is why n.x = 1 is expected as (n.x =
// 1).
std::vector<std::string> texts(const std::vector<Expr>& terms) {
  std::vector<std::string> out;
  for (const Expr& t : terms) out.push_back(expr_text(t));
  return out;
}

TEST(Predicates, CollectConjunctsFlattensOnlyAnd) {
  struct Case {
    const char* expr;
    std::vector<std::string> terms;
  };
  // Nested ANDs flatten from either side in reading order. An AND under NOT stays whole, because
  // NOT (a AND b) does not imply NOT a and NOT b separately.
  const Case cases[] = {
      {"a AND (b OR c)", {"a", "(b OR c)"}},
      {"x AND (y AND z)", {"x", "y", "z"}},
      {"(x AND y) AND z", {"x", "y", "z"}},
      {"n.x = 1", {"(n.x = 1)"}},
      {"NOT (a AND b)", {"NOT ((a AND b))"}},
  };
  for (const Case& c : cases) {
    std::vector<Expr> out;
    collect_conjuncts(expr_of(c.expr), out);
    EXPECT_EQ(texts(out), c.terms) << c.expr;
  }
}

TEST(Predicates, ConjoinTermsBuildsLeftDeepChainWithCoveringSpans) {
  // No terms give no expression rather than a constant TRUE, so callers must handle the empty
  // result.
  EXPECT_FALSE(conjoin_terms({}).has_value());
  // The spans leave gaps between the terms, so a covering span can be told apart from a sum of
  // lengths.
  const Expr x = Expr::variable(Identifier{"x", Span{0, 1}, false});
  const Expr y = Expr::variable(Identifier{"y", Span{10, 11}, false});
  const Expr z = Expr::variable(Identifier{"z", Span{20, 25}, false});
  EXPECT_EQ(*conjoin_terms({x}), x);

  const Expr chain = *conjoin_terms({x, y, z});
  EXPECT_EQ(expr_text(chain), "((x AND y) AND z)");
  // The span runs from the start of x to the end of z, 0 to 25, and the inner x AND y covers 0 to
  // 11.
  EXPECT_EQ(chain.span, (Span{0, 25}));
  const auto* outer = chain.as<expr::Binary>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->lhs->span, (Span{0, 11}));
  EXPECT_EQ(*outer->rhs, z);
}

TEST(Predicates, ExpressionVariablesIncludeComprehensionAndPatternNames) {
  struct Case {
    const char* expr;
    VarSet vars;
  };
  // The result is wider than the free variables: y counts although the comprehension itself binds
  // it, and so do a, r and b in the pattern. Parameters such as $p and property names such as age
  // do not count.
  const Case cases[] = {
      {"[y IN list WHERE y > n.min | y * 2]", {"list", "n", "y"}},
      {"n.age + $p", {"n"}},
      {"CASE a WHEN b THEN c ELSE d END", {"a", "b", "c", "d"}},
      {"exists((a)-[r]->(b {k: c.v}))", {"a", "b", "c", "r"}},
      {"1 = 1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(expression_variables(expr_of(c.expr)), c.vars) << c.expr;
}

TEST(Predicates, BoundVariablesByOperator) {
  struct Case {
    const char* query;
    VarSet vars;  // bound by the plan below the final RETURN projection
  };
  const Case cases[] = {
      // WITH projects a fresh row: only its aliases.
      {"MATCH (a)-[r]->(b) WITH a, b.x AS x RETURN 1", {"a", "x"}},
      {"MATCH (a)-[r]->(b) RETURN 1", {"a", "b", "r"}},
      {"MATCH (a) WITH a, count(*) AS c RETURN 1", {"a", "c"}},
      {"UNWIND [1] AS x MATCH (n) RETURN 1", {"n", "x"}},
  };
  for (const Case& c : cases) {
    LogicalPlan plan = lowered(c.query);
    // The top node is the RETURN projection, which would bind only its own alias, so the check
    // looks at its input.
    const Project* top = plan.as<Project>();
    ASSERT_NE(top, nullptr) << c.query;
    EXPECT_EQ(bound_variables(*top->input), c.vars) << c.query;
  }

  // Union: only names both branches bind.
  LogicalPlan u = Union{false, PlanBox(testing::expand(testing::scan("A", "a"), "a", "b", {"T"})),
                        PlanBox(testing::expand(testing::scan("A", "a"), "a", "c", {"T"}))};
  // Each branch binds a, but b and c come from one branch each, so a row of the union can rely on
  // a alone.
  EXPECT_EQ(bound_variables(u), (VarSet{"a"}));

  // The path variable of a shortest-path expansion is bound by it.
  LogicalPlan shortest = lowered("MATCH (a), (b) MATCH p = shortestPath((a)-[*..3]-(b)) RETURN p");
  EXPECT_EQ(bound_variables(*shortest.as<Project>()->input), (VarSet{"a", "b", "p"}));
}

TEST(Predicates, PartitionKeepsOrder) {
  std::vector<Expr> terms = {expr_of("a.x = 1"), expr_of("b.y = 2"), expr_of("3 = 3"), expr_of("a.z = b.z")};
  // The first list holds terms that mention none of the given names, the second those that mention
  // at least one. So 3 = 3 lands in the first, and a.z = b.z in the second although it also reads
  // b.
  auto [without, with] = partition_by_variables(std::move(terms), VarSet{"a"});
  EXPECT_EQ(texts(without), (std::vector<std::string>{"(b.y = 2)", "(3 = 3)"}));
  EXPECT_EQ(texts(with), (std::vector<std::string>{"(a.x = 1)", "(a.z = b.z)"}));
}

TEST(Predicates, MatchPropertyEquality) {
  // The property may stand on either side of the equality, and the other side is returned as the
  // value.
  auto m = match_property_equality(expr_of("'x' = n.name"), "n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "name");
  EXPECT_EQ(expr_text(m->second), "'x'");

  // The variable asked for picks the side: for m the match is m.name and the value is n.name. The
  // value may therefore read other variables, and a caller that needs a constant must check for
  // that itself.
  m = match_property_equality(expr_of("n.name = m.name"), "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "name");
  EXPECT_EQ(expr_text(m->second), "n.name");

  // Refused are an ordering, a variable whose name only begins like the one asked for, and a
  // nested access, since n.a.b is not a property read directly from n.
  EXPECT_FALSE(match_property_equality(expr_of("n.name < 'x'"), "n"));
  EXPECT_FALSE(match_property_equality(expr_of("n.name = 'x'"), "nn"));
  EXPECT_FALSE(match_property_equality(expr_of("n.a.b = 1"), "n"));
}

TEST(Predicates, LiteralToStatScalar) {
  // Null has no scalar form, so the result is empty. The numeric cases below keep their kind: 1.0
  // becomes a float64 and 1 an int64.
  EXPECT_FALSE(literal_to_stat_scalar(Literal::null()));
  EXPECT_EQ(literal_to_stat_scalar(Literal::floating(1.0)), StatScalar::float64(1.0));
  EXPECT_EQ(literal_to_stat_scalar(Literal::integer(1)), StatScalar::int64(1));
  EXPECT_EQ(literal_to_stat_scalar(Literal::string("a")), StatScalar::utf8("a"));
  EXPECT_EQ(literal_to_stat_scalar(Literal::boolean(true)), StatScalar::boolean(true));
}

}  // namespace
}  // namespace zorbel::plan
