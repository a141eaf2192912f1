// ShardedLruCache: a byte-budgeted cache of shared values keyed by text.
//
// Keys hash onto a fixed number of shards; each shard has its own capacity,
// lock and recency lists and never holds more weight than its capacity. The
// weight of an entry is computed once, at insertion, by a supplied function.
//
// Each shard keeps two recency lists. A new entry enters the probation list;
// a hit moves it to the front of the protected list, which holds at most
// `high_priority_ratio` of the shard's capacity (its least recent entries
// fall back to the front of the probation list). Eviction takes the least
// recent probation entry first, then the least recent protected one, so a
// run of one-time entries cannot flush the entries that are read again.
//
// An entry heavier than its shard's capacity is not kept (an entry of the
// same key is still removed), so the weight held never exceeds the capacity.
//
// Given a CacheBudget, every shard also charges its entries to that budget,
// which may evict them for an insertion into another cache sharing it: the
// shards then stamp each entry with the budget's clock at every use. An
// entry the budget cannot keep (CacheBudget::can_keep) is not kept either.
//
// Values are handed out by copy, so V should be a shared handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cache_budget.h"

namespace zorbel {

template <typename V>
class ShardedLruCache {
 public:
  using Weigher = std::function<uint64_t(std::string_view key, const V& value)>;

  // `capacity` is split over the shards: shard i gets capacity / shards,
  // plus one when i < capacity % shards. `budget`, when given, must outlive
  // the cache, which it counts as a cache of `kind`.
  ShardedLruCache(size_t shard_count, uint64_t capacity, double high_priority_ratio, Weigher weigher,
                  CacheBudget* budget = nullptr, CacheBudget::Kind kind = CacheBudget::Kind::Contents)
      : weigher_(std::move(weigher)), budget_(budget) {
    if (shard_count == 0) shard_count = 1;
    shards_.reserve(shard_count);
    for (size_t i = 0; i < shard_count; ++i) {
      uint64_t cap = capacity / shard_count + (i < capacity % shard_count ? 1 : 0);
      shards_.push_back(std::make_unique<Shard>(cap, high_priority_ratio, budget, kind));
    }
  }

  // The value of `key`, now the most recent of its shard; nothing on a miss.
  std::optional<V> get(std::string_view key) {
    return shard_for(key).get(key);
  }

  // The value of `key`, removed from the cache; nothing on a miss.
  std::optional<V> take(std::string_view key) { return shard_for(key).take(key); }

  // Stores `value` under `key`, replacing an entry of that key, and evicts
  // what the shard's capacity requires.
  void insert(std::string key, V value) {
    const uint64_t weight = weigher_(key, value);
    shard_for(key).insert(std::move(key), std::move(value), weight);
    if (budget_ != nullptr) budget_->settle();
  }

  size_t shard_count() const { return shards_.size(); }
  uint64_t shard_capacity(size_t i) const { return shards_[i]->capacity; }
  uint64_t shard_usage(size_t i) const { return shards_[i]->usage(); }
  // The weights held by every shard, summed.
  uint64_t usage() const {
    uint64_t total = 0;
    for (const auto& s : shards_) total += s->usage();
    return total;
  }
  size_t shard_index(std::string_view key) const { return std::hash<std::string_view>{}(key) % shards_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    uint64_t weight;
    bool protected_list;
    // The budget's stamp of the entry's last use (0 without a budget).
    uint64_t stamp;
  };
  using List = std::list<Entry>;

  class Shard final : public CacheBudget::Part {
   public:
    Shard(uint64_t cap, double ratio, CacheBudget* budget, CacheBudget::Kind kind)
        : capacity(cap),
          protected_capacity(static_cast<uint64_t>(static_cast<double>(cap) * ratio)),
          budget_(budget),
          kind_(kind) {
      if (budget_ != nullptr) budget_->attach(this, kind_);
    }
    ~Shard() override {
      if (budget_ == nullptr) return;
      budget_->detach(this);
      budget_->refund(usage_, kind_);
    }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    std::optional<V> get(std::string_view key) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      typename List::iterator e = it->second;
      if (e->protected_list) {
        protected_.splice(protected_.begin(), protected_, e);
      } else {
        protected_.splice(protected_.begin(), probation_, e);
        e->protected_list = true;
        protected_weight_ += e->weight;
        shrink_protected();
      }
      if (budget_ != nullptr) {
        e->stamp = budget_->stamp();
        note_victim();
      }
      return e->value;
    }

    std::optional<V> take(std::string_view key) {
      List gone;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      std::optional<V> value(std::move(it->second->value));
      erase(it->second, gone);
      return value;
    }

    void insert(std::string key, V value, uint64_t weight) {
      List gone;  // what the insertion pushes out, released once the lock is
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(std::string_view(key));
      if (it != index_.end()) erase(it->second, gone);
      if (weight > capacity || (budget_ != nullptr && !budget_->can_keep(weight, kind_))) return;
      const uint64_t stamp = budget_ != nullptr ? budget_->stamp() : 0;
      probation_.push_front(Entry{std::move(key), std::move(value), weight, false, stamp});
      index_.emplace(std::string_view(probation_.front().key), probation_.begin());
      usage_ += weight;
      if (budget_ != nullptr) budget_->charge(weight, kind_);
      while (usage_ > capacity) erase(std::prev(victims().end()), gone);
      note_victim();
    }

    uint64_t usage() const {
      std::lock_guard<std::mutex> lock(mu_);
      return usage_;
    }

    uint64_t next_victim() const override { return victim_stamp_.load(std::memory_order_relaxed); }

    bool evict_next(CacheBudget::Released& released) override {
      List gone;
      std::lock_guard<std::mutex> lock(mu_);
      if (probation_.empty() && protected_.empty()) return false;
      erase(std::prev(victims().end()), gone);
      released.push_back(std::make_shared<List>(std::move(gone)));
      return true;
    }

    const uint64_t capacity;

   private:
    // The list eviction takes from: probation first, then protected.
    List& victims() { return probation_.empty() ? protected_ : probation_; }

    // Publishes the stamp of the entry to evict next, for the budget.
    void note_victim() {
      if (budget_ == nullptr) return;
      const List& l = victims();
      victim_stamp_.store(l.empty() ? 0 : l.back().stamp, std::memory_order_relaxed);
    }

    // Takes the entry out into `gone`, which the caller releases once the
    // lock is.
    void erase(typename List::iterator e, List& gone) {
      index_.erase(std::string_view(e->key));
      usage_ -= e->weight;
      if (budget_ != nullptr) budget_->refund(e->weight, kind_);
      if (e->protected_list) {
        protected_weight_ -= e->weight;
        gone.splice(gone.end(), protected_, e);
      } else {
        gone.splice(gone.end(), probation_, e);
      }
      note_victim();
    }

    // Moves the least recent protected entries back to probation until the
    // protected list fits its share (one entry always stays).
    void shrink_protected() {
      while (protected_weight_ > protected_capacity && protected_.size() > 1) {
        auto last = std::prev(protected_.end());
        last->protected_list = false;
        protected_weight_ -= last->weight;
        probation_.splice(probation_.begin(), protected_, last);
      }
    }

    const uint64_t protected_capacity;
    mutable std::mutex mu_;
    List probation_;
    List protected_;
    // Keys view the strings held by the list entries, which never move.
    std::unordered_map<std::string_view, typename List::iterator> index_;
    uint64_t usage_ = 0;
    uint64_t protected_weight_ = 0;
    CacheBudget* const budget_;
    const CacheBudget::Kind kind_;
    std::atomic<uint64_t> victim_stamp_{0};
  };

  Shard& shard_for(std::string_view key) { return *shards_[shard_index(key)]; }

  Weigher weigher_;
  CacheBudget* const budget_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace zorbel
