// The query driver end to end: the same queries on memtable data, on
// flushed files and after reopening the namespace; failure texts; what a
// failed or refused writing query leaves in the session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "query/driver/plan_columns.h"
#include "query/driver/read_executor.h"
#include "query/driver/run_cypher.h"
#include "query/exec_test_util.h"
#include "storage/read/adjacency.h"
#include "storage/session/flush.h"

namespace zorbel {
namespace {

using exec_testing::render_rows;
using exec_testing::str;

enum class Stage { Memtable, Flushed, Reopened };

std::string stage_name(const ::testing::TestParamInfo<Stage>& info) {
  switch (info.param) {
    case Stage::Memtable: return "Memtable";
    case Stage::Flushed: return "Flushed";
    case Stage::Reopened: return "Reopened";
  }
  return "Unknown";
}

class DriverTest : public exec_testing::GraphFixture, public ::testing::WithParamInterface<Stage> {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    if (GetParam() == Stage::Memtable) return;
    Schema schema = session->snapshot().manifest->manifest.schema;
    zorbel::testing::expect_ok(session->flush(std::move(schema)));
    if (GetParam() == Stage::Reopened) {
      session.reset();
      session = mem.open();
    }
  }

  Result<QueryOutput, QueryFailure> query(std::string_view text, const Params& params = {}) {
    return run_cypher(text, params, *session);
  }

  // "c1,c2|rows" or "error: <message>".
  std::string answer(std::string_view text, const Params& params = {}) {
    auto r = query(text, params);
    if (!r.ok()) return "error: " + r.error().message;
    std::string cols;
    for (const std::string& c : r->columns) cols += (cols.empty() ? "" : ",") + c;
    return cols + "|" + render_rows(r->rows);
  }
};

struct Case {
  const char* query;
  const char* expected;
};

TEST_P(DriverTest, QueriesAnswerAlikeOnEveryStage) {
  const Case cases[] = {
      {"MATCH (p:Person) RETURN p.name AS name ORDER BY name", "name|name='Ann'\nname='Bob'\nname='Cid'\n"},
      {"MATCH (p:Person) WHERE p.age > 26 RETURN p.name AS n, p.age AS a ORDER BY a DESC",
       "n,a|a=40 n='Cid'\na=30 n='Ann'\n"},
      {"MATCH (p:Person) RETURN count(*) AS c", "c|c=3\n"},
      {"MATCH (a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN b.name AS friend", "friend|friend='Bob'\n"},
      {"MATCH (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN r.since AS since", "since|since=2010\n"},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE r.since IS NOT NULL RETURN a.name AS a, b.name AS b",
       "a,b|a='Ann' b='Bob'\n"},
      {"MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.name AS city, count(p) AS people", "city,people|city='Oslo' people=2\n"},
      {"MATCH (p:Person) WHERE p.age > 100 RETURN p.name AS x, p.age AS y", "x,y|"},
      {"MATCH (p:Person {name: 'Ann'}) RETURN p.name AS b, p.age AS a "
       "UNION ALL MATCH (c:City) RETURN c.name AS b, c.age AS a",
       "b,a|a=30 b='Ann'\na=null b='Oslo'\n"},
      {"MATCH (p:Person) WHERE p.age > 100 RETURN p.name AS z UNION ALL MATCH (c:City) WHERE c.age > 1 "
       "RETURN c.name AS z",
       "z|"},
      {"UNWIND [1, 2, 2] AS x RETURN DISTINCT x ORDER BY x", "x|x=1\nx=2\n"},
      {"EXPLAIN MATCH (p:Person) RETURN count(p) AS c", "c|c=3\n"},
      // Cycles, joined by intersection where the chain starts at a label.
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS c", "c|c=3\n"},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c), (c)-[:KNOWS]->(a) RETURN a.name AS a, c.name AS c ORDER BY a",
       "a,c|a='Ann' c='Cid'\na='Bob' c='Ann'\na='Cid' c='Bob'\n"},
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS c", "c|c=0\n"},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(a) RETURN count(*) AS c", "c|c=0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.query), c.expected) << c.query;
}

TEST_P(DriverTest, ParametersReachTheQuery) {
  Params params;
  params.emplace("n", str("Bob"));
  EXPECT_EQ(answer("MATCH (p:Person) WHERE p.name = $n RETURN p.age AS age", params), "age|age=25\n");
  Params by_id;
  by_id.emplace("id", str(exec_testing::node_id(3).to_string()));
  EXPECT_EQ(answer("MATCH (p:Person {_id: $id}) RETURN p.name AS name", by_id), "name|name='Cid'\n");
  // Lists of ids, and edges to a destination given by id.
  const auto id = [](uint8_t n) { return str(exec_testing::node_id(n).to_string()); };
  Params lists;
  lists.emplace("ids", RuntimeValue::list({id(3), id(1), id(3), RuntimeValue::null(), RuntimeValue::integer(5),
                                           str("nope"), id(7)}));
  const auto pair = [&](uint8_t a, uint8_t b) {
    ValueMap m;
    m.emplace("a", id(a));
    m.emplace("b", id(b));
    return RuntimeValue::map(std::move(m));
  };
  lists.emplace("pairs", RuntimeValue::list({pair(1, 2), pair(1, 3), pair(3, 1), pair(1, 2)}));
  EXPECT_EQ(answer("MATCH (p) WHERE p._id IN $ids RETURN p.name AS name ORDER BY name", lists),
            "name|name='Ann'\nname='Cid'\n");
  EXPECT_EQ(answer("MATCH (p:Person) WHERE p._id IN $ids AND p.age < 35 RETURN p.name AS name", lists),
            "name|name='Ann'\n");
  EXPECT_EQ(answer("UNWIND $pairs AS q MATCH (a:Person {_id: q.a})-[k:KNOWS]->(b:Person {_id: q.b}) "
                   "RETURN a.name AS a, b.name AS b",
                   lists),
            "a,b|a='Ann' b='Bob'\na='Cid' b='Ann'\na='Ann' b='Bob'\n");
}

// Edges deleted by their ends' ids: each pair deletes its one edge, and a
// pair without an edge deletes nothing.
TEST_P(DriverTest, EdgesDeletedByTheirEndsIds) {
  const auto id = [](uint8_t n) { return str(exec_testing::node_id(n).to_string()); };
  const auto pair = [&](uint8_t a, uint8_t b) {
    ValueMap m;
    m.emplace("a", id(a));
    m.emplace("b", id(b));
    return RuntimeValue::map(std::move(m));
  };
  Params params;
  params.emplace("pairs", RuntimeValue::list({pair(1, 2), pair(1, 3), pair(3, 1), pair(1, 9)}));
  EXPECT_EQ(answer("UNWIND $pairs AS q MATCH (a:Person {_id: q.a})-[k:KNOWS]->(b:Person {_id: q.b}) DELETE k",
                   params),
            "|");
  EXPECT_EQ(answer("MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b"), "a,b|a='Bob' b='Cid'\n");
  EXPECT_EQ(answer("MATCH (a)-[:LIVES_IN]->(b) RETURN count(*) AS c"), "c|c=2\n");
}

// A writing query returns rows only through RETURN: without it the result
// has no columns and no rows, whatever the query bound.
TEST_P(DriverTest, WritingQueryWithoutReturnReturnsNothing) {
  const Case cases[] = {
      {"CREATE (:A {v: 1})", "|"},
      {"UNWIND [1, 2, 3, 4, 5, 6, 7, 8, 9] AS i CREATE (:A {v: i})", "|"},
      {"MATCH (p:Person) SET p.seen = true", "|"},
      {"MATCH (p:Person {name: 'Ann'}) REMOVE p.seen", "|"},
      {"MERGE (p:Person {name: 'Ann'})", "|"},
      {"MATCH (a:A) DELETE a", "|"},
      {"MATCH (p:Person {name: 'Ann'}) SET p.seen = 2 RETURN p.seen AS s", "s|s=2\n"},
      {"CREATE (a:A {v: 1}) RETURN a.v AS v", "v|v=1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.query), c.expected) << c.query;
  EXPECT_EQ(answer("MATCH (a:A) RETURN count(a) AS c"), "c|c=1\n");
}

// Relationships read with their properties keep them once flushed, also
// when they come inside a path.
TEST_P(DriverTest, RelationshipsCarryTheirStoredProperties) {
  auto r = query("MATCH (a:Person {name: 'Ann'})-[r:KNOWS]->(b) RETURN r");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->rows.size(), 1u);
  const RelValue& rel = r->rows[0].at("r").as_rel();
  ASSERT_EQ(rel.properties.count("since"), 1u);
  EXPECT_EQ(rel.properties.at("since"), RuntimeValue::integer(2010));

  auto p = query("MATCH p = (a:Person {name: 'Ann'})-[k:KNOWS]->(b) RETURN p");
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->rows.size(), 1u);
  const ValueList& path = p->rows[0].at("p").as_path();
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[1].as_rel().properties.count("since"), 1u);
}

// Every read is timed under "walker::execute", also one answered by column
// (which is timed under its own span as well).
TEST_P(DriverTest, EveryReadRecordsTheReadSpan) {
  const bool was = profile::enabled();
  profile::detail::set_enabled_for_testing(true);
  const auto count = [](std::string_view name) -> uint64_t {
    const std::optional<profile::Entry> e = profile::lookup(name);
    return e ? e->count : 0;
  };
  QueryControl by_column;
  by_column.columnar = true;
  for (const bool columnar : {true, false}) {
    SCOPED_TRACE(columnar ? "by column" : "by rows");
    const uint64_t reads = count("walker::execute");
    const uint64_t scans = count("columnar_scan");
    auto r = run_cypher("MATCH (p:Person) RETURN p.name AS name", {}, *session,
                        columnar ? by_column : QueryControl{});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->columnar.has_value(), columnar);
    EXPECT_EQ(count("walker::execute"), reads + 1);
    EXPECT_EQ(count("columnar_scan"), scans + (columnar ? 1 : 0));
  }
  profile::detail::set_enabled_for_testing(was);
}

INSTANTIATE_TEST_SUITE_P(Stages, DriverTest,
                         ::testing::Values(Stage::Memtable, Stage::Flushed, Stage::Reopened), stage_name);

class DriverFailureTest : public exec_testing::GraphFixture {
 protected:
  QueryFailure failure(std::string_view text) {
    auto r = run_cypher(text, {}, *session);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? QueryFailure{} : r.error();
  }
};

TEST_F(DriverFailureTest, FailureTexts) {
  const struct {
    const char* query;
    QueryFailure::Kind kind;
    const char* message;
  } cases[] = {
      {"MATCH (n RETURN n", QueryFailure::Kind::Value,
       "Cypher parse error [UnexpectedToken]: expected `)`, found `RETURN` at [9..15)"},
      {"", QueryFailure::Kind::Value, "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"},
      {"MATCH (n) RETURN m", QueryFailure::Kind::Value,
       "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"},
      {"RETURN 1 / 0 AS x", QueryFailure::Kind::Runtime,
       "Cypher execution error: EvalError: integer division by zero at [7..12)"},
      {"EXPLAIN MATCH (n) DETACH DELETE n", QueryFailure::Kind::Value, kExplainWriteRefused.data()},
  };
  for (const auto& c : cases) {
    QueryFailure f = failure(c.query);
    EXPECT_EQ(f.kind, c.kind) << c.query;
    EXPECT_EQ(f.message, c.message) << c.query;
  }
}

// EXPLAIN of a writing query runs nothing: every node is still there.
TEST_F(DriverFailureTest, ExplainOfAWriteChangesNothing) {
  const uint64_t version = session->manifest().manifest.version;
  failure("EXPLAIN MATCH (n) DETACH DELETE n");
  EXPECT_EQ(session->staged_count(), 0u);
  EXPECT_EQ(session->manifest().manifest.version, version);
  auto r = run_cypher("MATCH (n) RETURN count(n) AS c", {}, *session);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(render_rows(r->rows), "c=4\n");
}

// A writing query that fails keeps what the caller staged before it and
// drops whatever it staged itself.
TEST_F(DriverFailureTest, FailedWriteLeavesOnlyEarlierStagedMutations) {
  add_node("Person", 7, "Eve", 20);
  ASSERT_EQ(session->staged_count(), 1u);
  const uint64_t version = session->manifest().manifest.version;
  QueryFailure f = failure("UNWIND [1, 2, 0] AS x CREATE (:Temp {v: 10 / x})");
  EXPECT_EQ(f.kind, QueryFailure::Kind::Runtime);
  EXPECT_EQ(f.message.rfind("Cypher execution error: ", 0), 0u) << f.message;
  EXPECT_EQ(session->staged_count(), 1u);
  EXPECT_EQ(session->manifest().manifest.version, version);
  auto receipt = session->commit_batch();
  ASSERT_TRUE(receipt.ok());
  ASSERT_TRUE(receipt.value().has_value());
  EXPECT_EQ(receipt.value()->record_count, 1u);
  auto r = run_cypher("MATCH (t:Temp) RETURN count(t) AS c", {}, *session);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(render_rows(r->rows), "c=0\n");
}

TEST_F(DriverFailureTest, ACancelledQueryStopsBeforeItRuns) {
  std::atomic<bool> cancelled{true};
  QueryControl control;
  control.cancelled = &cancelled;
  auto r = run_cypher("MATCH (n) RETURN n", {}, *session, control);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, QueryFailure::Kind::Cancelled);
}

// A reading plan that is running stops at its next operator or walk step
// once cancelled, instead of running to its end.
TEST_F(DriverFailureTest, ARunningReadStopsOnceCancelled) {
  auto parsed = parse_query("MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN a.name AS a, b.name AS b");
  ASSERT_TRUE(parsed.ok());
  auto plan = plan::lower_union_query(*parsed);
  ASSERT_TRUE(plan.ok());
  VariableSet referenced;
  referenced_variables(*plan, referenced);
  const Snapshot snap = session->snapshot();
  std::atomic<bool> cancelled{false};
  auto all = driver::execute_read(*plan, snap, {}, referenced, false, walker::kMaxOperatorBytes, &cancelled);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_FALSE(all->empty());
  cancelled = true;
  auto stopped = driver::execute_read(*plan, snap, {}, referenced, false, walker::kMaxOperatorBytes, &cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "runtime: query cancelled");
  // Walk steps look too: an expansion given the query's cancelled budget.
  walker::WorkBudget work(walker::kMaxQuerySteps, &cancelled);
  auto step = work.add(1);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().to_string(), "runtime: query cancelled");
}

// The columns of a UNION come from its first part in projection order,
// even when no row results.
// An adjacency image that a query builds serves the rest of that query
// even when it is heavier than the cache's budget; once the query returns
// the cache holds no more than its budget. An image within the budget stays
// for the next query. The answers are the same either way.
TEST_F(DriverFailureTest, AdjacencyImagesBeyondTheBudgetServeOneQuery) {
  zorbel::testing::expect_ok(session->flush(session->snapshot().manifest->manifest.schema));
  const std::string query = "MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) RETURN count(*) AS c";
  for (const uint64_t budget : {uint64_t{1}, uint64_t{1} << 20}) {
    SessionSettings settings;
    settings.adjacency_budget_bytes = budget;
    session.reset();
    session = mem.open(settings);
    const std::shared_ptr<AdjacencyCache> cache = session->adjacency_cache();
    ASSERT_NE(cache, nullptr);
    for (int round = 0; round < 2; ++round) {
      auto r = run_cypher(query, {}, *session);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(render_rows(r->rows), "c=9\n") << budget;
      EXPECT_LE(cache->used_bytes(), budget);
    }
    EXPECT_GE(cache->stats().inserts.load(), 1u) << "the query reads no image";
    if (budget > 1) {
      EXPECT_EQ(cache->size(), 1u);
      EXPECT_EQ(cache->stats().inserts.load(), 1u);  // built once, then read from the cache
    } else {
      EXPECT_EQ(cache->size(), 0u);
      EXPECT_EQ(cache->stats().inserts.load(), 2u);  // built again by each query
    }
  }
}

TEST(PlanColumnsTest, UnionColumnsComeFromThePlan) {
  auto parsed = parse_query("MATCH (a) RETURN a.y AS y, a.x AS x UNION MATCH (b) RETURN b.y AS y, b.x AS x");
  ASSERT_TRUE(parsed.ok());
  auto plan = plan::lower_union_query(*parsed);
  ASSERT_TRUE(plan.ok());
  auto columns = driver::plan_columns(*plan);
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(*columns, (std::vector<std::string>{"y", "x"}));
}

// With both multiway-join switches on, a writing plan is never given a
// multiway join; a reading plan is when an executor can run it. Without
// them a reading plan is given one too, unless every read is held to the
// row executor.
TEST(QuerySwitchesTest, NoMultiwayJoinInWritingPlans) {
  setenv("ZORBEL_WCOJ", " On ", 1);
  setenv("ZORBEL_FACTORIZE", "TRUE", 1);
  const driver::QuerySwitches writing = driver::read_query_switches(true);
  const driver::QuerySwitches reading = driver::read_query_switches(false);
  unsetenv("ZORBEL_WCOJ");
  unsetenv("ZORBEL_FACTORIZE");
  EXPECT_FALSE(writing.multiway_join);
  EXPECT_TRUE(writing.factorize);
  EXPECT_EQ(reading.multiway_join, driver::factorised_executor_available());
  const driver::QuerySwitches unset = driver::read_query_switches(false);
  EXPECT_EQ(unset.multiway_join, driver::factorised_executor_available());
  EXPECT_FALSE(unset.factorize);
  EXPECT_FALSE(driver::read_query_switches(true).multiway_join);
  setenv("ZORBEL_ROW_RESULTS", "1", 1);
  const driver::QuerySwitches off = driver::read_query_switches(false);
  unsetenv("ZORBEL_ROW_RESULTS");
  EXPECT_FALSE(off.multiway_join);
  EXPECT_FALSE(off.factorize);
}

}  // namespace
}  // namespace zorbel
