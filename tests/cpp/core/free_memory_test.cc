// Fresh memory is counted by the pages first touched: a call that fills a
// large new buffer is large, one that reuses memory is not; handing free
// memory back leaves what is in use intact.
#include "core/free_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace zorbel {
namespace {

TEST(FreshPages, CountsThePagesFirstTouched) {
  if (fresh_page_bytes() == 0) GTEST_SKIP() << "no page counts here";
  const std::size_t bytes = kLargeCallBytes + (std::size_t{16} << 20);
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const FreshPages filling;
  std::memset(mapped, 1, bytes);
  EXPECT_GE(filling.taken(), bytes);
  EXPECT_TRUE(filling.large());

  const FreshPages refilling;
  std::memset(mapped, 2, bytes);  // the same pages again
  EXPECT_LT(refilling.taken(), kLargeCallBytes);
  EXPECT_FALSE(refilling.large());
  ::munmap(mapped, bytes);
}

TEST(FreshPages, HandingBackKeepsWhatIsInUse) {
  std::vector<std::vector<char>> kept;
  for (int i = 0; i < 64; ++i) kept.emplace_back(std::size_t{1} << 16, static_cast<char>(i));
  {
    std::vector<std::vector<char>> freed;
    for (int i = 0; i < 64; ++i) freed.emplace_back(std::size_t{1} << 16, 'x');
  }
  release_free_memory();
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(kept[i].front(), static_cast<char>(i));
    EXPECT_EQ(kept[i].back(), static_cast<char>(i));
  }
}

}  // namespace
}  // namespace zorbel
