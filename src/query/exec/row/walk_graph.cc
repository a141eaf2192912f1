/*
 * Gives graph nodes dense numbers, keeps each list's partners as numbers, and tracks per label set
 * which numbered nodes are live. An id is looked up in the sorted runs of adopted adjacency images
 * first (merged_ or base_), then in index_, so images are adopted only while nothing is numbered
 * yet. Partners and presence are read on demand by partners and learn, or all at once by
 * take_whole, after which partners needs no further read of the snapshot. Presence steps answer
 * false when a read could not tell, which is distinct from an error.
 */
#include "query/exec/row/walk_graph.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/parallel_chunks.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/image_presence.h"

namespace zorbel::walker {

namespace {

// An id as two words that order as its bytes do, with the number it has.
struct Keyed {
  uint64_t hi = 0, lo = 0;
  uint32_t number = 0;
};

Keyed keyed(const NodeId& id, uint32_t number) {
  Keyed k;
  std::memcpy(&k.hi, id.data(), 8);
  std::memcpy(&k.lo, id.data() + 8, 8);
  // On a little-endian machine the loaded words order by their last byte. Ids starting 00 01 and
  // 01 00 would load as 0x0100 and 0x0001; swapping puts the first byte highest, so comparing
  // words agrees with comparing bytes.
  k.hi = __builtin_bswap64(k.hi);
  k.lo = __builtin_bswap64(k.lo);
  k.number = number;
  return k;
}

// Whether `a` orders before `b`, by their bytes, in two word compares.
bool before(const NodeId& a, const NodeId& b) {
  const Keyed x = keyed(a, 0), y = keyed(b, 0);
  return x.hi != y.hi ? x.hi < y.hi : x.lo < y.lo;
}

// The position of `id` in the ascending `sorted`, or nothing; `from` is
// where the last search ended, so that ascending ids are found by a short
// gallop forward.
std::optional<std::size_t> find_from(const std::vector<NodeId>& sorted, const NodeId& id, std::size_t& from) {
  // The whole run is searched when the last search ended past the end or when id lies before that
  // place.
  std::size_t lo = 0, hi = sorted.size();
  if (from < sorted.size() && !before(id, sorted[from])) {
    lo = from;
    std::size_t step = 1;
    hi = from + 1;
    // With from at 10 the probes fall at 11, 12, 14, 18 and so on, each raising lo past what is
    // known to be smaller.
    while (hi < sorted.size() && before(sorted[hi], id)) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi + 1, sorted.size());
  }
  const auto at = std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(lo),
                                   sorted.begin() + static_cast<std::ptrdiff_t>(hi), id, before);
  // Kept even when id is absent: it is the place where id would stand, so a larger id can start
  // from there.
  from = static_cast<std::size_t>(at - sorted.begin());
  if (at == sorted.end() || *at != id) return std::nullopt;
  return from;
}

// Room in `v` for `more` elements, growing by doubling at least, so that
// many small puts still move each element a few times only.
template <typename T>
void make_room(std::vector<T>& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  // At capacity 100 and 90 elements, 20 more need 110, and 200 are reserved.
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace

// Finds the number of id or gives it the next free one. Ids of an adopted image have fixed
// numbers, so they must be tried before index_, or a node would get a second number.
uint32_t WalkGraph::number(const NodeId& id) {
  if (!merged_.empty()) {
    if (auto at = find_from(merged_, id, merged_hint_)) return merged_numbers_[*at];
  }
  if (base_) {
    if (auto at = find_from(base_->keys, id, key_hint_)) return static_cast<uint32_t>(*at);
    if (auto at = find_from(base_->other_nodes, id, other_hint_)) return keys_ + static_cast<uint32_t>(*at);
  }
  const auto next = static_cast<uint32_t>(size());
  const uint32_t n = index_.insert(id, next);
  // Numbers given earlier are all below next, so getting next back means the id is new, and ids_
  // must grow in step with the index.
  if (n == next) ids_.push_back(id);
  return n;
}

// Gives no new numbers: an id without one is left out, so the result may be shorter than ids and
// does not line up with it. The hints are local because the method is const.
std::vector<uint32_t> WalkGraph::numbers_of(std::span<const NodeId> ids) const {
  // Ascending ids are found by short gallops forward in each sorted run.
  std::size_t merged_hint = 0, key_hint = 0, other_hint = 0;
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (const NodeId& id : ids) {
    if (auto at = find_from(merged_, id, merged_hint)) {
      out.push_back(merged_numbers_[*at]);
      continue;
    }
    if (base_) {
      if (auto at = find_from(base_->keys, id, key_hint)) {
        out.push_back(static_cast<uint32_t>(*at));
        continue;
      }
      if (auto at = find_from(base_->other_nodes, id, other_hint)) {
        out.push_back(keys_ + static_cast<uint32_t>(*at));
        continue;
      }
    }
    if (const uint32_t n = index_.find(id); n != IdIndex::kAbsent) out.push_back(n);
  }
  return out;
}

// One list exists per edge type and direction; asking again returns the same index. Lists are only
// appended, so an index stays good although a reference into lists_ may not.
std::size_t WalkGraph::list(const std::string& edge_type, EdgeDirection direction) {
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    if (lists_[l].edge_type == edge_type && lists_[l].direction == direction) return l;
  }
  lists_.push_back(List{edge_type, direction, {}, {}, {}, false});
  return lists_.size() - 1;
}

// Sets restricted to kept nodes are never shared. Labels are compared in order, so the same labels
// given in another order make another set.
std::size_t WalkGraph::label_set(const std::vector<std::string>& labels) {
  for (std::size_t s = 0; s < sets_.size(); ++s) {
    if (sets_[s].labels == labels && !sets_[s].kept) return s;
  }
  sets_.push_back(LabelSet{labels, {}, std::nullopt, nullptr, 0});
  return sets_.size() - 1;
}

// The ids in kept must ascend, since hold_to_kept and narrowed merge over them.
std::size_t WalkGraph::kept_set(const std::vector<std::string>& labels, std::vector<NodeId> kept) {
  sets_.push_back(LabelSet{labels, {}, std::move(kept), nullptr, 0});
  return sets_.size() - 1;
}

// Appends the partners of key to the list as one consecutive slice. Numbering them may add nodes
// to the graph, and the growth may move list.partners, which ends spans handed out from it
// earlier.
void WalkGraph::put(List& list, uint32_t key, std::span<const NodeId> ids) {
  if (key >= list.begin.size()) {
    // begin and count are parallel arrays and must grow together; new entries are kUnread until
    // their own put.
    list.begin.resize(std::max<std::size_t>(key + 1, ids_.size()), kUnread);
    list.count.resize(list.begin.size(), 0);
  }
  // Set for an empty ids too, so a node read and found without partners differs from one not read.
  list.begin[key] = static_cast<uint32_t>(list.partners.size());
  list.count[key] = static_cast<uint32_t>(ids.size());
  // Room for every partner at once: a busy node's partners would otherwise
  // move the index's slots and the lists several times over. Over a base
  // image most partners are numbered by it instead.
  if (!base_) index_.reserve(index_.size() + ids.size());
  make_room(ids_, ids.size());
  make_room(list.partners, ids.size());
  // The partners are met in no useful order: their slots are asked for a
  // few entries ahead.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) index_.prefetch(ids[i + kAhead]);
    list.partners.push_back(number(ids[i]));
  }
}

// Reads all edges of a list into its own arrays, from an adjacency image when the cache may be
// used and from the snapshot's edge pairs otherwise.
ExecStatus WalkGraph::read_whole(List& list) {
  list.whole = true;
  list.begin.clear();
  list.count.clear();
  list.partners.clear();
  if (adjacency_enabled() && snapshot_.adjacency_cache) {
    auto found = snapshot_.adjacency_cache->get_or_build_overlaid(snapshot_, list.edge_type, list.direction, false);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    const CsrAdjacency& image = *found.value();
    list.partners.reserve(image.partners.size());
    std::vector<NodeId> live;
    for (std::size_t k = 0; k < image.keys.size(); ++k) {
      const uint32_t from = image.offsets[k], to = image.offsets[k + 1];
      std::span<const NodeId> ids(image.partners.data() + from, to - from);
      const auto tombstones = image.tombstones.begin();
      // The partners are copied only if one of this key's edges is removed; otherwise the span
      // points straight into the image.
      if (std::find(tombstones + from, tombstones + to, uint8_t{1}) != tombstones + to) {
        live.clear();
        for (uint32_t i = from; i < to; ++i) {
          if (image.tombstones[i] == 0) live.push_back(image.partners[i]);
        }
        ids = live;
      }
      // A key whose edges are all removed gets no entry and no number from here; partners answers
      // it with an empty span because the list is whole.
      if (!ids.empty()) put(list, number(image.keys[k]), ids);
    }
    return Ok();
  }
  // Edges of the memtable too: every live edge of the type, by key.
  auto found = snapshot_.live_edge_pairs(list.edge_type);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  std::vector<std::pair<NodeId, NodeId>> pairs = std::move(found).value();
  // After the swap the pairs are no longer in order of their first id, which the grouping below
  // needs.
  if (list.direction == EdgeDirection::In) {
    for (auto& [src, dst] : pairs) std::swap(src, dst);
    std::sort(pairs.begin(), pairs.end());
  }
  std::vector<NodeId> partners;
  // Only neighbouring pairs are grouped, and a second put for a key would replace its first slice,
  // so equal keys must stand together. Pairs (a, b), (a, b), (a, c), (d, b) give a the partners b
  // and c, and d the partner b.
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    partners.clear();
    for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) {
      if (partners.empty() || partners.back() != pairs[j].second) partners.push_back(pairs[j].second);
    }
    put(list, number(pairs[i].first), partners);
    i = j;
  }
  return Ok();
}

// Makes the image's own positions the node numbers: its keys come first, its other nodes follow
// from keys_ on. The graph must still be empty, or these numbers would clash with ones already
// given.
void WalkGraph::take_base(std::shared_ptr<const CsrAdjacency> image, List& list) {
  base_ = std::move(image);
  images_ = {base_};
  keys_ = static_cast<uint32_t>(base_->keys.size());
  others_ = static_cast<uint32_t>(base_->other_nodes.size());
  list.whole = true;
  list.from_base = true;
}

ExecStatus WalkGraph::adopt_image() {
  List& list = lists_[0];
  auto found = snapshot_.adjacency_cache->get_or_build_overlaid(snapshot_, list.edge_type, list.direction, true);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  std::shared_ptr<const CsrAdjacency> image = std::move(found).value();
  // A base image's partner slices are handed out unfiltered, so one with removed edges is not
  // adopted; take_whole then goes through read_whole, which drops them.
  if (image->any_tombstone) return Ok();
  take_base(std::move(image), list);
  return Ok();
}

// Adopts only what the caches already hold and builds nothing. Everything is gathered before
// take_base, so if the image or the bits of one label set are missing, the graph stays as it was.
void WalkGraph::adopt_cached() {
  if (size() != 0 || lists_.size() != 1 || lists_[0].whole || !adjacency_enabled() || !snapshot_.adjacency_cache) {
    return;
  }
  List& list = lists_[0];
  std::shared_ptr<const CsrAdjacency> image =
      snapshot_.adjacency_cache->cached_overlaid(snapshot_, list.edge_type, list.direction, true);
  if (!image || image->any_tombstone) return;
  std::vector<std::shared_ptr<const NodeSetBits>> bits;
  for (const LabelSet& set : sets_) {
    if (set.kept) return;
    const std::shared_ptr<ImageFacts> facts = facts_for(snapshot_, *image, set.labels);
    std::shared_ptr<const NodeSetBits> kept = facts ? facts->set_bits(set_key(set.labels)) : nullptr;
    if (!kept) return;
    bits.push_back(std::move(kept));
  }
  take_base(std::move(image), list);
  for (std::size_t s = 0; s < sets_.size(); ++s) {
    sets_[s].bits = std::move(bits[s]);
    // Numbers below bits_size are now answered by the bits, and learn skips them.
    sets_[s].bits_size = base_size();
  }
}

// Brings the images of several lists under one numbering: their nodes are merged in id order,
// numbered in the order of reading, and the partner arrays rewritten to those numbers.
ExecStatus WalkGraph::adopt_images() {
  std::vector<std::shared_ptr<const CsrAdjacency>> images;
  for (const List& list : lists_) {
    auto found = snapshot_.adjacency_cache->get_or_build_overlaid(snapshot_, list.edge_type, list.direction, true);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    // Nothing has been changed yet, so giving up here leaves all lists to read_whole.
    if (found.value()->any_tombstone) return Ok();
    images.push_back(std::move(found).value());
  }
  // Each image's nodes ascend in two runs (its keys, its other nodes); the
  // runs are merged, a node met in several taking one place.
  struct Run {
    std::span<const NodeId> source;
    std::vector<Keyed> ids;  // as words that order as the ids do
    std::size_t at = 0;
    // Where the run starts in its image's local numbering: 0 for the keys, the key count for the
    // other nodes.
    uint32_t first_local = 0;
    std::vector<uint32_t>* map = nullptr;
    bool more() const { return at < ids.size(); }
    const Keyed& head() const { return ids[at]; }
  };
  const auto words = [](std::span<const NodeId> ids) {
    std::vector<Keyed> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = keyed(ids[i], static_cast<uint32_t>(i));
    return out;
  };
  // Sized at once, because the runs keep pointers to its elements.
  std::vector<std::vector<uint32_t>> maps(images.size());
  std::vector<Run> runs;
  std::size_t total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const CsrAdjacency& image = *images[i];
    maps[i].assign(image.keys.size() + image.other_nodes.size(), 0);
    runs.push_back(Run{image.keys, words(image.keys), 0, 0, &maps[i]});
    runs.push_back(Run{image.other_nodes, words(image.other_nodes), 0, static_cast<uint32_t>(image.keys.size()),
                       &maps[i]});
    total += maps[i].size();
  }
  merged_.reserve(total);
  const std::size_t none = runs.size();
  // Each turn takes the least head and moves on every run that has the same id. If one image has
  // keys a, c and other node b, and a second has key b and other node c, merged_ becomes a, b, c
  // and the maps become {0, 2, 1} and {1, 2}.
  while (true) {
    std::size_t least = none;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (!runs[r].more()) continue;
      const Keyed& k = runs[r].head();
      if (least == none || k.hi < runs[least].head().hi ||
          (k.hi == runs[least].head().hi && k.lo < runs[least].head().lo)) {
        least = r;
      }
    }
    if (least == none) break;
    // A copy, since the loop below advances the very run it came from.
    const Keyed top = runs[least].head();
    const auto place = static_cast<uint32_t>(merged_.size());
    merged_.push_back(runs[least].source[top.number]);
    for (Run& run : runs) {
      if (run.more() && run.head().hi == top.hi && run.head().lo == top.lo) {
        (*run.map)[run.first_local + run.at] = place;
        ++run.at;
      }
    }
  }
  merged_.shrink_to_fit();
  // Numbers go in the order the lists read one by one meet the nodes (each
  // key, then its partners), as when each list is read and numbered alone,
  // so that what depends on the order of numbers does not depend on where
  // the lists come from.
  const std::size_t size = merged_.size();
  merged_numbers_.assign(size, kUnread);
  by_number_.resize(size);
  uint32_t next = 0;
  // Numbers a place on first sight only. If a points to c and c to b, the places of a, b, c get
  // the numbers 0, 2, 1.
  const auto meet = [&](uint32_t place) {
    if (merged_numbers_[place] != kUnread) return;
    merged_numbers_[place] = next;
    by_number_[next++] = merged_[place];
  };
  for (std::size_t l = 0; l < images.size(); ++l) {
    const CsrAdjacency& image = *images[l];
    const std::vector<uint32_t>& map = maps[l];
    for (std::size_t k = 0; k < image.keys.size(); ++k) {
      meet(map[k]);
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) meet(map[image.partner_numbers[i]]);
    }
  }
  // Until here the maps lead from local numbers to places in merged_; from here on they lead to
  // graph numbers.
  for (std::vector<uint32_t>& map : maps) {
    for (uint32_t& n : map) n = merged_numbers_[n];
  }
  for (std::size_t l = 0; l < lists_.size(); ++l) {
    const CsrAdjacency& image = *images[l];
    const std::vector<uint32_t>& map = maps[l];
    List& list = lists_[l];
    list.begin.assign(size, kUnread);
    list.count.assign(size, 0);
    for (std::size_t k = 0; k < image.keys.size(); ++k) {
      // The image's offsets serve unchanged, as list.partners keeps the order of partner_numbers.
      list.begin[map[k]] = image.offsets[k];
      list.count[map[k]] = image.offsets[k + 1] - image.offsets[k];
    }
    list.partners.resize(image.partner_numbers.size());
    // The array already has its full size and each call writes only the entries from begin to end.
    for_each_chunk(list.partners.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) list.partners[i] = map[image.partner_numbers[i]];
    });
    list.whole = true;
  }
  images_ = std::move(images);
  image_numbers_ = std::move(maps);
  return Ok();
}

// Fills the set's states from the live bits of the adopted images. False means there is no image
// or no bits for one of them; the set is then untouched, as the states are built aside.
ExecResult<bool> WalkGraph::learn_from_images(LabelSet& set) {
  if (images_.empty()) return false;
  std::vector<uint8_t> state(base_size(), kAbsentNode);
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const CsrAdjacency& image = *images_[i];
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> bits, live_bits(snapshot_, image, set.labels));
    if (!bits) return false;
    const auto count = static_cast<uint32_t>(image.keys.size() + image.other_nodes.size());
    // Null for a single base image, whose local numbers already are the graph's.
    const uint32_t* to = image_numbers_.empty() ? nullptr : image_numbers_[i].data();
    for (uint32_t n = 0; n < count; ++n) {
      if (bits->live(n)) state[to == nullptr ? n : to[n]] = kLive;
    }
  }
  // Entries past the images' nodes become unknown again and are left to learn.
  state.resize(std::max(state.size(), set.state.size()), kUnknown);
  set.state = std::move(state);
  set.bits.reset();
  set.bits_size = 0;
  if (set.kept) {
    if (!merged_.empty()) {
      hold_to_kept(set, merged_, merged_numbers_);
    } else {
      // In a base image the number is the position. Keys and other nodes ascend separately, so
      // each run needs its own merge with the kept ids.
      std::vector<uint32_t> numbers(base_size());
      for (uint32_t n = 0; n < numbers.size(); ++n) numbers[n] = n;
      const std::span<const uint32_t> all(numbers);
      hold_to_kept(set, base_->keys, all.first(keys_));
      hold_to_kept(set, base_->other_nodes, all.subspan(keys_));
    }
  }
  return true;
}

// Loads every list and then the presence of every numbered node in every set. The lists must come
// first, since reading them gives out numbers. False means some presence could not be told.
ExecResult<bool> WalkGraph::take_whole() {
  const bool from_images =
      size() == 0 && adjacency_enabled() && snapshot_.adjacency_cache &&
      std::none_of(lists_.begin(), lists_.end(), [&](const List& list) {
        return list.whole;
      });
  if (from_images && lists_.size() == 1) {
    ZORBEL_TRY(adopt_image());
  } else if (from_images && lists_.size() > 1) {
    ZORBEL_TRY(adopt_images());
  }
  // Catches the lists no image was adopted for, be it for removed edges, a missing cache or nodes
  // numbered earlier.
  for (List& list : lists_) {
    if (!list.whole) ZORBEL_TRY(read_whole(list));
  }
  // The image's nodes ascend in two runs; the others are sorted first.
  std::vector<uint32_t> numbers(base_size());
  for (uint32_t n = 0; n < numbers.size(); ++n) numbers[n] = n;
  std::vector<uint32_t> rest(ids_.size());
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = base_size() + static_cast<uint32_t>(i);
  for (std::size_t s = 0; s < sets_.size(); ++s) {
    ZORBEL_ASSIGN_OR_RETURN(bool kept, learn_from_images(sets_[s]));
    if (kept) {
      // What the images number is known; nothing else is numbered.
    } else if (!merged_.empty()) {
      ZORBEL_ASSIGN_OR_RETURN(bool known, learn_sorted(sets_[s], merged_, merged_numbers_));
      if (!known) return false;
    } else if (base_) {
      const std::span<const uint32_t> all(numbers);
      ZORBEL_ASSIGN_OR_RETURN(bool keys_known, learn_sorted(sets_[s], base_->keys, all.first(keys_)));
      ZORBEL_ASSIGN_OR_RETURN(bool others_known, learn_sorted(sets_[s], base_->other_nodes, all.subspan(keys_)));
      if (!keys_known || !others_known) return false;
    }
    // The nodes in ids_ lie outside the images and are in no id order, so they go through learn,
    // which sorts them.
    ZORBEL_ASSIGN_OR_RETURN(bool known, learn(s, rest));
    if (!known) return false;
  }
  return true;
}

// Takes bare pointers into the list and the base image; a later put on the list may move the
// arrays, so it must be built anew after one.
WalkGraph::Partners::Partners(const WalkGraph& graph, std::size_t l) {
  const List& list = graph.lists_[l];
  if (list.from_base) {
    base_keys_ = graph.keys_;
    base_offsets_ = graph.base_->offsets.data();
    base_partners_ = graph.base_->partner_numbers.data();
  }
  size_ = list.begin.size();
  begin_ = list.begin.data();
  count_ = list.count.data();
  partners_ = list.partners.data();
}

// Looks in the base image, then in the list's own arrays, and only then reads the snapshot and
// stores the result. The span may be ended by the next call that has to read for the same list.
ExecResult<std::span<const uint32_t>> WalkGraph::partners(std::size_t l, uint32_t n) {
  List& list = lists_[l];
  if (list.from_base && n < keys_) {
    const uint32_t from = base_->offsets[n];
    return std::span<const uint32_t>(base_->partner_numbers.data() + from, base_->offsets[n + 1] - from);
  }
  if (n < list.begin.size() && list.begin[n] != kUnread) {
    return std::span<const uint32_t>(list.partners.data() + list.begin[n], list.count[n]);
  }
  // Everything has been read, so no entry means no partners; a base image's other nodes end up
  // here.
  if (list.whole) return std::span<const uint32_t>();
  const NodeId node = id(n);
  auto found = graph_reads::partners(snapshot_, list.edge_type, node, list.direction);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  put(list, n, found.value());
  return std::span<const uint32_t>(list.partners.data() + list.begin[n], list.count[n]);
}

// Passes the expected node count to the adjacency cache. Only an error is taken from the answer;
// the list itself does not change.
ExecStatus WalkGraph::expect(std::size_t l, std::size_t nodes) {
  const List& list = lists_[l];
  if (list.whole || !adjacency_enabled() || !snapshot_.adjacency_cache) return Ok();
  auto found = snapshot_.adjacency_cache->get_for_nodes(snapshot_, list.edge_type, list.direction, nodes);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  return Ok();
}

// Adds a set that holds only those nodes of set s that are also in kept, and leaves s as it is.
// kept must ascend, for the intersection here and for later merges.
std::size_t WalkGraph::narrowed(std::size_t s, std::vector<NodeId> kept) {
  const LabelSet& base = sets_[s];
  if (base.kept) {
    std::vector<NodeId> both;
    std::set_intersection(base.kept->begin(), base.kept->end(), kept.begin(), kept.end(), std::back_inserter(both));
    kept = std::move(both);
  }
  // Nodes the base set tells by kept bits are known too: absent unless kept.
  const Presence was(*this, s);
  LabelSet set{base.labels, base.state, std::nullopt, nullptr, 0};
  set.state.resize(std::max<std::size_t>(set.state.size(), base.bits_size), kUnknown);
  for (std::size_t n = 0; n < set.state.size(); ++n) {
    // Known nodes all start as absent, and the loop below brings back the kept ones that were
    // live. If 0 and 1 were live and only node 1 is kept, 0 ends absent and 1 live. Unknown
    // numbers past the bits stay unknown here.
    if (n < base.bits_size || set.state[n] == kLive) set.state[n] = kAbsentNode;
  }
  for (uint32_t n : numbers_of(kept)) {
    if (was.live(n)) set.state[n] = kLive;
  }
  set.kept = std::move(kept);
  sets_.push_back(std::move(set));
  return sets_.size() - 1;
}

// Returns positions in numbers, not the numbers themselves: for numbers 7, 3, 9 whose ids order as
// c, a, b the result is 1, 2, 0.
std::vector<uint32_t> WalkGraph::id_order(std::span<const uint32_t> numbers) const {
  std::vector<Keyed> keys(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) keys[i] = keyed(id(numbers[i]), static_cast<uint32_t>(i));
  std::sort(keys.begin(), keys.end(),
            [](const Keyed& a, const Keyed& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; });
  std::vector<uint32_t> order(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].number;
  return order;
}

// Looks up the presence of those given numbers that are still unknown. They are sorted by id
// first, because learn_sorted and the merges under it need ascending ids.
ExecResult<bool> WalkGraph::learn(std::size_t s, std::span<const uint32_t> numbers) {
  LabelSet& set = sets_[s];
  // The states reach as far as the numbers asked, not the whole graph.
  std::vector<Keyed> unknown;
  for (uint32_t n : numbers) {
    if (n < set.bits_size) continue;
    if (n >= set.state.size()) set.state.resize(std::max<std::size_t>(n + 1, set.state.size() * 2), kUnknown);
    if (set.state[n] == kUnknown) unknown.push_back(keyed(id(n), n));
  }
  if (unknown.empty()) return true;
  // The partners of one node come in id order already.
  const auto by_id = [](const Keyed& a, const Keyed& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; };
  if (!std::is_sorted(unknown.begin(), unknown.end(), by_id)) std::sort(unknown.begin(), unknown.end(), by_id);
  // A number asked twice is learnt once.
  unknown.erase(std::unique(unknown.begin(), unknown.end(),
                            [](const Keyed& a, const Keyed& b) { return a.number == b.number; }),
                unknown.end());
  std::vector<NodeId> ids;
  std::vector<uint32_t> known;
  ids.reserve(unknown.size());
  known.reserve(unknown.size());
  for (const Keyed& k : unknown) {
    ids.push_back(id(k.number));
    known.push_back(k.number);
  }
  return learn_sorted(set, ids, known);
}

// Expects ascending ids with numbers[i] belonging to ids[i]. The numbers need not ascend, as in a
// merged graph, so the largest is searched for before states are written.
ExecResult<bool> WalkGraph::learn_sorted(LabelSet& set, std::span<const NodeId> ids,
                                         std::span<const uint32_t> numbers) {
  if (ids.empty()) return true;
  const uint32_t top = *std::max_element(numbers.begin(), numbers.end());
  if (top >= set.state.size()) set.state.resize(std::size_t{top} + 1, kUnknown);
  ZORBEL_ASSIGN_OR_RETURN(bool known, learn_labels(set, ids, numbers));
  if (known && set.kept) hold_to_kept(set, ids, numbers);
  return known;
}

// Only ever turns states to absent, so presence under the labels must be learnt first. With ids a,
// c, d and kept b, c, nodes a and d become absent and c keeps its state.
void WalkGraph::hold_to_kept(LabelSet& set, std::span<const NodeId> ids, std::span<const uint32_t> numbers) {
  // Both ascend: one merge drops the nodes not kept.
  std::size_t at = 0;
  const std::vector<NodeId>& kept = *set.kept;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    while (at < kept.size() && before(kept[at], ids[i])) ++at;
    if (at == kept.size() || kept[at] != ids[i]) set.state[numbers[i]] = kAbsentNode;
  }
}

// Marks each id live if at least one of the set's labels holds it. An error or a false answer
// leaves the states unwritten, so the nodes can be asked for again.
ExecResult<bool> WalkGraph::learn_labels(LabelSet& set, std::span<const NodeId> ids,
                                         std::span<const uint32_t> numbers) {
  if (knows_live_ && set.labels.size() == 1 && set.labels[0] == known_label_) {
    // Both ascend: one merge tells each id's presence.
    std::size_t at = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      while (at < known_live_.size() && before(known_live_[at], ids[i])) ++at;
      set.state[numbers[i]] = at < known_live_.size() && known_live_[at] == ids[i] ? kLive : kAbsentNode;
    }
    return true;
  }
  // A node live under one label is not looked for under the others: the
  // labels whose files hold the most rows are asked first, and each asks
  // only for the ids none before it holds.
  std::vector<bool> live(ids.size(), false);
  std::vector<NodeId> asked(ids.begin(), ids.end());
  // Leads from a place in the shrinking asked back to the place in ids. If the first label holds
  // only b of a, b, c, asked becomes a, c and asked_at 0, 2, so a later hit on c marks live[2].
  std::vector<std::size_t> asked_at(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) asked_at[i] = i;
  for (const std::string& label : graph_reads::labels_by_rows(snapshot_, set.labels)) {
    if (asked.empty()) break;
    auto here = graph_reads::nodes_present(snapshot_, label, asked);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    if (!here.value()) return false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if ((*here.value())[i]) {
        live[asked_at[i]] = true;
      } else {
        // Shifting in place is sound because kept never passes i, and the order of the remaining
        // ids is preserved.
        asked[kept] = asked[i];
        asked_at[kept++] = asked_at[i];
      }
    }
    asked.resize(kept);
    asked_at.resize(kept);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) set.state[numbers[i]] = live[i] ? kLive : kAbsentNode;
  return true;
}

}  // namespace zorbel::walker
