// The graph the multiway join reads, by dense node numbers: the partner
// lists of a few (edge type, direction) pairs as ascending arrays of 32-bit
// numbers, so that lists are intersected as arrays of numbers instead of
// 16-byte ids.
//
// The nodes of the adjacency images (their keys and partners) take the first
// numbers, in id order, so that ascending numbers are ascending ids there.
// The images hold the memtable's edges merged over the files'. Nodes met
// elsewhere (scanned nodes without edges in the images, the nodes of lists
// read without an image) take the next numbers as they are met, in no useful
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/row/node_numbers.h"
#include "query/exec/values/errors.h"
#include "storage/read/read.h"

namespace zorbel::walker {

class JoinGraph {
 public:
  // Reads the lists of every (edge type, direction) of `sources`: the
  // numbered adjacency image of each, with the memtable's edges merged in
  // (adjacency on); without images the lists are read node by node as they
  // are asked for.
  static ExecResult<std::unique_ptr<JoinGraph>> open(
      const Snapshot& snapshot, const std::vector<std::pair<std::string, EdgeDirection>>& sources);

  JoinGraph(const JoinGraph&) = delete;
  JoinGraph& operator=(const JoinGraph&) = delete;

  // How many nodes have numbers; those below ordered() ascend by id.
  std::size_t size() const { return ordered_.size() + extra_.size(); }
  uint32_t ordered() const { return static_cast<uint32_t>(ordered_.size()); }
  // Whether every list was read at open, so that reading lists changes
  // nothing and may go on from several threads at once.
  bool complete() const { return complete_; }

  // The number of `id` (an unseen id takes the next one).
  uint32_t number(const NodeId& id);
  // The number of `id` when it has one, else IdIndex::kAbsent.
  uint32_t find(const NodeId& id) const;
  const NodeId& id(uint32_t number) const {
    return number < ordered_.size() ? ordered_[number] : extra_[number - ordered_.size()];
  }
  // The ids numbered below ordered(), ascending.
  std::span<const NodeId> ordered_ids() const { return ordered_; }

  // The distinct partners of node `number` in source `s` (its position in
  // the sources given at open), as ascending numbers. The span stays valid
  // while the graph lives.
  ExecResult<std::span<const uint32_t>> partners(std::size_t s, uint32_t number);
  // The same for a complete graph, without reading anything.
  std::span<const uint32_t> read_partners(std::size_t s, uint32_t number) const {
    const Source& src = sources_[s];
    if (number >= ordered_.size()) return {};
    return std::span<const uint32_t>(src.partners.data() + src.begin[number], src.begin[number + 1] - src.begin[number]);
  }
  // Asks for where node `number`'s list begins in source `s`, and for the
  // list itself, to be brought into the cache (a complete graph's).
  void prefetch_begin(std::size_t s, uint32_t number) const {
    if (number < ordered_.size()) __builtin_prefetch(sources_[s].begin.data() + number);
  }
  void prefetch_list(std::size_t s, uint32_t number) const {
    if (number < ordered_.size()) __builtin_prefetch(sources_[s].partners.data() + sources_[s].begin[number]);
  }

 private:
  struct Source {
    std::string edge_type;
    EdgeDirection direction = EdgeDirection::Out;
    // Taken from the image: per number below ordered(), where its partners
    // begin in `partners` (ordered() + 1 entries).
    bool from_image = false;
    std::vector<uint32_t> begin;
    std::vector<uint32_t> partners;
    // Read node by node: the lists read so far, by number.
    std::unordered_map<uint32_t, std::vector<uint32_t>> read;
  };

  explicit JoinGraph(const Snapshot& snapshot) : snapshot_(snapshot) {}
  // Numbers the nodes of `images` in id order and lays out their sources.
  void adopt(const std::vector<std::pair<std::size_t, std::shared_ptr<const CsrAdjacency>>>& images);

  const Snapshot& snapshot_;
  std::vector<Source> sources_;
  bool complete_ = true;
  // The nodes of the images, ascending, with a directory by their leading
  // 16 bits.
  std::vector<NodeId> ordered_;
  std::vector<uint32_t> buckets_;
  // The nodes numbered after them, and their numbers.
  std::vector<NodeId> extra_;
  IdIndex extra_index_;
};

}  // namespace zorbel::walker
