// The sorted-file cache: shard capacities, counters, usage, least-recently-
// used eviction within the byte budget, and the bounded maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/read/cache.h"
#include "core/cache_budget.h"
#include "core/spare_buffers.h"
#include "storage/read/lru_cache.h"

namespace zorbel {
namespace {

std::vector<uint64_t> shard_capacities(const SstCache& c) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < SstCache::kObjectShards; ++i) out.push_back(c.shard_capacity(i));
  return out;
}

TEST(SstCache, ShardCapacitiesAddUp) {
  struct Case {
    uint64_t capacity;
    std::vector<uint64_t> shards;
  };
  const uint64_t eighth = uint64_t{1} << 61;
  for (const Case& c : std::vector<Case>{
           {0, {1, 0, 0, 0, 0, 0, 0, 0}},
           {1, {1, 0, 0, 0, 0, 0, 0, 0}},
           {7, {1, 1, 1, 1, 1, 1, 1, 0}},
           {9, {2, 1, 1, 1, 1, 1, 1, 1}},
           {67108864, std::vector<uint64_t>(8, 8388608)},
           {UINT64_MAX, {eighth, eighth, eighth, eighth, eighth, eighth, eighth, eighth - 1}},
       }) {
    SCOPED_TRACE(c.capacity);
    SstCache cache = SstCache::create(c.capacity);
    EXPECT_EQ(shard_capacities(cache), c.shards);
    EXPECT_EQ(cache.capacity_bytes(), c.capacity == 0 ? 1 : c.capacity);
  }
}

TEST(SstCache, CountersAndUsage) {
  SstCache cache = SstCache::create(1 << 20);
  SstCache copy = cache;
  EXPECT_EQ(cache.stats(), (SstCache::Stats{0, 0, 0, 0}));
  EXPECT_FALSE(cache.get_bytes("ns/a").has_value());
  cache.insert_bytes("ns/a", Bytes::copy_of("12345"));
  cache.insert_bytes("ns/a", Bytes::copy_of("123456789"));  // replaces, counted again
  cache.insert_bytes("ns/empty", Bytes());                  // weighs its path alone
  EXPECT_EQ(cache.stats(), (SstCache::Stats{0, 1, 3, 4 + 9 + 8}));
  auto got = copy.get_bytes("ns/a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "123456789");
  EXPECT_EQ(cache.stats(), (SstCache::Stats{1, 1, 3, 21}));
  EXPECT_TRUE(copy.shares_with(cache));
  EXPECT_FALSE(SstCache::create(1).shares_with(cache));
}

TEST(SstCache, MapCountersAreSeparate) {
  SstCache cache = SstCache::create(1 << 20);
  EXPECT_EQ(cache.get_edge_streams("p"), nullptr);
  cache.insert_edge_streams("p", std::make_shared<EdgeStreams>());
  EXPECT_NE(cache.get_edge_streams("p"), nullptr);
  EXPECT_EQ(cache.get_edge_reader("p"), nullptr);
  EXPECT_EQ(cache.get_node_meta("p"), nullptr);
  const std::vector<uint64_t> expected{0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0};
  for (size_t i = 0; i < SstCache::kCounterCount; ++i) EXPECT_EQ(cache.counter(i), expected[i]) << i;
  EXPECT_EQ(cache.stats().usage_bytes, 0u);
}

// Decoded streams are weighed and evicted like objects: however many files
// are read, the map holds at most its budget.
TEST(SstCache, DecodedStreamsStayWithinBudget) {
  SstCache cache = SstCache::create(64 * 1024);
  for (int i = 0; i < 100; ++i) {
    auto s = std::make_shared<EdgeStreams>();
    s->overflow = DecodedPropertyStream(100, std::string(64, 'x'));
    cache.insert_edge_streams("file" + std::to_string(i), s);
  }
  int kept = 0;
  for (int i = 0; i < 100; ++i) kept += cache.get_edge_streams("file" + std::to_string(i)) != nullptr;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100);
  EXPECT_NE(cache.get_edge_streams("file99"), nullptr);  // the newest stays
}

// The parts share one capacity: an entry of one part may push out an entry
// of another, the least recently used going first, and together they never
// hold more than the capacity.
TEST(SstCache, PartsShareOneCapacity) {
  const uint64_t capacity = 64 * 1024;
  SstCache cache = SstCache::create(capacity);
  auto streams = [](size_t rows) {
    auto s = std::make_shared<EdgeStreams>();
    s->overflow = DecodedPropertyStream(rows, std::string(90, 'x'));
    return s;
  };
  auto packed = [](size_t bytes) { return std::make_shared<const std::string>(bytes, 'p'); };
  cache.insert_edge_streams("old", streams(300));
  cache.insert_edge_packed_chunk("f", "w", 0, packed(20 * 1024));
  const uint64_t both = cache.held_bytes();
  EXPECT_GT(both, 40u * 1024);
  EXPECT_NE(cache.get_edge_packed_chunk("f", "w", 0), nullptr);  // now used more recently than "old"
  cache.insert_edge_packed_chunk("f", "w", 1, packed(30 * 1024));
  EXPECT_EQ(cache.get_edge_streams("old"), nullptr);  // the least recent, in another part
  EXPECT_NE(cache.get_edge_packed_chunk("f", "w", 0), nullptr);
  EXPECT_NE(cache.get_edge_packed_chunk("f", "w", 1), nullptr);
  EXPECT_LE(cache.held_bytes(), capacity);

  // Many entries of every kind: the sum stays within the capacity.
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    cache.insert_bytes("obj" + n, Bytes::copy_of(std::string(4000, 'o')));
    cache.insert_edge_streams("s" + n, streams(40));
    cache.insert_edge_packed_chunk("g" + n, "w", 0, packed(3000));
    cache.insert_edge_order("o" + n, true);
    EXPECT_LE(cache.held_bytes(), capacity);
  }
  EXPECT_GT(cache.held_bytes(), capacity / 2);
  EXPECT_LE(cache.usage_bytes(), cache.held_bytes());
}

uint64_t weigh(std::string_view key, const std::string& value) { return key.size() + value.size(); }

TEST(ShardedLruCache, EvictsLeastRecentWithinTheShard) {
  ShardedLruCache<std::string> c(1, 30, 0.9, weigh);
  c.insert("a", std::string(9, 'a'));  // 10 each
  c.insert("b", std::string(9, 'b'));
  c.insert("c", std::string(9, 'c'));
  EXPECT_EQ(c.usage(), 30u);
  c.insert("d", std::string(9, 'd'));  // evicts a
  EXPECT_FALSE(c.get("a"));
  EXPECT_TRUE(c.get("b"));              // b is read again: protected
  c.insert("e", std::string(9, 'e'));  // evicts c, the least recent unprotected one
  EXPECT_FALSE(c.get("c"));
  EXPECT_TRUE(c.get("b"));
  EXPECT_TRUE(c.get("d"));
  EXPECT_TRUE(c.get("e"));
  EXPECT_EQ(c.usage(), 30u);
}

TEST(ShardedLruCache, ProtectedShareIsBounded) {
  // Capacity 100, protected share 50: two entries of 20 read twice each fit,
  // a third pushes the least recent one back to probation.
  ShardedLruCache<std::string> c(1, 100, 0.5, weigh);
  for (std::string k : {"a", "b", "c"}) {
    c.insert(k, std::string(19, 'x'));
    EXPECT_TRUE(c.get(k));
  }
  // a went back to probation; four fresh entries of 20 evict it before b or c.
  c.insert("d", std::string(19, 'x'));
  c.insert("e", std::string(19, 'x'));
  c.insert("f", std::string(19, 'x'));
  EXPECT_FALSE(c.get("a"));
  EXPECT_TRUE(c.get("b"));
  EXPECT_TRUE(c.get("c"));
  EXPECT_LE(c.usage(), 100u);
}

TEST(ShardedLruCache, HeavierThanTheShardIsNotKept) {
  ShardedLruCache<std::string> c(2, 20, 0.9, weigh);  // 10 bytes per shard
  c.insert("k", "12345");
  EXPECT_TRUE(c.get("k"));
  c.insert("k", std::string(20, 'x'));  // replaces and is too heavy: nothing stays
  EXPECT_FALSE(c.get("k"));
  EXPECT_EQ(c.usage(), 0u);
  c.insert("j", "123456789");  // exactly a shard's capacity fits
  EXPECT_TRUE(c.get("j"));
  EXPECT_EQ(c.usage(), 10u);
}

TEST(ShardedLruCache, SharedBudgetEvictsTheOldestUseAcrossCaches) {
  CacheBudget budget(30);
  ShardedLruCache<std::string> one(1, 30, 0.9, weigh, &budget);
  ShardedLruCache<std::string> two(1, 30, 0.9, weigh, &budget);
  one.insert("a", std::string(9, 'a'));  // 10 each
  one.insert("b", std::string(9, 'b'));
  two.insert("c", std::string(9, 'c'));
  EXPECT_EQ(budget.used(), 30u);
  EXPECT_TRUE(one.get("a"));            // a is now the most recent use
  two.insert("d", std::string(9, 'd'));  // evicts b, the oldest use, from the other cache
  EXPECT_FALSE(one.get("b"));
  EXPECT_TRUE(one.get("a"));
  EXPECT_TRUE(two.get("c"));
  EXPECT_TRUE(two.get("d"));
  EXPECT_EQ(budget.used(), 30u);
  EXPECT_EQ(one.usage() + two.usage(), 30u);

  ShardedLruCache<std::string> three(1, 30, 0.9, weigh, &budget);
  three.insert("e", std::string(29, 'e'));  // fills the budget alone: every other entry goes
  EXPECT_EQ(one.usage() + two.usage(), 0u);
  EXPECT_TRUE(three.get("e"));
  EXPECT_EQ(budget.used(), 30u);
  EXPECT_TRUE(three.take("e"));
  EXPECT_EQ(budget.used(), 0u);
}

// Entries that index files go after contents, whatever their age.
TEST(ShardedLruCache, IndexEntriesGoAfterContents) {
  CacheBudget budget(100);
  ShardedLruCache<std::string> index(1, 100, 0.9, weigh, &budget, CacheBudget::Kind::Index);
  ShardedLruCache<std::string> contents(1, 100, 0.9, weigh, &budget);
  index.insert("i", std::string(29, 'i'));  // 30, the oldest
  EXPECT_EQ(budget.room(), 70u);  // what contents may take at most
  contents.insert("a", std::string(29, 'a'));
  contents.insert("b", std::string(29, 'b'));
  contents.insert("c", std::string(29, 'c'));  // 120: a goes, not the older i
  EXPECT_EQ(index.usage(), 30u);
  EXPECT_FALSE(contents.get("a"));
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_EQ(budget.room(), 70u);  // contents leave it as it is
  contents.insert("big", std::string(70, 'x'));  // 71: more than the room, not kept, nothing pushed out
  EXPECT_FALSE(contents.get("big"));
  EXPECT_TRUE(contents.get("b"));
  EXPECT_EQ(budget.used(), 90u);
  index.insert("j", std::string(69, 'j'));  // 160: the contents go, i stays
  EXPECT_EQ(contents.usage(), 0u);
  EXPECT_EQ(index.usage(), 100u);
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(budget.room(), 0u);
  EXPECT_TRUE(index.take("j"));
  EXPECT_EQ(budget.room(), 70u);
}

// Spare result buffers and cache entries share one budget: whichever was
// used longest ago goes first.
TEST(ShardedLruCache, SpareBuffersShareTheBudget) {
  auto budget = std::make_shared<CacheBudget>(10000);
  ShardedLruCache<std::string> cache(1, 10000, 0.9, weigh, budget.get());
  auto spares = SpareBuffers::make(budget, 1000);
  cache.insert("old", std::string(2997, 'o'));   // 3000
  cache.insert("new", std::string(2997, 'n'));   // 3000
  spares->take<std::string>(5000).reset();       // given back: "old" goes
  EXPECT_EQ(spares->held_bytes(), 5000u);
  EXPECT_FALSE(cache.get("old"));
  EXPECT_TRUE(cache.get("new"));
  EXPECT_EQ(budget->used(), 8000u);
  cache.insert("more", std::string(3996, 'm'));  // 4000: the spare buffer is the oldest use now
  EXPECT_EQ(spares->held_bytes(), 0u);
  EXPECT_TRUE(cache.get("new"));
  EXPECT_TRUE(cache.get("more"));
  EXPECT_EQ(budget->used(), 7000u);
  spares->take<std::string>(20000).reset();  // larger than the budget: not kept
  EXPECT_EQ(spares->held_bytes(), 0u);
  EXPECT_EQ(budget->used(), 7000u);
}

TEST(ShardedLruCache, ARemovedCacheGivesItsBytesBack) {
  CacheBudget budget(100);
  ShardedLruCache<std::string> kept(2, 100, 0.9, weigh, &budget);
  kept.insert("a", std::string(9, 'a'));
  {
    ShardedLruCache<std::string> gone(1, 100, 0.9, weigh, &budget);
    gone.insert("b", std::string(39, 'b'));
    EXPECT_EQ(budget.used(), 50u);
  }
  EXPECT_EQ(budget.used(), 10u);
  kept.insert("c", std::string(39, 'c'));  // settles over the remaining cache alone
  EXPECT_EQ(budget.used(), 50u);
}

}  // namespace
}  // namespace zorbel
