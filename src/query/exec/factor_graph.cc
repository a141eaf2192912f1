/*
 * Serves the two reads that counting walks needs, a node's partners and a node by its id, from
 * caches filled as they are asked. A partner index settles when opened whether one adjacency image
 * answers everything or each node's partners are merged from the snapshot on first use. A node
 * directory starts with single lookups and turns to whole label scans after many. Both keep a
 * reference to the snapshot, which must outlive them, and hand out views into their own storage,
 * so cached entries must not be erased or replaced.
 */
#include "query/exec/factor_graph.h"

#include <algorithm>

#include "query/exec/expand.h"
#include "query/exec/graph_reads.h"
#include "storage/read/read_memtable.h"

namespace zorbel::walker {

namespace {

// The seek may land past the end, on another kind of key or on a later edge type, so each is ruled
// out in that order.
bool memtable_has_edges(const Snapshot& snapshot, const std::string& edge_type) {
  auto c = snapshot.memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId()));
  return c.valid() && c.key().is_edge() && c.key().as_edge().edge_type == edge_type;
}

// The image without its tombstoned entries.
CsrAdjacency live_entries(const CsrAdjacency& image) {
  // With offsets 0,2,3,5 and tombstones 0,1,1,0,0 the second key loses its only entry and is
  // dropped, leaving two keys and offsets 0,1,3.
  CsrAdjacency out;
  out.edge_type = image.edge_type;
  out.version = image.version;
  out.direction = image.direction;
  out.offsets.push_back(0);
  for (size_t k = 0; k < image.keys.size(); ++k) {
    const size_t before = out.partners.size();
    for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
      if (image.tombstones[i] != 0) continue;
      out.partners.push_back(image.partners[i]);
      out.lsns.push_back(image.lsns[i]);
      out.tombstones.push_back(0);
    }
    // Skipping the key and its offset together keeps offsets one longer than keys.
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
  std::unique_ptr<PartnerIndex> index(new PartnerIndex(snapshot, edge_type, direction));
  if (adjacency_enabled() && snapshot.adjacency_cache && !memtable_has_edges(snapshot, edge_type)) {
    auto image = snapshot.adjacency_cache->get_or_build(snapshot, edge_type, direction);
    if (!image.ok()) return Err(ExecError(std::move(image).error()));
    index->image_ = std::move(image).value();
    const auto& t = index->image_->tombstones;
    // Without tombstones live_ stays empty and the shared image is read as it is.
    if (std::find(t.begin(), t.end(), uint8_t{1}) != t.end()) index->live_ = live_entries(*index->image_);
  }
  return index;
}

ExecResult<std::span<const NodeId>> PartnerIndex::partners(const NodeId& node) {
  if (image_) {
    const CsrAdjacency& image = live_ ? *live_ : *image_;
    if (std::optional<CsrSlice> slice = csr_find_key(image, node)) return slice->partners;
    return std::span<const NodeId>();
  }
  auto it = merged_.find(node);
  if (it == merged_.end()) {
    auto found = snapshot_.sorted_partners(edge_type_, node, direction_);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    // Rehashing an unordered_map does not move its elements, so spans given out earlier survive
    // this insertion.
    it = merged_.emplace(node, std::move(found).value()).first;
  }
  return std::span<const NodeId>(it->second);
}

NodeDirectory::NodeDirectory(const Snapshot& snapshot, std::optional<std::string> label, bool with_properties)
    : snapshot_(snapshot), label_(std::move(label)), with_properties_(with_properties) {
  if (!label_) labels_ = graph_reads::all_labels(snapshot);
}

// Entries already known stay as they are, so pointers handed out before
// stay valid.
ExecStatus NodeDirectory::load_all() {
  const std::vector<std::string> one = label_ ? std::vector<std::string>{*label_} : std::vector<std::string>();
  const std::vector<std::string>& labels = label_ ? one : labels_;
  std::optional<std::vector<std::string>> projection;
  if (!with_properties_) projection.emplace();
  for (const std::string& label : labels) {
    auto nodes = snapshot_.scan_label(label, {}, projection);
    if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
    known_.reserve(known_.size() + nodes->size());
    for (NodeView& n : nodes.value()) {
      const NodeId id = n.id;
      known_.try_emplace(id, std::move(n));
    }
  }
  // Set only after every label was read: a failed scan returns earlier, and the next unknown id
  // tries the load again.
  complete_ = true;
  return Ok();
}

ExecResult<const NodeView*> NodeDirectory::find(const NodeId& id) {
  auto it = known_.find(id);
  if (it != known_.end()) return it->second ? &*it->second : nullptr;
  if (complete_) return nullptr;
  // Only ids not yet known count: the first 512 are looked up singly, the 513th loads everything.
  // The repeated find then ends at the complete_ test at the latest.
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
  // A miss is kept as an empty optional, so asking again neither reads the snapshot nor counts as
  // a lookup.
  it = known_.emplace(id, std::move(found)).first;
  return it->second ? &*it->second : nullptr;
}

}  // namespace zorbel::walker
