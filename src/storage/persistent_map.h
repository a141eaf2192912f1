// PersistentMap: an ordered map whose copies share structure.
//
// Copying a map costs O(1): both copies point at the same tree. An insert
// clones only the nodes on its path that are shared with another copy and
// edits the rest in place, so it costs O(log n) whatever the number of
// copies taken before. The tree is an AVL tree of reference-counted nodes.
//
// Concurrency: one thread may edit a map while other threads read other
// copies of it (they never observe the edit); a single map is not safe for
// concurrent edits, nor for reads during its own edits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

  struct Node {
    Node(K k, V v) : key(std::move(k)), value(std::move(v)) {}
    Node(const Node& o)
        : height(o.height), key(o.key), value(o.value), left(o.left), right(o.right) {}

    std::atomic<uint32_t> refs{1};
    int32_t height = 1;
    K key;
    V value;
    Ref left;
    Ref right;
  };

 public:
  PersistentMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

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

  Ref root_;
  size_t size_ = 0;
  [[no_unique_address]] Less less_{};
};

}  // namespace zorbel
