// Counts over a one-hop expansion, answered from partner ids, agree with
// the rows the expansion binds: edges to missing nodes, to deleted nodes and
// to nodes of another label are not counted where the pattern asks for a
// node of the label, on the memtable, flushed files and a reopened
// namespace.
#include <gtest/gtest.h>

#include <string>

#include "query_graph_fixture.h"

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

}  // namespace
}  // namespace zorbel::query_testing
