/*
 * An Arrow memory pool that routes by size: large blocks get their own anonymous mapping, the rest
 * go to Arrow's system pool. The route is not stored but worked out again from size and alignment,
 * so callers must pass the same values to Free and Reallocate that the block currently has. Freed
 * mappings wait in kept_ for a later Allocate until release_kept unmaps them. One mutex guards
 * both maps and kept_bytes_; the counters are relaxed atomics outside its protection.
 */
#include "storage/sst/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorbel {
namespace {

class BlockPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!mapped(size, alignment)) return small_->Allocate(size, alignment, out);
    const size_t length = pages(size);
    {
      // The smallest kept block that holds the size: its pages are in
      // memory already.
      std::lock_guard<std::mutex> lock(mu_);
      // A reused block still holds its former bytes, unlike fresh anonymous pages, so callers
      // cannot count on zeroed memory.
      if (auto it = kept_.lower_bound(length); it != kept_.end()) {
        *out = static_cast<uint8_t*>(it->second);
        kept_bytes_ -= it->first;
        // Records the mapping's true length, not the one asked for: a kept 3 MiB block serving 2
        // MiB must later be remapped or unmapped as 3 MiB.
        lengths_[it->second] = it->first;
        kept_.erase(it);
        count(size);
        return arrow::Status::OK();
      }
    }
    // Mapped without the lock, so a slow system call does not hold up other threads.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return arrow::Status::OutOfMemory("mmap of ", size, " bytes failed");
    {
      std::lock_guard<std::mutex> lock(mu_);
      lengths_[p] = length;
    }
    *out = static_cast<uint8_t*>(p);
    count(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    const bool was = mapped(old_size, alignment);
    const bool will = mapped(new_size, alignment);
    if (!was && !will) return small_->Reallocate(old_size, new_size, alignment, ptr);
    if (was && will) {
      std::lock_guard<std::mutex> lock(mu_);
      size_t& length = lengths_[*ptr];
      const size_t wanted = pages(new_size);
      // Shrinking leaves the mapping as it is: a block cut from 8 MiB to 2 MiB keeps its 8 MiB and
      // can grow back without a system call.
      if (wanted > length) {
        // Grown in place where the kernel can, else moved with its page
        // tables: no bytes are copied.
        void* p = ::mremap(*ptr, length, wanted, MREMAP_MAYMOVE);
        // A failed mremap leaves the old mapping, its entry and *ptr valid, so the caller still
        // owns the block.
        if (p == MAP_FAILED) return arrow::Status::OutOfMemory("mremap to ", new_size, " bytes failed");
        if (p != *ptr) {
          lengths_.erase(*ptr);
          *ptr = static_cast<uint8_t*>(p);
        }
        // Written through the key, because erasing the old entry of a moved block also ends the
        // reference `length`.
        lengths_[p] = wanted;
      }
      count(new_size - old_size);
      return arrow::Status::OK();
    }
    // Across the threshold: a new block, the bytes copied.
    uint8_t* moved = nullptr;
    // Allocate and Free take mu_ and do the counting themselves, so the lock must not be held
    // here. If Allocate fails, the old block is untouched.
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (!mapped(size, alignment)) return small_->Free(buffer, size, alignment);
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    size_t length = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = lengths_.find(buffer);
      if (it == lengths_.end()) return;
      length = it->second;
      lengths_.erase(it);
      // Kept only if the whole block fits under the cap; nothing older is evicted for it. With 120
      // MiB kept, an 8 MiB block stays and a 16 MiB one is unmapped, after the lock is released.
      if (kept_bytes_ + length <= kKeptBytes) {
        kept_.emplace(length, buffer);
        kept_bytes_ += length;
        return;
      }
    }
    ::munmap(buffer, length);
  }

  // Mapped blocks count at their requested sizes; page rounding and kept blocks are left out.
  int64_t bytes_allocated() const override {
    return bytes_.load(std::memory_order_relaxed) + small_->bytes_allocated();
  }
  // Arrow's value for a peak that is not known.
  int64_t max_memory() const override { return -1; }
  int64_t total_bytes_allocated() const override {
    return total_.load(std::memory_order_relaxed) + small_->total_bytes_allocated();
  }
  int64_t num_allocations() const override {
    return allocations_.load(std::memory_order_relaxed) + small_->num_allocations();
  }
  std::string backend_name() const override { return "zorbel-blocks"; }

  void release_kept() {
    std::multimap<size_t, void*> kept;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Swapped out under the lock so that the unmapping runs without it. Blocks in use are not in
      // kept_ and stay mapped.
      kept.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const auto& [length, block] : kept) ::munmap(block, length);
  }

 private:
  static constexpr int64_t kMappedFrom = int64_t{1} << 20;
  // The most bytes of freed blocks kept for reuse: about what the decoded
  // row groups of one large scan hold at once.
  static constexpr size_t kKeptBytes = size_t{128} << 20;

  // Whether a block of this size and alignment is mapped pages of its own.
  static bool mapped(int64_t size, int64_t alignment) { return size >= kMappedFrom && alignment <= 4096; }
  static size_t pages(int64_t size) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 1048577 bytes become 257 pages, 1052672
    // bytes.
    return (static_cast<size_t>(size) + page - 1) / page * page;
  }
  // `grown` is negative when a block shrinks in place: that lowers the bytes in use but not the
  // running total, and still counts as one allocation.
  void count(int64_t grown) {
    bytes_.fetch_add(grown, std::memory_order_relaxed);
    if (grown > 0) total_.fetch_add(grown, std::memory_order_relaxed);
    allocations_.fetch_add(1, std::memory_order_relaxed);
  }

  arrow::MemoryPool* small_ = arrow::system_memory_pool();
  std::mutex mu_;
  std::unordered_map<void*, size_t> lengths_;  // of every block handed out
  std::multimap<size_t, void*> kept_;          // freed blocks by length
  size_t kept_bytes_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> allocations_{0};
};

BlockPool& the_block_pool() {
  static BlockPool* pool = new BlockPool();
  return *pool;
}

}  // namespace

arrow::MemoryPool* block_memory_pool() { return &the_block_pool(); }

void release_kept_blocks() { the_block_pool().release_kept(); }

}  // namespace zorbel
