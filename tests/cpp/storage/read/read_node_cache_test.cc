// The node cache: charges, cached absences, replacement, eviction of the
// oldest manifest versions first, and large values within the budget.
#include <gtest/gtest.h>

#include "storage/read/node_cache.h"

namespace zorbel {
namespace {

NodeView person(uint8_t id_byte) {
  NodeView v;
  v.label = "Person";
  NodeId::Bytes b{};
  b[0] = id_byte;
  v.id = NodeId(b);
  v.properties.emplace("name", PropertyValue::str("a rather long name, charged at its length"));
  v.properties.emplace("age", PropertyValue::i64(3));
  return v;
}

NodeCacheKey key(uint64_t version, std::string label, uint8_t id_byte) {
  NodeId::Bytes b{};
  b[0] = id_byte;
  return NodeCacheKey{version, std::move(label), NodeId(b)};
}

uint64_t absent_entry(const NodeCacheKey& k) { return NodeCache::key_charge(k) + NodeCache::value_charge(std::nullopt); }

TEST(NodeCache, ChargesCoverWhatEntriesHold) {
  // At least the slots an entry really takes: the key and value slots, the
  // properties' map entries, and a name too long to keep inline.
  const uint64_t k = NodeCache::key_charge(key(1, "Person", 1));
  const uint64_t absent = NodeCache::value_charge(std::nullopt);
  const uint64_t node = NodeCache::value_charge(person(1));
  EXPECT_GE(k, sizeof(NodeCacheKey) + 32);
  EXPECT_GE(absent, sizeof(std::optional<NodeView>));
  EXPECT_GE(node, absent + 2 * (32 + sizeof(std::string) + sizeof(PropertyValue)) + 41);
  // A label kept inline costs nothing more; a long one its length.
  EXPECT_EQ(NodeCache::key_charge(key(1, "L", 1)), k);
  EXPECT_GE(NodeCache::key_charge(key(1, std::string(100, 'L'), 1)), k + 100);
  NodeCache c(1 << 20);
  c.insert(key(1, "Person", 1), person(1));
  c.insert(key(1, "Person", 2), std::nullopt);
  EXPECT_EQ(c.used_bytes(), k + node + k + absent);
}

TEST(NodeCache, AbsenceIsCachedAndVersionsDoNotMix) {
  NodeCache c(1 << 20);
  EXPECT_FALSE(c.get(key(1, "Person", 1)).has_value());
  c.insert(key(1, "Person", 1), std::nullopt);
  auto hit = c.get(key(1, "Person", 1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->has_value());
  EXPECT_FALSE(c.get(key(2, "Person", 1)).has_value());
  EXPECT_EQ(c.stats().hits.load(), 1u);
  EXPECT_EQ(c.stats().misses.load(), 2u);
}

TEST(NodeCache, PartOfANodeAnswersOnlyForItsProperties) {
  NodeCache c(1 << 20);
  const std::vector<std::string> name{"name"};
  const std::vector<std::string> both{"age", "name"};
  NodeView part = node_view_with(person(1), name);
  c.insert_part(key(1, "Person", 1), part, name);
  // Only a lookup of some of the part's properties is answered.
  auto hit = c.get(key(1, "Person", 1), &name);
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->properties, part.properties);
  EXPECT_FALSE(c.get(key(1, "Person", 1), &both).has_value());
  EXPECT_FALSE(c.get(key(1, "Person", 1)).has_value());
  // The whole node replaces the part; a part does not replace the whole.
  c.insert(key(1, "Person", 1), person(1));
  c.insert_part(key(1, "Person", 1), part, name);
  auto whole = c.get(key(1, "Person", 1));
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->properties, person(1).properties);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.used_bytes(), NodeCache::key_charge(key(1, "Person", 1)) + NodeCache::value_charge(person(1)));
}

TEST(NodeCache, ReplacingAKeyChargesItOnce) {
  NodeCache c(1 << 20);
  c.insert(key(1, "Person", 1), std::nullopt);
  c.insert(key(1, "Person", 1), person(1));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.used_bytes(), NodeCache::key_charge(key(1, "Person", 1)) + NodeCache::value_charge(person(1)));
  EXPECT_EQ(c.stats().inserts.load(), 2u);
  EXPECT_EQ(c.stats().evictions.load(), 0u);
  EXPECT_EQ(**c.get(key(1, "Person", 1)), person(1));
}

TEST(NodeCache, BudgetOfOneByteKeepsTheLastEntry) {
  NodeCache c(0);
  EXPECT_EQ(c.budget_bytes(), 1u);
  c.insert(key(1, "Person", 1), person(1));
  c.insert(key(1, "Person", 2), std::nullopt);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.used_bytes(), absent_entry(key(1, "Person", 2)));
  EXPECT_TRUE(c.get(key(1, "Person", 2)).has_value());
}

TEST(NodeCache, OldestVersionsGoFirst) {
  // Room for three absences of label "L".
  const uint64_t each = absent_entry(key(1, "L", 1));
  NodeCache c(3 * each);
  c.insert(key(4, "L", 1), std::nullopt);
  c.insert(key(3, "L", 1), std::nullopt);
  c.insert(key(3, "L", 2), std::nullopt);
  c.insert(key(4, "L", 2), std::nullopt);  // evicts one version-3 entry
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.get(key(4, "L", 1)).has_value());
  c.insert(key(4, "L", 3), std::nullopt);  // evicts the other one
  EXPECT_FALSE(c.get(key(3, "L", 1)).has_value());
  EXPECT_FALSE(c.get(key(3, "L", 2)).has_value());
  EXPECT_TRUE(c.get(key(4, "L", 2)).has_value());
  EXPECT_EQ(c.stats().evictions.load(), 2u);
  EXPECT_EQ(c.used_bytes(), 3u * each);
}

// Built out of line: inlined, the compiler warns about the variant's
// other members.
[[gnu::noinline]] PropertyValue list_of_two() {
  return PropertyValue::list({PropertyValue::str("abc"), PropertyValue::i64(1)});
}

TEST(NodeCache, ValuesAreChargedAtTheirSize) {
  NodeView big;
  big.label = "Doc";
  big.properties.emplace("s", PropertyValue::str(std::string(1000, 'x')));
  big.properties.emplace("b", PropertyValue::bytes(PropertyValue::Bytes(2000, 1)));
  big.properties.emplace("v", PropertyValue::vec(PropertyValue::FloatVector(100, 0.5f)));
  big.properties.emplace("l", list_of_two());
  // Each value at least at its size, and one more byte of text one more
  // byte of charge.
  EXPECT_GE(NodeCache::value_charge(big), 3u + 1000 + 2000 + 400 + 4 * (sizeof(std::string) + sizeof(PropertyValue)));
  NodeView longer = big;
  longer.properties.insert_or_assign("s", PropertyValue::str(std::string(1500, 'x')));
  EXPECT_EQ(NodeCache::value_charge(longer) - NodeCache::value_charge(big), 500u);
}

TEST(NodeCache, LargeValuesStayWithinTheBudget) {
  // 600 nodes of 1 MiB each through a cache of 32 MiB: never more than the
  // budget is charged, and what is held is at most what is charged.
  constexpr uint64_t kMiB = 1 << 20;
  NodeCache c(32 * kMiB);
  for (uint64_t i = 0; i < 600; ++i) {
    NodeView v;
    v.label = "Blob";
    v.properties.emplace("data", PropertyValue::bytes(PropertyValue::Bytes(kMiB, static_cast<uint8_t>(i))));
    c.insert(key(1 + i / 100, "Blob", static_cast<uint8_t>(i % 100 + 1)), v);
    ASSERT_LE(c.used_bytes(), c.budget_bytes()) << i;
    ASSERT_LE(c.size() * kMiB, c.used_bytes()) << i;
  }
  EXPECT_GE(c.size(), 16u);
  EXPECT_GE(c.stats().evictions.load(), 600u - c.size());
}

}  // namespace
}  // namespace zorbel
