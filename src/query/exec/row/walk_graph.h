// The part of the graph that one count over walks reads, by dense node
// numbers: partner lists as arrays of numbers and which nodes are live under
// a set of labels, so that walks over many nodes keep their counts in flat
// arrays instead of maps keyed by id.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

class WalkGraph {
 public:
  explicit WalkGraph(const Snapshot& snapshot) : snapshot_(snapshot) {}
  WalkGraph(const WalkGraph&) = delete;
  WalkGraph& operator=(const WalkGraph&) = delete;

  // The number of `id` (an unseen id takes the next one).
  uint32_t number(const NodeId& id);
  // The numbers of those of `ids` (ascending) that have one, in order.
  std::vector<uint32_t> numbers_of(std::span<const NodeId> ids) const;
  const NodeId& id(uint32_t number) const {
    if (number < by_number_.size()) return by_number_[number];
    if (number < keys_) return base_->keys[number];
    if (number < base_size()) return base_->other_nodes[number - keys_];
    return ids_[number - base_size()];
  }
  // How many nodes have numbers.
  std::size_t size() const { return base_size() + ids_.size(); }

  // The list of the distinct partners by live edges of one type in one
  // direction; the same pair gives the same list.
  std::size_t list(const std::string& edge_type, EdgeDirection direction);
  // The nodes live under any of `labels`; the same labels give the same set.
  std::size_t label_set(const std::vector<std::string>& labels);
  // The same held to the nodes of `kept` (ascending ids): a set of its own.
  std::size_t kept_set(const std::vector<std::string>& labels, std::vector<NodeId> kept);
  // Set `s` held to the nodes of `kept` (ascending ids) as well, a set of
  // its own that knows what `s` knows already.
  std::size_t narrowed(std::size_t s, std::vector<NodeId> kept);

  // The live nodes of `label`, ascending, read already: a set of that
  // label alone learns from them instead of asking the snapshot, until
  // forget_live.
  void know_live(const std::string& label, std::span<const NodeId> ids) {
    known_label_ = label;
    known_live_ = ids;
    knows_live_ = true;
  }
  void forget_live() {
    knows_live_ = false;
    known_live_ = {};
  }

  // Takes the numbered image of the sole list as the first numbers when
  // the cache holds it already, without tombstones, and the presence of
  // its nodes under every label set is kept with it: walks from a few
  // nodes then read partners and presence there instead of from the files.
  // Nothing is built or learnt; any node numbered already keeps it away.
  void adopt_cached();
  // Whether every list's partners are known.
  bool lists_whole() const {
    return std::all_of(lists_.begin(), lists_.end(), [](const List& list) { return list.whole; });
  }

  // Reads every list whole: each key and partner numbered at once (by the
  // numbers the adjacency cache keeps with its image, for a sole list read
  // before any node is numbered; for several, by the ascending union of
  // their images' nodes, each image's numbers mapped onto it), and every
  // numbered node's presence in every label set learnt in one pass per
  // label. False when presence can only be told by lookups.
  ExecResult<bool> take_whole();

  // The partners of node `number` in list `l`, as numbers; read on first
  // use unless the lists were taken whole. The span stays valid until the
  // next call.
  ExecResult<std::span<const uint32_t>> partners(std::size_t l, uint32_t number);
  // Tells that the partners of `nodes` nodes of list `l` are about to be
  // read: when they are many against the list's keys, its whole image is
  // built (or found) once, and each node's partners are read from it
  // rather than from the files.
  ExecStatus expect(std::size_t l, std::size_t nodes);

  // The positions of `numbers`, ordered by the ids of their nodes.
  std::vector<uint32_t> id_order(std::span<const uint32_t> numbers) const;

  // Learns which of `numbers` are live in set `s` (those not known yet);
  // false when only lookups can tell.
  ExecResult<bool> learn(std::size_t s, std::span<const uint32_t> numbers);
  // Whether node `number` is live in set `s`, once learnt.
  bool live(std::size_t s, uint32_t number) const { return Presence(*this, s).live(number); }
  // The presence of one set's nodes, for many questions in a row while no
  // node is numbered.
  class Presence {
   public:
    Presence(const WalkGraph& graph, std::size_t s)
        : bits_(graph.sets_[s].bits.get()),
          bits_size_(graph.sets_[s].bits_size),
          state_(graph.sets_[s].state.data()),
          size_(graph.sets_[s].state.size()) {}
    bool live(uint32_t number) const {
      if (number < bits_size_) return bits_->live(number);
      return number < size_ && state_[number] == kLive;
    }

   private:
    const NodeSetBits* bits_;
    uint32_t bits_size_;
    const uint8_t* state_;
    std::size_t size_;
  };
  // The partners of every node in one list taken whole, for many reads in
  // a row while no node is numbered.
  class Partners {
   public:
    Partners(const WalkGraph& graph, std::size_t l);
    std::span<const uint32_t> of(uint32_t number) const {
      if (number < base_keys_) {
        return std::span<const uint32_t>(base_partners_ + base_offsets_[number],
                                         base_offsets_[number + 1] - base_offsets_[number]);
      }
      if (number < size_ && begin_[number] != kUnread) {
        return std::span<const uint32_t>(partners_ + begin_[number], count_[number]);
      }
      return std::span<const uint32_t>();
    }

   private:
    uint32_t base_keys_ = 0;
    const uint32_t* base_offsets_ = nullptr;
    const uint32_t* base_partners_ = nullptr;
    std::size_t size_ = 0;
    const uint32_t* begin_ = nullptr;
    const uint32_t* count_ = nullptr;
    const uint32_t* partners_ = nullptr;
  };

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kAbsentNode = 1;
  static constexpr uint8_t kLive = 2;
  static constexpr uint32_t kUnread = UINT32_MAX;

  struct List {
    std::string edge_type;
    EdgeDirection direction;
    // Per node number: where its partners begin in `partners` (kUnread: not
    // read yet) and how many there are.
    std::vector<uint32_t> begin;
    std::vector<uint32_t> count;
    std::vector<uint32_t> partners;
    // Every node's partners are known: an unread node has none.
    bool whole = false;
    // The partners of the nodes numbered by the image are the image's.
    bool from_base = false;
  };
  struct LabelSet {
    std::vector<std::string> labels;
    // Per node number: kUnknown, kAbsentNode or kLive; below `bits_size`,
    // told by the image's kept `bits` instead.
    std::vector<uint8_t> state;
    // When held to some nodes: their ids, ascending.
    std::optional<std::vector<NodeId>> kept;
    std::shared_ptr<const NodeSetBits> bits;
    uint32_t bits_size = 0;
  };

  ExecStatus read_whole(List& list);
  // Takes the numbered image of the sole list as the first numbers, when
  // it answers alone and holds no tombstones.
  ExecStatus adopt_image();
  // Makes `image` the graph's first numbers, read whole for `list`.
  void take_base(std::shared_ptr<const CsrAdjacency> image, List& list);
  // Numbers the nodes of the images of every list by their ascending
  // union and lays out each list by those numbers, when no image holds
  // tombstones.
  ExecStatus adopt_images();
  uint32_t base_size() const { return keys_ + others_ + static_cast<uint32_t>(by_number_.size()); }
  // Records for `ids` (ascending) with `numbers` whether each is live in `set`.
  ExecResult<bool> learn_sorted(LabelSet& set, std::span<const NodeId> ids, std::span<const uint32_t> numbers);
  // Drops from `set` the nodes of `ids` (ascending, numbered `numbers`)
  // that it is not held to.
  void hold_to_kept(LabelSet& set, std::span<const NodeId> ids, std::span<const uint32_t> numbers);
  // Learns the presence of every node the adopted images number from the
  // facts kept with them; false when there are none or only lookups can
  // tell.
  ExecResult<bool> learn_from_images(LabelSet& set);
  // The same by the set's labels alone.
  ExecResult<bool> learn_labels(LabelSet& set, std::span<const NodeId> ids, std::span<const uint32_t> numbers);
  // Appends node `key`'s partners `ids` (ascending) to `list`.
  void put(List& list, uint32_t key, std::span<const NodeId> ids);

  const Snapshot& snapshot_;
  // The numbered image whose keys and other nodes take the first numbers.
  std::shared_ptr<const CsrAdjacency> base_;
  uint32_t keys_ = 0;
  uint32_t others_ = 0;
  // Where the last search of the image's keys and other nodes ended.
  std::size_t key_hint_ = 0;
  std::size_t other_hint_ = 0;
  // Or: the ascending union of the nodes of several images, the number of
  // each, the nodes by number, and where the last search of it ended.
  std::vector<NodeId> merged_;
  std::vector<uint32_t> merged_numbers_;
  std::vector<NodeId> by_number_;
  std::size_t merged_hint_ = 0;
  // The images adopted, and for a union of several, each one's numbers of
  // its nodes in the union.
  std::vector<std::shared_ptr<const CsrAdjacency>> images_;
  std::vector<std::vector<uint32_t>> image_numbers_;
  // The nodes numbered after those of the image, and their numbers.
  IdIndex index_;
  std::vector<NodeId> ids_;
  std::vector<List> lists_;
  std::vector<LabelSet> sets_;
  // The live nodes of one label, when told.
  bool knows_live_ = false;
  std::string known_label_;
  std::span<const NodeId> known_live_;
};

}  // namespace zorbel::walker
