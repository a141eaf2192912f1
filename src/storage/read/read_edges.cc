// Edge lookups: the live edges of one edge type that leave or reach one
// node, merged from the memtable and the edge files (or the adjacency image)
// by partner, newest first.
#include <algorithm>
#include <deque>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact_json.h"
#include "core/json.h"
#include "core/profile.h"
#include "core/property_bytes.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/read/source_edges.h"
#include "storage/sst/edges/packed_stream.h"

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

// The winning record of each partner among `candidates` (in merge order),
// by partner: of two records of one partner the higher lsn wins, on equal
// lsns the one merged first stays. Candidates already strictly ascending by
// partner, as one source gives them, are taken as they are.
template <typename Candidate>
std::vector<size_t> newest_of(const std::vector<Candidate>& candidates) {
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto by_partner = [&](size_t x, size_t y) { return candidates[x].partner < candidates[y].partner; };
  const bool ascending =
      std::adjacent_find(order.begin(), order.end(), [&](size_t x, size_t y) { return !by_partner(x, y); }) ==
      order.end();
  if (!ascending) std::stable_sort(order.begin(), order.end(), by_partner);
  std::vector<size_t> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size();) {
    size_t best = i;
    size_t next = i + 1;
    for (; next < order.size() && candidates[order[next]].partner == candidates[order[i]].partner; ++next) {
      if (candidates[order[next]].lsn > candidates[order[best]].lsn) best = next;
    }
    out.push_back(order[best]);
    i = next;
  }
  return out;
}

// The live edges of `candidates` (in merge order) by partner, newest wins.
std::vector<EdgeView> newest_edges(std::vector<EdgeCandidate> candidates) {
  std::vector<EdgeView> out;
  for (size_t i : newest_of(candidates)) {
    if (candidates[i].view) out.push_back(std::move(*candidates[i].view));
  }
  return out;
}

// One record of an edge of the node being looked up, by its partner; a live
// one's properties are the members [first, end) of its NodeEdgeRecords.
struct EdgeRecord {
  NodeId partner;
  uint64_t lsn = 0;
  bool live = false;
  uint32_t first = 0;
  uint32_t end = 0;
};

// The records of one node's edges in merge order (the memtable's, then each
// file's), each live one's properties decoded, ascending by name. The names
// view texts that the memtable's views, the streams and the maps decoded by
// the full reader keep.
struct NodeEdgeRecords {
  std::vector<EdgeRecord> records;
  std::vector<std::pair<std::string_view, PropertyValue>> members;
  std::deque<EdgeView> memtable;
  std::vector<std::shared_ptr<const EdgeStreams>> streams;
  std::deque<PropertyMap> decoded;

  // Puts a member of the record whose members start at `first`, replacing
  // one of the same name.
  void put(size_t first, std::string_view name, PropertyValue value) {
    for (size_t i = first; i < members.size(); ++i) {
      if (members[i].first == name) {
        members[i].second = std::move(value);
        return;
      }
    }
    members.emplace_back(name, std::move(value));
  }
  // Ends a live record whose members start at `first`.
  void close(EdgeRecord& record, size_t first) {
    std::sort(members.begin() + static_cast<std::ptrdiff_t>(first), members.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    record.live = true;
    record.first = static_cast<uint32_t>(first);
    record.end = static_cast<uint32_t>(members.size());
  }
};

// The properties of edge `index` of a file with streams `s`, as
// decode_edge_properties reads them (the overflow object, then each
// declared stream's cell replacing a value of the same name), as the
// members of a new live record. A compact overflow object is read in place,
// its member names hinted by the object read before (`hints`); anything
// else goes through the full reader, which gives its value or its error.
StorageStatus decode_record(const EdgeStreams& s, uint64_t index, std::string_view (&hints)[kCompactEntries],
                            EdgeRecord& record, NodeEdgeRecords& into) {
  const size_t first = into.members.size();
  const std::optional<std::string_view> overflow =
      s.overflow && index < s.overflow->size() ? (*s.overflow)[index] : std::nullopt;
  if (overflow) {
    CompactEntry entries[kCompactEntries];
    size_t count = 0;
    if (read_compact_object(*overflow, entries, count, hints)) {
      for (size_t k = 0; k < count; ++k) {
        if (!entries[k].hinted) hints[k] = compact_hint(entries[k].key);
        into.put(first, entries[k].key, entries[k].value());
      }
    } else {
      const std::vector<std::pair<std::string, PropertyTexts>> no_streams;
      ZORBEL_ASSIGN_OR_RETURN(PropertyMap map, decode_edge_properties(overflow, no_streams, index));
      into.decoded.push_back(std::move(map));
      for (auto& [name, value] : into.decoded.back()) into.put(first, name, std::move(value));
    }
  }
  for (const auto& [name, stream] : s.streams) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_edge_stream_value(name, stream, index));
    if (value) into.put(first, name, std::move(*value));
  }
  into.close(record, first);
  return Ok();
}

// The records of the edges of `node`, in merge order: the memtable's, then
// those of each edge file that may hold the node, in the order of the
// index, each live one decoded as it is met.
StorageStatus node_edge_records(const Snapshot& snapshot, const std::string& edge_type, const NodeId& node,
                                EdgeDirection direction, NodeEdgeRecords& into) {
  const bool out = direction == EdgeDirection::Out;
  ZORBEL_TRY(for_each_edge_of_node(snapshot.memtable, snapshot.memtable_in_edges.get(), edge_type, node, direction,
                                   [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
                                     ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, edge_candidate(key, value));
                                     EdgeRecord record{out ? key.dst : key.src, value.lsn};
                                     if (view) {
                                       into.memtable.push_back(std::move(*view));
                                       const size_t first = into.members.size();
                                       for (auto& [name, v] : into.memtable.back().properties) {
                                         into.members.emplace_back(name, std::move(v));
                                       }
                                       into.close(record, first);
                                     }
                                     into.records.push_back(record);
                                     return Ok();
                                   }));
  std::string_view hints[kCompactEntries] = {};
  for (size_t pos : snapshot.sst_index().lookup_range(snapshot.ssts(), edge_kind(direction), edge_type, node)) {
    const SstDescriptor& d = snapshot.ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(bool maybe, snapshot.bloom_may_contain(d, node));
    if (!maybe) continue;
    ObjectPath path = snapshot.object_path(d.path);
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_point_reader(d));
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgePartners> partners, reader->partners(node.bytes()));
    if (!partners) continue;
    std::vector<uint64_t> live;
    live.reserve(partners->partners.size());
    for (size_t i = 0; i < partners->partners.size(); ++i) {
      if (!partners->tombstones[i]) live.push_back(partners->first_edge_index + i);
    }
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeStreams> streams,
                            snapshot.fetch_edge_streams(path, edge_type, *reader, live));
    into.streams.push_back(streams);
    into.records.reserve(into.records.size() + partners->partners.size());
    for (size_t i = 0; i < partners->partners.size(); ++i) {
      EdgeRecord record{NodeId(partners->partners[i]), partners->lsns[i]};
      if (!partners->tombstones[i]) {
        ZORBEL_TRY(decode_record(*streams, partners->first_edge_index + i, hints, record, into));
      }
      into.records.push_back(record);
    }
  }
  return Ok();
}


// What a read keeps across queries is sized against the room the cache's
// shared budget leaves to contents (SstCache::room_bytes), which node pages,
// row chunks and the other parts use too. Streams are kept decoded whole
// when they take at most 1 / kWholeShare of it, so that the reads of other
// contents between two uses of them do not push them out; a decode packs
// every chunk it passes when the stream's stored length, which its packed
// chunks come near, is at most kPackedShare times it: then the cache keeps a
// good share of them.
constexpr uint64_t kWholeShare = 2;
constexpr uint64_t kPackedShare = 2;
constexpr uint64_t kCursorShare = 8;

// The rows `wanted` (ascending) of the stream `name` of the edge file at
// `path`, by chunk: those the cache holds decoded or packed, the others
// decoded (the stream read up to the last of them, stopping there), and
// offered to the cache. Only the chunks of wanted rows are kept decoded,
// so a read far into a stream does not flush the cache with the rows it
// passed; those are kept packed, where the cache has room for a good share
// of the stream. A read of many rows (an edge scan) decodes the stream
// itself and keeps nothing.
StorageResult<std::optional<PropertyTexts>> cached_stream_rows(const SstCache& cache, const std::string& path,
                                                               const EdgeSstReader& reader, const std::string& name,
                                                               std::span<const uint64_t> wanted, StreamFeed* feed) {
  // Without rows the stream is opened as before, and a damaged one fails.
  if (wanted.empty() || reader.wants_many_rows(wanted.size()) || !reader.has_property_stream(name)) {
    return reader.property_texts(name, wanted, feed);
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
    if (chunks[i]) continue;
    if (std::shared_ptr<const std::string> packed = cache.get_edge_packed_chunk(path, name, numbers[i])) {
      const uint64_t first = numbers[i] * kRows;
      ZORBEL_ASSIGN_OR_RETURN(PropertyRowChunk unpacked,
                              unpack_row_chunk(*packed, first, std::min(kRows, reader.edge_count() - first)));
      chunks[i] = std::make_shared<const PropertyRowChunk>(std::move(unpacked));
      cache.insert_edge_row_chunk(path, name, numbers[i], chunks[i]);
      continue;
    }
    missing.push_back(numbers[i]);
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
    std::optional<ChunkPacker> packer;
    if (reader.property_stream_stored_size(name) / kPackedShare <= cache.room_bytes()) {
      packer.emplace(
          kRows, reader.edge_count(),
          [cache, path, name](uint64_t chunk, std::string packed) {
            cache.insert_edge_packed_chunk(path, name, chunk, std::make_shared<const std::string>(std::move(packed)));
          },
          [&](uint64_t chunk) { return cache.get_edge_packed_chunk(path, name, chunk) == nullptr; });
    }
    ZORBEL_ASSIGN_OR_RETURN(std::optional<std::vector<PropertyRowChunk>> decoded,
                            reader.property_chunks(name, kRows, missing, &cursor, packer ? &*packer : nullptr));
    // A cursor holds its decoder's window, often far more than the chunks
    // it saves decoding: it is kept only where it takes a small share of
    // the room, so that it does not push out the chunks themselves.
    if (cursor && cursor->weight() * kCursorShare <= cache.room_bytes()) {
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

// The rows `wanted` (ascending) of the stream `name` stored as frames: the
// frames that hold them, each decoded alone (or found in the cache, keyed
// by its number) and offered to the cache.
StorageResult<std::optional<PropertyTexts>> framed_stream_rows(const SstCache* cache, const std::string& path,
                                                               const EdgeSstReader& reader, const std::string& name,
                                                               std::span<const uint64_t> wanted) {
  const edges::StreamFrames* frames = reader.stream_frames(name);
  if (!frames) return std::optional<PropertyTexts>();
  std::vector<std::shared_ptr<const PropertyRowChunk>> chunks;
  for (uint64_t row : wanted) {
    if (row >= frames->rows.back()) break;
    const size_t frame = frames->frame_of(row);
    if (!chunks.empty() && chunks.back()->first == frames->rows[frame]) continue;
    std::shared_ptr<const PropertyRowChunk> chunk = cache ? cache->get_edge_row_chunk(path, name, frame) : nullptr;
    if (!chunk) {
      ZORBEL_ASSIGN_OR_RETURN(PropertyRowChunk decoded, reader.property_frame(name, frame));
      chunk = std::make_shared<const PropertyRowChunk>(std::move(decoded));
      if (cache) cache->insert_edge_row_chunk(path, name, frame, chunk);
    }
    chunks.push_back(std::move(chunk));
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
template StorageResult<std::optional<PropertyValue>> decode_edge_stream_value(const std::string&,
                                                                              const TextCursor&, uint64_t);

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
  NodeEdgeRecords records;
  ZORBEL_TRY(node_edge_records(*this, edge_type, node, direction, records));
  const bool out = direction == EdgeDirection::Out;
  std::vector<EdgeView> edges;
  for (size_t i : newest_of(records.records)) {
    const EdgeRecord& r = records.records[i];
    if (!r.live) continue;
    PropertyMap properties;
    for (uint32_t m = r.first; m < r.end; ++m) {
      auto& [name, value] = records.members[m];
      properties.emplace_hint(properties.end(), std::string(name), std::move(value));
    }
    edges.push_back(EdgeView{edge_type, out ? node : r.partner, out ? r.partner : node, std::move(properties), r.lsn});
  }
  return edges;
}

StorageStatus node_edge_lists(const Snapshot& snapshot, const std::string& edge_type, const NodeId& node,
                              EdgeDirection direction, std::vector<NodeId>& partners, EdgePropertySink& sink,
                              std::vector<uint64_t>& property_bytes) {
  profile::ProfileSpan span("Snapshot::edge_lookup_via_sst");
  NodeEdgeRecords records;
  ZORBEL_TRY(node_edge_records(snapshot, edge_type, node, direction, records));
  for (size_t i : newest_of(records.records)) {
    const EdgeRecord& r = records.records[i];
    if (!r.live) continue;
    partners.push_back(r.partner);
    sink.next_edge();
    uint64_t bytes = 0;
    for (uint32_t m = r.first; m < r.end; ++m) {
      auto& [name, value] = records.members[m];
      bytes += property_entry_bytes(name, value);
      if (sink.reads(name)) sink.put(name, std::move(value));
    }
    property_bytes.push_back(bytes);
  }
  return Ok();
}

StorageResult<std::vector<EdgeView>> Snapshot::edge_lookup_via_csr(const std::string& edge_type,
                                                                   const NodeId& node,
                                                                   EdgeDirection direction) const {
  profile::ProfileSpan span("Snapshot::edge_lookup_via_csr");
  // The image when it is built already (or the type is small enough to
  // build it for one node); else the files that may hold the node, read
  // for its partners only.
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> image,
                          adjacency_cache->get_for_nodes(*this, edge_type, direction, 1));
  // The memtable's records, then the files', merged by partner as a map
  // merges them (newest first, the first of equal lsns).
  std::vector<EdgeCandidate> candidates;
  ZORBEL_TRY(memtable_candidates(*this, edge_type, node, direction, candidates));
  const bool out = direction == EdgeDirection::Out;
  const auto add = [&](const NodeId& partner, uint64_t lsn, bool tombstone) {
    std::optional<EdgeView> view;
    if (!tombstone) view = EdgeView{edge_type, out ? node : partner, out ? partner : node, {}, lsn};
    candidates.push_back({partner, lsn, std::move(view)});
  };
  ZORBEL_TRY(for_each_stored_partner(image.get(), edge_type, node, direction, add));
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
    std::span<const uint64_t> wanted, std::span<const std::pair<std::string, StreamFeed*>> feeds) const {
  const std::vector<std::string> names = edge_property_names(edge_type);
  const std::string overflow_name = "__overflow_json";
  // A few rows of streams stored as frames are read frame by frame.
  bool framed = !reader.wants_many_rows(wanted.size());
  for (size_t i = 0; framed && i <= names.size(); ++i) {
    const std::string& name = i == 0 ? overflow_name : names[i - 1];
    framed = !reader.has_property_stream(name) || reader.stream_frames(name) != nullptr;
  }
  if (framed) {
    profile::ProfileSpan span("Snapshot::fetch_edge_streams.frames");
    const SstCache* cache = sst_cache ? &*sst_cache : nullptr;
    auto streams = std::make_shared<EdgeStreams>();
    ZORBEL_ASSIGN_OR_RETURN(streams->overflow, framed_stream_rows(cache, path.text(), reader, overflow_name, wanted));
    for (const std::string& name : names) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyTexts> stream,
                              framed_stream_rows(cache, path.text(), reader, name, wanted));
      if (stream) streams->streams.emplace_back(name, std::move(*stream));
    }
    return std::shared_ptr<const EdgeStreams>(std::move(streams));
  }
  if (sst_cache) {
    uint64_t decoded = reader.property_stream_size("__overflow_json");
    for (const std::string& name : names) decoded += reader.property_stream_size(name);
    // Streams the cache keeps are decoded whole once.
    if (decoded <= sst_cache->room_bytes() / kWholeShare) return fetch_edge_streams(path, edge_type, reader);
    if (auto cached = sst_cache->get_edge_streams(path.text())) return cached;
  }
  profile::ProfileSpan span("Snapshot::fetch_edge_streams.rows");
  const auto rows_of = [&](const std::string& name) -> StorageResult<std::optional<PropertyTexts>> {
    StreamFeed* feed = nullptr;
    for (const auto& [fed, to] : feeds) {
      if (fed == name) feed = to;
    }
    if (!sst_cache) return reader.property_texts(name, wanted, feed);
    return cached_stream_rows(*sst_cache, path.text(), reader, name, wanted, feed);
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
