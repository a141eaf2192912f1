#include "core/spare_buffers.h"

namespace zorbel {

std::unique_ptr<SpareBuffers::Spare> SpareBuffers::take_spare(const void* type, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    const Spare& s = **it;
    if (s.type != type || s.bytes < bytes || s.bytes / 2 > bytes) continue;
    if (best == kept_.end() || s.bytes < (*best)->bytes) best = it;
  }
  if (best == kept_.end()) return nullptr;
  std::unique_ptr<Spare> out = std::move(*best);
  kept_.erase(best);
  held_ -= out->bytes;
  return out;
}

void SpareBuffers::give(std::unique_ptr<Spare> spare) {
  if (spare->bytes < keep_from_ || spare->bytes > cap_) return;
  // Buffers pushed out are freed once the lock is released.
  std::vector<std::unique_ptr<Spare>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ += spare->bytes;
    kept_.push_back(std::move(spare));
    std::size_t gone = 0;
    while (held_ > cap_) {
      held_ -= kept_[gone]->bytes;
      dropped.push_back(std::move(kept_[gone]));
      ++gone;
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(gone));
  }
}

}  // namespace zorbel
