// Encoding and decoding a manifest body with 1,000 sorted-file descriptors,
// each with column statistics and distinct-count sketches. Every commit
// re-encodes the manifest and every open decodes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/manifest.h"
#include "storage/sst/hll.h"

namespace zorbel {
namespace {

// Builds a manifest from a fixed seed and times turning it into JSON text and back. fixture()
// keeps the single copy, made on first use; the encode benchmark serialises it in every iteration,
// while the decode benchmark serialises it once before its loop and then parses that text
// repeatedly. All random values come in sequence from one generator, so adding or moving a draw
// changes every value after it. random_id spends one draw on each byte and keeps its low eight
// bits.
NodeId random_id(std::mt19937_64& rng) {
  NodeId::Bytes b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return NodeId(b);
}

// Generator output is fed in directly as hashes, so no values need to be made up and hashed;
// distinct is the number of draws added.
std::vector<uint8_t> sketch_of(std::mt19937_64& rng, int distinct) {
  HllSketch s;
  for (int i = 0; i < distinct; ++i) s.add_hash(rng());
  const std::string bytes = s.encode();
  return {bytes.begin(), bytes.end()};
}

Manifest big_manifest(int files) {
  std::mt19937_64 rng(42);
  Manifest m;
  m.version = 1234;
  m.epoch = 9;
  m.writer_id = random_id(rng);
  m.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 123'456'000);
  m.schema.version = 3;
  m.schema.labels["Person"] = LabelDef{"Person",
                                       {{"name", DataType::Kind::Utf8, false, false},
                                        {"age", DataType::Kind::Int64, true, false},
                                        {"email", DataType::Kind::Utf8, true, true}}};
  m.schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", DataType::Kind::Date32, true, false}}};
  for (int i = 0; i < files; ++i) {
    SstDescriptor d;
    d.id = random_id(rng);
    // The kinds take turns through the cast values 0, 1 and 2: 1,000 files give 334 of the first
    // and 333 of each other. Any kind but Nodes gets the KNOWS scope, the .csr path and the edge
    // statistics below.
    d.kind = static_cast<SstKind>(i % 3);
    d.scope = d.kind == SstKind::Nodes ? "Person" : "KNOWS";
    d.level = 0;
    d.path = "sst/level0/" + d.id.to_string() + (d.kind == SstKind::Nodes ? ".parquet" : ".csr");
    d.size_bytes = 1'000'000 + rng() % 1'000'000;
    d.row_count = 10'000 + rng() % 1000;
    // The remainders keep the seconds below 60 and the last argument below 1,000,000,000: file 999
    // gets 39 and 999,000,000.
    d.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, static_cast<unsigned>(i % 60), 1'000'000u * (i % 1000));
    d.min_key = random_id(rng);
    d.max_key = random_id(rng);
    d.min_lsn = rng() % 1'000'000;
    // Derived from min_lsn rather than drawn, so the range is never reversed.
    d.max_lsn = d.min_lsn + 10'000;
    d.schema_version_max = 3;
    if (d.kind == SstKind::Nodes) {
      // Node statistics go by the column name with its prop_ prefix, while the unique index below
      // names the bare property.
      d.property_stats.push_back({"prop_name", 12, StatScalar::utf8("Aaron Abbott"), StatScalar::utf8("Zoe Zimmer"),
                                  sketch_of(rng, 5000)});
      // The sketch size fits the bounds: 0 to 104 holds 105 different integers.
      d.property_stats.push_back({"prop_age", 340, StatScalar::int64(0), StatScalar::int64(104), sketch_of(rng, 105)});
      d.property_stats.push_back({"prop_email", 2, StatScalar::utf8("a@example.org"),
                                  StatScalar::utf8("zz@example.org"), sketch_of(rng, 9000)});
      d.kind_specific = KindSpecificStats::nodes(rng() % 50);
      d.unique_property_indices.push_back({"email", "sst/level0/" + d.id.to_string() + ".idx_email.bin", 200'000, 9998, std::nullopt});
    } else {
      DegreeHistogram h;
      for (size_t b = 0; b < 12; ++b) h.counts[b] = static_cast<uint32_t>(rng() % 5000);
      h.max_degree = 2000;
      h.sum_degree = 10'000;
      d.property_stats.push_back({"since", 100, StatScalar::date32(10'000), StatScalar::date32(19'000), sketch_of(rng, 3000)});
      d.kind_specific = KindSpecificStats::edges(4000, rng() % 20, h);
    }
    d.bloom = BloomDescriptor{"sst/level0/" + d.id.to_string() + ".bloom", 12'000, 10'000, 10, 40, rng()};
    // The descriptor is moved, so everything read from d, such as its id for the paths, has to
    // come before this.
    m.ssts.push_back(std::move(d));
  }
  for (uint64_t s = 1; s <= 50; ++s) m.wal_segments.push_back({s, "ns/wal/segment.wal", s * 100});
  return m;
}

const Manifest& fixture() {
  static const Manifest m = big_manifest(1000);
  return m;
}

void BM_ManifestEncode(benchmark::State& state) {
  const Manifest& m = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and freed in each iteration, so its allocation is part of the measured
    // time.
    std::string text = m.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The manifest does not change, so the size from the last iteration holds for all of them and
  // can be multiplied by their count.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  // Dividing by 1e6 gives decimal megabytes per second, not MiB.
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_ManifestDecode(benchmark::State& state) {
  const std::string text = fixture().to_json();
  for (auto _ : state) {
    // The decoded manifest is destroyed at the end of each pass, so the time includes freeing its
    // 1,000 descriptors.
    auto m = Manifest::from_json(text);
    if (!m.ok()) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(m->ssts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["MB"] = benchmark::Counter(static_cast<double>(text.size()) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ManifestEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbel
