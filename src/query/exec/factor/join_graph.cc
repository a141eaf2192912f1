/*
 * Gives the nodes of several adjacency images one dense numbering and lays out each image's live
 * partner lists as arrays of those numbers. open() gathers the images first, because adopt() needs
 * all of them to put their nodes in one ascending order. After that ordered_ stays fixed and newly
 * met nodes are appended behind it, so a number once given does not change. Sources without an
 * image are read from the snapshot on demand and cached.
 */
#include "query/exec/factor/join_graph.h"

#include <algorithm>
#include <iterator>

#include "core/parallel_chunks.h"
#include "core/profile.h"

namespace zorbel::walker {

namespace {

// The directory bucket of an id: its leading 16 bits.
std::size_t bucket_of(const NodeId& id) { return (std::size_t{id.data()[0]} << 8) | id.data()[1]; }
// One bucket per value of two bytes: an id starting with 0x01 0x02 falls in bucket 258.
constexpr std::size_t kBuckets = std::size_t{1} << 16;

// For each of `ids` (ascending) its position in `all` (ascending, holding
// every one of them), into `out` from `at` on.
void positions_in(std::span<const NodeId> ids, std::span<const NodeId> all, std::vector<uint32_t>& out,
                  std::size_t at) {
  // j only moves forward, so one pass over both lists is enough: b and d in a, b, c, d give 1 and
  // 3. The loop has no end check and relies on `all` holding each id.
  std::size_t j = 0;
  for (const NodeId& id : ids) {
    while (all[j] < id) ++j;
    out[at++] = static_cast<uint32_t>(j);
  }
}

// Keys of the image per parallel chunk.
constexpr std::size_t kKeysPerChunk = std::size_t{1} << 14;

}  // namespace

ExecResult<std::unique_ptr<JoinGraph>> JoinGraph::open(
    const Snapshot& snapshot, const std::vector<std::pair<std::string, EdgeDirection>>& sources) {
  profile::ProfileSpan span("walker::JoinGraph.open");
  std::unique_ptr<JoinGraph> graph(new JoinGraph(snapshot));
  std::vector<std::pair<std::size_t, std::shared_ptr<const CsrAdjacency>>> images;
  for (const auto& [type, direction] : sources) {
    Source s;
    s.edge_type = type;
    s.direction = direction;
    if (adjacency_enabled() && snapshot.adjacency_cache) {
      // The files' image, with the memtable's edges of the type merged over
      // it when it holds any.
      auto image = snapshot.adjacency_cache->get_or_build_overlaid(snapshot, type, direction, true);
      if (!image.ok()) return Err(ExecError(std::move(image).error()));
      // The source's position travels with its image, so that adopt() fills the right entry of
      // sources_.
      images.emplace_back(graph->sources_.size(), std::move(image).value());
      s.from_image = true;
    } else {
      graph->complete_ = false;
    }
    graph->sources_.push_back(std::move(s));
  }
  graph->adopt(images);
  return graph;
}

void JoinGraph::adopt(const std::vector<std::pair<std::size_t, std::shared_ptr<const CsrAdjacency>>>& images) {
  // Every node of every image, ascending: each image's keys and other
  // nodes are ascending and apart.
  for (const auto& entry : images) {
    const CsrAdjacency& image = *entry.second;
    std::vector<NodeId> own;
    own.reserve(image.keys.size() + image.other_nodes.size());
    std::merge(image.keys.begin(), image.keys.end(), image.other_nodes.begin(), image.other_nodes.end(),
               std::back_inserter(own));
    if (ordered_.empty()) {
      ordered_ = std::move(own);
      continue;
    }
    std::vector<NodeId> both;
    both.reserve(ordered_.size() + own.size());
    // A node found in several images comes out once and so has a single number across all sources.
    std::set_union(ordered_.begin(), ordered_.end(), own.begin(), own.end(), std::back_inserter(both));
    ordered_ = std::move(both);
  }
  // Counting one slot ahead lets the running sum turn counts into starts: three ids in bucket 0
  // and two in bucket 1 give 0, 3, 5, and bucket b runs from buckets_[b] to buckets_[b + 1].
  buckets_.assign(kBuckets + 1, 0);
  for (const NodeId& id : ordered_) ++buckets_[bucket_of(id) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) buckets_[b + 1] += buckets_[b];

  for (const auto& entry : images) {
    const CsrAdjacency& image = *entry.second;
    // The image's own numbers (keys, then other nodes) as ours.
    const std::size_t keys = image.keys.size();
    std::vector<uint32_t> ours(keys + image.other_nodes.size());
    positions_in(image.keys, ordered_, ours, 0);
    positions_in(image.other_nodes, ordered_, ours, keys);
    Source& src = sources_[entry.first];
    // A node that is no key in this image keeps a count of zero and gets an empty list. Live
    // counts 2, 0, 3 become begins 0, 2, 2, 5.
    src.begin.assign(ordered_.size() + 1, 0);
    const auto& offsets = image.offsets;
    const auto& tombstones = image.tombstones;
    for_each_chunk(keys, kKeysPerChunk, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        uint32_t live = 0;
        for (uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) live += tombstones[i] == 0 ? 1 : 0;
        // Keys have distinct numbers, so parallel chunks write to different slots.
        src.begin[ours[k] + 1] = live;
      }
    });
    for (std::size_t n = 0; n < ordered_.size(); ++n) src.begin[n + 1] += src.begin[n];
    src.partners.resize(src.begin.back());
    // A key's partners ascend by id, so their numbers ascend too.
    for_each_chunk(keys, kKeysPerChunk, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        // This pass must skip the same tombstones as the counting pass: one partner more would
        // spill into the next list, which another chunk may be writing.
        uint32_t at = src.begin[ours[k]];
        for (uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) {
          if (tombstones[i] == 0) src.partners[at++] = ours[image.partner_numbers[i]];
        }
      }
    });
  }
}

uint32_t JoinGraph::find(const NodeId& id) const {
  if (!ordered_.empty()) {
    const std::size_t b = bucket_of(id);
    const auto first = ordered_.begin() + buckets_[b], last = ordered_.begin() + buckets_[b + 1];
    const auto it = std::lower_bound(first, last, id);
    if (it != last && *it == id) return static_cast<uint32_t>(it - ordered_.begin());
  }
  const uint32_t extra = extra_index_.find(id);
  // Later nodes are indexed from 0 in extra_ and shifted behind the ordered ones: with 100 ordered
  // nodes, position 2 is number 102.
  return extra == IdIndex::kAbsent ? extra : static_cast<uint32_t>(ordered_.size()) + extra;
}

uint32_t JoinGraph::number(const NodeId& id) {
  const uint32_t found = find(id);
  if (found != IdIndex::kAbsent) return found;
  const auto next = static_cast<uint32_t>(extra_.size());
  extra_index_.insert(id, next);
  extra_.push_back(id);
  return static_cast<uint32_t>(ordered_.size()) + next;
}

ExecResult<std::span<const uint32_t>> JoinGraph::partners(std::size_t s, uint32_t number) {
  Source& src = sources_[s];
  if (src.from_image) return read_partners(s, number);
  auto it = src.read.find(number);
  if (it == src.read.end()) {
    // A copy, not a reference: number() below may append to extra_ and move the id that id()
    // refers to.
    const NodeId node = id(number);
    auto ids = snapshot_.sorted_partners(src.edge_type, node, src.direction);
    if (!ids.ok()) return Err(ExecError(std::move(ids).error()));
    std::vector<uint32_t> numbers;
    numbers.reserve(ids->size());
    for (const NodeId& partner : *ids) numbers.push_back(this->number(partner));
    // Nodes are numbered as they are met, so ascending ids need not have ascending numbers, which
    // callers count on.
    std::sort(numbers.begin(), numbers.end());
    it = src.read.emplace(number, std::move(numbers)).first;
  }
  return std::span<const uint32_t>(it->second);
}

}  // namespace zorbel::walker
