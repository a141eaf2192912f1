/*
 * Keeps large buffers that were given back and hands them to later requests of like size. A buffer
 * enters through give and leaves through take_spare for reuse or evict_next to free budget. Each
 * path changes kept_, held_ and the budget's charge under mu_, then republishes the oldest stamp,
 * which next_victim reads without the lock.
 */
#include "core/spare_buffers.h"

namespace zorbel {

SpareBuffers::SpareBuffers(std::shared_ptr<CacheBudget> budget, std::size_t keep_from)
    : budget_(std::move(budget)), keep_from_(keep_from) {
  budget_->attach(this, CacheBudget::Kind::Contents);
}

SpareBuffers::~SpareBuffers() {
  budget_->detach(this);
  budget_->refund(held_);
}

void SpareBuffers::note_oldest() {
  oldest_stamp_.store(kept_.empty() ? 0 : kept_.front()->stamp, std::memory_order_relaxed);
}

std::unique_ptr<SpareBuffers::Spare> SpareBuffers::take_spare(const void* type, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    const Spare& s = **it;
    // The halving rounds down: a request for 40 bytes accepts rooms of 40 to 81.
    if (s.type != type || s.bytes < bytes || s.bytes / 2 > bytes) continue;
    if (best == kept_.end() || s.bytes < (*best)->bytes) best = it;
  }
  if (best == kept_.end()) return nullptr;
  std::unique_ptr<Spare> out = std::move(*best);
  kept_.erase(best);
  held_ -= out->bytes;
  budget_->refund(out->bytes);
  note_oldest();
  return out;
}

void SpareBuffers::give(std::unique_ptr<Spare> spare) {
  if (spare->bytes < keep_from_ || spare->bytes > budget_->capacity()) return;
  {
    // The block ends before settle, which can come back through evict_next and lock mu_ again.
    std::lock_guard<std::mutex> lock(mu_);
    spare->stamp = budget_->stamp();
    held_ += spare->bytes;
    budget_->charge(spare->bytes);
    kept_.push_back(std::move(spare));
    note_oldest();
  }
  // Over the budget, the oldest spare buffers or cache entries go.
  budget_->settle();
}

bool SpareBuffers::evict_next(CacheBudget::Released& released) {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.empty()) return false;
  std::unique_ptr<Spare> gone = std::move(kept_.front());
  kept_.erase(kept_.begin());
  held_ -= gone->bytes;
  budget_->refund(gone->bytes);
  note_oldest();
  released.push_back(std::shared_ptr<Spare>(std::move(gone)));
  return true;
}

}  // namespace zorbel
