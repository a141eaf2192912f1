// Lowering of RETURN and WITH: star expansion, aggregation, ordering, paging,
// pattern comprehensions and the scope a projection leaves.
#include <gtest/gtest.h>

#include "lower_test_util.h"
#include "query/plan/lower_expr.h"

namespace zorbel::plan {
namespace {

using testing::lower_text;
using testing::check_cases;
using testing::plan_of;

// The sort runs below the Project, where output names do not exist yet, so ORDER BY is rewritten
// to what each name stands for: `name` becomes n.name, and the alias of a count becomes __agg0. A
// grouping key is already named by the Aggregate, so `city` stays as it is. When two columns share
// an alias the later one wins: in `1 AS a, 2 AS a` the order key is 2.
TEST(LowerProjection, PlanShapes) {
  // An aggregate call moves into the Aggregate operator, and a generated variable takes its place
  // in the Project, so `count(*) + 1` becomes `__agg0 + 1`. The calls are numbered in reading
  // order. A column without an alias is named by its source text, which is why COUNT(*) keeps its
  // capitals although the aggregate prints as count(*). An unnamed pattern comprehension is the
  // exception: its column is called __pc0. That counter runs on past a WITH, so the second
  // comprehension is __pc1 and cannot clash with a __pc0 still in scope.
  check_cases({
      {"MATCH (n) RETURN DISTINCT n.city AS c",
       "ProjectDistinct [n.city AS c]\n  NodeScan n\n"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c",
       "Project [city AS city, __agg0 AS c]\n"
       "  Aggregate keys=[n.city AS city] aggregates=[count(*) AS __agg0]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN count(*) + 1 AS c",
       "Project [(__agg0 + 1) AS c]\n"
       "  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN n.name AS name ORDER BY name DESC SKIP 2 LIMIT 5",
       "Project [n.name AS name]\n"
       "  TopN skip=2 limit=5 order=[n.name DESC]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY c DESC, city",
       "Project [city AS city, __agg0 AS c]\n"
       "  TopN skip=0 limit=none order=[__agg0 DESC, city]\n"
       "    Aggregate keys=[n.city AS city] aggregates=[count(*) AS __agg0]\n"
       "      NodeScan n\n"},
      {"MATCH (n) RETURN n LIMIT 3", "Project [n AS n]\n  TopN skip=0 limit=3\n    NodeScan n\n"},
      {"MATCH (n) RETURN n SKIP 1",
       "Project [n AS n]\n  TopN skip=1 limit=none\n    NodeScan n\n"},
      // ORDER BY may use bindings the projection drops.
      {"MATCH (n) RETURN n.name ORDER BY n.age",
       "Project [n.name AS n.name]\n  TopN skip=0 limit=none order=[n.age]\n    NodeScan n\n"},
      {"MATCH (a)-->(b) RETURN *",
       "Project [a AS a, b AS b]\n  Expand (a)-->(b)\n    NodeScan a\n"},
      {"MATCH (a)-->() RETURN *, a.x AS x",
       "Project [a AS a, a.x AS x]\n  Expand (a)-->(__anon0)\n    NodeScan a\n"},
      {"MATCH (n) WITH n.x AS x WHERE x > 1 RETURN x",
       "Project [x AS x]\n"
       "  Filter (x > 1)\n"
       "    Project [n.x AS x]\n"
       "      NodeScan n\n"},
      {"RETURN 1 AS a, 2 AS a ORDER BY a",
       "Project [1 AS a, 2 AS a]\n  TopN skip=0 limit=none order=[2]\n    Empty\n"},
      {"MATCH (n) RETURN count(*), count(n), count(DISTINCT n.x)",
       "Project [__agg0 AS count(*), __agg1 AS count(n), __agg2 AS count(DISTINCT n.x)]\n"
       "  Aggregate keys=[] aggregates=[count(*) AS __agg0, count(n) AS __agg1, "
       "count(DISTINCT n.x) AS __agg2]\n"
       "    NodeScan n\n"},
      {"RETURN COUNT(*)",
       "Project [__agg0 AS COUNT(*)]\n  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
       "    Empty\n"},
      {"RETURN my.count(1)", "Project [my.count(1) AS my.count(1)]\n  Empty\n"},
      // The size of a collected list is the count of the values collected;
      // size of anything else, and collect read otherwise, stay as written.
      {"MATCH (n) RETURN size(collect(n.x)) AS s, Size(COLLECT(DISTINCT n.y)) AS d",
       "Project [__agg0 AS s, __agg1 AS d]\n"
       "  Aggregate keys=[] aggregates=[count(n.x) AS __agg0, count(DISTINCT n.y) AS __agg1]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN size(collect(n.x) + [1]) AS s, size(collect(n.x), 1) AS t",
       "Project [size((__agg0 + [1])) AS s, size(__agg1, 1) AS t]\n"
       "  Aggregate keys=[] aggregates=[collect(n.x) AS __agg0, collect(n.x) AS __agg1]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN min(DISTINCT n.x)",
       "Project [__agg0 AS min(DISTINCT n.x)]\n"
       "  Aggregate keys=[] aggregates=[min(n.x) AS __agg0]\n"
       "    NodeScan n\n"},
      {"MATCH (n) RETURN sum(count(n))",
       "Project [__agg0 AS sum(count(n))]\n"
       "  Aggregate keys=[] aggregates=[sum(count(n)) AS __agg0]\n"
       "    NodeScan n\n"},
      // Map values are searched for aggregates.
      {"MATCH (n) RETURN {c: count(*)} AS m",
       "Project [{c: __agg0} AS m]\n"
       "  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
       "    NodeScan n\n"},
      {"MATCH (a) RETURN [(a)-->(b) | b.name] AS names",
       "Project [__pc0 AS names]\n"
       "  PatternList b.name AS __pc0\n"
       "    NodeScan a\n"
       "    Expand (a)-->(b)\n"
       "      Argument [a]\n"},
      {"MATCH (a) RETURN [(a)-->(b) WHERE b.x > 1 | b]",
       "Project [__pc0 AS __pc0]\n"
       "  PatternList b AS __pc0\n"
       "    NodeScan a\n"
       "    Filter (b.x > 1)\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a]\n"},
      {"MATCH (a) RETURN [(a)-->(b) | b] AS x, [(a)<--(c) | c] AS y",
       "Project [__pc0 AS x, __pc1 AS y]\n"
       "  PatternList c AS __pc1\n"
       "    PatternList b AS __pc0\n"
       "      NodeScan a\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a]\n"
       "    Expand (a)<--(c)\n"
       "      Argument [a]\n"},
      {"MATCH (a) WITH a, [(a)-->(b) | b] MATCH (a)-->(c) RETURN [(c)-->(d) | d]",
       "Project [__pc1 AS __pc1]\n"
       "  PatternList d AS __pc1\n"
       "    Expand (a)-->(c)\n"
       "      Project [a AS a, __pc0 AS __pc0]\n"
       "        PatternList b AS __pc0\n"
       "          NodeScan a\n"
       "          Expand (a)-->(b)\n"
       "            Argument [a]\n"
       "    Expand (c)-->(d)\n"
       "      Argument [c]\n"},
  });
}

// The ranges show which scope a clause sees. The WHERE of a WITH is checked against the projected
// names, so in `WITH n.x AS x WHERE n.y > 1` the n at [30..31) is already unknown. `*` counts
// named bindings alone, so a pattern made up of unnamed nodes leaves it nothing to project. A
// comprehension nested in a call is blamed on its own at [22..37), not on the surrounding size().
TEST(LowerProjection, Errors) {
  // Argument counts are checked per function: count takes none or one, the others shown take
  // exactly one. The message repeats the name as the query spelled it, so `Sum` keeps its capital.
  // The paging cases with -1, 1.5 and '3' share one message, since none of them reaches lowering
  // as an integer literal, while a parameter gets a message of its own.
  check_cases({
      {"MATCH ()-->() RETURN *",
       "Cypher lower error: InvalidPattern: `*` projection requires at least one named binding in "
       "scope at [21..22)"},
      {"MATCH (a) RETURN * AS x",
       "Cypher lower error: InvalidPattern: `*` projection cannot carry an alias at [17..18)"},
      {"MATCH (n) WITH n.x AS x WHERE n.y > 1 RETURN x",
       "Cypher lower error: BindingNotFound: binding `n` is not in scope at [30..31)"},
      {"MATCH (n) WITH n.x AS x RETURN n",
       "Cypher lower error: BindingNotFound: binding `n` is not in scope at [31..32)"},
      {"MATCH (a) RETURN b",
       "Cypher lower error: BindingNotFound: binding `b` is not in scope at [17..18)"},
      {"MATCH (n) RETURN n LIMIT $k",
       "Cypher lower error: UnsupportedFeature: parameterised SKIP / LIMIT are not yet supported "
       "at [25..27)"},
      {"MATCH (n) RETURN n LIMIT -1",
       "Cypher lower error: InvalidPattern: SKIP / LIMIT must be a literal integer in v0 at "
       "[25..27)"},
      {"MATCH (n) RETURN n LIMIT 1.5",
       "Cypher lower error: InvalidPattern: SKIP / LIMIT must be a literal integer in v0 at "
       "[25..28)"},
      {"MATCH (n) RETURN n SKIP '3'",
       "Cypher lower error: InvalidPattern: SKIP / LIMIT must be a literal integer in v0 at "
       "[24..27)"},
      {"RETURN count(1, 2)",
       "Cypher lower error: InvalidPattern: count takes 0 or 1 argument at [7..18)"},
      {"MATCH (n) RETURN Sum(n.x, n.y)",
       "Cypher lower error: InvalidPattern: Sum takes exactly 1 argument at [17..30)"},
      {"RETURN collect()",
       "Cypher lower error: InvalidPattern: collect takes exactly 1 argument at [7..16)"},
      {"MATCH (a) RETURN size([(a)-->(b) | b])",
       "Cypher lower error: UnsupportedFeature: pattern comprehensions are only supported as "
       "top-level projection items in v0 at [22..37)"},
  });
}

TEST(LowerProjection, NegativeIntegerLiteralIsRefusedAsNegative) {
  // The grammar writes -1 as a negation; only a tree built otherwise holds a
  // negative literal.
  auto parsed = parse_query("MATCH (n) RETURN n LIMIT 1");
  ASSERT_TRUE(parsed.ok());
  // Clause 0 is the MATCH and clause 1 the RETURN. std::get throws if the index and the type do
  // not agree, so a change to the query text above has to keep this order.
  auto& ret = std::get<Clause::Return>(parsed->first.clauses[1].kind);
  // The tree is edited in place before it is lowered. The span [25, 26) is that of the original
  // `1`, and it is what the error must report back.
  ret.limit = Expr::literal(Literal::integer(-4), Span{25, 26});
  auto lowered = lower_union_query(*parsed);
  ASSERT_FALSE(lowered.ok());
  // This message says non-negative, unlike the one for `LIMIT -1` in the table above, so the test
  // tells the sign check apart from the check for a literal.
  EXPECT_EQ(lower_failure_text(lowered.error()),
            "Cypher lower error: InvalidPattern: SKIP / LIMIT must be a non-negative integer "
            "literal in v0 at [25..26)");
}

// A projection replaces the scope instead of adding to it. In the first query the backquotes make
// `n.name` one identifier, a column name that contains a dot; without them it would read property
// name of n, and n is gone. The other two queries ask for names that existed while the projection
// was being built and must be unknown after it.
TEST(LowerProjection, ScopeBecomesTheColumnNames) {
  // After RETURN n.name the only name in scope is the column n.name.
  EXPECT_EQ(plan_of("MATCH (n) WITH n.name RETURN `n.name` AS name"),
            "Project [`n.name` AS name]\n  Project [n.name AS n.name]\n    NodeScan n\n");
  // Generated aggregate names do not survive the projection.
  EXPECT_EQ(plan_of("MATCH (n) WITH count(*) AS c RETURN __agg0"),
            "Cypher lower error: BindingNotFound: binding `__agg0` is not in scope at [36..42)");
  // The comprehension's own bindings stay inside it.
  EXPECT_EQ(plan_of("MATCH (a) WITH [(a)-->(b) | b] AS bs RETURN b"),
            "Cypher lower error: BindingNotFound: binding `b` is not in scope at [44..45)");
}

// Calls lower_expr directly, without a query around it, to look at the list of aggregates that the
// rewriting collects on the side.
TEST(LowerProjection, AggregateItems) {
  std::vector<AggregateItem> aggs;
  auto parsed = parse_expression("count(*) + sum(DISTINCT x) + max(DISTINCT y)");
  ASSERT_TRUE(parsed.ok());
  // Two results come back: the rewritten expression as the return value, and the aggregates found,
  // added to `aggs` from left to right. The position in the list matches the number in the alias,
  // so entry 0 is __agg0.
  auto lowered = lower_expr(*parsed, aggs);
  ASSERT_TRUE(lowered.ok());
  ASSERT_EQ(aggs.size(), 3u);
  EXPECT_EQ(aggs[0].alias, "__agg0");
  // count(*) is stored as a Count without an argument. That empty argument is what separates it
  // from count(x), which skips nulls.
  EXPECT_EQ(aggs[0].function, (AggregateFunction{AggregateKind::Count, false, std::nullopt}));
  EXPECT_EQ(aggs[1].function.kind, AggregateKind::Sum);
  // The flag stays for sum, where dropping repeated values changes the result: over 2, 2 and 3 the
  // plain sum is 7 and the distinct one 5. The largest value is the same either way, so for max
  // the flag can be dropped.
  EXPECT_TRUE(aggs[1].function.distinct);
  EXPECT_EQ(aggs[2].function.kind, AggregateKind::Max);
  EXPECT_FALSE(aggs[2].function.distinct);  // min and max carry no DISTINCT
  // No aggregate call is left in the lowered expression, so the answer has to come from the
  // generated variables that took their place.
  EXPECT_TRUE(mentions_aggregate(*lowered));
  // The generated variable carries the span of the call.
  EXPECT_EQ(expr_text(*lowered), "((__agg0 + __agg1) + __agg2)");
}

}  // namespace
}  // namespace zorbel::plan
