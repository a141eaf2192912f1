// Lowering of MATCH patterns: scans, lookups, expansions, filters, named and
// shortest paths, and their errors.
#include <gtest/gtest.h>

#include "lower_test_util.h"

namespace zorbel::plan {
namespace {

using testing::lower_text;
using testing::check_cases;
using testing::plan_of;

// Each case pairs a query with the exact text of its plan. The last operator applied stands at the
// top, and its inputs sit two spaces deeper, so a chain reads from the bottom up. A comparison on
// whole text also fixes the order of stacked operators: `{a: 1, b: 2}` gives one Filter per key,
// with n.a = 1 below n.b = 2, and a change that merged or swapped them would fail here.
TEST(LowerMatch, PlanShapes) {
  // A start node already in scope gets no second scan: after MATCH (a), the pattern (a)-->(b)
  // expands straight from the existing row. A target already in scope makes the Expand `bound`, as
  // in (a)-->(b)-->(a), where the second hop must come back to a. Unnamed nodes are numbered in
  // reading order from __anon0. A label on a plain Expand target adds a __label_eq Filter below
  // the property filters, while OptionalExpand carries the label itself and gets no Filter. A
  // missing lower bound becomes 1, so `*..5` prints as `*1..5`.
  check_cases({
      {"MATCH (n) RETURN n", "Project [n AS n]\n  NodeScan n\n"},
      {"MATCH () RETURN 1", "Project [1 AS 1]\n  NodeScan __anon0\n"},
      {"MATCH (n:L) RETURN n", "Project [n AS n]\n  NodeScan n:L\n"},
      {"MATCH (a) MATCH (n) RETURN n",
       "Project [n AS n]\n  CrossProduct\n    NodeScan a\n    NodeScan n\n"},
      {"MATCH (n:L {a: 1, b: 2}) RETURN n",
       "Project [n AS n]\n"
       "  Filter (n.b = 2)\n"
       "    Filter (n.a = 1)\n"
       "      NodeScan n:L\n"},
      {"MATCH (m) MATCH (n:L {_id: $x, a: 1}) RETURN n",
       "Project [n AS n]\n"
       "  Filter (n.a = 1)\n"
       "    NodeById n:L id=$x\n"
       "      NodeScan m\n"},
      {"MATCH (a:User {_id: $id, name: 'x'}) RETURN a",
       "Project [a AS a]\n"
       "  Filter (a.name = 'x')\n"
       "    NodeById a:User id=$id\n"
       "      Empty\n"},
      {"MATCH (a:L)-[r:T]->(b:M {c: 3}) RETURN b",
       "Project [b AS b]\n"
       "  Filter (b.c = 3)\n"
       "    Filter __label_eq(b, 'M')\n"
       "      Expand (a)-[r:T]->(b:M)\n"
       "        NodeScan a:L\n"},
      {"MATCH ()-[:T]->() RETURN 1",
       "Project [1 AS 1]\n  Expand (__anon0)-[:T]->(__anon1)\n    NodeScan __anon0\n"},
      {"MATCH (a)-[:T]->()-[:U]->(c) RETURN c",
       "Project [c AS c]\n"
       "  Expand (__anon0)-[:U]->(c)\n"
       "    Expand (a)-[:T]->(__anon0)\n"
       "      NodeScan a\n"},
      {"MATCH (a)-->()-->() RETURN a",
       "Project [a AS a]\n"
       "  Expand (__anon0)-->(__anon1)\n"
       "    Expand (a)-->(__anon0)\n"
       "      NodeScan a\n"},
      {"MATCH (a) MATCH (a)-->(b) RETURN b",
       "Project [b AS b]\n  Expand (a)-->(b)\n    NodeScan a\n"},
      {"MATCH (a) MATCH (a)-[*1..3]->(a) RETURN a",
       "Project [a AS a]\n  Expand (a)-[*1..3]->(a) bound\n    NodeScan a\n"},
      {"MATCH (a)-->(b)-->(a) RETURN a",
       "Project [a AS a]\n"
       "  Expand (b)-->(a) bound\n"
       "    Expand (a)-->(b)\n"
       "      NodeScan a\n"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b:M) RETURN b",
       "Project [b AS b]\n  OptionalExpand (a)-->(b:M)\n    NodeScan a\n"},
      {"MATCH p = (a)-[r]->(b) RETURN p",
       "Project [p AS p]\n"
       "  Project extend [__path(a, r, b) AS p]\n"
       "    Expand (a)-[r]->(b)\n"
       "      NodeScan a\n"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
       "Project [p AS p]\n"
       "  Expand (a)-[*1..5]-(b) bound shortest path=p\n"
       "    CrossProduct\n"
       "      NodeScan a\n"
       "      NodeScan b\n"},
      {"MATCH p = allShortestPaths((a)-[*1..4]-(b)) RETURN p, a, b",
       "Project [p AS p, a AS a, b AS b]\n"
       "  Expand (a)-[*1..4]-(b) all-shortest path=p\n"
       "    NodeScan a\n"},
      // `_id` on an expansion target is an ordinary property.
      {"MATCH (a)-->(b {_id: $id}) RETURN b",
       "Project [b AS b]\n  Filter (b._id = $id)\n    Expand (a)-->(b)\n      NodeScan a\n"},
      {"MATCH (a)<-[:R|S]-(b) RETURN b",
       "Project [b AS b]\n  Expand (a)<-[:R|S]-(b)\n    NodeScan a\n"},
  });
}

// Lowering builds the comparison n.a = 1 out of the map entry `a: 1`, so no text in the query
// reads `n.a`. The built parts therefore borrow the span of the whole node pattern, and an error
// raised on them still points at real query text.
TEST(LowerMatch, EveryPartOfAnInlinePredicateCarriesTheNodeSpan) {
  auto plan = lower_text("MATCH (n:L {a: 1}) RETURN n");
  ASSERT_TRUE(plan.ok());
  // The inline predicate sits directly under the Project because the pattern has one property and
  // no WHERE, so two steps down the plan reach the Filter.
  const Filter* filter = plan->as<Project>()->input->as<Filter>();
  ASSERT_NE(filter, nullptr);
  // The range is half-open: `MATCH ` takes offsets 0 to 5, and the 12 characters of `(n:L {a: 1})`
  // run from 6 up to, but not including, 18.
  const Span node{6, 18};
  EXPECT_EQ(filter->predicate.span, node);
  const auto* eq = filter->predicate.as<expr::Binary>();
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->lhs->span, node);
  const auto* access = eq->lhs->as<expr::Property>();
  ASSERT_NE(access, nullptr);
  // Even the key takes the node span, although the letter `a` has a place of its own at offset 12.
  // Code that wants the exact position of a key cannot get it from this predicate.
  EXPECT_EQ(access->access->key.span, node);
  EXPECT_EQ(access->access->object.span, node);
  EXPECT_EQ(eq->rhs->span, (Span{15, 16}));  // the value keeps its own span
}

// The expected text holds the error kind, the message and the half-open source range, so a case
// fails if the right error is reported at the wrong place. The range narrows to the part at fault:
// `(a:A:B)` is blamed as a whole node at [6..13), `$props` as the parameter alone at [9..15), and
// a shortestPath with two hops as the whole path from its variable on, at [6..51).
TEST(LowerMatch, Errors) {
  // Some cases fix which check wins. In `p = (p)-[r]->(b)` the range [6..7) is the path variable
  // and not the node at 11, so the name of the path is bound after the nodes inside it.
  // `-[r*1..2]->` has an alias and still fails, because a variable-length hop is refused in a path
  // binding on its own account. The `_id` case fails for want of a label, since a lookup on a
  // start node needs one, while on an expansion target `_id` is filtered like other properties.
  check_cases({
      {"MATCH (a:A:B) RETURN a",
       "Cypher lower error: UnsupportedFeature: multi-label node patterns are not yet supported "
       "at [6..13)"},
      {"MATCH (a)-->(b:A:B) RETURN b",
       "Cypher lower error: UnsupportedFeature: multi-label node patterns are not yet supported "
       "at [12..19)"},
      {"MATCH (a {_id: $id}) RETURN a",
       "Cypher lower error: UnsupportedFeature: _id-lookup requires an explicit label (e.g. "
       "`MATCH (n:Label {_id: $x})`) at [6..20)"},
      {"MATCH (a $props) RETURN a",
       "Cypher lower error: UnsupportedFeature: $params spread in a MATCH pattern is not "
       "supported yet; list the keys explicitly in WHERE at [9..15)"},
      {"MATCH (a)-->(b $props) RETURN a",
       "Cypher lower error: UnsupportedFeature: $params spread in a MATCH pattern is not "
       "supported yet; list the keys explicitly in WHERE at [15..21)"},
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN c",
       "Cypher lower error: DoubleBinding: binding `r` is already in scope at [18..24)"},
      {"MATCH p = (a)-->(b) RETURN p",
       "Cypher lower error: UnsupportedFeature: path bindings require every relationship to have "
       "an explicit alias (e.g. `-[r:KNOWS]-`) at [13..16)"},
      {"MATCH p = (a)-[r]->() RETURN p",
       "Cypher lower error: UnsupportedFeature: path bindings require every target node to have "
       "an explicit alias at [19..21)"},
      {"MATCH p = (a)-[r*1..2]->(b) RETURN p",
       "Cypher lower error: UnsupportedFeature: variable-length path bindings (e.g. `p = "
       "(a)-[*1..3]->(b)`) are not yet supported at [13..24)"},
      {"MATCH p = ()-[r]->(b) RETURN p",
       "Cypher lower error: UnsupportedFeature: path bindings require the head node to have an "
       "explicit alias (e.g. `p = (a:Person)-[r]->(b:Person)`) at [10..12)"},
      {"MATCH p = (p)-[r]->(b) RETURN p",
       "Cypher lower error: DoubleBinding: binding `p` is already in scope at [6..7)"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[:KNOWS]-(b)) RETURN p",
       "Cypher lower error: UnsupportedFeature: shortestPath requires a finite upper bound (e.g. "
       "`*..15` or `*1..5`); unbounded `*` is rejected at [41..51)"},
      {"MATCH p = shortestPath((a)-[*..5]->(b)-[*..5]->(c)) RETURN p",
       "Cypher lower error: UnsupportedFeature: shortestPath accepts a single relationship hop; "
       "split multi-leg paths across separate MATCH clauses at [6..51)"},
      {"MATCH shortestPath((a)-[*..5]->(b)) RETURN a",
       "Cypher lower error: UnsupportedFeature: shortestPath / allShortestPaths require a path "
       "variable (e.g. `MATCH p = shortestPath(...)`) at [6..35)"},
      {"MATCH p = shortestPath(()-[*..5]->(b)) RETURN p",
       "Cypher lower error: UnsupportedFeature: shortestPath source must reference a previously "
       "bound node (e.g. `MATCH (a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`) at "
       "[23..25)"},
      {"MATCH p = shortestPath((a)-[*..5]->()) RETURN p",
       "Cypher lower error: UnsupportedFeature: shortestPath target must reference a previously "
       "bound node at [35..37)"},
      {"MATCH (p) MATCH p = shortestPath((a)-[*..5]->(b)) RETURN p",
       "Cypher lower error: DoubleBinding: binding `p` is already in scope at [16..17)"},
  });
}

}  // namespace
}  // namespace zorbel::plan
