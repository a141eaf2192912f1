// The batch executor against the row executor: the same rows in the same
// order, and the same failures, for every plan it runs, on the memtable,
// after a flush and after reopening.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/executor.h"
#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

// The plan the driver runs for `query` over `snapshot`; nothing when the
// query does not parse or lower, which fails the test.
std::optional<plan::LogicalPlan> optimized_plan(const Snapshot& snapshot, const char* query) {
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return std::nullopt;
  auto lowered = plan::lower_union_query(*parsed);
  EXPECT_TRUE(lowered.ok());
  if (!lowered.ok()) return std::nullopt;
  int rounds = 0;
  return plan::optimize(std::move(*lowered), plan::StatisticsCatalog::from_manifest(snapshot.manifest->manifest),
                        plan::OptimizeOptions{}, rounds);
}

// A few nodes of three labels with every kind of cell: integers and floats
// in one property (1 and 1.0 both), texts, booleans, lists, a NaN, and
// properties some nodes lack; node 1 also under a second label.
void build(StoredGraph& g) {
  const char* labels[] = {"A", "B", "Person"};
  for (uint32_t k = 0; k < 40; ++k) {
    PropertyMap p;
    p.emplace("name", PropertyValue::str("n" + std::to_string(k % 17)));
    if (k % 5 == 1) {
      p.emplace("x", PropertyValue::f64(static_cast<double>(k % 3)));
    } else if (k % 5 != 4) {
      p.emplace("x", PropertyValue::i64(k % 3));
    }
    if (k % 3 != 0) p.emplace("y", PropertyValue::i64(static_cast<int64_t>(k % 4) - 1));
    if (k % 7 == 0) p.emplace("flag", PropertyValue::boolean(k % 2 == 0));
    if (k == 9) p.emplace("z", PropertyValue::f64(std::numeric_limits<double>::quiet_NaN()));
    if (k % 11 == 3) p.emplace("tags", PropertyValue::list({PropertyValue::str("t"), PropertyValue::i64(k)}));
    g.node(labels[k % 3], k, std::move(p));
  }
  g.node("A", 1, props({{"name", PropertyValue::str("again")}}));
  g.commit();
}

struct Case {
  const char* query;
  bool batch = true;  // the batch executor runs the plan
};

const Case kCases[] = {
    {"MATCH (a:A) RETURN a.name AS n, a.x AS x"},
    {"MATCH (a) RETURN a.name AS n, a.y AS y, a.flag AS f"},
    {"MATCH (a) RETURN a"},
    {"MATCH (a:Person) RETURN a"},
    {"MATCH (a:A {x: 1}) RETURN a.name AS n"},
    {"MATCH (a {x: 1.0}) RETURN a.name AS n, a.x AS x"},
    {"MATCH (a:B) WHERE a.y > 0 OR a.flag RETURN a.name AS n, a.tags AS t"},
    {"MATCH (a) WHERE a.x >= 1 AND a.name < 'n5' RETURN a._id AS id, a.x AS x"},
    {"MATCH (a) RETURN a.name AS n, a.x AS x ORDER BY x DESC, n"},
    {"MATCH (a) RETURN a.name AS n, a.x AS x ORDER BY x LIMIT 7"},
    {"MATCH (a) RETURN a.name AS n ORDER BY a.z, a.name SKIP 3 LIMIT 5"},
    {"MATCH (a) RETURN a.name AS n, a.tags AS t ORDER BY t, n"},
    {"MATCH (a) RETURN a.name AS n, a.y AS y ORDER BY y SKIP 30"},
    {"MATCH (a) RETURN a.name AS n SKIP 2 LIMIT 4"},
    {"MATCH (a) RETURN a.name AS n LIMIT 0"},
    {"MATCH (a) RETURN DISTINCT a.x AS x"},
    {"MATCH (a) RETURN DISTINCT a.x AS x, a.y AS y ORDER BY x, y"},
    {"MATCH (a) RETURN DISTINCT a.z AS z, a.flag AS f"},
    {"MATCH (a:A) RETURN DISTINCT a.tags AS t"},
    {"MATCH (a:A) WITH DISTINCT a RETURN a.name AS n"},
    {"MATCH (a) WITH a, a.y * 2 AS d WHERE d > 0 RETURN a.name AS n, d"},
    {"MATCH (a) WITH a ORDER BY a.name DESC LIMIT 6 RETURN a.name AS n, a.x AS x"},
    {"MATCH (a:A {_id: '10000000-0000-0000-0000-000000000000'}) RETURN a.name AS n, a"},
    {"MATCH (a:A {_id: '10000000-0000-0000-0000-000000000007'}) RETURN a.name AS n"},
    {"MATCH (a:Person {name: 'n5'}) RETURN a.x AS x"},
    {"RETURN 1 AS one, 'x' AS s"},
    {"UNWIND [3, 1, 2] AS v RETURN v ORDER BY v"},
    {"UNWIND [1, 'x', null, [2], 1.0] AS v RETURN v"},
    {"MATCH (a:A) UNWIND [a.x, a.y, a.name] AS v RETURN a.name AS n, v"},
    {"MATCH (a) UNWIND a.tags AS t RETURN a.name AS n, t"},
    {"MATCH (a:A) RETURN a.name AS n UNION MATCH (b:B) RETURN b.name AS n"},
    {"MATCH (a:A) RETURN a.x AS v UNION ALL MATCH (b:B) RETURN b.name AS v"},
    {"MATCH (a:A) RETURN a AS v UNION MATCH (b:Person) RETURN b AS v"},
    {"MATCH (a:A) RETURN a.x AS v, a.name AS n UNION MATCH (b:B) RETURN b.x AS v, b.name AS n ORDER BY n"},
    {"MATCH (a) UNWIND a.name AS v RETURN v"},
    // Failures, with the row executor's texts.
    {"MATCH (a) RETURN a.name - 1 AS bad"},
    {"MATCH (a) RETURN a.x AS x, a.name * 2 AS bad, a.y / 0 AS zero"},
    {"MATCH (a) WHERE a.name > 1 + 'x' RETURN a.name AS n"},
    {"MATCH (a) RETURN a.name AS n ORDER BY a.y / 0, a.name - 1"},
    {"MATCH (a:A {_id: 'not an id'}) RETURN a.name AS n"},
};

TEST(BatchExecutor, GivesTheRowExecutorsRowsInOrderAndItsFailures) {
  StoredGraph g;
  const Variant row{true};
  Variant batch{true};
  batch.batch = true;
  g.each_storage(build, [&](Storage storage) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.query) + " [" + storage_name(storage) + "]");
      const Snapshot snapshot = g.session->snapshot();
      const std::optional<plan::LogicalPlan> optimized = optimized_plan(snapshot, c.query);
      ASSERT_TRUE(optimized.has_value());
      const plan::LogicalPlan& plan = *optimized;
      EXPECT_EQ(batch::batch_supported(plan), c.batch) << plan::plan_to_text(plan);
      const Outcome expected = g.run(c.query, row);
      const Outcome got = g.run(c.query, batch);
      EXPECT_EQ(got.error, expected.error);
      EXPECT_EQ(rows_full_text(got.rows), rows_full_text(expected.rows));
    }
  });
}

// A filter on an expansion's destination alone is decided per destination
// reached; the rows, their order and the first failure stay the row
// executor's, also when destinations fail in different ways (a boolean and
// a text `v`) in an order other than their ids'.
TEST(BatchExecutor, FiltersOnTheDestinationGiveTheRowExecutorsRowsAndFailures) {
  const auto build_edges = [](StoredGraph& g) {
    for (uint32_t k = 0; k < 24; ++k) {
      PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(k))}});
      if (k % 4 != 3) p.emplace("y", PropertyValue::i64(k % 5));
      if (k == 5) p.emplace("v", PropertyValue::boolean(true));
      if (k == 17) p.emplace("v", PropertyValue::str("s"));
      if (k % 7 != 6) p.emplace("v2", PropertyValue::i64(k));
      g.node(k % 2 ? "A" : "B", k, std::move(p));
    }
    // Node 0's first failing destination in row order is 17, in id order 5.
    for (uint32_t s = 0; s < 24; ++s) {
      for (uint32_t d : {(s * 7 + 3) % 24, (s * 5 + 1) % 24, 17u, s == 0 ? 2u : 5u}) {
        g.edge("R", s, d, props({{"w", PropertyValue::i64((s + d) % 3)}}));
      }
    }
  };
  const char* queries[] = {
      "MATCH (a)-[r:R]->(b) WHERE b.y > 1 RETURN a.name AS a, b.name AS b, r.w AS w",
      "MATCH (a:A)-[:R]->(b:B) WHERE b.y = 2 OR b.y IS NULL RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:R]->(b) WHERE b.v2 - 1 > 10 RETURN a.name AS a, b.name AS b",
      "MATCH (a)-[:R]->(b) WHERE b.v - 1 > 0 RETURN a.name AS a",
      "MATCH (a:B)-[:R]->(b) WHERE b.v - 1 > 0 RETURN a.name AS a",
      "MATCH (a)-[:R]->(b) WHERE b.y > a.y RETURN a.name AS a, b.name AS b",
      "MATCH (a) OPTIONAL MATCH (a)-[:R]->(b:A) WHERE b.y > 2 RETURN a.name AS a, count(b) AS c",
  };
  StoredGraph g;
  const Variant row{true};
  Variant batch{true};
  batch.batch = true;
  g.each_storage(build_edges, [&](Storage storage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + "]");
      const Outcome expected = g.run(query, row);
      const Outcome got = g.run(query, batch);
      EXPECT_EQ(got.error, expected.error);
      EXPECT_EQ(rows_full_text(got.rows), rows_full_text(expected.rows));
    }
  });
}

// Filters on relationships' properties while expanding, one hop from a
// labelled scan or two hops, directed or not, counted or returned: the row
// executor's rows and failures, on the memtable, flushed, reopened, and
// with newer records in the memtable over the files.
TEST(BatchExecutor, FiltersOnRelationshipsGiveTheRowExecutorsRows) {
  const auto build_edges = [](StoredGraph& g) {
    for (uint32_t k = 0; k < 30; ++k) {
      g.node(k % 3 ? "A" : "B", k, props({{"name", PropertyValue::str("n" + std::to_string(k))}}));
    }
    for (uint32_t s = 0; s < 30; ++s) {
      for (uint32_t d : {(s * 7 + 3) % 30, (s * 11 + 5) % 30, (s + 1) % 30}) {
        PropertyMap p = props({{"w", PropertyValue::i64((s + d) % 4)}});
        if (s % 5 == 0) p.emplace("f", PropertyValue::f64(0.25 * (d % 5)));
        g.edge("R", s, d, std::move(p));
        if (d % 2 == 0) g.edge("S", d, s, props({{"f", PropertyValue::f64(0.2 * (s % 6))}}));
      }
    }
  };
  const char* queries[] = {
      "MATCH (a:A)-[r:R]->(b:A)-[s:S]->(c:A) WHERE r.w > 1 AND s.f > 0.5 RETURN count(*) AS c",
      "MATCH (a:A)-[r:R]->(b)-[s:R]->(c) WHERE r.w > 0 AND s.w < 3 RETURN a.name AS a, c.name AS c",
      "MATCH (a:A)-[r:R]->(b) WHERE r.w = 2 RETURN a.name AS a, r.w AS w, r.f AS f",
      "MATCH (a:B)-[r:R]->(b) RETURN a.name AS a, r.w AS w",
      "MATCH (a:A)-[r:R]-(b:A) WHERE r.w > 1 RETURN count(*) AS c",
      "MATCH (a)-[r:R|S]-(b) WHERE r.f >= 0.5 RETURN a.name AS a, b.name AS b, r.f AS f",
      "MATCH ()-[r:R]->() WHERE r.f > 0.2 RETURN sum(r.w) AS s, count(*) AS c",
      "MATCH (a:A)-[r:R]->(b:B) WHERE r.w - 'x' > 0 RETURN count(*) AS c",
  };
  StoredGraph g;
  const Variant row{true};
  Variant batch{true};
  batch.batch = true;
  const auto check = [&](const std::string& stage) {
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " [" + stage + "]");
      const Outcome expected = g.run(query, row);
      const Outcome got = g.run(query, batch);
      EXPECT_EQ(got.error, expected.error);
      EXPECT_EQ(rows_full_text(got.rows), rows_full_text(expected.rows));
    }
  };
  g.each_storage(build_edges, [&](Storage storage) { check(storage_name(storage)); });
  // Newer records over the files: changed weights, a new edge, a removed
  // property.
  for (uint32_t s = 0; s < 30; s += 4) g.edge("R", s, (s * 7 + 3) % 30, props({{"w", PropertyValue::i64(3)}}));
  g.edge("R", 2, 29, props({{"w", PropertyValue::i64(2)}, {"f", PropertyValue::f64(0.9)}}));
  g.edge("S", 1, 3, props({}));
  g.commit();
  check("flushed and memtable");
}

// The batch executor's budget counts what its tables hold, which is less
// than the row executor counts for the same rows: what the row executor
// answers it answers the same, and what the row executor refuses it
// refuses with the same text, or answers.
// The list [1, ..., n] as a literal.
std::string literal_list(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", " : "") + std::to_string(i);
  return out + "]";
}

TEST(BatchExecutor, RefusesOnlyWhatTheRowExecutorsBudgetRefuses) {
  StoredGraph g;
  build(g);
  const std::string queries[] = {
      "UNWIND range(1, 400) AS v RETURN v",
      "UNWIND " + literal_list(400) + " AS v RETURN v",
      "MATCH (a) UNWIND " + literal_list(20) + " AS v RETURN a.name AS n, v",
      "MATCH (a) UNWIND [a.name, a.x] AS v RETURN v",
  };
  bool answered_refused = false;
  for (std::size_t limit : {std::size_t{1} << 12, std::size_t{1} << 14, std::size_t{1} << 16, std::size_t{1} << 20}) {
    for (const std::string& text : queries) {
      SCOPED_TRACE(text.substr(0, 60) + " [" + std::to_string(limit) + " bytes]");
      auto parsed = parse_query(text);
      ASSERT_TRUE(parsed.ok());
      auto lowered = plan::lower_union_query(*parsed);
      ASSERT_TRUE(lowered.ok());
      ASSERT_TRUE(batch::batch_supported(*lowered));
      const Snapshot snapshot = g.session->snapshot();
      VariableSet referenced;
      referenced_variables(*lowered, referenced);
      walker::RunContext ctx{snapshot, {}, nullptr, referenced, limit};
      walker::RunContext unlimited{snapshot, {}, nullptr, referenced, walker::kMaxOperatorBytes};
      auto rows = walker::execute_operator(*lowered, ctx);
      auto all_rows = walker::execute_operator(*lowered, unlimited);
      auto table = batch::execute_table(*lowered, ctx);
      if (!all_rows.ok()) {
        ASSERT_FALSE(table.ok());
        EXPECT_EQ(table.error().to_string(), all_rows.error().to_string());
      } else if (rows.ok()) {
        ASSERT_TRUE(table.ok()) << table.error().to_string();
        EXPECT_EQ(rows_full_text(table->to_rows()), rows_full_text(*rows));
      } else if (table.ok()) {
        EXPECT_EQ(rows_full_text(table->to_rows()), rows_full_text(*all_rows));
        answered_refused = true;
      } else {
        EXPECT_EQ(table.error().to_string(), rows.error().to_string());
      }
    }
  }
  EXPECT_TRUE(answered_refused);
}

// Rows that multiply (lists unwound over lists, expansions over
// expansions) are refused once the operator's table would hold more than
// the budget, before they are built.
TEST(BatchExecutor, StopsMultiplyingRowsOnItsBudget) {
  const auto build_clique = [](StoredGraph& g) {
    for (uint32_t n = 0; n < 30; ++n) g.node("N", n, props({{"name", PropertyValue::str("n" + std::to_string(n))}}));
    for (uint32_t s = 0; s < 30; ++s) {
      for (uint32_t d = 0; d < 30; ++d) {
        if (s != d) g.edge("E", s, d, props({}));
      }
    }
  };
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string refused = " would hold more than " + std::to_string(kLimit) + " bytes of rows";
  const std::string list = literal_list(300);
  const std::pair<std::string, std::string> cases[] = {
      {"UNWIND " + list + " AS x UNWIND " + list + " AS y RETURN x, y", "runtime: Unwind" + refused},
      {"MATCH (a:N)-[:E]->(b)-[:E]->(c)-[:E]->(d) RETURN a.name AS a, d.name AS d", "runtime: Expand" + refused},
      {"MATCH (a:N) OPTIONAL MATCH (a)-[:E]->(b)-[:E]->(c)-[:E]->(d) RETURN a.name AS a, d.name AS d",
       "runtime: Expand" + refused},
  };
  StoredGraph g;
  g.each_storage(build_clique, [&](Storage storage) {
    for (const auto& [text, error] : cases) {
      SCOPED_TRACE(text.substr(0, 60) + " [" + storage_name(storage) + "]");
      auto parsed = parse_query(text);
      ASSERT_TRUE(parsed.ok());
      auto lowered = plan::lower_union_query(*parsed);
      ASSERT_TRUE(lowered.ok());
      ASSERT_TRUE(batch::batch_supported(*lowered)) << plan::plan_to_text(*lowered);
      const Snapshot snapshot = g.session->snapshot();
      VariableSet referenced;
      referenced_variables(*lowered, referenced);
      walker::RunContext ctx{snapshot, {}, nullptr, referenced, kLimit};
      auto table = batch::execute_table(*lowered, ctx);
      ASSERT_FALSE(table.ok());
      EXPECT_EQ(table.error().to_string(), error);
    }
  });
}

// Nodes of three labels in a file, then in the memtable over it: updates,
// tombstones, new nodes and node 1 under a second label.
void build_counted(StoredGraph& g) {
  const char* labels[] = {"A", "B", "C"};
  for (uint32_t k = 0; k < 30; ++k) {
    g.node(labels[k % 3], k, props({{"v", PropertyValue::i64(k)}, {"name", PropertyValue::str("n" + std::to_string(k))}}));
    if (k % 2 == 0) g.edge("R", k, (k + 1) % 30);
  }
  g.commit();
  g.flush();
  for (uint32_t k = 0; k < 6; ++k) g.node(labels[k % 3], k, props({{"v", PropertyValue::i64(100 + k)}}));
  zorbel::testing::expect_ok(g.session->tombstone_node("A", graph_id(3)));
  zorbel::testing::expect_ok(g.session->tombstone_node("A", graph_id(6)));
  zorbel::testing::expect_ok(g.session->tombstone_node("B", graph_id(7)));
  for (uint32_t k = 30; k < 34; ++k) g.node(labels[k % 3], k, props({{"v", PropertyValue::i64(k)}}));
  g.node("A", 1, props({{"name", PropertyValue::str("again")}}));
}

// The first node scan at or below `plan`.
const plan::LogicalPlan* first_scan(const plan::LogicalPlan& plan) {
  if (plan.as<plan::NodeScan>() != nullptr) return &plan;
  for (const plan::LogicalPlan* child : plan.children()) {
    if (const plan::LogicalPlan* found = first_scan(*child)) return found;
  }
  return nullptr;
}

struct ScanCase {
  const char* query;
  const char* rows;      // the answer, "" when only checked against the row executor
  const char* read;      // the properties the scan reads, by name; nullptr: not checked
};

// A scan whose nodes nothing above reads (or reads only some properties
// of) reads no more of them than that; the answers stay the row executor's.
const ScanCase kScanCases[] = {
    {"MATCH (n) RETURN count(*) AS c", "c=Integer(32)", ""},
    {"MATCH (n) RETURN count(n) AS c", "c=Integer(32)", ""},
    {"MATCH (n:A) RETURN count(*) AS c", "c=Integer(11)", ""},
    {"MATCH (n:C) RETURN count(n) AS c", "c=Integer(11)", ""},
    {"MATCH (n) WHERE n.v > 20 RETURN count(*) AS c", "c=Integer(18)", "v"},
    {"MATCH (n) RETURN n.v AS v ORDER BY v LIMIT 2", "v=Integer(8) ; v=Integer(9)", "v"},
    {"MATCH (n) WITH n RETURN count(*) AS c", "c=Integer(32)", ""},
    {"MATCH (n:B) WHERE EXISTS((n)-[:R]->()) RETURN count(*) AS c", "", nullptr},
    {"MATCH (n) WITH DISTINCT n RETURN count(*) AS c", "c=Integer(32)", ""},
    {"MATCH (n:C) WITH n, count(*) AS k RETURN n, k ORDER BY n.v LIMIT 2", "", "name v"},
    {"MATCH (n:A) RETURN count(*) AS c UNION MATCH (n:B) RETURN count(n) AS c", "", ""},
    {"MATCH (n:A) RETURN count(*) AS c UNION ALL MATCH (n) RETURN n.name AS c", "", "name"},
    {"MATCH (n) RETURN labels(n) AS l, count(*) AS c ORDER BY c, l", "c=Integer(10) | l=['B'] ; c=Integer(11) | l=['A'] ; c=Integer(11) | l=['C']", "name v"},
};

TEST(BatchExecutor, ScansReadOnlyWhatThePlanReadsOfTheirNodes) {
  StoredGraph g;
  Variant batch{true};
  batch.batch = true;
  g.each_storage(build_counted, [&](Storage storage) {
    for (const ScanCase& c : kScanCases) {
      SCOPED_TRACE(std::string(c.query) + " [" + storage_name(storage) + "]");
      const Outcome expected = g.run(c.query, Variant{true});
      const Outcome got = g.run(c.query, batch);
      ASSERT_TRUE(got.ok()) << got.error;
      EXPECT_EQ(rows_full_text(got.rows), rows_full_text(expected.rows));
      if (*c.rows != '\0') {
        std::string text;
        for (const std::string& row : rows_full_text(got.rows)) text += (text.empty() ? "" : " ; ") + row;
        EXPECT_EQ(text, c.rows);
      }
      const Snapshot snapshot = g.session->snapshot();
      const std::optional<plan::LogicalPlan> optimized = optimized_plan(snapshot, c.query);
      ASSERT_TRUE(optimized.has_value());
      const plan::LogicalPlan& plan = *optimized;
      const plan::LogicalPlan* scan = first_scan(plan);
      ASSERT_NE(scan, nullptr);
      VariableSet referenced;
      referenced_variables(plan, referenced);
      walker::RunContext ctx{snapshot, {}, nullptr, referenced};
      auto table = batch::execute_table(*scan, ctx, driver::plan_binding_reads(plan));
      ASSERT_TRUE(table.ok());
      const auto& slot = std::get<batch::NodeSlot>(table->slots.at(scan->as<plan::NodeScan>()->alias));
      std::string read;
      for (const auto& [name, column] : slot.properties) read += (read.empty() ? "" : " ") + name;
      if (c.read != nullptr) {
        EXPECT_EQ(read, c.read);
      }
    }
  });
}

TEST(BatchExecutor, StopsACancelledQuery) {
  StoredGraph g;
  build(g);
  auto parsed = parse_query("MATCH (a) RETURN a.name AS n ORDER BY n");
  ASSERT_TRUE(parsed.ok());
  auto lowered = plan::lower_union_query(*parsed);
  ASSERT_TRUE(lowered.ok());
  const Snapshot snapshot = g.session->snapshot();
  std::atomic<bool> cancelled{true};
  walker::WorkBudget work(walker::kMaxQuerySteps, &cancelled);
  VariableSet referenced;
  referenced_variables(*lowered, referenced);
  walker::RunContext ctx{snapshot, {}, nullptr, referenced};
  ctx.work = &work;
  ASSERT_TRUE(batch::batch_supported(*lowered));
  auto out = batch::execute_table(*lowered, ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "runtime: query cancelled");
}

}  // namespace
}  // namespace zorbel::query_testing
