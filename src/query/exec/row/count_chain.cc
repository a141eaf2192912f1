#include "query/exec/row/count_chain.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <span>

#include "core/parallel_chunks.h"
#include "core/saturating.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/image_presence.h"

namespace zorbel::walker {
namespace {

using Image = std::shared_ptr<const CsrAdjacency>;
using Bits = std::shared_ptr<const NodeSetBits>;

// Work per item is a few reads: threads pay off for long runs alone.
constexpr std::size_t kChunk = std::size_t{1} << 16;

std::size_t nodes_of(const CsrAdjacency& image) { return image.keys.size() + image.other_nodes.size(); }

uint32_t degree(const CsrAdjacency& image, uint32_t key) { return image.offsets[key + 1] - image.offsets[key]; }

// Where each node of `from` sits among the keys of `to`, kept or placed
// (and kept: both images belong to one manifest version). Each ascending
// run of `from`'s nodes is merged with `to`'s ascending keys.
std::shared_ptr<const NodeMap> key_places(const CsrAdjacency& from, const CsrAdjacency& to) {
  const std::string name = "keys " + set_key({to.edge_type}) + (to.direction == EdgeDirection::Out ? " out" : " in");
  if (auto kept = from.facts->map(name)) return kept;
  NodeMap map;
  map.to.assign(nodes_of(from), NodeMap::kNone);
  const auto place = [&](std::span<const NodeId> run, std::size_t first) {
    for_each_chunk(run.size(), kChunk, [&](std::size_t begin, std::size_t end) {
      auto at = std::lower_bound(to.keys.begin(), to.keys.end(), run[begin]);
      for (std::size_t i = begin; i < end && at != to.keys.end(); ++i) {
        while (at != to.keys.end() && *at < run[i]) ++at;
        if (at != to.keys.end() && *at == run[i]) map.to[first + i] = static_cast<uint32_t>(at - to.keys.begin());
      }
    });
  };
  place(from.keys, 0);
  place(from.other_nodes, from.keys.size());
  return from.facts->keep(name, std::move(map));
}

// Per key of `image`: how many of its partners are live in `ends` (by the
// edges `edges` keeps, when given), kept or counted (and kept in `facts`
// when given and every edge is followed).
std::shared_ptr<const NodeCounts> live_degrees(const CsrAdjacency& image, const std::vector<std::string>& labels,
                                               const NodeSetBits& ends, std::shared_ptr<ImageFacts> facts,
                                               const NodeSetBits* edges) {
  const std::string name = "live " + set_key(labels);
  if (edges != nullptr) facts = nullptr;
  if (facts) {
    if (auto kept = facts->counts(name)) return kept;
  }
  const std::size_t keys = image.keys.size();
  std::vector<uint32_t> live(keys, 0);
  for_each_chunk(keys, kChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      uint32_t here = 0;
      if (edges == nullptr) {
        for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) here += ends.live(image.partner_numbers[i]);
      } else {
        for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
          here += edges->live(i) && ends.live(image.partner_numbers[i]) ? 1 : 0;
        }
      }
      live[k] = here;
    }
  });
  NodeCounts counts;
  counts.low.resize(keys);
  for (std::size_t k = 0; k < keys; ++k) {
    counts.low[k] = static_cast<uint16_t>(std::min<uint32_t>(live[k], NodeCounts::kLarge));
    if (live[k] >= NodeCounts::kLarge) counts.large.emplace_back(static_cast<uint32_t>(k), live[k]);
  }
  if (!facts) return std::make_shared<const NodeCounts>(std::move(counts));
  return facts->keep(name, std::move(counts));
}

// Per key of `image`: the sum of `onward` over its partners (by the edges
// `edges` keeps, when given).
std::vector<uint64_t> partner_sums(const CsrAdjacency& image, const std::vector<uint64_t>& onward,
                                   const NodeSetBits* edges) {
  std::vector<uint64_t> sums(image.keys.size(), 0);
  const uint32_t* partners = image.partner_numbers.data();
  for_each_chunk(sums.size(), kChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      uint64_t here = 0;
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
        if (edges == nullptr || edges->live(i)) here = saturating_add(here, onward[partners[i]]);
      }
      sums[k] = here;
    }
  });
  return sums;
}

// Marks, per node of `image`, the partners of the keys `from` holds by the
// edges `edges` keeps, when given (one byte per node; threads that mark one
// node at once store the same value).
std::vector<uint8_t> mark_partners(const CsrAdjacency& image, const std::vector<uint8_t>& from,
                                   const NodeSetBits* edges) {
  std::vector<uint8_t> reached(nodes_of(image), 0);
  for_each_chunk(image.keys.size(), kChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (from[k] == 0) continue;
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
        if (edges != nullptr && !edges->live(i)) continue;
        std::atomic_ref<uint8_t> mark(reached[image.partner_numbers[i]]);
        if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
      }
    }
  });
  return reached;
}

// `live` held to the ascending `kept`: each ascending run of the image's
// nodes merged with them. Also tells how many of `kept` the image numbers.
std::pair<Bits, uint64_t> held_to(const CsrAdjacency& image, const NodeSetBits& live,
                                  const std::vector<NodeId>& kept) {
  NodeSetBits bits;
  bits.words.assign(live.words.size(), 0);
  uint64_t numbered = 0;
  const auto hold = [&](std::span<const NodeId> run, std::size_t first) {
    auto at = kept.begin();
    for (std::size_t i = 0; i < run.size() && at != kept.end(); ++i) {
      while (at != kept.end() && *at < run[i]) ++at;
      if (at == kept.end() || *at != run[i]) continue;
      ++numbered;
      const auto n = static_cast<uint32_t>(first + i);
      if (live.live(n)) bits.words[n >> 6] |= uint64_t{1} << (n & 63);
    }
  };
  hold(image.keys, 0);
  hold(image.other_nodes, image.keys.size());
  return {std::make_shared<const NodeSetBits>(std::move(bits)), numbered};
}

struct Hop {
  std::vector<Image> images;
  // Per image: its nodes live as this hop's destinations.
  std::vector<Bits> ends;
  // Per image: the edges it follows by slot, null for all.
  std::vector<const NodeSetBits*> edges;
};

// The distinct ends of the walks from the starts (`from`, by the keys of
// the first hop's image), each hop followed from the distinct live nodes
// the one before reached; and the steps after the first hop's. Every hop
// follows one image.
ChainCount distinct_ends(const std::vector<Hop>& hops, const std::vector<std::shared_ptr<const NodeMap>>& places,
                         std::vector<uint8_t> from) {
  ChainCount out;
  std::vector<uint8_t> reached = mark_partners(*hops[0].images[0], from, hops[0].edges[0]);
  for (std::size_t h = 1; h < hops.size(); ++h) {
    const NodeSetBits& live = *hops[h - 1].ends[0];
    const CsrAdjacency& image = *hops[h].images[0];
    from.assign(image.keys.size(), 0);
    for (std::size_t n = 0; n < reached.size(); ++n) {
      if (reached[n] == 0 || !live.live(static_cast<uint32_t>(n))) continue;
      out.steps += 1;
      const uint32_t key = places[h - 1]->to[n];
      if (key == NodeMap::kNone) continue;
      out.steps += degree(image, key);
      from[key] = 1;
    }
    reached = mark_partners(image, from, hops[h].edges[0]);
  }
  // The image's keys ascend, then its other nodes: two runs merged.
  const CsrAdjacency& last = *hops.back().images[0];
  const NodeSetBits& live = *hops.back().ends[0];
  std::size_t of_keys = 0;
  for (std::size_t n = 0; n < reached.size(); ++n) {
    if (reached[n] == 0 || !live.live(static_cast<uint32_t>(n))) continue;
    out.ends.push_back(n < last.keys.size() ? last.keys[n] : last.other_nodes[n - last.keys.size()]);
    of_keys += n < last.keys.size() ? 1 : 0;
  }
  std::inplace_merge(out.ends.begin(), out.ends.begin() + static_cast<std::ptrdiff_t>(of_keys), out.ends.end());
  out.walks = out.ends.size();
  return out;
}

// The distinct pairs of a start of `starts` (by the keys of the first
// hop's image) and an end of its walks: each start walked apart, each hop
// followed from the distinct live nodes it reached; and the steps after
// the first hop's, counted per start. Every hop follows one image.
ChainCount distinct_pairs(const std::vector<Hop>& hops, const std::vector<std::shared_ptr<const NodeMap>>& places,
                          const NodeSetBits& starts) {
  const std::size_t keys = hops[0].images[0]->keys.size();
  constexpr std::size_t kStarts = std::size_t{1} << 12;
  const std::size_t chunks = (keys + kStarts - 1) / kStarts;
  std::vector<ChainCount> counts(chunks);
  for_each_chunk(chunks, 1, [&](std::size_t first_chunk, std::size_t last_chunk) {
    // Per hop, the nodes reached from the start at hand: marked with its
    // key + 1, listed in `at`.
    std::vector<std::vector<uint32_t>> marks(hops.size());
    for (std::size_t h = 0; h < hops.size(); ++h) marks[h].assign(nodes_of(*hops[h].images[0]), 0);
    std::vector<uint32_t> at, next;
    for (std::size_t c = first_chunk; c < last_chunk; ++c) {
      ChainCount& count = counts[c];
      for (std::size_t k = c * kStarts; k < std::min(keys, (c + 1) * kStarts); ++k) {
        if (!starts.live(static_cast<uint32_t>(k))) continue;
        const auto stamp = static_cast<uint32_t>(k + 1);
        at.assign(1, static_cast<uint32_t>(k));
        for (std::size_t h = 0; h < hops.size(); ++h) {
          const CsrAdjacency& image = *hops[h].images[0];
          const NodeSetBits& live = *hops[h].ends[0];
          const NodeSetBits* edges = hops[h].edges[0];
          next.clear();
          for (uint32_t key : at) {
            for (uint32_t i = image.offsets[key]; i < image.offsets[key + 1]; ++i) {
              if (edges != nullptr && !edges->live(i)) continue;
              const uint32_t n = image.partner_numbers[i];
              if (marks[h][n] == stamp || !live.live(n)) continue;
              marks[h][n] = stamp;
              next.push_back(n);
            }
          }
          if (h + 1 == hops.size()) {
            count.walks += next.size();
            break;
          }
          // The next hop's sources: the live nodes reached, by its keys.
          const CsrAdjacency& onward = *hops[h + 1].images[0];
          at.clear();
          for (uint32_t n : next) {
            count.steps += 1;
            const uint32_t key = places[h]->to[n];
            if (key == NodeMap::kNone) continue;
            count.steps += degree(onward, key);
            at.push_back(key);
          }
        }
      }
    }
  });
  ChainCount out;
  for (const ChainCount& c : counts) {
    out.walks += c.walks;
    out.steps = saturating_add(out.steps, c.steps);
  }
  return out;
}

}  // namespace

ChainLists chain_lists(const std::vector<ChainHop>& chain, const std::string& start_label) {
  ChainLists out;
  const auto ask = [&](const std::pair<std::string, EdgeDirection>& list, const std::vector<std::string>& labels) {
    auto at = std::find(out.lists.begin(), out.lists.end(), list);
    if (at == out.lists.end()) {
      out.lists.push_back(list);
      out.marks.emplace_back();
      at = out.lists.end() - 1;
    }
    auto& sets = out.marks[static_cast<std::size_t>(at - out.lists.begin())];
    if (std::find(sets.begin(), sets.end(), labels) == sets.end()) sets.push_back(labels);
  };
  for (const ChainHop& hop : chain) {
    for (const auto& list : hop.lists) ask(list, hop.labels);
  }
  if (!chain.empty()) {
    for (const auto& list : chain[0].lists) ask(list, {start_label});
  }
  return out;
}

std::vector<StorageResult<Image>> chain_images(const Snapshot& snapshot,
                                               const std::vector<std::pair<std::string, EdgeDirection>>& lists,
                                               const std::vector<std::vector<std::vector<std::string>>>& marks) {
  std::vector<std::optional<StorageResult<Image>>> built(lists.size());
  const auto build = [&](std::size_t i) {
    built[i].emplace(snapshot.adjacency_cache->get_or_build_overlaid(snapshot, lists[i].first, lists[i].second, true));
    const StorageResult<Image>& found = *built[i];
    if (i >= marks.size() || !found.ok() || !found.value() || !found.value()->facts || found.value()->any_tombstone) {
      return;
    }
    for (const std::vector<std::string>& labels : marks[i]) {
      const std::shared_ptr<ImageFacts> facts = facts_for(snapshot, *found.value(), labels);
      if (facts && !facts->set_bits(set_key(labels))) (void)live_bits(snapshot, *found.value(), labels);
    }
  };
  // A thread a list while more than one has an image to build or a set to
  // mark; else all on this thread.
  const auto busy = [&](std::size_t i) {
    const Image cached = snapshot.adjacency_cache->cached_overlaid(snapshot, lists[i].first, lists[i].second, true);
    if (!cached) return true;
    if (i >= marks.size() || !cached->facts || cached->any_tombstone) return false;
    return std::any_of(marks[i].begin(), marks[i].end(), [&](const std::vector<std::string>& labels) {
      const std::shared_ptr<ImageFacts> facts = facts_for(snapshot, *cached, labels);
      return facts && !facts->set_bits(set_key(labels));
    });
  };
  std::size_t working = 0;
  for (std::size_t i = 0; i < lists.size() && working < 2; ++i) working += busy(i) ? 1 : 0;
  for_each_chunk(lists.size(), working > 1 ? 1 : lists.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) build(i);
  });
  std::vector<StorageResult<Image>> out;
  out.reserve(built.size());
  for (std::optional<StorageResult<Image>>& one : built) out.push_back(std::move(*one));
  return out;
}

ExecResult<std::optional<ChainCount>> count_chain(const Snapshot& snapshot, const ChainStart& start,
                                                  const std::vector<ChainHop>& chain, std::size_t few_starts,
                                                  ChainCounted counted) {
  using Out = std::optional<ChainCount>;
  if (!adjacency_enabled() || !snapshot.adjacency_cache || chain.empty()) return Out();
  for (std::size_t h = 0; h < chain.size(); ++h) {
    const bool one_list = h + 1 < chain.size() || counted == ChainCounted::DistinctEnds ||
                          counted == ChainCounted::DistinctPairs || (h == 0 && counted == ChainCounted::WalksPerStart);
    if (chain[h].lists.empty() || (one_list && chain[h].lists.size() != 1)) return Out();
  }
  // The images not cached yet are built side by side, one a thread, each
  // marking the live nodes of the label sets the hops ask of it, kept with
  // the image; the loop below then finds them kept, or meets a failure
  // again as it asks.
  const ChainLists asked = chain_lists(chain, start.label);
  const std::vector<std::pair<std::string, EdgeDirection>>& lists = asked.lists;
  std::vector<StorageResult<Image>> built = chain_images(snapshot, lists, asked.marks);
  std::vector<Hop> hops(chain.size());
  for (std::size_t h = 0; h < chain.size(); ++h) {
    for (std::size_t j = 0; j < chain[h].lists.size(); ++j) {
      const auto& list = chain[h].lists[j];
      StorageResult<Image>& found = built[static_cast<std::size_t>(std::find(lists.begin(), lists.end(), list) - lists.begin())];
      if (!found.ok()) return Err(ExecError(std::move(found).error()));
      Image image = found.value();
      if (!image->facts || image->any_tombstone) return Out();
      ZORBEL_ASSIGN_OR_RETURN(Bits ends, live_bits(snapshot, *image, chain[h].labels));
      if (!ends) return Out();
      if (chain[h].kept) ends = held_to(*image, *ends, *chain[h].kept).first;
      const NodeSetBits* edges = nullptr;
      if (j < chain[h].kept_edges.size() && chain[h].kept_edges[j]) {
        // The kept edges are told by the slots of the image they were
        // decided over: this one's alone.
        const EdgesKept& kept = *chain[h].kept_edges[j];
        if (kept.image != image || !kept.keep || kept.keep->words.size() != (image->partners.size() + 63) / 64) {
          return Out();
        }
        edges = kept.keep.get();
      }
      hops[h].edges.push_back(edges);
      hops[h].images.push_back(std::move(image));
      hops[h].ends.push_back(std::move(ends));
    }
  }
  // The starts, by the numbers of each image of the first hop.
  std::vector<Bits> starts;
  uint64_t start_count = 0;
  for (const Image& image : hops[0].images) {
    ZORBEL_ASSIGN_OR_RETURN(Bits bits, live_bits(snapshot, *image, {start.label}));
    if (!bits || !bits->live_unnumbered) return Out();
    // Kept starts the image does not number are live starts without edges.
    uint64_t unnumbered = *bits->live_unnumbered;
    if (start.kept) {
      auto [held, numbered] = held_to(*image, *bits, *start.kept);
      bits = std::move(held);
      unnumbered = start.kept->size() - numbered;
    }
    if (starts.empty()) {
      start_count = unnumbered;
      for (uint64_t w : bits->words) start_count += static_cast<uint64_t>(std::popcount(w));
    }
    starts.push_back(std::move(bits));
  }
  if (start_count <= few_starts) return Out();

  // The places of each hop's single image's nodes among the keys of the
  // next hop's images.
  std::vector<std::vector<std::shared_ptr<const NodeMap>>> places(hops.size());
  for (std::size_t h = 0; h + 1 < hops.size(); ++h) {
    for (const Image& next : hops[h + 1].images) places[h].push_back(key_places(*hops[h].images[0], *next));
  }
  if (counted == ChainCounted::DistinctEnds || counted == ChainCounted::DistinctPairs) {
    const CsrAdjacency& first = *hops[0].images[0];
    std::vector<std::shared_ptr<const NodeMap>> onward;
    for (const auto& p : places) {
      if (!p.empty()) onward.push_back(p[0]);
    }
    // The first hop's steps: a step per start and per edge of it read.
    uint64_t steps = start_count;
    std::vector<uint8_t> from(first.keys.size(), 0);
    for (std::size_t k = 0; k < from.size(); ++k) {
      if (!starts[0]->live(static_cast<uint32_t>(k))) continue;
      from[k] = 1;
      steps += degree(first, static_cast<uint32_t>(k));
    }
    ChainCount out = counted == ChainCounted::DistinctEnds ? distinct_ends(hops, onward, std::move(from))
                                                           : distinct_pairs(hops, onward, *starts[0]);
    out.steps = saturating_add(out.steps, steps);
    return Out(out);
  }

  // Walks onward from each key of each image of the hop at hand, from the
  // last hop back to the first.
  const ChainHop& last_hop = chain.back();
  std::vector<std::vector<uint64_t>> onward;
  for (std::size_t j = 0; j < hops.back().images.size(); ++j) {
    const CsrAdjacency& image = *hops.back().images[j];
    const std::shared_ptr<const NodeCounts> live =
        live_degrees(image, last_hop.labels, *hops.back().ends[j],
                     last_hop.kept ? nullptr : facts_for(snapshot, image, last_hop.labels), hops.back().edges[j]);
    std::vector<uint64_t> sums(image.keys.size());
    for (std::size_t k = 0; k < sums.size(); ++k) sums[k] = live->at(static_cast<uint32_t>(k));
    onward.push_back(std::move(sums));
  }
  for (std::size_t h = hops.size() - 1; h-- > 0;) {
    const CsrAdjacency& image = *hops[h].images[0];
    const NodeSetBits& live = *hops[h].ends[0];
    std::vector<uint64_t> at(nodes_of(image), 0);
    for_each_chunk(at.size(), kChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t n = begin; n < end; ++n) {
        if (!live.live(static_cast<uint32_t>(n))) continue;
        uint64_t here = 0;
        for (std::size_t j = 0; j < onward.size(); ++j) {
          const uint32_t key = places[h][j]->to[n];
          if (key != NodeMap::kNone) here = saturating_add(here, onward[j][key]);
        }
        at[n] = here;
      }
    });
    onward.clear();
    onward.push_back(partner_sums(image, at, hops[h].edges[0]));
  }
  ChainCount total{0, start_count, {}, {}, {}};
  const bool per_start = counted == ChainCounted::WalksPerStart;
  for (std::size_t j = 0; j < hops[0].images.size(); ++j) {
    const CsrAdjacency& image = *hops[0].images[j];
    for (std::size_t k = 0; k < image.keys.size(); ++k) {
      if (!starts[j]->live(static_cast<uint32_t>(k))) continue;
      total.walks = saturating_add(total.walks, onward[j][k]);
      total.steps += degree(image, static_cast<uint32_t>(k));
      // The first hop follows one image: its keys are the starts, ascending.
      if (per_start && onward[j][k] != 0) {
        total.starts.push_back(image.keys[k]);
        total.start_walks.push_back(onward[j][k]);
      }
    }
  }

  // The steps of the later hops: from the starts forward, the distinct live
  // nodes each hop reaches, a step each and per edge of them read.
  if (hops.size() > 1) {
    const CsrAdjacency& first = *hops[0].images[0];
    std::vector<uint8_t> from(first.keys.size());
    for (std::size_t k = 0; k < from.size(); ++k) from[k] = starts[0]->live(static_cast<uint32_t>(k)) ? 1 : 0;
    std::vector<uint8_t> reached = mark_partners(first, from, hops[0].edges[0]);
    for (std::size_t h = 1; h < hops.size(); ++h) {
      const NodeSetBits& live = *hops[h - 1].ends[0];
      uint64_t steps = 0;
      const bool more = h + 1 < hops.size();
      if (more) from.assign(hops[h].images[0]->keys.size(), 0);
      for (std::size_t n = 0; n < reached.size(); ++n) {
        if (reached[n] == 0 || !live.live(static_cast<uint32_t>(n))) continue;
        steps += 1;
        for (std::size_t j = 0; j < hops[h].images.size(); ++j) {
          const uint32_t key = places[h - 1][j]->to[n];
          if (key == NodeMap::kNone) continue;
          steps += degree(*hops[h].images[j], key);
          if (more) from[key] = 1;
        }
      }
      total.steps = saturating_add(total.steps, steps);
      if (more) reached = mark_partners(*hops[h].images[0], from, hops[h].edges[0]);
    }
  }
  return Out(total);
}

}  // namespace zorbel::walker
