// The factorised executor and the multiway join against the row executor:
// every query of a table runs through parse, lowering and the optimiser,
// once for the row executor and once for the factorised one (with and
// without the multiway join), over a small generated graph in the memtable,
// flushed, and reopened; the rows must agree as multisets (in order under
// ORDER BY). Then the factorised results, the list intersections, and the faults
// that once made the two executors disagree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

#include "core/profile.h"
#include "query/cost/statistics.h"
#include "query/exec/factor/factor.h"
#include "query/exec/factor/executor.h"
#include "query/exec/factor/leapfrog.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/walker.h"
#include "query/optimize/optimizer.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/session/flush.h"
#include "storage/session_fixture.h"

namespace zorbel {
namespace {

using namespace plan;

// Sets the two planner switches for its lifetime.
class Switches {
 public:
  // The switches are environment variables, so they are shared by the whole process. Two live
  // objects would overwrite each other, and the first to be destroyed would clear both.
  Switches(bool factorize, bool wcoj) {
    set("ZORBEL_FACTORIZE", factorize);
    set("ZORBEL_WCOJ", wcoj);
  }
  // Both names are unset rather than put back to what they were, so a value given from outside the
  // test run is gone after the first object dies.
  ~Switches() {
    unsetenv("ZORBEL_FACTORIZE");
    unsetenv("ZORBEL_WCOJ");
  }

 private:
  // Off is expressed by removing the variable, not by writing "0" to it.
  static void set(const char* name, bool on) {
    if (on) {
      // The last argument lets the new value replace one that is already there; with 0 an existing
      // value would stay.
      setenv(name, "1", 1);
    } else {
      unsetenv(name);
    }
  }
};

// Renders a row as "name=value " for each kept column, with a trailing space, in the order the row
// iterates. Exact expectations below, such as "x=Integer(2) ", rely on that space. A row with no
// columns left becomes an empty string, which still counts as one row.
std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    // With position 0, rfind can match at the start alone, so this is a prefix test. Columns whose
    // names begin with two underscores or two spaces are left out of the comparison.
    if (name.rfind("__", 0) == 0 || name.rfind("  ", 0) == 0) continue;
    out += name + "=" + value.debug_text() + " ";
  }
  return out;
}

// What one run gave, in a form two executors can be compared by. An error takes the place of the
// rows, so a failure compares like any other result; the plan text is there for the failure
// message.
struct Outcome {
  std::vector<std::string> rows;  // or one "error: ..." entry
  std::string plan;
};

// Maps each 32-bit n to its own id. The low 16 bits of n are stored as they are. Two numbers that
// share them differ by a multiple of 65536, and because the multiplier is odd the top 16 bits of
// their products then differ. So 90000, beyond 16 bits, cannot collide with 24464.
NodeId nid(uint32_t n) {
  NodeId::Bytes b{};
  // Spread ids over the key space so that id order differs from n order.
  const uint32_t h = n * 2654435761u;
  // The product wraps at 32 bits. For n = 1 it is 0x9E3779B1, so the id starts 9E 37; for n = 2 it
  // is 0x3C6EF362, so the id starts 3C 6E and sorts before that of 1 in byte order.
  b[0] = static_cast<uint8_t>(h >> 24);
  b[1] = static_cast<uint8_t>(h >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

// A small graph: Person nodes (name, age, some without age), a few City
// nodes, KNOWS edges with skewed degrees, a self loop, some LIKES edges that
// parallel KNOWS edges, LIVES_IN edges to cities, and properties on edges.
class FactorFixture : public ::testing::Test {
 protected:
  // People take the numbers 0 to 23. The tests put their own nodes at higher numbers, from 200 up,
  // so that they do not rewrite these.
  static constexpr uint32_t kPeople = 24;

  // Builds the base graph and commits it once at the end, leaving it in the memtable. Tests that
  // need files call flush() and reopen() themselves.
  void SetUp() override {
    session = mem.open();
    // The seed is fixed and the raw generator output is used, so each run draws the same graph. An
    // added or removed draw shifts the edges drawn after it.
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kPeople; ++i) {
      NodeWriteRecord r;
      r.properties.emplace("name", PropertyValue::str("p" + std::to_string(i)));
      // People 0, 5, 10, 15 and 20 have no age, which exercises null handling in filters, sums and
      // sorting. The others have 20 to 26; person 9, for example, gets 20 + 9 % 7 = 22.
      if (i % 5 != 0) r.properties.emplace("age", PropertyValue::i64(20 + static_cast<int64_t>(i % 7)));
      testing::expect_ok(session->upsert_node("Person", nid(i), r));
    }
    for (uint32_t c = 0; c < 3; ++c) {
      NodeWriteRecord r;
      r.properties.emplace("name", PropertyValue::str("c" + std::to_string(c)));
      testing::expect_ok(session->upsert_node("City", nid(100 + c), r));
    }
    for (uint32_t i = 0; i < kPeople; ++i) {
      // Low ids get many edges, high ids few.
      const uint32_t degree = 1 + (kPeople - i) / 5;
      // The integer division gives 5 draws to people 0 to 4, then 4, 3 and 2 to each next group of
      // five, and 1 to people 20 to 23, which makes 74 draws in all. The same end can be drawn
      // twice for one person.
      for (uint32_t k = 0; k < degree; ++k) {
        const uint32_t j = static_cast<uint32_t>(rng() % kPeople);
        // The weight is the number of the draw, 0 to 4, so filters such as r.w > 0 and s.w < 2 can
        // tell a person's edges apart.
        edge("KNOWS", i, j, static_cast<int64_t>(k));
        // The LIKES edge takes the same two ends as the KNOWS edge just written. A pattern that
        // allows both types must then count the pair twice, which is where a join that merely
        // tests for a connection would go wrong.
        if (rng() % 3 == 0) edge("LIKES", i, j, std::nullopt);
      }
      // Each city gets 8 of the 24 people. The query for two people in one city with a.name <
      // b.name therefore finds 28 pairs per city, 84 in all.
      edge("LIVES_IN", i, 100 + i % 3, std::nullopt);
    }
    edge("KNOWS", 3, 3, 99);  // a self loop
    // A dangling edge: its destination node does not exist.
    edge("KNOWS", 4, 500, std::nullopt);
    testing::expect_ok(session->commit_batch());
  }

  // Without a weight the property is left out altogether, so r.w reads as null on such an edge.
  // The write belongs to the current batch; the caller has to commit it.
  void edge(const std::string& type, uint32_t a, uint32_t b, std::optional<int64_t> w) {
    EdgeWriteRecord r;
    if (w) r.properties.emplace("w", PropertyValue::i64(*w));
    testing::expect_ok(session->upsert_edge(type, nid(a), nid(b), r));
  }

  // Uses the schema of the session's current manifest, so the flush itself brings no schema
  // change.
  void flush() { testing::expect_ok(session->flush(session->manifest().manifest.schema)); }
  void reopen() {
    // The old session is dropped first. Assigning directly would open the new session while the
    // old one was still alive, since the right side is evaluated before the pointer lets go of its
    // object.
    session.reset();
    session = mem.open();
  }

  // Takes a query through parsing, lowering and optimising. A failure in the first two is recorded
  // as a test failure and gives nullopt, so callers can simply stop.
  std::optional<LogicalPlan> plan_of(std::string_view text, bool factorize, bool wcoj) {
    auto parsed = parse_query(text);
    if (!parsed.ok()) {
      ADD_FAILURE() << "parse: " << parse_failure_text(parsed.error()) << " in " << text;
      return std::nullopt;
    }
    auto lowered = lower_union_query(*parsed);
    if (!lowered.ok()) {
      ADD_FAILURE() << "lower: " << lower_failure_text(lowered.error()) << " in " << text;
      return std::nullopt;
    }
    // Set just around the optimiser call. The object lives until the returned plan has been built,
    // and the switches are cleared again before the plan is run.
    Switches on(factorize, wcoj);
    // The statistics come from the manifest as it is now, so a plan depends on what has been
    // flushed. This is why the tests plan their queries again at each stage.
    StatisticsCatalog catalog = StatisticsCatalog::from_manifest(session->manifest().manifest);
    return optimize(std::move(*lowered), catalog);
  }

  // Turns a failed result into a single "error: " entry. Two executors failing with the same
  // message therefore compare equal, so tests that need real rows have to check for that prefix.
  static std::vector<std::string> texts(const ExecResult<std::vector<Row>>& rows) {
    if (!rows.ok()) return {"error: " + rows.error().to_string()};
    std::vector<std::string> out;
    for (const Row& r : *rows) out.push_back(row_text(r));
    return out;
  }

  // The reference side: runs the plan with the row executor over a fresh snapshot, so it sees what
  // the session holds at the time of the call.
  Outcome run_rows(const LogicalPlan& plan, const Params& params = {}) {
    Snapshot snap = session->snapshot();
    return Outcome{texts(walker::execute_rows(plan, snap, params, nullptr)), plan_to_text(plan)};
  }

  // Runs the plan with the factorised executor and expands the result to rows only at the end. The
  // two limits default to the normal budgets; the budget tests pass small ones to force an error.
  Outcome run_factor(const LogicalPlan& plan, const Params& params = {},
                     std::size_t operator_bytes = walker::kMaxOperatorBytes,
                     std::size_t max_factors = kMaxFactors) {
    Snapshot snap = session->snapshot();
    VariableSet referenced;
    // The executor is told which variables the plan refers to, so they have to be collected from
    // the same plan that is about to run.
    referenced_variables(plan, referenced);
    walker::FactorContext ctx{walker::RunContext{snap, params, nullptr, referenced, operator_bytes}, max_factors};
    auto result = walker::execute_factor(plan, ctx);
    // An error is given the same shape that texts() gives it, so that failures of the two
    // executors can be compared as text.
    if (!result.ok()) return Outcome{{"error: " + result.error().to_string()}, plan_to_text(plan)};
    return Outcome{texts(FactorisedResult::rows(*result)), plan_to_text(plan)};
  }

  // Runs `text` with the row executor and the factorised one (without and
  // with the multiway join) and expects the same rows. Returns the row
  // executor's rows.
  std::vector<std::string> agree(std::string_view text, const Params& params = {}) {
    // This looks for the words anywhere in the query. An ORDER BY inside a WITH counts too, so the
    // query that takes the first three people and then expands them must also return its expanded
    // rows in the same order.
    const bool ordered = text.find("ORDER BY") != std::string_view::npos;
    // The reference plan is made with both switches off, so the two sides can differ in the plan
    // as well as in the executor.
    auto row_plan = plan_of(text, false, false);
    if (!row_plan) return {};
    Outcome expected = run_rows(*row_plan, params);
    for (bool wcoj : {false, true}) {
      auto plan = plan_of(text, true, wcoj);
      // An empty answer here means planning failed, and plan_of has already recorded that.
      if (!plan) return {};
      Outcome got = run_factor(*plan, params);
      // Copies are sorted, not the originals: the expected rows are needed again in the second
      // round and are returned in the order the row executor gave them.
      std::vector<std::string> a = expected.rows, b = got.rows;
      // Sorting removes the order but keeps duplicates, so a row found twice by one side and once
      // by the other is still a difference.
      if (!ordered) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
      }
      EXPECT_EQ(a, b) << text << (wcoj ? " (multiway join)" : "") << "\nplan:\n" << got.plan;
    }
    return expected.rows;
  }

  // Declared before the session because members are destroyed in reverse order: the session goes
  // first, while the namespace that opened it still exists.
  testing::MemoryNamespace mem;
  std::unique_ptr<WriterSession> session;
};

// The patterns cover scans, expansions in each direction, several edge types, cycles, variable
// lengths, paths, optional and existence matches, aggregates, ordering and unions. A new entry is
// picked up by the comparison test without further work.
const std::vector<std::string>& differential_queries() {
  // Built on first use and shared afterwards. A query written over several lines is one string
  // made of adjacent literals, so a comma forgotten between two entries would silently join them
  // into one query.
  static const std::vector<std::string> queries = {
      "MATCH (a:Person) RETURN a.name AS n",
      "MATCH (n) RETURN n.name AS n",
      "MATCH (a:Person) WHERE a.age > 22 RETURN a.name AS n, a.age AS age",
      "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[r:KNOWS]->(b:Person) RETURN a.name AS a, r.w AS w, b",
      "MATCH (a:Person)<-[:KNOWS]-(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[:KNOWS]-(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[:KNOWS|LIKES]->(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[r]->(b) RETURN a.name AS a, type(r) AS t, b.name AS b",
      "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a:Person)-[r:KNOWS]->(b:Person)-[s:KNOWS]->(c) WHERE r.w > 0 AND s.w < 2 RETURN count(*) AS n",
      "MATCH (a:Person)-[r:KNOWS]-(b) WHERE r.w > 1 RETURN a.name AS a, r.w AS w",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN a.name AS a, count(c) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN a.name AS a, "
      "count(DISTINCT c) AS n, collect(c.name) AS names",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
      "RETURN a.name AS a, b.name AS b, c.name AS c",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[:KNOWS|LIKES]->(b:Person)-[:KNOWS]->(c:Person)-[:LIKES|KNOWS]->(a) RETURN count(*) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)<-[:LIKES]-(c:Person)-[:KNOWS]->(a) RETURN count(*) AS n",
      "MATCH (a:Person {name: 'p1'})-[:KNOWS]->(b:Person)-[:KNOWS]->(a) RETURN b.name AS b",
      "MATCH (a:Person)-[:KNOWS]->(a) RETURN a.name AS a",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)-[:KNOWS]->(e:Person)"
      "-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person), (b)-[:LIKES]->(d) "
      "RETURN count(*) AS n",
      "MATCH (a:Person {name: 'p2'})-[:KNOWS*1..3]->(b) RETURN b.name AS b",
      "MATCH (a:Person {name: 'p2'})-[r:KNOWS*0..2]->(b) RETURN b.name AS b, r.w AS w",
      "MATCH (a:Person {name: 'p2'})-[:KNOWS*2..2]-(b) RETURN b.name AS b",
      "MATCH p = (a:Person {name: 'p2'})-[r:KNOWS]->(b)-[s:KNOWS]->(c) RETURN p",
      "MATCH (a:Person {name: 'p1'}), (b:Person) MATCH p = shortestPath((a)-[:KNOWS*1..3]->(b)) RETURN p",
      "MATCH (a:Person {name: 'p0'}), (b:Person) MATCH p = allShortestPaths((a)-[:KNOWS*1..3]-(b)) RETURN p",
      "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(b)-[:LIKES]->(c) RETURN a.name AS a, c.name AS c",
      "MATCH (a:Person) WHERE (a)-[:LIKES]->() RETURN a.name AS a",
      "MATCH (a:Person) WHERE NOT (a)-[:LIKES]->() RETURN a.name AS a",
      "MATCH (a:Person) RETURN a.name AS a, [(a)-[:LIKES]->(b) | b.name] AS liked",
      "MATCH (a:Person), (c:City) RETURN a.name AS a, c.name AS c",
      "MATCH (a:Person)-[:LIVES_IN]->(c:City), (b:Person)-[:LIVES_IN]->(c) WHERE a.name < b.name "
      "RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person) RETURN a.name AS n ORDER BY a.age DESC, a.name SKIP 3 LIMIT 5",
      "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.name AS n ORDER BY n LIMIT 7",
      "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a LIMIT 4",
      "MATCH (a:Person)-[:KNOWS]->(b) RETURN DISTINCT b.name AS b",
      "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(*) AS k WHERE k > 1 RETURN b.name AS b, k",
      "MATCH (a:Person) WITH a ORDER BY a.name LIMIT 3 MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
      "UNWIND [1, 2, 2] AS x RETURN x",
      "UNWIND [1, 2] AS x MATCH (a:Person {name: 'p' + toString(x)})-[:KNOWS]->(b) RETURN x, b.name AS b",
      "MATCH (a:Person) WITH a.age AS age, collect(a.name) AS names RETURN age, size(names) AS n",
      "MATCH (a:Person {name: 'p1'}) RETURN a.name AS n UNION MATCH (a:Person {name: 'p1'}) RETURN a.name AS n",
      "MATCH (a:Person {name: 'p1'}) RETURN a.name AS n UNION ALL MATCH (a:Person {name: 'p1'}) RETURN a.name AS n",
      "MATCH ()-[r:KNOWS]->() RETURN count(r) AS n",
      "MATCH ()-[r:KNOWS|KNOWS]->() RETURN count(r) AS n",
      "MATCH (a:Person)-[:KNOWS|KNOWS]->(b) RETURN a.name AS a, b.name AS b",
      "MATCH (a:Person)-[:KNOWS|KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS|KNOWS]->(a) RETURN count(*) AS n",
      "MATCH (a:Person) WHERE a.name = $name RETURN a.age AS age",
      "UNWIND 5 AS x RETURN x",
      "MATCH (a:Person) RETURN sum(a.age) AS s, avg(a.age) AS m, min(a.name) AS lo, max(a.name) AS hi",
  };
  return queries;
}

TEST_F(FactorFixture, AgreesWithRowExecutorInMemtableFlushedAndReopened) {
  // Bound for each query of the table, though only the one with $name uses it.
  const Params params{{"name", RuntimeValue::string("p3")}};
  // The stages build on each other: the memtable first, then the same data after a flush, then the
  // flushed data read by a new session. They cannot be reordered.
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    for (const std::string& q : differential_queries()) {
      SCOPED_TRACE(std::to_string(stage) + ": " + q);
      std::vector<std::string> rows = agree(q, params);
      // Two executors failing alike would prove little.
      if (q.rfind("UNWIND 5", 0) != 0 && !rows.empty()) {
        // Looking at the first row is enough, because a failed run consists of exactly one entry.
        // The query starting with "UNWIND 5" is exempt: it is in the table for its error, and it
        // is recognised by that prefix. A query may also rightly find nothing.
        EXPECT_EQ(rows[0].rfind("error", 0), std::string::npos) << rows[0];
      }
    }
  }
}

TEST_F(FactorFixture, TheTablesQueriesFindRows) {
  // The comparison above means little over empty results.
  EXPECT_EQ(agree("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
                  "RETURN count(*) AS n")
                .at(0)
                .find("Integer(0)"),
            std::string::npos);
  // Counting rows is not enough for the cycle query in general, but here a row can only come from
  // a closed walk of three edges, and the self loop on person 3 guarantees one.
  EXPECT_GT(agree("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
                  "RETURN a.name AS a, b.name AS b")
                .size(),
            0u);
  auto plan = plan_of("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN a", true, true);
  ASSERT_TRUE(plan);
  // Shows that the switch takes effect for a cycle. Without this operator in the plan, the
  // multiway half of agree() would only repeat the run before it.
  EXPECT_NE(plan_to_text(*plan).find("MultiwayJoin"), std::string::npos) << plan_to_text(*plan);
}

// The multiway join of the plan of `text` (in the first operator holding
// one), for a test to change.
MultiwayJoin* join_in(LogicalPlan& plan) {
  // Searches depth first, the operator itself before its children. The result points into the
  // plan, so it is valid only as long as the plan is neither moved nor destroyed.
  if (MultiwayJoin* join = plan.as<MultiwayJoin>()) return join;
  for (const LogicalPlan* child : plan.children()) {
    // The children are handed out as const, but they belong to the plan the caller passed as
    // changeable, so casting that away is allowed.
    if (MultiwayJoin* join = join_in(*const_cast<LogicalPlan*>(child))) return join;
  }
  return nullptr;
}

// Joins the planner does not make (its variables after the first carry
// labels and no predicates): partners of no label, and predicates on
// partners with and without a label, against the row executor's rows of
// the same pattern, bound and counted, over the memtable, a second file
// that writes edges again and deletes edges and nodes, edges in the
// memtable over the files, and after reopening.
TEST_F(FactorFixture, MultiwayJoinsWithUnlabelledAndFilteredPartnersAgreeWithTheRowExecutor) {
  // One join the planner would not produce by itself. The pattern gets a MultiwayJoin out of the
  // planner, the change edits it, and the reference is a query that means the same as the edited
  // join.
  struct Case {
    const char* pattern;  // planned with labelled b and c
    const char* reference;  // the same pattern for the row executor
    std::function<void(MultiwayJoin&)> change;
  };
  // Finds a variable by name, so the cases do not depend on the order the planner gave the
  // variables. The reference leads into the join, and edits through it take effect there.
  const auto var = [](MultiwayJoin& j, const std::string& name) -> MultiwayVar& {
    for (MultiwayVar& v : j.vars) {
      if (v.name == name) return v;
    }
    ADD_FAILURE() << "no variable " << name;
    // Reached after the failure is recorded, just to have something to return; it needs a join
    // with at least one variable.
    return j.vars[0];
  };
  const std::vector<Case> cases = {
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c)",
       "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c), (a)-[:KNOWS]->(c)",
       [&](MultiwayJoin& j) {
         // The labels are taken off after planning, because the pattern needs them to be planned
         // as a multiway join. The reference leaves them out from the start.
         var(j, "b").label.reset();
         var(j, "c").label.reset();
       }},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIKES|KNOWS]->(c:Person), (c)-[:KNOWS]->(a)",
       "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIKES|KNOWS]->(c:Person), (c)-[:KNOWS]->(a) WHERE c.age > 22",
       [&](MultiwayJoin& j) { var(j, "c").predicates = {PropertyPredicate::gt("age", StatScalar::int64(22))}; }},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:LIKES]->(c)",
       "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c:Person), (a)-[:LIKES]->(c) WHERE b.age IS NULL",
       [&](MultiwayJoin& j) {
         var(j, "b").label.reset();
         // Among the people, this keeps those without an age: 0, 5, 10, 15 and 20. The label goes
         // as well, since the reference puts none on b.
         var(j, "b").predicates = {PropertyPredicate::is_null("age")};
       }},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a)",
       "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE b.age < 24",
       [&](MultiwayJoin& j) {
         var(j, "b").label.reset();
         var(j, "c").label.reset();
         // A person without an age must drop out here, since in the reference null < 24 is not
         // true and the row is filtered away.
         var(j, "b").predicates = {PropertyPredicate::lt("age", StatScalar::int64(24))};
       }},
  };
  // Reads a profile counter. An entry may not exist until it is first counted, and that reads as
  // zero.
  const auto counted = [] {
    auto e = profile::lookup("walker::MultiwayJoin.counted");
    return e ? e->count : uint64_t{0};
  };
  for (int stage = 0; stage < 4; ++stage) {
    if (stage == 1) {
      // A second file: edges written again, new edges, deleted edges and
      // a deleted node that edges still lead to.
      flush();
      // Writes eight edges with weight 50. For i = 3 the end is 21, and for i = 0 and i = 12 the
      // edge is a self loop. Where the first file already has the pair, the new version must
      // replace it rather than add a second edge.
      for (uint32_t i = 0; i < kPeople; i += 3) edge("KNOWS", i, (i * 7) % kPeople, 50);
      edge("KNOWS", 2, 2, std::nullopt);
      // Takes away the self loop from SetUp. The loop written on person 2 one step earlier takes
      // over its role.
      testing::expect_ok(session->tombstone_edge("KNOWS", nid(3), nid(3)));
      for (uint32_t i = 1; i < kPeople; i += 4) {
        // The pairs are computed rather than looked up: 1 to 5, 5 to 1, 9 to 21, 13 to 17, 17 to
        // 13 and 21 to 9. A pair may never have been an edge, and deleting it has to succeed as
        // well.
        testing::expect_ok(session->tombstone_edge("KNOWS", nid(i), nid((i * 5) % kPeople)));
      }
      // The node goes but its edges are left alone, so a join that trusts the edge lists without
      // checking the ends would return too much.
      testing::expect_ok(session->tombstone_node("Person", nid(6)));
      testing::expect_ok(session->commit_batch());
      flush();
    }
    if (stage == 2) {
      // Edges of one type in the memtable over the files.
      for (uint32_t i = 0; i < kPeople; i += 2) edge("KNOWS", (i * 11) % kPeople, i, 60);
      // For i = 0 the loop above writes the edge from 0 to 0 again, and this deletes it in the
      // same batch. The later of the two has to win, over the copy in the files too.
      testing::expect_ok(session->tombstone_edge("KNOWS", nid(0), nid(0)));
      testing::expect_ok(session->commit_batch());
    }
    if (stage == 3) reopen();
    for (const Case& c : cases) {
      for (const bool count : {true, false}) {
        // The bound form returns c as a whole node, so its label and properties are compared and
        // not just its name.
        const char* ret = count ? " RETURN count(*) AS n" : " RETURN a.name AS a, b.name AS b, c AS c";
        const std::string query = std::string(c.pattern) + ret;
        SCOPED_TRACE(std::to_string(stage) + ": " + query);
        auto reference = plan_of(std::string(c.reference) + ret, false, false);
        auto plan = plan_of(query, true, true);
        ASSERT_TRUE(reference && plan);
        // Points into the plan, so the edit below changes what run_factor executes. The optimiser
        // does not see the plan again and cannot undo it.
        MultiwayJoin* join = join_in(*plan);
        ASSERT_NE(join, nullptr) << plan_to_text(*plan);
        c.change(*join);
        std::vector<std::string> want = run_rows(*reference).rows, got = run_factor(*plan).rows;
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << plan_to_text(*plan);
        // Two runs failing or finding nothing alike would prove little.
        EXPECT_NE(want.at(0).find(count ? "n=Integer(" : "a="), std::string::npos) << want.at(0);
        if (count) {
          // The counted form returns one row even when nothing matches, so an empty pattern shows
          // up as a zero and has to be ruled out separately.
          EXPECT_EQ(want.at(0).find("n=Integer(0)"), std::string::npos);
        }
      }
    }
  }
  // Four cases over four stages make 16 counting runs, and each must be answered by the join's
  // counting path rather than by building rows and counting them.
  EXPECT_GE(counted(), 16u);
}

TEST_F(FactorFixture, WalkCountsAgreeOverManyNodesWithDeletedAndMissingEnds) {
  // Enough nodes that reached ends are read by label scans rather than one
  // lookup each; some ends were deleted, some never existed, and one edge
  // is deleted again.
  std::mt19937 rng(11);
  // The new nodes take numbers 1000 to 1899. Ends drawn from 5000 to 5049 have no node.
  constexpr uint32_t kMore = 900;
  for (uint32_t i = 0; i < kMore; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str("q" + std::to_string(i)));
    // A quarter of the nodes have no age, so count(c.age) and count(*) come out different.
    if (i % 4 != 0) r.properties.emplace("age", PropertyValue::i64(static_cast<int64_t>(i % 50)));
    testing::expect_ok(session->upsert_node(i % 7 == 0 ? "City" : "Person", nid(1000 + i), r));
  }
  for (uint32_t e = 0; e < 6 * kMore; ++e) {
    const uint32_t a = 1000 + static_cast<uint32_t>(rng() % kMore);
    // One end in ten has no node. For the others, the product of two draws divided by 900 favours
    // low numbers, so some nodes are reached far more often: 450 and 450 give 225, and the largest
    // draws, 899 and 899, give 898, still in range. The product is the same whichever draw is made
    // first.
    const uint32_t b = rng() % 10 == 0 ? 5000 + static_cast<uint32_t>(rng() % 50)
                                       : 1000 + static_cast<uint32_t>((rng() % kMore) * (rng() % kMore) / kMore);
    edge(rng() % 4 == 0 ? "LIKES" : "KNOWS", a, b, std::nullopt);
  }
  testing::expect_ok(session->commit_batch());
  // Deletes 70 nodes in a commit of their own, after their edges were committed. The edges stay,
  // so walks still arrive at these numbers.
  for (uint32_t i = 0; i < kMore; i += 13) testing::expect_ok(session->tombstone_node("Person", nid(1000 + i)));
  testing::expect_ok(session->commit_batch());
  const std::vector<std::string> queries = {
      "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
      "MATCH (a)-[:KNOWS|LIKES]->(b)<-[:KNOWS]-(c), (a)-[:LIKES]->(c) RETURN count(*) AS n",
      "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WITH a, count(*) AS paths, sum(c.age) AS ages "
      "RETURN count(a) AS sources, max(paths) AS widest, sum(ages) AS total",
      "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:LIKES]->(c:Person) RETURN a.name AS a, count(c.age) AS k, sum(b.age) AS s",
  };
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    for (const std::string& q : queries) {
      SCOPED_TRACE(std::to_string(stage) + ": " + q);
      std::vector<std::string> rows = agree(q);
      ASSERT_FALSE(rows.empty());
      // The aggregate queries return a row whatever they find, so a check for emptiness would not
      // notice a failure; the prefix check does.
      EXPECT_EQ(rows[0].rfind("error", 0), std::string::npos) << rows[0];
    }
  }
}

TEST_F(FactorFixture, WalksFromAFewNodesAgreeAndReadOnlyTheListsTheyReach) {
  // A hub with a long list: ends of two labels, ends that are no node, and
  // edges deleted before the flush (tombstones in the adjacency image).
  NodeWriteRecord hub;
  hub.properties.emplace("name", PropertyValue::str("hub"));
  testing::expect_ok(session->upsert_node("Person", nid(2000), hub));
  // The hub's ends are numbers 3000 to 3299. Thirty of them, those with i % 10 equal to 9, are
  // given edges but no node.
  constexpr uint32_t kEnds = 300;
  for (uint32_t i = 0; i < kEnds; ++i) {
    if (i % 10 != 9) {
      NodeWriteRecord r;
      if (i % 3 != 0) r.properties.emplace("age", PropertyValue::i64(static_cast<int64_t>(i % 40)));
      testing::expect_ok(session->upsert_node(i % 4 == 0 ? "City" : "Person", nid(3000 + i), r));
    }
    edge("KNOWS", 2000, 3000 + i, std::nullopt);
    // Leads each end back to one of the 24 people, so that walks of two steps find something. Ends
    // without a node have such an edge too, and a walk through them must be treated alike by both
    // executors.
    edge("KNOWS", 3000 + i, i % kPeople, std::nullopt);
  }
  testing::expect_ok(session->commit_batch());
  // Deletes 43 of the 300 edges. The earlier commit makes these tombstones newer than the edges
  // they cover.
  for (uint32_t i = 0; i < kEnds; i += 7) testing::expect_ok(session->tombstone_edge("KNOWS", nid(2000), nid(3000 + i)));
  testing::expect_ok(session->commit_batch());
  const Params params{{"name", RuntimeValue::string("hub")}};
  struct Case {
    std::string query;
    // Also the prediction for the profile counter: with true, a query must be answered without
    // loading the whole partner index.
    bool one_list;  // reads one partner list of KNOWS
  };
  const std::vector<Case> cases = {
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) RETURN count(b) AS n", true},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b) RETURN count(*) AS n, count(b) AS m", true},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b:City) RETURN count(b) AS n, sum(b.age) AS s", true},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) RETURN sum(b) AS n", true},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(c) AS n", false},
      {"MATCH (a:Person {name: $name})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n, sum(c.age) AS s", false},
      {"MATCH (a:Person) WHERE a.age > 21 MATCH (a)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) RETURN count(*) AS n",
       false},
  };
  // Counts how often an index was built from the whole edge image.
  const auto whole = [] {
    auto e = profile::lookup("walker::PartnerIndex.whole");
    return e ? e->count : uint64_t{0};
  };
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(stage) + ": " + c.query);
      const uint64_t before = whole();
      const std::vector<std::string> rows = agree(c.query, params);
      // No check for an error here: one query sums nodes instead of numbers, and what matters is
      // that both executors say the same about it.
      ASSERT_FALSE(rows.empty());
      // From flushed edges one list is read alone, not the image whole.
      if (stage > 0 && c.one_list) {
        // The counter has to stand still over all three runs that agree() makes, so the row
        // executor's run is covered as well.
        EXPECT_EQ(whole(), before);
      } else if (stage > 0) {
        // Walks of more than one step start from many nodes in the second step, and there the
        // whole image is expected to be read. In the memtable stage neither expectation applies.
        EXPECT_GT(whole(), before);
      }
    }
  }
}

TEST_F(FactorFixture, FewPartnersOfALargeLabelAgreeAndAreFoundInTheirPages) {
  // Members over more node_id pages of one row group than a source has
  // partners; each source has a few partners, some deleted before the flush
  // (tombstones in the file), one deleted after it (a tombstone in the
  // memtable over a live row), and an edge to an id that is no node.
  constexpr uint32_t kMembers = 20000;
  // The sources are the first eight members, 10000 to 10007, so they carry the same label as their
  // partners.
  constexpr uint32_t kSources = 8;
  for (uint32_t i = 0; i < kMembers; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str("m" + std::to_string(i)));
    testing::expect_ok(session->upsert_node("Member", nid(10000 + i), r));
  }
  std::vector<std::vector<uint32_t>> partners(kSources);
  for (uint32_t s = 0; s < kSources; ++s) {
    // Spreads five partners over the members. Source 0 gets 1, 998, 1995, 2992 and 3989; source 1
    // gets 614, 1611, 2608, 3605 and 4602.
    for (uint32_t k = 0; k < 5; ++k) partners[s].push_back((s * 613 + k * 997 + 1) % kMembers);
    // The weight repeats the partner's number, which is also in its name, so a row that pairs an
    // edge with the wrong partner can be seen: m1995 belongs with 1995.
    for (uint32_t j : partners[s]) edge("KNOWS", 10000 + s, 10000 + j, static_cast<int64_t>(j));
    edge("KNOWS", 10000 + s, 90000 + s, std::nullopt);
  }
  testing::expect_ok(session->commit_batch());
  // No source is deleted.
  const auto deleted_before = [](uint32_t j) { return j % 9 == 8; };
  for (uint32_t i = 0; i < kMembers; ++i) {
    if (deleted_before(i)) testing::expect_ok(session->tombstone_node("Member", nid(10000 + i)));
  }
  testing::expect_ok(session->commit_batch());
  const auto paged = [] {
    auto e = profile::lookup("Snapshot::nodes_present.paged");
    return e ? e->count : uint64_t{0};
  };
  // This is number 2608, a partner of source 1 alone and not among those deleted earlier. Source 1
  // therefore has five live partners up to stage 2 and four in stage 3.
  const uint32_t late = partners[1][2];
  for (int stage = 0; stage < 4; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    // Follows the reopening without a flush, so that the live row stays in the file and the
    // tombstone in the memtable.
    if (stage == 3) {
      testing::expect_ok(session->tombstone_node("Member", nid(10000 + late)));
      testing::expect_ok(session->commit_batch());
    }
    const uint64_t before = paged();
    for (uint32_t s = 0; s < kSources; ++s) {
      int64_t live = 0;
      // Works out the answer from the test's own lists, so that agreement on a wrong number would
      // also be caught. The edge to the number without a node is not in the lists and must not be
      // counted.
      for (uint32_t j : partners[s]) live += !deleted_before(j) && !(stage == 3 && j == late);
      const Params params{{"id", RuntimeValue::string(nid(10000 + s).to_string())}};
      for (const char* q : {"MATCH (a:Member {_id: $id})-[:KNOWS]->(b:Member) RETURN count(b) AS n",
                            "MATCH (a:Member {_id: $id})-[k:KNOWS]->(b:Member) RETURN b.name AS name, k.w AS w"}) {
        SCOPED_TRACE(std::to_string(stage) + ": " + q);
        const std::vector<std::string> rows = agree(q, params);
        ASSERT_FALSE(rows.empty());
        if (std::string_view(q).find("count") != std::string_view::npos) {
          // Spells out the whole row as row_text() writes it, including the trailing space.
          EXPECT_EQ(rows[0], "n=" + RuntimeValue::integer(live).debug_text() + " ");
        } else {
          EXPECT_EQ(static_cast<int64_t>(rows.size()), live);
        }
      }
    }
    // Once in files, the partners are found in the pages that hold them.
    if (stage > 0) {
      // Taken over all sources and both queries of the stage, so it shows that the paged lookup
      // was used, not that each query used it.
      EXPECT_GT(paged(), before);
    }
  }
}

TEST_F(FactorFixture, TwoHopCountsFromDegreesAgreeWithTheRowExecutor) {
  // Node 2000 is also a City (it starts two walks), node 6000 is no node
  // but has edges both ways, and 2039 only has edges into it.
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < 40; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str("f" + std::to_string(i)));
    testing::expect_ok(session->upsert_node("Person", nid(2000 + i), r));
  }
  // Sources go up to 2038 and ends up to 2039, which keeps 2039 from ever starting a FOLLOWS edge.
  for (uint32_t e = 0; e < 200; ++e) edge("FOLLOWS", 2000 + rng() % 39, 2000 + rng() % 40, std::nullopt);
  for (uint32_t i = 0; i < 8; ++i) {
    // Nodes 2001 to 2008 lead to 6000 by FOLLOWS, and 6000 leads on by LINKS. Whether 6000 is a
    // middle, a start or an end of a walk decides if a query can be answered from degrees.
    edge("FOLLOWS", 2001 + i, 6000, std::nullopt);
    edge("LINKS", 6000, 2010 + i, std::nullopt);
    edge("LINKS", 2001 + i, 2020 + i, std::nullopt);
  }
  // TRUSTS joins Person nodes only, none of them 2000.
  for (uint32_t e = 0; e < 120; ++e) edge("TRUSTS", 2001 + rng() % 38, 2001 + rng() % 38, std::nullopt);
  testing::expect_ok(session->commit_batch());
  struct Case {
    const char* query;
    bool flushed;    // answered from degrees once flushed
    bool with_city;  // and still once 2000 is a City too
    bool some;       // finds walks
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[:LINKS]->(b)-[:FOLLOWS]->(c) RETURN count(*) AS n", false, false, true},  // 6000 starts
      {"MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN count(*) AS n", false, false, true},  // 6000 is reached
      {"MATCH (a)-[:FOLLOWS]->(b)-[:LINKS]->(c) RETURN count(*) AS n, count(*) AS m", true, false, true},
      {"MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LINKS]->(c:Person) RETURN count(*) AS n", true, true, true},
      {"MATCH (a)<-[:LINKS]-(b)<-[:FOLLOWS]-(c) RETURN count(*) AS n", true, true, true},
      {"MATCH (a:Person)-[:LINKS]->(b)<-[:LINKS]-(c) RETURN count(*) AS n", false, false, true},
      {"MATCH (a)-[:FOLLOWS]->(b:City)-[:LINKS]->(c) RETURN count(*) AS n", true, false, false},
      // One edge type both steps: the middle nodes are started nodes too.
      {"MATCH (a)-[:TRUSTS]->(b)-[:TRUSTS]->(c) RETURN count(*) AS n", true, true, true},
      {"MATCH (a:Person)-[:TRUSTS]->(b:Person)-[:TRUSTS]->(c:Person) RETURN count(*) AS n", true, true, true},
      {"MATCH (a:Person)-[:TRUSTS]->(b)-[:TRUSTS]->(c:Person) RETURN count(*) AS n", true, true, true},
      {"MATCH (a)<-[:TRUSTS]-(b)<-[:TRUSTS]-(c) RETURN count(*) AS n", true, true, true},
  };
  // Counts the queries that were answered from degrees alone, without walking.
  const auto answered = [] {
    auto e = profile::lookup("walker::count_two_hops.answered");
    return e ? e->count : uint64_t{0};
  };
  for (int stage = 0; stage < 4; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    // Writes 2000 a second time under another label, with no properties, and flushes so that the
    // files hold both.
    if (stage == 3) {
      NodeWriteRecord r;
      testing::expect_ok(session->upsert_node("City", nid(2000), r));
      testing::expect_ok(session->commit_batch());
      flush();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(stage) + ": " + c.query);
      const uint64_t before = answered();
      std::vector<std::string> rows = agree(c.query);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0].rfind("error", 0), std::string::npos) << rows[0];
      // The query with a City in the middle finds nothing at any stage: before the last one no
      // City has FOLLOWS edges, and 2000, which becomes one, starts no LINKS edge.
      if (c.some) {
        EXPECT_EQ(rows[0].find("Integer(0)"), std::string::npos) << rows[0];
      }
      // False in stage 0, where the edges are still in the memtable. Stages 1 and 2 follow the
      // first flag and stage 3 the second.
      const bool by_degrees = (stage == 1 || stage == 2) ? c.flushed : stage == 3 && c.with_city;
      if (by_degrees) {
        EXPECT_GE(answered() - before, 1u);
      } else {
        // An exact zero: where the degrees would count wrongly, the shortcut has to decline in
        // each of the runs.
        EXPECT_EQ(answered() - before, 0u);
      }
    }
  }
}

TEST_F(FactorFixture, WalkSumsNearTheIntegerRangeAgreeWithTheRowExecutor) {
  // Ages so large that a sum over walks leaves 64 bits (an error) or comes
  // close to it: both executors must answer alike.
  for (const int64_t age : {std::numeric_limits<int64_t>::max() - 5, int64_t{1} << 61}) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str("big"));
    r.properties.emplace("age", PropertyValue::i64(age));
    // The second round writes the same node again with the smaller age, and the edges to it again
    // as well.
    testing::expect_ok(session->upsert_node("Person", nid(700), r));
    for (uint32_t i = 0; i < 6; ++i) edge("KNOWS", i, 700, std::nullopt);
    testing::expect_ok(session->commit_batch());
    for (const char* q : {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN sum(c.age) AS s, count(*) AS n",
                          "MATCH (a)-[:KNOWS]->(b) WITH a, sum(b.age) AS s RETURN a.name AS a, s"}) {
      SCOPED_TRACE(std::to_string(age) + ": " + q);
      const std::vector<std::string> rows = agree(q);
      ASSERT_FALSE(rows.empty());
      // Only the larger age has a known outcome for the walk sum. For 2^61 it depends on how many
      // walks reach the node, so agreement is all that is asked.
      if (age > (int64_t{1} << 61) && std::string(q).find("count") != std::string::npos) {
        EXPECT_NE(rows[0].find("overflow"), std::string::npos) << rows[0];
      }
    }
  }
}

TEST_F(FactorFixture, AggregatesOverWalkGroupsAgreeWithTheRowExecutor) {
  // Items with integer, float, text and missing scores; LINK edges with a
  // self loop, a pair also joined by LIKES, an edge to an id that is no
  // node; a float score reached only over LINKF edges, a text score only
  // over BAD edges, and a score of 3 * 2^60 only over BIG edges (three
  // groups reach it once each, so their sum leaves 64 bits).
  const std::vector<std::optional<PropertyValue>> scores = {
      PropertyValue::i64(3), PropertyValue::i64(-7), std::nullopt, PropertyValue::i64(40),
      PropertyValue::i64(int64_t{3} << 60), PropertyValue::f64(2.5), std::nullopt, PropertyValue::str("x")};
  for (uint32_t i = 0; i < scores.size(); ++i) {
    NodeWriteRecord r;
    r.properties.emplace("name", PropertyValue::str("i" + std::to_string(i)));
    // Items 202 and 206 are written without the property rather than with a null.
    if (scores[i]) r.properties.emplace("score", *scores[i]);
    testing::expect_ok(session->upsert_node("Item", nid(200 + i), r));
  }
  // Numbers 0 and 1 are people from the base graph, and 600 has no node. From 202 the two-step
  // walks are 202, 200, 201 and 202, 200, 203, so its group has k = 2 and s = -7 + 40 = 33.
  for (const auto& [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{
           {200, 201}, {200, 203}, {201, 203}, {201, 202}, {202, 200}, {203, 203}, {203, 0}, {0, 201}, {1, 203},
           {201, 600}, {600, 202}}) {
    edge("LINK", a, b, std::nullopt);
  }
  // The walks that end at 204 start at 204, 200 and 202, one each. A single score of 3 * 2^60 fits
  // and so does each group's sum, but the three together are 9 * 2^60, above the limit of 8 *
  // 2^60.
  for (const auto& [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{204, 204}, {200, 204}, {202, 200}}) {
    edge("BIG", a, b, std::nullopt);
  }
  // Lies beside the LINK edge of the same pair, so a step over LINK|LIKES goes from 200 to 201
  // twice.
  edge("LIKES", 200, 201, std::nullopt);
  edge("LINKF", 201, 205, std::nullopt);
  edge("BAD", 203, 207, std::nullopt);
  testing::expect_ok(session->commit_batch());
  struct Case {
    const char* query;
    // Where it is false, the factorised executor has to notice that the shortcut does not fit and
    // still give the right rows, or the right error.
    bool folded;  // the outer aggregate is folded from the walk groups
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WITH a, count(*) AS paths, sum(c.age) AS ages "
       "RETURN count(a) AS sources, max(paths) AS widest, sum(ages) AS total", true},
      {"MATCH (a)-[:KNOWS|LIKES]->(b)-[:KNOWS]->(c) WITH a, sum(c.age) AS ages, count(c.age) AS n "
       "RETURN min(ages) AS lo, count(ages) AS k, sum(n) AS t, count(*) AS g", true},
      {"MATCH (a)-[:LINK]->(b)-[:LINK]->(c) WITH a, count(*) AS k, sum(c.score) AS s "
       "RETURN sum(s) AS total, max(s) AS hi, min(k) AS lo, count(s) AS n", true},
      {"MATCH (a:Item)-[:LINK|LIKES]->(b)<-[:LINK]-(c) WITH a AS x, count(c) AS k RETURN sum(k) AS t, max(k) AS m",
       true},
      {"MATCH (a)-[:LINK]->(b)-[:LINK]->(c)-[:LINK]->(d) WITH a, sum(d.score) AS s RETURN sum(s) AS t", true},
      {"MATCH (a)-[:NONE]->(b)-[:NONE]->(c) WITH a, count(*) AS k RETURN count(a) AS n, sum(k) AS s, max(k) AS m",
       true},
      // Floats, texts and sums of many large scores need the general path.
      {"MATCH (a)-[:LINK]->(b)-[:LINK|LINKF]->(c) WITH a, sum(c.score) AS s RETURN sum(s) AS t, count(*) AS n",
       false},
      {"MATCH (a)-[:LINK]->(b)-[:BAD]->(c) WITH a, sum(c.score) AS s RETURN sum(s) AS t", false},
      {"MATCH (a)-[:BIG]->(b)-[:BIG]->(c) WITH a, sum(c.score) AS s RETURN sum(s) AS t", false},
      {"MATCH (a)-[:LINK]->(b)-[:LINK]->(c) WITH b, sum(c.score) AS s RETURN count(b) AS n, sum(s) AS t", false},
      {"MATCH (a)-[:LINK]->(b)-[:LINK]->(c) WITH a, sum(c.score) AS s RETURN sum(a.score) AS t", false},
      // Grouped by a node, with the node's value in the rows.
      {"MATCH (a)-[:LINK]->(b)-[:LINK]->(c) RETURN a, count(*) AS k, sum(c.score) AS s", false},
      {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WITH a, count(*) AS k RETURN a.name AS n, a.age AS g, k",
       false},
  };
  const auto folded = [] {
    auto e = profile::lookup("walker::aggregate_walks.folded");
    return e ? e->count : uint64_t{0};
  };
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) flush();
    if (stage == 2) reopen();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(stage) + ": " + c.query);
      const uint64_t before = folded();
      const std::vector<std::string> rows = agree(c.query);
      ASSERT_FALSE(rows.empty());
      // Both factorised runs (with and without the multiway join) fold.
      EXPECT_EQ(folded() - before, c.folded ? 2u : 0u);
    }
  }
}

// ---- the faults ---------------------------------------------------------------

TEST_F(FactorFixture, EdgeTypeCountRunsInTheFactorisedExecutor) {
  auto plan = plan_of("MATCH ()-[r:KNOWS]->() RETURN count(r) AS n", true, true);
  ASSERT_TRUE(plan);
  // Without this operator in the plan the rest would test an ordinary expansion and prove nothing
  // about the count.
  ASSERT_NE(plan_to_text(*plan).find("EdgeTypeCount"), std::string::npos);
  Outcome got = run_factor(*plan);
  // Both executors get the very same plan here, unlike in agree(), which plans once for each of
  // them.
  Outcome want = run_rows(*plan);
  EXPECT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].find("error"), std::string::npos);
}

TEST_F(FactorFixture, NameBoundOnBothSidesOfACrossProductTakesTheRightValue) {
  // A plan that yields one row, with x bound to v.
  auto project = [](int64_t v) {
    Expr e(expr::Literal{Literal::integer(v)}, Span{});
    return LogicalPlan(Project{false, true, PlanBox(LogicalPlan(Empty{})), {NamedExpr{e, "x"}}});
  };
  LogicalPlan cross = CrossProduct{PlanBox(project(1)), PlanBox(project(2))};
  Outcome rows = run_rows(cross);
  Outcome factor = run_factor(cross);
  EXPECT_EQ(rows.rows, factor.rows);
  // The left side has x = 1 and the right side x = 2. Checking the text, and not just agreement,
  // fixes which of them is kept.
  EXPECT_EQ(rows.rows, std::vector<std::string>{"x=Integer(2) "});
}

TEST_F(FactorFixture, BudgetsBoundTheFactorisedExecutorLikeTheRowExecutor) {
  auto plan = plan_of("MATCH (a:Person)-[:KNOWS*1..6]-(b) RETURN count(DISTINCT b.name) AS n", true, false);
  ASSERT_TRUE(plan);
  Snapshot snap = session->snapshot();
  VariableSet referenced;
  referenced_variables(*plan, referenced);
  const Params params;
  // The budget of 4096 bytes is far too small for the walks of up to six steps that the query asks
  // for, since count(DISTINCT b.name) needs the ends as rows.
  walker::RunContext rc{snap, params, nullptr, referenced, 4096};
  auto rows = walker::execute_operator(*plan, rc);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().to_string(), "runtime: Expand would hold more than 4096 bytes of rows");
  EXPECT_EQ(run_factor(*plan, {}, 4096).rows,
            std::vector<std::string>{"error: runtime: Expand would hold more than 4096 bytes of rows"});
  // A count of the walks makes none of their rows: the row executor answers
  // it within the budget.
  auto counted = plan_of("MATCH (a:Person)-[:KNOWS*1..6]-(b) RETURN count(*) AS n", true, false);
  ASSERT_TRUE(counted);
  walker::RunContext unlimited{snap, params, nullptr, referenced, walker::kMaxOperatorBytes};
  auto bounded = walker::execute_operator(*counted, rc);
  auto whole = walker::execute_operator(*counted, unlimited);
  ASSERT_TRUE(bounded.ok());
  ASSERT_TRUE(whole.ok());
  // Staying within the budget must not change the answer, so the bounded count is held against an
  // unbounded one.
  EXPECT_EQ(bounded.value(), whole.value());
  // The factor count is bounded too.
  EXPECT_EQ(run_factor(*plan, {}, walker::kMaxOperatorBytes, 1000).rows,
            std::vector<std::string>{"error: runtime: Expand would hold more than 1000 factors"});
  // A cross product is estimated before it is built.
  auto cross = plan_of("MATCH (a:Person), (b:Person), (c:Person) RETURN count(*) AS n", true, false);
  ASSERT_TRUE(cross);
  // The full product has 24 * 24 * 24 = 13824 rows, which do not fit into 20000 bytes.
  EXPECT_EQ(run_factor(*cross, {}, 20000).rows,
            std::vector<std::string>{"error: runtime: CrossProduct would hold more than 20000 bytes of rows"});
}

TEST_F(FactorFixture, PathsAndShortestPathsGoThroughTheRowExpansion) {
  for (const char* q : {
           "MATCH p = (a:Person {name: 'p2'})-[r:KNOWS]->(b)<-[s:KNOWS]-(c) RETURN p",
           "MATCH (a:Person {name: 'p1'}), (b:Person) MATCH p = shortestPath((a)-[:KNOWS*1..4]->(b)) "
           "RETURN b.name AS b, length(p) AS n",
           "MATCH (a:Person {name: 'p1'}), (b:Person) MATCH p = allShortestPaths((a)-[:KNOWS*1..4]->(b)) "
           "RETURN p",
       }) {
    std::vector<std::string> rows = agree(q);
    EXPECT_FALSE(rows.empty()) << q;
  }
  // One shortest path per pair, not every walk within the bounds.
  std::vector<std::string> pairs = agree(
      "MATCH (a:Person {name: 'p1'}), (b:Person) MATCH p = shortestPath((a)-[:KNOWS*1..4]->(b)) "
      "RETURN DISTINCT b.name AS b");
  // Names are unique among people, so the distinct names count the reachable ends, and one path
  // for each is expected.
  EXPECT_EQ(agree("MATCH (a:Person {name: 'p1'}), (b:Person) MATCH p = shortestPath((a)-[:KNOWS*1..4]->(b)) "
                  "RETURN p")
                .size(),
            pairs.size());
  // The walks repeat an end once for each way of getting there, so a search that returned every
  // walk would not come out smaller.
  EXPECT_LT(pairs.size(), agree("MATCH (a:Person {name: 'p1'})-[:KNOWS*1..4]->(b:Person) RETURN b").size());
}

TEST_F(FactorFixture, RepeatedEdgeTypesMatchOnce) {
  EXPECT_EQ(agree("MATCH (a:Person)-[:KNOWS|KNOWS]->(b) RETURN a.name AS a, b.name AS b").size(),
            agree("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b").size());
  // A hand-built join whose relation lists a type twice counts each edge once.
  MultiwayJoin join;
  // The executor refuses a join without this flag, so each hand-built join sets it.
  join.factorize_required = true;
  join.vars = {MultiwayVar{"a", "Person", {}}, MultiwayVar{"b", "Person", {}}};
  // The two numbers are positions in vars. The relations ask for a KNOWS edge from a to b and
  // another one back.
  join.relations = {MultiwayRelation{{"KNOWS", "KNOWS"}, 0, 1, RelDirection::Outgoing},
                    MultiwayRelation{{"KNOWS"}, 1, 0, RelDirection::Outgoing}};
  // Also positions in vars, one for each variable, in the order they are bound.
  join.ordering = {0, 1};
  MultiwayJoin single = join;
  single.relations[0].edge_types = {"KNOWS"};
  // Compared without sorting, so the order of the rows has to be the same too.
  EXPECT_EQ(run_factor(join).rows, run_factor(single).rows);
  // The self loop on person 3 satisfies both relations with a = b = 3, so there is at least one
  // row.
  EXPECT_FALSE(run_factor(single).rows.empty());
}

TEST_F(FactorFixture, AHugeMultiplicityFailsOnTheBudget) {
  // Forty parallel relations, each matching two edges of every pair that
  // KNOWS and LIKES join: 2^40 rows per pair.
  MultiwayJoin join;
  join.factorize_required = true;
  join.vars = {MultiwayVar{"a", "Person", {}}, MultiwayVar{"b", "Person", {}}};
  // Each relation doubles the multiplicity of a pair, as both edge types join it. The number has
  // to be tracked without writing the rows out, since the budget check must come before they would
  // be built.
  for (int i = 0; i < 40; ++i) {
    join.relations.push_back(MultiwayRelation{{"KNOWS", "LIKES"}, 0, 1, RelDirection::Outgoing});
  }
  // These two limit the pairs to those joined by both types. Each matches a single edge of a pair,
  // so they leave the 2^40 as it is.
  join.relations.push_back(MultiwayRelation{{"LIKES"}, 0, 1, RelDirection::Outgoing});
  join.relations.push_back(MultiwayRelation{{"KNOWS"}, 0, 1, RelDirection::Outgoing});
  join.ordering = {0, 1};
  Outcome got = run_factor(join);
  ASSERT_EQ(got.rows.size(), 1u);
  // The limit is the default budget, 2^31 bytes, which 2^40 rows pass whatever their size.
  EXPECT_EQ(got.rows[0], "error: runtime: MultiwayJoin would hold more than 2147483648 bytes of rows");
}

TEST_F(FactorFixture, MultiwayOrderingIsConnected) {
  // A cycle of c, d and e behind a tail from a through b. The join has to take its variables in an
  // order where each new one has an edge to an earlier one.
  const char* q =
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)-[:KNOWS]->(e:Person)"
      "-[:KNOWS]->(c) RETURN count(*) AS n";
  auto plan = plan_of(q, true, true);
  ASSERT_TRUE(plan);
  const std::string text = plan_to_text(*plan);
  ASSERT_NE(text.find("MultiwayJoin"), std::string::npos) << text;
  Outcome got = run_factor(*plan);
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].find("error"), std::string::npos) << got.rows[0];
  // The checks above show that the join runs; this compares its count with the row executor's.
  agree(q);
}

// Repairs one join step by step, each time leaving one thing for the executor to refuse. The order
// of the steps follows the order of the checks, so moving a step would bring up another message.
TEST_F(FactorFixture, MultiwayJoinRefusals) {
  MultiwayJoin join;
  join.vars = {MultiwayVar{"a", "Person", {}}, MultiwayVar{"b", "Person", {}}};
  // The ordering is already too short here, yet the first message is about the flag, which shows
  // that the flag is checked first.
  join.ordering = {0};
  EXPECT_EQ(run_factor(join).rows,
            std::vector<std::string>{"error: runtime: MultiwayJoin v0 requires factorize_required=true"});
  join.factorize_required = true;
  EXPECT_EQ(run_factor(join).rows,
            std::vector<std::string>{
                "error: runtime: MultiwayJoin: ordering length 1 does not match vars length 2"});
  // The lengths match now, but with no relations at all b has nothing to tie it to a.
  join.ordering = {0, 1};
  EXPECT_EQ(run_factor(join).rows,
            std::vector<std::string>{"error: runtime: MultiwayJoin: variable `b` at level 1 has no edge to a prior "
                                     "variable; planner emitted an unconnected ordering"});
  join.vars[0].label.reset();
  join.relations = {MultiwayRelation{{"KNOWS"}, 0, 1, RelDirection::Outgoing}};
  EXPECT_EQ(run_factor(join).rows,
            std::vector<std::string>{"error: runtime: MultiwayJoin v0: outer variable `a` requires a label"});
  // The label is put back first, or the previous refusal would hide this one.
  join.vars[0].label = "Person";
  join.relations[0].direction = RelDirection::Both;
  EXPECT_EQ(run_factor(join).rows[0].rfind("error: runtime: MultiwayJoin v0: undirected edges", 0), 0u);
  MultiwayJoin none;
  none.factorize_required = true;
  // A join over no variables has one row with no columns, which row_text() renders as an empty
  // string, rather than no rows.
  EXPECT_EQ(run_factor(none).rows, std::vector<std::string>{""});
}

TEST_F(FactorFixture, FactorisedRefusalsAndErrors) {
  auto plan = plan_of("MATCH (a:Person) RETURN a", true, false);
  ASSERT_TRUE(plan);
  // Run on its own, the operator has no enclosing operator to supply the outer row.
  EXPECT_EQ(run_factor(Argument{{"a"}}).rows,
            std::vector<std::string>{"error: runtime: Argument operator requires an outer row from a "
                                     "containing SemiApply / PatternList"});
  EXPECT_EQ(agree("UNWIND 5 AS x RETURN x"),
            std::vector<std::string>{"error: runtime: UNWIND requires a list; got INTEGER"});
}

TEST_F(FactorFixture, ExpansionsFromAnUnboundOrNonNodeSourceAreRefused) {
  const std::string not_a_node = "error: runtime: Expand source `a` is not a Node";
  const std::string unbound = "error: runtime: Expand source `a` is not bound in the input row";
  // The source unbound (an Empty row), then bound to an integer: the
  // factorised executor tells the first apart, the row executor does not.
  struct Case {
    LogicalPlan input;
    std::string factorised;
  };
  std::vector<Case> cases;
  cases.push_back({LogicalPlan(Empty{}), unbound});
  // The projection binds a to the integer 5, so the name exists but its value is no node.
  cases.push_back({LogicalPlan(Project{false, false, LogicalPlan(Empty{}),
                                       {{Expr::literal(Literal::integer(5), {}), "a"}}}),
                   not_a_node});
  for (const Case& c : cases) {
    // An optional expansion has to fail as well; filling in nulls for a bad source would hide the
    // error.
    for (bool optional : {false, true}) {
      // The expansion takes over its input, and each case is used twice, so it is given a copy.
      Expand e{optional, false, c.input.clone(), "a", std::vector<std::string>{"KNOWS"}, RelDirection::Outgoing,
               std::string("r"), "b", std::nullopt, std::nullopt, ShortestMode::None, std::nullopt};
      const LogicalPlan plan(std::move(e));
      EXPECT_EQ(run_rows(plan).rows, std::vector<std::string>{not_a_node});
      EXPECT_EQ(run_factor(plan).rows, std::vector<std::string>{c.factorised});
    }
  }
}

// ---- factorised results ---------------------------------------------------------

Row row_of(std::initializer_list<std::pair<const char*, int64_t>> items) {
  Row r;
  for (const auto& [k, v] : items) r.emplace(k, RuntimeValue::integer(v));
  return r;
}

TEST(FactorisedResult, UnitRowsAndFromRows) {
  // The unit result has one row with no columns, while from_rows() over nothing has no rows at
  // all. The two must not be confused, since the one leaves a cross product unchanged and the
  // other empties it.
  FactorisedResult unit = FactorisedResult::unit();
  EXPECT_EQ(FactorisedResult::rows(unit), std::vector<Row>{Row()});
  EXPECT_TRUE(FactorisedResult::rows(FactorisedResult::from_rows({})).empty());
  std::vector<Row> in = {row_of({{"a", 1}}), row_of({{"b", 2}})};
  FactorisedResult flat = FactorisedResult::from_rows(in);
  EXPECT_EQ(FactorisedResult::rows(flat), in);
  // The leaves are positions in the factor list. Position 0 is the root, so the factors made from
  // the two rows stand at 1 and 2.
  EXPECT_EQ(flat.leaves, (std::vector<uint32_t>{1, 2}));
}

TEST(FactorisedResult, NearestBindingWinsAndRepeatedLeaves) {
  FactorisedResult r = FactorisedResult::unit();
  // The position the next factor will get, here 1, just after the root. It has to be taken before
  // the push.
  const auto parent = static_cast<uint32_t>(r.factors.size());
  r.factors.push_back(Factor{{FactorBinding{shared_name("x"), RuntimeValue::integer(1)}}, 0u});
  r.factors.push_back(Factor{{FactorBinding{shared_name("x"), RuntimeValue::integer(2)}}, parent});
  // Names the second factor twice, which must give two equal rows. Going from leaf 2 up to its
  // parent, x = 2 is met before x = 1 and hides it.
  r.leaves = {2, 2};
  EXPECT_EQ(FactorisedResult::rows(r), (std::vector<Row>{row_of({{"x", 2}}), row_of({{"x", 2}})}));
}

TEST(FactorisedResult, CrossIsLeftMajorAndTheRightSideWins) {
  // Two rows on the left and three on the right make six, the right side running fastest. The
  // third right row binds a itself, so its 9 replaces the 1 and then the 2 from the left.
  FactorisedResult left = FactorisedResult::from_rows({row_of({{"a", 1}}), row_of({{"a", 2}})});
  FactorisedResult right =
      FactorisedResult::from_rows({row_of({{"b", 1}}), row_of({{"b", 2}}), row_of({{"a", 9}, {"b", 3}})});
  std::vector<Row> rows = FactorisedResult::rows(FactorisedResult::cross(std::move(left), std::move(right)));
  EXPECT_EQ(rows, (std::vector<Row>{row_of({{"a", 1}, {"b", 1}}), row_of({{"a", 1}, {"b", 2}}),
                                    row_of({{"a", 9}, {"b", 3}}), row_of({{"a", 2}, {"b", 1}}),
                                    row_of({{"a", 2}, {"b", 2}}), row_of({{"a", 9}, {"b", 3}})}));
  EXPECT_TRUE(FactorisedResult::rows(FactorisedResult::cross(FactorisedResult::from_rows({row_of({{"a", 1}})}),
                                                             FactorisedResult::from_rows({})))
                  .empty());
}

TEST(FactorisedResult, LeafRangesAndSortedLeaves) {
  FactorisedResult r =
      FactorisedResult::from_rows({row_of({{"k", 3}}), row_of({{"k", 0}}), row_of({{"k", 1}})});
  // Starts at the third leaf and asks for ten rows, but one is left. A start at the end or a limit
  // of zero gives none, as the next two lines check.
  EXPECT_EQ(FactorisedResult::leaf_range_rows(r, 2, 10), std::vector<Row>{row_of({{"k", 1}})});
  EXPECT_TRUE(FactorisedResult::leaf_range_rows(r, 3, 10).empty());
  EXPECT_TRUE(FactorisedResult::leaf_range_rows(r, 0, 0).empty());
  // The keys are handed in ready-made and differ from the rows on purpose: leaf 2 has k = 0 in its
  // row but null as its key. The order must follow the key.
  std::vector<SortEntry> entries = {{{RuntimeValue::integer(3)}, 1},
                                    {{RuntimeValue::null()}, 2},
                                    {{RuntimeValue::integer(1)}, 3}};
  Expr e;
  // Sorts downwards: the keys 3, 1 and null put the leaves in the order 1, 3, 2, with null last.
  std::vector<SortKey> keys = {SortKey{e, true}};
  sort_keyed_leaves(entries, keys);
  EXPECT_EQ(entries[0].leaf, 1u);
  EXPECT_EQ(entries[1].leaf, 3u);
  EXPECT_EQ(entries[2].leaf, 2u);
  // Skips one entry and takes one. That is leaf 3, whose row has k = 1.
  std::vector<Row> rows = FactorisedResult::sorted_leaf_rows(std::move(entries), r.factors, 1, 1);
  EXPECT_EQ(rows, std::vector<Row>{row_of({{"k", 1}})});
}

// ---- leapfrog -----------------------------------------------------------------------

TEST(Leapfrog, IntersectSpans) {
  std::vector<NodeId> a, b, c;
  for (uint8_t i = 0; i < 100; ++i) a.push_back(testing::id_of(i));
  for (uint8_t i = 0; i < 100; i += 3) b.push_back(testing::id_of(i));
  for (uint8_t i = 0; i < 100; i += 5) c.push_back(testing::id_of(i));
  std::vector<NodeId> want;
  // Multiples of both 3 and 5, so 0, 15 and so on up to 90, seven ids.
  for (uint8_t i = 0; i < 100; i += 15) want.push_back(testing::id_of(i));
  std::vector<NodeId> empty;
  // The same answers whichever list is longer.
  using Spans = std::vector<std::span<const NodeId>>;
  std::vector<NodeId> out;
  leapfrog::intersect_spans(Spans{c, a, b}, out);
  EXPECT_EQ(out, want);
  // The same output vector is used again without clearing, so this also checks that
  // intersect_spans() replaces what was there. A single list intersects to itself.
  leapfrog::intersect_spans(Spans{b}, out);
  EXPECT_EQ(out, b);
  leapfrog::intersect_spans(Spans{empty, a}, out);
  EXPECT_TRUE(out.empty());
  // The match is the very last element, which a search that stops one short would miss.
  std::vector<NodeId> last{testing::id_of(99)};
  leapfrog::intersect_spans(Spans{a, last}, out);
  EXPECT_EQ(out, last);
}

// Lists of node numbers intersect as sets do, by a merge when their
// lengths are alike and by a gallop when one is much longer.
TEST(Leapfrog, NumberListsIntersectBothWays) {
  std::mt19937 rng(11);
  for (const auto& sizes : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 50}, {1, 1}, {30, 40}, {20, 5000}, {3, 100000}, {700, 800}}) {
    const uint32_t short_size = sizes.first, long_size = sizes.second;
    // Makes a sorted list without duplicates, which is what the intersection works on. Dropping
    // duplicates can leave it a little shorter than the size asked for. Numbers are drawn from a
    // range about three times the longer list, so that the lists share some and miss others.
    const auto list = [&](uint32_t size) {
      std::vector<uint32_t> out;
      for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint32_t>(rng() % (3 * long_size + 10)));
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    };
    const std::vector<uint32_t> a = list(short_size), b = list(long_size);
    std::vector<uint32_t> want;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    // Both argument orders are tried, so that neither side can be assumed to be the shorter one.
    for (bool swapped : {false, true}) {
      // Starts with a marker, because intersect_two() adds to its output, unlike
      // intersect_spans(), which replaces it.
      std::vector<uint32_t> got{99};
      const std::span<const uint32_t> x(swapped ? b : a), y(swapped ? a : b);
      leapfrog::intersect_two(x, y, got);
      // Appended after what was there.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), 99u);
      // Leaves out the marker and compares the rest with the library's own intersection.
      EXPECT_EQ(std::vector<uint32_t>(got.begin() + 1, got.end()), want) << short_size << " " << long_size;
    }
    std::vector<uint32_t> all;
    // Giving b twice must not change the answer, since an intersection of sets with one repeated
    // is the same.
    leapfrog::intersect_spans(std::vector<std::span<const uint32_t>>{b, a, b}, all);
    EXPECT_EQ(all, want);
  }
}

}  // namespace
}  // namespace zorbel
