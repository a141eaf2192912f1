#include "storage/session/flush_groups.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/parallel_chunks.h"
#include "core/touch_pages.h"

namespace zorbel {
namespace {

// A stretch of the memtable in key order: from the first entry not below
// `from` up to, not including, the first entry not below `to`. Every range
// lies within one label or one edge type.
struct WalkRange {
  MemKey from;
  MemKey to;
  // `to` is the least key above the whole label or edge type.
  bool to_ends_group = false;
};

// The entries of one range as the groups take them.
struct WalkPart {
  std::vector<NodeSstRow> nodes;
  std::vector<MemEdge> edges;
  std::vector<InverseSlot> inverse;  // positions within `edges`
};

// Ranges a label or edge type is cut into, by the first byte of the node
// id or the source (random ids spread evenly over them).
constexpr size_t kWalkSplits = 8;

// The ranges covering `entries`: each label and edge type found, cut by
// the first id byte. Finding the groups costs a seek per group.
std::vector<WalkRange> walk_ranges(const MemtableEntries& entries) {
  std::vector<WalkRange> out;
  for (auto c = entries.begin(); c.valid();) {
    const MemKey& first = c.key();
    // The smallest key above every key of the group: the name followed by a
    // zero byte, with zero ids.
    // The cuts share the entries' text of the name, so that the walk
    // compares keys with them without reading it.
    const bool node = first.is_node();
    const Name& name = first.name();
    auto key_at = [&](const Name& n, uint8_t lead) {
      NodeId::Bytes id{};
      id[0] = lead;
      return node ? MemKey::node(n, NodeId(id)) : MemKey::edge(n, NodeId(id), NodeId());
    };
    MemKey end = key_at(Name(name.str() + '\0'), 0);
    MemKey from = first;
    for (size_t k = 1; k < kWalkSplits; ++k) {
      MemKey cut = key_at(name, static_cast<uint8_t>(k * 256 / kWalkSplits));
      if (!(from < cut)) continue;
      out.push_back(WalkRange{from, cut});
      from = std::move(cut);
    }
    out.push_back(WalkRange{std::move(from), end, true});
    c = entries.lower_bound(end);
  }
  return out;
}

WalkPart walk_range(const MemtableEntries& entries, const WalkRange& range) {
  WalkPart part;
  const Name& name = range.from.name();
  for (auto c = entries.lower_bound(range.from); c.valid(); c.next()) {
    const MemKey& key = c.key();
    // A key of the range's kind that shares its name's text lies below the
    // end of the group; any other key is compared in full.
    const bool in_group = key.kind() == range.from.kind() && key.name().shares_text(name);
    if (!(in_group && range.to_ends_group) && !(key < range.to)) break;
    const MemValue& value = c.value();
    if (key.is_node()) {
      part.nodes.push_back(NodeSstRow{value.payload, key.as_node().id, value.lsn});
    } else {
      const EdgeKey& e = key.as_edge();
      part.inverse.push_back(InverseSlot::of(e.dst, part.edges.size()));
      part.edges.push_back(MemEdge{&e, &value});
    }
  }
  return part;
}

// Appends each range's entries to its group, in range order: node rows
// into one list per label, edge entries as runs of their type.
void gather_groups(const std::vector<WalkRange>& ranges, std::vector<WalkPart>& parts,
                   std::map<std::string, std::vector<NodeSstRow>>& nodes, std::map<std::string, EdgeGroup>& edges) {
  // Each label's list is sized once, for all of its ranges.
  std::map<std::string_view, size_t> node_rows;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].from.is_node()) node_rows[ranges[i].from.as_node().label] += parts[i].nodes.size();
  }
  for (const auto& [label, rows] : node_rows) {
    if (rows != 0) nodes[std::string(label)].reserve(rows);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    WalkPart& part = parts[i];
    const MemKey& from = ranges[i].from;
    if (from.is_node()) {
      if (part.nodes.empty()) continue;
      std::vector<NodeSstRow>& group = nodes[from.as_node().label];
      group.insert(group.end(), std::make_move_iterator(part.nodes.begin()), std::make_move_iterator(part.nodes.end()));
    } else {
      if (part.edges.empty()) continue;
      EdgeGroup& group = edges[from.as_edge().edge_type];
      EdgeRun& run = group.runs.emplace_back();
      run.offset = group.size;
      group.size += part.edges.size();
      run.entries = std::move(part.edges);
      run.inverse = std::move(part.inverse);
    }
    part = WalkPart();
  }
}

}  // namespace

void group_memtable(const MemtableEntries& entries, ThreadPool& pool,
                    std::map<std::string, std::vector<NodeSstRow>>& nodes, std::map<std::string, EdgeGroup>& edges) {
  std::vector<WalkRange> ranges = walk_ranges(entries);
  std::vector<std::future<WalkPart>> walked;
  walked.reserve(ranges.size());
  for (const WalkRange& r : ranges) {
    walked.push_back(pool.submit([&entries, &r] { return walk_range(entries, r); }));
  }
  std::vector<WalkPart> parts;
  parts.reserve(walked.size());
  for (auto& w : walked) parts.push_back(w.get());
  gather_groups(ranges, parts, nodes, edges);
}

std::vector<size_t> inverse_order(std::vector<EdgeRun>& runs, size_t total) {
  // Spread by the partner's top bits into buckets in ascending order of
  // those bits, then each bucket sorted on its own: random ids leave a
  // handful of slots per bucket, and the slots are read and written once
  // instead of over a sort's passes and a merge. The runs are cut into
  // pieces that are counted and spread side by side, each into a range of
  // every bucket of its own (the pieces in list order, so the buckets hold
  // what one pass in order would put there); the buckets are then sorted
  // side by side, each into its own range of the order.
  constexpr unsigned kBucketBits = 16;
  constexpr unsigned kShift = 64 - kBucketBits;
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  constexpr size_t kPieceSlots = size_t{1} << 20;
  struct Piece {
    const EdgeRun* run;
    size_t begin;
    size_t end;
  };
  std::vector<Piece> pieces;
  for (const EdgeRun& r : runs) {
    for (size_t begin = 0; begin < r.inverse.size(); begin += kPieceSlots) {
      pieces.push_back(Piece{&r, begin, std::min(r.inverse.size(), begin + kPieceSlots)});
    }
  }
  std::vector<std::vector<size_t>> next(pieces.size());
  for_each_chunk(pieces.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
      next[p].assign(kBuckets, 0);
      const std::vector<InverseSlot>& slots = pieces[p].run->inverse;
      for (size_t i = pieces[p].begin; i < pieces[p].end; ++i) ++next[p][slots[i].high >> kShift];
    }
  });
  std::vector<size_t> starts(kBuckets + 1, 0);
  size_t at = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    starts[b] = at;
    for (std::vector<size_t>& counts : next) {
      const size_t count = counts[b];
      counts[b] = at;
      at += count;
    }
  }
  starts[kBuckets] = at;
  // The room of the slots and of the order is touched on a few threads
  // first.
  std::vector<InverseSlot> spread;
  spread.reserve(at);
  if (at * sizeof(InverseSlot) >= kTouchPagesFrom) touch_pages(spread.data(), at * sizeof(InverseSlot));
  spread.resize(at);
  for_each_chunk(pieces.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
      const std::vector<InverseSlot>& slots = pieces[p].run->inverse;
      const size_t offset = pieces[p].run->offset;
      std::vector<size_t>& to = next[p];
      for (size_t i = pieces[p].begin; i < pieces[p].end; ++i) {
        const InverseSlot& slot = slots[i];
        spread[to[slot.high >> kShift]++] = InverseSlot{slot.high, slot.low, slot.position + offset};
      }
    }
  });
  next.clear();
  for (EdgeRun& r : runs) r.inverse = std::vector<InverseSlot>();
  std::vector<size_t> order;
  order.reserve(std::max(total, at));
  if (at * sizeof(size_t) >= kTouchPagesFrom) touch_pages(order.data(), at * sizeof(size_t));
  order.resize(at);
  for_each_chunk(kBuckets, 1024, [&](size_t first, size_t last) {
    for (size_t b = first; b < last; ++b) {
      const auto from = spread.begin() + static_cast<std::ptrdiff_t>(starts[b]);
      const auto to = spread.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]);
      std::sort(from, to);
      size_t out = starts[b];
      for (auto it = from; it != to; ++it) order[out++] = it->position;
    }
  });
  return order;
}

}  // namespace zorbel
