// Sorted partners: the distinct nodes joined to one node by live edges of
// one type, ascending, for the multiway join. Only ids, lsns and tombstone
// flags are read: no property and no memtable payload is decoded.
#include <algorithm>
#include <vector>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {

namespace {

// One record of an edge of the node, by its partner.
struct PartnerRecord {
  NodeId partner;
  uint64_t lsn;
  bool live;
};

// The live partners of `records` (in merge order), ascending: of two records
// of one partner the higher lsn wins, on equal lsns the one merged first.
// Records that already ascend strictly, as one source gives them, are taken
// as they are.
std::vector<NodeId> newest_live(std::vector<PartnerRecord>& records) {
  const auto by_partner = [](const PartnerRecord& x, const PartnerRecord& y) { return x.partner < y.partner; };
  const bool ascending = std::adjacent_find(records.begin(), records.end(), [&](const auto& x, const auto& y) {
                           return !by_partner(x, y);
                         }) == records.end();
  if (!ascending) std::stable_sort(records.begin(), records.end(), by_partner);
  std::vector<NodeId> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size();) {
    size_t best = i;
    size_t next = i + 1;
    for (; next < records.size() && records[next].partner == records[i].partner; ++next) {
      if (records[next].lsn > records[best].lsn) best = next;
    }
    if (records[best].live) out.push_back(records[best].partner);
    i = next;
  }
  return out;
}

}  // namespace

StorageResult<std::vector<NodeId>> Snapshot::sorted_partners(const std::string& edge_type, const NodeId& node,
                                                             EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::sorted_partners");
  const bool out = direction == EdgeDirection::Out;
  std::vector<PartnerRecord> records;
  ZORBEL_TRY(read_detail::for_each_edge_of_node(memtable, memtable_in_edges.get(), edge_type, node, direction,
                                                [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                                  records.push_back(
                                                      {out ? key.dst : key.src, value.lsn, !value.is_tombstone()});
                                                  return Ok();
                                                }));

  // One node's partners come from the image when it is built already;
  // otherwise from the files that may hold the node (its key range, its
  // bloom, one key's block): building the image for one node would read
  // every edge of the type.
  std::shared_ptr<const CsrAdjacency> image;
  if (adjacency_enabled() && adjacency_cache) {
    ZORBEL_ASSIGN_OR_RETURN(image, adjacency_cache->get_for_nodes(*this, edge_type, direction, 1));
  }
  ZORBEL_TRY(for_each_stored_partner(image.get(), edge_type, node, direction,
                                     [&](const NodeId& partner, uint64_t lsn, bool tombstone) {
                                       records.push_back({partner, lsn, !tombstone});
                                     }));
  return newest_live(records);
}

StorageStatus Snapshot::for_each_stored_partner(const CsrAdjacency* image, const std::string& edge_type,
                                               const NodeId& node, EdgeDirection direction,
                                               const std::function<void(const NodeId&, uint64_t, bool)>& f) const {
  if (image) {
    if (std::optional<CsrSlice> slice = csr_find_key(*image, node)) {
      for (size_t i = 0; i < slice->partners.size(); ++i) f(slice->partners[i], slice->lsns[i], slice->tombstones[i] != 0);
    }
    return Ok();
  }
  const SstKind kind = direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  for (size_t pos : sst_index().lookup_range(ssts(), kind, edge_type, node)) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(bool maybe, bloom_may_contain(d, node));
    if (!maybe) continue;
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_point_reader(d));
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgePartners> partners, reader->partners(node.bytes()));
    if (!partners) continue;
    for (size_t i = 0; i < partners->partners.size(); ++i) {
      f(NodeId(partners->partners[i]), partners->lsns[i], partners->tombstones[i] != 0);
    }
  }
  return Ok();
}

}  // namespace zorbel
