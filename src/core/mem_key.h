// The key of one node or edge mutation.
#pragma once

#include <compare>
#include <string>
#include <variant>

#include "core/name.h"
#include "core/node_id.h"

namespace zorbel {

struct NodeKey {
  Name label;
  NodeId id;
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

struct EdgeKey {
  Name edge_type;
  NodeId src;
  NodeId dst;
  friend auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Node {label, id} (variant 0) or Edge {edge_type, src, dst} (variant 1).
// Keys order with every node before every edge; node keys by label (bytes,
// unsigned, a proper prefix first), then id; edge keys by edge type, then
// source, then destination.
class MemKey {
 public:
  enum class Kind : uint8_t { Node = 0, Edge = 1 };

  MemKey(NodeKey k) : v_(std::move(k)) {}  // NOLINT implicit
  MemKey(EdgeKey k) : v_(std::move(k)) {}  // NOLINT implicit
  static MemKey node(Name label, NodeId id) { return NodeKey{std::move(label), id}; }
  static MemKey edge(Name edge_type, NodeId src, NodeId dst) {
    return EdgeKey{std::move(edge_type), src, dst};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_node() const { return v_.index() == 0; }
  bool is_edge() const { return v_.index() == 1; }
  const NodeKey& as_node() const { return std::get<0>(v_); }
  const EdgeKey& as_edge() const { return std::get<1>(v_); }
  const std::variant<NodeKey, EdgeKey>& variant() const { return v_; }
  // The label of a node key, the edge type of an edge key.
  const Name& name() const { return is_node() ? as_node().label : as_edge().edge_type; }
  // Puts `name`, whose text must equal name()'s, in its place (to share one
  // text among many keys).
  void share_name(const Name& name) {
    if (is_node()) {
      std::get<0>(v_).label = name;
    } else {
      std::get<1>(v_).edge_type = name;
    }
  }

  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
    if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
    if (a.is_node()) {
      const NodeKey& x = *std::get_if<0>(&a.v_);
      const NodeKey& y = *std::get_if<0>(&b.v_);
      if (const int c = x.label.compare(y.label); c != 0) return c <=> 0;
      return x.id <=> y.id;
    }
    const EdgeKey& x = *std::get_if<1>(&a.v_);
    const EdgeKey& y = *std::get_if<1>(&b.v_);
    if (const int c = x.edge_type.compare(y.edge_type); c != 0) return c <=> 0;
    if (const auto c = x.src <=> y.src; c != 0) return c;
    return x.dst <=> y.dst;
  }
  friend bool operator==(const MemKey& a, const MemKey& b) { return a.v_ == b.v_; }

 private:
  std::variant<NodeKey, EdgeKey> v_;
};

}  // namespace zorbel
