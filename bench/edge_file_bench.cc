// Edge files of 10^6 edges (100,000 keys of degree 10) with one integer and
// one string property: write, partners lookups and a full decode.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"

namespace {

using namespace zorbel;

// Times writing, searching and decoding an edge file built from one set of generated records.
// records() makes the records once and written() encodes them once; both stay in function-local
// statics, and the first caller pays for building them. Keys are sorted, and partners are sorted
// within each key, so the ten records of key k start at index k * kDegree, which the lookups rely
// on.
constexpr uint64_t kKeys = 100000;
constexpr uint64_t kDegree = 10;

// Writes both halves with the most significant byte first: the shift falls from 56 at i = 0 to 0
// at i = 7, so hi = 1 sets only byte 7. Ids compared byte by byte then sort as the numbers do.
EdgeId make_id(uint64_t hi, uint64_t lo) {
  EdgeId id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

const EdgeFileShape& shape() {
  static const EdgeFileShape s{"Person", "Person", {"weight", "name"}};
  return s;
}

const std::vector<EdgeSstRecord>& records() {
  static const std::vector<EdgeSstRecord> recs = [] {
    std::mt19937_64 rng(42);
    std::vector<EdgeSstRecord> out;
    out.reserve(kKeys * kDegree);
    // Random ids, as users make them; a file holds its keys in order.
    std::vector<EdgeId> keys;
    keys.reserve(kKeys);
    for (uint64_t k = 0; k < kKeys; ++k) keys.push_back(make_id(rng(), rng()));
    std::sort(keys.begin(), keys.end());
    for (uint64_t k = 0; k < kKeys; ++k) {
      const EdgeId& key = keys[k];
      std::vector<EdgeId> partners;
      for (uint64_t j = 0; j < kDegree; ++j) partners.push_back(make_id(rng(), rng()));
      std::sort(partners.begin(), partners.end());
      for (uint64_t j = 0; j < kDegree; ++j) {
        EdgeSstRecord r;
        r.key = key;
        r.partner = partners[j];
        // Numbers run from 1 to 1,000,000 without gaps or repeats: k = 2, j = 3 gives 24.
        r.lsn = k * kDegree + j + 1;
        // Values stand in the order of the names in shape(), weight then name. They are given as
        // text, so the string carries its own quotes while the integer has none.
        r.declared_values = {std::to_string(rng() % 100000), "\"user-" + std::to_string(rng() % 50000) + "\""};
        out.push_back(std::move(r));
      }
    }
    return out;
  }();
  return recs;
}

const EdgeSstSummary& written() {
  static const EdgeSstSummary s = *write_edge_sst("KNOWS", shape(), records(), false);
  return s;
}

void BM_EdgeFileWrite(benchmark::State& state) {
  // Fetched before the loop so that generating the records is not timed.
  const auto& recs = records();
  for (auto _ : state) {
    auto s = write_edge_sst("KNOWS", shape(), recs, false);
    if (!s.ok()) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(recs.size()) * state.iterations(), benchmark::Counter::kIsRate);
  // written() may encode the file here for the first time, which is harmless to the timing as the
  // loop has ended.
  state.counters["file_MiB"] = static_cast<double>(written().bytes.size()) / (1 << 20);
}
BENCHMARK(BM_EdgeFileWrite)->Unit(benchmark::kMillisecond);

// Every lookup re-verifies the checksums of the sections it reads, so its
// cost grows with the file; callers keep readers and use the adjacency cache.
void BM_EdgeFilePartners(benchmark::State& state) {
  // Opened once, outside the loop, so the lookups do not include the cost of opening.
  auto reader = *EdgeSstReader::open(written().bytes);
  const auto& recs = records();
  std::mt19937_64 rng(7);
  uint64_t edges = 0;
  for (auto _ : state) {
    // Multiplying by kDegree lands on the first record of a key: a draw of 3 gives record 30, the
    // start of the fourth key. The key is thus one that the file holds, and a miss counts as a
    // failure.
    const EdgeId& key = recs[(rng() % kKeys) * kDegree].key;
    auto p = reader.partners(key);
    if (!p.ok() || !p->has_value()) state.SkipWithError("lookup failed");
    edges += (*p)->partners.size();
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EdgeFilePartners)->Unit(benchmark::kMicrosecond);

// Open, decode every edge and both property streams.
void BM_EdgeFileFullDecode(benchmark::State& state) {
  const Bytes bytes = written().bytes;
  const std::vector<std::string> names = {"weight", "name"};
  for (auto _ : state) {
    auto reader = EdgeSstReader::open(bytes);
    auto edges = reader->decode_edges();
    auto streams = reader->property_streams(names);
    // Two streams are expected because two names were asked for.
    if (!edges.ok() || !streams.ok() || streams->size() != 2) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(edges);
    benchmark::DoNotOptimize(streams);
  }
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(records().size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EdgeFileFullDecode)->Unit(benchmark::kMillisecond);

}  // namespace
