// Cardinality estimates of plan operators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/manifest.h"
#include "optimize_test_util.h"
#include "query/cost/cardinality.h"

namespace zorbel::plan {
namespace {

using testing::expand;
using testing::expr_of;
using testing::filter;
using testing::scan;

// Drops the operator names, bindings and child estimates that the estimate also carries, so most
// checks below compare a single number.
double rows(const LogicalPlan& plan, const StatisticsCatalog& c) { return cardinality::estimate(plan, c).rows; }

// An input of exactly `n` rows: an Unwind of n elements over Empty.
LogicalPlan rows_of(size_t n, std::string alias = "x") {
  // With n = 0 the list is empty and the input has zero rows, which the empty-input checks below
  // rely on. The alias is bound to integers, so no label's statistics apply to it.
  std::vector<Expr> items(n, expr_of("1"));
  return Unwind{PlanBox(LogicalPlan(Empty{})), Expr(expr::List{std::move(items)}, Span{}), std::move(alias)};
}

StatisticsCatalog person_catalog() {
  StatisticsCatalog c;
  LabelStats person = testing::label_stats("Person", 1000);
  person.properties["age"] = testing::property_stats(50);
  person.properties["p"] = testing::property_stats(20);
  testing::add_label(c, std::move(person));
  testing::add_label(c, testing::label_stats("Other", 24));
  testing::add_edge_type(c, "KNOWS", 100, 3.5, 1.5);
  return c;
}

TEST(Cardinality, Scans) {
  const StatisticsCatalog c = person_catalog();
  // Equality keeps one distinct value's share: 1000 / 50 = 20.
  EXPECT_DOUBLE_EQ(rows(scan("Person", "n", {PropertyPredicate::eq("age", StatScalar::int64(30))}), c), 20.0);
  // Without a label the scan covers the nodes of both labels, 1000 + 24.
  EXPECT_DOUBLE_EQ(rows(scan(std::nullopt, "n"), c), 1024.0);
  // A label absent from the catalog counts as having no nodes, so the predicate has nothing left
  // to scale.
  EXPECT_DOUBLE_EQ(rows(scan("Missing", "n", {PropertyPredicate::is_null("x")}), c), 0.0);
  const auto e = cardinality::estimate(scan("Person", "n"), c);
  EXPECT_EQ(e.op, "NodeScan");
  EXPECT_EQ(e.bindings.at("n"), (VariableBinding{"Person", std::nullopt}));
}

TEST(Cardinality, Expansions) {
  const StatisticsCatalog c = person_catalog();
  // One outgoing hop multiplies the input by the mean out-degree, 20 * 3.5 = 70; in both
  // directions the degrees add up, 20 * (3.5 + 1.5) = 100.
  EXPECT_DOUBLE_EQ(rows(expand(rows_of(20), "x", "b", {"KNOWS"}), c), 70.0);
  EXPECT_DOUBLE_EQ(rows(expand(rows_of(20), "x", "b", {"KNOWS"}, std::nullopt, RelDirection::Both), c), 100.0);
  // Neither type is in the catalog, so a fallback degree applies: 4 per row for the two types
  // together, 10 * 4 = 40.
  EXPECT_DOUBLE_EQ(rows(expand(rows_of(10), "x", "b", {"X", "Y"}), c), 40.0);

  StatisticsCatalog zero;
  testing::add_edge_type(zero, "KNOWS", 0, 0.0, 0.0);
  // One known type is enough to switch the fallback off: KNOWS has a recorded degree of 0 and the
  // unknown X adds nothing to it.
  EXPECT_DOUBLE_EQ(rows(expand(rows_of(10), "x", "b", {"X", "KNOWS"}), zero), 0.0);
  LogicalPlan optional = expand(rows_of(10), "x", "b", {"X", "KNOWS"});
  optional.as<Expand>()->optional = true;
  // An optional expansion emits a row even where nothing matches, so the estimate may not fall
  // below its 10 input rows.
  EXPECT_DOUBLE_EQ(rows(optional, zero), 10.0);
  LogicalPlan untyped = expand(rows_of(10), "x", "b", {});
  // With no type named, the fallback is 2 per row, whether the catalog holds a type of degree 0 or
  // is empty.
  EXPECT_DOUBLE_EQ(rows(untyped, zero), 20.0);
  EXPECT_DOUBLE_EQ(rows(untyped, StatisticsCatalog{}), 20.0);

  StatisticsCatalog four;
  testing::add_edge_type(four, "T", 1, 4.0, 0.0);
  testing::add_edge_type(four, "U", 1, 30.0, 0.0);
  LogicalPlan var = expand(rows_of(1), "x", "b", {"T"});
  var.as<Expand>()->length = LengthBounds{1, 3};
  // The longest length alone sets the estimate: 4 * 4 * 4 = 64, not the sum 4 + 16 + 64 = 84 over
  // all three lengths.
  EXPECT_DOUBLE_EQ(rows(var, four), 64.0);
  var.as<Expand>()->edge_types = std::vector<std::string>{"U"};
  // The power would be 30 * 30 * 30 = 27000; the growth is capped at 10000.
  EXPECT_DOUBLE_EQ(rows(var, four), 10000.0);
}

TEST(Cardinality, FiltersPagingAndSets) {
  // A NaN selectivity (a range against a NaN minimum) halves the input.
  StatisticsCatalog nan_bounds;
  LabelStats l = testing::label_stats("L", 10);
  PropertyStats x;
  x.min = StatScalar::float64(std::numeric_limits<double>::quiet_NaN());
  x.max = StatScalar::float64(1.0);
  l.properties["x"] = x;
  testing::add_label(nan_bounds, std::move(l));
  EXPECT_DOUBLE_EQ(rows(filter(scan("L", "n"), "n.x < 0"), nan_bounds), 5.0);
  const StatisticsCatalog c;
  // The expected rows are what remains after the skip, never below zero, then cut to the limit: 12
  // - 10 = 2 is under the limit of 5, 100 - 10 = 90 is cut to 5, and 8 - 10 becomes 0.
  auto topn = [](size_t n, uint64_t skip, uint64_t limit) {
    return LogicalPlan(TopN{skip, limit, PlanBox(rows_of(n)), {}});
  };
  EXPECT_DOUBLE_EQ(rows(topn(12, 10, 5), c), 2.0);
  EXPECT_DOUBLE_EQ(rows(topn(100, 10, 5), c), 5.0);
  EXPECT_DOUBLE_EQ(rows(topn(8, 10, 5), c), 0.0);
  // kNoLimit must act as no bound at all, leaving only the skip to subtract.
  EXPECT_DOUBLE_EQ(rows(topn(100, 10, kNoLimit), c), 90.0);
  // With no distinct count to go by, duplicates are assumed to shrink n rows to n to the power
  // 0.7; the next line pins that figure at about 25.12 for 100 rows.
  EXPECT_NEAR(rows(Distinct{PlanBox(rows_of(100))}, c), std::pow(100.0, 0.7), 1e-9);
  EXPECT_NEAR(std::pow(100.0, 0.7), 25.12, 0.01);
  EXPECT_DOUBLE_EQ(rows(Unwind{PlanBox(rows_of(10)), expr_of("[1, 2, 3]"), "y"}, c), 30.0);
  // A parameter's length is unknown when planning, so 5 elements per row are assumed, while a
  // literal list is counted and a null yields no rows.
  EXPECT_DOUBLE_EQ(rows(Unwind{PlanBox(rows_of(10)), expr_of("$p"), "y"}, c), 50.0);
  EXPECT_DOUBLE_EQ(rows(Unwind{PlanBox(rows_of(10)), expr_of("null"), "y"}, c), 0.0);
  // The flag keeps duplicates, giving the plain sum of 140. Without it some rows are expected to
  // coincide, and 120 lies between the larger side's 100 and that sum.
  EXPECT_DOUBLE_EQ(rows(Union{false, PlanBox(rows_of(100)), PlanBox(rows_of(40))}, c), 120.0);
  EXPECT_DOUBLE_EQ(rows(Union{true, PlanBox(rows_of(100)), PlanBox(rows_of(40))}, c), 140.0);
}

TEST(Cardinality, DistinctOfFractionalRows) {
  // 0.5 rows: a label of 1 node under an equality of selectivity 0.5.
  StatisticsCatalog c;
  LabelStats one = testing::label_stats("One", 1);
  one.properties["k"] = testing::property_stats(2);
  testing::add_label(c, std::move(one));
  LogicalPlan half = scan("One", "n", {PropertyPredicate::eq("k", StatScalar::int64(1))});
  EXPECT_DOUBLE_EQ(rows(half, c), 0.5);
  // Below one row the power 0.7 would raise the estimate, 0.5 to about 0.62, so the result is held
  // to the input's rows.
  EXPECT_DOUBLE_EQ(rows(Distinct{PlanBox(half.clone())}, c), 0.5);
  // A distinct projection differs from Distinct here: a non-empty input, however small its
  // estimate, gives at least one row.
  EXPECT_DOUBLE_EQ(rows(Project{true, true, PlanBox(half.clone()), {NamedExpr{expr_of("n.z"), "z"}}}, c), 1.0);
}

TEST(Cardinality, Joins) {
  StatisticsCatalog c;
  LabelStats a = testing::label_stats("A", 100);
  a.properties["k"] = testing::property_stats(10);
  LabelStats b = testing::label_stats("B", 50);
  b.properties["k"] = testing::property_stats(25);
  testing::add_label(c, std::move(a));
  testing::add_label(c, std::move(b));
  auto join = [](const char* left_key, const char* right_key) {
    return LogicalPlan(HashJoin{PlanBox(scan("A", "a")), PlanBox(scan("B", "b")),
                                {KeyPair{expr_of(left_key), expr_of(right_key)}}, std::nullopt});
  };
  // The side with more distinct keys divides the product: 100 * 50 / max(10, 25) = 200.
  EXPECT_DOUBLE_EQ(rows(join("a.k", "b.k"), c), 200.0);
  // Neither side has statistics for u, so the key pair reduces nothing and the estimate is that of
  // a cross product.
  EXPECT_DOUBLE_EQ(rows(join("a.u", "b.u"), c), 5000.0);
  LogicalPlan residual = join("a.k", "b.k");
  residual.as<HashJoin>()->residual = expr_of("a.k = 1");
  // The residual is applied on top of the key estimate with the selectivity of a filter: 200 / 10
  // distinct values of a.k = 20.
  EXPECT_DOUBLE_EQ(rows(residual, c), 20.0);
  EXPECT_DOUBLE_EQ(rows(CrossProduct{PlanBox(scan("A", "a")), PlanBox(scan("B", "b"))}, c), 5000.0);

  // The semi join expects min(left, right) rows and the anti join the rest of the left side, so
  // the two always add up to the left input: 30 + 70 = 100. A larger right side must not push the
  // first above 100 or the second below 0.
  auto semi = [](size_t left, size_t right, bool anti) {
    return LogicalPlan(SemiApply{anti, PlanBox(rows_of(left)), PlanBox(rows_of(right))});
  };
  EXPECT_DOUBLE_EQ(rows(semi(100, 30, false), c), 30.0);
  EXPECT_DOUBLE_EQ(rows(semi(100, 30, true), c), 70.0);
  EXPECT_DOUBLE_EQ(rows(semi(100, 300, false), c), 100.0);
  EXPECT_DOUBLE_EQ(rows(semi(100, 300, true), c), 0.0);
  EXPECT_DOUBLE_EQ(rows(semi(0, 30, false), c), 0.0);
  EXPECT_DOUBLE_EQ(rows(semi(0, 30, true), c), 0.0);
  EXPECT_DOUBLE_EQ(rows(HashSemiJoin{true, PlanBox(rows_of(100)), PlanBox(rows_of(30)), {}, std::nullopt}, c), 70.0);
}

TEST(Cardinality, Grouping) {
  const StatisticsCatalog c = person_catalog();
  auto aggregate = [](LogicalPlan input, std::vector<NamedExpr> keys) {
    return LogicalPlan(Aggregate{PlanBox(std::move(input)), std::move(keys), {}});
  };
  // 500 rows: five times the 1000 Person nodes, limited.
  LogicalPlan many = CrossProduct{PlanBox(rows_of(5)), PlanBox(scan("Person", "n"))};
  // The old plan is moved into the box before the assignment replaces it, so the cross product of
  // 5 * 1000 rows becomes the input of its own limit.
  many = TopN{0, 500, PlanBox(std::move(many)), {}};
  EXPECT_DOUBLE_EQ(rows(many, c), 500.0);
  // Without keys there is one group. A key lacking statistics also counts as one group, whereas
  // n.p gives its 20 distinct values.
  EXPECT_DOUBLE_EQ(rows(aggregate(many.clone(), {}), c), 1.0);
  EXPECT_DOUBLE_EQ(rows(aggregate(many.clone(), {NamedExpr{expr_of("n.unknown"), "k"}}), c), 1.0);
  EXPECT_DOUBLE_EQ(rows(aggregate(many.clone(), {NamedExpr{expr_of("n.p"), "k"}}), c), 20.0);
  LogicalPlan five = CrossProduct{PlanBox(rows_of(5)), PlanBox(scan("Person", "n"))};
  five = TopN{0, 5, PlanBox(std::move(five)), {}};
  // There cannot be more groups than input rows, so 5 rows hold the 20 distinct values down to 5.
  EXPECT_DOUBLE_EQ(rows(aggregate(five.clone(), {NamedExpr{expr_of("n.p"), "k"}}), c), 5.0);

  auto distinct_project = [](LogicalPlan input) {
    return LogicalPlan(Project{true, true, PlanBox(std::move(input)), {NamedExpr{expr_of("x + 1"), "y"}}});
  };
  // No distinct count exists for the expression x + 1, so the power rule applies: 500 to the power
  // 0.7 is about 77.50.
  EXPECT_NEAR(rows(distinct_project(many.clone()), c), 77.50, 0.01);
  // The floor of one row holds only for non-empty inputs; zero rows stay zero.
  EXPECT_DOUBLE_EQ(rows(distinct_project(rows_of(0)), c), 0.0);
}

TEST(Cardinality, MultiwayJoins) {
  StatisticsCatalog c;
  for (const char* l : {"A", "B", "C"}) testing::add_label(c, testing::label_stats(l, 1000));
  testing::add_edge_type(c, "T", 100, 1.0, 1.0);
  // The ends are positions in the join's variable list, not names, so 0 to 1, 1 to 2 and 2 to 0
  // close the cycle a, b, c.
  auto rel = [](uint64_t from, uint64_t to) { return MultiwayRelation{{"T"}, from, to, RelDirection::Outgoing}; };
  MultiwayJoin triangle{true, {{"a", "A", {}}, {"b", "B", {}}, {"c", "C", {}}}, {rel(0, 1), rel(1, 2), rel(2, 0)}, {0, 1, 2}};
  EXPECT_NEAR(rows(triangle, c), 1000.0, 1e-6);
  // Capped by the product of the labels' node counts.
  StatisticsCatalog small = c;
  small.labels["A"].node_count = 2;
  small.labels["B"].node_count = 3;
  small.labels["C"].node_count = 4;
  EXPECT_DOUBLE_EQ(rows(triangle, small), 24.0);
  MultiwayJoin no_relations{true, {{"a", std::nullopt, {}}, {"b", std::nullopt, {}}}, {}, {0, 1}};
  // Nothing ties the two variables together and neither has a label; the expected million is still
  // below the 3000 * 3000 pairs of the catalog's nodes.
  EXPECT_DOUBLE_EQ(rows(no_relations, c), 1000000.0);
  // A join of no variables is an empty product, hence 1 rather than 0.
  EXPECT_DOUBLE_EQ(rows(MultiwayJoin{}, c), 1.0);
  // Positions outside the variables are not read.
  MultiwayJoin broken{true, {{"a", "A", {}}}, {rel(0, 7)}, {0}};
  // Only a lower bound is checked, as the point is that an estimate comes back although the
  // relation names position 7 and there is one variable.
  EXPECT_GE(rows(broken, c), 1.0);
}

TEST(Cardinality, Bindings) {
  const StatisticsCatalog c = person_catalog();
  LogicalPlan renamed = Project{false, true, PlanBox(scan("Person", "n")), {NamedExpr{expr_of("n"), "m"}}};
  auto e = cardinality::estimate(renamed, c);
  // A fresh row holds the projected names alone, so n is gone, and m takes over its label because
  // the item is a bare variable. With fresh_row off, n stays beside m.
  EXPECT_EQ(e.bindings.size(), 1u);
  EXPECT_EQ(e.bindings.at("m").label, std::optional<std::string>("Person"));
  renamed.as<Project>()->fresh_row = false;
  e = cardinality::estimate(renamed, c);
  EXPECT_EQ(e.bindings.size(), 2u);

  LogicalPlan u = Union{true, PlanBox(expand(scan("Person", "a"), "a", "b", {"KNOWS"})),
                        PlanBox(expand(scan("Other", "a"), "a", "c", {"KNOWS"}))};
  e = cardinality::estimate(u, c);
  // Only names bound on both sides survive a union, so b and c drop out; where the labels differ,
  // the left side's is kept.
  EXPECT_EQ(e.bindings.size(), 1u);
  EXPECT_EQ(e.bindings.at("a").label, std::optional<std::string>("Person"));
  ASSERT_EQ(e.children.size(), 2u);
  EXPECT_EQ(e.children[0].op, "Expand");

  // The label of a filtered variable finds its statistics.
  LogicalPlan filtered = filter(Project{false, true, PlanBox(scan("Person", "n")), {NamedExpr{expr_of("n"), "m"}}},
                                "m.age = 30");
  // The filter reads m, which must be traced through the rename to Person to find the 50 distinct
  // ages: 1000 / 50 = 20.
  EXPECT_DOUBLE_EQ(rows(filtered, c), 20.0);

  LogicalPlan rel = expand(scan("Person", "a"), "a", "b", {"KNOWS"});
  rel.as<Expand>()->edge_variable = "r";
  e = cardinality::estimate(rel, c);
  EXPECT_EQ(e.bindings.at("r").edge_types, (std::optional<std::vector<std::string>>{{"KNOWS"}}));
  // A whole relationship has as many distinct values as its type has edges, and a whole node as
  // many as its label has nodes. The target b was given no label, so its count is unknown rather
  // than zero.
  EXPECT_EQ(cardinality::distinct_count(expr_of("r"), c, e.bindings), 100.0);
  EXPECT_EQ(cardinality::distinct_count(expr_of("a"), c, e.bindings), 1000.0);
  EXPECT_EQ(cardinality::distinct_count(expr_of("b"), c, e.bindings), std::nullopt);
}

TEST(Cardinality, OptionalApplyKeepsEveryInputRow) {
  const StatisticsCatalog c = person_catalog();
  LogicalPlan none = OptionalApply{PlanBox(rows_of(10)), PlanBox(scan("Missing", "b")), {"b"}};
  // The right side estimates to 0 rows, yet each of the 10 input rows is kept.
  EXPECT_DOUBLE_EQ(rows(none, c), 10.0);
  LogicalPlan some = OptionalApply{PlanBox(rows_of(10)), PlanBox(expand(LogicalPlan(Argument{{"x"}}), "x", "b", {"KNOWS"})), {"b"}};
  // Argument stands for the current input row, so the right side gives 3.5 rows for each of them:
  // 10 * 3.5 = 35.
  EXPECT_DOUBLE_EQ(rows(some, c), 35.0);
}

// From the files of a manifest to the estimate of a filtered expansion.
TEST(Cardinality, FromAManifest) {
  Manifest m;
  SstDescriptor people;
  people.kind = SstKind::Nodes;
  people.scope = "Person";
  people.row_count = 110;
  // Ten of the 110 rows are not live nodes, which leaves the 100 that the estimate starts from.
  people.kind_specific = KindSpecificStats::nodes(10);
  std::vector<uint8_t> sketch = {'H', 'L', 'L', '+', 1, 4, 0, 0};
  sketch.resize(8 + 16, 0);
  sketch[8] = 1;  // one register set: an estimate of 1 distinct value
  // The column is stored as prop_age while the plan asks for age, so the catalog has to match the
  // two names. The bounds 0 and 100 give the range filter its share, 25 / 100.
  people.property_stats.push_back(
      PropertyColumnStats{"prop_age", 20, StatScalar::int64(0), StatScalar::int64(100), sketch});
  m.ssts.push_back(people);
  SstDescriptor knows;
  knows.kind = SstKind::EdgesFwd;
  knows.scope = "KNOWS";
  knows.row_count = 300;
  DegreeHistogram h;
  h.sum_degree = 300;
  // The 300 edges over 100 sources make the mean out-degree of 3.
  knows.kind_specific = KindSpecificStats::edges(100, 0, h);
  m.ssts.push_back(knows);
  const StatisticsCatalog c = StatisticsCatalog::from_manifest(m);

  // 100 live Person nodes, age = 30 keeps 1 / ndv of them, each with 3 KNOWS
  // edges; the filter on age <= 25 keeps a quarter of the expansions.
  LogicalPlan plan = filter(expand(scan("Person", "n", {PropertyPredicate::eq("age", StatScalar::int64(30))}), "n",
                                   "b", {"KNOWS"}, "Person"),
                            "n.age <= 25");
  EXPECT_DOUBLE_EQ(rows(plan, c), 100.0 * 3.0 * 0.25);
}

TEST(Cardinality, MirrorKeyPairs) {
  std::vector<KeyPair> keys = {KeyPair{expr_of("a.x"), expr_of("b.y")}, KeyPair{expr_of("a.z"), expr_of("b.w")}};
  // The sides swap within each pair while the pairs keep their order, as a join needs when its two
  // inputs trade places.
  keys = mirror_key_pairs(std::move(keys));
  EXPECT_EQ(expr_text(keys[0].left), "b.y");
  EXPECT_EQ(expr_text(keys[0].right), "a.x");
  EXPECT_EQ(expr_text(keys[1].left), "b.w");
}

}  // namespace
}  // namespace zorbel::plan
