// The write executor: every writing clause, on a graph left in the
// memtable, flushed, or reopened, and the results after flushing and
// reopening what the queries wrote.
#include <gtest/gtest.h>

#include <atomic>

#include "writer_test_util.h"

namespace zorbel {
namespace {

using namespace writer_testing;
using zorbel::testing::EnvGuard;

// A query and the exact text write() must give for it; for a refused query that is the whole error
// message.
struct Case {
  std::string query;
  std::string expected;
};

class Writer : public WriterFixture {};

// A write without RETURN answers "ok" where the same write counting its rows
// answers, and fails with its error where it fails.
void expect_bare_as_counted(const std::string& bare, const std::string& with_rows) {
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix
  // and ignores "error: " further inside a result.
  if (with_rows.rfind("error: ", 0) == 0) {
    EXPECT_EQ(bare, with_rows);
  } else {
    EXPECT_EQ(bare, "ok");
  }
}

// Runs each test of the suite once per storage state; a test reads its state with GetParam().
INSTANTIATE_TEST_SUITE_P(All, Writer, ::testing::Values(Where::Memtable, Where::Flushed, Where::Reopened),
                         where_name);

TEST_P(Writer, CreateNodesAndRelationships) {
  // The expected text lists columns by name, not in RETURN order: a, w and b are returned, a, b
  // and w are printed.
  EXPECT_EQ(write("CREATE (a:T {v: 1})-[r:R {w: 2}]->(b:U {v: 3}) RETURN a.v AS a, r.w AS w, b.v AS b"),
            "a=1 b=3 w=2\n");
  // The arrow points left, so the stored relationship runs from the U node to the T node. The two
  // reads below tell the directions apart: a=1 is found only from T to U, a=10 only from U to T.
  EXPECT_EQ(write("CREATE (a:T {v: 10})<-[:R]-(b:U {v: 30})"), "ok");
  EXPECT_EQ(write("MATCH (p:P {name: 'Ann'}) CREATE (p)-[:OWNS]->(:Car {make: 'Saab'})"), "ok");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (a:T)-[r:R]->(b:U) RETURN a.v AS a, b.v AS b ORDER BY a"), "a=1 b=3\n");
    EXPECT_EQ(read("MATCH (b:U)-[r:R]->(a:T) RETURN a.v AS a, b.v AS b"), "a=10 b=30\n");
    EXPECT_EQ(read("MATCH (p:P)-[:OWNS]->(c:Car) RETURN p.name AS p, c.make AS c"), "c='Saab' p='Ann'\n");
    // Ann was bound by MATCH before the CREATE, so she is reused as an endpoint and the label
    // still has its three nodes.
    EXPECT_EQ(read("MATCH (n:P) RETURN count(n) AS n"), "n=3\n");
  });
}

TEST_P(Writer, CreatePropertiesIdsAndSpreads) {
  const std::string id = "00000000-0000-0000-0000-0000000000aa";
  Params params{{"spread", RuntimeValue::map({{"_id", RuntimeValue::string("00000000-0000-0000-0000-0000000000bb")},
                                              {"k", RuntimeValue::integer(1)},
                                              {"z", RuntimeValue::string("spread")}})}};
  // The spread's _id becomes the id of the node and is not kept as a property, which is why the
  // read below finds the node under ...bb with only k and z. The SET comes after the spread and
  // replaces its z.
  EXPECT_EQ(write("CREATE (n:T $spread) SET n.z = 'explicit' RETURN n.k AS k, n.z AS z", params),
            "k=1 z='explicit'\n");
  EXPECT_EQ(write("CREATE (n:T {_id: '" + id + "', list: [1, [2, 'a'], {k: null}]}) RETURN n.list AS l"),
            "l=[1, [2, 'a'], {k: null}]\n");
  // Written out in a relationship's pattern, _id is an ordinary property: the edge is found by its
  // endpoints and holds {_id: 1}. An _id that arrives through a spread map is refused instead, as
  // CreateRefusals checks.
  EXPECT_EQ(write("MATCH (a:T {k: 1}), (b:T {list: [1, [2, 'a'], {k: null}]}) CREATE (a)-[:R {_id: 1}]->(b)"),
            "ok");
  check_everywhere([&] {
    EXPECT_EQ(node_props("T", *parse_node_id(id)), "{list: [1, [2, 'a'], {k: null}]}");
    EXPECT_EQ(node_props("T", *parse_node_id("00000000-0000-0000-0000-0000000000bb")), "{k: 1, z: 'explicit'}");
    EXPECT_EQ(edge_props("R", *parse_node_id("00000000-0000-0000-0000-0000000000bb"), *parse_node_id(id)),
              "{_id: 1}");
  });
}

TEST_P(Writer, CreateRefusals) {
  Params params{{"list", RuntimeValue::list({})},
                {"rel_id", RuntimeValue::map({{"_id", RuntimeValue::string("00000000-0000-0000-0000-0000000000cc")}})},
                {"rel_bad", RuntimeValue::map({{"_id", RuntimeValue::integer(5)}})}};
  const std::vector<Case> cases = {
      {"CREATE (n:T $list)", "error: runtime: properties spread expects a MAP, got LIST"},
      {"MATCH (m:P {name: 'Ann'}) CREATE (:T {x: m})",
       "error: runtime: property value at `m` is NODE \u2014 only scalars, lists, and string-keyed maps are "
       "storable"},
      {"MATCH (m:P {name: 'Ann'}) CREATE (:T {x: [1, m]})",
       "error: runtime: property value at `[1, m]` is NODE \u2014 only scalars, lists, and string-keyed maps are "
       "storable"},
      {"CREATE (:T)-[:R $rel_id]->(:T)", "error: runtime: _id is not valid on a relationship CREATE"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.query, params), c.expected) << c.query;
  // Only the kind of error is compared here, not its wording.
  EXPECT_NE(write("CREATE (:T)-[:R $rel_bad]->(:T)", params).find("error: EvalError"), std::string::npos);
  // Some refused queries have T nodes in the same pattern as the part that fails, so a count of
  // zero shows that a failed query leaves none of its nodes behind.
  EXPECT_EQ(read("MATCH (n:T) RETURN count(n) AS n"), "n=0\n");
}

TEST_P(Writer, SetRemoveAndTheirRefusals) {
  EXPECT_EQ(write("MATCH (n:P {name: 'Bob'}) SET n.age = n.age + 1, n.tag = null RETURN n.age AS age"),
            "age=26\n");
  // Removing a property the node does not have is no error, and a removed property reads as null.
  EXPECT_EQ(write("MATCH (n:P {name: 'Cid'}) REMOVE n.age, n.missing RETURN n.age AS age"), "age=null\n");
  // SET stores _id as a plain property and does not move the node: it is still read under
  // node_id(1) below, now with _id: 7 in its map.
  EXPECT_EQ(write("MATCH (n:P {name: 'Ann'}) SET n._id = 7"), "ok");
  const std::vector<Case> cases = {
      {"MATCH (n:P {name: 'Ann'}) SET n = {a: 1}",
       "error: runtime: SET n = {...} / += {...} land (use SET prop = value forms)"},
      {"MATCH (n:P {name: 'Ann'}) SET n:Other", "error: runtime: SET n:Label lands (manifest schema labelset mutation)"},
      {"MATCH (n:P {name: 'Ann'}) REMOVE n:P", "error: runtime: REMOVE n:Label lands"},
      {"OPTIONAL MATCH (n:Missing) SET n.x = 1",
       "error: runtime: SET target `n` must be a Node or Relationship, got NULL"},
      {"MATCH (n:P {name: 'Ann'}) SET n.x = n",
       "error: runtime: property value at `n` is NODE \u2014 only scalars, lists, and string-keyed maps are storable"},
      {"WITH 5 AS n REMOVE n.x", "error: runtime: REMOVE target `n` must be a Node or Relationship, got Some(Integer(5))"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.query), c.expected) << c.query;
  check_everywhere([&] {
    // Setting a property to null keeps the key with a null value, while REMOVE drops the key, as
    // Cid's missing age shows.
    EXPECT_EQ(node_props("P", node_id(2)), "{age: 26, name: 'Bob', tag: null}");
    EXPECT_EQ(node_props("P", node_id(3)), "{name: 'Cid'}");
    // Ann is the target of several refused queries above, so the absence of a and x from her map
    // shows that none of them left a change.
    EXPECT_EQ(node_props("P", node_id(1)), "{_id: 7, age: 30, city: 'Oslo', name: 'Ann'}");
  });
}

TEST_P(Writer, DeleteAndDetachDelete) {
  // The order matters for the count at the end: this removes the relationship from Ann to Bob, and
  // detaching Bob removes the one from Bob to Cid, which leaves no relationship at all.
  EXPECT_EQ(write("MATCH (:P {name: 'Ann'})-[r:KNOWS]->() DELETE r"), "ok");
  EXPECT_EQ(write("MATCH (n:Q) DELETE n"), "ok");
  EXPECT_EQ(write("MATCH (n:P {name: 'Bob'}) DETACH DELETE n"), "ok");
  // The optional match gives one row with n null, and deleting null does nothing, whereas a string
  // in the next query is an error.
  EXPECT_EQ(write("OPTIONAL MATCH (n:Missing) DELETE n"), "ok");
  EXPECT_EQ(write("WITH 'x' AS s DELETE s"), "error: runtime: DELETE target must be a Node, Relationship or NULL, got STRING");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n) RETURN n.name AS name ORDER BY name"), "name='Ann'\nname='Cid'\n");
    EXPECT_EQ(read("MATCH ()-[r]->() RETURN count(r) AS n"), "n=0\n");
  });
}

TEST_P(Writer, MergeMatchesOrCreates) {
  // Both branches are given so that the wrong one would show: a match must set seen and leave new
  // unset, and the Eve query below must do the reverse.
  EXPECT_EQ(write("MERGE (n:P {name: 'Ann'}) ON MATCH SET n.seen = true ON CREATE SET n.new = true "
                  "RETURN n.age AS age, n.seen AS seen"),
            "age=30 seen=true\n");
  EXPECT_EQ(write("MERGE (n:P {name: 'Eve'}) ON MATCH SET n.seen = true ON CREATE SET n.new = true "
                  "RETURN n.new AS new"),
            "new=true\n");
  // An integer pattern value matches a stored float of the same value.
  EXPECT_EQ(write("CREATE (:F {x: 2.0})"), "ok");
  EXPECT_EQ(write("MERGE (f:F {x: 2}) RETURN f.x AS x"), "x=2\n");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (b:P {name: 'Bob'}) MERGE (a)-[r:KNOWS]->(b) RETURN r.since AS s"),
            "s=2010\n");
  // Ann and Cid have no KNOWS between them yet, so this creates one. The MERGE before it and the
  // one after it match stored relationships, hence three at the end: the two of the fixture and
  // this one.
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}), (c:P {name: 'Cid'}) MERGE (a)-[r:KNOWS {since: 2020}]->(c) "
                  "RETURN r.since AS s"),
            "s=2020\n");
  EXPECT_EQ(write("MERGE (a:P {name: 'Bob'})-[:KNOWS]->(c:P {name: 'Cid'}) RETURN a.age AS a, c.age AS c"),
            "a=25 c=40\n");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:P) RETURN n.name AS n, n.seen AS s, n.new AS c ORDER BY n"),
              "c=null n='Ann' s=true\nc=null n='Bob' s=null\nc=null n='Cid' s=null\nc=true n='Eve' s=null\n");
    EXPECT_EQ(read("MATCH (:P)-[r:KNOWS]->(:P) RETURN count(r) AS n"), "n=3\n");
    // One F node shows that the stored 2.0 was matched; a second would mean that MERGE had created
    // its own.
    EXPECT_EQ(read("MATCH (n:F) RETURN count(n) AS n"), "n=1\n");
  });
}

TEST_P(Writer, ReadingOperatorsAroundWrites) {
  // SKIP and LIMIT cut the returned rows, not the writes: the rows come as 3, 2, 1 and only 2 is
  // returned, yet all three nodes are created and counted in the next UNION and the final read.
  EXPECT_EQ(write("UNWIND [3, 1, 2] AS k CREATE (n:T {k: k}) RETURN n.k AS k ORDER BY k DESC SKIP 1 LIMIT 1"),
            "k=2\n");
  // Null and the empty list both give no rows, so CREATE does not run; any other value that is not
  // a list is an error.
  EXPECT_EQ(write("UNWIND null AS k CREATE (:T {k: k})"), "ok");
  EXPECT_EQ(write("UNWIND [] AS k CREATE (:T {k: k})"), "ok");
  EXPECT_EQ(write("UNWIND 5 AS k CREATE (:T {k: k})"), "error: runtime: UNWIND requires a list; got INTEGER");
  // The second branch runs after the first and sees the node it created: three T nodes from the
  // UNWIND and this one make four.
  EXPECT_EQ(write("CREATE (n:T {k: 9}) RETURN count(n) AS c UNION ALL MATCH (n:T) RETURN count(n) AS c"),
            "c=1\nc=4\n");
  EXPECT_EQ(read("MATCH (n:T) RETURN count(n) AS n"), "n=4\n");
}

TEST_P(Writer, UpdatesOfRelationshipsAndNodesWrittenEarlierInTheQuery) {
  // SET and REMOVE here work on entities that are only staged so far. The relationship starts with
  // w, gains x and loses w, so {x: 2} must be all that is stored.
  EXPECT_EQ(write("CREATE (a:T {k: 1})-[r:R {w: 1}]->(b:T {k: 2}) SET r.x = 2, a.k = 10 REMOVE r.w, b.k "
                  "RETURN a.k AS a, b.k AS b, r.x AS x, r.w AS w"),
            "a=10 b=null w=null x=2\n");
  check_everywhere([&] {
    EXPECT_EQ(edge_type_props("R"), "{x: 2}\n");
    EXPECT_EQ(read("MATCH (n:T) RETURN n.k AS k ORDER BY k"), "k=10\nk=null\n");
  });
}

TEST_P(Writer, MergeWithoutPropertiesAndLookupsById) {
  // With no properties to compare, every P node matches, so MERGE gives one row per node and
  // creates nothing.
  EXPECT_EQ(write("MERGE (n:P) ON MATCH SET n.m = 1 RETURN n.name AS n, n.m AS m ORDER BY n"),
            "m=1 n='Ann'\nm=1 n='Bob'\nm=1 n='Cid'\n");
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}) MERGE (a)"), "error: runtime: MERGE pattern must contain at least one node");
  EXPECT_EQ(write("MATCH (n:P {_id: '" + node_id(2).to_string() + "'}) SET n.byid = true RETURN n.name AS n"),
            "n='Bob'\n");
  // An id with no node gives an empty result, not "ok", because the query has a RETURN and no rows
  // to print.
  EXPECT_EQ(write("MATCH (n:P {_id: '" + node_id(9).to_string() + "'}) SET n.byid = true RETURN n.name AS n"), "");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:P) WHERE n.byid RETURN n.name AS n, n.age AS a"), "a=25 n='Bob'\n");
  });
}

// Enough nodes that the label scan decodes and builds rows in parallel and
// SET evaluates and encodes many rows side by side.
TEST_P(Writer, SetOverManyNodes) {
  ValueList ks;
  for (int64_t k = 1; k <= 9000; ++k) ks.push_back(RuntimeValue::integer(k));
  const Params params{{"ks", RuntimeValue::list(std::move(ks))}};
  EXPECT_EQ(write("UNWIND $ks AS k CREATE (:M {k: k, s: 'x'})", params), "ok");
  // The second item reads the k the first one set: k becomes k + 1 and j twice that. The old
  // values sum to 9000 * 9001 / 2 = 40504500, the new ones to 40513500, and j to 81027000.
  EXPECT_EQ(write("MATCH (m:M) SET m.k = m.k + 1, m.j = m.k * 2 RETURN count(m) AS c, sum(m.j) AS j"),
            "c=9000 j=81027000\n");
  // The node with k = 5000 divides by zero, and the whole query must fail: z is set before q in
  // each row, yet the read below counts no z. The error's span is half-open, from the 10 at offset
  // 31 to just before the closing parenthesis at 47.
  EXPECT_EQ(write("MATCH (m:M) SET m.z = 1, m.q = 10 / (m.k - 5000)"),
            "error: EvalError: integer division by zero at [31..47)");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (m:M) RETURN count(m) AS c, sum(m.k) AS k, sum(m.j) AS j, count(m.z) AS z, "
                   "min(m.s) AS s"),
              "c=9000 j=81027000 k=40513500 s='x' z=0\n");
  });
}

// A SET without RETURN over a label scan, filtered or not, runs without
// rows: it leaves the nodes as the same SET does when its rows are read
// (RETURN count(*)), with the same errors, on few nodes and on many.
TEST_P(Writer, SetWithoutReturnMatchesSetWithRows) {
  // The divisions run to the end on 5 nodes and fail on 5000: i = 40 gives k = 40 and i = 30 gives
  // k = 30. Storing a node as a property fails on both counts, since i = 4 already passes k > 3.
  // No case sets i, which orders the comparison below.
  const std::vector<std::string> cases = {
      "MATCH (n:L) SET n.k = n.k + 1",
      "MATCH (n:L) WHERE n.k > 50 SET n.flag = true",
      "MATCH (n:L) SET n.k = n.k * 2, n.j = n.k + 1",
      "MATCH (n:L) WHERE n.k % 2 = 0 AND n.s STARTS WITH 'x' SET n.s = n.s + '!', n.k = null",
      "MATCH (n:L) WHERE n.k IS NULL SET n.k = 0, n.f = n.f * 2.5",
      "MATCH (n:L {s: 'x4'}) SET n.m = {a: [1, 2], b: 'c'}",
      "MATCH (n:L) SET n.q = 10 / (n.k - 40)",
      "MATCH (n:L) WHERE 10 / (n.k - 30) > 0 SET n.x = 1",
      "MATCH (n:L) WHERE n.k > 3 SET n.x = n",
      "MATCH (n:L) SET n.k = n.k + 1, n.q = 10 / (n.k - 41)",
      "MATCH (n:L) WHERE n.i > 2 SET n.c = size(keys(n)), n.d = n.c + n.k",
      "MATCH (n:L) SET n.e = [x IN [n.k, n.i] | x * 2], n.g = CASE WHEN n.k > 3 THEN n.s ELSE null END",
  };
  for (int64_t count : {int64_t{5}, int64_t{5000}}) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(cases[c] + " over " + std::to_string(count));
      // Two labels of the same nodes: one for each form of the query.
      const std::string rows_label = "R" + std::to_string(c), bare_label = "B" + std::to_string(c);
      ValueList is;
      for (int64_t i = 1; i <= count; ++i) is.push_back(RuntimeValue::integer(i));
      const Params params{{"is", RuntimeValue::list(std::move(is))}};
      for (const std::string& label : {rows_label, bare_label}) {
        // Every seventh k is null, from i = 3 on, so even the run of 5 nodes has one null for the
        // filters and the arithmetic.
        EXPECT_EQ(write("UNWIND $is AS i CREATE (:" + label +
                            " {i: i, k: CASE WHEN i % 7 = 3 THEN null ELSE i END, s: 'x' + toString(i), f: 0.5})",
                        params),
                  "ok");
      }
      settle(GetParam());
      auto with = [&](const std::string& label) {
        std::string q = cases[c];
        q.replace(q.find(":L"), 2, ":" + label);
        return q;
      };
      // Each form runs on its own label, so neither sees what the other wrote, and the two labels
      // can be compared afterwards. Both start with equal properties because they were created by
      // the same query text.
      const std::string with_rows = write(with(rows_label) + " RETURN count(*) AS c");
      expect_bare_as_counted(write(with(bare_label)), with_rows);
      check_everywhere([&] {
        const std::string all = " RETURN properties(n) AS p ORDER BY n.i";
        EXPECT_EQ(read("MATCH (n:" + bare_label + ")" + all), read("MATCH (n:" + rows_label + ")" + all));
      });
    }
  }
}

// The same where the label's nodes lie partly in the memtable and partly in
// files, where the memtable deletes some of them, and where records hold
// values of other kinds than numbers and plain strings.
TEST_P(Writer, SetWithoutReturnOverMemtableAndFiles) {
  // Each entry is a list of steps run on both labels before the SET under test. The word "flush"
  // is no query: the loop below turns it into a flush, so that in that setup a node has an older
  // version in a file and another update after it.
  const std::vector<std::vector<std::string>> setups = {
      {"MATCH (n:L) WHERE n.i % 3 = 0 SET n.k = -n.k"},
      {"MATCH (n:L) WHERE n.i % 4 = 0 DELETE n"},
      {"MATCH (n:L) SET n.k = n.k + 1", "MATCH (n:L) WHERE n.i % 4 = 0 DELETE n"},
      {"MATCH (n:L) SET n.k = n.k + 1", "flush", "MATCH (n:L) WHERE n.i > 2 SET n.s = 'y'"},
      {"MATCH (n:L) WHERE n.i % 2 = 0 SET n.b = true, n.l = [n.i], n.t = 'tab\there'"},
      {"MATCH (n:L) SET n.u = 'caf\u00e9', n.z = 1.0"},
      {"MATCH (n:L) WHERE n.i % 5 = 0 REMOVE n.k"},
  };
  const std::vector<std::string> sets = {
      "MATCH (n:L) SET n.k = n.k + 1",
      "MATCH (n:L) WHERE n.k > 2 SET n.a = n.s, n.k = n.k * 2",
      "MATCH (n:L) SET n.c = 'q\"', n.d = 2.5, n.e = null, n.k = toString(n.k)",
      "MATCH (n:L) SET n.m = [n.k], n.k = 1",
      // Few nodes pass: they alone are read whole, and their values retyped.
      "MATCH (n:L) WHERE n.i % 9 = 1 SET n.s = n.k, n.k = n.s + '?'",
      // Later items read what earlier ones set, and a filtered key is removed.
      "MATCH (n:L) WHERE n.i % 2 = 0 AND n.k > 1 SET n.k = n.k + n.i, n.s = null, n.w = [n.s, n.k]",
  };
  for (int64_t count : {int64_t{5}, int64_t{2100}}) {
    for (std::size_t u = 0; u < setups.size(); ++u) {
      for (std::size_t c = 0; c < sets.size(); ++c) {
        SCOPED_TRACE("setup " + std::to_string(u) + ", " + sets[c] + " over " + std::to_string(count));
        // All combinations run in one database, so count, setup and set go into the label; a label
        // used twice would mix the nodes of two runs.
        const std::string tag = std::to_string(count) + "_" + std::to_string(u) + "_" + std::to_string(c);
        const std::string rows_label = "R" + tag, bare_label = "B" + tag;
        ValueList is;
        for (int64_t i = 1; i <= count; ++i) is.push_back(RuntimeValue::integer(i));
        const Params params{{"is", RuntimeValue::list(std::move(is))}};
        auto with = [](std::string q, const std::string& label) {
          q.replace(q.find(":L"), 2, ":" + label);
          return q;
        };
        for (const std::string& label : {rows_label, bare_label}) {
          EXPECT_EQ(write("UNWIND $is AS i CREATE (:" + label + " {i: i, k: i, s: 'x' + toString(i)})", params), "ok");
        }
        // The created versions go to files first, so that what the steps below write starts out in
        // the memtable above them.
        zorbel::testing::expect_ok(session->flush(session->manifest().manifest.schema));
        for (const std::string& step : setups[u]) {
          if (step == "flush") {
            zorbel::testing::expect_ok(session->flush(session->manifest().manifest.schema));
            continue;
          }
          for (const std::string& label : {rows_label, bare_label}) EXPECT_EQ(write(with(step, label)), "ok");
        }
        settle(GetParam());
        const std::string with_rows = write(with(sets[c], rows_label) + " RETURN count(*) AS c");
        // The form with rows must succeed here; otherwise two failed queries that changed nothing
        // would compare as equal.
        EXPECT_EQ(with_rows.rfind("error: ", 0), std::string::npos) << with_rows;
        EXPECT_EQ(write(with(sets[c], bare_label)), "ok");
        check_everywhere([&] {
          const std::string all = " RETURN properties(n) AS p ORDER BY n.i";
          EXPECT_EQ(read("MATCH (n:" + bare_label + ")" + all), read("MATCH (n:" + rows_label + ")" + all));
        });
      }
    }
  }
}

// A SET without RETURN over nodes that the memtable alone holds reads
// their records as it sets them; a record that cannot be read still fails
// the query as the scan of the same SET with rows does, before any node is
// set or any lsn taken, whether a row before or after it would fail too.
TEST_P(Writer, SetWithoutReturnFailsFirstOnAnUnreadableRecord) {
  if (GetParam() != Where::Memtable) GTEST_SKIP() << "the damaged record is kept in the memtable only";
  // The node with k = 3 would divide by zero, so each run holds two possible errors, and the
  // unreadable record has to be the one reported.
  const std::string query = "MATCH (n:L) SET n.q = 10 / (n.k - 3)";
  // The largest count spans more than one slice of the nodes set at a time.
  for (int64_t count : {int64_t{5}, int64_t{5000}, int64_t{40000}}) {
    for (uint8_t damaged_id : {uint8_t{0x00}, uint8_t{0xff}}) {
      SCOPED_TRACE(std::to_string(count) + " nodes, damaged id " + std::to_string(damaged_id));
      const std::string label = "L" + std::to_string(count) + "_" + std::to_string(damaged_id);
      ValueList is;
      for (int64_t i = 1; i <= count; ++i) is.push_back(RuntimeValue::integer(i));
      EXPECT_EQ(write("UNWIND $is AS i CREATE (:" + label + " {k: i})", {{"is", RuntimeValue::list(std::move(is))}}),
                "ok");
      // Sorts first or last among the label's nodes.
      NodeId::Bytes bytes{};
      bytes.fill(damaged_id);
      // The text stops before the value of k, so it cannot be decoded. It is stored as already
      // encoded bytes because the encoder would not produce it.
      session->upsert_node_encoded(label, NodeId(bytes), Bytes::copy_of("{\"properties\":{\"k\":"));
      // Committed here so that the staged count checked after the query is about the query alone;
      // for the same reason the next lsn is read only after this.
      zorbel::testing::expect_ok(session->commit_batch());
      std::string q = query;
      q.replace(q.find(":L"), 2, ":" + label);
      const uint64_t next_lsn = session->next_lsn();
      std::optional<plan::LogicalPlan> plan = plan_of(q);
      ASSERT_TRUE(plan);
      // Called directly, not through write(), so that the session's lsn and staged count can be
      // looked at right after the failure.
      auto bare = writer::execute_write(*plan, *session, {});
      ASSERT_FALSE(bare.ok());
      EXPECT_EQ(session->next_lsn(), next_lsn);
      EXPECT_EQ(session->staged_count(), 0u);
      // The form with rows must fail on the record as well, not on the division, and both messages
      // must be the same.
      const std::string with_rows = write(q + " RETURN count(*) AS c");
      EXPECT_EQ(with_rows.find("division by zero"), std::string::npos) << with_rows;
      EXPECT_EQ("error: " + bare.error().to_string(), with_rows);
    }
  }
}

// A SET without RETURN over more nodes than it sets at a time, first over
// the nodes as the fixture left them, then again over the memtable versions
// the first one wrote, gives what the same SETs with rows give.
TEST_P(Writer, SetWithoutReturnOverManyNodesInSlices) {
  ValueList is;
  for (int64_t i = 1; i <= 40000; ++i) is.push_back(RuntimeValue::integer(i));
  const Params params{{"is", RuntimeValue::list(std::move(is))}};
  for (const char* label : {"Rows", "Bare"}) {
    EXPECT_EQ(write(std::string("UNWIND $is AS i CREATE (:") + label + " {k: i, s: 'x' + toString(i)})", params),
              "ok");
  }
  settle(GetParam());
  // The second SET reads what the first wrote, so k ends as (i + 1) * 2, from 4 for i = 1 to 80002
  // for i = 40000. The sum is 2 * (800020000 + 40000) = 1600120000.
  for (const char* set : {" SET n.k = n.k + 1, n.t = n.s", " SET n.k = n.k * 2"}) {
    EXPECT_EQ(write(std::string("MATCH (n:Rows)") + set + " RETURN count(*) AS c"), "c=40000\n");
    EXPECT_EQ(write(std::string("MATCH (n:Bare)") + set), "ok");
  }
  check_everywhere([&] {
    const std::string all = " RETURN sum(n.k) AS k, count(n.t) AS t, min(n.k) AS lo, max(n.k) AS hi";
    EXPECT_EQ(read("MATCH (n:Bare)" + all), "hi=80002 k=1600120000 lo=4 t=40000\n");
    EXPECT_EQ(read("MATCH (n:Rows) RETURN properties(n) AS p ORDER BY n.k"),
              read("MATCH (n:Bare) RETURN properties(n) AS p ORDER BY n.k"));
  });
}

// A filtered SET without RETURN over more nodes than it sets at a time,
// twice so that the second reads the memtable versions the first wrote,
// gives what the same SET with rows gives, also when a node of a later
// slice fails a filter or a value.
TEST_P(Writer, FilteredSetWithoutReturnOverManyNodesInSlices) {
  // On the second round the first case finds nothing, since each multiple of 3 was raised by one
  // (3 became 4), while the second doubles the same nodes again. The last three fail at k = 39001
  // or 39000, near the end of the 40000 nodes, in a value or in the filter itself, and fail the
  // same way twice because a failed round changes nothing.
  const std::vector<std::string> sets = {
      "MATCH (n:L) WHERE n.k % 3 = 0 SET n.k = n.k + 1",
      "MATCH (n:L) WHERE n.k > 10 AND n.s STARTS WITH 'x' SET n.t = n.s + '!', n.k = n.k * 2",
      "MATCH (n:L) WHERE n.k % 2 = 1 SET n.q = 10 / (n.k - 39001)",
      "MATCH (n:L) WHERE n.k > 5 SET n.q = 10 / (n.k - 39000)",
      "MATCH (n:L) WHERE 10 / (n.k - 39000) > 0 SET n.x = 1",
  };
  ValueList is;
  for (int64_t i = 1; i <= 40000; ++i) is.push_back(RuntimeValue::integer(i));
  const Params params{{"is", RuntimeValue::list(std::move(is))}};
  for (std::size_t c = 0; c < sets.size(); ++c) {
    SCOPED_TRACE(sets[c]);
    const std::string rows_label = "R" + std::to_string(c), bare_label = "B" + std::to_string(c);
    auto with = [&](const std::string& label) {
      std::string q = sets[c];
      q.replace(q.find(":L"), 2, ":" + label);
      return q;
    };
    for (const std::string& label : {rows_label, bare_label}) {
      EXPECT_EQ(write("UNWIND $is AS i CREATE (:" + label + " {k: i, s: 'x' + toString(i)})", params), "ok");
    }
    settle(GetParam());
    for (int round = 0; round < 2; ++round) {
      const std::string with_rows = write(with(rows_label) + " RETURN count(*) AS c");
      expect_bare_as_counted(write(with(bare_label)), with_rows);
    }
    check_everywhere([&] {
      // Ordered by s, which no case sets and which differs for each node. Ordering by k would
      // leave ties, as the first case turns 3 into 4 beside the node that had 4 already.
      const std::string all = " RETURN properties(n) AS p ORDER BY n.s";
      EXPECT_EQ(read("MATCH (n:" + bare_label + ")" + all), read("MATCH (n:" + rows_label + ")" + all));
    });
  }
}

TEST_P(Writer, DetachDeleteOfASelfLoop) {
  // The loop is both an outgoing and an incoming relationship of the deleted node, and it is only
  // staged when the node is deleted.
  EXPECT_EQ(write("MATCH (a:P {name: 'Ann'}) CREATE (a)-[:SELF]->(a) WITH a DETACH DELETE a"), "ok");
  check_everywhere([&] {
    EXPECT_EQ(read("MATCH (n:P) RETURN n.name AS n ORDER BY n"), "n='Bob'\nn='Cid'\n");
    EXPECT_EQ(edge_type_props("SELF"), "");
    // Ann's relationship to Bob goes with her; the one from Bob to Cid, since 2015, does not touch
    // her and stays.
    EXPECT_EQ(edge_type_props("KNOWS"), "{since: 2015}\n");
  });
}

// A cancelled writing query stops at its next row, in its writing clauses
// and in the reading parts it runs; the same query runs to its end when not
// cancelled.
TEST_P(Writer, ACancelledWriteStops) {
  // The query from Ann's kind of node over one or two KNOWS steps writes nothing: it checks that
  // the reading operators stop too when run by the write executor.
  const char* queries[] = {
      "UNWIND [1, 2, 3] AS i CREATE (:T {i: i})",
      "MATCH (a:P)-[:KNOWS]->(b:P) CREATE (a)-[:MET]->(b)",
      "MATCH (a:P)-[:KNOWS*1..2]->(b:P) RETURN a.name AS a, b.name AS b",
      "UNWIND ['Ann', 'Eve'] AS n MERGE (:P {name: n})",
      "MATCH (n:P) SET n.seen = true RETURN n.name AS n",
      "MATCH (n:P) REMOVE n.age RETURN n.name AS n",
      "MATCH (n:Q) DELETE n RETURN 1 AS one",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    std::optional<plan::LogicalPlan> plan = plan_of(query);
    ASSERT_TRUE(plan);
    // Set before the query starts, so it stops without depending on timing. Clearing it below lets
    // the same plan run through the same pointer, which shows that the flag alone made the
    // difference.
    std::atomic<bool> cancelled{true};
    auto stopped = writer::execute_write(*plan, *session, {}, &cancelled);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().to_string(), "runtime: query cancelled");
    reopen();
    cancelled = false;
    auto ran = writer::execute_write(*plan, *session, {}, &cancelled);
    EXPECT_TRUE(ran.ok()) << ran.error().to_string();
    reopen();
  }
}

}  // namespace
}  // namespace zorbel
