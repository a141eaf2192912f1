// Counts over a one-hop expansion, answered from partner ids, agree with
// the rows the expansion binds: edges to missing nodes, to deleted nodes and
// to nodes of another label are not counted where the pattern asks for a
// node of the label, on the memtable, flushed files and a reopened
// namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "query_graph_fixture.h"
#include "storage/read_fixture.h"

namespace zorbel::query_testing {
namespace {

struct CountCase {
  const char* counted;  // counts from partner ids
  const char* bound;    // the same count over bound destinations
  int64_t expected;
};

// Node 1 (A) links by R to 2 (B), 3 (B, deleted), 4 (never written), 5 (A)
// and itself; 6 (B) links to 1 by R and by S; 2 links to 1 by T.
const CountCase kCases[] = {
    {"MATCH (a {name: 'one'})-[:R]->(b:B) RETURN count(b) AS c", "MATCH (a {name: 'one'})-[:R]->(b:B) RETURN count(b.name) AS c", 1},
    {"MATCH (a {name: 'one'})-[:R]->(b) RETURN count(*) AS c", "MATCH (a {name: 'one'})-[:R]->(b) RETURN count(b.name) AS c", 3},
    {"MATCH (a {name: 'one'})-[:R]->(b:A) RETURN count(*) AS c, count(b) AS d", "MATCH (a {name: 'one'})-[:R]->(b:A) RETURN count(b.name) AS c, count(b.name) AS d", 2},
    {"MATCH (a {name: 'one'})-[:R]-(b) RETURN count(b) AS c", "MATCH (a {name: 'one'})-[:R]-(b) RETURN count(b.name) AS c", 5},
    {"MATCH (a {name: 'one'})<-[:R|S]-(b:B) RETURN count(b) AS c", "MATCH (a {name: 'one'})<-[:R|S]-(b:B) RETURN count(b.name) AS c", 2},
    {"MATCH (a {name: 'one'})-->(b) RETURN count(b) AS c", "MATCH (a {name: 'one'})-->(b) RETURN count(b.name) AS c", 3},
    {"MATCH (a)-[:R]->(b:B) RETURN count(b) AS c", "MATCH (a)-[:R]->(b:B) RETURN count(b.name) AS c", 1},
    {"MATCH (a:Nobody)-[:R]->(b) RETURN count(b) AS c", "MATCH (a:Nobody)-[:R]->(b) RETURN count(b.name) AS c", 0},
};

TEST(CountExpansion, AgreesWithBoundDestinations) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& graph) {
        graph.node("A", 1, props({{"name", PropertyValue::str("one")}}));
        graph.node("B", 2, props({{"name", PropertyValue::str("two")}}));
        graph.node("B", 3, props({{"name", PropertyValue::str("three")}}));
        graph.node("A", 5, props({{"name", PropertyValue::str("five")}}));
        graph.node("B", 6, props({{"name", PropertyValue::str("six")}}));
        for (uint32_t dst : {2u, 3u, 4u, 5u, 1u}) graph.edge("R", 1, dst);
        graph.edge("R", 6, 1);
        graph.edge("S", 6, 1);
        graph.edge("T", 2, 1);
        graph.commit();
        graph.flush();
        zorbel::testing::expect_ok(graph.session->tombstone_node("B", graph_id(3)));
      },
      [&](Storage storage) {
        for (const CountCase& c : kCases) {
          SCOPED_TRACE(std::string(c.counted) + " [" + storage_name(storage) + "]");
          const Outcome counted = g.run(c.counted);
          const Outcome bound = g.run(c.bound);
          ASSERT_TRUE(counted.ok()) << counted.error;
          ASSERT_TRUE(bound.ok()) << bound.error;
          EXPECT_EQ(rows_full_text(counted.rows), rows_full_text(bound.rows));
          ASSERT_EQ(counted.rows.size(), 1u);
          EXPECT_EQ(counted.rows[0].at("c"), RuntimeValue::integer(c.expected));
        }
      });
}

// Over a hundred nodes: 1..80 are P, 81..100 Q, node 45 is deleted after
// its edges were written and node 105 never existed. Node x links by T to
// y when (31x + 17y) is a multiple of 2 + x % 13, so some nodes link to half
// the graph and most to a few; self-links among them. U links x to y when
// x + y is a multiple of 9. Each node's k is x % 7.
void skewed_graph(StoredGraph& g) {
  for (uint32_t x = 1; x <= 100; ++x) g.node(x <= 80 ? "P" : "Q", x, props({{"k", PropertyValue::i64(x % 7)}}));
  for (uint32_t x = 1; x <= 100; ++x) {
    for (uint32_t y = 1; y <= 105; ++y) {
      if (y > 100 && y != 105) continue;
      if ((31 * x + 17 * y) % (2 + x % 13) == 0) g.edge("T", x, y);
      if ((x + y) % 9 == 0) g.edge("U", x, y);
    }
  }
  g.commit();
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(45)));
}

TEST(CountExpansion, ChainsOfManyStartsAgreeWithRowsAndTheirSteps) {
  // Many starts count two hops closed back to the start by intersecting
  // partner lists, each pair at the shorter list; and the last two hops of
  // an open chain without placing the walks, each node the first of them
  // reaches counted once for the second (a step per node gone on from and
  // per edge read of it). The count is the rows', the steps fewer than the
  // rows', and one step short of its own steps the count fails.
  struct Case {
    const char* chain;
    // On the memtable and in files: both read the same lists.
    uint64_t counted[2];
  };
  const Case cases[] = {
      {"MATCH (a)-[:T]->(b)-[:T]->(c), (a)-[:T]->(c)", {27358, 27358}},
      {"MATCH (a:P)-[:T]->(b:P)-[:T]->(c:Q), (a)-[:T]->(c)", {18556, 18556}},
      {"MATCH (a:P)-[:U]->(b)-[:T]->(c), (a)-[:T]->(c)", {13332, 13332}},
      {"MATCH (a)<-[:T]-(b:Q)-[:T]->(c), (a)-[:T]->(c)", {7946, 7946}},
      {"MATCH (a)-[:T]->(b:P)-[:T]->(c:Q)", {3322, 3322}},
      {"MATCH (a:P)-[:U|T]->(b)<-[:T]-(c)", {4193, 4193}},
      {"MATCH (a)-[:T]->(b)-[:U]->(c:P)-[:T]-(d)", {5901, 5901}},
      {"MATCH (a:P)-[:T]->(b:P)-[:T]->(c:Q)", {2978, 2978}},
      {"MATCH (a:P)-[:T]->(b)-[:T]->(c)", {3322, 3322}},
      {"MATCH (a:P)<-[:T]-(b:P)<-[:T]-(c:P)", {2896, 2896}},
      {"MATCH (a:Q)-[:U]->(b:P)-[:U]->(c:P)", {1210, 1210}},
  };
  StoredGraph g;
  g.each_storage(skewed_graph, [&](Storage storage) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.chain) + " [" + storage_name(storage) + "]");
      walker::WorkBudget with_rows;
      Outcome rows = run_query(*g.session, std::string(c.chain) + " RETURN count(*) AS n, collect(1) AS x", {}, {},
                               &with_rows);
      ASSERT_TRUE(rows.ok()) << rows.error;
      ASSERT_EQ(rows.rows.size(), 1u);
      rows.rows[0].erase("x");
      const std::string count_query = std::string(c.chain) + " RETURN count(*) AS n";
      walker::WorkBudget counted;
      Outcome count = run_query(*g.session, count_query, {}, {}, &counted);
      ASSERT_TRUE(count.ok()) << count.error;
      EXPECT_EQ(rows_full_text(count.rows), rows_full_text(rows.rows));
      EXPECT_NE(count.rows[0].at("n"), RuntimeValue::integer(0));
      EXPECT_EQ(counted.used(), c.counted[storage == Storage::Memtable ? 0 : 1]);
      EXPECT_LT(counted.used(), with_rows.used());
      walker::WorkBudget exact(counted.used());
      EXPECT_TRUE(run_query(*g.session, count_query, {}, {}, &exact).ok());
      walker::WorkBudget short_by_one(counted.used() - 1);
      EXPECT_THAT(run_query(*g.session, count_query, {}, {}, &short_by_one).error,
                  ::testing::HasSubstr("query would take more than " + std::to_string(counted.used() - 1) + " steps"));
    }
  });
}

// The bytes of what counts learnt and kept beside the numbered image of T
// (out) of the session's manifest version; 0 without one.
uint64_t kept_fact_bytes(const WriterSession& session) {
  auto image = session.adjacency_cache()->get(AdjacencyKey{session.manifest().manifest.version, "T", EdgeDirection::Out});
  return image && image->facts ? image->facts->used_bytes() : 0;
}

TEST(CountExpansion, ChainsFromOneLabelAgreeWithRowsAcrossChangesWarmOrCold) {
  // Chains of single hops from every node of one label are counted over
  // the numbered adjacency images of their types and directions, with what
  // is learnt of their nodes (and where each image's nodes sit among the
  // next image's keys) kept beside them for the manifest version. After
  // each change the count is the rows', and its steps are the same whether
  // the facts were kept already or not and with the images switched off;
  // one step short of them it fails.
  const char* chains[] = {
      "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:Q)",
      "MATCH (a:P)-[:T]->(b)-[:T]->(c)",
      "MATCH (a:P)<-[:U]-(b:P)<-[:U]-(c:P)",
      "MATCH (a:P)-[:T]->(b:P)-[:U]->(c:Q)",
      "MATCH (a:P)-[:U]->(b)<-[:T]-(c:P)-[:T]->(d:Q)",
      "MATCH (a:P)-[:T]-(b:P)",
      "MATCH (a:Q)-[:T]-(b)",
      "MATCH (a:P)-[:U]->(b:Q)-[:T|U]-(c)",
      "MATCH (a:P)-[:T]->(b:P)-[:U]->(c:P)-[:T]->(d)",
      "MATCH (a:P)-[:T]->(b:P)-[:U]->(c:Q) WHERE b.k > 2 AND a.k < 5",
      "MATCH (a:P)-[:U]->(b:P)-[:T]-(c:P) WHERE c.k <> 3 AND b.k > 0 AND b.k < 6",
  };
  zorbel::testing::EnvGuard on("ZORBEL_ADJACENCY", nullptr);
  StoredGraph g;
  const auto check = [&](const std::string& stage) {
    for (const char* chain : chains) {
      SCOPED_TRACE(std::string(chain) + " [" + stage + "]");
      Outcome rows = g.run(std::string(chain) + " RETURN count(*) AS n, collect(1) AS x");
      ASSERT_TRUE(rows.ok()) << rows.error;
      rows.rows[0].erase("x");
      const std::string count_query = std::string(chain) + " RETURN count(*) AS n";
      uint64_t steps[3] = {0, 0, 0};
      for (int run = 0; run < 3; ++run) {
        // Cold or warm, then without the image.
        zorbel::testing::EnvGuard image("ZORBEL_ADJACENCY", run == 2 ? "0" : nullptr);
        walker::WorkBudget work;
        Outcome count = run_query(*g.session, count_query, {}, {}, &work);
        ASSERT_TRUE(count.ok()) << count.error;
        EXPECT_EQ(rows_full_text(count.rows), rows_full_text(rows.rows));
        steps[run] = work.used();
      }
      EXPECT_EQ(steps[1], steps[0]);
      EXPECT_EQ(steps[2], steps[0]);
      walker::WorkBudget exact(steps[0]);
      EXPECT_TRUE(run_query(*g.session, count_query, {}, {}, &exact).ok());
      walker::WorkBudget short_by_one(steps[0] - 1);
      EXPECT_THAT(run_query(*g.session, count_query, {}, {}, &short_by_one).error,
                  ::testing::HasSubstr("query would take more than " + std::to_string(steps[0] - 1) + " steps"));
    }
  };
  skewed_graph(g);
  g.node("Q", 3);  // also a P
  g.commit();
  g.flush();
  check("flushed");
  EXPECT_GT(kept_fact_bytes(*g.session), 0u);
  // A node of another label in the memtable: facts of P and Q still hold.
  g.node("R", 200);
  g.commit();
  check("another label in the memtable");
  // A node deleted in the memtable, then in the files.
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(10)));
  g.commit();
  check("deleted in the memtable");
  g.flush();
  check("deleted in the files");
  // A node losing one of its labels.
  zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(3)));
  g.commit();
  check("label lost in the memtable");
  g.flush();
  check("label lost in the files");
  // Edges in the memtable over the files.
  g.edge("T", 1, 2);
  g.edge("T", 2, 81);
  g.edge("U", 7, 2);
  g.commit();
  check("edges in the memtable");
  g.flush();
  check("edges in two files");
  // Edges deleted over the files: a self-link among them.
  zorbel::testing::expect_ok(g.session->tombstone_edge("T", graph_id(1), graph_id(2)));
  zorbel::testing::expect_ok(g.session->tombstone_edge("U", graph_id(7), graph_id(2)));
  zorbel::testing::expect_ok(g.session->tombstone_edge("T", graph_id(2), graph_id(2)));
  g.commit();
  check("edges deleted in the memtable");
  g.flush();
  check("edges deleted in the files");
  g.reopen();
  check("reopened");
}

}  // namespace
}  // namespace zorbel::query_testing
