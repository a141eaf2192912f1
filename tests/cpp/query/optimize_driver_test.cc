// The optimiser driver, filter normalisation and the edge-count rewrite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "optimize_test_util.h"
#include "query/optimize/decorrelation.h"
#include "query/optimize/hash_join.h"
#include "query/optimize/normalize.h"
#include "query/optimize/pushdown.h"
#include "query/optimize/required_properties.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::expr_of;
using testing::filter;
using testing::lowered;
using testing::optimized_text;
using testing::scan;

// Tests the optimiser in layers: filter normalisation alone, the edge-count rewrite alone, then
// the driver that repeats its passes. Plans are compared as printed text or by value, and the
// driver tests also read the round count that optimize writes to its third argument. A pass takes
// over the plan it is given, so a test that needs the input afterwards clones it or lowers the
// query again. The last test holds the driver against every_pass_each_round, a plain loop over the
// rewrite passes.
std::string normalized(LogicalPlan plan) { return plan_to_text(normalize_filters(std::move(plan))); }

TEST(NormalizeFilters, DropsTrueAndMergesStacksLowestFirst) {
  EXPECT_EQ(normalized(filter(scan("L", "n"), "true")), "NodeScan n:L\n");
  // The inner filter runs first, so its term b.y = 2 leads the merged condition.
  EXPECT_EQ(normalized(filter(filter(scan("L", "n"), "b.y = 2"), "a.x = 1")),
            "Filter ((b.y = 2) AND (a.x = 1))\n  NodeScan n:L\n");
  // The AND of the middle filter is split and its terms are folded again from the left, giving one
  // chain of c, b, d and a rather than c AND (b AND d).
  EXPECT_EQ(normalized(filter(filter(filter(scan("L", "n"), "c"), "b AND d"), "a")),
            "Filter (((c AND b) AND d) AND a)\n  NodeScan n:L\n");
}

TEST(NormalizeFilters, LabelCheckOnTheExpansionThatChecksIt) {
  // The expansion already tests b for Person, so a label check on b for that same label repeats
  // it. The cases vary only the filter placed above.
  auto over_expand = [](const char* check) {
    return normalized(filter(expand(scan("L", "a"), "a", "b", {"T"}, "Person"), check));
  };
  EXPECT_EQ(over_expand("__label_eq(b, 'Person')"), "Expand (a)-[:T]->(b:Person)\n  NodeScan a:L\n");
  EXPECT_EQ(over_expand("__LABEL_EQ(b, 'Person')"), "Expand (a)-[:T]->(b:Person)\n  NodeScan a:L\n");
  // A different label, a third argument, or the source a in place of b: none of these is the test
  // the expansion makes, so the filter has to remain.
  for (const char* stays : {"__label_eq(b, 'Company')", "__label_eq(b, 'Person', 1)", "__label_eq(a, 'Person')"}) {
    // rfind with position 0 matches only at the start of the text, so this asks for a Filter as
    // the top operator.
    EXPECT_NE(over_expand(stays).rfind("Filter", 0), std::string::npos) << stays;
  }
  // Among conjuncts the check goes and the other terms stay in order.
  EXPECT_EQ(over_expand("__label_eq(b, 'Person') AND b.x = 1"),
            "Filter (b.x = 1)\n  Expand (a)-[:T]->(b:Person)\n    NodeScan a:L\n");
  EXPECT_EQ(over_expand("a.y = 2 AND __label_eq(b, 'Person') AND b.x = 1"),
            "Filter ((a.y = 2) AND (b.x = 1))\n  Expand (a)-[:T]->(b:Person)\n    NodeScan a:L\n");
  EXPECT_NE(over_expand("__label_eq(b, 'Company') AND b.x = 1").find("__label_eq(b, 'Company')"), std::string::npos);
  // A Filter in between keeps the label check.
  LogicalPlan between =
      filter(filter(expand(scan("L", "a"), "a", "b", {"T"}, "Person"), "b.x = 1"), "__label_eq(b, 'Person')");
  EXPECT_NE(normalized(std::move(between)).find("__label_eq"), std::string::npos);
}

// Over an optional expansion the label check also drops the rows whose
// destination is null; removing it would keep them.
TEST(NormalizeFilters, LabelCheckOverOptionalExpandStays) {
  LogicalPlan e = expand(scan("L", "a"), "a", "b", {"T"}, "Person");
  e.as<Expand>()->optional = true;
  EXPECT_EQ(normalized(filter(std::move(e), "__label_eq(b, 'Person')")),
            "Filter __label_eq(b, 'Person')\n  OptionalExpand (a)-[:T]->(b:Person)\n    NodeScan a:L\n");
}

// An expansion to a destination bound before looks nothing up: the label
// check stays its only test of the destination's label.
TEST(NormalizeFilters, LabelCheckOverABoundDestinationStays) {
  LogicalPlan e = expand(scan("L", "a"), "a", "b", {"T"}, "Person");
  e.as<Expand>()->target_bound = true;
  EXPECT_EQ(normalized(filter(std::move(e), "__label_eq(b, 'Person')")).rfind("Filter __label_eq(b, 'Person')", 0),
            0u);
}

// The input side is merged into one filter, while the stack over Argument keeps both of its
// filters, p below q.
TEST(NormalizeFilters, SemiApplySubplansAreLeftAlone) {
  LogicalPlan plan = SemiApply{false, PlanBox(filter(filter(scan("L", "a"), "x"), "y")),
                               PlanBox(filter(filter(LogicalPlan(Argument{{"a"}}), "p"), "q"))};
  EXPECT_EQ(normalized(std::move(plan)),
            "SemiApply\n  Filter (x AND y)\n    NodeScan a:L\n  Filter q\n    Filter p\n      Argument [a]\n");
}

TEST(EdgeTypeCount, WholeGraphCountsBecomeOneOperator) {
  struct Case {
    const char* query;
    bool rewritten;
  };
  // The rewrite needs a count that equals the number of edges of the named types. A label, a
  // property map or a repeated end name would leave edges out, an undirected pattern can match an
  // edge from both ends, and a grouping key splits the count. count(DISTINCT r) still qualifies,
  // since each row holds a different edge.
  const Case cases[] = {
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)", true},
      {"MATCH (a)-[:KNOWS|LIKES]->(b) RETURN count(*)", true},
      {"MATCH (a)<-[:KNOWS]-(b) RETURN count(*)", true},
      {"MATCH ()-[r:KNOWS]->() RETURN count(DISTINCT r)", true},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r) ORDER BY count(r) LIMIT 1", true},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*)", false},
      {"MATCH (a)-[:KNOWS]-(b) RETURN count(*)", false},
      {"MATCH (a)-->(b) RETURN count(*)", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN a, count(*)", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(*), count(b)", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(b)", false},
      {"MATCH (a)-[:KNOWS]->(b:Person) RETURN count(*)", false},
      {"MATCH (a)-[:KNOWS]->(a) RETURN count(*)", false},
      {"MATCH (a {x: 1})-[:KNOWS]->(b) RETURN count(*)", false},
      {"MATCH (a)-[:KNOWS*1..2]->(b) RETURN count(*)", false},
  };
  for (const Case& c : cases) {
    const std::string before = plan_to_text(lowered(c.query));
    const std::string after = plan_to_text(rewrite_edge_type_count(lowered(c.query)));
    EXPECT_EQ(after.find("EdgeTypeCount") != std::string::npos, c.rewritten) << c.query << "\n" << after;
    if (!c.rewritten) {
      EXPECT_EQ(after, before) << c.query;
    }
  }
  // The new operator keeps the aggregate's name __agg0, so the Project above it still finds its
  // column.
  EXPECT_EQ(plan_to_text(rewrite_edge_type_count(lowered("MATCH ()-[r:KNOWS]->() RETURN count(r)"))),
            "Project [__agg0 AS count(r)]\n  EdgeTypeCount [KNOWS] AS __agg0\n");
}

TEST(Optimize, SwitchParsing) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  // The accepted words are 1, on, true and yes in either case, with outer blanks stripped; the
  // blank inside "tru e" is kept, so that value is off. The \xFF case is written as two literals
  // because a hex escape takes in every hex digit after it and would swallow the 1.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},      {"  ", false},     {"1", true},
      {"on", true},          {" TRUE\t", true}, {"Yes", true},     {"\xC2\xA0yes\xE3\x80\x80", true},
      {"0", false},          {"off", false},   {"y", false},      {"2", false},
      {"enabled", false},    {"false", false}, {"tru e", false},  {"\xFF" "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(switch_on(c.value), c.on) << (c.value ? std::string(*c.value) : "unset");
}

// The multiway join runs only when both switches are on.
TEST(Optimize, MultiwayJoinIsGatedByBothSwitches) {
  const char* triangle = "MATCH (a:L)-[:T]->(b:L)-[:T]->(c:L)-[:T]->(a) RETURN a, b, c";
  struct Case {
    const char* wcoj;
    const char* factorize;
    bool joined;
  };
  const Case cases[] = {
      {" TRUE ", "Yes", true}, {"1", nullptr, false}, {nullptr, "1", false}, {"false", "1", false}, {"1", "2", false},
  };
  for (const Case& c : cases) {
    // A null entry means the variable is unset. Both variables are set or cleared for every case,
    // so no value carries over from the case before.
    if (c.wcoj) setenv("ZORBEL_WCOJ", c.wcoj, 1); else unsetenv("ZORBEL_WCOJ");
    if (c.factorize) setenv("ZORBEL_FACTORIZE", c.factorize, 1); else unsetenv("ZORBEL_FACTORIZE");
    const std::string text = optimized_text(triangle);
    EXPECT_EQ(text.find("MultiwayJoin") != std::string::npos, c.joined) << text;
  }
  // The environment belongs to the whole process, so values left here would reach later tests.
  unsetenv("ZORBEL_WCOJ");
  unsetenv("ZORBEL_FACTORIZE");
}

TEST(Optimize, StopsAtTheFirstRoundThatChangesNothing) {
  int rounds = 0;
  LogicalPlan stable = lowered("RETURN 1");
  const LogicalPlan copy = stable.clone();
  EXPECT_EQ(optimize(std::move(stable), {}, rounds), copy);
  // The round that finds nothing to change is counted too, so a plan that starts out settled
  // reports 1, not 0.
  EXPECT_EQ(rounds, 1);

  // Pushdown moves the filter in the first round; the second changes nothing.
  LogicalPlan moved = lowered("MATCH (n:L) WHERE n.name = 'x' RETURN n");
  EXPECT_EQ(plan_to_text(optimize(std::move(moved), {}, rounds)),
            "Project [n AS n]\n  NodeScan n:L predicates=[name = 'x']\n");
  EXPECT_EQ(rounds, 2);
}

// A NaN constant equals nothing, so a plan holding one never compares equal
// to the round before: the driver gives up after eight rounds.
TEST(Optimize, PlanThatNeverSettlesStopsAfterEightRounds) {
  LogicalPlan plan =
      Filter{PlanBox(scan("L", "n")),
             Expr::binary(BinaryOp::Eq, expr_of("n.x"),
                          Expr::literal(Literal::floating(std::numeric_limits<double>::quiet_NaN()), Span{}),
                          Span{})};
  int rounds = 0;
  // The text is compared because plan equality fails on the NaN even for identical plans. It also
  // shows that the filter was still pushed into the scan.
  const std::string text = plan_to_text(optimize(std::move(plan), {}, rounds));
  EXPECT_EQ(rounds, kMaxOptimizeRounds);
  EXPECT_EQ(text, "NodeScan n:L predicates=[x = NaN] fetch=[x]\n");
}

// Optimising an optimised plan changes nothing.
TEST(Optimize, ResultIsAFixedPoint) {
  StatisticsCatalog catalog;
  LabelStats user = testing::label_stats("User", 100);
  user.properties["email"] = testing::property_stats(100, true);
  testing::add_label(catalog, std::move(user));
  const char* queries[] = {
      "MATCH (n:Person) WHERE n.age >= 18 AND n.name = 'Ann' AND n.city <> 'Rome' RETURN n.name",
      "MATCH (a:A), (b:B) WHERE a.x = 1 AND b.y = 2 AND a.k = b.k RETURN a, b",
      "MATCH (a:Person) WHERE EXISTS((a)-[:KNOWS]->()) RETURN a",
      "MATCH (u:User) WITH u WHERE u.email = $e RETURN u.name",
      "MATCH (a:P) OPTIONAL MATCH (a)-[:T]->(b:Q) WHERE b.x = 1 RETURN a, b ORDER BY a.k LIMIT 3",
      "UNWIND [1, 2] AS x MATCH (n:L {k: x}) RETURN n UNION MATCH (n:M) WHERE n.k = 'z' RETURN n",
  };
  for (const char* q : queries) {
    LogicalPlan once = optimize(lowered(q), catalog);
    int rounds = 0;
    EXPECT_EQ(optimize(once.clone(), catalog, rounds), once) << q;
    // An equal result alone would also pass if a later round undid an earlier change, so the count
    // must be 1 as well.
    EXPECT_EQ(rounds, 1) << q;
  }
}

// The rewrite chain run every round, pass by pass, to the first round that
// changes nothing.
LogicalPlan every_pass_each_round(LogicalPlan plan, const StatisticsCatalog& catalog) {
  LogicalPlan previous = rewrite_edge_type_count(std::move(plan));
  for (int rounds = 1;; ++rounds) {
    // The passes work on a copy, which leaves previous whole for the comparison at the end of the
    // round.
    LogicalPlan p = previous.clone();
    p = rewrite_property_lookup(std::move(p), catalog);
    p = push_down_predicates(std::move(p), {});
    p = normalize_filters(std::move(p));
    p = introduce_hash_joins(std::move(p), catalog);
    p = decorrelation::decorrelate(std::move(p));
    p = order_hash_join_inputs(std::move(p), catalog);
    // The set is built afresh from this round's plan, since the passes above may have moved or
    // removed the expressions that need a property.
    RequiredProperties required;
    collect_required_properties(p, required);
    p = push_down_properties(std::move(p), required);
    // The limit is tested after the passes have run, so the last permitted round still does its
    // work, and its result is returned even if it differs from previous.
    if (p == previous || rounds == kMaxOptimizeRounds) return p;
    previous = std::move(p);
  }
}

// The driver passes over the joins and semi-applies of plans that hold
// none; plans that hold them, at the top, below other operators or inside
// subplans, get every pass.
TEST(Optimize, SameAsEveryPassEveryRound) {
  // The unequal counts, 10 for A and 1000 for B, matter to the passes that read the catalogue, and
  // the join queries write the two labels in both orders.
  StatisticsCatalog catalog;
  testing::add_label(catalog, testing::label_stats("A", 10));
  testing::add_label(catalog, testing::label_stats("B", 1000));
  const char* queries[] = {
      "MATCH (a:Person {_id: $id})-[:KNOWS]->(b:Person) RETURN count(b) AS c",
      "MATCH (a:B), (b:A) WHERE a.k = b.k RETURN a, b",
      "MATCH (a:A), (b:B) WHERE a.k = b.k AND a.x > b.x RETURN count(*)",
      "MATCH (a:A) WHERE EXISTS((a)-[:KNOWS]->()) RETURN a",
      "MATCH (a:A) WHERE NOT EXISTS((a)-[:KNOWS]->(:B)) RETURN a.k ORDER BY a.k LIMIT 2",
      "MATCH (a:A) RETURN [(a)-[:T]->(b:B) WHERE b.x = 1 | b.k] AS ks",
      "MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b:B), (c:A) WHERE c.k = b.k RETURN a, c",
      "MATCH (a:A) WITH a MATCH (b:B) WHERE b.k = a.k AND EXISTS((b)-[:T]->()) RETURN a, b",
      "MATCH (n:A) RETURN n UNION MATCH (x:A), (y:B) WHERE x.k = y.k RETURN x AS n",
  };
  for (const char* q : queries) {
    int rounds = 0;
    EXPECT_EQ(plan_to_text(optimize(lowered(q), catalog, rounds)),
              plan_to_text(every_pass_each_round(lowered(q), catalog)))
        << q;
    // Equal text could hide a difference that is not printed, so the plans are also compared by
    // value.
    EXPECT_EQ(optimize(lowered(q), catalog), every_pass_each_round(lowered(q), catalog)) << q;
  }
}

}  // namespace
}  // namespace zorbel::plan
