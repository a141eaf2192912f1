// Writer-session throughput and the cost of one commit as the memtable grows.
//
//   BM_Commit/<store>/<rows>: stage `rows` upserts and commit them; reports
//     rows/s and commits/s on memory:// and file:// (file:// syncs every put).
//   BM_SmallCommit/<entries>: one upsert and its commit on memory:// while
//     the memtable already holds `entries` entries. Publishing the memtable
//     for snapshots shares it instead of copying it, so this stays flat.
//
// Each commit appends one segment descriptor to the manifest, which every
// later commit rewrites; iteration counts are fixed so that every case ends
// with a manifest of similar length.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/write_record.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"
#include "storage/store/uri.h"

namespace zorbel {
namespace {

// The n-th of a sequence of distinct random version-4 ids (a bijective mix
// of n), so that inserts land all over the memtable as users' ids do.
uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

NodeId id_from(uint64_t n) {
  NodeId::Bytes b{};
  const uint64_t hi = mix(n);
  const uint64_t lo = mix(n ^ 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return NodeId(b);
}

NodeWriteRecord record(uint64_t n) {
  NodeWriteRecord r;
  r.properties.emplace("name", PropertyValue::str("node-" + std::to_string(n)));
  r.properties.emplace("n", PropertyValue::i64(static_cast<int64_t>(n)));
  return r;
}

// A fresh namespace on memory or in a temporary directory, removed at the end.
class Namespace {
 public:
  explicit Namespace(bool file) {
    if (!file) {
      ns_ = NamespaceStore{std::make_shared<MemoryObjectStore>(), "", "bench"};
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "zorbel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
    ns_ = *parse_storage_uri("file://" + dir_ + "?ns=bench");
  }
  ~Namespace() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<WriterSession> open() {
    auto s = WriterSession::open(ns_, SessionSettings{});
    return s.ok() ? std::move(s).value() : nullptr;
  }

 private:
  std::string dir_;
  NamespaceStore ns_;
};

bool stage_rows(WriterSession& s, uint64_t& next, uint64_t rows) {
  for (uint64_t i = 0; i < rows; ++i, ++next) {
    if (!s.upsert_node("Person", id_from(next), record(next)).ok()) return false;
  }
  return true;
}

void BM_Commit(benchmark::State& state) {
  const bool file = state.range(0) == 1;
  const uint64_t rows = static_cast<uint64_t>(state.range(1));
  Namespace ns(file);
  auto s = ns.open();
  if (!s) return state.SkipWithError("open failed");
  uint64_t next = 0;
  for (auto _ : state) {
    if (!stage_rows(*s, next, rows)) return state.SkipWithError("staging failed");
    auto r = s->commit_batch();
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(file ? "file://" : "memory://");
}
void commit_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"file", "rows"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({0, 1})->Iterations(300);
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({0, 100})->Iterations(300);
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({0, 10000})->Iterations(30);
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({1, 1})->Iterations(100);
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({1, 100})->Iterations(100);
BENCHMARK(BM_Commit)->Apply(commit_cases)->Args({1, 10000})->Iterations(30);

void BM_SmallCommit(benchmark::State& state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  Namespace ns(false);
  auto s = ns.open();
  if (!s) return state.SkipWithError("open failed");
  // The memtable is filled by one commit, so that both sizes start from a
  // manifest with one segment.
  uint64_t next = 0;
  if (!stage_rows(*s, next, entries)) return state.SkipWithError("staging failed");
  if (!s->commit_batch().ok()) return state.SkipWithError("fill failed");
  for (auto _ : state) {
    if (!stage_rows(*s, next, 1)) return state.SkipWithError("staging failed");
    auto r = s->commit_batch();
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
  }
  state.counters["memtable"] = static_cast<double>(s->memtable().size());
}
BENCHMARK(BM_SmallCommit)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorbel
