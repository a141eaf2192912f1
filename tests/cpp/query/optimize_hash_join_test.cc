// Hash joins: equality filters over cross products, and join input order.
#include <gtest/gtest.h>

#include <limits>

#include "optimize_test_util.h"
#include "query/optimize/hash_join.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::filter;
using testing::lowered;
using testing::scan;

// Builds Filter-over-CrossProduct plans on scans of A and B, runs the hash join passes on them and
// compares the result as plan text or as a whole plan. The catalog made here supplies only node
// counts, and the relation between the two counts decides which input goes left. The passes
// consume the plan they get, so cases that expect no change clone it first. The last case runs the
// whole optimiser, where pushdown and fetch lists also act on the plan.
StatisticsCatalog ab_catalog(uint64_t a_nodes, uint64_t b_nodes) {
  StatisticsCatalog c;
  testing::add_label(c, testing::label_stats("A", a_nodes));
  testing::add_label(c, testing::label_stats("B", b_nodes));
  return c;
}

LogicalPlan cross_filter(const char* predicate) {
  return filter(LogicalPlan(CrossProduct{PlanBox(scan("A", "a")), PlanBox(scan("B", "b"))}), predicate);
}

std::string joined(const char* predicate, const StatisticsCatalog& c) {
  return plan_to_text(introduce_hash_joins(cross_filter(predicate), c));
}

TEST(HashJoin, EqualityAcrossTheInputsBecomesAKeySmallerSideLeft) {
  const StatisticsCatalog fewer_a = ab_catalog(10, 100);
  const StatisticsCatalog more_a = ab_catalog(100, 10);
  EXPECT_EQ(joined("a.x = b.y", fewer_a), "HashJoin on=[a.x = b.y]\n  NodeScan a:A\n  NodeScan b:B\n");
  // The equality is written b first, yet the key comes out as a.x = b.y: each pair is turned so
  // that its left expression reads the left input.
  EXPECT_EQ(joined("b.y = a.x", fewer_a), "HashJoin on=[a.x = b.y]\n  NodeScan a:A\n  NodeScan b:B\n");
  // With A at 100 nodes and B at 10, B moves left and the key turns with it. On the tie below, 10
  // against 10, the written order stays.
  EXPECT_EQ(joined("a.x = b.y", more_a), "HashJoin on=[b.y = a.x]\n  NodeScan b:B\n  NodeScan a:A\n");
  EXPECT_EQ(joined("a.x = b.y", ab_catalog(10, 10)), "HashJoin on=[a.x = b.y]\n  NodeScan a:A\n  NodeScan b:B\n");
  EXPECT_EQ(joined("a.x = b.y AND a.z > b.w AND a.k = b.k", fewer_a),
            "HashJoin on=[a.x = b.y, a.k = b.k] residual=(a.z > b.w)\n  NodeScan a:A\n  NodeScan b:B\n");
  // Conjuncts that give no key are joined with AND into one residual, in their written order.
  EXPECT_EQ(joined("a.x = b.y AND a.z > b.w AND b.v < a.u", fewer_a),
            "HashJoin on=[a.x = b.y] residual=((a.z > b.w) AND (b.v < a.u))\n  NodeScan a:A\n  NodeScan b:B\n");
}

TEST(HashJoin, NoKeyLeavesTheFilterAsItWas) {
  const StatisticsCatalog c = ab_catalog(10, 100);
  // Each predicate misses a key for its own reason: one side mixing a and b, no equality, a side
  // without variables, an equality under OR, or both sides reading the same input.
  for (const char* p : {"a.x + b.y = 1", "a.x < b.y", "a.x = 1", "a.x = b.y OR a.z = b.w", "a.x = a.y",
                        "a.x = b.y + a.z", "$p = b.y"}) {
    LogicalPlan plan = cross_filter(p);
    const LogicalPlan before = plan.clone();
    EXPECT_EQ(introduce_hash_joins(std::move(plan), c), before) << p;
  }
}

TEST(HashJoin, CorrelatedSubplansAreNotJoinedButAreOrdered) {
  const StatisticsCatalog c = ab_catalog(100, 10);
  // The filter over the cross product is the right child, the subplan run per row of x, so it must
  // survive even though a.x = b.y would give a key elsewhere.
  LogicalPlan in_subplan = SemiApply{false, PlanBox(scan("A", "x")), PlanBox(cross_filter("a.x = b.y"))};
  const LogicalPlan before = in_subplan.clone();
  EXPECT_EQ(introduce_hash_joins(std::move(in_subplan), c), before);

  // A HashJoin in a subplan (larger side left) is put in order.
  LogicalPlan join = HashJoin{PlanBox(scan("A", "a")), PlanBox(scan("B", "b")),
                              {KeyPair{testing::expr_of("a.x"), testing::expr_of("b.y")}}, std::nullopt};
  LogicalPlan outer = SemiApply{false, PlanBox(scan("A", "x")), PlanBox(std::move(join))};
  EXPECT_EQ(plan_to_text(order_hash_join_inputs(std::move(outer), c)),
            "SemiApply\n  NodeScan x:A\n  HashJoin on=[b.y = a.x]\n    NodeScan b:B\n    NodeScan a:A\n");
}

// With an estimate that is not a number the extraction exchanges the inputs
// and the ordering keeps them.
TEST(HashJoin, NotANumberEstimate) {
  StatisticsCatalog c = ab_catalog(10, 100);
  // The infinite fan-out multiplies the zero rows of the label Missing, which has no statistics
  // here, and 0 times infinity is NaN.
  testing::add_edge_type(c, "T", 1, std::numeric_limits<double>::infinity(), 0.0);
  // 0 scanned nodes times an infinite fan-out.
  LogicalPlan nan_side = expand(scan("Missing", "a"), "a", "m", {"T"});
  LogicalPlan plan = filter(LogicalPlan(CrossProduct{PlanBox(std::move(nan_side)), PlanBox(scan("B", "b"))}),
                            "a.x = b.y");
  LogicalPlan j = introduce_hash_joins(std::move(plan), c);
  // Comparisons with NaN are false, so "keep if left <= right" and "swap if right < left" agree on
  // ordinary numbers but part ways here. This pins the outcome for each pass.
  EXPECT_EQ(plan_to_text(j),
            "HashJoin on=[b.y = a.x]\n  NodeScan b:B\n  Expand (a)-[:T]->(m)\n    NodeScan a:Missing\n");
  // Put the NaN side left by hand: ordering leaves it there.
  HashJoin* hj = j.as<HashJoin>();
  std::swap(hj->left, hj->right);
  const LogicalPlan swapped = j.clone();
  EXPECT_EQ(order_hash_join_inputs(std::move(j), c), swapped);
}

TEST(HashJoin, InTheOptimiser) {
  // a.x = 'p' sinks into the scan of A while a.k = b.k becomes the key. B, with 10 nodes against
  // 1000, ends up left, so the key reads b.k = a.k.
  EXPECT_EQ(testing::optimized_text("MATCH (a:A), (b:B) WHERE a.x = 'p' AND a.k = b.k RETURN a.k", ab_catalog(1000, 10)),
            "Project [a.k AS a.k]\n"
            "  HashJoin on=[b.k = a.k]\n"
            "    NodeScan b:B fetch=[k]\n"
            "    NodeScan a:A predicates=[x = 'p'] fetch=[k, x]\n");
}

}  // namespace
}  // namespace zorbel::plan
