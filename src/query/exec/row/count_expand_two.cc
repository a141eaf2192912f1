#include "query/exec/row/count_expand_two.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <memory>

#include "core/parallel_chunks.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/image_presence.h"

namespace zorbel::walker {
namespace {

// Per node number: how many of its partners are live in `ends` when it is
// live in `middles`, else 0; kept or counted (and kept when `keep`).
std::shared_ptr<const NodeCounts> live_partners(const CsrAdjacency& image, const std::string& key,
                                                const NodeSetBits& middles, const NodeSetBits& ends, bool keep) {
  if (keep) {
    if (auto kept = image.facts->counts(key)) return kept;
  }
  const std::size_t keys = image.keys.size();
  NodeCounts counts;
  // Nodes the image numbers without a partner list have none.
  counts.low.assign(keys + image.other_nodes.size(), 0);
  for_each_chunk(keys, 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      if (!middles.live(static_cast<uint32_t>(b))) continue;
      uint32_t live = 0;
      for (uint32_t i = image.offsets[b]; i < image.offsets[b + 1]; ++i) {
        live += ends.live(image.partner_numbers[i]) ? 1 : 0;
      }
      counts.low[b] = static_cast<uint16_t>(std::min<uint32_t>(live, NodeCounts::kLarge));
    }
  });
  for (std::size_t b = 0; b < keys; ++b) {
    if (counts.low[b] != NodeCounts::kLarge) continue;
    uint32_t live = 0;
    for (uint32_t i = image.offsets[b]; i < image.offsets[b + 1]; ++i) {
      live += ends.live(image.partner_numbers[i]) ? 1 : 0;
    }
    counts.large.emplace_back(static_cast<uint32_t>(b), live);
  }
  if (!keep) return std::make_shared<const NodeCounts>(std::move(counts));
  return image.facts->keep(key, std::move(counts));
}

// Calls fn(thread, begin, end) for chunks of `chunk` numbers of [0, n),
// handed out in turn to a few threads (numbered from 0, fewer than
// chunk_threads()), so that a thread whose chunks hold many edges does not
// hold up the others.
template <typename Fn>
void share_chunks(std::size_t n, std::size_t chunk, Fn&& fn) {
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const std::size_t threads = std::min(chunk_threads(), std::max<std::size_t>(1, chunks));
  std::atomic<std::size_t> next{0};
  for_each_chunk(threads, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t thread = first; thread < last; ++thread) {
      for (std::size_t k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
        fn(thread, k * chunk, std::min(n, (k + 1) * chunk));
      }
    }
  });
}

}  // namespace

ExecResult<std::optional<LabelTwoHopCount>> count_two_hops(const Snapshot& snapshot, const LabelTwoHops& hops,
                                                      std::size_t few_starts) {
  using Out = std::optional<LabelTwoHopCount>;
  if (!adjacency_enabled() || !snapshot.adjacency_cache || graph_reads::memtable_has_edges(snapshot, hops.edge_type)) {
    return Out();
  }
  auto found = snapshot.adjacency_cache->get_or_build_numbered(snapshot, hops.edge_type, hops.direction);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  const std::shared_ptr<const CsrAdjacency> image = std::move(found).value();
  if (!image->facts || image->any_tombstone) return Out();

  // The sets of labels are often the same: each is learnt once per call.
  std::map<std::string, std::shared_ptr<const NodeSetBits>> learnt;
  const auto bits_of = [&](const std::vector<std::string>& labels) -> ExecResult<std::shared_ptr<const NodeSetBits>> {
    const std::string key = set_key(labels);
    if (auto it = learnt.find(key); it != learnt.end()) return it->second;
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> bits, live_bits(snapshot, *image, labels));
    learnt.emplace(key, bits);
    return bits;
  };
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> starts, bits_of({hops.start_label}));
  if (!starts || !starts->live_unnumbered) return Out();
  uint64_t start_count = *starts->live_unnumbered;
  for (uint64_t w : starts->words) start_count += static_cast<uint64_t>(std::popcount(w));
  if (start_count <= few_starts) return Out();
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> middles, bits_of(hops.middle_labels));
  if (!middles) return Out();
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> ends, bits_of(hops.end_labels));
  if (!ends) return Out();
  const std::shared_ptr<const NodeCounts> destinations =
      live_partners(*image, "ends " + set_key(hops.middle_labels) + " " + set_key(hops.end_labels), *middles, *ends,
                    !any_in_memtable(snapshot, hops.middle_labels) && !any_in_memtable(snapshot, hops.end_labels));

  const std::size_t keys = image->keys.size(), size = keys + image->other_nodes.size();
  const uint32_t* offsets = image->offsets.data();
  const uint32_t* partners = image->partner_numbers.data();
  // The starts' partners: each adds its destinations and is marked, in a
  // set of marks per thread (small enough to stay near it), joined after.
  const std::size_t words = (size + 63) / 64;
  std::vector<std::vector<uint64_t>> marks(chunk_threads());
  std::vector<LabelTwoHopCount> tallies(marks.size());
  share_chunks(keys, 1 << 12, [&](std::size_t thread, std::size_t begin, std::size_t end) {
    if (marks[thread].empty()) marks[thread].assign(words, 0);
    uint64_t* reached = marks[thread].data();
    const uint64_t* start_words = starts->words.data();
    const uint16_t* low = destinations->low.data();
    uint64_t walks = 0, edges = 0;
    // The counts are read a few partners ahead.
    constexpr uint32_t kAhead = 16;
    const uint32_t stop = offsets[keys];
    for (auto a = static_cast<uint32_t>(begin); a < end; ++a) {
      if (((start_words[a >> 6] >> (a & 63)) & 1) == 0) continue;
      const uint32_t from = offsets[a], to = offsets[a + 1];
      edges += to - from;
      for (uint32_t i = from; i < to; ++i) {
        if (i + kAhead < stop) __builtin_prefetch(low + partners[i + kAhead]);
        const uint32_t b = partners[i];
        walks += low[b] == NodeCounts::kLarge ? destinations->at(b) : low[b];
        reached[b >> 6] |= uint64_t{1} << (b & 63);
      }
    }
    tallies[thread].walks += walks;
    tallies[thread].steps += edges;
  });
  // The live middle nodes reached by any thread: a step each and per edge
  // of it read.
  std::vector<uint64_t> middle_steps(marks.size(), 0);
  share_chunks(words, 1 << 10, [&](std::size_t thread, std::size_t begin, std::size_t end) {
    uint64_t here = 0;
    for (std::size_t w = begin; w < end; ++w) {
      uint64_t word = 0;
      for (const std::vector<uint64_t>& reached : marks) word |= reached.empty() ? 0 : reached[w];
      word &= middles->words[w];
      for (; word != 0; word &= word - 1) {
        const auto b = static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
        here += 1 + (b < keys ? offsets[b + 1] - offsets[b] : 0);
      }
    }
    middle_steps[thread] += here;
  });
  LabelTwoHopCount total{0, start_count};
  for (const LabelTwoHopCount& here : tallies) {
    total.walks += here.walks;
    total.steps += here.steps;
  }
  for (uint64_t here : middle_steps) total.steps += here;
  return Out(total);
}

}  // namespace zorbel::walker
