// Lowering of the clause sequence: scope, WHERE of MATCH, writing-clause
// order rules and UNION; and the scope checks on expressions.
#include <gtest/gtest.h>

#include "lower_test_util.h"
#include "query/plan/binding_scope.h"

namespace zorbel::plan {
namespace {

using testing::lower_text;
using testing::check_cases;
using testing::plan_of;

// The plan grows clause by clause: what has been built so far becomes the input of the next
// operator, and a query that starts from nothing begins with Empty. Patterns that share a name are
// chained, so `(a)-->(b), (b)-->(c)` becomes two expansions, while patterns with no name in common
// meet in a CrossProduct. The same holds between an UNWIND and a following MATCH. A leading CREATE
// binds its node, which is why a SET may follow it directly.
TEST(LowerQuery, ClauseSequence) {
  check_cases({
      {"RETURN 1", "Project [1 AS 1]\n  Empty\n"},
      {"UNWIND [1, 2] AS x RETURN x", "Project [x AS x]\n  Unwind [1, 2] AS x\n    Empty\n"},
      {"CREATE (n:L) SET n.x = 1",
       "Set [n.x = 1]\n  Create [(n:L)]\n    Empty\n"},
      {"UNWIND [1] AS x MATCH (n) DELETE n",
       "Delete [n]\n"
       "  CrossProduct\n"
       "    Unwind [1] AS x\n"
       "      Empty\n"
       "    NodeScan n\n"},
      {"MATCH (a), (b) RETURN a",
       "Project [a AS a]\n  CrossProduct\n    NodeScan a\n    NodeScan b\n"},
      {"MATCH (a)-->(b), (b)-->(c) RETURN c",
       "Project [c AS c]\n  Expand (b)-->(c)\n    Expand (a)-->(b)\n      NodeScan a\n"},
      // A part ending in a write operator needs no RETURN.
      {"MATCH (n) DETACH DELETE n", "DetachDelete [n]\n  NodeScan n\n"},
  });
}

// SET, REMOVE and DELETE are tested for a preceding clause before their names are looked up.
// `DELETE n` on its own therefore reports the whole clause at [0..8) as misplaced, while `MATCH
// (n) DELETE m` gets as far as the lookup and reports m. Names introduced inside EXISTS stay
// there: z is unknown in the RETURN that follows.
TEST(LowerQuery, ClauseErrors) {
  check_cases({
      {"SET n.x = 1",
       "Cypher lower error: InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND "
       "at [0..11)"},
      {"REMOVE n.x",
       "Cypher lower error: InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND "
       "at [0..10)"},
      {"DELETE n",
       "Cypher lower error: InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND "
       "at [0..8)"},
      {"UNWIND [1] AS x UNWIND [2] AS x RETURN x",
       "Cypher lower error: DoubleBinding: binding `x` is already in scope at [30..31)"},
      {"UNWIND y AS x RETURN x",
       "Cypher lower error: BindingNotFound: binding `y` is not in scope at [7..8)"},
      {"MATCH (a) WHERE b.x = 1 RETURN a",
       "Cypher lower error: BindingNotFound: binding `b` is not in scope at [16..17)"},
      {"MATCH (a) WHERE EXISTS((a)-->(z)) RETURN z",
       "Cypher lower error: BindingNotFound: binding `z` is not in scope at [41..42)"},
      {"MATCH (n) DELETE m",
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"},
      {"CREATE p = (a:L)",
       "Cypher lower error: UnsupportedFeature: path bindings inside CREATE are not yet supported "
       "at [7..16)"},
      {"MERGE p = (a:L)",
       "Cypher lower error: UnsupportedFeature: path bindings inside MERGE are not yet supported "
       "at [6..15)"},
  });
}

// The parser attaches WHERE to the clause before it, and a parsed query has at least one clause,
// so both inputs are built by hand to reach these two errors.
TEST(LowerQuery, FreeStandingWhereAndEmptyPartFail) {
  auto parsed = parse_query("MATCH (n) RETURN n");
  ASSERT_TRUE(parsed.ok());
  // Works on a copy of the part, so the parsed query keeps its own list of clauses.
  SingleQuery part = parsed->first;
  auto predicate = parse_expression("n.x = 1");
  ASSERT_TRUE(predicate.ok());
  // Puts the WHERE at index 1, between MATCH and RETURN. The span [10, 23) is the place the 13
  // characters of `WHERE n.x = 1` would take after `MATCH (n) `, and the error must carry it.
  part.clauses.insert(part.clauses.begin() + 1,
                      Clause{Clause::Where{*predicate}, Span{10, 23}});
  auto lowered = lower_query(part);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error(),
            LowerError(LowerErrorKind::InvalidPattern,
                       "free-standing WHERE clause should be attached to MATCH or WITH",
                       Span{10, 23}));

  // A part without clauses still has a span. An empty range at 3 is chosen so that the check shows
  // the error takes its position from the part and not from a default.
  SingleQuery empty{{}, Span{3, 3}};
  auto none = lower_query(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            LowerError(LowerErrorKind::InvalidPattern, "query produced no operators", Span{3, 3}));
}

// The predicate is cut at its top-level ANDs. Terms that are EXISTS or NOT EXISTS become SemiApply
// or AntiSemiApply, stacked in the order written, and the remaining terms are joined again in one
// Filter above them. With no term left over there is no Filter, as in `WHERE (a)-[:T]->()`.
// Cutting below an OR would change the result, because a row may pass on the other branch, so such
// an EXISTS stays inside the expression.
TEST(LowerQuery, WhereBecomesSemiAppliesUnderOneFilter) {
  // In a SemiApply the first child is the outer plan and the second the pattern, which starts from
  // an Argument naming the outer bindings it uses. In the WITH case both a and x are in scope, but
  // the Argument lists a alone. Two patterns may both call their unnamed node __anon0, since each
  // is a plan of its own.
  check_cases({
      {"MATCH (a) WHERE a.x = 1 AND EXISTS((a)-->()) AND NOT EXISTS((a)<--()) AND a.y = 2 "
       "RETURN a",
       "Project [a AS a]\n"
       "  Filter ((a.x = 1) AND (a.y = 2))\n"
       "    AntiSemiApply\n"
       "      SemiApply\n"
       "        NodeScan a\n"
       "        Expand (a)-->(__anon0)\n"
       "          Argument [a]\n"
       "      Expand (a)<--(__anon0)\n"
       "        Argument [a]\n"},
      // An EXISTS below OR stays in the filter.
      {"MATCH (a) WHERE a.x = 1 OR EXISTS((a)-->()) RETURN a",
       "Project [a AS a]\n"
       "  Filter ((a.x = 1) OR exists((a)-->()))\n"
       "    NodeScan a\n"},
      // A bare pattern predicate is an EXISTS.
      {"MATCH (a) WHERE (a)-[:T]->() RETURN a",
       "Project [a AS a]\n"
       "  SemiApply\n"
       "    NodeScan a\n"
       "    Expand (a)-[:T]->(__anon0)\n"
       "      Argument [a]\n"},
      // Unbound names inside an EXISTS pattern or a list comprehension body
      // are not checked by the WHERE.
      {"MATCH (a) WHERE EXISTS((a)-->(z)) AND [q IN [1] WHERE q > w] = [] RETURN a",
       "Project [a AS a]\n"
       "  Filter ([q IN [1] WHERE (q > w)] = [])\n"
       "    SemiApply\n"
       "      NodeScan a\n"
       "      Expand (a)-->(z)\n"
       "        Argument [a]\n"},
      // The WHERE of a WITH, over the projection's names.
      {"MATCH (a) WITH a, a.x AS x WHERE x = 1 AND NOT EXISTS((a)-[:T]->()) RETURN x",
       "Project [x AS x]\n"
       "  Filter (x = 1)\n"
       "    AntiSemiApply\n"
       "      Project [a AS a, a.x AS x]\n"
       "        NodeScan a\n"
       "      Expand (a)-[:T]->(__anon0)\n"
       "        Argument [a]\n"},
  });
}

// Taking the EXISTS out leaves three terms that were not all neighbours in the source. The AND
// nodes that join them again need a span, and each covers the text from its first term to its
// last, including whatever was removed in between.
TEST(LowerQuery, JoinedConjunctsSpanFirstToLast) {
  // a.x = 1 spans [16..23), a.y = 2 [49..56), a.z = 3 [61..68).
  auto plan = lower_text("MATCH (a) WHERE a.x = 1 AND EXISTS((a)-->()) AND a.y = 2 AND a.z = 3 RETURN a");
  ASSERT_TRUE(plan.ok());
  const auto* project = plan->as<Project>();
  ASSERT_NE(project, nullptr);
  const auto* filter = project->input->as<Filter>();
  ASSERT_NE(filter, nullptr);
  // From the start of a.x = 1 at 16 to the end of a.z = 3 at 68, so the range also covers the
  // EXISTS at [28..44), which is no longer part of this expression.
  EXPECT_EQ(filter->predicate.span, (Span{16, 68}));
  const auto* outer = filter->predicate.as<expr::Binary>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->op, BinaryOp::And);
  // Terms are joined from the left, ((x AND y) AND z), so the left side holds the first two and
  // ends with a.y = 2 at 56.
  EXPECT_EQ(outer->lhs->span, (Span{16, 56}));
}

// UNION is a Union with a Distinct above it, and UNION ALL is the Union alone. Parts are combined
// from the left, so in `1 UNION ALL 2 UNION 3` the Distinct covers all three rows, including those
// that the UNION ALL kept. Lowering does not compare column names between parts: a and b in the
// second case are accepted.
TEST(LowerQuery, UnionParts) {
  check_cases({
      {"RETURN 1 UNION RETURN 2",
       "Distinct\n  Union\n    Project [1 AS 1]\n      Empty\n    Project [2 AS 2]\n      Empty\n"},
      {"RETURN 1 AS a UNION ALL RETURN 2 AS b",
       "UnionAll\n  Project [1 AS a]\n    Empty\n  Project [2 AS b]\n    Empty\n"},
      {"RETURN 1 UNION ALL RETURN 2 UNION RETURN 3",
       "Distinct\n"
       "  Union\n"
       "    UnionAll\n"
       "      Project [1 AS 1]\n"
       "        Empty\n"
       "      Project [2 AS 2]\n"
       "        Empty\n"
       "    Project [3 AS 3]\n"
       "      Empty\n"},
  });
  // Nothing binds across parts.
  EXPECT_EQ(plan_of("MATCH (n) RETURN n UNION RETURN n"),
            "Cypher lower error: BindingNotFound: binding `n` is not in scope at [32..33)");
}

// Adds the source text to the failure message, so a bad entry in a table of expressions can be
// told from its neighbours.
Expr parse_expr(std::string_view text) {
  auto e = parse_expression(text);
  EXPECT_TRUE(e.ok()) << text;
  return *e;
}

// With `a` as the one name in scope, each expression either passes or must name the first unknown
// variable from the left: `x + y` reports x and says nothing about y.
TEST(BindingScopeChecks, CheckBindings) {
  BindingScope scope;
  scope.add("a");
  struct Check {
    const char* expr;
    const char* unbound;  // nullptr: passes
  };
  // The walk does not enter the places that bring their own names: EXISTS patterns, pattern
  // comprehensions, and the WHERE and result of a list comprehension. So w and v pass in the fifth
  // entry, but the list being read is checked, and `[q IN w]` fails. Map keys are not variables,
  // while map values are checked. Parameters and `*` pass without a lookup.
  for (const Check& c : std::vector<Check>{
           {"a.x + 1", nullptr},
           {"x + y", "x"},
           {"exists((a)-->(z))", nullptr},
           {"[(a)-->(z) | z.name]", nullptr},
           {"[q IN a.list WHERE q > w | q + v]", nullptr},
           {"[q IN w]", "w"},
           {"{k: 1, unbound_key: a}", nullptr},
           {"{k: m}", "m"},
           {"CASE WHEN a THEN b ELSE 1 END", "b"},
           {"f(a, g(c))", "c"},
           {"a[i]", "i"},
           {"a[1..j]", "j"},
           {"$p IN [a, *]", nullptr},
       }) {
    auto result = check_bindings(parse_expr(c.expr), scope);
    if (c.unbound == nullptr) {
      EXPECT_TRUE(result.ok()) << c.expr;
    } else {
      ASSERT_FALSE(result.ok()) << c.expr;
      EXPECT_EQ(result.error().message, std::string("binding `") + c.unbound + "` is not in scope")
          << c.expr;
      EXPECT_EQ(result.error().kind, LowerErrorKind::BindingNotFound);
    }
  }
}

// Nested ANDs are flattened in reading order however they are bracketed. The split stops at other
// operators: the AND below an OR or a NOT stays whole, because its halves need not hold on their
// own for the row to pass.
TEST(BindingScopeChecks, SplitConjuncts) {
  auto texts = [](std::string_view e) {
    std::vector<std::string> out;
    for (const Expr& term : split_conjuncts(parse_expr(e))) out.push_back(expr_text(term));
    return out;
  };
  EXPECT_EQ(texts("(a AND b) AND (c AND d)"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(texts("a OR (b AND c)"), (std::vector<std::string>{"(a OR (b AND c))"}));
  EXPECT_EQ(texts("NOT (a AND b)"), (std::vector<std::string>{"NOT ((a AND b))"}));
}

}  // namespace
}  // namespace zorbel::plan
