// Expressions over tables: a filter over one million rows, row by row
// against column kernels.
//
//   BM_Filter/<mode>: `p.age > 50 AND p.score < 70.0` over a table of
//   1,000,000 Person nodes with an integer age (0..99, 5% missing) and a
//   float score (0..100, 5% missing), the rows where it is true. mode: 0 row
//   by row (each row built with the node and handed to the evaluator),
//   1 column kernels.
//   BM_Column/<mode>: `p.age * 2 + p.score` over the same table, the column.
#include <benchmark/benchmark.h>

#include <random>

#include "query/exec/batch/eval.h"
#include "query/exec/batch/eval_rows.h"
#include "query/parser/grammar.h"

namespace zorbel::batch {
namespace {

constexpr std::size_t kRows = 1'000'000;

const Table& people() {
  static const Table table = [] {
    std::mt19937_64 rng(7);
    std::vector<RuntimeValue> ages(kRows), scores(kRows);
    NodeSlot p;
    p.labels = {"Person"};
    p.ids.reserve(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      NodeId::Bytes b{};
      for (std::size_t i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(r >> (56 - 8 * i));
      p.ids.push_back(NodeId(b));
      if (rng() % 20 != 0) ages[r] = RuntimeValue::integer(static_cast<int64_t>(rng() % 100));
      if (rng() % 20 != 0) scores[r] = RuntimeValue::floating(static_cast<double>(rng() % 10000) / 100.0);
    }
    p.properties.emplace("age", Column::from_values(std::move(ages)));
    p.properties.emplace("score", Column::from_values(std::move(scores)));
    Table t;
    t.rows = kRows;
    t.slots.emplace("p", std::move(p));
    return t;
  }();
  return table;
}

void run(benchmark::State& state, const char* text, bool filter) {
  const Table& table = people();
  const Expr expr = parse_expression(text).value();
  const Params params;
  const bool rows = state.range(0) == 0;
  std::size_t out = 0;
  for (auto _ : state) {
    if (rows) {
      Column c = evaluate_rows(expr, table, params).value();
      out = filter ? true_rows(c).size() : c.size();
    } else if (filter) {
      out = evaluate_filter(expr, table, params).value().size();
    } else {
      out = evaluate_column(expr, table, params).value().size();
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_out"] = static_cast<double>(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_Filter(benchmark::State& state) { run(state, "p.age > 50 AND p.score < 70.0", true); }
void BM_Column(benchmark::State& state) { run(state, "p.age * 2 + p.score", false); }

BENCHMARK(BM_Filter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Column)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbel::batch
