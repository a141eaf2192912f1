#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/memtable/persistent_map.h"

namespace zorbel {
namespace {

using Map = PersistentMap<int, std::string>;

std::vector<std::pair<int, std::string>> contents(const Map& m) {
  std::vector<std::pair<int, std::string>> out;
  m.for_each([&](int k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

std::vector<std::pair<int, std::string>> contents(const std::map<int, std::string>& m) {
  return {m.begin(), m.end()};
}

// Random inserts and overwrites against std::map, with copies taken along the
// way: every copy must keep exactly the contents it had when it was taken.
// Inserts `batch` into both the map and its model; the values the map
// reports as replaced (possibly from several threads) must be exactly the
// model's earlier ones, each once.
void insert_and_check(Map& live, std::map<int, std::string>& model, const std::map<int, std::string>& batch) {
  std::vector<std::pair<int, std::string>> items(batch.begin(), batch.end());
  std::mutex mu;
  std::map<int, std::string> replaced;
  live.insert_sorted(std::span(items), [&](int k, const std::string& old, auto&) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(replaced.emplace(k, old).second) << "replaced twice: " << k;
  });
  std::map<int, std::string> expected_replaced;
  for (const auto& [k, v] : batch) {
    auto it = model.find(k);
    if (it != model.end()) expected_replaced.emplace(k, it->second);
    model[k] = v;
  }
  EXPECT_EQ(replaced, expected_replaced);
  ASSERT_EQ(live.size(), model.size());
}

TEST(PersistentMap, CopiesKeepTheirContentsWhileTheOriginalChanges) {
  std::mt19937 rng(7);
  Map live;
  std::map<int, std::string> model;
  std::vector<std::pair<Map, std::map<int, std::string>>> frozen;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 3000);
    const std::string value = "v" + std::to_string(step);
    auto replaced = live.insert_or_assign(key, value);
    auto it = model.find(key);
    if (it == model.end()) {
      EXPECT_FALSE(replaced.has_value());
      model.emplace(key, value);
    } else {
      ASSERT_TRUE(replaced.has_value());
      EXPECT_EQ(*replaced, it->second);
      it->second = value;
    }
    if (step % 997 == 0) frozen.emplace_back(live, model);
  }
  EXPECT_EQ(live.size(), model.size());
  EXPECT_EQ(contents(live), contents(model));
  for (const auto& [copy, expected] : frozen) {
    EXPECT_EQ(copy.size(), expected.size());
    EXPECT_EQ(contents(copy), contents(expected));
  }
}

TEST(PersistentMap, FindAndLowerBound) {
  Map m;
  for (int k : {50, 10, 30, 20, 40}) m.insert_or_assign(k, std::to_string(k));
  ASSERT_NE(m.find(30), nullptr);
  EXPECT_EQ(*m.find(30), "30");
  EXPECT_EQ(m.find(35), nullptr);

  std::vector<int> from25;
  for (auto c = m.lower_bound(25); c.valid(); c.next()) from25.push_back(c.key());
  EXPECT_EQ(from25, (std::vector<int>{30, 40, 50}));
  EXPECT_FALSE(m.lower_bound(51).valid());
  EXPECT_EQ(m.lower_bound(10).key(), 10);
  EXPECT_FALSE(Map().begin().valid());
}

// Sorted insertion is the worst case for an unbalanced tree; the AVL tree
// stays shallow, and dropping a big tree must not recurse per element.
TEST(PersistentMap, SequentialInsertsAndLargeRelease) {
  auto m = std::make_unique<Map>();
  for (int k = 0; k < 300000; ++k) m->insert_or_assign(k, {});
  EXPECT_EQ(m->size(), 300000u);
  int expected = 0;
  bool ordered = true;
  m->for_each([&](int k, const std::string&) { ordered = ordered && (k == expected++); });
  EXPECT_TRUE(ordered);
  m.reset();
}

// A reader walks a copy on another thread while the owner keeps editing.
TEST(PersistentMap, ReadersOfACopyDoNotSeeConcurrentEdits) {
  Map live;
  for (int k = 0; k < 5000; ++k) live.insert_or_assign(k, "old");
  const Map copy = live;
  std::thread reader([&copy] {
    for (int round = 0; round < 20; ++round) {
      size_t n = 0;
      copy.for_each([&](int, const std::string& v) {
        EXPECT_EQ(v, "old");
        ++n;
      });
      EXPECT_EQ(n, 5000u);
    }
  });
  for (int k = 0; k < 10000; ++k) live.insert_or_assign(k, "new");
  reader.join();
  EXPECT_EQ(live.size(), 10000u);
  EXPECT_EQ(*live.find(1), "new");
  EXPECT_EQ(*copy.find(1), "old");
}

// Sorted batches of every size, fresh keys and replaced ones, into maps of
// every size, against std::map; copies taken along the way keep their
// contents, the callback sees exactly the replaced values, and the tree stays
// balanced.
TEST(PersistentMap, SortedBatchesAgreeWithSingleInserts) {
  std::mt19937 rng(11);
  Map live;
  std::map<int, std::string> model;
  std::vector<std::pair<Map, std::map<int, std::string>>> frozen;
  for (int round = 0; round < 400; ++round) {
    const int span = round % 3 == 0 ? 200 : 100000;
    const size_t n = round % 7 == 0 ? 1 : rng() % (round % 5 == 0 ? 3000 : 60);
    std::map<int, std::string> batch;
    for (size_t i = 0; i < n; ++i) {
      batch[static_cast<int>(rng() % span)] = "r" + std::to_string(round) + "." + std::to_string(i);
    }
    ASSERT_NO_FATAL_FAILURE(insert_and_check(live, model, batch));
    if (round % 37 == 0) frozen.emplace_back(live, model);
    const double bound = 1.45 * std::log2(static_cast<double>(live.size()) + 2);
    ASSERT_LE(live.height(), bound) << "round " << round;
  }
  EXPECT_EQ(contents(live), contents(model));
  for (const auto& [copy, expected] : frozen) EXPECT_EQ(contents(copy), contents(expected));

  // One batch far above and one far below everything: the join walks one
  // spine and the tree stays balanced.
  for (int base : {1000000, -1000000}) {
    std::vector<std::pair<int, std::string>> items;
    for (int k = 0; k < 5000; ++k) items.emplace_back(base + k, "edge");
    live.insert_sorted(std::span(items), [](int, const std::string&, auto&) { ADD_FAILURE(); });
    for (int k = 0; k < 5000; ++k) model[base + k] = "edge";
    EXPECT_LE(live.height(), 1.45 * std::log2(static_cast<double>(live.size()) + 2));
  }
  EXPECT_EQ(contents(live), contents(model));
}

// Batches large enough to be applied by several threads: the result, the
// replaced values (reported from those threads) and earlier copies are as
// with single inserts.
TEST(PersistentMap, LargeBatchesSplitOverThreads) {
  std::mt19937 rng(5);
  Map live;
  std::map<int, std::string> model;
  std::vector<std::pair<Map, std::map<int, std::string>>> frozen;
  for (int round = 0; round < 6; ++round) {
    std::map<int, std::string> batch;
    const size_t n = round == 0 ? 3 * Map::kParallelItems : 5 * Map::kParallelItems;
    while (batch.size() < n) batch[static_cast<int>(rng() % 200000)] = "b" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(insert_and_check(live, model, batch));
    EXPECT_LE(live.height(), 1.45 * std::log2(static_cast<double>(live.size()) + 2));
    frozen.emplace_back(live, model);
  }
  EXPECT_EQ(contents(live), contents(model));
  for (const auto& [copy, expected] : frozen) EXPECT_EQ(contents(copy), contents(expected));
}

// Erasing present and absent keys, against std::map: copies taken along the
// way keep their contents, the removed key and value come back, and the tree
// stays balanced.
TEST(PersistentMap, EraseAgreesWithStdMap) {
  std::mt19937 rng(3);
  Map live;
  std::map<int, std::string> model;
  std::vector<std::pair<Map, std::map<int, std::string>>> frozen;
  for (int step = 0; step < 30000; ++step) {
    const int key = static_cast<int>(rng() % 2000);
    if (rng() % 3 == 0) {
      auto removed = live.erase(key);
      auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_FALSE(removed.has_value()) << key;
      } else {
        ASSERT_TRUE(removed.has_value()) << key;
        EXPECT_EQ(removed->first, key);
        EXPECT_EQ(removed->second, it->second);
        model.erase(it);
      }
    } else {
      live.insert_or_assign(key, "v" + std::to_string(step));
      model[key] = "v" + std::to_string(step);
    }
    ASSERT_EQ(live.size(), model.size());
    if (step % 1499 == 0) {
      frozen.emplace_back(live, model);
      ASSERT_LE(live.height(), 1.45 * std::log2(static_cast<double>(live.size()) + 2)) << "step " << step;
    }
  }
  EXPECT_EQ(contents(live), contents(model));
  for (const auto& [copy, expected] : frozen) EXPECT_EQ(contents(copy), contents(expected));
  // Down to empty, in random order.
  std::vector<int> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int k : keys) ASSERT_TRUE(live.erase(k).has_value());
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(live.height(), 0);
  EXPECT_FALSE(live.erase(1).has_value());
}

}  // namespace
}  // namespace zorbel
