// Many-hop and cyclic patterns on a skewed graph, by executor.
//
//   BM_Query/<query>/<mode>: one query, planned once, run on a fresh
//   snapshot per iteration over a flushed graph of 5,000 Person nodes with
//   random (uuid4) ids and about 50,000 KNOWS edges whose ends follow a
//   skewed (squared uniform) distribution, so a few nodes have high degree.
//   query: 0 triangle count, 1 two-hop path count, 2 two-hop aggregate per
//   node (the queries of join_bench.py, without labels), 3 distinct two-hop
//   neighbours per node (top 10); mode: 0 row executor, 1 factorised,
//   2 factorised with the multiway join.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include "query/cost/statistics.h"
#include "query/exec/factor/executor.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/row/walker.h"
#include "query/optimize/optimizer.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"
#include "random_ids.h"

namespace zorbel {
namespace {

using bench::uuid4;

constexpr int kNodes = 5000;
constexpr int kEdges = 50000;

const char* const kQueries[] = {
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c), (a)-[:KNOWS]->(c) RETURN count(*) AS n",
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n",
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WITH a, count(*) AS paths, sum(c.age) AS ages "
    "RETURN count(a) AS sources, max(paths) AS widest, sum(ages) AS total",
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
    "RETURN a.name AS a, count(DISTINCT c) AS n ORDER BY n DESC LIMIT 10",
};
const char* const kModes[] = {"row", "factorised", "multiway"};

struct Graph {
  NamespaceStore ns{std::make_shared<MemoryObjectStore>(), "", "bench"};
  std::unique_ptr<WriterSession> session;

  Graph() {
    session = std::move(WriterSession::open(ns, SessionSettings{})).value();
    std::mt19937_64 rng(42);
    std::vector<NodeId> ids;
    for (int i = 0; i < kNodes; ++i) {
      ids.push_back(uuid4(rng));
      NodeWriteRecord r;
      r.properties.emplace("name", PropertyValue::str("person-" + std::to_string(i)));
      r.properties.emplace("age", PropertyValue::i64(18 + i % 72));
      (void)session->upsert_node("Person", ids.back(), r);
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto skewed = [&] {
      const double x = u(rng);
      return static_cast<size_t>(x * x * kNodes) % kNodes;
    };
    for (int e = 0; e < kEdges; ++e) {
      (void)session->upsert_edge("KNOWS", ids[skewed()], ids[skewed()], EdgeWriteRecord{});
    }
    (void)session->commit_batch();
    (void)session->flush(session->manifest().manifest.schema);
  }
};

Graph& graph() {
  static Graph g;
  return g;
}

plan::LogicalPlan plan_for(const char* text, int mode) {
  if (mode >= 1) ::setenv("ZORBEL_FACTORIZE", "1", 1);
  if (mode == 2) ::setenv("ZORBEL_WCOJ", "1", 1);
  auto parsed = parse_query(text);
  auto lowered = plan::lower_union_query(*parsed);
  auto catalog = plan::StatisticsCatalog::from_manifest(graph().session->manifest().manifest);
  plan::LogicalPlan out = plan::optimize(std::move(*lowered), catalog);
  ::unsetenv("ZORBEL_FACTORIZE");
  ::unsetenv("ZORBEL_WCOJ");
  return out;
}

void BM_Query(benchmark::State& state) {
  const char* text = kQueries[state.range(0)];
  const int mode = static_cast<int>(state.range(1));
  plan::LogicalPlan plan = plan_for(text, mode);
  VariableSet referenced;
  referenced_variables(plan, referenced);
  if (::getenv("ZORBEL_BENCH_PLANS")) fprintf(stderr, "%s\n", plan_to_text(plan).c_str());
  size_t rows = 0;
  {
    // One untimed run warms the session's caches (file bytes, decoded edge
    // files) as a repeated query finds them.
    Snapshot snap = graph().session->snapshot();
    if (mode == 0) {
      (void)walker::execute_operator(plan, snap, {}, nullptr, referenced);
    } else {
      (void)walker::execute_factor(plan, nullptr, snap, {}, referenced);
    }
  }
  for (auto _ : state) {
    Snapshot snap = graph().session->snapshot();
    if (mode == 0) {
      auto r = walker::execute_operator(plan, snap, {}, nullptr, referenced);
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      rows = r->size();
    } else {
      auto r = walker::execute_factor(plan, nullptr, snap, {}, referenced);
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      std::vector<Row> out = FactorisedResult::rows(*r);
      rows = out.size();
      if (::getenv("ZORBEL_BENCH_PLANS") && !out.empty()) {
        for (const auto& [k, v] : out[0]) fprintf(stderr, "%s=%s\n", k.c_str(), v.debug_text().c_str());
      }
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(std::string(kModes[mode]) + (plan_to_text(plan).find("MultiwayJoin") != std::string::npos
                                                  ? " (MultiwayJoin)"
                                                  : ""));
}

BENCHMARK(BM_Query)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbel
