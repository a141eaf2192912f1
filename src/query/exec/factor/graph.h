// Graph reads for counting walks without building rows: the live partners
// of a node by one edge type and direction as a sorted id list, and the live
// nodes of a label (or of every label) by id.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// The live partners of nodes by one edge type and direction, answered from
// the adjacency image (the memtable's records merged over it when it holds
// some of the type) without copying; without the image, each node's
// partners are merged once and kept.
class PartnerIndex {
 public:
  static ExecResult<std::unique_ptr<PartnerIndex>> open(const Snapshot& snapshot, const std::string& edge_type,
                                                        EdgeDirection direction);

  const std::string& edge_type() const { return edge_type_; }
  EdgeDirection direction() const { return direction_; }

  // The distinct partners of `node`, ascending. The span stays valid while
  // the index lives. The image is taken at the first call.
  ExecResult<std::span<const NodeId>> partners(const NodeId& node);
  // Takes the image now, if not yet done, whole.
  ExecStatus load_now();

  // Numbers nodes through `numbers` (an unseen id takes the next number).
  // Each list of the image is numbered (and freed of tombstones) as it is
  // asked for, until so many were that the image is taken whole: every
  // key and partner numbered at once (as load_now does); each merged list
  // as it is made. Set before the first call.
  void number_with(IdIndex* numbers) { numbers_ = numbers; }
  struct Numbered {
    std::span<const NodeId> ids;
    std::span<const uint32_t> numbers;
  };
  // The partners of `node`, whose number is `number`, with their numbers;
  // for an index numbering nodes.
  ExecResult<Numbered> numbered(const NodeId& node, uint32_t number);

 private:
  PartnerIndex(const Snapshot& snapshot, std::string edge_type, EdgeDirection direction)
      : snapshot_(snapshot), edge_type_(std::move(edge_type)), direction_(direction) {}
  // Takes the image (when it answers alone).
  ExecStatus load();
  const CsrAdjacency& answering() const { return live_ ? *live_ : *image_; }
  // Takes the image whole: drops its tombstones and numbers every key and
  // partner (or indexes its keys, without numbering).
  void take_whole();
  // A list of the image asked for before it is taken whole.
  struct Asked {
    // The live partners, in `live` when some partner of the key is
    // tombstoned, else in the image.
    std::span<const NodeId> ids;
    std::vector<NodeId> live;
    std::vector<uint32_t> numbers;
    bool numbered = false;
  };
  // The list of `node` before the image is taken whole (null: none), or
  // nothing once it is (it may be taken whole here).
  std::optional<Asked*> asked(const NodeId& node);
  // The position of `node`'s key in the image answering (by `number` when
  // known), or kAbsent; once it is taken whole.
  uint32_t key_position(const NodeId& node, uint32_t number) const;

  const Snapshot& snapshot_;
  std::string edge_type_;
  EdgeDirection direction_;
  // The image, when it answers alone; `live` holds it without tombstones
  // when it has any.
  std::shared_ptr<const CsrAdjacency> image_;
  std::optional<CsrAdjacency> live_;
  // The position of each key of the image answering.
  IdIndex keys_;
  std::unordered_map<NodeId, std::vector<NodeId>, NodeIdHash> merged_;
  bool loaded_ = false;
  IdIndex* numbers_ = nullptr;
  // With numbering: per partner of the image answering its number, per
  // number the position of its key (kAbsent: none), and per merged list the
  // numbers of its partners.
  std::vector<uint32_t> partner_numbers_;
  std::vector<uint32_t> key_at_;
  std::unordered_map<NodeId, std::vector<uint32_t>, NodeIdHash> merged_numbers_;
  // Until the image is taken whole: the lists asked for by key position
  // (kept for the spans handed out), and the keys and partners they hold.
  bool whole_ = false;
  std::unordered_map<uint32_t, Asked> asked_;
  std::size_t asked_entries_ = 0;
};

// The live nodes of one label, or of every label (the first label in
// ascending order that holds an id answers for it, as target lookups do).
// Looks ids up one by one at first and reads the labels whole once many
// ids were asked for, or takes the nodes of a scan made anyway.
class NodeDirectory {
 public:
  NodeDirectory(const Snapshot& snapshot, std::optional<std::string> label, bool with_properties);

  const std::optional<std::string>& label() const { return label_; }
  bool with_properties() const { return with_properties_; }

  // The node of `id`, or null when there is none. The node stays put while
  // the directory (and a seed) lives.
  ExecResult<const NodeView*> find(const NodeId& id);
  // Reads every node at once when about `expected` ids will be asked for.
  ExecStatus expect(std::size_t expected);
  // Whether every node is known without a lookup.
  bool complete() const { return complete_; }
  // Whether each of `ids` (ascending, distinct) is a live node of the
  // directory's labels, read from the node files' ids in one pass without
  // the nodes; nothing when only lookups can tell.
  ExecResult<std::optional<std::vector<bool>>> present(const std::vector<NodeId>& ids) const;
  // Answers from `nodes` alone: every live node of the directory's labels
  // in label order, with properties when the directory needs them. They
  // must outlive the directory's use.
  void seed(std::span<const NodeView> nodes);

 private:
  ExecStatus load_all();
  const NodeView* remember(const NodeId& id, std::optional<NodeView> node);

  const Snapshot& snapshot_;
  std::optional<std::string> label_;
  // The labels read: the one, or every label.
  std::vector<std::string> labels_;
  bool with_properties_;
  bool complete_ = false;
  std::size_t lookups_ = 0;
  // Ids asked for or read, by position in `entries_` (null: no such node).
  IdIndex known_;
  std::vector<const NodeView*> entries_;
  std::deque<NodeView> owned_;
};

}  // namespace zorbel::walker
