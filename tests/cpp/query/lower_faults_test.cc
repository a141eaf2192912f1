// Plans of query shapes whose plain lowering would return wrong rows: each
// case shows the check, join or null-producing operator that makes the plan
// mean what the query says.
#include <gtest/gtest.h>

#include "lower_test_util.h"

namespace zorbel::plan {
namespace {

using testing::check_cases;
using testing::plan_of;

TEST(LowerFaults, BoundStartNodeKeepsLabelAndProperties) {
  check_cases({
      {"MATCH (n) WHERE (n:Person) RETURN n",
       "Project [n AS n]\n"
       "  SemiApply\n"
       "    NodeScan n\n"
       "    Filter __label_eq(n, 'Person')\n"
       "      Argument [n]\n"},
      {"MATCH (a) MATCH (a:Person {x: 1}) RETURN a",
       "Project [a AS a]\n"
       "  Filter (a.x = 1)\n"
       "    Filter __label_eq(a, 'Person')\n"
       "      NodeScan a\n"},
      {"MATCH (a), (a:Person)-->(b) RETURN b",
       "Project [b AS b]\n"
       "  Expand (a)-->(b)\n"
       "    Filter __label_eq(a, 'Person')\n"
       "      NodeScan a\n"},
      {"MATCH (a) WHERE EXISTS((a:Person)-->()) RETURN a",
       "Project [a AS a]\n"
       "  SemiApply\n"
       "    NodeScan a\n"
       "    Expand (a)-->(__anon0)\n"
       "      Filter __label_eq(a, 'Person')\n"
       "        Argument [a]\n"},
      {"MATCH (a) RETURN [(a:Person)-->(b) | b] AS bs",
       "Project [__pc0 AS bs]\n"
       "  PatternList b AS __pc0\n"
       "    NodeScan a\n"
       "    Expand (a)-->(b)\n"
       "      Filter __label_eq(a, 'Person')\n"
       "        Argument [a]\n"},
      {"MATCH (a) MATCH (a:A:B) RETURN a",
       "Cypher lower error: UnsupportedFeature: multi-label node patterns are not yet supported "
       "at [16..23)"},
      {"MATCH (a) MATCH (a $p) RETURN a",
       "Cypher lower error: UnsupportedFeature: $params spread in a MATCH pattern is not "
       "supported yet; list the keys explicitly in WHERE at [19..21)"},
  });
}

TEST(LowerFaults, BoundNodeLaterInAPathIsJoinedOn) {
  check_cases({
      // The part is entered at the bound node and followed backwards.
      {"MATCH (a), (b)-->(a) RETURN a, b",
       "Project [a AS a, b AS b]\n"
       "  Expand (a)<--(b)\n"
       "    NodeScan a\n"},
      {"MATCH (a:X), (b:Y)-[:T]->(a) RETURN b",
       "Project [b AS b]\n"
       "  Filter __label_eq(b, 'Y')\n"
       "    Expand (a)<-[:T]-(b:Y)\n"
       "      NodeScan a:X\n"},
      {"MATCH (a) MATCH (b)-->(a) RETURN b",
       "Project [b AS b]\n  Expand (a)<--(b)\n    NodeScan a\n"},
      {"MATCH (a), (x)<-[:T]-(a)-->(y) RETURN x, y",
       "Project [x AS x, y AS y]\n"
       "  Expand (a)-->(y)\n"
       "    Expand (a)-[:T]->(x)\n"
       "      NodeScan a\n"},
      // A start found by id stays the entry; the bound target is checked.
      {"MATCH (a) MATCH (n:L {_id: $x})-->(a) RETURN n",
       "Project [n AS n]\n"
       "  Expand (n)-->(a) bound\n"
       "    NodeById n:L id=$x\n"
       "      NodeScan a\n"},
      // A part whose property values name a bound variable is filtered above
      // the plan that binds it.
      {"MATCH (a), (b {k: a.k}) RETURN b",
       "Project [b AS b]\n"
       "  Filter (b.k = a.k)\n"
       "    CrossProduct\n"
       "      NodeScan a\n"
       "      NodeScan b\n"},
      // Correlated paths receive every outer name they use.
      {"MATCH (a) WHERE EXISTS(()-->(a)) RETURN a",
       "Project [a AS a]\n"
       "  SemiApply\n"
       "    NodeScan a\n"
       "    Expand (a)<--(__anon0)\n"
       "      Argument [a]\n"},
      {"MATCH (a), (b) WHERE EXISTS((a)-->(b)) RETURN a",
       "Project [a AS a]\n"
       "  SemiApply\n"
       "    CrossProduct\n"
       "      NodeScan a\n"
       "      NodeScan b\n"
       "    Expand (a)-->(b) bound\n"
       "      Argument [a, b]\n"},
      {"MATCH (a), (c) RETURN [(a)-->(b) WHERE b.x = c.x | b.y + c.y] AS v",
       "Project [__pc0 AS v]\n"
       "  PatternList (b.y + c.y) AS __pc0\n"
       "    CrossProduct\n"
       "      NodeScan a\n"
       "      NodeScan c\n"
       "    Filter (b.x = c.x)\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a, c]\n"},
  });
}

TEST(LowerFaults, RelationshipPropertyMapsFilter) {
  check_cases({
      {"MATCH (a)-[r:T {since: 2020}]->(b) RETURN b",
       "Project [b AS b]\n"
       "  Filter (r.since = 2020)\n"
       "    Expand (a)-[r:T]->(b)\n"
       "      NodeScan a\n"},
      // An anonymous relationship is named to be filtered on; `*` leaves the
      // generated name out.
      {"MATCH (a)-[:T {since: 2020, w: 1}]->(b:L) RETURN *",
       "Project [a AS a, b AS b]\n"
       "  Filter (__anon0.w = 1)\n"
       "    Filter (__anon0.since = 2020)\n"
       "      Filter __label_eq(b, 'L')\n"
       "        Expand (a)-[__anon0:T]->(b:L)\n"
       "          NodeScan a\n"},
      {"MATCH (a)-[r:T $p]->(b) RETURN b",
       "Cypher lower error: UnsupportedFeature: $params spread in a MATCH pattern is not "
       "supported yet; list the keys explicitly in WHERE at [15..17)"},
      {"MATCH (a)-[r:T*1..2 {w: 1}]->(b) RETURN b",
       "Cypher lower error: UnsupportedFeature: property maps on variable-length relationships "
       "are not yet supported; test the relationships in WHERE at [9..29)"},
  });
}

TEST(LowerFaults, OptionalMatchIsOptionalAsAWhole) {
  check_cases({
      // WHERE nulls the optional part instead of dropping the row.
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a, b",
       "Project [a AS a, b AS b]\n"
       "  OptionalApply nulls=[b]\n"
       "    NodeScan a\n"
       "    Filter (b.x = 1)\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a]\n"},
      // No match at all still yields one row, with a null.
      {"OPTIONAL MATCH (a:Missing) RETURN a",
       "Project [a AS a]\n"
       "  OptionalApply nulls=[a]\n"
       "    Empty\n"
       "    NodeScan a:Missing\n"},
      // Property maps on optional steps filter the optional part.
      {"MATCH (a) OPTIONAL MATCH (a)-[r {w: 1}]->(b:L {x: 1}) RETURN b",
       "Project [b AS b]\n"
       "  OptionalApply nulls=[b, r]\n"
       "    NodeScan a\n"
       "    Filter (b.x = 1)\n"
       "      Filter (r.w = 1)\n"
       "        Filter __label_eq(b, 'L')\n"
       "          Expand (a)-[r]->(b:L)\n"
       "            Argument [a]\n"},
      // Several hops match together or not at all.
      {"MATCH (a) OPTIONAL MATCH (a)-->(b)-->(c) RETURN c",
       "Project [c AS c]\n"
       "  OptionalApply nulls=[b, c]\n"
       "    NodeScan a\n"
       "    Expand (b)-->(c)\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a]\n"},
      // So do several parts, and a bound start's label is part of the test.
      {"MATCH (a) OPTIONAL MATCH (a:P)-->(b), (a)-->(c) RETURN b, c",
       "Project [b AS b, c AS c]\n"
       "  OptionalApply nulls=[b, c]\n"
       "    NodeScan a\n"
       "    Expand (a)-->(c)\n"
       "      Expand (a)-->(b)\n"
       "        Filter __label_eq(a, 'P')\n"
       "          Argument [a]\n"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE NOT EXISTS((b)-->()) RETURN b",
       "Project [b AS b]\n"
       "  OptionalApply nulls=[b]\n"
       "    NodeScan a\n"
       "    AntiSemiApply\n"
       "      Expand (a)-->(b)\n"
       "        Argument [a]\n"
       "      Expand (b)-->(__anon0)\n"
       "        Argument [b]\n"},
      {"MATCH (a) OPTIONAL MATCH p = (a)-[r]->(b) RETURN p",
       "Project [p AS p]\n"
       "  OptionalApply nulls=[b, p, r]\n"
       "    NodeScan a\n"
       "    Project extend [__path(a, r, b) AS p]\n"
       "      Expand (a)-[r]->(b)\n"
       "        Argument [a]\n"},
      // One plain step from a bound node stays an OptionalExpand.
      {"MATCH (a) OPTIONAL MATCH (a)-[r:T]->(b:L) RETURN b",
       "Project [b AS b]\n  OptionalExpand (a)-[r:T]->(b:L)\n    NodeScan a\n"},
  });
}

TEST(LowerFaults, DistinctPagesAfterDeduplication) {
  check_cases({
      {"MATCH (n) RETURN DISTINCT n.x LIMIT 2",
       "TopN skip=0 limit=2\n  ProjectDistinct [n.x AS n.x]\n    NodeScan n\n"},
      {"MATCH (n) RETURN DISTINCT n.x AS x ORDER BY x DESC SKIP 1 LIMIT 2",
       "TopN skip=1 limit=2\n"
       "  ProjectDistinct [n.x AS x]\n"
       "    TopN skip=0 limit=none order=[n.x DESC]\n"
       "      NodeScan n\n"},
      {"MATCH (n) WITH DISTINCT n.x AS x SKIP 3 WHERE x > 1 RETURN x",
       "Project [x AS x]\n"
       "  Filter (x > 1)\n"
       "    TopN skip=3 limit=none\n"
       "      ProjectDistinct [n.x AS x]\n"
       "        NodeScan n\n"},
      // Without paging DISTINCT keeps the sort below the projection.
      {"MATCH (n) RETURN DISTINCT n.x ORDER BY n.x",
       "ProjectDistinct [n.x AS n.x]\n  TopN skip=0 limit=none order=[n.x]\n    NodeScan n\n"},
  });
}

}  // namespace
}  // namespace zorbel::plan
