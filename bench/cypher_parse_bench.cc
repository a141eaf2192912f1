// Lexing and parsing speed of the query front end over a corpus of
// representative queries. The us/query counter is the time per query.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "query/parser/grammar.h"
#include "query/parser/lexer.h"

namespace {

// Measures the lexer alone and the parser over a fixed set of 20 query texts. Two of the
// benchmarks walk the whole set in each iteration and report time per query; the third parses one
// entry, picked by its index. Adjacent literals join into one text, so a comma lost between two
// queries would merge them and leave an empty view at the end of the array, whose size is fixed.
constexpr std::array<std::string_view, 20> kCorpus = {
    // point lookups
    "MATCH (n:Person {id: $id}) RETURN n",
    "MATCH (n:Person) WHERE n.email = 'ada@example.com' RETURN n.name, n.age",
    // multi-hop expansions
    "MATCH (a:Person {id: $id})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:WORKS_AT]->(d:Company) "
    "WHERE c.age > 30 AND NOT d.defunct RETURN DISTINCT c.name, d.name ORDER BY c.name LIMIT 50",
    "MATCH (a)-[r:LINKS|:EMBEDS*1..3]->(b:Note) WHERE a.title STARTS WITH 'Daily' RETURN b.title",
    "MATCH p = shortestPath((a:Person {name: 'A'})-[*..6]-(b:Person {name: 'B'})) RETURN p",
    // aggregation
    "MATCH (n:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, count(*) AS people, "
    "avg(n.age) AS age, collect(DISTINCT n.name)[..5] AS sample ORDER BY people DESC SKIP 10 LIMIT 10",
    "MATCH (t:Tag)<-[:TAGGED]-(n:Note) WITH t, count(n) AS uses WHERE uses > 3 RETURN t.name, uses",
    // UNION
    "MATCH (a:Author) RETURN a.name AS name UNION MATCH (e:Editor) RETURN e.name AS name",
    "MATCH (n:A) RETURN n.x AS x UNION ALL MATCH (n:B) RETURN n.y AS x UNION ALL RETURN 0 AS x",
    // EXISTS
    "MATCH (n:Note) WHERE exists((n)-[:LINKS]->(:Note {draft: true})) RETURN n.title",
    "MATCH (n:Note) WHERE NOT (n)<-[:LINKS]-() AND (n)-[:TAGGED]->(:Tag) RETURN count(n)",
    // CASE
    "MATCH (n:Person) RETURN n.name, CASE WHEN n.age < 18 THEN 'minor' WHEN 18 <= n.age < 65 "
    "THEN 'adult' ELSE 'senior' END AS band",
    "MATCH (n) RETURN CASE n.kind WHEN 'a' THEN 1 WHEN 'b' THEN 2 ELSE 0 END AS code, n.id",
    // comprehensions
    "MATCH (n:Person) RETURN [x IN n.scores WHERE x > 50 | x * 1.5] AS boosted, "
    "[(n)-[:KNOWS]->(f) WHERE f.age > n.age | f.name] AS elders",
    "UNWIND range(1, 100) AS i WITH i WHERE i % 7 = 0 RETURN collect(i ^ 2) AS squares",
    // writes
    "MERGE (p:Person {id: $id}) ON CREATE SET p.created = timestamp(), p += $props "
    "ON MATCH SET p.seen = p.seen + 1",
    "MATCH (a:Person {id: $a}), (b:Person {id: $b}) CREATE (a)-[:KNOWS {since: 2024}]->(b)",
    "MATCH (n:Temp) WHERE n.expires < $now DETACH DELETE n",
    "MATCH (n:Person {id: $id}) SET n.name = $name, n:Verified REMOVE n.pending",
    "EXPLAIN MATCH (n:Person) WHERE n.name =~ '(?i)ad.*' AND n.city IN ['Paris', 'Oslo'] "
    "RETURN n.name, size(n.friends) AS friends",
};

// One iteration parses all 20 texts, so the time the library prints per iteration covers the whole
// corpus, not one query.
void BM_ParseCorpus(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view q : kCorpus) {
      auto r = zorbel::parse_query(q);
      // A text that does not parse ends the benchmark with the first error of the list, and no
      // counters are set.
      if (!r.ok()) {
        state.SkipWithError(r.error().front().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  // Computed after the loop, when the iteration count is final: 1,000 iterations make 20,000
  // queries.
  const double queries = static_cast<double>(state.iterations()) * kCorpus.size();
  state.SetItemsProcessed(static_cast<int64_t>(queries));
  // Seconds per query, shown with a unit prefix (e.g. "2.1u" = 2.1 us).
  state.counters["us/query"] =
      benchmark::Counter(queries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseCorpus);

void BM_LexCorpus(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view q : kCorpus) {
      auto r = zorbel::lexer::tokenize(q);
      // Keeps the compiler from dropping the call because its result is unused.
      benchmark::DoNotOptimize(r);
    }
  }
  // kIsRate divides the count by the elapsed time and kInvert turns the result over: 20,000
  // queries in 0.042 s are about 476,000 per second, shown as 2.1u.
  const double queries = static_cast<double>(state.iterations()) * kCorpus.size();
  state.counters["us/query"] =
      benchmark::Counter(queries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LexCorpus);

// The argument is a position in kCorpus, so inserting a query in the middle renumbers the results
// of those after it.
void BM_ParseQuery(benchmark::State& state) {
  std::string_view q = kCorpus[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto r = zorbel::parse_query(q);
    benchmark::DoNotOptimize(r);
  }
}
// DenseRange includes both ends, hence the minus one: the arguments run from 0 to 19.
BENCHMARK(BM_ParseQuery)->DenseRange(0, kCorpus.size() - 1);

}  // namespace
