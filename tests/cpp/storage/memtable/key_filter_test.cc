// The memtable's key filter, and what a batch learns from it before it goes
// in: whether it replaces anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/memtable/key_filter.h"
#include "storage/memtable/memtable.h"
#include "storage/session_fixture.h"

namespace zorbel {
namespace {

using testing::id_from;

MemKey node_key(const std::string& label, uint64_t n) { return MemKey::node(label, id_from(n * 0x9e3779b97f4a7c15ULL, n)); }
MemKey edge_key(const std::string& type, uint64_t a, uint64_t b) {
  return MemKey::edge(type, id_from(a, a * 31), id_from(b, b * 17));
}

TEST(KeyFilter, EveryAddedKeyMayBeThereAndFewOthersAre) {
  // Across the growth from one layer to several, every key added answers
  // "maybe"; of a million keys never added few do.
  KeyFilter filter;
  constexpr uint64_t kAdded = 5 * KeyFilter::kFirstCapacity;
  for (uint64_t n = 0; n < kAdded; ++n) filter.add(KeyFilter::hash(node_key("P", n)));
  EXPECT_EQ(filter.count(), kAdded);
  for (uint64_t n = 0; n < kAdded; ++n) ASSERT_TRUE(filter.may_contain(KeyFilter::hash(node_key("P", n)))) << n;
  size_t maybe = 0;
  for (uint64_t n = kAdded; n < kAdded + 1'000'000; ++n) maybe += filter.may_contain(KeyFilter::hash(node_key("P", n)));
  EXPECT_LT(maybe, 10'000u);  // under 1%
  // Three layers (64k, 128k, 256k keys) at two bytes a key.
  EXPECT_EQ(filter.bytes(), 7 * KeyFilter::kFirstCapacity * 2);
}

TEST(KeyFilter, KeysOfOtherNamesOrKindsHashApart) {
  const std::vector<MemKey> keys = {node_key("P", 1), node_key("Q", 1), node_key("", 1), edge_key("P", 1, 1),
                                    edge_key("K", 1, 2), edge_key("K", 2, 1), edge_key("KN", 1, 2)};
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(KeyFilter::hash(keys[i]), KeyFilter::hash(keys[j])) << i << " " << j;
  }
}

std::vector<PendingInsert> batch_of(const std::vector<MemKey>& keys, uint64_t first_lsn) {
  std::vector<PendingInsert> out;
  for (const MemKey& k : keys) out.push_back(PendingInsert{k, first_lsn++, Bytes::copy_of("{}")});
  return out;
}

TEST(Memtable, ABatchTellsBeforeItGoesInWhetherItReplacesAnything) {
  // The memtable holds P:1..1000 and K:(1,2); a key taken back out by a
  // revert stays in the filter but is not held.
  struct Case {
    const char* name;
    std::vector<MemKey> batch;
    bool replaces;
  };
  std::vector<MemKey> fresh_many;
  for (uint64_t n = 5000; n < 5000 + 70'000; ++n) fresh_many.push_back(node_key("P", n));
  std::vector<MemKey> many_and_one_held = fresh_many;
  many_and_one_held.push_back(node_key("P", 999));
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"new keys", {node_key("P", 2000), edge_key("K", 2, 1)}, false},
      {"many new keys", fresh_many, false},
      {"a held node", {node_key("P", 2000), node_key("P", 7)}, true},
      {"a held edge", {edge_key("K", 1, 2)}, true},
      {"many new keys and one held", many_and_one_held, true},
      {"a key staged twice", {node_key("P", 3000), node_key("P", 3001), node_key("P", 3000)}, true},
      {"a held id under another label", {node_key("Q", 7), edge_key("L", 1, 2)}, false},
      {"a key taken back out", {node_key("P", 4000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable m;
    std::vector<MemKey> held;
    for (uint64_t n = 1; n <= 1000; ++n) held.push_back(node_key("P", n));
    held.push_back(edge_key("K", 1, 2));
    std::vector<PendingInsert> first = batch_of(held, 1);
    (void)m.apply_reversibly(std::span(first));
    std::vector<PendingInsert> taken_back = batch_of({node_key("P", 4000)}, 5000);
    m.revert(std::span(taken_back), m.apply_reversibly(std::span(taken_back)));
    ASSERT_EQ(m.size(), held.size());

    std::vector<PendingInsert> batch = batch_of(c.batch, 10'000);
    std::optional<bool> told;
    const size_t before = m.size();
    (void)m.apply_reversibly(std::span(batch), [&](bool replaces) {
      EXPECT_FALSE(told.has_value());
      EXPECT_EQ(m.size(), before);  // told before anything goes in
      told = replaces;
    });
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(*told, c.replaces);
    // The keys the batch added now count as held.
    std::vector<PendingInsert> again = batch_of(c.batch, 200'000);
    std::optional<bool> told_again;
    (void)m.apply_reversibly(std::span(again), [&](bool replaces) { told_again = replaces; });
    EXPECT_EQ(*told_again, !c.batch.empty());
  }
}

TEST(Memtable, KeysInsertedOneByOneCountAsHeld) {
  Memtable m;
  m.insert(node_key("P", 1), 1, Bytes::copy_of("{}"));
  m.insert(edge_key("K", 1, 2), 2, std::nullopt);
  for (const MemKey& k : {node_key("P", 1), edge_key("K", 1, 2)}) {
    std::vector<PendingInsert> batch = batch_of({k}, 10);
    bool replaces = false;
    (void)m.apply_reversibly(std::span(batch), [&](bool r) { replaces = r; });
    EXPECT_TRUE(replaces);
  }
}

}  // namespace
}  // namespace zorbel
