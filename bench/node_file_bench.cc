// Node files of 10^6 rows with three declared properties (an integer, a text
// and a float): write, open and full decode of every cell, and point lookups.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <arrow/api.h>

#include <random>
#include <string>
#include <vector>

#include "core/write_record.h"
#include "storage/sst/nodes_reader.h"
#include "storage/sst/nodes_writer.h"
#include "random_ids.h"

namespace {

using zorbel::bench::uuid4;

using namespace zorbel;

// Times writing, fully decoding and searching a node file made from one million generated rows.
// rows() generates and sorts them once, and written() encodes them once with label(); both are
// kept in function-local statics for all the benchmarks. The property names and types in label()
// have to match what rows() puts in each record, since the full decode counts on finding a value
// in every cell.
constexpr uint64_t kRows = 1000000;

const LabelDef& label() {
  static const LabelDef def{"Person",
                            {PropertyDef{"age", DataType::Kind::Int64, true, false},
                             PropertyDef{"name", DataType::Kind::Utf8, true, false},
                             PropertyDef{"score", DataType::Kind::Float64, true, false}}};
  return def;
}

const std::vector<NodeSstRow>& rows() {
  static const std::vector<NodeSstRow> out = [] {
    std::mt19937_64 rng(42);
    std::vector<NodeSstRow> v;
    v.reserve(kRows);
    for (uint64_t i = 0; i < kRows; ++i) {
      NodeWriteRecord r;
      r.properties = {{"age", PropertyValue::i64(static_cast<int64_t>(rng() % 100))},
                      {"name", PropertyValue::str("user-" + std::to_string(rng() % 500000))},
                      {"score", PropertyValue::f64(static_cast<double>(rng() % 10000) / 7.0)}};
      r.schema_version = 1;
      // Sequence numbers start at 1 and are given before the sort, so in the finished list they no
      // longer follow the row order. The braces evaluate from left to right, which keeps the order
      // of the random draws fixed.
      v.push_back(NodeSstRow{*encode_write_record(r), uuid4(rng), i + 1});
    }
    // A flush hands over rows in id order.
    std::sort(v.begin(), v.end(), [](const NodeSstRow& a, const NodeSstRow& b) { return a.node_id < b.node_id; });
    return v;
  }();
  return out;
}

const NodeSstSummary& written() {
  static const NodeSstSummary s = *write_node_sst(label(), rows());
  return s;
}

void BM_NodeFileWrite(benchmark::State& state) {
  const auto& r = rows();
  for (auto _ : state) {
    auto s = write_node_sst(label(), r);
    if (!s.ok()) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(r.size()) * state.iterations(), benchmark::Counter::kIsRate);
  // Called after the loop, so encoding the shared file for the first time does not fall into the
  // measured time.
  state.counters["file_MiB"] = static_cast<double>(written().file_bytes.size()) / (1 << 20);
}
BENCHMARK(BM_NodeFileWrite)->Unit(benchmark::kMillisecond);

// Open, scan every row group and decode every property cell.
void BM_NodeFileFullDecode(benchmark::State& state) {
  // The bytes are fetched before the loop, while opening the file is repeated inside it and is
  // part of the measurement.
  const Bytes bytes = written().file_bytes;
  for (auto _ : state) {
    auto reader = open_node_sst(bytes, label());
    if (!reader.ok()) state.SkipWithError(reader.error().to_string().c_str());
    auto batches = scan_node_sst(*reader, {}, std::nullopt);
    if (!batches.ok()) state.SkipWithError(batches.error().to_string().c_str());
    uint64_t cells = 0;
    for (const auto& batch : *batches) {
      for (const PropertyDef& p : label().properties) {
        // File columns carry the property name behind a prefix: age is stored as prop_age.
        const auto column = batch->GetColumnByName("prop_" + p.name);
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
          auto v = decode_column_value(*column, row, p.data_type);
          // Adds 1 only for a cell that decodes and holds a value; the && stops at a failed result
          // before its value is looked at.
          cells += v.ok() && v->has_value();
        }
      }
    }
    // Three properties in 1,000,000 rows make 3,000,000 cells, so a single null or undecodable one
    // is reported as an error.
    if (cells != 3 * kRows) state.SkipWithError("decode lost cells");
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NodeFileFullDecode)->Unit(benchmark::kMillisecond);

// A lookup reads the one row group whose id range holds the id.
void BM_NodeFileLookup(benchmark::State& state) {
  // Opened once before the loop, so the time per lookup leaves out opening the file.
  auto reader = *open_node_sst(written().file_bytes, label());
  const auto& r = rows();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // The id is taken from the rows that were written, so it must be found live; any other outcome
    // is an error.
    const NodeSstRow& row = r[rng() % r.size()];
    auto found = lookup_node_sst(reader, label().properties, row.node_id, "Person");
    if (!found.ok() || found->kind != NodeLookupOutcome::Kind::Live) state.SkipWithError("lookup failed");
  }
  state.counters["lookups/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NodeFileLookup)->Unit(benchmark::kMillisecond);

}  // namespace
