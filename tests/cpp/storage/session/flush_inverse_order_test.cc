// The order of an edge type's inverse file: every forward position, in
// (partner, position) order, whatever runs the entries came in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "storage/session/flush_groups.h"

namespace zorbel {
namespace {

// Runs of the given sizes whose partners are drawn from `partners`
// distinct ids (a few ids share a top bits bucket, many ids repeat).
std::vector<EdgeRun> runs_of(const std::vector<size_t>& sizes, uint64_t partners, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids(partners);
  for (uint64_t& id : ids) id = rng();
  if (partners > 2) ids[1] = ids[0] ^ 1;  // same top bits, other low bits
  std::vector<EdgeRun> runs;
  size_t offset = 0;
  for (size_t size : sizes) {
    EdgeRun r;
    r.offset = offset;
    for (size_t i = 0; i < size; ++i) {
      const uint64_t high = ids[rng() % partners];
      r.inverse.push_back(InverseSlot{high, high * 7, i});
    }
    offset += size;
    runs.push_back(std::move(r));
  }
  return runs;
}

TEST(FlushInverseOrder, EveryPositionInPartnerThenPositionOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t partners;
  };
  const std::vector<Case> cases = {
      {"no runs", {}, 1},
      {"empty runs", {0, 0}, 1},
      {"one partner", {5, 3}, 1},
      {"one run", {1000}, 50},
      {"several runs", {700, 1, 0, 2000}, 300},
      {"runs cut into pieces", {(size_t{1} << 20) + 3, 5, (size_t{1} << 21) + 1}, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EdgeRun> runs = runs_of(c.sizes, c.partners, 7);
    std::vector<InverseSlot> all;
    size_t total = 0;
    for (const EdgeRun& r : runs) {
      for (const InverseSlot& s : r.inverse) all.push_back(InverseSlot{s.high, s.low, s.position + r.offset});
      total += r.inverse.size();
    }
    std::sort(all.begin(), all.end());
    std::vector<size_t> expected;
    for (const InverseSlot& s : all) expected.push_back(s.position);

    EXPECT_EQ(inverse_order(runs, total), expected);
    for (const EdgeRun& r : runs) EXPECT_TRUE(r.inverse.empty());
  }
}

}  // namespace
}  // namespace zorbel
