// One-hop expansions over many rows, by executor.
//
//   BM_Expand/<shape>/<mode>: every Person's KNOWS edges over a flushed
//   graph of 20,000 Person nodes with random (uuid4) ids and 200,000 skewed
//   KNOWS edges with a float property; the input rows (every Person) are
//   made before the timed part. shape: 0 the edge and the destination's id
//   read (an edge list), 1 the destination's age read (a join on values),
//   2 OptionalExpand with the destination's age read; mode: 0 row executor,
//   1 batch executor.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "query/exec/batch/expand.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/walker.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"
#include "random_ids.h"

namespace zorbel {
namespace {

using bench::uuid4;

// Times the same one-hop expansion in two executors over a graph that is built once and shared by
// every run. Each iteration takes a snapshot, scans all Person nodes with the row executor and,
// for mode 1, copies their ids into a column table; only the expansion after that is timed. The
// plan, the referenced variables and the property reads are chosen separately from the same shape
// number, so a new shape must be handled in all three places.
constexpr int kNodes = 20000;
constexpr int kEdges = 200000;

struct Graph {
  NamespaceStore ns{std::make_shared<MemoryObjectStore>(), "", "bench"};
  // Declared after ns, so it is built after the store it is opened on and destroyed before it.
  std::unique_ptr<WriterSession> session;

  Graph() {
    session = std::move(WriterSession::open(ns, SessionSettings{})).value();
    std::mt19937_64 rng(42);
    std::vector<NodeId> ids;
    for (int i = 0; i < kNodes; ++i) {
      ids.push_back(uuid4(rng));
      NodeWriteRecord r;
      r.properties.emplace("name", PropertyValue::str("person-" + std::to_string(i)));
      // Ages repeat every 72 nodes: node 71 gets 89 and node 72 starts again at 18.
      r.properties.emplace("age", PropertyValue::i64(18 + i % 72));
      r.properties.emplace("city", PropertyValue::str("city-" + std::to_string(i % 100)));
      (void)session->upsert_node("Person", ids.back(), r);
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Squaring a uniform draw favours low indexes: a draw of 0.5 gives 0.25 * 20000 = 5000, so
    // half of the edge ends land on the first quarter of the nodes. The modulo keeps the index in
    // range even if the draw rounds up to 1.0.
    auto skewed = [&] {
      const double x = u(rng);
      return static_cast<size_t>(x * x * kNodes) % kNodes;
    };
    for (int e = 0; e < kEdges; ++e) {
      EdgeWriteRecord r;
      r.properties.emplace("w", PropertyValue::f64(u(rng)));
      (void)session->upsert_edge("KNOWS", ids[skewed()], ids[skewed()], r);
    }
    (void)session->commit_batch();
    (void)session->flush(session->manifest().manifest.schema);
  }
};

Graph& graph() {
  static Graph g;
  return g;
}

plan::Expand expand_of(int shape) {
  plan::Expand e{shape == 2, false, plan::LogicalPlan(plan::NodeScan{"Person", "a", {}, std::vector<std::string>{}, {}}),
                 "a", std::vector<std::string>{"KNOWS"}, RelDirection::Outgoing, std::string("k"), "b",
                 std::string("Person"), std::nullopt, plan::ShortestMode::None, std::nullopt};
  return e;
}

void BM_Expand(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const plan::Expand op = expand_of(shape);
  // The edge variable k counts as referenced in shape 0 only, the one shape that also asks for its
  // property w.
  const VariableSet referenced = shape == 0 ? VariableSet{"a", "b", "k"} : VariableSet{"a", "b"};
  batch::BindingReads reads;
  reads["b"] = shape == 0 ? batch::PropertyReads{false, {"_id"}} : batch::PropertyReads{false, {"age"}};
  if (shape == 0) reads["k"] = batch::PropertyReads{false, {"w"}};
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The first call to graph() builds the whole graph, and it happens here while the clock is
    // stopped.
    Snapshot snap = graph().session->snapshot();
    // A new budget for each iteration, so work charged in one does not carry over to the next.
    walker::WorkBudget work;
    walker::RunContext ctx{snap, Params{}, nullptr, referenced, walker::kMaxOperatorBytes, 0, &work};
    auto input = walker::execute_operator(*op.input, ctx);
    batch::Table table;
    if (mode == 1) {
      batch::NodeSlot a;
      a.labels = {"Person"};
      // The batch table needs no more than the ids of the scanned nodes, in scan order.
      for (const Row& r : *input) a.ids.push_back(r.at("a").as_node().id);
      // The count is taken before the slot is moved into the table, after which a.ids can no
      // longer be relied on.
      table.rows = a.ids.size();
      table.slots.emplace("a", std::move(a));
    }
    state.ResumeTiming();
    if (mode == 0) {
      // The rows are moved in and used up, which is why the input is scanned again in every
      // iteration.
      auto out = walker::execute_expand(op, std::move(*input), snap, std::nullopt,
                                        walker::edge_properties_flag(op, ctx), false, walker::kMaxOperatorBytes,
                                        &work);
      rows = out.ok() ? out->size() : 0;
    } else {
      auto out = batch::expand_table(op, table, ctx, reads);
      rows = out.ok() ? out->rows : 0;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The count is fixed at three because the untimed scan repeats in every iteration; left to itself,
// the library would add iterations until the timed part alone was long enough.
BENCHMARK(BM_Expand)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace zorbel
