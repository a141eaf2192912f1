// The logical plan model: names, children, deep copy, structural equality and
// the text form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lower_test_util.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {
namespace {

using testing::lower_text;

// Spans take part in equality, so the default empty span lets two variables of the same name,
// built in different places, compare equal.
Expr var(const char* name, Span span = Span{}) { return make_variable(name, span); }

// Gives a leaf without label, predicates or fetch list. Tests pass a different alias for each
// input, so the alias alone tells which child came back.
LogicalPlan scan(const char* alias) { return NodeScan{std::nullopt, alias, {}, std::nullopt, {}}; }

// A plan touching many operator kinds and records.
LogicalPlan big_plan() {
  // One query is written to reach many operators at once: semi-joins from EXISTS, optional
  // expansion, aggregation, a pattern comprehension, paging, UNWIND, MERGE with both action lists,
  // REMOVE and DELETE. The second UNION part spells out the six names that `*` stands for at that
  // point: a, n, cs, zs, c2 and m. Tests below search this plan for a Filter and an Unwind, so an
  // edit to the query has to keep both.
  auto parsed = lower_text(
      "MATCH (a:L {x: 1})-[r:T*1..2]->(b) WHERE EXISTS((a)-->()) AND NOT EXISTS((b)-->()) "
      "OPTIONAL MATCH (b)-->(c)-->(d) WHERE d.y = 1.5 "
      "WITH a, count(DISTINCT b) AS n, collect(c) AS cs, [(a)-->(z) | z.name] AS zs "
      "ORDER BY n DESC SKIP 1 LIMIT 10 UNWIND cs AS c2 "
      "MERGE (a)-[:R {w: 1}]->(m:M $p) ON CREATE SET m.k = c2, m += {q: 1} ON MATCH SET m:Seen "
      "REMOVE m.old, m:Old DETACH DELETE c2 RETURN DISTINCT * UNION ALL RETURN 1 AS a, 2 AS n, "
      "3 AS cs, 4 AS zs, 5 AS c2, 6 AS m");
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a plan. On failure the caller gets an Empty plan, which its own check of
  // the root kind then stops on.
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().to_string());
  return parsed.ok() ? std::move(*parsed) : LogicalPlan(Empty{});
}

// Finds the first operator of `kind` in a depth-first walk.
LogicalPlan* find(LogicalPlan& plan, PlanKind kind) {
  // The node itself is tested before its children, so the hit nearest the root on the first
  // matching branch wins, and the root can be the answer. The result is null when no operator has
  // that kind.
  if (plan.kind() == kind) return &plan;
  for (const LogicalPlan* child : plan.children()) {
    // children() hands out const pointers. The cast gives back write access, which fits because
    // the caller passed a mutable plan and wants to edit the operator in place.
    if (LogicalPlan* hit = find(const_cast<LogicalPlan&>(*child), kind)) return hit;
  }
  return nullptr;
}

TEST(PlanModel, EqualsItsCloneAndAChangedSpanBreaksEquality) {
  LogicalPlan plan = big_plan();
  // The root is a bare Union because the query uses UNION ALL; a plain UNION would put a Distinct
  // above it.
  ASSERT_EQ(plan.kind(), PlanKind::Union);
  LogicalPlan copy = plan.clone();
  EXPECT_EQ(copy, plan);

  // Move one span of one expression deep inside the copy.
  LogicalPlan* filter = find(copy, PlanKind::Filter);
  ASSERT_NE(filter, nullptr);
  // A reference, not a copy, is needed here: the edits below must land inside `copy` itself for
  // the comparisons to notice them.
  Expr& predicate = filter->as<Filter>()->predicate;
  // One step in one span, far below the root, must be enough to break equality, which shows that
  // the comparison goes down through operators into expressions and their positions. Undoing the
  // step must restore equality, so nothing else was disturbed.
  predicate.span.end += 1;
  EXPECT_NE(copy, plan);
  predicate.span.end -= 1;
  EXPECT_EQ(copy, plan);

  // The copy is deep: changing it leaves the original alone.
  find(copy, PlanKind::Unwind)->as<Unwind>()->alias = "other";
  EXPECT_NE(copy, plan);
  // The query holds a single UNWIND, so this finds the counterpart of the operator just renamed in
  // the copy. Had clone() shared it, the alias here would read "other".
  EXPECT_EQ(find(plan, PlanKind::Unwind)->as<Unwind>()->alias, "c2");
}

// Variants such as Union and UnionAll share one struct and differ in a flag. The flag has to count
// in equality and also pick the name, or two plans with different meaning would compare equal or
// print alike.
TEST(PlanModel, FlagsAreFieldsAndGiveSecondNames) {
  LogicalPlan u = Union{false, scan("a"), scan("b")};
  LogicalPlan ua = Union{true, scan("a"), scan("b")};
  EXPECT_NE(u, ua);
  EXPECT_EQ(u.name(), "Union");
  EXPECT_EQ(ua.name(), "UnionAll");

  Expand e{false, false, scan("a"), "a", std::nullopt, RelDirection::Outgoing, std::nullopt, "b",
           std::nullopt, std::nullopt, ShortestMode::None, std::nullopt};
  Expand oe = e;
  oe.optional = true;
  EXPECT_NE(LogicalPlan(e), LogicalPlan(oe));
  EXPECT_EQ(LogicalPlan(e).name(), "Expand");
  EXPECT_EQ(LogicalPlan(oe).name(), "OptionalExpand");

  EXPECT_EQ(LogicalPlan(Delete{true, scan("a"), {var("a")}}).name(), "DetachDelete");
  EXPECT_EQ(LogicalPlan(Delete{false, scan("a"), {var("a")}}).name(), "Delete");
  EXPECT_EQ(LogicalPlan(HashSemiJoin{true, scan("a"), scan("b"), {}, std::nullopt}).name(),
            "AntiHashSemiJoin");
  EXPECT_EQ(LogicalPlan(HashSemiJoin{false, scan("a"), scan("b"), {}, std::nullopt}).name(),
            "HashSemiJoin");
  EXPECT_EQ(LogicalPlan(SemiApply{true, scan("a"), scan("b")}).name(), "AntiSemiApply");
  // Of the two leading flags of Project, the first alone decides the name: the second is true both
  // here and in the next line, yet the names differ.
  EXPECT_EQ(LogicalPlan(Project{true, true, scan("a"), {}}).name(), "ProjectDistinct");
  EXPECT_EQ(LogicalPlan(Project{false, true, scan("a"), {}}).name(), "Project");
}

TEST(PlanModel, KindsAndChildren) {
  EXPECT_EQ(LogicalPlan(scan("a")).kind(), PlanKind::NodeScan);
  // These two lines pin the numeric values of the enumerators. Putting a new kind ahead of them,
  // or reordering the list, shifts the numbers and fails the test.
  EXPECT_EQ(static_cast<int>(LogicalPlan(EdgeTypeCount{{"T"}, "c"}).kind()), 24);
  EXPECT_EQ(static_cast<int>(LogicalPlan(OptionalApply{scan("a"), scan("b"), {"b"}}).kind()), 25);

  EXPECT_TRUE(LogicalPlan(scan("a")).children().empty());
  EXPECT_TRUE(LogicalPlan(Argument{{"a"}}).children().empty());
  EXPECT_TRUE(LogicalPlan(Empty{}).children().empty());
  // A MultiwayJoin describes its inputs as variables and relations rather than as child plans, so
  // a walk over children() ends here, as it does at a scan.
  EXPECT_TRUE(LogicalPlan(MultiwayJoin{}).children().empty());

  LogicalPlan top = TopN{0, kNoLimit, scan("a"), {}};
  ASSERT_EQ(top.children().size(), 1u);
  EXPECT_EQ(*top.children()[0], LogicalPlan(scan("a")));

  // The order of children is part of the contract: the plan that feeds the rows comes first and
  // the one run for them second. Two different aliases are used so that a swap would show.
  LogicalPlan pl = PatternList{scan("input"), scan("sub"), var("x"), "__pc0"};
  ASSERT_EQ(pl.children().size(), 2u);
  EXPECT_EQ(pl.children()[0]->as<NodeScan>()->alias, "input");
  EXPECT_EQ(pl.children()[1]->as<NodeScan>()->alias, "sub");

  LogicalPlan hj = HashJoin{scan("left"), scan("right"), {KeyPair{var("a"), var("b")}}, std::nullopt};
  ASSERT_EQ(hj.children().size(), 2u);
  EXPECT_EQ(hj.children()[0]->as<NodeScan>()->alias, "left");

  LogicalPlan oa = OptionalApply{scan("input"), scan("sub"), {"b"}};
  EXPECT_EQ(oa.children()[0]->as<NodeScan>()->alias, "input");
  EXPECT_EQ(oa.children()[1]->as<NodeScan>()->alias, "sub");
}

// Literals compare by the rules for floating-point numbers and not by their bits. Zero and
// negative zero are equal although their bits differ, and NaN is unequal to itself, so a plan
// holding NaN differs even from its own clone. Code that uses equality to detect a changed plan
// will see a change there each time.
TEST(PlanModel, FloatLiteralsCompareAsNumbers) {
  // Both the scan and the span are the same in each plan built here, which leaves the number as
  // the sole possible difference.
  auto filter = [](double v) {
    return LogicalPlan(Filter{scan("a"), Expr::literal(Literal::floating(v), Span{1, 2})});
  };
  EXPECT_EQ(filter(0.0), filter(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LogicalPlan p = filter(nan);
  EXPECT_NE(p, p.clone());
}

TEST(PlanModel, RecordsCompareFieldByField) {
  // The neighbours in this group differ in one field at a time: first the argument, then the kind,
  // then the distinct flag. A comparison that skipped a field would let one of these pairs pass as
  // equal.
  AggregateFunction count{AggregateKind::Count, false, std::nullopt};
  AggregateFunction count_x{AggregateKind::Count, false, var("x")};
  AggregateFunction sum_x{AggregateKind::Sum, false, var("x")};
  EXPECT_NE(count, count_x);
  EXPECT_NE(count_x, sum_x);
  EXPECT_EQ(sum_x, (AggregateFunction{AggregateKind::Sum, false, var("x")}));
  EXPECT_NE(sum_x, (AggregateFunction{AggregateKind::Sum, true, var("x")}));

  // The two items share a target and a value but are different alternatives of the item type, so
  // equality must look at which alternative is held as well as at its contents.
  LogicalPlan a = Set{scan("n"), {SetProperty{"n", "k", var("v")}}};
  LogicalPlan b = Set{scan("n"), {SetMergeProperties{"n", var("v")}}};
  EXPECT_NE(a, b);
  LogicalPlan t1 = TopN{1, 2, scan("n"), {SortKey{var("n"), true}}};
  LogicalPlan t2 = TopN{1, 2, scan("n"), {SortKey{var("n"), false}}};
  EXPECT_NE(t1, t2);
}

TEST(PlanModel, TextFormOfOperatorsLoweringNeverBuilds) {
  // Relations and ordering refer to variables by their index in the list: `0-[:T|U]->1` runs from
  // a to b, and the ordering {1, 0} takes b before a. Inserting a variable at the front would
  // shift all of these numbers.
  MultiwayJoin mj{true,
                  {MultiwayVar{"a", "L", {}}, MultiwayVar{"b", std::nullopt, {}}},
                  {MultiwayRelation{{"T", "U"}, 0, 1, RelDirection::Outgoing}},
                  {1, 0}};
  LogicalPlan plan = HashSemiJoin{
      true,
      LogicalPlan(HashJoin{LogicalPlan(NodeByPropertyValue{LogicalPlan(Empty{}), "L", "n", "email", Expr::parameter("e", Span{})}),
               LogicalPlan(NodeScan{"L", "m", {}, std::vector<std::string>{"name", "age"}, {}}),
               {KeyPair{var("n"), var("m")}},
               var("ok")}),
      LogicalPlan(CrossProduct{LogicalPlan(mj), LogicalPlan(EdgeTypeCount{{"T"}, "c"})}),
      {},
      std::nullopt};
  // Optional parts are printed when present and left out otherwise: the inner join shows
  // residual=ok, while the semi-join has no residual and prints none. An empty key list is
  // different and still prints as on=[].
  EXPECT_EQ(plan_to_text(plan),
            "AntiHashSemiJoin on=[]\n"
            "  HashJoin on=[n = m] residual=ok\n"
            "    NodeByPropertyValue n:L email=$e\n"
            "      Empty\n"
            "    NodeScan m:L fetch=[name, age]\n"
            "  CrossProduct\n"
            "    MultiwayJoin vars=[a:L, b] relations=[0-[:T|U]->1] ordering=[1, 0] factorize\n"
            "    EdgeTypeCount [T] AS c\n");
}

TEST(PlanModel, TextFormOfPushedDownPredicates) {
  NodeScan s{"P", "n",
             {PropertyPredicate::gt("age", StatScalar::int64(3)),
              PropertyPredicate::range("score", StatScalar::float64(0.5), StatScalar::float64(2)),
              PropertyPredicate::in("name", {StatScalar::utf8("a'b"), StatScalar::boolean(true)}),
              PropertyPredicate::is_null("gone")},
             std::nullopt,
             {}};
  // The number type stays visible in the text: the integer prints as 3, while the float 2 prints
  // as 2.0. The quote inside a'b comes out with a single backslash before it; the second backslash
  // belongs to the C++ literal.
  EXPECT_EQ(plan_to_text(s),
            "NodeScan n:P predicates=[age > 3, 0.5 <= score <= 2.0, name IN ['a\\'b', TRUE], gone "
            "IS NULL]\n");
  NodeScan other = s;
  // Changes `age > 3` to `age >= 3` and leaves column and bound alone, so the plans can differ by
  // the comparison operator only.
  other.predicates[0] = PropertyPredicate::ge("age", StatScalar::int64(3));
  EXPECT_NE(LogicalPlan(other), LogicalPlan(s));
}

}  // namespace
}  // namespace zorbel::plan
