// Decorrelation of semi-applies into hash semi-joins on the node id.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/decorrelation.h"
#include "query/optimize/pushdown.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::filter;
using testing::lowered;
using testing::scan;

std::string decorrelated(const char* query) { return plan_to_text(decorrelation::decorrelate(lowered(query))); }

bool rewritten(const char* query) { return decorrelated(query).find("HashSemiJoin") != std::string::npos; }

TEST(Decorrelation, ExistsBecomesASemiJoinOnTheId) {
  EXPECT_EQ(decorrelated("MATCH (a:Person) WHERE EXISTS((a)-[:KNOWS]->()) RETURN a"),
            "Project [a AS a]\n"
            "  HashSemiJoin on=[a._id = a._id]\n"
            "    NodeScan a:Person\n"
            "    Expand (a)-[:KNOWS]->(__anon0)\n"
            "      NodeScan a:Person\n");
  EXPECT_EQ(decorrelated("MATCH (a:Person) WHERE NOT EXISTS((a)-[:KNOWS]->()) RETURN a"),
            "Project [a AS a]\n"
            "  AntiHashSemiJoin on=[a._id = a._id]\n"
            "    NodeScan a:Person\n"
            "    Expand (a)-[:KNOWS]->(__anon0)\n"
            "      NodeScan a:Person\n");
  // The key expressions are built with empty spans.
  LogicalPlan plan = decorrelation::decorrelate(lowered("MATCH (a:Person) WHERE EXISTS((a)-->()) RETURN a"));
  const auto* join = plan.as<Project>()->input->as<HashSemiJoin>();
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->keys[0].left, decorrelation::id_key("a"));
  EXPECT_EQ(join->keys[0].left.span, (Span{0, 0}));
}

TEST(Decorrelation, WhichSemiAppliesAreRewritten) {
  struct Case {
    const char* query;
    bool rewritten;
  };
  const Case cases[] = {
      {"MATCH (a) WHERE EXISTS((a)-->()) RETURN a", false},
      {"MATCH (x:Person)-[:KNOWS]->(a:Person) WHERE EXISTS((a)-->()) RETURN a", true},
      {"MATCH (x:Person)-[:KNOWS]->(a) WHERE EXISTS((a)-->()) RETURN a", false},
      {"UNWIND $ids AS a MATCH (a)-->(b) WHERE EXISTS((a)-->()) RETURN a", false},
      {"MATCH (x:Person) WITH x AS a MATCH (a)-->(b) WHERE EXISTS((a)-->()) RETURN a", false},
      {"MATCH (a:P), (b:P) WHERE EXISTS((a)-->(b)) RETURN a", false},
      {"MATCH (a:P) WHERE EXISTS((a)-->(:Q)) RETURN a", true},
      {"MATCH (a:P {k: 1}) WHERE EXISTS((a)-[:T]->({v: 2})) RETURN a", true},
      {"MATCH (a:P) WHERE EXISTS((a)-->(a)) RETURN a", true},
      {"MATCH (a:P) RETURN a UNION MATCH (a:P) WHERE EXISTS((a)-->()) RETURN a", true},
      // Labels met inside a subplan or on an optional expansion do not hold
      // for the rows of the input.
      {"MATCH (z) MATCH (a:A) WHERE NOT EXISTS((a)-[:R]->(z:Person)) AND EXISTS((z)-[:R]->()) RETURN z", false},
      {"MATCH (x:P) OPTIONAL MATCH (x)-->(z:Q) WITH z WHERE EXISTS((z)-->()) RETURN z", false},
      {"MATCH (x:P) OPTIONAL MATCH (x)-->(y)-->(z:Q) WITH z WHERE EXISTS((z)-->()) RETURN z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c.query), c.rewritten) << c.query << "\n" << decorrelated(c.query);
}

// A name bound anew by a projection is not the node its old label describes:
// after WITH u AS v, v is the node u, whatever the label of an earlier v.
TEST(Decorrelation, RebindingANameDropsItsLabel) {
  EXPECT_FALSE(rewritten("MATCH (v:L)-->(u) WITH u AS v MATCH (v) WHERE EXISTS((v)-->(:X)) RETURN v"));
  EXPECT_FALSE(rewritten("MATCH (v:L) WITH v.k AS v MATCH (w) WHERE EXISTS((v)-->()) RETURN v"));
  EXPECT_TRUE(rewritten("MATCH (v:L) WITH v MATCH (v)-->(w) WHERE EXISTS((v)-->()) RETURN v"));
}

TEST(Decorrelation, SubplansThatAreNotPlainChainsStay) {
  auto semi = [](LogicalPlan subplan) {
    return LogicalPlan(SemiApply{false, PlanBox(scan("P", "a")), PlanBox(std::move(subplan))});
  };
  auto arg = [] { return LogicalPlan(Argument{{"a"}}); };
  std::vector<LogicalPlan> stays;
  stays.push_back(semi(Aggregate{PlanBox(expand(arg(), "a", "b", {"T"})), {}, {}}));
  stays.push_back(semi(TopN{0, 1, PlanBox(expand(arg(), "a", "b", {"T"})), {}}));
  stays.push_back(semi(Distinct{PlanBox(expand(arg(), "a", "b", {"T"}))}));
  stays.push_back(semi(Unwind{PlanBox(arg()), testing::expr_of("[1]"), "x"}));
  stays.push_back(semi(CrossProduct{PlanBox(arg()), PlanBox(scan("Q", "q"))}));
  stays.push_back(semi(SemiApply{false, PlanBox(arg()), PlanBox(expand(LogicalPlan(Argument{{"a"}}), "a", "b", {"T"}))}));
  // Two Argument leaves, or an Argument with two names.
  stays.push_back(semi(Union{true, PlanBox(arg()), PlanBox(arg())}));
  stays.push_back(semi(expand(LogicalPlan(Argument{{"a", "c"}}), "a", "b", {"T"})));
  // The subplan reaches outer names that its Argument does not pass: the
  // destination c of a bound-target expansion, or a filter on c.
  LogicalPlan bound_target = expand(arg(), "a", "c", {"T"});
  bound_target.as<Expand>()->target_bound = true;
  stays.push_back(semi(std::move(bound_target)));
  stays.push_back(semi(filter(expand(arg(), "a", "b", {"T"}), "b.k = c.k")));
  for (LogicalPlan& plan : stays) {
    const LogicalPlan before = plan.clone();
    EXPECT_EQ(decorrelation::decorrelate(std::move(plan)), before) << plan_to_text(before);
  }

  // A bound-target expansion back to the argument itself is self-contained.
  LogicalPlan loop = expand(arg(), "a", "a", {"T"});
  loop.as<Expand>()->target_bound = true;
  EXPECT_EQ(decorrelation::decorrelate(semi(std::move(loop))).kind(), PlanKind::HashSemiJoin);
}

TEST(Decorrelation, InsidePatternListSubplans) {
  LogicalPlan inner = SemiApply{false, PlanBox(expand(LogicalPlan(Argument{{"a"}}), "a", "b", {"T"}, "Q")),
                                PlanBox(expand(LogicalPlan(Argument{{"b"}}), "b", "c", {"U"}))};
  LogicalPlan plan = PatternList{PlanBox(scan("P", "a")), PlanBox(std::move(inner)), testing::expr_of("b"), "bs"};
  EXPECT_EQ(plan_to_text(decorrelation::decorrelate(std::move(plan))),
            "PatternList b AS bs\n"
            "  NodeScan a:P\n"
            "  HashSemiJoin on=[b._id = b._id]\n"
            "    Expand (a)-[:T]->(b:Q)\n"
            "      Argument [a]\n"
            "    Expand (b)-[:U]->(c)\n"
            "      NodeScan b:Q\n");
}

// With the catalogue's counts, a semi-apply whose input is estimated to
// hold fewer rows than the label has nodes stays: each row tests its own
// node. A label the catalogue does not count is joined as without it.
TEST(Decorrelation, FewInputRowsKeepTheSemiApply) {
  StatisticsCatalog catalog;
  LabelStats person = testing::label_stats("Person", 1000);
  person.properties["age"] = testing::property_stats(100);
  testing::add_label(catalog, std::move(person));
  testing::add_label(catalog, testing::label_stats("Post", 500));
  testing::add_edge_type(catalog, "KNOWS", 10000, 10.0, 10.0);
  testing::add_edge_type(catalog, "WROTE", 500, 0.5, 1.0);
  struct Case {
    const char* query;
    bool joined;
  };
  const Case cases[] = {
      // Every node of the label, or more rows than that: joined.
      {"MATCH (a:Person) WHERE EXISTS((a)-[:WROTE]->(:Post)) RETURN a", true},
      {"MATCH (x:Person)-[:KNOWS]->(a:Person) WHERE NOT EXISTS((a)-[:WROTE]->()) RETURN a", true},
      // A filtered scan, its expansion, and the same after a WITH: per row.
      {"MATCH (a:Person) WHERE a.age = 30 AND EXISTS((a)-[:WROTE]->(:Post)) RETURN a", false},
      {"MATCH (x:Person)-[:KNOWS]->(a:Person) WHERE x.age = 30 AND NOT EXISTS((a)-[:WROTE]->()) RETURN a", false},
      {"MATCH (x:Person)-[:KNOWS]->(a:Person) WHERE x.age = 30 WITH x, a WHERE EXISTS((a)-[:WROTE]->(:Post)) "
       "RETURN count(*)",
       false},
      // A label without statistics.
      {"MATCH (a:Tag) WHERE a.age = 30 AND EXISTS((a)-[:WROTE]->()) RETURN a", true},
  };
  for (const Case& c : cases) {
    LogicalPlan plan = lowered(c.query);
    plan = push_down_predicates(std::move(plan), {});
    const std::string text = plan_to_text(decorrelation::decorrelate(plan.clone(), catalog));
    EXPECT_EQ(text.find("SemiJoin") != std::string::npos, c.joined) << c.query << "\n" << text;
    EXPECT_EQ(text.find("SemiApply") != std::string::npos, !c.joined) << c.query << "\n" << text;
    // Without the catalogue every one is joined.
    EXPECT_NE(plan_to_text(decorrelation::decorrelate(std::move(plan))).find("SemiJoin"), std::string::npos)
        << c.query;
  }
}

TEST(Decorrelation, SecondRunChangesNothing) {
  for (const char* q : {"MATCH (a:Person) WHERE EXISTS((a)-[:KNOWS]->()) AND NOT EXISTS((a)-->(:X)) RETURN a",
                        "MATCH (a) WHERE EXISTS((a)-->()) RETURN a"}) {
    LogicalPlan once = decorrelation::decorrelate(lowered(q));
    EXPECT_EQ(decorrelation::decorrelate(once.clone()), once) << q;
  }
}

TEST(Decorrelation, Helpers) {
  LogicalPlan sub = filter(expand(LogicalPlan(Argument{{"a"}}), "a", "b", {"T"}, "Q"), "b.x = 1");
  EXPECT_EQ(decorrelation::collect_arguments(sub), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_TRUE(decorrelation::is_simple(sub));
  auto labels = decorrelation::collect_labels(sub);
  EXPECT_EQ(labels.at("b"), std::optional<std::string>("Q"));
  EXPECT_EQ(labels.count("a"), 0u);

  auto replaced = decorrelation::replace_argument(sub.clone(), "a", "P");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(plan_to_text(*replaced), "Filter (b.x = 1)\n  Expand (a)-[:T]->(b:Q)\n    NodeScan a:P\n");

  auto failed = decorrelation::replace_argument(LogicalPlan(Distinct{PlanBox(scan("P", "a"))}), "a", "P");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "decorrelation::replace_argument: unsupported operator reached: Distinct");
}

}  // namespace
}  // namespace zorbel::plan
