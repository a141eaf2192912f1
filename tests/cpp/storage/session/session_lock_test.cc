/*
 * Checks that `Exclusive<T>` admits one thread at a time, and waiting threads in the order they
 * asked.
 */
#include "storage/session/session_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zorbel {
namespace {

TEST(SessionLock, ServesWaitersInRequestOrder) {
  Exclusive<std::vector<int>> order;
  std::vector<std::thread> threads;
  {
    // Held until this block ends, so all six threads are queued before the first push can happen.
    auto held = order.lock();
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&order, i] { order.lock()->push_back(i); });
      // Let thread i queue before thread i + 1 asks.
      while (order.waiters() != static_cast<uint64_t>(i + 1)) std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*order.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(order.waiters(), 0u);
}

TEST(SessionLock, ExcludesConcurrentUse) {
  Exclusive<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The guard spans the read and the write; without it two threads could read the same value
        // and lose an increment.
        auto g = counter.lock();
        *g = *g + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 8000);
}

}  // namespace
}  // namespace zorbel
