// Large buffers that results gave back, kept for the next results. The
// system clears every page of a fresh buffer on its first write, and a
// buffer this large is unmapped when freed, so a query that makes the same
// large columns again would pay for clearing them again; a buffer taken from
// here has its pages already. What is kept is charged to a byte budget,
// which the pool may share with caches (CacheBudget): over it, the buffer
// given back longest ago goes first, or the cache entries used least
// recently, whichever is older. A buffer given back after its pool is gone
// is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cache_budget.h"
#include "core/touch_pages.h"

namespace zorbel {

class SpareBuffers : public std::enable_shared_from_this<SpareBuffers>, private CacheBudget::Part {
 public:
  // Buffers of fewer bytes are never kept: the allocator reuses their
  // memory itself.
  static constexpr std::size_t kKeepFrom = std::size_t{32} << 20;

  // Keeps buffers of `keep_from` bytes and up, charged to `budget`.
  static std::shared_ptr<SpareBuffers> make(std::shared_ptr<CacheBudget> budget, std::size_t keep_from = kKeepFrom) {
    return std::shared_ptr<SpareBuffers>(new SpareBuffers(std::move(budget), keep_from));
  }
  // The same with a budget of its own of `cap_bytes`.
  static std::shared_ptr<SpareBuffers> make(std::size_t cap_bytes, std::size_t keep_from = kKeepFrom) {
    return make(std::make_shared<CacheBudget>(cap_bytes), keep_from);
  }
  ~SpareBuffers() override;
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;

  // A container (std::vector or std::string) of `n` elements, each of which
  // the caller must write: one given back earlier whose room fits `n` (not
  // more than twice as large), holding whatever it held, or a fresh one
  // whose pages are first written on a few threads when it is large. When
  // its last holder lets it go, it comes back here.
  template <typename C>
  std::shared_ptr<C> take(std::size_t n) {
    const std::size_t bytes = n * sizeof(typename C::value_type);
    std::unique_ptr<Box<C>> box;
    if (bytes >= keep_from_) box = reuse<C>(bytes);
    if (!box) {
      box = std::make_unique<Box<C>>();
      box->c.reserve(n);
      if (bytes >= kTouchPagesFrom) touch_pages(box->c.data(), bytes);
    }
    box->c.resize(n);
    C* c = &box->c;
    return std::shared_ptr<C>(c, Return<C>{std::move(box), weak_from_this()});
  }

  // The bytes kept now.
  std::size_t held_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  struct Spare {
    virtual ~Spare() = default;
    const void* type = nullptr;
    std::size_t bytes = 0;
    uint64_t stamp = 0;  // the budget's stamp of when it was given back
  };
  template <typename C>
  static const void* type_of() {
    static const char tag = 0;
    return &tag;
  }
  template <typename C>
  struct Box final : Spare {
    C c;
  };
  // The deleter of a taken buffer: gives it back, or frees it when the
  // pool is gone.
  template <typename C>
  struct Return {
    std::shared_ptr<Box<C>> box;
    std::weak_ptr<SpareBuffers> pool;
    Return(std::unique_ptr<Box<C>> b, std::weak_ptr<SpareBuffers> p) : box(std::move(b)), pool(std::move(p)) {}
    void operator()(C*) {
      if (std::shared_ptr<SpareBuffers> p = pool.lock()) {
        Box<C>* b = box.get();
        b->type = type_of<C>();
        b->bytes = b->c.capacity() * sizeof(typename C::value_type);
        p->give(std::unique_ptr<Spare>(new Box<C>(std::move(*b))));
      }
      box.reset();
    }
  };

  SpareBuffers(std::shared_ptr<CacheBudget> budget, std::size_t keep_from);

  // The smallest kept buffer of type C with room for `bytes` and at most
  // twice that, taken out; null when none fits.
  template <typename C>
  std::unique_ptr<Box<C>> reuse(std::size_t bytes) {
    std::unique_ptr<Spare> found = take_spare(type_of<C>(), bytes);
    return std::unique_ptr<Box<C>>(static_cast<Box<C>*>(found.release()));
  }

  std::unique_ptr<Spare> take_spare(const void* type, std::size_t bytes);
  void give(std::unique_ptr<Spare> spare);

  // As a part of the budget: the buffer given back longest ago goes first.
  uint64_t next_victim() const override { return oldest_stamp_.load(std::memory_order_relaxed); }
  bool evict_next(CacheBudget::Released& released) override;
  // With mu_ held: publishes the stamp of the oldest buffer kept.
  void note_oldest();

  const std::shared_ptr<CacheBudget> budget_;
  const std::size_t keep_from_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Spare>> kept_;  // oldest first
  std::size_t held_ = 0;
  std::atomic<uint64_t> oldest_stamp_{0};
};

}  // namespace zorbel
