// Edge-type scan and count: every live edge of one edge type, merged from
// the memtable and every forward edge file of the type by (source,
// destination). Inverse files are never read.
#include <algorithm>
#include <map>
#include <utility>

#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {

using EdgePair = std::pair<NodeId, NodeId>;

// Feeds memtable records and then file records through the same upsert_if_newer into one map keyed
// by (source, destination), so the lsn settles which record of a pair stands, not the place it
// came from. Any decode or read error ends the scan, and no partial result is returned.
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

  for (size_t pos : sst_index().lookup(SstKind::EdgesFwd, edge_type)) {
    // The opened file and its decoded property streams come from the
    // caches that edge lookups fill, and are left there for them.
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_reader(d));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader->decode_edges());
    // This overload takes no row list and gives the streams whole, which suits a scan that visits
    // every entry.
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeStreams> decoded,
                            fetch_edge_streams(object_path(d.path), edge_type, *reader));
    // Points into `decoded`, whose shared pointer must outlive the loop below.
    const PropertyTexts* overflow = decoded->overflow ? &*decoded->overflow : nullptr;
    const auto& streams = decoded->streams;
    // `i` numbers the file's entries with tombstones included, and the streams are read by that
    // same number, so a skipped entry must still advance it.
    for (size_t i = 0; i < entries.size(); ++i) {
      const EdgeEntry& e = entries[i];
      EdgePair key(NodeId(e.key), NodeId(e.partner));
      std::optional<EdgeView> view;
      // A tombstone is still offered, with an empty view: left out, it could not displace an older
      // live record of its pair from another source.
      if (!e.tombstone) {
        const std::optional<std::string_view> o = overflow && i < overflow->size() ? (*overflow)[i] : std::nullopt;
        // A declared stream's value replaces an overflow member of the same name: overflow w=1
        // with a stream cell of 2 gives w=2.
        ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(o, streams, i));
        view = EdgeView{edge_type, key.first, key.second, std::move(props), e.lsn};
      }
      upsert_if_newer(merged, key, e.lsn, std::move(view));
    }
  }
  return collect_live(std::move(merged));
}

// Reads keys, lsns and tombstone flags only and decodes no properties, so it costs less than
// scan_edge_type when just the pairs are needed.
StorageResult<std::vector<std::pair<NodeId, NodeId>>> Snapshot::live_edge_pairs(const std::string& edge_type) const {
  // Every record of the type, then the newest of each pair: sorted by pair
  // and newest first unless the records came from one source already in
  // pair order.
  struct Record {
    EdgePair key;
    uint64_t lsn;
    bool live;
  };
  std::vector<Record> records;
  size_t sources = 0;
  ZORBEL_TRY(read_detail::for_each_edge_of_type(memtable, edge_type,
                                                [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                                  records.push_back(Record{EdgePair(key.src, key.dst), value.lsn,
                                                                           !value.is_tombstone()});
                                                  return Ok();
                                                }));
  // Only sources that gave records count, so an empty memtable beside one file still allows the
  // sort to be skipped.
  sources += records.empty() ? 0 : 1;
  for (size_t pos : sst_index().lookup(SstKind::EdgesFwd, edge_type)) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(ssts()[pos]));
    // This reader lives for one pass of the loop and is not put in the reader cache here; the
    // records hold their own ids.
    ZORBEL_ASSIGN_OR_RETURN(EdgeSstReader reader, EdgeSstReader::open(std::move(bytes)));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader.decode_edges());
    sources += entries.empty() ? 0 : 1;
    for (const EdgeEntry& e : entries) {
      records.push_back(Record{EdgePair(NodeId(e.key), NodeId(e.partner)), e.lsn, !e.tombstone});
    }
  }
  const auto before = [](const Record& a, const Record& b) {
    return a.key != b.key ? a.key < b.key : a.lsn > b.lsn;
  };
  if (sources > 1 || !std::is_sorted(records.begin(), records.end(), before)) {
    std::sort(records.begin(), records.end(), before);
  }
  std::vector<EdgePair> live;
  for (size_t i = 0; i < records.size(); ++i) {
    // The first record of a run decides for its pair, even when it is a tombstone. With lsn 9
    // deleted and lsn 5 live, 9 sorts first and adds nothing, then 5 is skipped as a repeat, so
    // the pair is absent.
    if (i > 0 && records[i].key == records[i - 1].key) continue;
    if (records[i].live) live.push_back(records[i].key);
  }
  return live;
}

// Builds the full list of live pairs to count it, so memory grows with the records of the type,
// superseded ones included.
StorageResult<uint64_t> Snapshot::count_edge_type(const std::string& edge_type) const {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgePair> live, live_edge_pairs(edge_type));
  return static_cast<uint64_t>(live.size());
}

}  // namespace zorbel
