// Edge degrees: the number of live edges of each key of one edge type and
// direction, from the key table and the degrees an edge file records ahead
// of each partner block. Answered only when that file alone holds the live
// edges: no memtable edge of the type, one file, no tombstone in it, and no
// (key, partner) pair stored twice.
#include <cstring>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/sst/edges/reader.h"

namespace zorbel {

StorageResult<std::optional<EdgeDegrees>> Snapshot::edge_degrees(const std::string& edge_type,
                                                                 EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::edge_degrees");
  using Out = std::optional<EdgeDegrees>;
  auto first = memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId()));
  if (first.valid() && first.key().is_edge() && first.key().as_edge().edge_type == edge_type) return Out();
  const SstKind kind = direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const auto files = sst_index().lookup(kind, edge_type);
  if (files.empty()) return Out(EdgeDegrees{});
  if (files.size() != 1) return Out();
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> opened,
                          fetch_edge_reader(ssts()[files[0]]));
  const EdgeSstReader& reader = *opened;
  if ((reader.flags() & edges::kFlagTombstones) != 0) return Out();
  const edges::SectionEntry* keys_entry = nullptr;
  for (const edges::SectionEntry& e : reader.sections()) {
    if (e.kind == edges::SectionKind::Tombstones) return Out();
    if (e.kind == edges::SectionKind::Keys && !keys_entry) keys_entry = &e;
  }
  ZORBEL_ASSIGN_OR_RETURN(bool ordered, reader.strictly_ordered());
  if (!ordered) return Out();
  const Bytes& body = reader.bytes();
  // strictly_ordered() has checked the Keys section against the key count.
  const uint64_t n = reader.key_count();
  const std::vector<uint64_t>& cumulative = reader.cumulative_degrees();
  EdgeDegrees out;
  out.keys.reserve(n);
  out.degrees.reserve(n);
  const uint8_t* keys = body.data() + keys_entry->offset;
  NodeId::Bytes id;
  for (uint64_t k = 0; k < n; ++k) {
    std::memcpy(id.data(), keys + 16 * k, NodeId::kSize);
    out.keys.emplace_back(id);
    out.degrees.push_back(cumulative[k + 1] - cumulative[k]);
  }
  return Out(std::move(out));
}

}  // namespace zorbel
