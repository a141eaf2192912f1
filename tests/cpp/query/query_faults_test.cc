// Queries that once gave wrong rows or crashed, each on the memtable, after
// a flush and after reopening, with the optimiser on and off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/row/expand.h"
#include "query_graph_fixture.h"

namespace zorbel::query_testing {
namespace {

using ::testing::HasSubstr;

const Variant kVariants[] = {Variant{true}, Variant{false}};

PropertyValue s(std::string v) { return PropertyValue::str(std::move(v)); }
PropertyValue i(int64_t v) { return PropertyValue::i64(v); }

// The rows as sorted texts of their visible bindings.
std::vector<std::string> sorted_rows(const Outcome& out) {
  std::vector<std::string> rows = rows_full_text(out.rows);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Runs `query` in every variant on every storage of the graph `build` makes
// and expects the rows `expected` (as sorted texts).
void expect_rows(const std::function<void(StoredGraph&)>& build, std::string_view query,
                 std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  StoredGraph g;
  g.each_storage(build, [&](Storage storage) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + ", " + variant_name(v) + "]");
      Outcome out = g.run(query, v);
      ASSERT_TRUE(out.ok()) << out.error;
      EXPECT_EQ(sorted_rows(out), expected);
    }
  });
}

TEST(QueryFaults, BoundTargetKeepsItsLabelCheck) {
  // p and c sit on one R-cycle; only p is a Person.
  expect_rows(
      [](StoredGraph& g) {
        g.node("Person", 1, props({{"name", s("p")}}));
        g.node("City", 2, props({{"name", s("c")}}));
        g.edge("R", 1, 2);
        g.edge("R", 2, 1);
      },
      "MATCH (a)-[:R]->(b)-[:R]->(a:Person) RETURN a.name AS a", {"a='p'"});
}

TEST(QueryFaults, ShortestPathFromUnboundStartRunsFromIt) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        g.node("A", 1, props({{"name", s("a")}}));
        g.node("M", 2, props({{"name", s("m")}}));
        g.node("B", 3, props({{"name", s("b")}}));
        g.edge("T", 1, 2);
        g.edge("T", 2, 3);
      },
      [&](Storage storage) {
        for (const Variant& v : kVariants) {
          SCOPED_TRACE(storage_name(storage) + ", " + variant_name(v));
          Outcome out = g.run("MATCH (b:B) MATCH p = shortestPath((a:A)-[:T*..5]->(b)) RETURN p", v);
          ASSERT_TRUE(out.ok()) << out.error;
          ASSERT_EQ(out.rows.size(), 1u);
          const ValueList& path = out.rows[0].at("p").as_path();
          ASSERT_EQ(path.size(), 5u);
          EXPECT_EQ(path.front().as_node().id, graph_id(1));
          EXPECT_EQ(path.back().as_node().id, graph_id(3));
          EXPECT_EQ(path[1].as_rel().src, graph_id(1));
        }
      });
}

TEST(QueryFaults, ShortestPathPerPairWhenTheTargetIsBound) {
  // Two A nodes reach b: one path each.
  expect_rows(
      [](StoredGraph& g) {
        g.node("A", 1, props({{"name", s("a1")}}));
        g.node("A", 2, props({{"name", s("a2")}}));
        g.node("B", 3, props({{"name", s("b")}}));
        g.edge("T", 1, 3);
        g.edge("T", 2, 1);
      },
      "MATCH (b:B) MATCH p = shortestPath((a:A)-[:T*..5]->(b)) RETURN a.name AS a, length(p) AS n",
      {"a='a1' | n=Integer(1)", "a='a2' | n=Integer(2)"});
}

TEST(QueryFaults, DecorrelationIgnoresLabelsOfSubplans) {
  // z2 is not a Person but has an R edge; a has no R edge to it.
  expect_rows(
      [](StoredGraph& g) {
        g.node("Person", 1, props({{"name", s("z1")}}));
        g.node("City", 2, props({{"name", s("z2")}}));
        g.node("A", 3, props({{"name", s("a")}}));
        g.edge("R", 1, 2);
        g.edge("R", 2, 1);
      },
      "MATCH (z) MATCH (a:A) WHERE NOT EXISTS((a)-[:R]->(z:Person)) AND EXISTS((z)-[:R]->()) RETURN z.name AS z",
      {"z='z1'", "z='z2'"});
}

TEST(QueryFaults, PathSourceKeepsItsProperties) {
  StoredGraph g;
  g.each_storage(
      [](StoredGraph& g) {
        g.node("P", 1, props({{"name", s("x")}, {"age", i(7)}}));
        g.node("Q", 2, props({{"name", s("y")}, {"age", i(9)}}));
        g.edge("S", 2, 1);
      },
      [&](Storage storage) {
        for (const Variant& v : kVariants) {
          SCOPED_TRACE(storage_name(storage) + ", " + variant_name(v));
          Outcome out = g.run(
              "MATCH (a:P), (b:Q) MATCH p = shortestPath((a)-[:S*..5]-(b)) WHERE a.name = 'x' RETURN p", v);
          ASSERT_TRUE(out.ok()) << out.error;
          ASSERT_EQ(out.rows.size(), 1u);
          const ValueList& path = out.rows[0].at("p").as_path();
          ASSERT_EQ(path.size(), 3u);
          EXPECT_EQ(path.front().as_node().properties.size(), 2u) << full_text(path.front());
          EXPECT_EQ(path.back().as_node().properties.size(), 2u) << full_text(path.back());
        }
      });
}

TEST(QueryFaults, DistinctAndUnionKeyRowsWithoutCollisions) {
  const char* list = "[['p;b=s:q','r'],['p','q;b=s:r'],['p','q;b=s:r']]";
  const std::vector<std::string> two = {"a='p' | b='q;b=s:r'", "a='p;b=s:q' | b='r'"};
  StoredGraph g;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(variant_name(v));
    Outcome out = g.run("UNWIND " + std::string(list) + " AS t RETURN DISTINCT t[0] AS a, t[1] AS b", v);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(sorted_rows(out), two);
    out = g.run("UNWIND " + std::string(list) + " AS t RETURN t[0] AS a, t[1] AS b UNION RETURN 'p' AS a, 'q;b=s:r' AS b",
                v);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(sorted_rows(out), two);
    // Names with separators in them.
    out = g.run("UNWIND [['x', 'y=s:z'], ['x;`b`=s:y', 'z']] AS t RETURN DISTINCT t[0] AS `a`, t[1] AS `a;b`", v);
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.rows.size(), 2u);
  }
}

TEST(QueryFaults, HashJoinKeysFollowEquality) {
  expect_rows(
      [](StoredGraph& g) {
        g.node("A", 1, props({{"name", s("a")}, {"x", i(1)}}));
        g.node("B", 2, props({{"name", s("b")}, {"y", PropertyValue::f64(1.0)}}));
        g.node("B", 3, props({{"name", s("c")}, {"y", PropertyValue::f64(1.5)}}));
      },
      "MATCH (a:A), (b:B) WHERE a.x = b.y RETURN a.name AS a, b.name AS b", {"a='a' | b='b'"});
}

// Between a and q over a cycle that never reaches q.
void cycle_away_from_target(StoredGraph& g) {
  g.node("A", 1, props({{"name", s("a")}}));
  g.node("Q", 2, props({{"name", s("q")}}));
  g.node("X", 3);
  g.node("X", 4);
  g.edge("T", 1, 3);
  g.edge("T", 3, 4);
  g.edge("T", 4, 3);
}

TEST(QueryFaults, WalksStopWhenNothingNewIsReached) {
  expect_rows(cycle_away_from_target, "MATCH (a:A), (q:Q) MATCH (a)-[:T*1..4000000000]->(q) RETURN a.name AS a",
              {});
  // q reached once directly; the cycle beside it leads nowhere.
  expect_rows(
      [](StoredGraph& g) {
        cycle_away_from_target(g);
        g.edge("T", 1, 2);
      },
      "MATCH (a:A), (q:Q) MATCH (a)-[:T*1..4000000000]->(q) RETURN a.name AS a", {"a='a'"});
  expect_rows(cycle_away_from_target,
              "MATCH (a:A), (q:Q) MATCH p = shortestPath((a)-[:T*..1000000]->(q)) RETURN a.name AS a", {});
}

TEST(QueryFaults, WalkWorkIsBoundedWithAClearError) {
  // a and q on one cycle: rows at every second hop, without end.
  StoredGraph g;
  g.node("A", 1, props({{"name", s("a")}}));
  g.node("Q", 2, props({{"name", s("q")}}));
  g.edge("T", 1, 2);
  g.edge("T", 2, 1);
  g.commit();
  auto parsed = parse_query("MATCH (a:A), (q:Q) MATCH (a)-[:T*1..4000000000]->(q) RETURN a.name AS a");
  ASSERT_TRUE(parsed.ok());
  auto plan = plan::lower_union_query(*parsed);
  ASSERT_TRUE(plan.ok());
  const Snapshot snapshot = g.session->snapshot();
  VariableSet referenced;
  referenced_variables(*plan, referenced);
  walker::WorkBudget work(10'000);
  walker::RunContext ctx{snapshot, Params{}, nullptr, referenced};
  ctx.work = &work;
  auto rows = walker::execute_operator(*plan, ctx);
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().to_string(), HasSubstr("query would take more than 10000 steps"));
}

// Every executor, on optimised and unoptimised plans.
const Variant kExecutors[] = {Variant{true}, Variant{true, true}, Variant{true, true, true}, Variant{false},
                              Variant{false, true}};

// a on a clique with q, and on a cycle from which q cannot be reached.
void clique_beside_a_dead_end(StoredGraph& g) {
  g.node("A", 1, props({{"name", s("a")}}));
  g.node("Q", 2, props({{"name", s("q")}}));
  for (uint32_t n = 3; n <= 5; ++n) g.node("N", n, props({{"name", s("n" + std::to_string(n))}}));
  for (uint32_t x = 1; x <= 5; ++x) {
    for (uint32_t y = 1; y <= 5; ++y) {
      if (x != y) g.edge("T", x, y);
    }
  }
  g.node("N", 6, props({{"name", s("d6")}}));
  g.node("N", 7, props({{"name", s("d7")}}));
  g.edge("T", 1, 6);
  g.edge("T", 6, 7);
  g.edge("T", 7, 6);
}

TEST(QueryFaults, WalkStepsCountAlikeInEveryExecutor) {
  // Each walk extended is a step, and so is each edge of the node it is
  // at, however an executor reads the edges: under a limit one below a
  // query's steps every executor refuses it, under its steps none does.
  const char* queries[] = {
      "MATCH (a:A), (q:Q) MATCH (a)-[:T*1..5]->(q) RETURN count(*) AS n",
      "MATCH (a:A), (q:Q) MATCH (a)-[:T*4..4]->(q) RETURN a.name AS a",
      "MATCH (a:A) MATCH (a)-[:T*2..4]->(b) RETURN b.name AS b",
      "MATCH (a:A)-[r:T*0..3]-(b) RETURN count(r) AS n",
      "MATCH (a) WHERE EXISTS((a)-[:T*3..3]->(:Q)) RETURN a.name AS a",
      "MATCH (a:A), (q:Q) MATCH p = allShortestPaths((a)-[:T*1..3]-(q)) RETURN length(p) AS n",
  };
  StoredGraph g;
  g.each_storage(clique_beside_a_dead_end, [&](Storage storage) {
    for (const char* query : queries) {
      for (const bool optimize : {true, false}) {
        SCOPED_TRACE(std::string(query) + " [" + storage_name(storage) + (optimize ? "" : ", unoptimised") + "]");
        std::optional<uint64_t> steps;
        std::vector<std::string> rows;
        for (const Variant& v : kExecutors) {
          if (v.optimize != optimize) continue;
          SCOPED_TRACE(variant_name(v));
          walker::WorkBudget unbounded;
          Outcome out = run_query(*g.session, query, v, {}, &unbounded);
          ASSERT_TRUE(out.ok()) << out.error;
          if (!steps) {
            steps = unbounded.used();
            rows = sorted_rows(out);
          }
          EXPECT_EQ(unbounded.used(), *steps);
          EXPECT_EQ(sorted_rows(out), rows);
          walker::WorkBudget exact(*steps);
          EXPECT_TRUE(run_query(*g.session, query, v, {}, &exact).ok());
          walker::WorkBudget short_by_one(*steps - 1);
          EXPECT_THAT(run_query(*g.session, query, v, {}, &short_by_one).error,
                      HasSubstr("query would take more than " + std::to_string(*steps - 1) + " steps"));
        }
        EXPECT_GT(steps.value_or(0), 0u);
      }
    }
  });
}

// The steps a chain's count takes without rows and with them.
struct ChainSteps {
  uint64_t counted = 0;
  uint64_t with_rows = 0;
};

// Counts `chain` without rows and with them (collect() asks for them):
// both give one row and the same count, and the count without rows passes
// on exactly its own steps and fails one step short.
void count_chain_with_and_without_rows(StoredGraph& g, const std::string& chain, const Variant& v,
                                       ChainSteps& steps) {
  walker::WorkBudget with_rows;
  Outcome rows = run_query(*g.session, chain + " RETURN count(*) AS n, collect(1) AS x", v, {}, &with_rows);
  ASSERT_TRUE(rows.ok()) << rows.error;
  ASSERT_EQ(rows.rows.size(), 1u);
  walker::WorkBudget counted;
  Outcome count = run_query(*g.session, chain + " RETURN count(*) AS n", v, {}, &counted);
  ASSERT_TRUE(count.ok()) << count.error;
  ASSERT_EQ(count.rows.size(), 1u);
  rows.rows[0].erase("x");
  EXPECT_EQ(rows_full_text(count.rows), rows_full_text(rows.rows));
  walker::WorkBudget exact(counted.used());
  EXPECT_TRUE(run_query(*g.session, chain + " RETURN count(*) AS n", v, {}, &exact).ok());
  walker::WorkBudget short_by_one(counted.used() - 1);
  EXPECT_THAT(run_query(*g.session, chain + " RETURN count(*) AS n", v, {}, &short_by_one).error,
              HasSubstr("query would take more than " + std::to_string(counted.used() - 1) + " steps"));
  steps = ChainSteps{counted.used(), with_rows.used()};
}

TEST(QueryFaults, ChainCountsTakeTheStepsOfTheWorkTheyDo) {
  // A count over a chain of expansions, made without rows, takes a step per
  // distinct node each hop (each level of a variable length) goes on from
  // and per edge it reads of it: no more than the expansions that make the
  // rows (collect() asks for them), which take a step per walk. The count
  // is the rows', and one step short of its own steps it fails.
  struct Case {
    const char* chain;
    // Counted (optimised, unoptimised) and with rows, on every storage;
    // unoptimised plans leave more of some chains to rows, and the last
    // chain's count to the expansions.
    uint64_t counted[2];
    uint64_t with_rows;
  };
  const Case cases[] = {
      {"MATCH (a)-[:T]->(b:N)-[:T]->(c)<-[:T]-(d)", {79, 79}, 343},
      {"MATCH (a:A)-[:T]->(b)-[:T]-(c)", {46, 46}, 46},
      {"MATCH (a:N)-[:T]->(b)-[:T]->(c)-[:T]->(d:N)-[:T]->(e)", {98, 364}, 943},
      {"MATCH (a:A)-[:T*1..3]->(b)", {56, 56}, 114},
      {"MATCH (a:N)-[:T*0..2]-(b)-[:T]->(c:N)", {117, 1517}, 1517},
  };
  StoredGraph g;
  g.each_storage(clique_beside_a_dead_end, [&](Storage storage) {
    for (const Case& c : cases) {
      for (const bool optimize : {true, false}) {
        SCOPED_TRACE(std::string(c.chain) + " [" + storage_name(storage) + (optimize ? "" : ", unoptimised") + "]");
        ChainSteps steps;
        count_chain_with_and_without_rows(g, c.chain, Variant{optimize}, steps);
        if (HasFatalFailure()) return;
        EXPECT_EQ(steps.counted, c.counted[optimize ? 0 : 1]);
        EXPECT_EQ(steps.with_rows, c.with_rows);
        EXPECT_LE(steps.counted, steps.with_rows);
      }
    }
  });
}

// Many starts of one label (more than a chain count walks one by one),
// names shared by several, two hops on to nodes and to an id no node has.
void many_starts(StoredGraph& g) {
  for (uint32_t a = 1; a <= 90; ++a) g.node("A", a, props({{"name", s("a" + std::to_string(a % 7))}}));
  for (uint32_t b = 101; b <= 130; ++b) g.node("B", b);
  for (uint32_t a = 1; a <= 90; ++a) {
    if (a % 5 != 0) g.edge("T", a, 101 + a % 30);
    if (a % 3 == 0) g.edge("T", a, 101 + (a * 7) % 30);
  }
  for (uint32_t b = 101; b <= 130; ++b) {
    g.edge("U", b, 1 + b % 90);
    g.edge("U", b, 1 + (b * 11) % 90);
    if (b % 4 == 0) g.edge("U", b, 999);
  }
}

TEST(QueryFaults, CountsGroupedByTheStartTakeTheStepsOfTheWorkTheyDo) {
  // Counts of a chain's rows grouped by its scanned start, made without
  // rows, are the groups of the rows (collect() asks for them) and take no
  // more steps than the rows; one step short of their own steps they fail.
  // Over the files the walks of every start are counted at once, with the
  // steps of the chain's count without groups.
  const std::string chain = "MATCH (a:A)-[:T]->(b:B)-[:U]->(c)";
  const Variant batch{.batch = true};
  const char* groupings[] = {
      " RETURN a.name AS k, count(*) AS n",
      " RETURN a AS a, count(c) AS n",
  };
  StoredGraph g;
  g.each_storage(many_starts, [&](Storage storage) {
    for (const char* grouping : groupings) {
      SCOPED_TRACE(std::string(grouping) + " [" + storage_name(storage) + "]");
      const std::string query = chain + grouping;
      walker::WorkBudget with_rows;
      Outcome rows = run_query(*g.session, query + ", collect(1) AS x", batch, {}, &with_rows);
      ASSERT_TRUE(rows.ok()) << rows.error;
      ASSERT_GT(rows.rows.size(), 6u);
      for (Row& row : rows.rows) row.erase("x");
      walker::WorkBudget counted;
      Outcome count = run_query(*g.session, query, batch, {}, &counted);
      ASSERT_TRUE(count.ok()) << count.error;
      EXPECT_EQ(rows_full_text(count.rows), rows_full_text(rows.rows));
      EXPECT_LE(counted.used(), with_rows.used());
      walker::WorkBudget exact(counted.used());
      EXPECT_TRUE(run_query(*g.session, query, batch, {}, &exact).ok());
      walker::WorkBudget short_by_one(counted.used() - 1);
      EXPECT_THAT(run_query(*g.session, query, batch, {}, &short_by_one).error,
                  HasSubstr("query would take more than " + std::to_string(counted.used() - 1) + " steps"));
      if (storage == Storage::Memtable) continue;
      walker::WorkBudget whole;
      ASSERT_TRUE(run_query(*g.session, chain + " RETURN count(*) AS n", batch, {}, &whole).ok());
      EXPECT_EQ(counted.used(), whole.used());
    }
  });
}

TEST(QueryFaults, ClosedChainCountsTakeTheStepsTheyRead) {
  // A chain closed back to its start is counted per start: its hops take
  // a step per distinct node they go on from and per edge read of it, the
  // closing one a step per edge of the start and per node the chain
  // reached, far fewer than an expansion checking every walk against every
  // edge of the start. The count is the rows', and one step short of its
  // own steps it fails.
  struct Case {
    const char* chain;
    // Counted (optimised, unoptimised) and with rows, on every storage;
    // unoptimised, the second chain is not closed by an expansion.
    uint64_t counted[2];
    uint64_t with_rows;
  };
  const Case cases[] = {
      {"MATCH (a)-[:T]->(b)-[:T]->(c), (a)-[:T]->(c)", {195, 195}, 586},
      {"MATCH (a:N)-[:T]->(b)-[:T]-(c:N)-[:T]->(d), (a)-[:T]-(d)", {241, 2652}, 2652},
  };
  StoredGraph g;
  g.each_storage(clique_beside_a_dead_end, [&](Storage storage) {
    for (const Case& c : cases) {
      for (const bool optimize : {true, false}) {
        SCOPED_TRACE(std::string(c.chain) + " [" + storage_name(storage) + (optimize ? "" : ", unoptimised") + "]");
        ChainSteps steps;
        count_chain_with_and_without_rows(g, c.chain, Variant{optimize}, steps);
        if (HasFatalFailure()) return;
        EXPECT_EQ(steps.counted, c.counted[optimize ? 0 : 1]);
        EXPECT_EQ(steps.with_rows, c.with_rows);
      }
    }
  });
}

TEST(QueryFaults, EdgeCountsAgreeWithTheRowsTheyCount) {
  // Node 1 is stored under two labels, node 3 is deleted after its edges
  // were written, and node 9 never existed.
  const auto build = [](StoredGraph& g) {
    g.node("P", 1);
    g.node("Q", 1);
    g.node("P", 2);
    g.node("P", 3);
    g.edge("T", 1, 2);
    g.edge("T", 1, 3);
    g.edge("T", 3, 1);
    g.edge("T", 2, 9);
    g.edge("U", 1, 2);
    g.commit();
    zorbel::testing::expect_ok(g.session->tombstone_node("P", graph_id(3)));
  };
  struct Count {
    const char* pattern;
    const char* counted;  // what count() takes
    size_t rows;
  };
  const Count counts[] = {
      {"(a)-[:T]->(b)", "*", 2},        {"(a)<-[:T]-(b)", "*", 1},          {"(a)-[r:T]->(b)", "r", 2},
      {"()-[r:T|U]->()", "r", 4},       {"(a)-[r:T|U]->(b)", "DISTINCT r", 2}, {"(a)-[:T|T]->(b)", "*", 2},
      {"(a)<-[r:T|U]-(b)", "DISTINCT r", 2}, {"(a)-[:T]->(b)", "b", 2},       {"(a)-[:T]->(b)", "a", 2},
      {"(a)-[:T|U]->(b)<-[:T|U]-(c)", "*", 8}, {"(a)-[:T]->(b)-[:T]-(c)", "c", 2},
      {"(a:P)-[:T]->(b)-[:T]->(c)", "*", 0},     {"(a)-[:T|U]->(b)<-[:T|U]-(c), (a)-[:T]->(b)", "*", 8},
      {"(a)-[:T]->(b)-[:T]-(c), (a)-[:T|U]-(c)", "*", 0},
  };
  StoredGraph g;
  g.each_storage(build, [&](Storage storage) {
    for (const Count& c : counts) {
      const std::string match = std::string("MATCH ") + c.pattern;
      const bool distinct = std::string(c.counted).rfind("DISTINCT", 0) == 0;
      for (const Variant& v : kExecutors) {
        SCOPED_TRACE(match + " count(" + c.counted + ") [" + storage_name(storage) + ", " + variant_name(v) + "]");
        Outcome rows = g.run(match + (distinct ? " RETURN DISTINCT r" : " RETURN *"), v);
        ASSERT_TRUE(rows.ok()) << rows.error;
        EXPECT_EQ(rows.rows.size(), c.rows);
        Outcome count = g.run(match + " RETURN count(" + c.counted + ") AS c", v);
        ASSERT_TRUE(count.ok()) << count.error;
        EXPECT_EQ(rows_full_text(count.rows), std::vector<std::string>{"c=Integer(" + std::to_string(c.rows) + ")"});
      }
    }
  });
}

std::string repeated(const std::string& head, const std::string& part, const std::string& sep, int n,
                     const std::string& tail) {
  std::string out = head;
  for (int k = 0; k < n; ++k) {
    if (k) out += sep;
    std::string p = part;
    for (size_t at; (at = p.find('#')) != std::string::npos;) p.replace(at, 1, std::to_string(k));
    out += p;
  }
  return out + tail;
}

TEST(QueryFaults, DeepQueriesFailCleanly) {
  StoredGraph g;
  g.node("A", 1);
  g.commit();
  const std::vector<std::string> queries = {
      repeated("MATCH ", "(a#)", ", ", 4000, " RETURN 1"),
      repeated("", "RETURN # AS x", " UNION ALL ", 10000, ""),
      repeated("RETURN {", "k#: #", ", ", 10000, "} AS m"),
      repeated("MATCH (n {", "k#: #", ", ", 10000, "}) RETURN n"),
      repeated("MATCH (a)", "-->()", "", 4000, " RETURN 1"),
      repeated("MATCH (a) WHERE ", "a.k# = #", " AND ", 10000, " RETURN a"),
      repeated("", "UNWIND [1] AS x#", " ", 3000, " RETURN 1"),
  };
  // Every query gives rows or a clean error; the deep plans name the bound.
  for (size_t k = 0; k < queries.size(); ++k) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(queries[k].substr(0, 60) + " [" + variant_name(v) + "]");
      Outcome out = g.run(queries[k], v);
      if (k < 2 || k == 4) {
        EXPECT_THAT(out.error, HasSubstr("nests deeper than 400 plan operators"));
      }
    }
  }
  // At the bound the query still runs.
  Outcome out = g.run(repeated("", "RETURN # AS x", " UNION ALL ", 300, ""));
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.rows.size(), 300u);
}

}  // namespace
}  // namespace zorbel::query_testing
