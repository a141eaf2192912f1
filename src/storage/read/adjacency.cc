#include "storage/read/adjacency.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "storage/read/edge_columns.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "core/env.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/reader.h"

namespace zorbel {

bool adjacency_enabled() { return switch_is_on(process_env()("ZORBEL_ADJACENCY")); }

uint64_t CsrAdjacency::charge_bytes() const {
  return 16 * (keys.capacity() + partners.capacity() + other_nodes.capacity()) +
         4 * (offsets.capacity() + partner_numbers.capacity() + base_slots.capacity()) + 8 * lsns.capacity() +
         tombstones.capacity() +
         edge_type.capacity() + (facts ? facts->room_bytes() : 0) + 64;
}

std::optional<CsrSlice> csr_find_key(const CsrAdjacency& image, const NodeId& key) {
  auto it = std::lower_bound(image.keys.begin(), image.keys.end(), key);
  if (it == image.keys.end() || *it != key) return std::nullopt;
  const size_t i = static_cast<size_t>(it - image.keys.begin());
  const size_t s = image.offsets[i];
  const size_t n = image.offsets[i + 1] - s;
  return CsrSlice{std::span<const NodeId>(image.partners).subspan(s, n),
                  std::span<const uint64_t>(image.lsns).subspan(s, n),
                  std::span<const uint8_t>(image.tombstones).subspan(s, n)};
}

size_t AdjacencyCache::KeyHash::operator()(const AdjacencyKey& k) const {
  size_t h = std::hash<std::string>{}(k.edge_type);
  h ^= std::hash<uint64_t>{}(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<size_t>(k.direction);
}

namespace {

// Lets go of the entries of `kept` made for copies other than `memtable`,
// each giving back its charge through `refund` (image reads call it, so
// that a copy replaced by a commit or emptied by a flush is not held for
// long).
template <typename Kept, typename Refund>
void forget_other_copies(Kept& kept, const MemtableEntries& memtable, Refund refund) {
  for (auto it = kept.begin(); it != kept.end();) {
    if (it->second.memtable.identity() == memtable.identity()) {
      ++it;
      continue;
    }
    refund(it->second.charge);
    it = kept.erase(it);
  }
}

// Whether `memtable` holds any record of `edge_type`.
bool holds_edges_of(const MemtableEntries& memtable, const std::string& edge_type) {
  auto first = memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId()));
  return first.valid() && first.key().is_edge() && first.key().as_edge().edge_type == edge_type;
}

}  // namespace

std::shared_ptr<const CsrAdjacency> AdjacencyCache::get(const AdjacencyKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) {
    stats_.misses.fetch_add(1);
    return nullptr;
  }
  stats_.hits.fetch_add(1);
  return it->second;
}

std::shared_ptr<const CsrAdjacency> AdjacencyCache::insert(const AdjacencyKey& key, CsrAdjacency image) {
  return put(key, std::move(image), [](const CsrAdjacency&) { return false; });
}

template <typename Replace>
std::shared_ptr<const CsrAdjacency> AdjacencyCache::put(const AdjacencyKey& key, CsrAdjacency image,
                                                        Replace replace) {
  stats_.inserts.fetch_add(1);
  const uint64_t charge = image.charge_bytes();
  auto shared = std::make_shared<const CsrAdjacency>(std::move(image));
  std::lock_guard<std::mutex> lock(mu_);
  auto found = map_.find(key);
  if (found != map_.end()) {
    if (!replace(*found->second)) return found->second;
    const uint64_t c = found->second->charge_bytes();
    used_bytes_ = used_bytes_ < c ? 0 : used_bytes_ - c;
    map_.erase(found);
  }
  evict_for(charge);
  map_.emplace(key, shared);
  used_bytes_ = used_bytes_ > UINT64_MAX - charge ? UINT64_MAX : used_bytes_ + charge;
  return shared;
}

void AdjacencyCache::refund(uint64_t charge) { used_bytes_ = used_bytes_ < charge ? 0 : used_bytes_ - charge; }

void AdjacencyCache::evict_for(uint64_t charge) {
  const auto short_of_room = [&] { return used_bytes_ > budget_bytes_ || budget_bytes_ - used_bytes_ < charge; };
  // Merged images and facts of one copy go first: each serves one memtable
  // copy alone.
  while (!overlays_.empty() && short_of_room()) {
    refund(overlays_.begin()->second.charge);
    overlays_.erase(overlays_.begin());
    stats_.evictions.fetch_add(1);
  }
  while (!copy_facts_.empty() && short_of_room()) {
    refund(copy_facts_.begin()->second.charge);
    copy_facts_.erase(copy_facts_.begin());
    stats_.evictions.fetch_add(1);
  }
  while (!map_.empty() && short_of_room()) {
    // The oldest version goes first; among equal versions the smallest edge
    // type, either direction.
    auto victim = map_.begin();
    for (auto it = std::next(map_.begin()); it != map_.end(); ++it) {
      if (std::tie(it->first.version, it->first.edge_type) <
          std::tie(victim->first.version, victim->first.edge_type)) {
        victim = it;
      }
    }
    const uint64_t c = victim->second->charge_bytes();
    used_bytes_ = used_bytes_ < c ? 0 : used_bytes_ - c;
    map_.erase(victim);
    stats_.evictions.fetch_add(1);
  }
}

void AdjacencyCache::settle() {
  std::lock_guard<std::mutex> lock(mu_);
  evict_for(0);
}

StorageResult<std::shared_ptr<const CsrAdjacency>> AdjacencyCache::get_or_build(const Snapshot& snapshot,
                                                                                const std::string& edge_type,
                                                                                EdgeDirection direction) {
  profile::ProfileSpan span("AdjacencyCache::get_or_build");
  AdjacencyKey key{snapshot.version(), edge_type, direction};
  if (auto hit = get(key)) return hit;
  ZORBEL_ASSIGN_OR_RETURN(CsrAdjacency built, adjacency::build_adjacency(snapshot, edge_type, direction));
  return insert(key, std::move(built));
}

StorageResult<std::shared_ptr<const CsrAdjacency>> AdjacencyCache::get_for_nodes(const Snapshot& snapshot,
                                                                                 const std::string& edge_type,
                                                                                 EdgeDirection direction,
                                                                                 uint64_t nodes, bool numbered) {
  const AdjacencyKey key{snapshot.version(), edge_type, direction};
  std::shared_ptr<const CsrAdjacency> image = get(key);
  if (image && (image->numbered || !numbered)) return image;
  if (!image) {
    // The keys and edges as the manifest counts them: nothing is read to
    // tell. A lookup in a file compares one fence window of its keys, or
    // all of them in a file without a fence index.
    const SstKind kind = direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
    uint64_t keys = 0, edge_count = 0, compared = 0;
    for (size_t pos : snapshot.sst_index().lookup(kind, edge_type)) {
      const SstDescriptor& d = snapshot.ssts()[pos];
      const EdgeFileStats* stats = d.kind_specific.as_edges();
      const uint64_t file_keys = stats ? stats->key_count : d.row_count;
      keys += file_keys;
      edge_count += d.row_count;
      compared += file_keys > edges::kFenceThreshold ? edges::kFenceStride : file_keys;
    }
    const bool share = nodes * kImageShare >= keys;
    // Saturating: nodes times the keys each one's lookups compare.
    const uint64_t compares = compared != 0 && nodes > UINT64_MAX / compared ? UINT64_MAX : nodes * compared;
    if (!share && compares / kComparesPerEdge < edge_count) return std::shared_ptr<const CsrAdjacency>();
  }
  if (numbered) return get_or_build_numbered(snapshot, edge_type, direction);
  // The miss is counted once: the image is built and cached here.
  profile::ProfileSpan span("AdjacencyCache::get_or_build");
  ZORBEL_ASSIGN_OR_RETURN(CsrAdjacency built, adjacency::build_adjacency(snapshot, edge_type, direction));
  return insert(key, std::move(built));
}

StorageResult<std::shared_ptr<const CsrAdjacency>> AdjacencyCache::get_or_build_numbered(
    const Snapshot& snapshot, const std::string& edge_type, EdgeDirection direction) {
  const AdjacencyKey key{snapshot.version(), edge_type, direction};
  std::shared_ptr<const CsrAdjacency> image = get(key);
  if (image && image->numbered) return image;
  profile::ProfileSpan span("AdjacencyCache::number_nodes");
  // A plain image cached already is copied; one built here is numbered in
  // place.
  CsrAdjacency numbered;
  if (image) {
    numbered = *image;
  } else {
    ZORBEL_ASSIGN_OR_RETURN(numbered, adjacency::build_adjacency(snapshot, edge_type, direction));
  }
  adjacency::number_nodes(numbered);
  return put(key, std::move(numbered),
             [](const CsrAdjacency& cached) { return !cached.numbered; });
}

StorageResult<std::shared_ptr<const CsrAdjacency>> AdjacencyCache::get_or_build_overlaid(const Snapshot& snapshot,
                                                                                        const std::string& edge_type,
                                                                                        EdgeDirection direction,
                                                                                        bool numbered) {
  const MemtableEntries& memtable = snapshot.memtable;
  // The merged image made of this memtable copy at this version; dropping
  // one gives back its charge (both under mu_).
  const auto of_this_copy = [&](const Overlay& o) {
    return o.memtable.identity() == memtable.identity() && o.image->version == snapshot.version();
  };
  const auto let_go = [&](auto it) {
    refund(it->second.charge);
    overlays_.erase(it);
  };
  if (!holds_edges_of(memtable, edge_type)) {
    // A merged image of an older copy (one flushed since, say) is let go,
    // as are the facts of older copies.
    {
      std::lock_guard<std::mutex> lock(mu_);
      forget_other_copies(copy_facts_, memtable, [&](uint64_t c) { refund(c); });
      auto it = overlays_.find(std::make_pair(edge_type, direction));
      if (it != overlays_.end() && it->second.memtable.identity() != memtable.identity()) let_go(it);
    }
    return numbered ? get_or_build_numbered(snapshot, edge_type, direction)
                    : get_or_build(snapshot, edge_type, direction);
  }
  const auto place = std::make_pair(edge_type, direction);
  {
    std::lock_guard<std::mutex> lock(mu_);
    forget_other_copies(copy_facts_, memtable, [&](uint64_t c) { refund(c); });
    auto it = overlays_.find(place);
    if (it != overlays_.end() && of_this_copy(it->second)) {
      stats_.hits.fetch_add(1);
      return it->second.image;
    }
    stats_.misses.fetch_add(1);
  }
  profile::ProfileSpan span("AdjacencyCache::overlay");
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> base, get_or_build(snapshot, edge_type, direction));
  ZORBEL_ASSIGN_OR_RETURN(CsrAdjacency merged, adjacency::overlay_adjacency(snapshot, *base));
  adjacency::number_nodes(merged);
  stats_.inserts.fetch_add(1);
  const uint64_t charge = merged.charge_bytes();
  auto shared = std::make_shared<const CsrAdjacency>(std::move(merged));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = overlays_.find(place);
  if (it != overlays_.end()) {
    // Another caller's image of the same copy stays; one of another copy
    // gives way.
    if (of_this_copy(it->second)) return it->second.image;
    let_go(it);
  }
  evict_for(charge);
  overlays_.emplace(place, Overlay{memtable, shared, {}, charge});
  used_bytes_ = used_bytes_ > UINT64_MAX - charge ? UINT64_MAX : used_bytes_ + charge;
  return shared;
}

std::shared_ptr<const CsrAdjacency> AdjacencyCache::cached_overlaid(const Snapshot& snapshot,
                                                                    const std::string& edge_type,
                                                                    EdgeDirection direction, bool numbered) const {
  const bool merged = holds_edges_of(snapshot.memtable, edge_type);
  std::lock_guard<std::mutex> lock(mu_);
  if (merged) {
    auto it = overlays_.find(std::make_pair(edge_type, direction));
    if (it == overlays_.end() || it->second.memtable.identity() != snapshot.memtable.identity() ||
        it->second.image->version != snapshot.version()) {
      return nullptr;
    }
    return it->second.image;
  }
  auto it = map_.find(AdjacencyKey{snapshot.version(), edge_type, direction});
  if (it == map_.end() || (numbered && !it->second->numbered)) return nullptr;
  return it->second;
}

std::shared_ptr<ImageFacts> AdjacencyCache::copy_facts(const Snapshot& snapshot, const CsrAdjacency& image) {
  if (image.overlaid) return image.facts;
  const MemtableEntries& memtable = snapshot.memtable;
  const auto place = std::make_pair(image.edge_type, image.direction);
  std::lock_guard<std::mutex> lock(mu_);
  forget_other_copies(copy_facts_, memtable, [&](uint64_t c) { refund(c); });
  auto it = copy_facts_.find(place);
  if (it != copy_facts_.end() && it->second.version == image.version) return it->second.facts;
  if (it != copy_facts_.end()) {
    refund(it->second.charge);
    copy_facts_.erase(it);
  }
  auto facts =
      std::make_shared<ImageFacts>(ImageFacts::kBytesPerNode * (image.keys.size() + image.other_nodes.size()));
  const uint64_t charge = facts->room_bytes() + 64;
  if (charge > budget_bytes_) return nullptr;
  evict_for(charge);
  if (budget_bytes_ - std::min(used_bytes_, budget_bytes_) < charge) return nullptr;
  copy_facts_.emplace(place, CopyFacts{memtable, image.version, facts, charge});
  used_bytes_ += charge;
  return facts;
}

std::shared_ptr<const EdgeColumn> AdjacencyCache::overlay_column(const CsrAdjacency& image,
                                                                 const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = overlays_.find(std::make_pair(image.edge_type, image.direction));
  if (it == overlays_.end() || it->second.image.get() != &image) return nullptr;
  auto column = it->second.columns.find(name);
  return column == it->second.columns.end() ? nullptr : column->second;
}

void AdjacencyCache::keep_overlay_column(const CsrAdjacency& image, const std::string& name,
                                         std::shared_ptr<const EdgeColumn> column) {
  const uint64_t charge = column->weight() + name.capacity() + 64;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = overlays_.find(std::make_pair(image.edge_type, image.direction));
  if (it == overlays_.end() || it->second.image.get() != &image || it->second.columns.contains(name)) return;
  // Kept only where the budget has room beside what is cached: making room
  // would let merged images go first, this one among them.
  if (used_bytes_ > budget_bytes_ || budget_bytes_ - used_bytes_ < charge) return;
  it->second.columns.emplace(name, std::move(column));
  it->second.charge += charge;
  used_bytes_ += charge;
}

uint64_t AdjacencyCache::used_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_bytes_;
}

size_t AdjacencyCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

namespace adjacency {
namespace {

// One edge record of one file; `file` is the file's place in the visiting
// order, which breaks ties of equal lsns.
struct Record {
  NodeId key;
  NodeId partner;
  uint64_t lsn;
  uint32_t file;
  bool tombstone;
};

// An id as two words that order as its bytes do.
struct Words {
  uint64_t hi = 0, lo = 0;
  explicit Words(const NodeId& id) {
    std::memcpy(&hi, id.data(), 8);
    std::memcpy(&lo, id.data() + 8, 8);
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  friend bool operator<(const Words& a, const Words& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
  friend bool operator==(const Words& a, const Words& b) = default;
};

// Ascending ids with a directory by their leading 16 bits, so that a search
// narrows to the ids that share them before its binary steps, and a bit per
// hash of an id set for those held (about one bit in eight), which tells
// most absent ids absent without a search.
class SortedIds {
 public:
  explicit SortedIds(std::span<const NodeId> ids)
      : starts_(kBuckets + 1, 0), shift_(64 - std::bit_width(std::bit_ceil(std::max<size_t>(ids.size() * 8, 64)) - 1)) {
    marks_.assign((size_t{1} << (64 - shift_)) / 64, 0);
    words_.reserve(ids.size());
    for (const NodeId& id : ids) words_.emplace_back(id);
    for (const Words& w : words_) {
      ++starts_[bucket(w) + 1];
      const size_t h = hash(w);
      marks_[h >> 6] |= uint64_t{1} << (h & 63);
    }
    for (size_t b = 0; b < kBuckets; ++b) starts_[b + 1] += starts_[b];
  }
  // The position of `id`, or nothing.
  std::optional<uint32_t> position(const NodeId& id) const {
    const Words w(id);
    const size_t h = hash(w);
    if ((marks_[h >> 6] >> (h & 63) & 1) == 0) return std::nullopt;
    const auto begin = words_.begin() + starts_[bucket(w)], end = words_.begin() + starts_[bucket(w) + 1];
    auto it = std::lower_bound(begin, end, w);
    if (it == end || !(*it == w)) return std::nullopt;
    return static_cast<uint32_t>(it - words_.begin());
  }
  // Hints that `id` is looked for soon: its bit and its bucket's bounds
  // first, then (once those are near) the ids they bound, so that a run of
  // searches over random ids waits less on memory.
  void prefetch_bucket(const NodeId& id) const {
    const Words w(id);
    __builtin_prefetch(&marks_[hash(w) >> 6]);
    __builtin_prefetch(&starts_[bucket(w)]);
  }
  void prefetch_ids(const NodeId& id) const { __builtin_prefetch(words_.data() + starts_[bucket(Words(id))]); }

 private:
  static constexpr size_t kBuckets = size_t{1} << 16;
  static size_t bucket(const Words& w) { return static_cast<size_t>(w.hi >> 48); }
  size_t hash(const Words& w) const { return static_cast<size_t>(((w.hi ^ w.lo) * 0x9E3779B97F4A7C15ull) >> shift_); }
  std::vector<Words> words_;
  std::vector<uint32_t> starts_;
  // The hash of an id: the top bits of a product, as many as `marks_` has
  // bits (at least 64).
  int shift_;
  std::vector<uint64_t> marks_;
};

// Numbers the partners of `image` that are no key's (`others`: per chunk of
// slots, those slots, ascending) after the keys, in ascending order of
// their ids, and lists those ids in `other_nodes`. The chunks are taken in
// a few runs, one a thread: each run's slots are spread over buckets by
// their ids' leading 12 bits (random ids spread evenly), to places counted
// for each run beforehand; each bucket is sorted by id; then each distinct
// id takes its place among all of them and every slot that holds it its
// number, buckets apart on a few threads.
void number_others(CsrAdjacency& image, const std::vector<std::vector<uint32_t>>& others) {
  constexpr size_t kBits = 12;
  constexpr size_t kBuckets = size_t{1} << kBits;
  // Left unset when made: the threads that place them touch them first.
  struct Other {
    uint64_t hi, lo;
    uint32_t slot;
    bool same_id(const Other& o) const { return hi == o.hi && lo == o.lo; }
  };
  const auto bucket = [](const Words& w) { return static_cast<size_t>(w.hi >> (64 - kBits)); };
  size_t slots = 0;
  for (const std::vector<uint32_t>& of_chunk : others) slots += of_chunk.size();
  image.other_nodes.clear();
  if (slots == 0) return;
  // Few slots are placed, sorted and numbered on the calling thread alone.
  const bool few = slots < (size_t{1} << 16);
  const size_t runs = few ? 1 : std::min(chunk_threads(), others.size());
  const size_t per_run = (others.size() + runs - 1) / runs;
  const auto for_each_slot = [&](size_t run, auto&& fn) {
    for (size_t k = run * per_run; k < std::min(others.size(), (run + 1) * per_run); ++k) {
      for (uint32_t i : others[k]) fn(i);
    }
  };
  // Per run and bucket (run-major): its slots' count, then their first
  // place; places go bucket by bucket, each bucket's runs in order.
  std::vector<uint32_t> places(runs * kBuckets, 0);
  for_each_chunk(runs, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      uint32_t* counts = places.data() + r * kBuckets;
      for_each_slot(r, [&](uint32_t i) { ++counts[bucket(Words(image.partners[i]))]; });
    }
  });
  std::vector<size_t> starts(kBuckets + 1, 0);
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t at = starts[b];
    for (size_t r = 0; r < runs; ++r) {
      const uint32_t count = places[r * kBuckets + b];
      places[r * kBuckets + b] = static_cast<uint32_t>(at);
      at += count;
    }
    starts[b + 1] = at;
  }
  const std::unique_ptr<Other[]> placed = std::make_unique_for_overwrite<Other[]>(slots);
  for_each_chunk(runs, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      uint32_t* next = places.data() + r * kBuckets;
      for_each_slot(r, [&](uint32_t i) {
        const Words id(image.partners[i]);
        placed[next[bucket(id)]++] = Other{id.hi, id.lo, i};
      });
    }
  });
  // Per bucket: its distinct ids, then the place of its first among all.
  const size_t per_thread = few ? kBuckets : kBuckets / 16;
  std::vector<size_t> distinct(kBuckets + 1, 0);
  for_each_chunk(kBuckets, per_thread, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      Other* const first = placed.get() + starts[b];
      Other* const last = placed.get() + starts[b + 1];
      std::sort(first, last, [](const Other& x, const Other& y) { return x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo; });
      size_t ids = 0;
      for (const Other* it = first; it != last; ++it) ids += it == first || !it[-1].same_id(*it) ? 1 : 0;
      distinct[b + 1] = ids;
    }
  });
  for (size_t b = 0; b < kBuckets; ++b) distinct[b + 1] += distinct[b];
  image.other_nodes.assign(distinct[kBuckets], NodeId());
  const auto first_other = static_cast<uint32_t>(image.keys.size());
  for_each_chunk(kBuckets, per_thread, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      size_t number = distinct[b];
      for (size_t j = starts[b]; j < starts[b + 1]; ++j) {
        const Other& other = placed[j];
        if (j == starts[b] || !placed[j - 1].same_id(other)) {
          if (j > starts[b]) ++number;
          image.other_nodes[number] = image.partners[other.slot];
        }
        image.partner_numbers[other.slot] = first_other + static_cast<uint32_t>(number);
      }
    }
  });
}

// The image of one opened file laid out as read, its keys in ranges on a
// few threads, while each entry is checked to come after the one before
// it; nothing when they do not ascend strictly by (key, partner), when a key
// holds no edge, or when the edges do not fit an image's 32-bit offsets.
// Decoding fails as a read of the whole file in order fails, on the first
// key that does not decode.
StorageResult<std::optional<CsrAdjacency>> image_of_one_file(const EdgeSstReader& reader) {
  using Out = std::optional<CsrAdjacency>;
  const uint64_t key_count = reader.key_count(), edges = reader.edge_count();
  const std::vector<uint64_t>& starts = reader.cumulative_degrees();
  // Each edge stores at least its lsn: the file's size bounds the room.
  if (reader.ranged() || edges >= UINT32_MAX || edges > reader.bytes().size() / 8 ||
      starts.size() != key_count + 1) {
    return Out();
  }
  for (uint64_t k = 0; k < key_count; ++k) {
    if (starts[k + 1] <= starts[k]) return Out();
  }
  CsrAdjacency image;
  image.keys.resize(key_count);
  image.offsets.assign(starts.begin(), starts.end());
  image.partners.resize(edges);
  image.lsns.resize(edges);
  image.tombstones.resize(edges);
  // Per range of keys read: its first key, what reading it failed on, and
  // whether its entries ascend.
  struct Range {
    uint64_t first = 0;
    std::optional<StorageError> failure;
    bool ascending = true;
  };
  std::mutex mu;
  std::vector<Range> ranges;
  for_each_chunk(key_count, 1 << 12, [&](size_t first, size_t end) {
    Range range{first, std::nullopt, true};
    uint64_t k = first, slot = starts[first];
    StorageStatus read = reader.for_each_edge_of_keys(first, end, [&](const EdgeEntry& e) {
      while (starts[k + 1] <= slot) ++k;
      const NodeId partner(e.partner);
      if (slot == starts[k]) {
        image.keys[k] = NodeId(e.key);
        if (k > first && !(image.keys[k - 1] < image.keys[k])) range.ascending = false;
      } else if (!(image.partners[slot - 1] < partner)) {
        range.ascending = false;
      }
      image.partners[slot] = partner;
      image.lsns[slot] = e.lsn;
      image.tombstones[slot] = e.tombstone ? 1 : 0;
      ++slot;
    });
    if (!read.ok()) range.failure = std::move(read).error();
    std::lock_guard<std::mutex> lock(mu);
    ranges.push_back(std::move(range));
  });
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  bool ascending = true;
  for (Range& range : ranges) {
    if (range.failure) return Err(std::move(*range.failure));
    ascending = ascending && range.ascending &&
                (range.first == 0 || image.keys[range.first - 1] < image.keys[range.first]);
  }
  if (!ascending) return Out();
  return Out(std::move(image));
}

}  // namespace

void number_nodes(CsrAdjacency& image) {
  // Partner slots are numbered in chunks on a few threads; each chunk keeps
  // its slots whose partner is no key, in order.
  constexpr size_t kChunk = size_t{1} << 16;
  // How far ahead of a search its bucket's bounds and its ids are fetched.
  constexpr size_t kAheadBuckets = 16, kAheadIds = 8;
  const size_t chunks = (image.partners.size() + kChunk - 1) / kChunk;
  const SortedIds keys(image.keys);
  image.partner_numbers.assign(image.partners.size(), 0);
  std::vector<std::vector<uint32_t>> others(chunks);  // slots of partners that are no key
  for_each_chunk(chunks, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const size_t last = std::min(image.partners.size(), (k + 1) * kChunk);
      for (size_t i = k * kChunk; i < last; ++i) {
        if (i + kAheadBuckets < last) keys.prefetch_bucket(image.partners[i + kAheadBuckets]);
        if (i + kAheadIds < last) keys.prefetch_ids(image.partners[i + kAheadIds]);
        if (std::optional<uint32_t> at = keys.position(image.partners[i])) {
          image.partner_numbers[i] = *at;
        } else {
          others[k].push_back(static_cast<uint32_t>(i));
        }
      }
    }
  });
  number_others(image, others);
  image.any_tombstone = std::find(image.tombstones.begin(), image.tombstones.end(), uint8_t{1}) != image.tombstones.end();
  image.facts = std::make_shared<ImageFacts>(ImageFacts::kBytesPerNode * (image.keys.size() + image.other_nodes.size()));
  image.numbered = true;
}

StorageResult<CsrAdjacency> overlay_adjacency(const Snapshot& snapshot, const CsrAdjacency& base) {
  // The memtable's records of the type by (key, partner) in the image's
  // direction.
  struct Overlaid {
    NodeId key;
    NodeId partner;
    uint64_t lsn;
    bool tombstone;
  };
  const bool out = base.direction == EdgeDirection::Out;
  std::vector<Overlaid> records;
  ZORBEL_TRY(read_detail::for_each_edge_of_type(
      snapshot.memtable, base.edge_type, [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
        records.push_back(Overlaid{out ? key.src : key.dst, out ? key.dst : key.src, value.lsn, value.is_tombstone()});
        return Ok();
      }));
  if (!out) {
    std::sort(records.begin(), records.end(), [](const Overlaid& a, const Overlaid& b) {
      return a.key != b.key ? a.key < b.key : a.partner < b.partner;
    });
  }
  CsrAdjacency image;
  image.edge_type = base.edge_type;
  image.version = base.version;
  image.direction = base.direction;
  image.overlaid = true;
  image.base_edges = base.partners.size();
  const size_t room = base.partners.size() + records.size();
  image.partners.reserve(room);
  image.lsns.reserve(room);
  image.base_slots.reserve(room);
  image.keys.reserve(base.keys.size() + records.size());
  image.offsets.reserve(base.keys.size() + records.size() + 1);
  image.offsets.push_back(0);
  const auto put = [&](const NodeId& key, const NodeId& partner, uint64_t lsn, uint32_t slot) {
    if (image.keys.empty() || image.keys.back() != key) {
      if (!image.keys.empty()) image.offsets.push_back(static_cast<uint32_t>(image.partners.size()));
      image.keys.push_back(key);
    }
    image.partners.push_back(partner);
    image.lsns.push_back(lsn);
    image.base_slots.push_back(slot);
  };
  // Both run by (key, partner): one merge, the newer record of a pair met
  // in both winning (the memtable's among equals).
  size_t r = 0;
  for (size_t k = 0; k <= base.keys.size(); ++k) {
    const bool last = k == base.keys.size();
    // The memtable's keys before this one.
    while (r < records.size() && (last || records[r].key < base.keys[k])) {
      if (!records[r].tombstone) put(records[r].key, records[r].partner, records[r].lsn, CsrAdjacency::kFromMemtable);
      ++r;
    }
    if (last) break;
    const NodeId& key = base.keys[k];
    for (uint32_t i = base.offsets[k]; i < base.offsets[k + 1]; ++i) {
      const NodeId& partner = base.partners[i];
      while (r < records.size() && records[r].key == key && records[r].partner < partner) {
        if (!records[r].tombstone) put(key, records[r].partner, records[r].lsn, CsrAdjacency::kFromMemtable);
        ++r;
      }
      if (r < records.size() && records[r].key == key && records[r].partner == partner &&
          records[r].lsn >= base.lsns[i]) {
        if (!records[r].tombstone) put(key, partner, records[r].lsn, CsrAdjacency::kFromMemtable);
        ++r;
        continue;
      }
      if (r < records.size() && records[r].key == key && records[r].partner == partner) ++r;  // older
      if (base.tombstones[i] == 0) put(key, partner, base.lsns[i], i);
    }
    while (r < records.size() && records[r].key == key) {
      if (!records[r].tombstone) put(key, records[r].partner, records[r].lsn, CsrAdjacency::kFromMemtable);
      ++r;
    }
  }
  if (!image.keys.empty()) image.offsets.push_back(static_cast<uint32_t>(image.partners.size()));
  if (image.partners.size() >= UINT32_MAX) {
    return Err(StorageError::invariant("adjacency of edge type '" + base.edge_type + "' would hold " +
                                       std::to_string(image.partners.size()) + " edges; at most 4294967294 fit"));
  }
  image.tombstones.assign(image.partners.size(), 0);
  return image;
}

StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snapshot, const std::string& edge_type,
                                            EdgeDirection direction) {
  profile::ProfileSpan span("adjacency::build_adjacency");
  const SstKind kind = direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const auto files = snapshot.sst_index().lookup(kind, edge_type);
  if (files.size() == 1) {
    // One file whose entries ascend strictly by (key, partner) is already
    // the image: no older record to drop, nothing to reorder.
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader,
                            snapshot.fetch_edge_reader(snapshot.ssts()[files[0]]));
    ZORBEL_ASSIGN_OR_RETURN(std::optional<CsrAdjacency> image, image_of_one_file(*reader));
    if (image) {
      // Its pairs ascend strictly: the file's order is known too.
      if (snapshot.sst_cache) {
        snapshot.sst_cache->insert_edge_order(snapshot.object_path(snapshot.ssts()[files[0]].path).text(), true);
      }
      image->edge_type = edge_type;
      image->version = snapshot.version();
      image->direction = direction;
      return std::move(*image);
    }
  }
  std::vector<Record> records;
  uint32_t file = 0;
  for (size_t pos : snapshot.sst_index().lookup(kind, edge_type)) {
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader,
                            snapshot.fetch_edge_reader(snapshot.ssts()[pos]));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader->decode_edges());
    records.reserve(records.size() + entries.size());
    for (const EdgeEntry& e : entries) {
      records.push_back(Record{NodeId(e.key), NodeId(e.partner), e.lsn, file, e.tombstone});
    }
    ++file;
  }
  // Per (key, partner): the highest lsn first, then the earliest file. The
  // records of a single file usually come in that order already.
  const auto before = [](const Record& a, const Record& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.partner != b.partner) return a.partner < b.partner;
    if (a.lsn != b.lsn) return a.lsn > b.lsn;
    return a.file < b.file;
  };
  if (!std::is_sorted(records.begin(), records.end(), before)) std::sort(records.begin(), records.end(), before);

  CsrAdjacency image;
  image.edge_type = edge_type;
  image.version = snapshot.version();
  image.direction = direction;
  size_t edges = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i == 0 || records[i].key != records[i - 1].key || records[i].partner != records[i - 1].partner) ++edges;
  }
  if (edges > UINT32_MAX) {
    return Err(StorageError::invariant("adjacency of edge type '" + edge_type + "' would hold " +
                                       std::to_string(edges) + " edges; at most 4294967295 fit"));
  }
  image.partners.reserve(edges);
  image.lsns.reserve(edges);
  image.tombstones.reserve(edges);
  image.offsets.push_back(0);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool same_key = i > 0 && r.key == records[i - 1].key;
    if (same_key && r.partner == records[i - 1].partner) continue;  // an older record of the edge
    if (!same_key) {
      if (i > 0) image.offsets.push_back(static_cast<uint32_t>(image.partners.size()));
      image.keys.push_back(r.key);
    }
    image.partners.push_back(r.partner);
    image.lsns.push_back(r.lsn);
    image.tombstones.push_back(r.tombstone ? 1 : 0);
  }
  if (!records.empty()) image.offsets.push_back(static_cast<uint32_t>(image.partners.size()));
  return image;
}

}  // namespace adjacency
}  // namespace zorbel
