// Reading the overflow JSON of node and edge rows: the general tagged-value
// reader against the one-pass compact reader, over rows shaped like a
// graph's (a name, an integer and a float per node; one float per edge), all
// members or one kept. The general reader is given each row with a space
// after the opening brace, which the compact reader declines. The bytes/s
// rate is over the JSON text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/compact_json.h"
#include "core/property_value.h"

namespace {

using namespace zorbel;

std::vector<std::string> node_rows() {
  std::mt19937_64 rng(7);
  std::vector<std::string> rows;
  for (int i = 0; i < 4096; ++i) {
    PropertyMap m{{"age", PropertyValue::i64(static_cast<int64_t>(rng() % 90))},
                  {"name", PropertyValue::str("person-" + std::to_string(rng() % 100000))},
                  {"score", PropertyValue::f64(static_cast<double>(rng() % 10000) / 100.0)}};
    std::string text;
    encode_property_map_json(m, text);
    rows.push_back(std::move(text));
  }
  return rows;
}

std::vector<std::string> edge_rows() {
  std::mt19937_64 rng(7);
  std::vector<std::string> rows;
  for (int i = 0; i < 4096; ++i) {
    std::string text;
    encode_property_map_json(PropertyMap{{"w", PropertyValue::f64(static_cast<double>(rng() % 1000000) / 1e6)}},
                             text);
    rows.push_back(std::move(text));
  }
  return rows;
}

int64_t total_bytes(const std::vector<std::string>& rows) {
  int64_t n = 0;
  for (const std::string& r : rows) n += static_cast<int64_t>(r.size());
  return n;
}

void run_reader(benchmark::State& state, std::vector<std::string> rows) {
  for (std::string& text : rows) text.insert(1, " ");
  for (auto _ : state) {
    for (const std::string& text : rows) {
      JsonReader r(text, JsonReader::kDefaultBudget);
      auto map = read_property_map_json(r);
      benchmark::DoNotOptimize(map);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(rows));
}

void run_compact(benchmark::State& state, const std::vector<std::string>& rows, const PropertyNames* keep) {
  for (auto _ : state) {
    for (const std::string& text : rows) {
      PropertyMap map;
      auto status = merge_property_map_json(text, keep, map);
      benchmark::DoNotOptimize(status);
      benchmark::DoNotOptimize(map);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(rows));
}

void BM_NodeRowsReader(benchmark::State& state) { run_reader(state, node_rows()); }
void BM_NodeRowsCompact(benchmark::State& state) { run_compact(state, node_rows(), nullptr); }
void BM_NodeRowsCompactOneKept(benchmark::State& state) {
  const PropertyNames keep{"age"};
  run_compact(state, node_rows(), &keep);
}
void BM_EdgeRowsReader(benchmark::State& state) { run_reader(state, edge_rows()); }
void BM_EdgeRowsCompact(benchmark::State& state) { run_compact(state, edge_rows(), nullptr); }

// Scans that want packed cells take the members without a value.
void BM_NodeRowsCompactEntries(benchmark::State& state) {
  const std::vector<std::string> rows = node_rows();
  CompactEntry entries[kCompactEntries];
  for (auto _ : state) {
    for (const std::string& text : rows) {
      size_t count = 0;
      benchmark::DoNotOptimize(read_compact_object(text, entries, count));
      benchmark::DoNotOptimize(entries[0]);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(rows));
}

BENCHMARK(BM_NodeRowsReader);
BENCHMARK(BM_NodeRowsCompact);
BENCHMARK(BM_NodeRowsCompactOneKept);
BENCHMARK(BM_NodeRowsCompactEntries);
BENCHMARK(BM_EdgeRowsReader);
BENCHMARK(BM_EdgeRowsCompact);

}  // namespace
