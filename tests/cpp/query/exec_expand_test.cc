// Expand and OptionalExpand in the row executor, over hand-built operators
// on the fixture graph; and the bounded execution of LIMIT without ORDER BY.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/row/expand.h"

namespace zorbel {
namespace {

using namespace exec_testing;
using namespace plan;

Expr var(const char* name) { return Expr::variable(Identifier{name, Span{}, false}); }

// MATCH (a:Person {name: $start}) as the input of an expansion.
LogicalPlan start_at(const std::string& name) {
  Expr pred = Expr::binary(BinaryOp::Eq, Expr(expr::Property{PropertyAccess{var("a"), Identifier{"name", {}, false}, {}}}, {}),
                           Expr::literal(Literal::string(name), {}), {});
  return LogicalPlan(Filter{LogicalPlan(NodeScan{"Person", "a", {}, std::nullopt, {}}), std::move(pred)});
}

Expand expand_from(LogicalPlan input, std::optional<std::vector<std::string>> types, RelDirection dir,
                   std::optional<LengthBounds> length = std::nullopt) {
  Expand e{false, false, std::move(input), "a", std::move(types), dir, std::string("r"), "b",
           std::nullopt, length, ShortestMode::None, std::nullopt};
  return e;
}

std::vector<std::string> knows() { return {"KNOWS"}; }

class ExecExpand : public GraphFixture {
 protected:
  std::string project_names(const Expand& e) {
    // RETURN b.name AS b (and r's type when bound), keeping the row order.
    std::vector<NamedExpr> items;
    items.push_back({Expr(expr::Property{PropertyAccess{var("b"), Identifier{"name", {}, false}, {}}}, {}), "b"});
    return run_plan(LogicalPlan(Project{false, true, LogicalPlan(e), std::move(items)}));
  }
};

TEST_F(ExecExpand, SourceMustBeANode) {
  Unwind u{LogicalPlan(Empty{}), Expr::literal(Literal::null(), {}), "x"};
  Project p{false, false, LogicalPlan(Empty{}), {{Expr::literal(Literal::null(), {}), "a"}}};
  for (bool optional : {false, true}) {
    Expand e = expand_from(LogicalPlan(p), knows(), RelDirection::Outgoing);
    e.optional = optional;
    EXPECT_EQ(run_plan(LogicalPlan(e)), "error: runtime: Expand source `a` is not a Node");
  }
  Expand e = expand_from(LogicalPlan(Empty{}), knows(), RelDirection::Outgoing);
  EXPECT_EQ(run_plan(LogicalPlan(e)), "error: runtime: Expand source `a` is not a Node");
}

TEST_F(ExecExpand, OptionalExpandKeepsUnmatchedRows) {
  Expand e = expand_from(start_at("Ann"), std::vector<std::string>{"NONE"}, RelDirection::Outgoing);
  e.optional = true;
  EXPECT_EQ(run_plan(LogicalPlan(e)), "a=(Ann) b=null r=null\n");
  // With a bound destination, the destination keeps its value.
  Project bind{false, false, start_at("Ann"), {{var("a"), "b"}}};
  e.input = PlanBox(LogicalPlan(bind));
  e.target_bound = true;
  EXPECT_EQ(run_plan(LogicalPlan(e)), "a=(Ann) b=(Ann) r=null\n");
}

TEST_F(ExecExpand, BoundDestinationMustBeANodeOrNull) {
  Project bind{false, false, start_at("Ann"), {{Expr::literal(Literal::integer(5), {}), "b"}}};
  Expand e = expand_from(LogicalPlan(bind), knows(), RelDirection::Outgoing);
  e.target_bound = true;
  EXPECT_EQ(run_plan(LogicalPlan(e)),
            "error: runtime: Expand back-reference target `b` is not a Node (got Some(Integer(5)))");
  e.input = PlanBox(start_at("Ann"));
  EXPECT_EQ(run_plan(LogicalPlan(e)), "error: runtime: Expand back-reference target `b` is not a Node (got None)");
  // A Null destination matches every neighbour and stays Null.
  Project null_b{false, false, start_at("Ann"), {{Expr::literal(Literal::null(), {}), "b"}}};
  e.input = PlanBox(LogicalPlan(null_b));
  EXPECT_EQ(run_plan(LogicalPlan(e)), "a=(Ann) b=null r=[KNOWS]\n");
}

TEST_F(ExecExpand, MissingTargetsAndLabelsFilterEveryHop) {
  add_node("Robot", 5, "R2", std::nullopt);
  add_edge("KNOWS", 3, 7, std::nullopt);  // node 7 does not exist
  add_edge("KNOWS", 1, 5, std::nullopt);
  add_edge("KNOWS", 5, 3, std::nullopt);
  zorbel::testing::expect_ok(session->commit_batch());
  Expand e = expand_from(start_at("Cid"), knows(), RelDirection::Outgoing);
  EXPECT_EQ(project_names(e), "b='Ann'\n");
  // Ann -> R2 (a Robot) -> Cid: the Person label stops the walk at R2.
  e = expand_from(start_at("Ann"), knows(), RelDirection::Outgoing, LengthBounds{1, 2});
  EXPECT_EQ(project_names(e), "b='Bob'\nb='R2'\nb='Cid'\nb='Cid'\n");
  e.destination_label = "Person";
  EXPECT_EQ(project_names(e), "b='Bob'\nb='Cid'\n");
}

TEST_F(ExecExpand, VariableLengthWalks) {
  // Zero hops first: the destination is the source, the relationship Null.
  Expand e = expand_from(start_at("Ann"), knows(), RelDirection::Outgoing, LengthBounds{0, 2});
  EXPECT_EQ(run_plan(LogicalPlan(e)),
            "a=(Ann) b=(Ann) r=null\na=(Ann) b=(Bob) r=[KNOWS]\na=(Ann) b=(Cid) r=[KNOWS]\n");
  // The zero-hop row binds the source as the destination only when it
  // carries the destination label; with a bound destination, when it is
  // that node.
  e.destination_label = "Robot";
  EXPECT_EQ(run_plan(LogicalPlan(e)), "");
  e.length = LengthBounds{0, 0};
  e.destination_label = "Person";
  EXPECT_EQ(run_plan(LogicalPlan(e)), "a=(Ann) b=(Ann) r=null\n");
  e.target_bound = true;
  e.input = PlanBox(LogicalPlan(Project{false, false, start_at("Ann"), {{var("a"), "b"}}}));
  e.destination_label = "Robot";
  EXPECT_EQ(run_plan(LogicalPlan(e)), "a=(Ann) b=(Ann) r=null\n");
  e.destination_label = std::nullopt;
  // The relationship variable holds the last hop's relationship.
  e.target_bound = false;
  e.input = PlanBox(start_at("Ann"));
  e.length = LengthBounds{2, 2};
  auto snap = session->snapshot();
  auto input = walker::execute_rows(*e.input, snap, {}, nullptr);
  ASSERT_TRUE(input.ok());
  auto rows = walker::execute_expand(e, std::move(*input), snap, std::nullopt, true, false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].at("r").as_rel().src, node_id(2));
  EXPECT_EQ((*rows)[0].at("r").as_rel().dst, node_id(3));
}

TEST_F(ExecExpand, CyclesYieldFurtherRows) {
  add_node("Person", 6, "Dee", std::nullopt);
  add_edge("LIKES", 1, 6, std::nullopt);
  add_edge("LIKES", 6, 1, std::nullopt);
  zorbel::testing::expect_ok(session->commit_batch());
  Expand e = expand_from(start_at("Ann"), std::vector<std::string>{"LIKES"}, RelDirection::Outgoing,
                         LengthBounds{2, 3});
  EXPECT_EQ(project_names(e), "b='Ann'\nb='Dee'\n");
}

TEST_F(ExecExpand, SelfLoopBothWays) {
  add_edge("SELF", 1, 1, std::nullopt);
  zorbel::testing::expect_ok(session->commit_batch());
  Expand e = expand_from(start_at("Ann"), std::vector<std::string>{"SELF"}, RelDirection::Both);
  EXPECT_EQ(project_names(e), "b='Ann'\nb='Ann'\n");
}

TEST_F(ExecExpand, ShortestPathModes) {
  // Ann -KNOWS-> Bob, Ann -LIVES_IN-> Oslo; every type, both directions.
  Expand e = expand_from(start_at("Ann"), std::nullopt, RelDirection::Both, LengthBounds{1, 3});
  e.shortest = ShortestMode::Shortest;
  EXPECT_EQ(project_names(e), "b='Bob'\n");
  e.shortest = ShortestMode::AllShortest;
  EXPECT_EQ(project_names(e), "b='Bob'\nb='Cid'\nb='Oslo'\n");
}

TEST_F(ExecExpand, PathsAlternateNodesAndRelationships) {
  Expand e = expand_from(start_at("Ann"), knows(), RelDirection::Outgoing, LengthBounds{2, 2});
  e.path_variable = "p";
  EXPECT_EQ(run_plan(LogicalPlan(e)),
            "a=(Ann) b=(Cid) p=<(Ann), [KNOWS], (Bob), [KNOWS], (Cid)> r=[KNOWS]\n");
}

TEST_F(ExecExpand, RowLimitIsTestedBetweenInputRows) {
  for (uint8_t n = 20; n < 25; ++n) {
    add_node("Person", n, "P" + std::to_string(n), std::nullopt);
    add_edge("FAN", 1, n, std::nullopt);
    add_edge("FAN", 2, n, std::nullopt);
  }
  zorbel::testing::expect_ok(session->commit_batch());
  Expand e = expand_from(LogicalPlan(NodeScan{"Person", "a", {}, std::nullopt, {}}), std::vector<std::string>{"FAN"},
                         RelDirection::Outgoing);
  auto snap = session->snapshot();
  auto input = walker::execute_rows(*e.input, snap, {}, nullptr);
  ASSERT_TRUE(input.ok());
  auto rows = walker::execute_expand(e, std::move(*input), snap, 3, false, false);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 5u);  // Ann's five rows; Bob is never expanded
}

TEST_F(ExecExpand, HollowTargetsNeedTheSchema) {
  add_edge("KNOWS", 2, 8, std::nullopt);  // node 8 does not exist
  zorbel::testing::expect_ok(session->commit_batch());
  Snapshot snap = session->snapshot();
  ManifestHandle handle = *snap.manifest;
  EdgeTypeDef def;
  def.name = "KNOWS";
  def.src_label = "Person";
  def.dst_label = "Person";
  handle.manifest.schema.edge_types.emplace("KNOWS", def);
  snap.manifest = std::make_shared<const ManifestHandle>(std::move(handle));

  Expand e = expand_from(start_at("Bob"), knows(), RelDirection::Outgoing);
  e.destination_label = "Person";
  VariableSet referenced{"a"};
  EXPECT_TRUE(walker::target_lookup_skippable(snap, referenced, e));
  EXPECT_FALSE(walker::target_lookup_skippable(snap, VariableSet{"b"}, e));
  Expand other = e;
  other.edge_types = std::vector<std::string>{"LIVES_IN"};
  EXPECT_FALSE(walker::target_lookup_skippable(snap, referenced, other));
  other = e;
  other.length = LengthBounds{1, 2};
  EXPECT_FALSE(walker::target_lookup_skippable(snap, referenced, other));
  other = e;
  other.edge_types = std::vector<std::string>{};
  EXPECT_TRUE(walker::target_lookup_skippable(snap, referenced, other));

  auto rows = walker::execute_operator(LogicalPlan(e), snap, {}, nullptr, referenced);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // The edge to the missing node 8 still yields a row, with a Node of the
  // destination label and no properties.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(render_row((*rows)[1]), "a=(Bob) b=(:Person) r=[KNOWS]");
  EXPECT_EQ((*rows)[1].at("b").as_node().id, node_id(8));
}

// A variable-length walk over a cycle grows without end within its bounds;
// past the memory budget of one operator the query fails instead.
TEST_F(ExecExpand, RunawayWalksAreBounded) {
  add_node("Person", 6, "Dee", std::nullopt);
  for (auto [s, d] : std::vector<std::pair<uint8_t, uint8_t>>{{1, 6}, {6, 1}, {1, 2}, {2, 1}, {2, 6}, {6, 2}}) {
    add_edge("MESH", s, d, std::nullopt);
  }
  zorbel::testing::expect_ok(session->commit_batch());
  Expand e = expand_from(start_at("Ann"), std::vector<std::string>{"MESH"}, RelDirection::Outgoing,
                         LengthBounds{1, 4000000000u});
  auto snap = session->snapshot();
  VariableSet referenced;
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, 1 << 20};
  auto rows = walker::execute_operator(LogicalPlan(e), ctx);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().to_string(), "runtime: Expand would hold more than 1048576 bytes of rows");
  // The same walk within a few hops completes.
  e.length = LengthBounds{1, 3};
  rows = walker::execute_operator(LogicalPlan(e), ctx);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 14u);
}

// The edges a walk level fetches count against the budget while they are
// held, not only the rows built from them: here no row results at all.
TEST_F(ExecExpand, FetchedEdgesCountAgainstTheBudget) {
  for (uint8_t n = 10; n < 160; ++n) add_edge("FAN", 1, n, 2024);
  zorbel::testing::expect_ok(session->commit_batch());
  Project bind{false, false, start_at("Ann"), {{var("a"), "b"}}};
  Expand e = expand_from(LogicalPlan(bind), std::vector<std::string>{"FAN"}, RelDirection::Outgoing);
  e.target_bound = true;
  auto snap = session->snapshot();
  VariableSet referenced{"r"};  // the edges carry their properties
  walker::RunContext ctx{snap, Params{}, nullptr, referenced, 8192};
  auto rows = walker::execute_operator(LogicalPlan(e), ctx);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().to_string(), "runtime: Expand would hold more than 8192 bytes of rows");
  ctx.operator_bytes = 1 << 20;
  rows = walker::execute_operator(LogicalPlan(e), ctx);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_TRUE(rows->empty());
}

TEST_F(ExecExpand, LimitWithoutOrderStopsEarly) {
  auto snap = session->snapshot();
  VariableSet none;
  walker::RunContext ctx{snap, Params{}, nullptr, none};
  auto two = walker::execute_limited(LogicalPlan(NodeScan{std::nullopt, "n", {}, std::nullopt, {}}), ctx, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(render_rows(*two), "n=(Oslo)\nn=(Ann)\n");
  auto zero = walker::execute_limited(LogicalPlan(NodeScan{std::nullopt, "n", {}, std::nullopt, {}}), ctx, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
  // Through a projection, and with skip and limit applied afterwards.
  EXPECT_EQ(run("MATCH (n:Person) RETURN n.name AS name SKIP 1 LIMIT 1"), "name='Bob'\n");
  EXPECT_EQ(run("MATCH (n:Person)-[:KNOWS]->(m) RETURN m.name AS name LIMIT 2"), "name='Bob'\nname='Cid'\n");
  EXPECT_EQ(run("MATCH (n:Person) RETURN DISTINCT n.age > 26 AS old LIMIT 5"), "old=true\nold=false\n");
}

}  // namespace
}  // namespace zorbel
