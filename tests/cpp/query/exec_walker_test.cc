// The row executor over plans lowered from query texts, on a small committed
// graph (see GraphFixture): scans, filters, projections, joins, applies,
// aggregation, ordering, DISTINCT and the bounded LIMIT.
#include <gtest/gtest.h>

#include "exec_test_util.h"

namespace zorbel {
namespace {

using namespace exec_testing;
using namespace plan;

// Rendered columns come in name order, not in RETURN order, and generated names starting with two
// underscores are left out. No rows give an empty string, while one row without visible columns
// gives a lone newline.
struct Case {
  std::string query;
  std::string expected;  // rendered rows, one per line, or "error: ..."
};

class ExecWalker : public GraphFixture {
 protected:
  // Every case runs on the same graph with the same parameters. A mismatch does not stop the loop,
  // and the query text in the message tells which case failed.
  void check(const std::vector<Case>& cases, const Params& params = {}) {
    for (const Case& c : cases) EXPECT_EQ(run(c.query, params), c.expected) << c.query;
  }
};

// An unlabelled scan goes label by label, not by id: Oslo has the highest id, 9, yet comes first
// because City precedes Person. The error span counts from the start of the query: "RETURN " takes
// 7 characters and "1 / 0" takes 5, giving [7..12).
TEST_F(ExecWalker, ScansFiltersAndProjections) {
  check({
      {"MATCH (n:Person) RETURN n.name AS name", "name='Ann'\nname='Bob'\nname='Cid'\n"},
      {"MATCH (n) RETURN n.name AS name", "name='Oslo'\nname='Ann'\nname='Bob'\nname='Cid'\n"},
      {"MATCH (n:Missing) RETURN n", ""},
      {"MATCH (n:Person) WHERE n.age > 28 RETURN n.name AS name", "name='Ann'\nname='Cid'\n"},
      // A predicate that is Null or not a boolean drops the row silently.
      {"MATCH (n:Person) WHERE n.missing > 1 RETURN n", ""},
      {"MATCH (n:Person) WHERE n.age RETURN n", ""},
      {"RETURN 1 AS one, 'a' + 'b' AS ab", "ab='ab' one=1\n"},
      {"RETURN 1 / 0 AS x", "error: EvalError: integer division by zero at [7..12)"},
      {"MATCH (n:Person) WITH n.name AS name WHERE name <> 'Bob' RETURN name",
       "name='Ann'\nname='Cid'\n"},
  });
}

// Null and the empty list both produce no rows, while a value of another kind is an error. In the
// nested case the second list is run through once per outer row: x=1 gives 11 and 21, then x=2
// gives 12 and 22. Only the last query reads the $list parameter.
TEST_F(ExecWalker, Unwind) {
  check({
      {"UNWIND [1, 2] AS x RETURN x", "x=1\nx=2\n"},
      {"UNWIND null AS x RETURN x", ""},
      {"UNWIND [] AS x RETURN x", ""},
      {"UNWIND 'ab' AS x RETURN x", "error: runtime: UNWIND requires a list; got STRING"},
      {"UNWIND [1, 2] AS x UNWIND [10, 20] AS y RETURN x + y AS s", "s=11\ns=21\ns=12\ns=22\n"},
      {"UNWIND $list AS x RETURN x", "x=3\n"},
  }, Params{{"list", RuntimeValue::list({i64(3)})}});
}

// KNOWS forms the cycle Ann, Bob, Cid, Ann, which fixes the variable-length results: from Ann, two
// steps reach Cid and three return to Ann, while a lower bound of 0 also yields Ann herself.
// Repeating a variable is a constraint, not a new binding, so a two-step walk back to the start
// finds nothing and a three-step walk does. Without a direction, outgoing neighbours come before
// incoming ones.
TEST_F(ExecWalker, Expansions) {
  check({
      {"MATCH (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN b.name AS b, r.since AS since",
       "b='Bob' since=2010\n"},
      {"MATCH (a:Person {name: 'Ann'})<-[:KNOWS]-(b) RETURN b.name AS b", "b='Cid'\n"},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS]-(b) RETURN b.name AS b", "b='Bob'\nb='Cid'\n"},
      {"MATCH (a:Person {name: 'Ann'})-->(b) RETURN b.name AS b", "b='Bob'\nb='Oslo'\n"},
      {"MATCH (a:Person {name: 'Ann'})-->(b:City) RETURN b.name AS b", "b='Oslo'\n"},
      {"MATCH (a:City)<-[:LIVES_IN]-(p) RETURN p.name AS p", "p='Ann'\np='Bob'\n"},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS*2..3]->(b) RETURN b.name AS b", "b='Cid'\nb='Ann'\n"},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS*0..1]->(b) RETURN b.name AS b", "b='Ann'\nb='Bob'\n"},
      {"MATCH p = (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN p", "p=<(Ann), [KNOWS], (Bob)>\n"},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN a", ""},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS*3]->(a) RETURN a.name AS a", "a='Ann'\n"},
  });
}

// The WHERE belongs to the optional part: Bob is 25 and fails b.age > 26, so Ann's row stays with
// b null instead of disappearing. The pattern matches as a whole or not at all: Bob knows Cid, but
// Cid lives nowhere, so c is null for Bob. With no preceding clause the input is one empty row,
// hence the single a=null.
TEST_F(ExecWalker, OptionalMatch) {
  check({
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c) RETURN a.name AS a, c.name AS c",
       "a='Ann' c='Oslo'\na='Bob' c='Oslo'\na='Cid' c=null\n"},
      {"OPTIONAL MATCH (a:Missing) RETURN a", "a=null\n"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.age > 26 RETURN a.name AS a, b.name AS b",
       "a='Ann' b=null\na='Bob' b='Cid'\na='Cid' b='Ann'\n"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:LIVES_IN]->(c) RETURN a.name AS a, c.name AS c",
       "a='Ann' c='Oslo'\na='Bob' c=null\na='Cid' c='Oslo'\n"},
  });
}

// Both forms are evaluated for the current a, not for the graph as a whole. EXISTS only filters,
// and a comprehension gathers its matches into one list per row, so neither multiplies the outer
// rows.
TEST_F(ExecWalker, ExistsAndPatternComprehension) {
  check({
      {"MATCH (a:Person) WHERE EXISTS((a)-[:LIVES_IN]->()) RETURN a.name AS a", "a='Ann'\na='Bob'\n"},
      {"MATCH (a:Person) WHERE NOT EXISTS((a)-[:LIVES_IN]->()) RETURN a.name AS a", "a='Cid'\n"},
      {"MATCH (a:Person) RETURN a.name AS a, [(a)-[:KNOWS]->(b) | b.name] AS bs",
       "a='Ann' bs=['Bob']\na='Bob' bs=['Cid']\na='Cid' bs=['Ann']\n"},
  });
}

// Without a grouping key there is one result row even for empty input: count gives 0, collect an
// empty list and sum null. With a key, empty input has no groups and so no rows. DISTINCT inside
// an aggregate separates 1 from 1.0, which makes that count 2, and collect skips nulls.
TEST_F(ExecWalker, Aggregation) {
  // The overflow cases need a total kept wider than 64 bits and checked only at the end: the
  // largest integer plus 1 minus 1 is valid even though the partial sum is not. In the last avg
  // case the total is 2^63 + 2, and a quarter of it rounds to the float 2^61, 2305843009213693952.
  check({
      {"MATCH (n:Person) RETURN count(*) AS c", "c=3\n"},
      {"MATCH (n:Missing) RETURN count(*) AS c", "c=0\n"},
      {"MATCH (n:Missing) RETURN n.name AS k, count(*) AS c", ""},
      {"MATCH (n:Missing) RETURN collect(n) AS c, sum(n.age) AS s", "c=[] s=null\n"},
      {"MATCH (n:Person) RETURN sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi",
       "a=31.666666666666668 hi=40 lo=25 s=95\n"},
      {"MATCH (a:Person)-[:LIVES_IN]->(c) RETURN c.name AS city, collect(a.name) AS people",
       "city='Oslo' people=['Ann', 'Bob']\n"},
      {"UNWIND [1, 1.0, 1] AS x RETURN count(DISTINCT x) AS c", "c=2\n"},
      {"UNWIND ['a', null, 'a', 'b'] AS x RETURN collect(DISTINCT x) AS c", "c=['a', 'b']\n"},
      {"UNWIND [1, 2.5, 3] AS x RETURN sum(x) AS s", "s=6.5\n"},
      {"UNWIND [1, 'x'] AS x RETURN sum(x) AS s", "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND [2, 'x', 1] AS x RETURN min(x) AS lo, max(x) AS hi", "hi=1 lo=1\n"},
      {"UNWIND [1, 1.0] AS x RETURN min(x) AS lo, max(x) AS hi", "hi=1 lo=1\n"},
      {"UNWIND [10, 9, 10] AS x RETURN x, count(*) AS c", "c=2 x=10\nc=1 x=9\n"},
      // An integer sum whose total leaves 64 bits is an error, not a wrap,
      // whatever the order of its values; avg, whose result is a float
      // anyway, divides the exact total.
      {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s",
       "error: runtime: sum/avg: attempt to add with overflow"},
      {"UNWIND [1, 9223372036854775807] AS x RETURN sum(x) AS s",
       "error: runtime: sum/avg: attempt to add with overflow"},
      {"UNWIND [9223372036854775807, 1, -1] AS x RETURN sum(x) AS s", "s=9223372036854775807\n"},
      {"UNWIND [-9223372036854775807, -2, 1, null] AS x RETURN sum(x) AS s", "s=-9223372036854775808\n"},
      {"UNWIND [9223372036854775807, 1, -1, 2.5] AS x RETURN sum(x) AS s", "s=9223372036854775808\n"},
      {"UNWIND [9223372036854775807, 1, 'x', -1] AS x RETURN sum(x) AS s",
       "error: runtime: sum/avg requires numeric values, got STRING"},
      {"UNWIND [9223372036854775807, 9223372036854775807] AS x RETURN avg(x) AS a",
       "a=9223372036854775808\n"},
      {"UNWIND [9223372036854775807, 9223372036854775807, -9223372036854775807, 3] AS x RETURN avg(x) AS a",
       "a=2305843009213693952\n"},
  });
}

// Rendered rows show both results as 1, so this test reads the values directly. On a tie min keeps
// the earlier value, Integer(1), and max takes the later one, Float(1.0). Values that cannot be
// compared act as ties too, which explains max over [2, 'x', 1] in the aggregation cases: 'x'
// replaces 2, then 1 replaces 'x'.
TEST_F(ExecWalker, MinAndMaxKeepTheirKinds) {
  auto parsed = parse_query("UNWIND [1, 1.0] AS x RETURN min(x) AS lo, max(x) AS hi");
  ASSERT_TRUE(parsed.ok());
  auto plan = lower_union_query(*parsed);
  ASSERT_TRUE(plan.ok());
  Snapshot snap = session->snapshot();
  auto rows = walker::execute_rows(*plan, snap, {}, nullptr);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].at("lo").debug_text(), "Integer(1)");
  EXPECT_EQ((*rows)[0].at("hi").debug_text(), "Float(1.0)");
}

// Null sorts last in both directions, so DESC is not simply the reverse of the ascending order.
// Lists and texts do not compare here and keep their input order, which requires a stable sort.
// DISTINCT keeps the first occurrence in input order. With x % 2 as first key, 2 (remainder 0)
// leads, and 3 and 1 tie on remainder 1 until x DESC puts 3 ahead.
TEST_F(ExecWalker, OrderingSkipLimitAndDistinct) {
  check({
      {"MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC", "name='Cid'\nname='Ann'\nname='Bob'\n"},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", "x=3\nx=1\nx=null\n"},
      {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x", "x=1\nx=3\nx=null\n"},
      {"UNWIND [[2], [1], 'a'] AS x RETURN x ORDER BY x", "x=[2]\nx=[1]\nx='a'\n"},
      {"UNWIND [1, 2, 3, 4, 5] AS x RETURN x SKIP 1 LIMIT 2", "x=2\nx=3\n"},
      {"UNWIND [1, 2, 3, 4, 5] AS x RETURN x SKIP 5", ""},
      {"UNWIND [1, 2, 3] AS x RETURN x LIMIT 0", ""},
      {"UNWIND [2, 1, 2] AS x RETURN DISTINCT x", "x=2\nx=1\n"},
      {"UNWIND [2, 1, 2] AS x RETURN DISTINCT x ORDER BY x", "x=1\nx=2\n"},
      {"UNWIND [1, 1.0] AS x RETURN DISTINCT x", "x=1\nx=1\n"},
      {"UNWIND [1, 2] AS x RETURN x ORDER BY 1 / (x - 2)", "error: EvalError: integer division by zero at [37..47)"},
      {"UNWIND [1, 2, 3] AS x RETURN x ORDER BY x % 2, x DESC", "x=2\nx=3\nx=1\n"},
  });
}

// UNION removes duplicates within a branch as well as between branches; UNION ALL keeps all four
// rows. The last case shows that the deduplicated rows are ordered by key text, not by number or
// arrival: "i:10" sorts before "i:9".
TEST_F(ExecWalker, Unions) {
  check({
      {"UNWIND [1, 1] AS x RETURN x UNION UNWIND [1, 2] AS x RETURN x", "x=1\nx=2\n"},
      {"UNWIND [1, 1] AS x RETURN x UNION ALL UNWIND [1, 1] AS x RETURN x", "x=1\nx=1\nx=1\nx=1\n"},
      {"UNWIND [9, 10] AS x RETURN x UNION RETURN 9 AS x", "x=10\nx=9\n"},
  });
}

// The left side varies slowest, and an empty side leaves no rows at all.
TEST_F(ExecWalker, CrossProducts) {
  check({
      {"MATCH (a:City), (b:Person) RETURN a.name AS a, b.name AS b",
       "a='Oslo' b='Ann'\na='Oslo' b='Bob'\na='Oslo' b='Cid'\n"},
      {"MATCH (a:City), (b:Missing) RETURN a, b", ""},
  });
}

// Operators whose output multiplies their input fail past the memory budget
// of one operator instead of exhausting memory.
TEST_F(ExecWalker, GrowingOperatorsAreBounded) {
  // The context is built by hand because the usual entry point takes no budget; here it is 64 <<
  // 10, or 65536 bytes. The lambda returns a string, so it uses EXPECT: the ASSERT macros need a
  // function returning void.
  auto run_small = [&](const std::string& text) {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed.ok());
    auto plan = lower_union_query(*parsed);
    EXPECT_TRUE(plan.ok());
    Snapshot snap = session->snapshot();
    VariableSet referenced;
    referenced_variables(*plan, referenced);
    walker::RunContext ctx{snap, Params{}, nullptr, referenced, 64 << 10};
    auto rows = walker::execute_operator(*plan, ctx);
    return rows.ok() ? std::to_string(rows->size()) + " rows" : rows.error().to_string();
  };
  // Two nested lists make 100 rows, which fit; a third makes 1000, which do not. The final count
  // is a single row either way, so it is the intermediate rows that are charged, and the error
  // names the operator that held them.
  const std::string ten = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  EXPECT_EQ(run_small("UNWIND " + ten + " AS a UNWIND " + ten + " AS b UNWIND " + ten +
                      " AS c RETURN count(*) AS n"),
            "runtime: Unwind would hold more than 65536 bytes of rows");
  EXPECT_EQ(run_small("UNWIND " + ten + " AS a UNWIND " + ten + " AS b RETURN count(*) AS n"), "1 rows");
  // The graph has four nodes, so four unconnected patterns multiply to 4^4 = 256 rows.
  EXPECT_EQ(run_small("MATCH (a), (b), (c), (d) RETURN count(*) AS n"),
            "runtime: CrossProduct would hold more than 65536 bytes of rows");
}

// The executor recurses once per operator; a deeper plan fails instead of
// exhausting the stack.
TEST_F(ExecWalker, DeepPlansAreRefused) {
  // Builds depth filters on top of one Empty, so the plan has depth + 1 operators. The literal
  // true lets the single empty row through unchanged.
  auto chain = [](size_t depth) {
    LogicalPlan p = Empty{};
    for (size_t i = 0; i < depth; ++i) {
      p = LogicalPlan(Filter{std::move(p), Expr::literal(Literal::boolean(true), {})});
    }
    return p;
  };
  // With the leaf counted, this plan has exactly the permitted number of operators and must still
  // run; its one empty row renders as a newline.
  EXPECT_EQ(run_plan(chain(walker::kMaxPlanDepth - 1)), "\n");
  EXPECT_EQ(run_plan(chain(walker::kMaxPlanDepth + 10)), "error: runtime: plan nests deeper than 1000 operators");
  // The limit must hold for other operators as well: here the depth comes from projections beneath
  // a TopN, so the count has to carry on through both.
  LogicalPlan projects = Empty{};
  for (size_t i = 0; i < walker::kMaxPlanDepth + 10; ++i) {
    projects = LogicalPlan(Project{false, false, std::move(projects), {}});
  }
  LogicalPlan limited = TopN{0, 1, std::move(projects), {}};
  EXPECT_EQ(run_plan(limited), "error: runtime: plan nests deeper than 1000 operators");
}

// An id that is well formed but unknown gives no rows, whereas a parameter of the wrong kind is an
// error. The plan has no query text behind it, so the span 3 to 6 is set by hand and must reappear
// in the message.
TEST_F(ExecWalker, NodeById) {
  Params params;
  params.emplace("id", str("02000000-0000-0000-0000-000000000002"));
  params.emplace("bad", i64(1));
  params.emplace("gone", str("07000000-0000-0000-0000-000000000007"));
  auto by_id = [](const std::string& param) {
    return LogicalPlan(NodeById{LogicalPlan(Empty{}), "Person", "n", Expr::parameter(param, Span{3, 6})});
  };
  EXPECT_EQ(run_plan(by_id("id"), params), "n=(Bob)\n");
  EXPECT_EQ(run_plan(by_id("gone"), params), "");
  EXPECT_EQ(run_plan(by_id("bad"), params),
            "error: EvalError: NodeId must be a UUID string or Node, got INTEGER at [3..6)");
}

// The counts of the listed types are added up: 3 KNOWS, 2 LIVES_IN and 0 for a type the graph
// lacks make 5. An empty list still yields one row, with 0.
TEST_F(ExecWalker, EdgeTypeCount) {
  EXPECT_EQ(run_plan(LogicalPlan(EdgeTypeCount{{"KNOWS", "LIVES_IN", "NONE"}, "c"})), "c=5\n");
  EXPECT_EQ(run_plan(LogicalPlan(EdgeTypeCount{{}, "c"})), "c=0\n");
}

TEST_F(ExecWalker, RefusedOperators) {
  // At the top of a plan no enclosing apply supplies a row, so Argument has nothing to return and
  // fails rather than yielding an empty row.
  Argument arg{{"a"}};
  EXPECT_EQ(run_plan(LogicalPlan(arg)),
            "error: runtime: Argument operator requires an outer row from a containing SemiApply / "
            "PatternList");
  EXPECT_EQ(run_plan(LogicalPlan(MultiwayJoin{})),
            "error: runtime: MultiwayJoin requires the factorised executor; set ZORBEL_FACTORIZE=1 "
            "(RFC-024)");
  // The query parses and lowers without complaint; it is the row executor, reading from a
  // snapshot, that refuses the write.
  auto parsed = parse_query("MATCH (a:Person) CREATE (b:Person {name: 'x'}) RETURN b");
  ASSERT_TRUE(parsed.ok());
  auto plan = lower_union_query(*parsed);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(run_plan(*plan),
            "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
}

// Hash joins and semi-joins, which only the optimiser introduces.
TEST_F(ExecWalker, HashJoins) {
  // UNWIND $<alias>s AS <alias>
  auto unwind = [](std::string alias) {
    // The parameter name is formed from alias before the next line moves alias away; swapping the
    // two would read a moved-from string.
    Expr list = Expr::parameter(alias + "s", Span{});
    return LogicalPlan(Unwind{LogicalPlan(Empty{}), std::move(list), std::move(alias)});
  };
  auto var = [](const char* n) { return Expr::variable(Identifier{n, Span{}, false}); };
  Params params;
  params.emplace("as", RuntimeValue::list({i64(1), i64(2), RuntimeValue::null(), i64(1)}));
  params.emplace("bs", RuntimeValue::list({i64(1), RuntimeValue::null(), i64(1), i64(1), i64(3)}));

  // The value 1 occurs twice on the left and three times on the right, giving 2 * 3 = 6 rows. The
  // nulls on both sides pair with nothing, not even each other.
  HashJoin join{unwind("a"), unwind("b"), {KeyPair{var("a"), var("b")}}, std::nullopt};
  // By right row, then by left row; Null keys never join.
  EXPECT_EQ(run_plan(LogicalPlan(join), params), "a=1 b=1\na=1 b=1\na=1 b=1\na=1 b=1\na=1 b=1\na=1 b=1\n");

  // A semi-join emits a left row at most once, so each a=1 appears once despite three matching b
  // rows. The key pair names b first here, where the join above names a first.
  HashSemiJoin semi{false, unwind("a"), unwind("b"), {KeyPair{var("b"), var("a")}}, std::nullopt};
  EXPECT_EQ(run_plan(LogicalPlan(semi), params), "a=1\na=1\n");
  // The anti form keeps the rows without a match. A null key matches nothing, so the null row is
  // kept together with 2.
  semi.anti = true;
  EXPECT_EQ(run_plan(LogicalPlan(semi), params), "a=2\na=null\n");

  // A residual sees the build row with the probe row's bindings over it.
  semi.anti = false;
  // This residual repeats the key condition, so it changes nothing, but it can only succeed if
  // both a and b are visible to it.
  semi.residual = Expr::binary(BinaryOp::Eq, var("a"), var("b"), Span{});
  EXPECT_EQ(run_plan(LogicalPlan(semi), params), "a=1\na=1\n");
  // A residual must be the boolean true: the integer 1 does not count, as in a WHERE on n.age, so
  // every match is rejected.
  semi.residual = Expr::literal(Literal::integer(1), Span{});
  EXPECT_EQ(run_plan(LogicalPlan(semi), params), "");
}

TEST_F(ExecWalker, ArgumentInsideAnApply) {
  Expr gt = Expr::binary(BinaryOp::Gt, Expr::variable(Identifier{"x", Span{}, false}),
                         Expr::literal(Literal::integer(1), Span{}), Span{});
  // For each outer row Argument hands that row to the inner plan, where the filter decides: 2 and
  // 3 pass x > 1, and the anti form keeps 1. The name "missing" is bound by no outer row and must
  // not cause an error.
  SemiApply apply{false, LogicalPlan(Unwind{LogicalPlan(Empty{}), Expr::parameter("xs", Span{}), "x"}),
                  LogicalPlan(Filter{LogicalPlan(Argument{{"x", "missing"}}), std::move(gt)})};
  Params params;
  params.emplace("xs", RuntimeValue::list({i64(1), i64(2), i64(3)}));
  EXPECT_EQ(run_plan(LogicalPlan(apply), params), "x=2\nx=3\n");
  apply.anti = true;
  EXPECT_EQ(run_plan(LogicalPlan(apply), params), "x=1\n");
}

}  // namespace
}  // namespace zorbel
