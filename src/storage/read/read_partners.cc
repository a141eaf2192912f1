// Sorted partners: the distinct nodes joined to one node by live edges of
// one type, ascending, for the multiway join. Only ids, lsns and tombstone
// flags are read: no property and no memtable payload is decoded.
#include <map>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {

namespace {

struct Liveness {
  uint64_t lsn;
  bool live;
};

void merge_partner(std::map<NodeId, Liveness>& merged, const NodeId& partner, uint64_t lsn, bool live) {
  auto [it, inserted] = merged.try_emplace(partner, Liveness{lsn, live});
  if (!inserted && it->second.lsn < lsn) it->second = Liveness{lsn, live};
}

}  // namespace

StorageResult<std::vector<NodeId>> Snapshot::sorted_partners(const std::string& edge_type, const NodeId& node,
                                                             EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::sorted_partners");
  const bool out = direction == EdgeDirection::Out;
  std::map<NodeId, Liveness> merged;
  ZORBEL_TRY(read_detail::for_each_edge_of_node(memtable, memtable_in_edges.get(), edge_type, node, direction,
                                                [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                                  merge_partner(merged, out ? key.dst : key.src, value.lsn,
                                                                !value.is_tombstone());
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
  if (image) {
    std::optional<CsrSlice> slice = csr_find_key(*image, node);
    // The image holds one ascending record per partner: without memtable
    // records its live partners are the answer as they stand.
    if (merged.empty()) {
      std::vector<NodeId> out_ids;
      if (slice) {
        out_ids.reserve(slice->partners.size());
        for (size_t i = 0; i < slice->partners.size(); ++i) {
          if (slice->tombstones[i] == 0) out_ids.push_back(slice->partners[i]);
        }
      }
      return out_ids;
    }
    if (slice) {
      for (size_t i = 0; i < slice->partners.size(); ++i) {
        merge_partner(merged, slice->partners[i], slice->lsns[i], slice->tombstones[i] == 0);
      }
    }
  } else {
    const SstKind kind = out ? SstKind::EdgesFwd : SstKind::EdgesInv;
    for (size_t pos : sst_index().lookup_range(ssts(), kind, edge_type, node)) {
      const SstDescriptor& d = ssts()[pos];
      ZORBEL_ASSIGN_OR_RETURN(bool maybe, bloom_may_contain(d, node));
      if (!maybe) continue;
      ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_point_reader(d));
      ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgePartners> partners, reader->partners(node.bytes()));
      if (!partners) continue;
      for (size_t i = 0; i < partners->partners.size(); ++i) {
        merge_partner(merged, NodeId(partners->partners[i]), partners->lsns[i], !partners->tombstones[i]);
      }
    }
  }

  std::vector<NodeId> out_ids;
  out_ids.reserve(merged.size());
  for (const auto& [partner, state] : merged) {
    if (state.live) out_ids.push_back(partner);
  }
  return out_ids;
}

}  // namespace zorbel
