// The write executor against the ways a writing query can lose or corrupt
// data: partial property maps, stale copies across rows, reads that miss
// the query's own writes, failing rows, MERGE equality, silent overwrites
// and dangling relationships.
#include <gtest/gtest.h>

#include "writer_test_util.h"

namespace zorbel {
namespace {

using namespace writer_testing;
using zorbel::testing::EnvGuard;

class WriteFaults : public WriterFixture {};

INSTANTIATE_TEST_SUITE_P(All, WriteFaults, ::testing::Values(Where::Memtable, Where::Flushed, Where::Reopened),
                         where_name);

// SET and REMOVE keep every property they do not name, whatever the read
// bound in the row (edges of the adjacency image carry no properties).
TEST_P(WriteFaults, SetAndRemoveKeepOtherProperties) {
  for (const char* adjacency : {"0", "1"}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    EXPECT_EQ(write("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE a.name = 'Ann' SET r.w = 1, b.seen = true"), "ok");
    EXPECT_EQ(write("MATCH (a:P)-[r:KNOWS]->(b:P) WHERE b.name = 'Cid' REMOVE r.since, a.age"), "ok");
  }
  check_everywhere([&] {
    EXPECT_EQ(edge_props("KNOWS", 1, 2), "{note: 'x', since: 2010, w: 1}");
    EXPECT_EQ(edge_props("KNOWS", 2, 3), "{}");
    EXPECT_EQ(node_props("P", node_id(2)), "{name: 'Bob', seen: true}");
  });
}

// Two rows that bind the same node build on each other's writes.
TEST_P(WriteFaults, RowsBuildOnEarlierRowsWrites) {
  EXPECT_EQ(write("MATCH (x:P)-[:KNOWS]->(y:P) SET x.out = true, y.inc = true"), "ok");
  EXPECT_EQ(write("MATCH (x:P) MATCH (y:P {name: 'Bob'}) SET y.count = coalesce(y.count, 0) + 1"), "ok");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:P) RETURN n.name AS n, n.out AS o, n.inc AS i, n.count AS c ORDER BY n"),
              "c=null i=null n='Ann' o=true\nc=3 i=true n='Bob' o=true\nc=null i=true n='Cid' o=null\n");
  });
}

// Reads inside a writing query see what it staged before them.
TEST_P(WriteFaults, ReadsSeeTheQuerysOwnWrites) {
  EXPECT_EQ(write("UNWIND [1, 1, 2] AS k MERGE (m:M {k: k}) RETURN m.k AS k"), "k=1\nk=1\nk=2\n");
  EXPECT_EQ(write("CREATE (:T {v: 1}) WITH 1 AS one MATCH (t:T) RETURN t.v AS v"), "v=1\n");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}) CREATE (a)-[:LIKES]->(:T {v: 2}) "
                  "WITH a MATCH (a)-[:LIKES]->(t) RETURN t.v AS v"),
            "v=2\n");
  EXPECT_EQ(write("MATCH (t:T {v: 1}) SET t.v = 5 WITH t MATCH (u:T) WHERE u.v = 5 RETURN count(u) AS c"), "c=1\n");
  EXPECT_EQ(write("MATCH (t:T {v: 5}) DELETE t WITH 1 AS one MATCH (u:T) RETURN count(u) AS c"), "c=1\n");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (m:M) RETURN m.k AS k ORDER BY k"), "k=1\nk=2\n");
    EXPECT_EQ(read("MATCH (t:T) RETURN t.v AS v"), "v=2\n");
  });
}

// A failing row returns only the error; the caller discards the batch, so
// nothing of the query is committed.
TEST_P(WriteFaults, FailingRowReturnsTheError) {
  EXPECT_EQ(write("UNWIND [1, 0] AS d CREATE (:E {v: 1 / d})"),
            "error: EvalError: integer division by zero at [34..39)");
  EXPECT_EQ(write("MATCH (n:P) SET n.age = 100 / (n.age - 25)"),
            "error: EvalError: integer division by zero at [24..41)");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:E) RETURN count(n) AS n"), "n=0\n");
    EXPECT_EQ(read("MATCH (n:P) RETURN n.age AS a ORDER BY a"), "a=25\na=30\na=40\n");
  });
}

// MERGE compares with the query language's equality: lists and dates match.
TEST_P(WriteFaults, MergeMatchesListsAndDates) {
  const Params params{{"day", RuntimeValue::date(19782)}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(write("MERGE (:L {tags: ['a', 'b']})"), "ok");
    EXPECT_EQ(write("MERGE (:L {day: $day})", params), "ok");
    EXPECT_EQ(write("MERGE (:L {m: {k: [1, 2]}})"), "ok");
    EXPECT_EQ(write("MERGE (:L {nothing: null})"), "ok");
  }
  check_everywhere([&] { EXPECT_EQ(read("MATCH (n:L) RETURN count(n) AS n"), "n=4\n"); });
}

// MERGE on a relationship reads stored edges with their properties: it
// matches by them and never rewrites a matched edge.
TEST_P(WriteFaults, MergeOnRelationshipsMatchesStoredProperties) {
  for (const char* adjacency : {"0", "1"}) {
    EnvGuard env("ZORBEL_ADJACENCY", adjacency);
    EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) MERGE (a)-[r:KNOWS {since: 2010}]->(b) "
                    "RETURN r.note AS note"),
              "note='x'\n");
    EXPECT_EQ(write("MERGE (a:P {name: 'Ann'})-[r:KNOWS {note: 'x'}]->(b:P {name: 'Bob'}) RETURN r.since AS s"),
              "s=2010\n");
  }
  // The same endpoints with other properties: creating would overwrite.
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) MERGE (a)-[r:KNOWS {since: 1999}]->(b)"),
            "error: runtime: CREATE refused: a relationship :KNOWS from " + node_id(1).to_string() + " to " +
                node_id(2).to_string() + " already exists");
  check_everywhere([&] {
    EXPECT_EQ(edge_props("KNOWS", 1, 2), "{note: 'x', since: 2010}");
    EXPECT_EQ(read("MATCH (n:P) RETURN count(n) AS n"), "n=3\n");
  });
}

// CREATE never replaces an existing node or relationship.
TEST_P(WriteFaults, CreateRefusesExistingIdsAndRelationships) {
  const std::string ann = node_id(1).to_string();
  EXPECT_EQ(write("CREATE (:P {_id: '" + ann + "', name: 'Impostor'})"),
            "error: runtime: CREATE refused: a node :P with _id " + ann + " already exists");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) CREATE (a)-[:KNOWS]->(b)"),
            "error: runtime: CREATE refused: a relationship :KNOWS from " + ann + " to " + node_id(2).to_string() +
                " already exists");
  const std::string fresh = "00000000-0000-0000-0000-0000000000ee";
  EXPECT_EQ(write("UNWIND [1, 2] AS k CREATE (:T {_id: '" + fresh + "', k: k})"),
            "error: runtime: CREATE refused: a node :T with _id " + fresh + " already exists");
  EXPECT_EQ(write("CREATE (a:T)-[:R]->(b:T), (a)-[:R]->(b)").rfind("error: runtime: CREATE refused: a relationship :R from ", 0),
            0u);
  // A deleted node's id may be used again in the same query.
  EXPECT_EQ(write("MATCH (d:Q) DELETE d CREATE (:Q {_id: '" + node_id(4).to_string() + "', name: 'New'})"), "ok");
  check_everywhere([&] {
    EXPECT_EQ(node_props("P", node_id(1)), "{age: 30, city: 'Oslo', name: 'Ann'}");
    EXPECT_EQ(node_props("Q", node_id(4)), "{name: 'New'}");
    EXPECT_EQ(edge_props("KNOWS", 1, 2), "{note: 'x', since: 2010}");
    EXPECT_EQ(read("MATCH (n:T) RETURN count(n) AS n"), "n=0\n");
  });
}

// A plain DELETE of a node that keeps relationships is refused; DETACH
// DELETE also removes relationships the query staged.
TEST_P(WriteFaults, DeleteNeverLeavesDanglingRelationships) {
  const std::string refused = "error: runtime: cannot DELETE node " + node_id(2).to_string() +
                              " (:P) because it still has relationships; use DETACH DELETE to delete it together "
                              "with its relationships";
  EXPECT_EQ(write("MATCH (n:P {name: 'Bob'}) DELETE n"), refused);
  // Deleting the relationships in the same query, before or after, is fine.
  EXPECT_EQ(write("MATCH (n:P {name: 'Cid'})<-[r:KNOWS]-() DELETE n, r"), "ok");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}) CREATE (d:Z)-[:R]->(a) WITH d DETACH DELETE d"), "ok");
  EXPECT_EQ(write("MATCH (d:Q) CREATE (d)-[:R]->(:Z {keep: true}) WITH d DELETE d"),
            "error: runtime: cannot DELETE node " + node_id(4).to_string() +
                " (:Q) because it still has relationships; use DETACH DELETE to delete it together with its "
                "relationships");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n) RETURN n.name AS n ORDER BY n"), "n='Ann'\nn='Bob'\nn='Dan'\n");
    EXPECT_EQ(read("MATCH ()-[r]->() RETURN count(r) AS n"), "n=1\n");
    EXPECT_EQ(read("MATCH (n:Z) RETURN count(n) AS n"), "n=0\n");
  });
}

// Many single-node MERGE rows: matched through one index of the label,
// with the query's own creations, updates and deletions in it.
TEST_P(WriteFaults, ManyRowMergeUsesTheLatestState) {
  auto upto = [](int64_t n) {
    ValueList out;
    for (int64_t i = 1; i <= n; ++i) out.push_back(RuntimeValue::integer(i));
    return RuntimeValue::list(std::move(out));
  };
  const Params params{{"r10", upto(10)}, {"r20", upto(20)}, {"r30", upto(30)}};
  EXPECT_EQ(write("UNWIND $r20 AS i CREATE (:N {id: i, even: i % 2 = 0})", params), "ok");
  settle(GetParam());
  EXPECT_EQ(write("UNWIND $r30 AS i MERGE (n:N {id: i}) ON CREATE SET n.new = true "
                  "ON MATCH SET n.hits = coalesce(n.hits, 0) + 1 RETURN count(*) AS c",
                  params),
            "c=30\n");
  // Rows that change the merged property: later rows see the new value.
  EXPECT_EQ(write("UNWIND $r10 AS i MATCH (n:N {id: i}) SET n.id = i + 100 "
                  "WITH i MERGE (m:N {id: i + 100}) RETURN count(m) AS c",
                  params),
            "c=10\n");
  EXPECT_EQ(write("UNWIND [1.0, 11, 11, 200] AS i MERGE (n:N {id: i}) RETURN n.id AS id"),
            "id=1\nid=11\nid=11\nid=200\n");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:N) RETURN count(n) AS n, count(n.new) AS created, sum(n.hits) AS hits"),
              "created=10 hits=20 n=32\n");
  });
}

// MERGE matches a parameter map as it matches written properties, `_id` as
// the node's id, and numbers by the query language's equality.
TEST_P(WriteFaults, MergeMatchesMapsIdsAndEqualNumbers) {
  ValueMap bob{{"name", RuntimeValue::string("Bob")}};
  ValueMap zed{{"name", RuntimeValue::string("Zed")}};
  ValueMap since{{"since", RuntimeValue::integer(2010)}};
  ValueMap by_id{{"_id", RuntimeValue::string(node_id(3).to_string())}};
  const Params params{{"bob", RuntimeValue::map(bob)},
                      {"zed", RuntimeValue::map(zed)},
                      {"since", RuntimeValue::map(since)},
                      {"cid", RuntimeValue::map(by_id)},
                      {"ann", RuntimeValue::string(node_id(1).to_string())},
                      {"big", RuntimeValue::integer(int64_t{1} << 60)},
                      {"bigf", RuntimeValue::floating(1152921504606846976.0)}};
  EXPECT_EQ(write("MERGE (n:P $bob) ON MATCH SET n.hit = true RETURN n.name AS n", params), "n='Bob'\n");
  EXPECT_EQ(write("MERGE (n:P $zed) ON MATCH SET n.hit = true RETURN n.name AS n", params), "n='Zed'\n");
  EXPECT_EQ(write("MERGE (n:P $cid) ON MATCH SET n.hit = true RETURN n.name AS n", params), "n='Cid'\n");
  EXPECT_EQ(write("MERGE (n:P {_id: $ann}) ON MATCH SET n.hit = true RETURN n.name AS n", params), "n='Ann'\n");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}) MERGE (a)-[r:KNOWS $since]->(b:P $bob) ON MATCH SET r.hit = true "
                  "RETURN b.name AS b",
                params),
            "b='Bob'\n");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) MERGE (a)-[r:KNOWS $zed]->(b)", params)
                .rfind("error: runtime: CREATE refused: a relationship :KNOWS", 0),
            0u);
  EXPECT_EQ(write("CREATE (:F {v: $bigf})", params), "ok");
  settle(GetParam());
  EXPECT_EQ(write("MERGE (f:F {v: $big}) ON MATCH SET f.hit = true", params), "ok");
  EXPECT_EQ(write("UNWIND [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, $big] AS v MERGE (f:F {v: v}) ON MATCH SET f.hits = 2", params), "ok");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:P) RETURN n.name AS n, n.hit AS h ORDER BY n"),
              "h=true n='Ann'\nh=true n='Bob'\nh=true n='Cid'\nh=null n='Zed'\n");
    EXPECT_EQ(edge_props("KNOWS", 1, 2), "{hit: true, note: 'x', since: 2010}");
    EXPECT_EQ(read("MATCH (f:F) WHERE f.hit RETURN count(f) AS c, f.hits AS h"), "c=1 h=2\n");
    EXPECT_EQ(read("MATCH (f:F) RETURN count(f) AS c"), "c=11\n");
  });
}

// SET and REMOVE of a node or relationship the query deleted, and CREATE
// of a relationship at a deleted node, are refused: they would bring the
// entity back or leave the relationship dangling.
TEST_P(WriteFaults, WritesToDeletedEntitiesAreRefused) {
  const char* refused[][2] = {
      {"MATCH (n:P {name: 'Ann'}) DETACH DELETE n SET n.x = 1", "SET target `n`"},
      {"MATCH (:P {name: 'Ann'})-[r:KNOWS]->() DELETE r SET r.w = 5", "SET target `r`"},
      {"MATCH (n:P {name: 'Ann'}) DETACH DELETE n REMOVE n.age", "REMOVE target `n`"},
      {"MATCH (a:P {name: 'Ann'}), (b:P {name: 'Cid'}) DETACH DELETE a CREATE (a)-[:X]->(b)",
       "CREATE/MERGE source/target `a`"},
      {"MATCH (a:P {name: 'Ann'}), (b:P {name: 'Cid'}) DETACH DELETE b MERGE (a)-[:X]->(b)",
       "CREATE/MERGE source/target `b`"},
  };
  for (const auto& [query, what] : refused) {
    EXPECT_EQ(write(query), std::string("error: runtime: ") + what + " was deleted earlier in this query") << query;
  }
  check_everywhere([&] {
    EXPECT_EQ(node_props("P", node_id(1)), "{age: 30, city: 'Oslo', name: 'Ann'}");
    EXPECT_EQ(edge_props("KNOWS", 1, 2), "{note: 'x', since: 2010}");
    EXPECT_EQ(read("MATCH ()-[r]->() RETURN count(r) AS n"), "n=2\n");
  });
}

// What the session staged before a writing query is committed with it, so
// the query's reads and checks see it.
TEST_P(WriteFaults, WritingQuerySeesTheSessionsStagedBatch) {
  const Params params{{"ann", RuntimeValue::string(node_id(1).to_string())},
                      {"eve", RuntimeValue::string(node_id(5).to_string())}};
  zorbel::testing::expect_ok(session->tombstone_node("P", node_id(1)));
  EXPECT_EQ(write("MATCH (n:P {_id: $ann}) SET n.s = 'x'", params), "ok");
  EXPECT_EQ(node_props("P", node_id(1)), "absent");

  add_node("P", 5, {{"name", PropertyValue::str("Eve")}});
  EXPECT_EQ(write("CREATE (:P {_id: $eve, name: 'Twin'})", params),
            "error: runtime: CREATE refused: a node :P with _id " + node_id(5).to_string() + " already exists");

  add_node("P", 5, {{"name", PropertyValue::str("Eve")}});
  EXPECT_EQ(write("MATCH (n:P {name: 'Eve'}) SET n.seen = true RETURN n.name AS n"), "n='Eve'\n");
  add_node("P", 6, {{"name", PropertyValue::str("Fay")}});
  EXPECT_EQ(write("MERGE (n:P {name: 'Fay'}) ON MATCH SET n.hit = true ON CREATE SET n.new = true"), "ok");
  add_edge("KNOWS", 3, 5, {{"w", PropertyValue::i64(7)}});
  EXPECT_EQ(write("MATCH (n:P {name: 'Eve'}) SET n.inc = 1 WITH n MATCH (:P {name: 'Cid'})-[r:KNOWS]->(n) "
                  "SET r.hit = true RETURN r.w AS w"),
            "w=7\n");
  add_edge("KNOWS", 6, 3, {});
  EXPECT_EQ(write("MATCH (n:P {name: 'Cid'}) DETACH DELETE n"), "ok");
  check_everywhere([&] {
    EXPECT_EQ(node_props("P", node_id(1)), "absent");
    EXPECT_EQ(node_props("P", node_id(5)), "{inc: 1, name: 'Eve', seen: true}");
    EXPECT_EQ(node_props("P", node_id(6)), "{hit: true, name: 'Fay'}");
    EXPECT_EQ(read("MATCH (n:P {name: 'Fay'}) RETURN count(n) AS n"), "n=1\n");
    for (auto [src, dst] : {std::pair{2, 3}, std::pair{3, 5}, std::pair{6, 3}}) {
      EXPECT_EQ(edge_props("KNOWS", src, dst), "absent") << src << "->" << dst;
    }
  });
}

}  // namespace
}  // namespace zorbel
