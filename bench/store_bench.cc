// Latency of the object-store writes a commit is made of, on memory:// and
// file://, beside the physical floor: one fsync of a small file on the same
// disk. Set ZORBEL_BENCH_DIR to measure another disk (default: the system's
// temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/log/manifest.h"
#include "storage/store/uri.h"

namespace zorbel {
namespace {

namespace fs = std::filesystem;

// A scratch directory for one benchmark run, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("ZORBEL_BENCH_DIR");
    std::string pattern = (fs::path(base ? base : fs::temp_directory_path().string()) / "zorbel-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A payload the size of a small manifest body.
Bytes payload() { return Bytes(std::string(320, 'm')); }

NamespaceStore open(benchmark::State& state, const Scratch& dir) {
  std::string uri = state.range(0) ? "file://" + dir.path() + "?ns=bench" : "memory://bench";
  auto ns = parse_storage_uri(uri);
  if (!ns.ok()) state.SkipWithError(ns.error().to_string().c_str());
  return ns.ok() ? *ns : NamespaceStore{};
}

void backend_label(benchmark::State& state) { state.SetLabel(state.range(0) ? "file://" : "memory://"); }

void BM_CreateOnlyPut(benchmark::State& state) {
  Scratch dir;
  NamespaceStore ns = open(state, dir);
  if (!ns.store) return;
  Bytes body = payload();
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = ns.store->put(manifest_body_key(ns, ++i), body, PutOptions::create());
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
  backend_label(state);
}
BENCHMARK(BM_CreateOnlyPut)->Arg(0)->Arg(1)->UseRealTime();

void BM_ConditionalPut(benchmark::State& state) {
  Scratch dir;
  NamespaceStore ns = open(state, dir);
  if (!ns.store) return;
  Bytes body = payload();
  ObjectPath key = manifest_pointer_key(ns);
  auto tag = ns.store->put(key, body, PutOptions::create());
  if (!tag.ok()) return state.SkipWithError(tag.error().to_string().c_str());
  VersionTag current = *tag;
  for (auto _ : state) {
    auto r = ns.store->put(key, body, PutOptions::update(current));
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    current = *r;
  }
  backend_label(state);
}
BENCHMARK(BM_ConditionalPut)->Arg(0)->Arg(1)->UseRealTime();

// One whole manifest commit: the next body, create-only, then the pointer
// swap conditional on its version tag.
void BM_ManifestCommit(benchmark::State& state) {
  Scratch dir;
  NamespaceStore ns = open(state, dir);
  if (!ns.store) return;
  auto boot = bootstrap_namespace(ns, new_uuid_v7());
  if (!boot.ok()) return state.SkipWithError(boot.error().to_string().c_str());
  ManifestHandle handle = std::move(*boot);
  WriterIdentity writer{new_uuid_v7(), handle.manifest.epoch};
  for (auto _ : state) {
    auto next = commit_manifest(ns, writer, handle, next_manifest(handle.manifest, writer.writer_id));
    if (!next.ok()) return state.SkipWithError(next.error().to_string().c_str());
    handle = std::move(*next);
  }
  backend_label(state);
}
BENCHMARK(BM_ManifestCommit)->Arg(0)->Arg(1)->UseRealTime();

// The floor under every durable put: write a few hundred bytes to a file
// and fsync it.
void BM_BareFsync(benchmark::State& state) {
  Scratch dir;
  std::string file = dir.path() + "/fsync-probe";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return state.SkipWithError("cannot create the probe file");
  std::string data(320, 'f');
  for (auto _ : state) {
    if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_BareFsync)->UseRealTime();

}  // namespace
}  // namespace zorbel
