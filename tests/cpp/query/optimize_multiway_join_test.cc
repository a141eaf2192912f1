// The multiway-join rewrite of cyclic expansion chains.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/multiway_join.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::filter;
using testing::scan;

std::string rewritten(LogicalPlan plan) { return plan_to_text(multiway_join::rewrite(std::move(plan))); }

void expect_unchanged(LogicalPlan plan) {
  const LogicalPlan before = plan.clone();
  EXPECT_EQ(multiway_join::rewrite(std::move(plan)), before) << plan_to_text(before);
}

TEST(MultiwayJoin, SelfLoopOnTheScan) {
  const PropertyPredicate p = PropertyPredicate::eq("k", StatScalar::utf8("v"));
  LogicalPlan plan = expand(scan("L1", "a", {p}), "a", "a", {"T"});
  plan.as<Expand>()->target_bound = true;
  LogicalPlan out = multiway_join::rewrite(std::move(plan));
  const MultiwayJoin* m = out.as<MultiwayJoin>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->factorize_required);
  EXPECT_EQ(m->vars, (std::vector<MultiwayVar>{{"a", "L1", {p}}}));
  EXPECT_EQ(m->relations, (std::vector<MultiwayRelation>{{{"T"}, 0, 0, RelDirection::Outgoing}}));
  EXPECT_EQ(m->ordering, (std::vector<uint64_t>{0}));
}

TEST(MultiwayJoin, Triangle) {
  LogicalPlan chain = expand(expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "c", {"T"}, "L3"), "c", "a",
                             {"T"}, std::nullopt, RelDirection::Incoming);
  EXPECT_EQ(rewritten(std::move(chain)),
            "MultiwayJoin vars=[a:L1, b:L2, c:L3] relations=[2<-[:T]-0, 1-[:T]->2, 0-[:T]->1] "
            "ordering=[0, 1, 2] factorize\n");
}

TEST(MultiwayJoin, ChainsThatStay) {
  // Acyclic.
  expect_unchanged(expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "c", {"T"}, "L3"));
  // Over an unlabelled scan, or over another operator.
  expect_unchanged(expand(scan(std::nullopt, "a"), "a", "a", {"T"}));
  expect_unchanged(expand(LogicalPlan(Argument{{"a"}}), "a", "a", {"T"}));
  // A new destination without a label.
  expect_unchanged(expand(expand(scan("L1", "a"), "a", "b", {"T"}), "b", "a", {"T"}));
  // One variable with two labels.
  expect_unchanged(expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "a", {"T"}, "L9"));
  // A non-plain expansion anywhere in the chain.
  auto cycle = [] { return expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "a", {"T"}); };
  std::vector<void (*)(Expand&)> spoilers = {
      [](Expand& e) { e.edge_variable = "r"; },
      [](Expand& e) { e.length = LengthBounds{1, 2}; },
      [](Expand& e) { e.path_variable = "p"; },
      [](Expand& e) { e.optional = true; },
      [](Expand& e) { e.shortest = ShortestMode::Shortest; },
      [](Expand& e) { e.direction = RelDirection::Both; },
      [](Expand& e) { e.edge_types.reset(); },
  };
  for (auto spoil : spoilers) {
    LogicalPlan top = cycle();
    spoil(*top.as<Expand>());
    expect_unchanged(std::move(top));
    LogicalPlan low = cycle();
    spoil(*low.as<Expand>()->input->as<Expand>());
    expect_unchanged(std::move(low));
  }
}

TEST(MultiwayJoin, SameLabelTwiceIsConsistent) {
  LogicalPlan chain = expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "a", {"T"}, "L1");
  EXPECT_EQ(multiway_join::rewrite(std::move(chain)).kind(), PlanKind::MultiwayJoin);
}

TEST(MultiwayJoin, FilterEndsTheChainAndSubplansStay) {
  LogicalPlan cycle = expand(expand(scan("L1", "a"), "a", "b", {"T"}, "L2"), "b", "a", {"T"});
  // Above a Filter the chain is tried from the expansion below it.
  LogicalPlan over_filter = expand(filter(cycle.clone(), "b.x = 1"), "a", "c", {"U"}, "L3");
  EXPECT_EQ(rewritten(std::move(over_filter)),
            "Expand (a)-[:U]->(c:L3)\n"
            "  Filter (b.x = 1)\n"
            "    MultiwayJoin vars=[a:L1, b:L2] relations=[1-[:T]->0, 0-[:T]->1] ordering=[0, 1] factorize\n");
  expect_unchanged(SemiApply{false, PlanBox(scan("P", "x")), PlanBox(cycle.clone())});
  expect_unchanged(OptionalApply{PlanBox(scan("P", "x")), PlanBox(cycle.clone()), {"a", "b"}});
  EXPECT_EQ(rewritten(SemiApply{false, PlanBox(cycle.clone()), PlanBox(scan("P", "x"))}).find("MultiwayJoin"), 12u);
  // A plan holding a MultiwayJoin comes back unchanged.
  LogicalPlan once = multiway_join::rewrite(cycle.clone());
  EXPECT_EQ(multiway_join::rewrite(once.clone()), once);
}

TEST(MultiwayJoin, Ordering) {
  auto var = [](std::string name) { return MultiwayVar{std::move(name), "L", {}}; };
  auto rel = [](uint64_t from, uint64_t to) { return MultiwayRelation{{"T"}, from, to, RelDirection::Outgoing}; };
  // Degrees after the head: b 2, c 3, d 2; only d shares a relation with
  // a, then c (the highest degree) with d.
  std::vector<MultiwayVar> vars = {var("a"), var("b"), var("c"), var("d")};
  std::vector<MultiwayRelation> rels = {rel(1, 2), rel(2, 3), rel(2, 1), rel(3, 0)};
  EXPECT_EQ(multiway_join::variable_ordering(vars, rels, "a"), (std::vector<uint64_t>{0, 3, 2, 1}));
  // a-b, b-c, c-d, d-e, e-c: c has the highest degree but shares no
  // relation with a, so every prefix stays connected: a, b, c, d, e.
  vars = {var("a"), var("b"), var("c"), var("d"), var("e")};
  rels = {rel(0, 1), rel(1, 2), rel(2, 3), rel(3, 4), rel(4, 2)};
  EXPECT_EQ(multiway_join::variable_ordering(vars, rels, "a"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  // Variables no relation reaches are left out.
  vars = {var("a"), var("b"), var("c")};
  rels = {rel(0, 1), rel(1, 0)};
  EXPECT_EQ(multiway_join::variable_ordering(vars, rels, "a"), (std::vector<uint64_t>{0, 1}));
  // Equal degrees: by name, a prefix first.
  vars = {var("h"), var("bb"), var("b")};
  rels = {rel(0, 1), rel(1, 2), rel(2, 0)};
  EXPECT_EQ(multiway_join::variable_ordering(vars, rels, "h"), (std::vector<uint64_t>{0, 2, 1}));
}

TEST(MultiwayJoin, CycleTest) {
  auto rel = [](uint64_t from, uint64_t to) { return MultiwayRelation{{"T"}, from, to, RelDirection::Outgoing}; };
  EXPECT_FALSE(multiway_join::has_cycle(3, {rel(0, 1), rel(1, 2)}));
  EXPECT_TRUE(multiway_join::has_cycle(1, {rel(0, 0)}));
  EXPECT_TRUE(multiway_join::has_cycle(2, {rel(0, 1), rel(1, 0)}));
  EXPECT_TRUE(multiway_join::has_cycle(3, {rel(0, 1), rel(1, 2), rel(2, 0)}));
  std::vector<uint64_t> parent = {1, 2, 3, 3};
  EXPECT_EQ(multiway_join::find_root(parent, 0), 3u);
  EXPECT_EQ(parent, (std::vector<uint64_t>{3, 3, 3, 3}));
}

}  // namespace
}  // namespace zorbel::plan
