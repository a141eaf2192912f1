// Edge-type scan and count: every live edge of one edge type, merged from
// the memtable and every forward edge file of the type by (source,
// destination). Inverse files are never read.
#include <map>
#include <utility>

#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {

using EdgePair = std::pair<NodeId, NodeId>;

StorageResult<std::vector<EdgeView>> Snapshot::scan_edge_type(const std::string& edge_type) const {
  MergeMap<EdgePair, EdgeView> merged;
  ZORBEL_TRY(read_detail::for_each_edge_of_type(memtable, edge_type,
                                                [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                                  ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view,
                                                                          read_detail::edge_candidate(key, value));
                                                  upsert_if_newer(merged, EdgePair(key.src, key.dst), value.lsn,
                                                                  std::move(view));
                                                  return Ok();
                                                }));

  const std::vector<std::string> names = edge_property_names(edge_type);
  const std::optional<std::string> none;
  for (size_t pos : sst_index().lookup(SstKind::EdgesFwd, edge_type)) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(ssts()[pos]));
    ZORBEL_ASSIGN_OR_RETURN(EdgeSstReader reader, EdgeSstReader::open(std::move(bytes)));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader.decode_edges());
    auto overflow_stream = reader.property_stream("__overflow_json");
    if (!overflow_stream.ok()) return Err(std::move(overflow_stream).error());
    const DecodedPropertyStream* overflow = overflow_stream->has_value() ? &**overflow_stream : nullptr;
    ZORBEL_ASSIGN_OR_RETURN(auto streams, reader.property_streams(names));
    for (size_t i = 0; i < entries.size(); ++i) {
      const EdgeEntry& e = entries[i];
      EdgePair key(NodeId(e.key), NodeId(e.partner));
      std::optional<EdgeView> view;
      if (!e.tombstone) {
        const std::optional<std::string>& o = overflow && i < overflow->size() ? (*overflow)[i] : none;
        ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(o, streams, i));
        view = EdgeView{edge_type, key.first, key.second, std::move(props), e.lsn};
      }
      upsert_if_newer(merged, key, e.lsn, std::move(view));
    }
  }
  return collect_live(std::move(merged));
}

StorageResult<std::vector<std::pair<NodeId, NodeId>>> Snapshot::live_edge_pairs(const std::string& edge_type) const {
  struct Liveness {
    uint64_t lsn;
    bool live;
  };
  std::map<EdgePair, Liveness> merged;
  auto merge = [&](EdgePair key, uint64_t lsn, bool live) {
    auto [it, inserted] = merged.try_emplace(std::move(key), Liveness{lsn, live});
    if (!inserted && it->second.lsn < lsn) it->second = Liveness{lsn, live};
  };
  ZORBEL_TRY(read_detail::for_each_edge_of_type(memtable, edge_type,
                                                [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                                  merge(EdgePair(key.src, key.dst), value.lsn, !value.is_tombstone());
                                                  return Ok();
                                                }));
  for (size_t pos : sst_index().lookup(SstKind::EdgesFwd, edge_type)) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(ssts()[pos]));
    ZORBEL_ASSIGN_OR_RETURN(EdgeSstReader reader, EdgeSstReader::open(std::move(bytes)));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader.decode_edges());
    for (const EdgeEntry& e : entries) merge(EdgePair(NodeId(e.key), NodeId(e.partner)), e.lsn, !e.tombstone);
  }
  std::vector<EdgePair> live;
  for (const auto& [key, state] : merged) {
    if (state.live) live.push_back(key);
  }
  return live;
}

StorageResult<uint64_t> Snapshot::count_edge_type(const std::string& edge_type) const {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgePair> live, live_edge_pairs(edge_type));
  return static_cast<uint64_t>(live.size());
}

}  // namespace zorbel
