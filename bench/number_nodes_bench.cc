// Numbering the nodes of an adjacency image of 800,000 edges with random
// ids: keys of 100,000 nodes whose partners are the keys themselves (one
// label at both ends), or 80,000 nodes none of which is a key (two labels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "random_ids.h"
#include "storage/read/adjacency.h"

namespace {

using namespace zorbel;

constexpr uint32_t kKeys = 100000;
constexpr uint32_t kDegree = 8;

CsrAdjacency image_of(bool partners_are_keys) {
  std::mt19937_64 rng(7);
  std::vector<NodeId> keys(kKeys), ends(partners_are_keys ? 0 : 80000);
  for (NodeId& id : keys) id = bench::uuid4(rng);
  for (NodeId& id : ends) id = bench::uuid4(rng);
  std::sort(keys.begin(), keys.end());
  const std::vector<NodeId>& pool = partners_are_keys ? keys : ends;
  CsrAdjacency image;
  image.keys = keys;
  image.offsets.push_back(0);
  for (uint32_t k = 0; k < kKeys; ++k) {
    std::vector<NodeId> partners;
    for (uint32_t j = 0; j < kDegree; ++j) partners.push_back(pool[rng() % pool.size()]);
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    image.partners.insert(image.partners.end(), partners.begin(), partners.end());
    image.offsets.push_back(static_cast<uint32_t>(image.partners.size()));
  }
  image.lsns.assign(image.partners.size(), 1);
  image.tombstones.assign(image.partners.size(), 0);
  return image;
}

void BM_NumberNodes(benchmark::State& state) {
  const CsrAdjacency plain = image_of(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    CsrAdjacency image = plain;
    state.ResumeTiming();
    adjacency::number_nodes(image);
    benchmark::DoNotOptimize(image.partner_numbers.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.partners.size()));
}
// 1: partners are keys; 0: no partner is a key.
BENCHMARK(BM_NumberNodes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
