/*
 * Keeps per-label results computed over one memtable copy: column sources, merge picks and live id
 * lists. Lookups and stores compare the caller's memtable with the held copy by identity, and a
 * change of copy drops the three maps together. Whatever is stored passes through charge() first,
 * which keeps held_bytes_ and the shared budget in step. The budget is settled only after mu_ is
 * released, because evict_next(), through which it reclaims memory, locks mu_ itself.
 */
#include "storage/read/memtable_node_runs.h"

#include <utility>

namespace zorbel {
namespace {

constexpr CacheBudget::Kind kKind = CacheBudget::Kind::Contents;

uint64_t source_weight(const MemtableNodeRuns::Source& s) { return 64 + s.keys.weight() + s.live.weight(); }

// Counts capacity, not size, since that is what the vectors have allocated. With an 8-byte size_t,
// picks of capacity 10 and two layout entries of capacity 1 and 2 weigh 64 + 80 + 32 + 40 = 216.
uint64_t merge_weight(const MemtableNodeRuns::Layout& layout, const std::vector<MemtableNodeRuns::Pick>& picks) {
  uint64_t w = 64 + sizeof(MemtableNodeRuns::Pick) * picks.capacity();
  for (const auto& runs : layout) w += 24 + sizeof(std::size_t) * runs.capacity();
  return w;
}

}  // namespace

MemtableNodeRuns::MemtableNodeRuns(std::shared_ptr<CacheBudget> budget) : budget_(std::move(budget)) {
  budget_->attach(this, kKind);
}

MemtableNodeRuns::~MemtableNodeRuns() {
  // Detaching comes first, so that the budget is not left pointing at a part being destroyed.
  budget_->detach(this);
  budget_->refund(held_bytes_);
}

uint64_t MemtableNodeRuns::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

bool MemtableNodeRuns::holds(const MemtableEntries& memtable) const {
  // held_ is tested as well, so the blank memtable left by drop() never counts as the held copy.
  return held_ && memtable_.identity() == memtable.identity();
}

void MemtableNodeRuns::hold(const MemtableEntries& memtable) {
  if (holds(memtable)) return;
  drop();
  memtable_ = memtable;
  held_ = true;
}

void MemtableNodeRuns::forget_unless(const MemtableEntries& memtable) {
  std::lock_guard lock(mu_);
  if (held_ && !holds(memtable)) drop();
}

void MemtableNodeRuns::forget() {
  std::lock_guard lock(mu_);
  drop();
}

void MemtableNodeRuns::drop(CacheBudget::Released* released) {
  // With `released`, the contents move into objects the caller destroys later, outside mu_;
  // without it they are destroyed here under the lock. The resets below are needed in both cases,
  // as a moved-from member has no promised state.
  if (released != nullptr) {
    released->push_back(std::make_shared<MemtableEntries>(std::move(memtable_)));
    released->push_back(std::make_shared<decltype(sources_)>(std::move(sources_)));
    released->push_back(std::make_shared<decltype(merges_)>(std::move(merges_)));
    released->push_back(std::make_shared<decltype(live_ids_)>(std::move(live_ids_)));
  }
  memtable_ = MemtableEntries();
  held_ = false;
  sources_.clear();
  merges_.clear();
  live_ids_.clear();
  charged_.clear();
  budget_->refund(held_bytes_);
  held_bytes_ = 0;
  stamp_.store(0, std::memory_order_relaxed);
}

bool MemtableNodeRuns::charge(const std::string& key, uint64_t bytes) {
  uint64_t& entry = charged_[key];
  // The old charge comes off before the test, so a replacement is not counted twice. With 100
  // held, 30 of it for this key, and 50 asked, the total tried is 120; if the capacity is 110 the
  // call fails and leaves 70 held.
  held_bytes_ -= entry;
  budget_->refund(entry);
  entry = 0;
  if (held_bytes_ + bytes > budget_->capacity()) {
    charged_.erase(key);
    return false;
  }
  entry = bytes;
  held_bytes_ += bytes;
  budget_->charge(bytes);
  touch();
  return true;
}

void MemtableNodeRuns::touch() { stamp_.store(budget_->stamp(), std::memory_order_relaxed); }

bool MemtableNodeRuns::evict_next(CacheBudget::Released& released) {
  std::lock_guard lock(mu_);
  if (held_bytes_ == 0) return false;
  drop(&released);
  return true;
}

std::shared_ptr<const MemtableNodeRuns::Source> MemtableNodeRuns::get(const MemtableEntries& memtable,
                                                                      const std::string& label, const Build& build) {
  {
    std::lock_guard lock(mu_);
    // Lets go of an older copy before building, so that it is not held
    // twice.
    hold(memtable);
    if (auto it = sources_.find(label); it != sources_.end()) {
      touch();
      return it->second;
    }
  }
  // Runs without mu_, so a slow build does not block other labels. Two threads may therefore build
  // the same label; the later one replaces the entry and its charge.
  std::shared_ptr<const Source> made = build();
  if (!made) return nullptr;
  {
    std::lock_guard lock(mu_);
    // Another copy may have been asked for meanwhile: keep only what belongs
    // to the one held.
    if (!holds(memtable)) return made;
    if (charge("s/" + label, source_weight(*made))) {
      sources_.insert_or_assign(label, made);
    } else {
      // A refused charge has already refunded the earlier entry, so that entry must go too or it
      // would be held uncharged.
      sources_.erase(label);
    }
  }
  budget_->settle();
  return made;
}

std::shared_ptr<const std::vector<MemtableNodeRuns::Pick>> MemtableNodeRuns::picks(const MemtableEntries& memtable,
                                                                                  const std::string& label,
                                                                                  uint64_t version,
                                                                                  const Layout& layout) {
  std::lock_guard lock(mu_);
  if (!holds(memtable)) return nullptr;
  auto it = merges_.find(label);
  // Picks are run and row numbers that mean something only for the exact layout they were made
  // from, so an equal version alone is not enough.
  if (it == merges_.end() || it->second.version != version || it->second.layout != layout) return nullptr;
  touch();
  return it->second.picks;
}

void MemtableNodeRuns::keep_picks(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                                  Layout layout, std::shared_ptr<const std::vector<Pick>> picks) {
  {
    std::lock_guard lock(mu_);
    if (!holds(memtable)) return;
    if (charge("m/" + label, merge_weight(layout, *picks))) {
      merges_.insert_or_assign(label, Merge{version, std::move(layout), std::move(picks)});
    } else {
      merges_.erase(label);
    }
  }
  budget_->settle();
}

std::shared_ptr<const std::vector<NodeId>> MemtableNodeRuns::live_ids(const MemtableEntries& memtable,
                                                                     const std::string& label, uint64_t version) {
  std::lock_guard lock(mu_);
  if (!holds(memtable)) return nullptr;
  auto it = live_ids_.find(label);
  if (it == live_ids_.end() || it->second.first != version) return nullptr;
  touch();
  return it->second.second;
}

void MemtableNodeRuns::keep_live_ids(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                                     std::shared_ptr<const std::vector<NodeId>> ids) {
  {
    std::lock_guard lock(mu_);
    // Takes up the copy if it is not yet held, so ids can be kept without a prior get(); entries
    // of another copy are dropped.
    hold(memtable);
    if (charge("i/" + label, 64 + NodeId::kSize * ids->capacity())) {
      live_ids_.insert_or_assign(label, std::make_pair(version, std::move(ids)));
    } else {
      live_ids_.erase(label);
    }
  }
  budget_->settle();
}

}  // namespace zorbel
