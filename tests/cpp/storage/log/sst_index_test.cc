/*
 * Checks which files an index reports for a kind and scope, and which of those may hold a given
 * key. Answers are positions in the descriptor list the index was built from, and lookup_range is
 * handed that same list again.
 */
#include "storage/log/sst_index.h"

#include <gtest/gtest.h>

namespace zorbel {
namespace {

// A 16-byte key holding `n` as a big-endian number.
NodeId key(uint64_t n) {
  // Bytes 0 to 7 stay zero and n fills 8 to 15, so keys order as their numbers do.
  NodeId::Bytes b{};
  for (int i = 15; i >= 8; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
  return NodeId(b);
}

SstDescriptor file(SstKind kind, std::string scope, uint64_t lo, uint64_t hi) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.min_key = key(lo);
  d.max_key = key(hi);
  return d;
}

std::vector<size_t> list(std::span<const size_t> s) { return {s.begin(), s.end()}; }

TEST(SstIndex, LookupByScopeAndKey) {
  EXPECT_TRUE(SstIndex::build({})->lookup(SstKind::Nodes, "A").empty());

  std::vector<SstDescriptor> ssts = {
      file(SstKind::Nodes, "A", 40, 50),    // 0
      file(SstKind::EdgesFwd, "A", 0, 99),  // 1: same scope text, other kind
      file(SstKind::Nodes, "A", 10, 20),    // 2
      file(SstKind::Nodes, "B", 10, 20),    // 3
      file(SstKind::Nodes, "A", 15, 30),    // 4
      file(SstKind::Nodes, "A", 10, 12),    // 5: same min_key as 2, later in the manifest
  };
  auto index = SstIndex::build(ssts);
  // Ordered by min_key (10, 10, 15, 40), ties by position.
  EXPECT_EQ(list(index->lookup(SstKind::Nodes, "A")), (std::vector<size_t>{2, 5, 4, 0}));
  EXPECT_EQ(list(index->lookup(SstKind::EdgesFwd, "A")), (std::vector<size_t>{1}));
  EXPECT_TRUE(index->lookup(SstKind::EdgesInv, "A").empty());
  EXPECT_TRUE(index->lookup(SstKind::Nodes, "a").empty());

  // Both ends of a range count: 50 finds file 0, 51 nothing. At 10, files 2 and 5 tie on min_key
  // and the later one comes first; at 18, file 5 has already ended.
  struct Case {
    uint64_t k;
    std::vector<size_t> want;  // largest min_key first
  } cases[] = {{18, {4, 2}}, {35, {}}, {40, {0}}, {50, {0}}, {51, {}}, {9, {}}, {10, {5, 2}}, {12, {5, 2}}, {20, {4, 2}}};
  for (auto& c : cases) {
    EXPECT_EQ(index->lookup_range(ssts, SstKind::Nodes, "A", key(c.k)), c.want) << c.k;
  }
  EXPECT_EQ(index->lookup_range(ssts, SstKind::Nodes, "C", key(18)), std::vector<size_t>{});
  // Keys order as unsigned bytes, the first byte most significant.
  NodeId::Bytes high{};
  // Compared as a signed byte, 0x80 would sort below key 1 and flip the expected order.
  high[0] = 0x80;
  std::vector<SstDescriptor> wide = {file(SstKind::Nodes, "A", 0, 0), file(SstKind::Nodes, "A", 1, 1)};
  wide[0].min_key = wide[0].max_key = NodeId(high);
  auto w = SstIndex::build(wide);
  EXPECT_EQ(list(w->lookup(SstKind::Nodes, "A")), (std::vector<size_t>{1, 0}));
}

}  // namespace
}  // namespace zorbel
