// Grouping over many rows, by executor: the row executor's grouping of a
// list of rows against the batch executor's grouping of the same rows held
// by column.
//
//   BM_Group/<grouping>/<mode>/<rows>: one grouping over a table of Person
//   rows (node p with its age, and columns age 0..99, d = age % 10, hi a
//   boolean, score a float, name one of 1,000 texts). grouping: 0 age with
//   count(*); 1 d, hi with count(*), sum(age); 2 name with count(*),
//   avg(score); 3 the node p with count(*); 4 no key, count(DISTINCT name),
//   min(score), max(score); 5 age with collect(name); 6 a distinct
//   integer per row (serial) with count(*). mode: 0 row executor
//   (its input rows copied outside the timing), 1 batch executor.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "query/exec/batch/aggregate.h"
#include "query/exec/row/aggregate.h"
#include "query/parser/grammar.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"

namespace zorbel {
namespace {

using batch::Column;
using batch::NodeSlot;
using batch::Table;

struct Grouping {
  std::vector<const char*> keys;
  std::vector<std::pair<plan::AggregateKind, const char*>> aggregates;  // argument "" for count(*)
  bool distinct = false;
};

const Grouping kGroupings[] = {
    {{"age"}, {{plan::AggregateKind::Count, ""}}},
    {{"d", "hi"}, {{plan::AggregateKind::Count, ""}, {plan::AggregateKind::Sum, "age"}}},
    {{"name"}, {{plan::AggregateKind::Count, ""}, {plan::AggregateKind::Avg, "score"}}},
    {{"p"}, {{plan::AggregateKind::Count, ""}}},
    {{},
     {{plan::AggregateKind::Count, "name"}, {plan::AggregateKind::Min, "score"}, {plan::AggregateKind::Max, "score"}},
     true},
    {{"age"}, {{plan::AggregateKind::Collect, "name"}}},
    {{"serial"}, {{plan::AggregateKind::Count, ""}}},
};

Table person_table(std::size_t rows) {
  std::mt19937_64 rng(42);
  std::vector<int64_t> age, d, hi, serial;
  std::vector<double> score;
  std::vector<uint32_t> ends;
  std::string text;
  NodeSlot p;
  p.labels = {"Person"};
  for (std::size_t r = 0; r < rows; ++r) {
    const uint64_t draw = rng();
    NodeId::Bytes b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(draw >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(r >> (56 - 8 * i));
    p.ids.push_back(NodeId(b));
    age.push_back(static_cast<int64_t>(draw % 100));
    serial.push_back(static_cast<int64_t>(r * 7919 % rows));
    d.push_back(age.back() % 10);
    score.push_back(static_cast<double>((draw >> 8) % 10000) / 100.0);
    hi.push_back(score.back() > 50.0 ? 1 : 0);
    text += "person-" + std::to_string((draw >> 24) % 1000);
    ends.push_back(static_cast<uint32_t>(text.size()));
  }
  p.properties.emplace("age", Column::ints(age));
  Table t;
  t.rows = rows;
  t.slots.emplace("p", std::move(p));
  t.slots.emplace("age", Column::ints(std::move(age)));
  t.slots.emplace("d", Column::ints(std::move(d)));
  t.slots.emplace("serial", Column::ints(std::move(serial)));
  t.slots.emplace("hi", Column::bools(std::move(hi)));
  t.slots.emplace("score", Column::floats(std::move(score)));
  t.slots.emplace("name", Column::strs(std::move(ends), std::move(text)));
  return t;
}

plan::Aggregate aggregate_of(const Grouping& g) {
  plan::Aggregate op{plan::LogicalPlan(), {}, {}};
  for (const char* key : g.keys) op.keys.push_back({std::move(parse_expression(key)).value(), key});
  int n = 0;
  for (const auto& [kind, argument] : g.aggregates) {
    plan::AggregateItem item;
    item.alias = "a" + std::to_string(n++);
    item.function.kind = kind;
    item.function.distinct = g.distinct;
    if (*argument != '\0') item.function.argument = std::move(parse_expression(argument)).value();
    op.aggregates.push_back(std::move(item));
  }
  return op;
}

void BM_Group(benchmark::State& state) {
  const plan::Aggregate op = aggregate_of(kGroupings[state.range(0)]);
  const bool batched = state.range(1) == 1;
  const Table table = person_table(static_cast<std::size_t>(state.range(2)));
  NamespaceStore ns{std::make_shared<MemoryObjectStore>(), "", "bench"};
  auto session = std::move(WriterSession::open(ns, SessionSettings{})).value();
  const Snapshot snapshot = session->snapshot();
  const Params params;
  const VariableSet referenced;
  const walker::RunContext ctx{snapshot, params, nullptr, referenced};
  const std::vector<Row> rows = batched ? std::vector<Row>{} : table.to_rows();
  std::size_t groups = 0;
  for (auto _ : state) {
    if (batched) {
      auto out = batch::aggregate_table(op, table, ctx);
      if (!out.ok()) {
        state.SkipWithError(out.error().to_string().c_str());
        return;
      }
      groups = out->rows;
    } else {
      state.PauseTiming();
      std::vector<Row> input = rows;
      state.ResumeTiming();
      auto out = aggregate_rows(std::move(input), op.keys, op.aggregates, params);
      if (!out.ok()) {
        state.SkipWithError(out.error().to_string().c_str());
        return;
      }
      groups = out->size();
    }
  }
  state.counters["groups"] = static_cast<double>(groups);
}

BENCHMARK(BM_Group)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}, {100'000}})
    ->ArgsProduct({{0, 1, 2, 3, 6}, {1}, {1'000'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbel
