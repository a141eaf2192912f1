#include "core/spare_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorbel {
namespace {

using Ints = std::vector<uint32_t>;

// A pool keeping buffers of 1 KiB and up, 64 KiB at most.
std::shared_ptr<SpareBuffers> small_pool() { return SpareBuffers::make(64 << 10, 1 << 10); }

TEST(SpareBuffers, ABufferGivenBackIsTakenAgain) {
  auto pool = small_pool();
  const uint32_t* first = nullptr;
  {
    std::shared_ptr<Ints> a = pool->take<Ints>(1000);
    ASSERT_EQ(a->size(), 1000u);
    first = a->data();
    std::shared_ptr<const Ints> reader = a;  // a second holder
    a.reset();
    EXPECT_EQ(pool->held_bytes(), 0u);  // still held by the reader
  }
  EXPECT_EQ(pool->held_bytes(), 4000u);
  std::shared_ptr<Ints> b = pool->take<Ints>(600);
  EXPECT_EQ(b->data(), first);
  EXPECT_EQ(b->size(), 600u);
  EXPECT_EQ(pool->held_bytes(), 0u);
}

TEST(SpareBuffers, AHeldBufferIsNeverHandedOut) {
  auto pool = small_pool();
  std::shared_ptr<Ints> kept = pool->take<Ints>(1000);
  for (uint32_t i = 0; i < 1000; ++i) (*kept)[i] = i;
  pool->take<Ints>(1000).reset();  // given back, then taken below
  std::shared_ptr<Ints> later = pool->take<Ints>(1000);
  EXPECT_NE(later->data(), kept->data());
  for (uint32_t& v : *later) v = 7;
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ((*kept)[i], i);
}

TEST(SpareBuffers, WhatIsKept) {
  struct Case {
    const char* name;
    std::size_t given;  // cells of the buffer given back
    std::size_t asked;  // cells then asked for
    bool kept;
    bool reused;
  };
  const Case cases[] = {
      {"same size", 1000, 1000, true, true},
      {"smaller, within twice", 1000, 500, true, true},
      {"more than twice as large", 1000, 499, true, false},
      {"too small for the asked", 1000, 1001, true, false},
      {"below the keeping size", 200, 200, false, false},
      {"above the cap", 20000, 20000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = small_pool();
    const uint32_t* given = nullptr;
    {
      std::shared_ptr<Ints> a = pool->take<Ints>(c.given);
      given = a->data();
    }
    EXPECT_EQ(pool->held_bytes(), c.kept ? c.given * 4 : 0);
    std::shared_ptr<Ints> b = pool->take<Ints>(c.asked);
    EXPECT_EQ(b->size(), c.asked);
    // A buffer not kept was freed, so a fresh one may have its place.
    if (c.kept) {
      EXPECT_EQ(b->data() == given, c.reused);
    }
    EXPECT_EQ(pool->held_bytes(), c.kept && !c.reused ? c.given * 4 : 0);
  }
}

TEST(SpareBuffers, TypesStayApart) {
  auto pool = small_pool();
  pool->take<Ints>(1000).reset();
  std::shared_ptr<std::string> text = pool->take<std::string>(4000);
  EXPECT_EQ(text->size(), 4000u);
  EXPECT_EQ(pool->held_bytes(), 4000u);  // the integers are still kept
  std::shared_ptr<Ints> ints = pool->take<Ints>(1000);
  EXPECT_EQ(pool->held_bytes(), 0u);
}

TEST(SpareBuffers, TheOldestGoesOverTheCap) {
  auto pool = small_pool();
  std::shared_ptr<Ints> a = pool->take<Ints>(6000);  // 24,000 bytes each
  std::shared_ptr<Ints> b = pool->take<Ints>(6000);
  std::shared_ptr<Ints> c = pool->take<Ints>(6000);
  const uint32_t* b_data = b->data();
  const uint32_t* c_data = c->data();
  a.reset();
  b.reset();
  c.reset();  // 72,000 bytes: the first one given back goes
  EXPECT_EQ(pool->held_bytes(), 48000u);
  std::shared_ptr<Ints> x = pool->take<Ints>(6000);
  std::shared_ptr<Ints> y = pool->take<Ints>(6000);
  EXPECT_TRUE((x->data() == b_data && y->data() == c_data) || (x->data() == c_data && y->data() == b_data));
}

TEST(SpareBuffers, ABufferOutlivesItsPool) {
  auto pool = small_pool();
  std::shared_ptr<std::string> text = pool->take<std::string>(5000);
  text->assign(5000, 'x');
  pool.reset();
  EXPECT_EQ(*text, std::string(5000, 'x'));
  text.reset();  // freed, not given back
}

}  // namespace
}  // namespace zorbel
