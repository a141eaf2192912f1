// The plan walks of execution: whether a plan writes, and the variables its
// expressions read.
#include <gtest/gtest.h>

#include "query/exec/row/plan_analysis.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"

namespace zorbel {
namespace {

using namespace plan;

VariableSet referenced_of(std::string_view text) {
  auto parsed = parse_query(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto lowered = lower_union_query(*parsed);
  EXPECT_TRUE(lowered.ok()) << text;
  VariableSet out;
  if (lowered.ok()) referenced_variables(*lowered, out);
  return out;
}

TEST(ExecPlanAnalysis, ReferencedVariables) {
  EXPECT_EQ(referenced_of("MATCH (a)-[r]->(b) RETURN a.name"), (VariableSet{"a"}));
  EXPECT_EQ(referenced_of("MATCH (a), (b) RETURN [x IN b.items WHERE x > a.min]"),
            (VariableSet{"a", "b", "x"}));
  EXPECT_EQ(referenced_of("MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN count(*)"), (VariableSet{"__agg0", "r"}));
  EXPECT_EQ(referenced_of("MATCH (a) RETURN a ORDER BY a.age"), (VariableSet{"a"}));
  // A zero-length step binds its source as its destination: reading the
  // destination reads the source, along a chain of such steps too.
  EXPECT_EQ(referenced_of("MATCH (x)-[:T]->(a)-[:T*0..1]->(b) RETURN b.k"), (VariableSet{"a", "b"}));
  EXPECT_EQ(referenced_of("MATCH (x)-[:T*0..2]->(a)-[:T*0..1]->(b) RETURN b"), (VariableSet{"a", "b", "x"}));
  EXPECT_EQ(referenced_of("MATCH (x)-[:T*0..2]->(a)-[:T*1..2]->(b) RETURN b"), (VariableSet{"b"}));
  EXPECT_EQ(referenced_of("MATCH (x)-[:T*0..1]->(a) RETURN x.k"), (VariableSet{"x"}));
  // EXISTS and pattern comprehensions that reach the evaluator unhoisted are
  // not entered.
  VariableSet out;
  auto e = parse_expression("exists((q)-->()) OR size([(z)-->() | z]) > 0");
  ASSERT_TRUE(e.ok());
  expression_variables(*e, out);
  EXPECT_TRUE(out.empty());
}

TEST(ExecPlanAnalysis, WritesAnywhereInThePlan) {
  LogicalPlan create = Create{LogicalPlan(Empty{}), {}};
  EXPECT_TRUE(has_writes(create));
  EXPECT_TRUE(has_writes(LogicalPlan(SemiApply{false, LogicalPlan(Empty{}), create})));
  EXPECT_TRUE(has_writes(LogicalPlan(
      PatternList{LogicalPlan(Empty{}), create, Expr::literal(Literal::null(), {}), "l"})));
  EXPECT_FALSE(has_writes(LogicalPlan(SemiApply{false, LogicalPlan(Empty{}), LogicalPlan(Empty{})})));
  auto parsed = parse_query("MATCH (a) SET a.x = 1");
  ASSERT_TRUE(parsed.ok());
  auto lowered = lower_union_query(*parsed);
  ASSERT_TRUE(lowered.ok());
  EXPECT_TRUE(has_writes(*lowered));
}

}  // namespace
}  // namespace zorbel
