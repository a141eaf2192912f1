// The node cache: charges, cached absences, replacement and eviction of the
// oldest manifest versions first.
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
  v.properties.emplace("name", PropertyValue::str("a rather long name that is not charged"));
  v.properties.emplace("age", PropertyValue::i64(3));
  return v;
}

NodeCacheKey key(uint64_t version, std::string label, uint8_t id_byte) {
  NodeId::Bytes b{};
  b[0] = id_byte;
  return NodeCacheKey{version, std::move(label), NodeId(b)};
}

TEST(NodeCache, Charges) {
  EXPECT_EQ(NodeCache::key_charge(key(1, "Person", 1)), 38u);
  EXPECT_EQ(NodeCache::value_charge(person(1)), 269u);
  EXPECT_EQ(NodeCache::value_charge(std::nullopt), 32u);
  NodeCache c(1 << 20);
  c.insert(key(1, "Person", 1), person(1));
  c.insert(key(1, "Person", 2), std::nullopt);
  EXPECT_EQ(c.used_bytes(), 307u + 70u);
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

TEST(NodeCache, ReplacingAKeyChargesItOnce) {
  NodeCache c(1 << 20);
  c.insert(key(1, "Person", 1), std::nullopt);
  c.insert(key(1, "Person", 1), person(1));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.used_bytes(), 307u);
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
  EXPECT_EQ(c.used_bytes(), 70u);
  EXPECT_TRUE(c.get(key(1, "Person", 2)).has_value());
}

TEST(NodeCache, OldestVersionsGoFirst) {
  // Room for three absences of label "L" (32 + 33 = 65 each).
  NodeCache c(3 * 65);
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
  EXPECT_EQ(c.used_bytes(), 3u * 65u);
}

}  // namespace
}  // namespace zorbel
