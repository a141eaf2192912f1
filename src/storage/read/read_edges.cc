// Edge lookups: the live edges of one edge type that leave or reach one
// node, merged from the memtable and the edge files (or the adjacency image)
// by partner, newest first.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/compact_json.h"
#include "core/json.h"
#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {

using read_detail::edge_candidate;
using read_detail::for_each_edge_of_node;

namespace {

SstKind edge_kind(EdgeDirection d) { return d == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv; }

// One record of an edge of the node being looked up, by its partner.
struct EdgeCandidate {
  NodeId partner;
  uint64_t lsn = 0;
  std::optional<EdgeView> view;  // nothing for a tombstone
};

// The memtable's records of the edges of `node`, in the order they merge.
StorageStatus memtable_candidates(const Snapshot& snapshot, const std::string& edge_type, const NodeId& node,
                                  EdgeDirection direction, std::vector<EdgeCandidate>& candidates) {
  const bool out = direction == EdgeDirection::Out;
  return for_each_edge_of_node(snapshot.memtable, snapshot.memtable_in_edges.get(), edge_type, node, direction,
                               [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                 ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, edge_candidate(key, value));
                                 candidates.push_back({out ? key.dst : key.src, value.lsn, std::move(view)});
                                 return Ok();
                               });
}

// The live edges of `candidates` (in merge order) by partner, newest wins:
// of two records of one partner the higher lsn wins, on equal lsns the one
// merged first stays. Candidates already strictly ascending by partner, as
// one source gives them, are taken as they are.
std::vector<EdgeView> newest_edges(std::vector<EdgeCandidate> candidates) {
  const auto by_partner = [](const EdgeCandidate& x, const EdgeCandidate& y) { return x.partner < y.partner; };
  const bool ascending =
      std::adjacent_find(candidates.begin(), candidates.end(), [&](const auto& x, const auto& y) {
        return !by_partner(x, y);
      }) == candidates.end();
  if (!ascending) std::stable_sort(candidates.begin(), candidates.end(), by_partner);
  std::vector<EdgeView> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size();) {
    size_t best = i;
    size_t next = i + 1;
    for (; next < candidates.size() && candidates[next].partner == candidates[i].partner; ++next) {
      if (candidates[next].lsn > candidates[best].lsn) best = next;
    }
    if (candidates[best].view) out.push_back(std::move(*candidates[best].view));
    i = next;
  }
  return out;
}


// The rows `wanted` (ascending) of the stream `name` of the edge file at
// `path`, by chunk: those the cache holds, the others decoded (the stream
// read up to the last of them, stopping there) and offered to the cache.
// Only the chunks of wanted rows are kept, so a read far into a stream does
// not flush the cache with the rows it passed; a read of many rows (an edge
// scan) decodes the stream itself and keeps nothing.
StorageResult<std::optional<PropertyTexts>> cached_stream_rows(const SstCache& cache, const std::string& path,
                                                               const EdgeSstReader& reader, const std::string& name,
                                                               std::span<const uint64_t> wanted) {
  // Without rows the stream is opened as before, and a damaged one fails.
  if (wanted.empty() || reader.wants_many_rows(wanted.size()) || !reader.has_property_stream(name)) {
    return reader.property_texts(name, wanted);
  }
  constexpr uint64_t kRows = SstCache::kEdgeRowChunkRows;
  std::vector<uint64_t> numbers;
  for (uint64_t row : wanted) {
    if (numbers.empty() || numbers.back() != row / kRows) numbers.push_back(row / kRows);
  }
  std::vector<std::shared_ptr<const PropertyRowChunk>> chunks(numbers.size());
  std::vector<uint64_t> missing;
  for (size_t i = 0; i < numbers.size(); ++i) {
    chunks[i] = cache.get_edge_row_chunk(path, name, numbers[i]);
    if (!chunks[i]) missing.push_back(numbers[i]);
  }
  if (!missing.empty()) {
    // The decode goes on from where an earlier one stopped, at or before
    // the first chunk missing, when the cache holds such a place.
    constexpr uint64_t kSlots = SstCache::kEdgeCursorSlots;
    const uint64_t slot_rows = std::max<uint64_t>(1, (reader.edge_count() + kSlots - 1) / kSlots);
    const auto slot_of = [&](uint64_t row) { return std::min(kSlots - 1, row / slot_rows); };
    const uint64_t start = missing.front() * kRows;
    std::shared_ptr<PropertyStreamCursor> cursor;
    for (uint64_t slot = slot_of(start) + 1; slot-- > 0;) {
      std::shared_ptr<PropertyStreamCursor> held = cache.get_edge_cursor(path, name, slot);
      if (held && held->rows() <= start) {
        cursor = cache.take_edge_cursor(path, name, slot);
        break;
      }
    }
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<PropertyRowChunk>> decoded,
                            reader.property_chunks(name, kRows, missing, &cursor));
    if (cursor) {
      const uint64_t slot = slot_of(cursor->rows());
      cache.insert_edge_cursor(path, name, slot, std::move(cursor));
    }
    if (!decoded) return std::optional<PropertyTexts>();
    size_t next = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (chunks[i]) continue;
      chunks[i] = std::make_shared<const PropertyRowChunk>(std::move((*decoded)[next++]));
      cache.insert_edge_row_chunk(path, name, numbers[i], chunks[i]);
    }
  }
  return std::optional<PropertyTexts>(PropertyTexts::of_chunks(chunks));
}

}  // namespace

template <typename Stream>
StorageResult<std::optional<PropertyValue>> decode_edge_stream_value(const std::string& name, const Stream& stream,
                                                                     uint64_t index) {
  if (index >= stream.size()) return std::optional<PropertyValue>();
  const auto cell = stream[index];
  if (!cell) return std::optional<PropertyValue>();
  auto value = decode_property_value_json(*cell);
  if (!value.ok()) {
    return Err(StorageError::invariant("edge declared property '" + name + "' decode at idx " +
                                       std::to_string(index) + ": " + value.error().to_string()));
  }
  return std::optional<PropertyValue>(std::move(value).value());
}

template StorageResult<std::optional<PropertyValue>> decode_edge_stream_value(const std::string&,
                                                                              const DecodedPropertyStream&, uint64_t);
template StorageResult<std::optional<PropertyValue>> decode_edge_stream_value(const std::string&,
                                                                              const PropertyTexts&, uint64_t);

template <typename Stream>
StorageResult<PropertyMap> decode_edge_properties(std::optional<std::string_view> overflow,
                                                  const std::vector<std::pair<std::string, Stream>>& streams,
                                                  uint64_t index, const std::set<std::string, std::less<>>* keep) {
  PropertyMap map;
  if (overflow) {
    auto parsed = merge_property_map_json(*overflow, keep, map);
    if (!parsed.ok()) return Err(StorageError::json(std::move(parsed).error()));
  }
  for (const auto& [name, stream] : streams) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_edge_stream_value(name, stream, index));
    if (value) map.insert_or_assign(name, std::move(*value));
  }
  return map;
}

template StorageResult<PropertyMap> decode_edge_properties(
    std::optional<std::string_view>, const std::vector<std::pair<std::string, DecodedPropertyStream>>&, uint64_t,
    const std::set<std::string, std::less<>>*);
template StorageResult<PropertyMap> decode_edge_properties(std::optional<std::string_view>,
                                                           const std::vector<std::pair<std::string, PropertyTexts>>&,
                                                           uint64_t, const std::set<std::string, std::less<>>*);

StorageResult<std::vector<EdgeView>> Snapshot::out_edges(const std::string& edge_type,
                                                         const NodeId& src) const {
  return edge_lookup(edge_type, src, EdgeDirection::Out);
}

StorageResult<std::vector<EdgeView>> Snapshot::in_edges(const std::string& edge_type,
                                                        const NodeId& dst) const {
  return edge_lookup(edge_type, dst, EdgeDirection::In);
}

StorageResult<std::vector<EdgeView>> Snapshot::edge_lookup(const std::string& edge_type,
                                                           const NodeId& node,
                                                           EdgeDirection direction) const {
  if (adjacency_enabled() && adjacency_cache) return edge_lookup_via_csr(edge_type, node, direction);
  return edge_lookup_via_sst(edge_type, node, direction);
}

StorageResult<std::vector<EdgeView>> Snapshot::edge_lookup_via_sst(const std::string& edge_type,
                                                                   const NodeId& node,
                                                                   EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::edge_lookup_via_sst");
  // The candidates in merge order: the memtable's, then each file's.
  std::vector<EdgeCandidate> candidates;
  const bool out = direction == EdgeDirection::Out;
  ZORBEL_TRY(memtable_candidates(*this, edge_type, node, direction, candidates));
  for (size_t pos : sst_index().lookup_range(ssts(), edge_kind(direction), edge_type, node)) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(bool maybe, bloom_may_contain(d, node));
    if (!maybe) continue;
    ObjectPath path = object_path(d.path);
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, fetch_edge_point_reader(d));
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgePartners> partners, reader->partners(node.bytes()));
    if (!partners) continue;
    std::vector<uint64_t> live;
    live.reserve(partners->partners.size());
    for (size_t i = 0; i < partners->partners.size(); ++i) {
      if (!partners->tombstones[i]) live.push_back(partners->first_edge_index + i);
    }
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeStreams> streams,
                            fetch_edge_streams(path, edge_type, *reader, live));
    candidates.reserve(candidates.size() + partners->partners.size());
    for (size_t i = 0; i < partners->partners.size(); ++i) {
      const NodeId partner(partners->partners[i]);
      const uint64_t lsn = partners->lsns[i];
      std::optional<EdgeView> view;
      if (!partners->tombstones[i]) {
        const uint64_t e = partners->first_edge_index + i;
        const std::optional<std::string_view> overflow =
            streams->overflow && e < streams->overflow->size() ? (*streams->overflow)[e] : std::nullopt;
        ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(overflow, streams->streams, e));
        view = EdgeView{edge_type, out ? node : partner, out ? partner : node, std::move(props), lsn};
      }
      candidates.push_back({partner, lsn, std::move(view)});
    }
  }
  return newest_edges(std::move(candidates));
}

StorageResult<std::vector<EdgeView>> Snapshot::edge_lookup_via_csr(const std::string& edge_type,
                                                                   const NodeId& node,
                                                                   EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::edge_lookup_via_csr");
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> image,
                          adjacency_cache->get_or_build(*this, edge_type, direction));
  // The memtable's records, then the image's, merged by partner as a map
  // merges them (newest first, the first of equal lsns).
  std::vector<EdgeCandidate> candidates;
  ZORBEL_TRY(memtable_candidates(*this, edge_type, node, direction, candidates));
  const bool out = direction == EdgeDirection::Out;
  if (std::optional<CsrSlice> slice = csr_find_key(*image, node)) {
    candidates.reserve(candidates.size() + slice->partners.size());
    for (size_t i = 0; i < slice->partners.size(); ++i) {
      const NodeId& partner = slice->partners[i];
      std::optional<EdgeView> view;
      if (slice->tombstones[i] == 0) {
        view = EdgeView{edge_type, out ? node : partner, out ? partner : node, {}, slice->lsns[i]};
      }
      candidates.push_back({partner, slice->lsns[i], std::move(view)});
    }
  }
  return newest_edges(std::move(candidates));
}

StorageResult<std::shared_ptr<const EdgeSstReader>> Snapshot::fetch_edge_reader(const SstDescriptor& d) const {
  profile::ProfileSpan span("Snapshot::fetch_edge_reader");
  const ObjectPath path = object_path(d.path);
  if (sst_cache) {
    if (auto cached = sst_cache->get_edge_reader(path.text())) {
      if (profile::enabled()) profile::record("Snapshot::fetch_edge_reader.hit", 0);
      return cached;
    }
  }
  profile::ProfileSpan miss("Snapshot::fetch_edge_reader.miss");
  ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
  ZORBEL_ASSIGN_OR_RETURN(EdgeSstReader opened, EdgeSstReader::open(std::move(bytes)));
  auto reader = std::make_shared<const EdgeSstReader>(std::move(opened));
  if (sst_cache) sst_cache->insert_edge_reader(path.text(), reader);
  return reader;
}

StorageResult<std::shared_ptr<const EdgeStreams>> Snapshot::fetch_edge_streams(const ObjectPath& path,
                                                                              const std::string& edge_type,
                                                                              const EdgeSstReader& reader) const {
  profile::ProfileSpan span("Snapshot::fetch_edge_streams");
  if (sst_cache) {
    if (auto cached = sst_cache->get_edge_streams(path.text())) {
      if (profile::enabled()) profile::record("Snapshot::fetch_edge_streams.hit", 0);
      return cached;
    }
  }
  profile::ProfileSpan miss("Snapshot::fetch_edge_streams.miss");
  const std::vector<std::string> names = edge_property_names(edge_type);
  auto streams = std::make_shared<EdgeStreams>();
  ZORBEL_ASSIGN_OR_RETURN(streams->overflow, reader.property_texts("__overflow_json"));
  for (const std::string& name : names) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyTexts> stream, reader.property_texts(name));
    if (stream) streams->streams.emplace_back(name, std::move(*stream));
  }
  std::shared_ptr<const EdgeStreams> shared = std::move(streams);
  if (sst_cache) sst_cache->insert_edge_streams(path.text(), shared);
  return shared;
}

StorageResult<std::shared_ptr<const EdgeStreams>> Snapshot::fetch_edge_streams(
    const ObjectPath& path, const std::string& edge_type, const EdgeSstReader& reader,
    std::span<const uint64_t> wanted) const {
  const std::vector<std::string> names = edge_property_names(edge_type);
  if (sst_cache) {
    uint64_t decoded = reader.property_stream_size("__overflow_json");
    for (const std::string& name : names) decoded += reader.property_stream_size(name);
    // Streams the cache keeps are decoded whole once.
    if (decoded <= sst_cache->capacity_bytes()) return fetch_edge_streams(path, edge_type, reader);
    if (auto cached = sst_cache->get_edge_streams(path.text())) return cached;
  }
  profile::ProfileSpan span("Snapshot::fetch_edge_streams.rows");
  const std::string overflow_name = "__overflow_json";
  const auto rows_of = [&](const std::string& name) -> StorageResult<std::optional<PropertyTexts>> {
    if (!sst_cache) return reader.property_texts(name, wanted);
    return cached_stream_rows(*sst_cache, path.text(), reader, name, wanted);
  };
  auto streams = std::make_shared<EdgeStreams>();
  ZORBEL_ASSIGN_OR_RETURN(streams->overflow, rows_of(overflow_name));
  for (const std::string& name : names) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyTexts> stream, rows_of(name));
    if (stream) streams->streams.emplace_back(name, std::move(*stream));
  }
  return std::shared_ptr<const EdgeStreams>(std::move(streams));
}

}  // namespace zorbel
