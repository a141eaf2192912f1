#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "query/exec/row/node_numbers.h"
#include "storage/session_fixture.h"

namespace zorbel::walker {
namespace {

using zorbel::testing::id_from;

// Room made before, between and after inserts (more, less, none): every id
// keeps the first number it was given, ids never inserted stay absent.
TEST(WalkIdIndex, ReserveKeepsEveryNumber) {
  IdIndex index;
  index.reserve(0);
  EXPECT_EQ(index.find(id_from(1, 1)), IdIndex::kAbsent);
  const std::vector<std::size_t> reserves = {10, 3, 5000, 0, 40000};
  uint32_t next = 0;
  for (std::size_t room : reserves) {
    index.reserve(index.size() + room);
    for (std::size_t k = 0; k < 1000; ++k, ++next) {
      EXPECT_EQ(index.insert(id_from(next % 7, next), next), next);
      EXPECT_EQ(index.insert(id_from(next % 7, next), next + 1), next);
    }
  }
  EXPECT_EQ(index.size(), next);
  for (uint32_t n = 0; n < next; ++n) EXPECT_EQ(index.find(id_from(n % 7, n)), n);
  EXPECT_EQ(index.find(id_from(1, next + 1)), IdIndex::kAbsent);
}

}  // namespace
}  // namespace zorbel::walker
