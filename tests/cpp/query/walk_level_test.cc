// A level of walks keeps the nodes in the order first reached with their
// summed walks, whatever its room: the small table, the flat array it
// becomes past half the graph, and after clears and retains that reuse it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "query/exec/row/walk_level.h"

namespace zorbel::walker {
namespace {

// Checks `level` against the reference: nodes in first-reached order and
// the walks at each.
void expect_same(const WalkLevel& level, const std::vector<uint32_t>& order,
                 const std::map<uint32_t, uint64_t>& walks) {
  ASSERT_EQ(level.nodes(), order);
  uint64_t total = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(level.walks_at(i), walks.at(order[i]));
    EXPECT_EQ(level.walks(order[i]), walks.at(order[i]));
    total += walks.at(order[i]);
  }
  EXPECT_EQ(level.total(), total);
}

TEST(WalkLevel, HoldsNodesInOrderAtEverySize) {
  struct Case {
    std::size_t universe;
    uint32_t nodes;   // distinct nodes added
    uint32_t stride;  // numbers n * stride % span
    uint32_t span;
  };
  const Case cases[] = {
      {0, 5, 7, 1000},             // a few, no graph size known
      {0, 5000, 7919, 1 << 20},    // many in the table
      {1000, 900, 7, 1000},        // becomes flat
      {100, 300, 13, 5000},        // flat, numbers past the graph's size
  };
  for (const Case& c : cases) {
    WalkLevel level(c.universe);
    for (int round = 0; round < 3; ++round) {
      std::vector<uint32_t> order;
      std::map<uint32_t, uint64_t> walks;
      for (uint32_t i = 0; i < c.nodes; ++i) {
        const uint32_t n = static_cast<uint32_t>(uint64_t{i} * c.stride % c.span);
        if (walks.emplace(n, 0).second) order.push_back(n);
        level.add(n, i % 3 + 1);
        walks[n] += i % 3 + 1;
        // Each node is added again later, summing.
        if (i % 4 == 0) {
          level.add(n, 5);
          walks[n] += 5;
        }
      }
      expect_same(level, order, walks);
      EXPECT_EQ(level.walks(c.span + 1), 0u);
      // Keeping the even numbers keeps their order and walks; adding
      // afterwards finds the kept nodes and places new ones after them.
      level.retain([](uint32_t n) { return n % 2 == 0; });
      std::vector<uint32_t> kept;
      for (uint32_t n : order) {
        if (n % 2 == 0) kept.push_back(n);
      }
      for (uint32_t n : order) {
        if (n % 2 != 0) {
          EXPECT_EQ(level.walks(n), 0u);
          walks.erase(n);
        }
      }
      expect_same(level, kept, walks);
      if (!kept.empty()) {
        level.add(kept.front(), 1);
        walks[kept.front()] += 1;
      }
      level.add(1, 2);
      kept.push_back(1);
      walks[1] = 2;
      expect_same(level, kept, walks);
      level.set_all(1);
      for (auto& [n, w] : walks) w = 1;
      expect_same(level, kept, walks);
      const std::vector<uint64_t> flat = level.by_number(4);
      for (uint32_t n : kept) EXPECT_EQ(flat.at(n), 1u);
      level.clear();
      EXPECT_TRUE(level.empty());
      for (uint32_t n : kept) EXPECT_EQ(level.walks(n), 0u);
    }
  }
}

TEST(WalkLevel, SumsSaturate) {
  WalkLevel level;
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  level.add(3, most - 1);
  level.add(3, 5);
  level.add(4, 1);
  EXPECT_EQ(level.walks(3), most);
  EXPECT_EQ(level.total(), most);
}

}  // namespace
}  // namespace zorbel::walker
