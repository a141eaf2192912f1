// Predicate pushdown and the unique-property lookup.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/pushdown.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::filter;
using testing::lowered;
using testing::optimized_text;
using testing::scan;

std::string pushed(LogicalPlan plan) { return plan_to_text(push_down_predicates(std::move(plan), {})); }
std::string pushed(const char* query) { return pushed(lowered(query)); }

struct Case {
  const char* where;     // the WHERE of MATCH (n:L) WHERE ... RETURN 1
  const char* expected;  // the plan below the projection
};

void check_scan_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string q = std::string("MATCH (n:L) WHERE ") + c.where + " RETURN 1";
    EXPECT_EQ(pushed(q.c_str()), std::string("Project [1 AS 1]\n") + c.expected) << c.where;
  }
}

TEST(Pushdown, ConjunctsBecomeScanPredicatesInOrder) {
  check_scan_cases({
      {"n.name >= 'A' AND n.name = 'Ann' AND n.city <> 'Rome'",
       "  Filter (n.city <> 'Rome')\n    NodeScan n:L predicates=[name >= 'A', name = 'Ann']\n"},
      {"'a' <= n.name", "  NodeScan n:L predicates=[name >= 'a']\n"},
      {"'m' > n.name", "  NodeScan n:L predicates=[name < 'm']\n"},
      {"true = n.active", "  NodeScan n:L predicates=[active = TRUE]\n"},
      {"n.flag < true", "  NodeScan n:L predicates=[flag < TRUE]\n"},
      {"n.x IS NULL AND n.y IS NOT NULL", "  NodeScan n:L predicates=[x IS NULL, y IS NOT NULL]\n"},
      {"n.x IN ['a', false]", "  NodeScan n:L predicates=[x IN ['a', FALSE]]\n"},
      {"n.x IN []", "  NodeScan n:L predicates=[x IN []]\n"},
  });
}

TEST(Pushdown, ConjunctsOfOtherShapesStayAboveTheScan) {
  for (const char* where : {"n.x = null", "n.x IN [1, null]", "n.x IN ['a', $p]", "n.x IN $list",
                            "n.name STARTS WITH 'A'", "n.x > -5", "n.a = n.b", "n.x <> 'a'", "n.x =~ 'a.*'",
                            "n.x = $p", "n.a.b = 'c'", "m.x = 'a'"}) {
    LogicalPlan plan = filter(scan("L", "n"), where);
    EXPECT_EQ(pushed(std::move(plan)), "Filter " + expr_text(testing::expr_of(where)) + "\n  NodeScan n:L\n")
        << where;
  }
}

// A query compares integers and floats numerically, a scan predicate only
// values of its constant's own kind: equality with a number tests both kinds,
// and an ordering against a number stays in the Filter, so that n.price > 10
// still keeps a node whose price is 12.5.
TEST(Pushdown, NumbersMatchIntegerAndFloatProperties) {
  check_scan_cases({
      {"n.x = 1", "  NodeScan n:L predicates=[x IN [1, 1.0]]\n"},
      {"2 = n.x", "  NodeScan n:L predicates=[x IN [2, 2.0]]\n"},
      {"n.x = 2.5", "  NodeScan n:L predicates=[x = 2.5]\n"},
      {"n.x = 3.0", "  NodeScan n:L predicates=[x IN [3.0, 3]]\n"},
      {"n.x IN [1, 2.5, 'a', false]", "  NodeScan n:L predicates=[x IN [1, 1.0, 2.5, 'a', FALSE]]\n"},
      {"n.price > 10", "  Filter (n.price > 10)\n    NodeScan n:L\n"},
      {"18 <= n.age", "  Filter (18 <= n.age)\n    NodeScan n:L\n"},
      {"n.x < 2.5", "  Filter (n.x < 2.5)\n    NodeScan n:L\n"},
      {"n.x = 9007199254740993", "  Filter (n.x = 9007199254740993)\n    NodeScan n:L\n"},
      {"n.x = 9007199254740992.0", "  Filter (n.x = 9007199254740992.0)\n    NodeScan n:L\n"},
      {"n.x = 9007199254740992", "  NodeScan n:L predicates=[x IN [9007199254740992, 9007199254740992.0]]\n"},
      {"n.x IN [1, 9007199254740993]", "  Filter (n.x IN [1, 9007199254740993])\n    NodeScan n:L\n"},
  });
}

TEST(Pushdown, CrossProductSplitsBySide) {
  EXPECT_EQ(pushed("MATCH (a:A), (b:B) WHERE a.x = 'p' AND b.y = 'q' AND a.k = b.k RETURN 1"),
            "Project [1 AS 1]\n"
            "  Filter (a.k = b.k)\n"
            "    CrossProduct\n"
            "      NodeScan a:A predicates=[x = 'p']\n"
            "      NodeScan b:B predicates=[y = 'q']\n");
  // Without variables a conjunct stays above a cross product but sinks below
  // a projection.
  EXPECT_EQ(pushed("MATCH (a:A), (b:B) WHERE $flag = true RETURN 1"),
            "Project [1 AS 1]\n  Filter ($flag = TRUE)\n    CrossProduct\n      NodeScan a:A\n      NodeScan b:B\n");
  EXPECT_EQ(pushed("MATCH (a:A) WITH a WHERE $flag = true RETURN 1"),
            "Project [1 AS 1]\n  Project [a AS a]\n    Filter ($flag = TRUE)\n      NodeScan a:A\n");
}

TEST(Pushdown, ProjectionsPassOnlyTheirOwnNames) {
  EXPECT_EQ(pushed("MATCH (n:L) WITH n AS m WHERE m.x = 'a' RETURN 1"),
            "Project [1 AS 1]\n  Filter (m.x = 'a')\n    Project [n AS m]\n      NodeScan n:L\n");
  EXPECT_EQ(pushed("MATCH (n:L) WITH n WHERE n.x = 'a' RETURN 1"),
            "Project [1 AS 1]\n  Project [n AS n]\n    NodeScan n:L predicates=[x = 'a']\n");
  EXPECT_EQ(pushed("UNWIND [1, 2] AS k WITH k, count(*) AS c WHERE k = 1 AND c > 1 RETURN k"),
            "Project [k AS k]\n"
            "  Filter (c > 1)\n"
            "    Project [k AS k, __agg0 AS c]\n"
            "      Aggregate keys=[k AS k] aggregates=[count(*) AS __agg0]\n"
            "        Filter (k = 1)\n"
            "          Unwind [1, 2] AS k\n"
            "            Empty\n");
}

// An Aggregate without grouping keys yields one row even from no input: a
// conjunct that fails must remove that row, not the input rows below.
TEST(Pushdown, NothingPassesAnAggregateWithoutKeys) {
  EXPECT_EQ(pushed("MATCH (n:L) WITH count(*) AS c WHERE $p = 1 RETURN c"),
            "Project [c AS c]\n"
            "  Project [__agg0 AS c]\n"
            "    Filter ($p = 1)\n"
            "      Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
            "        NodeScan n:L\n");
}

TEST(Pushdown, BarriersKeepTheirFilters) {
  for (const char* q : {"MATCH (n:L) WITH n ORDER BY n.k LIMIT 2 WHERE n.x = 'a' RETURN 1",
                        "MATCH (n:L) SET n.y = 1 WITH n WHERE n.x = 'a' RETURN 1"}) {
    const std::string text = pushed(q);
    EXPECT_EQ(text.find("predicates"), std::string::npos) << q << "\n" << text;
    EXPECT_NE(text.find("Filter (n.x = 'a')"), std::string::npos) << q << "\n" << text;
  }
  EXPECT_EQ(pushed(filter(LogicalPlan(Distinct{PlanBox(scan("L", "n"))}), "n.x = 'a'")),
            "Filter (n.x = 'a')\n  Distinct\n    NodeScan n:L\n");
  // A DISTINCT projection is a projection: the item n AS n lets it through.
  EXPECT_EQ(pushed("MATCH (n:L) WITH DISTINCT n WHERE n.x = 'a' RETURN 1"),
            "Project [1 AS 1]\n  ProjectDistinct [n AS n]\n    NodeScan n:L predicates=[x = 'a']\n");
}

TEST(Pushdown, OptionalExpandPassesOnlyTheSourceSide) {
  EXPECT_EQ(pushed("MATCH (a:L) OPTIONAL MATCH (a)-[r:T]->(b) WITH a, r, b "
                   "WHERE a.x = 'p' AND b.y = 'q' AND r.w = 'z' RETURN 1"),
            "Project [1 AS 1]\n"
            "  Project [a AS a, r AS r, b AS b]\n"
            "    Filter ((b.y = 'q') AND (r.w = 'z'))\n"
            "      OptionalExpand (a)-[r:T]->(b)\n"
            "        NodeScan a:L predicates=[x = 'p']\n");
}

// Names that only the optional part binds are null in the rows it did not
// match; a conjunct on them must see those rows and stays above. Conjuncts
// on the input's names go into the input; the optional part is pushed down
// on its own.
TEST(Pushdown, OptionalApplyKeepsNullRowsVisible) {
  EXPECT_EQ(pushed("MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b:Q), (c:R) WHERE c.x = 'z' AND b.k = c.k "
                   "WITH a, b WHERE a.k = 'p' AND b IS NULL RETURN 1"),
            "Project [1 AS 1]\n"
            "  Project [a AS a, b AS b]\n"
            "    Filter (b IS NULL)\n"
            "      OptionalApply nulls=[b, c]\n"
            "        NodeScan a:P predicates=[k = 'p']\n"
            "        Filter (b.k = c.k)\n"
            "          CrossProduct\n"
            "            Filter __label_eq(b, 'Q')\n"
            "              Expand (a)-[:T]->(b:Q)\n"
            "                Argument [a]\n"
            "            NodeScan c:R predicates=[x = 'z']\n");
}

TEST(Pushdown, UnionBranchesEachGetTheConjunct) {
  LogicalPlan plan = filter(LogicalPlan(Union{true, PlanBox(scan("A", "n")), PlanBox(scan("B", "n"))}), "n.x = 'a'");
  EXPECT_EQ(pushed(std::move(plan)),
            "UnionAll\n  NodeScan n:A predicates=[x = 'a']\n  NodeScan n:B predicates=[x = 'a']\n");
  LogicalPlan one_side =
      filter(LogicalPlan(Union{true, PlanBox(scan("A", "n")), PlanBox(scan("B", "m"))}), "n.x = 'a'");
  EXPECT_EQ(pushed(std::move(one_side)), "Filter (n.x = 'a')\n  UnionAll\n    NodeScan n:A\n    NodeScan m:B\n");
}

// A shortest path's variable is bound by its expansion: conjuncts on it stay
// above that expansion (and above a cross product whose right side binds it).
TEST(Pushdown, PathVariableStaysWithItsExpansion) {
  EXPECT_EQ(pushed("MATCH (a), (b) MATCH p = shortestPath((a)-[*..3]-(b)) WHERE length(p) > 1 RETURN 1"),
            "Project [1 AS 1]\n"
            "  Filter (length(p) > 1)\n"
            "    Expand (a)-[*1..3]-(b) bound shortest path=p\n"
            "      CrossProduct\n"
            "        NodeScan a\n"
            "        NodeScan b\n");
  EXPECT_EQ(pushed("MATCH (x), p = shortestPath((a)-[*..3]-(b)) WHERE length(p) > x.k RETURN 1"),
            "Project [1 AS 1]\n"
            "  Filter (length(p) > x.k)\n"
            "    CrossProduct\n"
            "      NodeScan x\n"
            "      Expand (a)-[*1..3]-(b) shortest path=p\n"
            "        NodeScan a\n");
}

TEST(Pushdown, SemiApplyPassesEverythingToItsInputOnly) {
  EXPECT_EQ(pushed("MATCH (a:P) WHERE EXISTS((a)-[:T]->(:Q {k: 'v'})) AND a.x = 'y' RETURN 1"),
            "Project [1 AS 1]\n"
            "  SemiApply\n"
            "    NodeScan a:P predicates=[x = 'y']\n"
            "    Filter (__anon0.k = 'v')\n"
            "      Filter __label_eq(__anon0, 'Q')\n"
            "        Expand (a)-[:T]->(__anon0:Q)\n"
            "          Argument [a]\n");
}

TEST(Pushdown, IsIdempotent) {
  for (const char* q : {"MATCH (n:L) WHERE n.name >= 'A' AND n.x = 1 AND n.c <> 'R' RETURN n",
                        "MATCH (a:A), (b:B) WHERE a.x = 'p' AND a.k = b.k RETURN 1",
                        "MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b:Q) WHERE b.x = 1 RETURN a, b"}) {
    LogicalPlan once = push_down_predicates(lowered(q), {});
    EXPECT_EQ(push_down_predicates(once.clone(), {}), once) << q;
  }
}

StatisticsCatalog users_catalog(bool unique) {
  StatisticsCatalog c;
  LabelStats user = testing::label_stats("User", 100);
  user.properties["email"] = testing::property_stats(100, unique);
  testing::add_label(c, std::move(user));
  return c;
}

TEST(PropertyLookup, UniqueEqualityBecomesALookup) {
  const StatisticsCatalog unique = users_catalog(true);
  const char* lookup =
      "Project [u AS u]\n"
      "  NodeByPropertyValue u:User email=$e\n"
      "    Empty\n";
  EXPECT_EQ(plan_to_text(rewrite_property_lookup(lowered("MATCH (u:User) WHERE u.email = $e RETURN u"), unique)),
            lookup);
  EXPECT_EQ(plan_to_text(rewrite_property_lookup(lowered("MATCH (u:User) WHERE $e = u.email RETURN u"), unique)),
            lookup);
  EXPECT_EQ(plan_to_text(rewrite_property_lookup(lowered("MATCH (u:User) WHERE u.email = 'a@b' RETURN u"), unique)),
            "Project [u AS u]\n  NodeByPropertyValue u:User email='a@b'\n    Empty\n");

  struct NoLookup {
    const char* query;
    const StatisticsCatalog* catalog;
  };
  const StatisticsCatalog plain = users_catalog(false);
  const StatisticsCatalog empty;
  const NoLookup cases[] = {
      {"MATCH (u:User) WHERE u.email = $e AND u.age > 1 RETURN u", &unique},
      {"MATCH (u:User) WHERE u.email = $e RETURN u", &plain},
      {"MATCH (u:User) WHERE u.email = $e RETURN u", &empty},
      {"MATCH (u) WHERE u.email = $e RETURN u", &unique},
      {"MATCH (u:Other) WHERE u.email = $e RETURN u", &unique},
      {"MATCH (u:User) WHERE u.name = $e RETURN u", &unique},
  };
  for (const NoLookup& c : cases) {
    LogicalPlan plan = lowered(c.query);
    const LogicalPlan before = plan.clone();
    EXPECT_EQ(rewrite_property_lookup(std::move(plan), *c.catalog), before) << c.query;
  }
}

// The lookup evaluates its value over a row that binds nothing, so a value
// that reads a variable keeps the filter.
TEST(PropertyLookup, ValueReadingAVariableKeepsTheFilter) {
  const StatisticsCatalog unique = users_catalog(true);
  for (const char* value : {"u.email = u.backup", "u.email = m.mail", "u.email = [x IN $l | x][0]"}) {
    LogicalPlan plan = filter(scan("User", "u"), value);
    const LogicalPlan before = plan.clone();
    EXPECT_EQ(rewrite_property_lookup(std::move(plan), unique), before) << value;
  }
}

TEST(PropertyLookup, InTheOptimiserLoop) {
  const StatisticsCatalog unique = users_catalog(true);
  // The filter reaches the scan in the first round and becomes a lookup in
  // the second, whatever fetch list the scan was given meanwhile.
  EXPECT_EQ(optimized_text("MATCH (u:User)-[:R]->(v) WHERE u.email = $e RETURN v.name", unique),
            "Project [v.name AS v.name]\n"
            "  Expand (u)-[:R]->(v)\n"
            "    NodeByPropertyValue u:User email=$e\n"
            "      Empty\n");
  EXPECT_EQ(optimized_text("MATCH (u:User) WITH u WHERE u.email = $e RETURN u.name", unique),
            "Project [u.name AS u.name]\n"
            "  Project [u AS u]\n"
            "    NodeByPropertyValue u:User email=$e\n"
            "      Empty\n");
}

// Filters on `_id` are lookups by id, never scan predicates on a stored
// property: over a scan (with or without a label, wherever the filter
// reaches it) and over an expansion towards a labelled destination.
// A chain from a scan to a node given by a few ids runs backwards from the
// lookups: a node an unlabelled scan found is looked up again under every
// label, a labelled one is asked its label by the expansion, and the steps
// after the node given by id stay where they were.
TEST(Pushdown, ChainsToNodesGivenByIdStartFromTheLookups) {
  EXPECT_EQ(optimized_text("MATCH (a)-[:F]->(h:U {_id: $id}) RETURN count(a) AS c"),
            "Project [__agg0 AS c]\n"
            "  Aggregate keys=[] aggregates=[count(a) AS __agg0]\n"
            "    NodeById a id=__via_a\n"
            "      Expand (h)<-[:F]-(__via_a)\n"
            "        NodeById h:U id=__ids_h\n"
            "          Unwind __node_ids([$id]) AS __ids_h\n"
            "            Empty\n");
  EXPECT_EQ(optimized_text("MATCH (a:A)-[:R]->(b:B)-[k:S]-(h:U) WHERE h._id = 'x' AND a.k > 1 RETURN a, k"),
            "Project [a AS a, k AS k]\n"
            "  Filter (a.k > 1)\n"
            "    Expand (b)<-[:R]-(a:A)\n"
            "      Expand (h)-[k:S]-(b:B)\n"
            "        NodeById h:U id=__ids_h\n"
            "          Unwind __node_ids(['x']) AS __ids_h\n"
            "            Empty\n");
  EXPECT_EQ(optimized_text("UNWIND $ids AS i MATCH (a)-[:R]->(m:U {_id: i})-[:S]->(c) RETURN i, a, c"),
            "Project [i AS i, a AS a, c AS c]\n"
            "  Expand (m)-[:S]->(c)\n"
            "    NodeById a id=__via_a\n"
            "      Expand (m)<-[:R]-(__via_a)\n"
            "        NodeById m:U id=__ids_m\n"
            "          Unwind __node_ids([i]) AS __ids_m\n"
            "            Unwind $ids AS i\n"
            "              Empty\n");
  // A list whose length the query does not show is met at the chain's end.
  EXPECT_EQ(optimized_text("MATCH (a:A)-[:R]->(h:U) WHERE h._id IN $ids RETURN a"),
            "Project [a AS a]\n"
            "  Expand (a)-[:R]->(h) bound\n"
            "    NodeById h:U id=__ids_h\n"
            "      Unwind __node_ids($ids) AS __ids_h\n"
            "        NodeScan a:A\n");
}

TEST(Pushdown, IdFiltersBecomeLookups) {
  EXPECT_EQ(optimized_text("MATCH (n) WHERE n._id IN $ids RETURN n.name"),
            "Project [n.name AS n.name]\n"
            "  NodeById n id=__ids_n\n"
            "    Unwind __node_ids($ids) AS __ids_n\n"
            "      Empty\n");
  EXPECT_EQ(optimized_text("MATCH (m:A) MATCH (n:B) WHERE n._id = 'x' AND n.k > 1 RETURN m, n"),
            "Project [m AS m, n AS n]\n"
            "  CrossProduct\n"
            "    NodeScan m:A\n"
            "    Filter (n.k > 1)\n"
            "      NodeById n:B id=__ids_n\n"
            "        Unwind __node_ids(['x']) AS __ids_n\n"
            "          Empty\n");
  EXPECT_EQ(optimized_text("UNWIND $ps AS p MATCH (a:A {_id: p.a})-[k:R]->(b:B) WHERE b._id = p.b RETURN k"),
            "Project [k AS k]\n"
            "  Expand (a)-[k:R]->(b) bound\n"
            "    NodeById b:B id=__ids_b\n"
            "      Unwind __node_ids([p.b]) AS __ids_b\n"
            "        NodeById a:A id=p.a\n"
            "          Unwind $ps AS p\n"
            "            Empty\n");
  // An id that depends on the destination itself, an unlabelled
  // destination and a list read from the scanned node stay filters.
  EXPECT_EQ(optimized_text("MATCH (a:A)-[:R]->(b) WHERE b._id = $x RETURN b.k"),
            "Project [b.k AS b.k]\n"
            "  Filter (b._id = $x)\n"
            "    Expand (a)-[:R]->(b)\n"
            "      NodeScan a:A fetch=[id]\n");
  EXPECT_EQ(optimized_text("MATCH (n:A) WHERE n._id IN n.friends RETURN n.k"),
            "Project [n.k AS n.k]\n"
            "  Filter (n._id IN n.friends)\n"
            "    NodeScan n:A fetch=[_id, friends, k]\n");
}

// A hop closing a cycle runs from the end bound first.
TEST(Pushdown, ClosingHopsRunFromTheEndBoundFirst) {
  EXPECT_EQ(optimized_text("MATCH (a)-[:R]->(b)-[:S]->(a) RETURN count(*) AS c"),
            "Project [__agg0 AS c]\n"
            "  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
            "    Expand (a)<-[:S]-(b) bound\n"
            "      Expand (a)-[:R]->(b)\n"
            "        NodeScan a fetch=[id]\n");
  // A path holds the same relationship whichever end it is read from; a
  // hop of a variable length stays as written.
  EXPECT_EQ(optimized_text("MATCH p = (a)-[r:R]->(b)-[s:S]->(a) RETURN p"),
            "Project [p AS p]\n"
            "  Project extend [__path(a, r, b, s, a) AS p]\n"
            "    Expand (a)<-[s:S]-(b) bound\n"
            "      Expand (a)-[r:R]->(b)\n"
            "        NodeScan a\n");
  EXPECT_EQ(optimized_text("MATCH (a)-[:R]->(b)-[:S*1..2]->(a) RETURN count(*) AS c"),
            "Project [__agg0 AS c]\n"
            "  Aggregate keys=[] aggregates=[count(*) AS __agg0]\n"
            "    Expand (b)-[:S*1..2]->(a) bound\n"
            "      Expand (a)-[:R]->(b)\n"
            "        NodeScan a fetch=[id]\n");
}

}  // namespace
}  // namespace zorbel::plan
