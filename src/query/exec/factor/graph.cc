/*
 * Answers two questions for walks that count without building rows: which partners a node has, and
 * which node an id names. Partner reads begin with load(). With an image, lists are served singly
 * through asked() until take_whole() prepares all of it; without one, they are merged per node and
 * kept. Node reads likewise go from single lookups to a scan of the labels. Spans and pointers
 * handed out lead into the caches here, so those may grow but must not drop or move what they
 * hold.
 */
#include "query/exec/factor/graph.h"

#include <algorithm>

#include "core/profile.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"

namespace zorbel::walker {

namespace {

// The image without its tombstoned entries.
CsrAdjacency live_entries(const CsrAdjacency& image) {
  CsrAdjacency out;
  out.edge_type = image.edge_type;
  out.version = image.version;
  out.direction = image.direction;
  // The leading 0 keeps offsets one longer than keys, so key k owns offsets[k] up to offsets[k +
  // 1]. Two keys with offsets 0, 2, 3 and tombstones 0, 1, 1 become one key with one partner and
  // offsets 0, 1.
  out.offsets.push_back(0);
  for (size_t k = 0; k < image.keys.size(); ++k) {
    const size_t before = out.partners.size();
    for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
      if (image.tombstones[i] != 0) continue;
      out.partners.push_back(image.partners[i]);
      out.lsns.push_back(image.lsns[i]);
      out.tombstones.push_back(0);
    }
    // A key whose partners are all tombstoned is dropped, so later keys move up: a key position
    // holds only for the image it was found in.
    if (out.partners.size() == before) continue;
    out.keys.push_back(image.keys[k]);
    out.offsets.push_back(static_cast<uint32_t>(out.partners.size()));
  }
  return out;
}

// The ids NodeDirectory looks up one by one before it reads its labels whole.
constexpr std::size_t kLookupsBeforeScan = 512;

}  // namespace

ExecResult<std::unique_ptr<PartnerIndex>> PartnerIndex::open(const Snapshot& snapshot, const std::string& edge_type,
                                                             EdgeDirection direction) {
  return std::unique_ptr<PartnerIndex>(new PartnerIndex(snapshot, edge_type, direction));
}

ExecStatus PartnerIndex::load() {
  loaded_ = true;
  // A null image_ after loading is a state of its own, not an error: reads then go through the
  // merged lists.
  if (!adjacency_enabled() || !snapshot_.adjacency_cache) return Ok();
  auto image = snapshot_.adjacency_cache->get_or_build_overlaid(snapshot_, edge_type_, direction_, false);
  if (!image.ok()) return Err(ExecError(std::move(image).error()));
  image_ = std::move(image).value();
  return Ok();
}

ExecStatus PartnerIndex::load_now() {
  if (!loaded_) {
    ZORBEL_TRY(load());
  }
  if (image_ && !whole_) take_whole();
  return Ok();
}

void PartnerIndex::take_whole() {
  static profile::Event whole("walker::PartnerIndex.whole");
  whole.count();
  whole_ = true;
  const auto& t = image_->tombstones;
  // live_ has to be filled before answering() is called below, since key positions and partner
  // numbers are laid out for the image it returns. Without a tombstone the shared image serves as
  // it is.
  if (std::find(t.begin(), t.end(), uint8_t{1}) != t.end()) live_ = live_entries(*image_);
  const CsrAdjacency& answering = this->answering();
  if (!numbers_) {
    for (std::size_t k = 0; k < answering.keys.size(); ++k) keys_.insert(answering.keys[k], static_cast<uint32_t>(k));
    return;
  }
  // Each key adds at most one number, so this covers what insert() can return in the loop: 10
  // known nodes and 5 keys need at most 15 slots. Numbers of nodes that are no key stay kAbsent.
  key_at_.assign(numbers_->size() + answering.keys.size(), IdIndex::kAbsent);
  for (std::size_t k = 0; k < answering.keys.size(); ++k) {
    const uint32_t n = numbers_->insert(answering.keys[k], static_cast<uint32_t>(numbers_->size()));
    key_at_[n] = static_cast<uint32_t>(k);
  }
  // The partners are met in no useful order: their slots are asked for a
  // few entries ahead.
  constexpr std::size_t kAhead = 8;
  const std::size_t count = answering.partners.size();
  partner_numbers_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) numbers_->prefetch(answering.partners[i + kAhead]);
    partner_numbers_[i] = numbers_->insert(answering.partners[i], static_cast<uint32_t>(numbers_->size()));
  }
}

std::optional<PartnerIndex::Asked*> PartnerIndex::asked(const NodeId& node) {
  if (whole_) return std::nullopt;
  // Lists are taken one by one until that did an eighth of the work of
  // taking the image whole: a walk from a few nodes stays proportional to
  // what it reaches, a walk over many soon reads the image as one.
  const CsrAdjacency& image = *image_;
  // The test runs before this request is counted, so the list that crosses the limit is still
  // served singly. With 1,000 keys and 7,000 partners the limit is 1,000, and a call that finds
  // the count at 1,001 or more takes the image whole. Without numbering the first call does.
  if (!numbers_ || asked_entries_ > (image.keys.size() + image.partners.size()) / 8) {
    take_whole();
    return std::nullopt;
  }
  // A request costs one for its search, even when repeated or fruitless; the length of a list is
  // added only the first time.
  ++asked_entries_;
  auto at = std::lower_bound(image.keys.begin(), image.keys.end(), node);
  // Null means the node has no key, while nullopt sends the caller to the whole image. A key with
  // only tombstoned partners gives an empty list instead.
  if (at == image.keys.end() || *at != node) return nullptr;
  const auto k = static_cast<uint32_t>(at - image.keys.begin());
  auto [it, first] = asked_.try_emplace(k);
  if (first) {
    Asked& list = it->second;
    const uint32_t from = image.offsets[k], to = image.offsets[k + 1];
    asked_entries_ += to - from;
    list.ids = std::span<const NodeId>(image.partners).subspan(from, to - from);
    const auto tombstones = image.tombstones.begin();
    if (std::find(tombstones + from, tombstones + to, uint8_t{1}) != tombstones + to) {
      for (uint32_t i = from; i < to; ++i) {
        if (image.tombstones[i] == 0) list.live.push_back(image.partners[i]);
      }
      // Set after live is full, because push_back may move its buffer and leave an earlier span
      // dangling.
      list.ids = std::span<const NodeId>(list.live);
    }
  }
  return &it->second;
}

uint32_t PartnerIndex::key_position(const NodeId& node, uint32_t number) const {
  if (!numbers_) return keys_.find(node);
  if (number == IdIndex::kAbsent) number = numbers_->find(node);
  // The shared numbering can grow after the image was taken whole, so a number past the end of
  // key_at_ is that of a node met later, which has no key.
  return number < key_at_.size() ? key_at_[number] : IdIndex::kAbsent;
}

ExecResult<PartnerIndex::Numbered> PartnerIndex::numbered(const NodeId& node, uint32_t number) {
  if (!loaded_) {
    ZORBEL_TRY(load());
  }
  if (image_) {
    if (std::optional<Asked*> found = asked(node)) {
      Asked* list = *found;
      if (!list) return Numbered{};
      // partners() may have made this list without numbers, so numbering is tracked apart from the
      // entry's existence.
      if (!list->numbered) {
        list->numbered = true;
        list->numbers.reserve(list->ids.size());
        for (const NodeId& id : list->ids) {
          list->numbers.push_back(numbers_->insert(id, static_cast<uint32_t>(numbers_->size())));
        }
      }
      return Numbered{list->ids, std::span<const uint32_t>(list->numbers)};
    }
    const uint32_t k = key_position(node, number);
    if (k == IdIndex::kAbsent) return Numbered{};
    const CsrAdjacency& image = answering();
    const std::size_t from = image.offsets[k], count = image.offsets[k + 1] - image.offsets[k];
    // One range cuts both arrays, as partner_numbers_ was filled in the order of the answering
    // image's partners.
    return Numbered{std::span<const NodeId>(image.partners).subspan(from, count),
                    std::span<const uint32_t>(partner_numbers_).subspan(from, count)};
  }
  ZORBEL_ASSIGN_OR_RETURN(std::span<const NodeId> ids, partners(node));
  auto it = merged_numbers_.find(node);
  if (it == merged_numbers_.end()) {
    std::vector<uint32_t> numbers;
    numbers.reserve(ids.size());
    for (const NodeId& id : ids) numbers.push_back(numbers_->insert(id, static_cast<uint32_t>(numbers_->size())));
    it = merged_numbers_.emplace(node, std::move(numbers)).first;
  }
  return Numbered{ids, std::span<const uint32_t>(it->second)};
}

ExecResult<std::span<const NodeId>> PartnerIndex::partners(const NodeId& node) {
  if (!loaded_) {
    ZORBEL_TRY(load());
  }
  if (image_) {
    if (std::optional<Asked*> found = asked(node)) return *found ? (*found)->ids : std::span<const NodeId>();
    const uint32_t k = key_position(node, IdIndex::kAbsent);
    if (k == IdIndex::kAbsent) return std::span<const NodeId>();
    const CsrAdjacency& image = answering();
    return std::span<const NodeId>(image.partners).subspan(image.offsets[k], image.offsets[k + 1] - image.offsets[k]);
  }
  auto it = merged_.find(node);
  // An empty list is kept too, so a node without partners is read once. Growth of merged_ leaves
  // the vectors in place, and earlier spans stay valid.
  if (it == merged_.end()) {
    auto found = snapshot_.sorted_partners(edge_type_, node, direction_);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    it = merged_.emplace(node, std::move(found).value()).first;
  }
  return std::span<const NodeId>(it->second);
}

NodeDirectory::NodeDirectory(const Snapshot& snapshot, std::optional<std::string> label, bool with_properties)
    : snapshot_(snapshot), label_(std::move(label)), with_properties_(with_properties) {
  labels_ = graph_reads::label_or_all(snapshot, label_);
}

const NodeView* NodeDirectory::remember(const NodeId& id, std::optional<NodeView> node) {
  // An id's number in known_ is its position in entries_, so the two must grow together. A known
  // id keeps its entry, and the node passed in is dropped.
  const auto next = static_cast<uint32_t>(entries_.size());
  const uint32_t at = known_.insert(id, next);
  if (at != next) return entries_[at];
  if (node) {
    // A deque leaves its elements in place on push_back; in a vector the pointers in entries_
    // could dangle.
    owned_.push_back(std::move(*node));
    entries_.push_back(&owned_.back());
  } else {
    // A miss is stored as well, so asking again for an absent id needs no further lookup.
    entries_.push_back(nullptr);
  }
  return entries_.back();
}

// Entries already known stay as they are.
ExecStatus NodeDirectory::load_all() {
  std::optional<std::vector<std::string>> projection;
  if (!with_properties_) projection.emplace();
  for (const std::string& label : labels_) {
    auto nodes = snapshot_.scan_label(label, {}, projection);
    if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
    for (NodeView& n : nodes.value()) {
      // Copied first, because the node is moved from in the same call that takes the id by
      // reference.
      const NodeId id = n.id;
      remember(id, std::move(n));
    }
  }
  // Set only once all labels were read. After a failure midway the entries read so far remain, and
  // unknown ids are still looked up or scanned for.
  complete_ = true;
  return Ok();
}

ExecStatus NodeDirectory::expect(std::size_t expected) {
  if (complete_ || expected <= kLookupsBeforeScan) return Ok();
  return load_all();
}

void NodeDirectory::seed(std::span<const NodeView> nodes) {
  for (const NodeView& n : nodes) {
    const auto next = static_cast<uint32_t>(entries_.size());
    // Only the address is kept, so the nodes stay the caller's. Of two nodes with one id the first
    // wins, which is why label order matters.
    if (known_.insert(n.id, next) == next) entries_.push_back(&n);
  }
  complete_ = true;
}

ExecResult<std::optional<std::vector<bool>>> NodeDirectory::present(const std::vector<NodeId>& ids) const {
  using Out = std::optional<std::vector<bool>>;
  std::vector<bool> out(ids.size(), false);
  for (const std::string& label : labels_) {
    auto here = graph_reads::nodes_present(snapshot_, label, ids);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    // One label that cannot tell leaves the whole answer open, since a false might then be wrong.
    if (!here.value()) return Out();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if ((*here.value())[i]) out[i] = true;
    }
  }
  return Out(std::move(out));
}

ExecResult<const NodeView*> NodeDirectory::find(const NodeId& id) {
  const uint32_t at = known_.find(id);
  if (at != IdIndex::kAbsent) return entries_[at];
  if (complete_) return nullptr;
  // Known ids, present or not, returned above and are not counted. The 513th lookup triggers the
  // scan, after which the repeated find() ends at one of the returns above because complete_ is
  // set.
  if (++lookups_ > kLookupsBeforeScan) {
    ZORBEL_TRY(load_all());
    return find(id);
  }
  std::optional<NodeView> found;
  if (label_) {
    auto r = graph_reads::lookup_node(snapshot_, *label_, id);
    if (!r.ok()) return Err(ExecError(std::move(r).error()));
    found = std::move(r).value();
  } else {
    ZORBEL_ASSIGN_OR_RETURN(found, lookup_target_node(id, snapshot_, labels_));
  }
  return remember(id, std::move(found));
}

}  // namespace zorbel::walker
