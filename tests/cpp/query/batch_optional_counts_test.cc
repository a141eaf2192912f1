// Counts over OPTIONAL MATCH told without making the matches' rows: the
// counts of the row executor, and under every byte budget the answer or the
// refusal of the same query whose matches are made as a table (an aggregate
// beside the counts makes them), on the memtable, after a flush and after
// reopening.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

// Optional matches under counts: a filter on the destination (integers,
// nulls, texts, kinds that never compare, nothing matching), on both ends,
// on the relationship, none; counts of the input's, the destination's and
// the relationship's bindings.
const std::vector<std::string> kCounts = {
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 1 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.y > 2 RETURN count(b) AS c, count(a) AS m",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 100 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.name >= 'n25' RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.y > a.y RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE a.x = b.x RETURN count(b) AS c, count(a) AS m",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b) RETURN count(b) AS c",
    "MATCH (a:P) OPTIONAL MATCH (a)<-[:R]-(b:P) WHERE b.x > 0 RETURN count(b) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b:P) WHERE b.x > 1 RETURN count(r) AS c, count(*) AS n",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r:R]->(b:P) WHERE r.w < 50 RETURN count(b) AS c, count(*) AS n",
    // A binding of the input that the match does not read.
    "MATCH (a:P) WITH a, a.name + '" + std::string(40, 't') +
        "' AS t OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x > 0 RETURN count(b) AS c, count(t) AS m",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:R]->(b:P) WHERE b.x / (b.x - b.x) > 1 RETURN count(b) AS c",
};

// The same query with its matches made: an aggregate that is no count
// beside the counts.
std::string made(const std::string& query) { return query + ", min(0) AS z"; }

std::string answer(Outcome out) {
  if (!out.ok()) return out.error;
  for (Row& row : out.rows) row.erase("z");
  std::string text;
  for (const std::string& row : rows_full_text(out.rows)) text += row + "\n";
  return text;
}

TEST(BatchOptionalCounts, AreTheRowsCountedUnderEveryBudget) {
  const Variant rows{true}, batch{true, false, false, false, true};
  constexpr uint32_t kNodes = 150;
  StoredGraph g;
  const auto node = [&](uint32_t k, int64_t shift) {
    PropertyMap p = props({{"name", PropertyValue::str("n" + std::to_string(k))},
                           {"x", PropertyValue::i64((k + shift) % 3)}});
    switch (k % 5) {
      case 0: p.emplace("y", PropertyValue::i64((k + shift) % 6)); break;
      case 1: p.emplace("y", PropertyValue::f64(k % 17 == 0 ? std::nan("") : static_cast<double>(k % 4))); break;
      case 2: break;
      case 3: p.emplace("y", PropertyValue::null()); break;
      default: p.emplace("y", PropertyValue::str("s")); break;
    }
    g.node("P", k, std::move(p));
  };
  for (uint32_t k = 0; k < kNodes; ++k) node(k, 0);
  g.node("Q", kNodes + 1, props({{"x", PropertyValue::i64(2)}}));
  // About 8,000 edges, some to nodes that do not exist or are no P; every
  // seventh node has no edge.
  for (uint32_t s = 0; s < kNodes; ++s) {
    if (s % 7 == 3) continue;
    for (uint32_t j = 0; j < 60; ++j) {
      g.edge("R", s, (s * 17 + j * 13) % (kNodes + 10), props({{"w", PropertyValue::i64(j % 100)}}));
    }
  }
  g.commit();
  bool refused = false, answered = false;
  const auto check = [&](const std::string& stage, bool budgets) {
    for (const std::string& query : kCounts) {
      SCOPED_TRACE(query.substr(0, 100) + " [" + stage + "]");
      const std::string expected = answer(g.run(query, rows));
      EXPECT_EQ(answer(g.run(query, batch)), expected);
      EXPECT_EQ(answer(g.run(made(query), batch)), expected);
      // Budgets from refusing the expansion to holding every match.
      for (std::size_t bytes = 4096; budgets && bytes < (std::size_t{1} << 24); bytes = bytes * 5 / 4) {
        SCOPED_TRACE(bytes);
        const std::string got = answer(run_query(*g.session, query, batch, {}, nullptr, bytes));
        EXPECT_EQ(got, answer(run_query(*g.session, made(query), batch, {}, nullptr, bytes)));
        refused = refused || got.starts_with("error: runtime: Expand would hold");
        answered = answered || got == expected;
      }
    }
  };
  check("memtable", true);
  g.flush();
  // Edges deleted and added over the file, a node deleted.
  for (uint32_t s = 0; s < kNodes; s += 9) {
    zorbel::testing::expect_ok(g.session->tombstone_edge("R", graph_id(s), graph_id((s * 17) % (kNodes + 10))));
  }
  for (uint32_t s = 1; s < kNodes; s += 11) g.edge("R", s, s, props({{"w", PropertyValue::i64(1)}}));
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(8)));
  g.commit();
  check("memtable over file", true);
  g.flush();
  check("flushed", false);
  g.reopen();
  check("reopened", true);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace zorbel::query_testing
