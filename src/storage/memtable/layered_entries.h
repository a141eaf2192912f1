// LayeredEntries: an ordered map held as a tree plus a few sorted runs.
//
// A large batch of keys new to the map goes in as one sorted run (an array
// of its items) instead of a node per item: it costs a move of the batch
// rather than a tree insert per key, and no node and pointers per entry.
// The memtable keeps the tree and the runs apart (no key in both), so a
// lookup asks each of them and a walk merges them. A copy may put into its
// tree a key that one of its runs holds (insert_or_assign): the tree's entry
// then hides the run's. Runs are immutable
// and shared by copies; runs of like size are merged as they pile up (up to
// a bound), so that there are few of them.
//
// Copies share the tree and the runs: a copy costs O(runs). The map is edited
// only through its owner (the memtable), one thread at a time, while other
// threads may read other copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/memtable/persistent_map.h"

namespace zorbel {

template <typename K, typename V>
class LayeredEntries {
 public:
  using Tree = PersistentMap<K, V>;
  using Item = std::pair<K, V>;
  // Items in ascending key order, keys distinct.
  using Run = std::vector<Item>;

  static constexpr size_t kParallelItems = Tree::kParallelItems;

  size_t size() const { return tree_.size() + run_items_ - hidden_; }
  bool empty() const { return size() == 0; }

  // Equal for two copies holding the same layers; another value once either
  // is edited (the tree's root when there are no runs).
  const void* identity() const { return runs_.empty() ? tree_.identity() : stamp_.get(); }

  const V* find(const K& key) const {
    if (const V* v = tree_.find(key)) return v;
    for (const auto& run : runs_) {
      if (const Item* item = find_in(*run, key)) return &item->second;
    }
    return nullptr;
  }

  // Whether `key` lies in one of the runs.
  bool in_runs(const K& key) const {
    for (const auto& run : runs_) {
      if (find_in(*run, key)) return true;
    }
    return false;
  }

  // In-order cursor over every layer; like the tree's, it holds plain
  // pointers into the map (or a copy sharing its layers), which must outlive
  // it unedited. Keys and values it shows stay where they are.
  class Cursor {
   public:
    bool valid() const { return current_ != kNone; }
    const K& key() const { return current_ == kTree ? tree_.key() : at(current_).first; }
    const V& value() const { return current_ == kTree ? tree_.value() : at(current_).second; }
    void next() {
      if (current_ == kTree) {
        tree_.next();
      } else {
        ++runs_[current_].pos;
      }
      pick();
    }

   private:
    friend class LayeredEntries;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    static constexpr size_t kTree = static_cast<size_t>(-2);
    struct Position {
      const Run* run;
      size_t pos;
    };
    const Item& at(size_t r) const { return (*runs_[r].run)[runs_[r].pos]; }
    // The layer whose next key is the least; run entries the tree hides are
    // passed over.
    void pick() {
      current_ = tree_.valid() ? kTree : kNone;
      const K* tree_key = current_ == kTree ? &tree_.key() : nullptr;
      const K* least = tree_key;
      for (size_t r = 0; r < runs_.size(); ++r) {
        if (hidden_ && tree_key) {
          while (runs_[r].pos < runs_[r].run->size() && !(at(r).first < *tree_key) && !(*tree_key < at(r).first)) {
            ++runs_[r].pos;
          }
        }
        if (runs_[r].pos >= runs_[r].run->size()) continue;
        const K& k = at(r).first;
        if (!least || k < *least) {
          least = &k;
          current_ = r;
        }
      }
    }
    typename Tree::Cursor tree_;
    std::vector<Position> runs_;
    size_t current_ = kNone;
    bool hidden_ = false;
  };

  Cursor begin() const {
    Cursor c;
    c.hidden_ = hidden_ != 0;
    c.tree_ = tree_.begin();
    c.runs_.reserve(runs_.size());
    for (const auto& run : runs_) c.runs_.push_back({run.get(), 0});
    c.pick();
    return c;
  }

  // Cursor at the first key not less than `key`.
  Cursor lower_bound(const K& key) const {
    Cursor c;
    c.hidden_ = hidden_ != 0;
    c.tree_ = tree_.lower_bound(key);
    c.runs_.reserve(runs_.size());
    for (const auto& run : runs_) {
      const auto it = std::lower_bound(run->begin(), run->end(), key,
                                       [](const Item& item, const K& k) { return item.first < k; });
      c.runs_.push_back({run.get(), static_cast<size_t>(it - run->begin())});
    }
    c.pick();
    return c;
  }

  template <typename F>
  void for_each(F&& f) const {
    if (runs_.empty()) {
      tree_.for_each(f);
      return;
    }
    for (Cursor c = begin(); c.valid(); c.next()) f(c.key(), c.value());
  }

  // Stores `value` under `key` in the tree, replacing any value there (a
  // run's entry of the key is hidden); returns the value the key had.
  std::optional<V> insert_or_assign(K key, V value) {
    std::optional<V> hid;
    if (!runs_.empty() && !tree_.find(key)) {
      for (const auto& run : runs_) {
        if (const Item* item = find_in(*run, key)) hid = item->second;
      }
    }
    std::optional<V> replaced = tree_.insert_or_assign(std::move(key), std::move(value));
    if (hid) ++hidden_;
    edited();
    return replaced ? std::move(replaced) : std::move(hid);
  }

  // ---- editing, for the owner

  // The tree, to edit: keys put there must lie in no run (see in_runs and
  // fold_runs), and none may be hidden. Every edit is followed by edited().
  Tree& tree() { return tree_; }
  const Tree& tree() const { return tree_; }
  void edited() {
    if (!runs_.empty()) stamp_ = std::make_shared<const char>(0);
  }

  size_t run_count() const { return runs_.size(); }

  // Runs are merged up to this many items: a larger merge would hold both
  // its inputs and its output for longer than a commit leaves it (the next
  // commit waits for it), for fewer runs only.
  static constexpr size_t kMergedRunItems = size_t{1} << 21;

  // Adds `run` (sorted, keys distinct, none of them in the map) as the
  // newest run. Runs of like size are first merged, within
  // kMergedRunItems, so that each is at least twice the size of the next
  // newer one or large.
  void add_run(Run run) {
    while (runs_.size() >= 2 && 2 * runs_.back()->size() >= runs_[runs_.size() - 2]->size() &&
           runs_.back()->size() + runs_[runs_.size() - 2]->size() <= kMergedRunItems) {
      auto newer = std::move(runs_.back());
      runs_.pop_back();
      runs_.back() = std::make_shared<Run>(merge(std::move(runs_.back()), std::move(newer)));
    }
    run_items_ += run.size();
    runs_.push_back(std::make_shared<Run>(std::move(run)));
    stamp_ = std::make_shared<const char>(0);
  }

  // Takes the newest run back out (the one add_run added last; runs merged
  // on the way stay merged).
  Run take_newest_run() {
    std::shared_ptr<Run> run = std::move(runs_.back());
    runs_.pop_back();
    run_items_ -= run->size();
    stamp_ = std::make_shared<const char>(0);
    if (run.use_count() == 1) return std::move(*run);
    return *run;
  }

  // Moves every run's items into the tree (copies those a copy of the map
  // still shares), leaving no run.
  void fold_runs() {
    if (runs_.empty()) return;
    Run all = std::move(*owned(std::move(runs_.front())));
    for (size_t r = 1; r < runs_.size(); ++r) all = merge_owned(std::move(all), owned(std::move(runs_[r])));
    runs_.clear();
    run_items_ = 0;
    hidden_ = 0;
    stamp_.reset();
    // A key the tree holds already hides the run's entry: the tree's stays.
    tree_.upsert_sorted(
        all.size(), [&all](size_t i) -> const K& { return all[i].first; },
        [&all](size_t i) { return std::move(all[i]); }, [](size_t, V&) {});
  }

 private:
  static const Item* find_in(const Run& run, const K& key) {
    const auto it =
        std::lower_bound(run.begin(), run.end(), key, [](const Item& item, const K& k) { return item.first < k; });
    if (it == run.end() || key < it->first) return nullptr;
    return &*it;
  }

  // `run` to move from: itself when no copy shares it, else a copy. (A run
  // that copies of the map share is never changed.)
  static std::shared_ptr<Run> owned(std::shared_ptr<Run> run) {
    if (run.use_count() == 1) return run;
    return std::make_shared<Run>(*run);
  }

  static Run merge_owned(Run a, std::shared_ptr<Run> b_shared) {
    Run& b = *b_shared;
    Run out;
    out.reserve(a.size() + b.size());
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
      if (j->first < i->first) {
        out.push_back(std::move(*j++));
      } else {
        out.push_back(std::move(*i++));
      }
    }
    for (; i != a.end(); ++i) out.push_back(std::move(*i));
    for (; j != b.end(); ++j) out.push_back(std::move(*j));
    return out;
  }

  static Run merge(std::shared_ptr<Run> a, std::shared_ptr<Run> b) {
    a = owned(std::move(a));
    return merge_owned(std::move(*a), owned(std::move(b)));
  }

  Tree tree_;
  std::vector<std::shared_ptr<Run>> runs_;
  size_t run_items_ = 0;
  // Run entries that the tree's entry of the same key hides.
  size_t hidden_ = 0;
  // Renewed by every edit while there are runs: what identity() names then.
  std::shared_ptr<const char> stamp_;
};

}  // namespace zorbel
