// PersistentMap: an ordered map whose copies share structure.
//
// Copying a map costs O(1): both copies point at the same tree. An insert
// clones only the nodes on its path that are shared with another copy and
// edits the rest in place, so it costs O(log n) whatever the number of
// copies taken before. The tree is an AVL tree of reference-counted nodes.
// A sorted batch goes in as a union of the tree with the batch (split by
// each visited node, then joined back), which touches each node at most once
// for the whole batch instead of once per key on its path; the batch is read
// through callbacks, so it need not be laid out as key-value pairs.
//
// Concurrency: one thread may edit a map while other threads read other
// copies of it (they never observe the edit); a single map is not safe for
// concurrent edits, nor for reads during its own edits. (A large sorted
// batch is itself applied by a few threads, on disjoint subtrees.)
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zorbel {

template <typename K, typename V, typename Less = std::less<K>>
class PersistentMap {
  struct Node;

  // Intrusive shared pointer to a node.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Node* n) : n_(n) {}  // adopts a fresh node (count 1)
    Ref(const Ref& o) : n_(o.n_) {
      if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(n_, o.n_);
      return *this;
    }
    ~Ref() { release(n_); }

    Node* get() const { return n_; }
    Node* operator->() const { return n_; }
    explicit operator bool() const { return n_ != nullptr; }
    // True when this is the only reference to the node.
    bool unique() const { return n_->refs.load(std::memory_order_acquire) == 1; }

   private:
    // Iterative along one spine so that freeing a long chain of uniquely
    // owned nodes cannot exhaust the stack; the tree is balanced, so the
    // recursion through the other child stays O(log n) deep.
    static void release(Node* n) {
      while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Node* next = n->right.n_;
        n->right.n_ = nullptr;
        delete n;  // releases n->left recursively
        n = next;
      }
    }
    Node* n_ = nullptr;
  };

  // What a descent reads (count, height, children, key) comes first, so
  // that a visit touches as few cache lines as the key allows.
  struct Node {
    Node(K k, V v) : key(std::move(k)), value(std::move(v)) {}
    Node(const Node& o)
        : height(o.height), left(o.left), right(o.right), key(o.key), value(o.value) {}

    std::atomic<uint32_t> refs{1};
    int32_t height = 1;
    Ref left;
    Ref right;
    K key;
    V value;
  };

 public:
  PersistentMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Levels of the tree (0 when empty); balance keeps it below 1.45 log2(n + 2).
  int height() const { return height(root_); }

  // The root of the tree: two maps with the same root hold the same entries
  // while either shares it (shared nodes are never edited in place).
  const void* identity() const { return root_.get(); }

  // The value stored under `key`, or nullptr.
  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n) {
      if (less_(key, n->key)) {
        n = n->left.get();
      } else if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }

  // Stores `value` under `key`, replacing any value there; returns the
  // replaced value.
  std::optional<V> insert_or_assign(K key, V value) {
    std::optional<V> replaced;
    root_ = insert(std::move(root_), key, value, replaced);
    if (!replaced) ++size_;
    return replaced;
  }

  // Stores the values of `items` (sorted by key, keys distinct) under their
  // keys, replacing values there; calls `replaced(key, old_value, item)` for
  // each key that had one, before replacing it (the callback may move the
  // old value out). The values of the items are moved from; so are the keys
  // of the items whose key was not in the map. Costs as upsert_sorted.
  template <typename OnReplace>
  void insert_sorted(std::span<std::pair<K, V>> items, OnReplace&& replaced) {
    upsert_sorted(
        items.size(), [&items](size_t i) -> const K& { return items[i].first; },
        [&items](size_t i) { return std::move(items[i]); },
        [&items, &replaced](size_t i, V& value) {
          replaced(static_cast<const K&>(items[i].first), value, items[i]);
          value = std::move(items[i].second);
        });
  }

  // For the keys key_at(0) < key_at(1) < ... < key_at(count - 1): where the
  // map holds the key, calls update(i, value) on the value stored under it
  // (in a node of this map alone: one shared with a copy is copied first,
  // so copies never see the change); where it does not, stores the pair
  // that make(i) returns, whose key must equal key_at(i). Costs
  // O(m log(n/m + 1)) for m keys in a map of n. A large batch is split over
  // a few threads by the top levels of the tree (the subtrees are
  // disjoint), so `make` and `update` may run on several threads at once,
  // each time for a different i.
  template <typename KeyAt, typename Make, typename Update>
  void upsert_sorted(size_t count, KeyAt&& key_at, Make&& make, Update&& update) {
    Upsert<KeyAt, Make, Update> ops{key_at, make, update};
    size_t added = 0;
    root_ = upsert_range(std::move(root_), 0, count, ops, added, 0);
    size_ += added;
  }

  // Removes `key` and returns its key and value (nothing when it is absent).
  std::optional<std::pair<K, V>> erase(const K& key) {
    if (!find(key)) return std::nullopt;
    std::optional<std::pair<K, V>> removed;
    root_ = erase(std::move(root_), key, removed);
    --size_;
    return removed;
  }

  // Batches of at least this many items split over threads, down to this
  // many levels (up to 2^levels threads).
  static constexpr size_t kParallelItems = 4096;
  static constexpr int kParallelLevels = 2;

  // In-order cursor over a map; it holds plain pointers, so the map it came
  // from (or a copy sharing its tree) must outlive it and stay unedited.
  class Cursor {
   public:
    bool valid() const { return !stack_.empty(); }
    const K& key() const { return stack_.back()->key; }
    const V& value() const { return stack_.back()->value; }
    void next() {
      const Node* n = stack_.back();
      stack_.pop_back();
      for (const Node* c = n->right.get(); c; c = c->left.get()) stack_.push_back(c);
    }

   private:
    friend class PersistentMap;
    std::vector<const Node*> stack_;
  };

  Cursor begin() const {
    Cursor c;
    for (const Node* n = root_.get(); n; n = n->left.get()) c.stack_.push_back(n);
    return c;
  }

  // Cursor at the first key not less than `key`.
  Cursor lower_bound(const K& key) const {
    Cursor c;
    const Node* n = root_.get();
    while (n) {
      if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        c.stack_.push_back(n);
        n = n->left.get();
      }
    }
    return c;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (Cursor c = begin(); c.valid(); c.next()) f(c.key(), c.value());
  }

 private:
  static void prefetch(const Node* n) {
    if (n) {
      __builtin_prefetch(n);
      __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
    }
  }

  static int32_t height(const Ref& r) { return r ? r->height : 0; }
  static void fix_height(Node* n) { n->height = 1 + std::max(height(n->left), height(n->right)); }

  // The node itself when this path owns it alone, else a private copy.
  static Ref own(Ref r) {
    if (r.unique()) return r;
    return Ref(new Node(*r.get()));
  }

  static Ref rotate_right(Ref n) {
    Ref l = own(std::move(n->left));
    n->left = std::move(l->right);
    fix_height(n.get());
    l->right = std::move(n);
    fix_height(l.get());
    return l;
  }

  static Ref rotate_left(Ref n) {
    Ref r = own(std::move(n->right));
    n->right = std::move(r->left);
    fix_height(n.get());
    r->left = std::move(n);
    fix_height(r.get());
    return r;
  }

  static Ref rebalance(Ref n) {
    fix_height(n.get());
    const int32_t balance = height(n->left) - height(n->right);
    if (balance > 1) {
      if (height(n->left->left) < height(n->left->right)) {
        n->left = rotate_left(own(std::move(n->left)));
      }
      return rotate_right(std::move(n));
    }
    if (balance < -1) {
      if (height(n->right->right) < height(n->right->left)) {
        n->right = rotate_right(own(std::move(n->right)));
      }
      return rotate_left(std::move(n));
    }
    return n;
  }

  Ref insert(Ref n, K& key, V& value, std::optional<V>& replaced) {
    if (!n) return Ref(new Node(std::move(key), std::move(value)));
    n = own(std::move(n));
    if (less_(key, n->key)) {
      n->left = insert(std::move(n->left), key, value, replaced);
    } else if (less_(n->key, key)) {
      n->right = insert(std::move(n->right), key, value, replaced);
    } else {
      replaced = std::exchange(n->value, std::move(value));
      return n;
    }
    return rebalance(std::move(n));
  }

  using Item = std::pair<K, V>;

  // The tree `n` without `key`, which it holds; moves the key and value out
  // into `removed`.
  Ref erase(Ref n, const K& key, std::optional<Item>& removed) {
    n = own(std::move(n));
    if (less_(key, n->key)) {
      n->left = erase(std::move(n->left), key, removed);
      return rebalance(std::move(n));
    }
    if (less_(n->key, key)) {
      n->right = erase(std::move(n->right), key, removed);
      return rebalance(std::move(n));
    }
    removed.emplace(std::move(n->key), std::move(n->value));
    if (!n->left) return std::move(n->right);
    if (!n->right) return std::move(n->left);
    // The least node of the right side takes this node's place.
    Ref successor;
    Ref right = take_least(std::move(n->right), successor);
    successor->left = std::move(n->left);
    successor->right = std::move(right);
    return rebalance(std::move(successor));
  }

  // The tree `n` without its least node, which goes to `least` (owned,
  // children cleared).
  static Ref take_least(Ref n, Ref& least) {
    n = own(std::move(n));
    if (!n->left) {
      Ref rest = std::move(n->right);
      least = std::move(n);
      return rest;
    }
    n->left = take_least(std::move(n->left), least);
    return rebalance(std::move(n));
  }

  // The three callbacks of an upsert_sorted.
  template <typename KeyAt, typename Make, typename Update>
  struct Upsert {
    KeyAt& key_at;
    Make& make;
    Update& update;
  };

  // A balanced tree of the keys [lo, hi) of an upsert, none in the map;
  // the sides of a large one are built on two threads, as in upsert_range.
  template <typename Ops>
  static Ref build(size_t lo, size_t hi, Ops& ops, int level) {
    if (lo == hi) return Ref();
    const size_t mid = lo + (hi - lo) / 2;
    auto [key, value] = ops.make(mid);
    Ref n(new Node(std::move(key), std::move(value)));
    if (level < kParallelLevels && hi - lo >= kParallelItems) {
      std::optional<std::thread> left_worker;
      try {
        left_worker.emplace([&] { n->left = build(lo, mid, ops, level + 1); });
      } catch (const std::system_error&) {
        n->left = build(lo, mid, ops, level + 1);
      }
      n->right = build(mid + 1, hi, ops, level + 1);
      if (left_worker) left_worker->join();
    } else {
      n->left = build(lo, mid, ops, level + 1);
      n->right = build(mid + 1, hi, ops, level + 1);
    }
    fix_height(n.get());
    return n;
  }

  // `mid` (a node of its own) between the trees `l` and `r`, every key of l
  // below its key and every key of r above it; rebalances along the spine of
  // the taller tree down to the height of the shorter one.
  static Ref join(Ref l, Ref mid, Ref r) {
    if (height(l) > height(r) + 1) return join_right(std::move(l), std::move(mid), std::move(r));
    if (height(r) > height(l) + 1) return join_left(std::move(l), std::move(mid), std::move(r));
    mid->left = std::move(l);
    mid->right = std::move(r);
    fix_height(mid.get());
    return mid;
  }

  static Ref join_right(Ref l, Ref mid, Ref r) {
    Ref n = own(std::move(l));
    if (height(n->right) <= height(r) + 1) {
      mid->left = std::move(n->right);
      mid->right = std::move(r);
      fix_height(mid.get());
      n->right = std::move(mid);
    } else {
      n->right = join_right(std::move(n->right), std::move(mid), std::move(r));
    }
    return rebalance(std::move(n));
  }

  static Ref join_left(Ref l, Ref mid, Ref r) {
    Ref n = own(std::move(r));
    if (height(n->left) <= height(l) + 1) {
      mid->right = std::move(n->left);
      mid->left = std::move(l);
      fix_height(mid.get());
      n->left = std::move(mid);
    } else {
      n->left = join_left(std::move(l), std::move(mid), std::move(n->left));
    }
    return rebalance(std::move(n));
  }

  // The tree `t` with the keys [lo, hi) of an upsert updated or added.
  template <typename Ops>
  Ref upsert_range(Ref t, size_t lo, size_t hi, Ops& ops, size_t& added, int level) {
    if (lo == hi) return t;
    if (!t) {
      added += hi - lo;
      return build(lo, hi, ops, level);
    }
    // The children are visited after a search of the keys and a descent
    // of the left side: ask for the right child's lines now.
    prefetch(t->left.get());
    prefetch(t->right.get());
    Ref n = own(std::move(t));
    // The first key of the range not below the node's.
    size_t split = lo;
    for (size_t len = hi - lo; len > 0;) {
      const size_t half = len / 2;
      if (less_(ops.key_at(split + half), n->key)) {
        split += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    size_t above = split;
    if (split != hi && !less_(n->key, ops.key_at(split))) {
      ops.update(split, n->value);
      above = split + 1;
    }
    Ref l;
    Ref r;
    if (level < kParallelLevels && hi - lo >= kParallelItems) {
      // The walk is bound by memory latency: the two sides go down at the
      // same time, each on nodes the other never touches.
      size_t added_left = 0;
      std::optional<std::thread> left_worker;
      try {
        left_worker.emplace([&] { l = upsert_range(std::move(n->left), lo, split, ops, added_left, level + 1); });
      } catch (const std::system_error&) {
        // No thread to be had: this thread walks both sides.
        l = upsert_range(std::move(n->left), lo, split, ops, added_left, level + 1);
      }
      r = upsert_range(std::move(n->right), above, hi, ops, added, level + 1);
      if (left_worker) left_worker->join();
      added += added_left;
    } else {
      l = upsert_range(std::move(n->left), lo, split, ops, added, level + 1);
      r = upsert_range(std::move(n->right), above, hi, ops, added, level + 1);
    }
    return join(std::move(l), std::move(n), std::move(r));
  }

  Ref root_;
  size_t size_ = 0;
  [[no_unique_address]] Less less_{};
};

}  // namespace zorbel
