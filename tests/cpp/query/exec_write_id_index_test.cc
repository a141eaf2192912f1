/*
 * Checks that the map from node ids to positions keeps the first position given for an id, answers
 * npos for absent ids, and loses no entry as its table grows.
 */
#include "query/exec/write/id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "storage/session_fixture.h"

namespace zorbel::writer {
namespace {

using zorbel::testing::id_from;

TEST(WriteIdIndex, EmptyFindsNothing) {
  IdIndex index;
  EXPECT_EQ(index.find(NodeId()), IdIndex::npos);
  EXPECT_EQ(index.size(), 0u);
}

TEST(WriteIdIndex, InsertKeepsTheFirstPosition) {
  IdIndex index;
  EXPECT_EQ(index.insert(id_from(1, 2), 0), std::make_pair(std::size_t{0}, true));
  // A repeated id keeps its old position: the 7 is dropped, and the pair holds the stored 0 and
  // false.
  EXPECT_EQ(index.insert(id_from(1, 2), 7), std::make_pair(std::size_t{0}, false));
  EXPECT_EQ(index.find(id_from(1, 2)), 0u);
  EXPECT_EQ(index.find(id_from(2, 1)), IdIndex::npos);
  EXPECT_EQ(index.size(), 1u);
}

// Random ids and ids differing in one half only (ids callers choose), many
// enough to grow the table several times.
TEST(WriteIdIndex, FindsEveryIdAcrossGrowth) {
  std::mt19937_64 rng(7);
  std::vector<NodeId> ids;
  for (uint64_t i = 0; i < 5000; ++i) ids.push_back(id_from(rng(), rng()));
  for (uint64_t i = 0; i < 5000; ++i) ids.push_back(id_from(0, i));
  // Starts at i + 1 because id_from(0, 0) is already in the list from the loop above, and a
  // repeated id would make insert return false.
  for (uint64_t i = 0; i < 5000; ++i) ids.push_back(id_from((i + 1) << 32, 0));
  IdIndex index;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(index.insert(ids[i], i), std::make_pair(i, true)) << i;
  }
  EXPECT_EQ(index.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index.find(ids[i]), i) << i;
  EXPECT_EQ(index.find(id_from(0, 5000)), IdIndex::npos);
  EXPECT_EQ(index.find(id_from(1, 1)), IdIndex::npos);
}

}  // namespace
}  // namespace zorbel::writer
