// Edges of many nodes: the memtable's per node, each edge file's in one pass
// over its edges when it holds many of the nodes (else by a lookup per
// node), merged by (node, partner) with the newest-wins rule; properties are
// decoded for the winning records only.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/compact_json.h"
#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "storage/read/read_memtable.h"
#include "storage/read/source_edges.h"

namespace zorbel {
namespace {

// One record of a (node, partner) pair from one source of the merge.
struct Candidate {
  uint32_t source = 0;  // index into the nodes asked for
  NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
  int32_t file = -1;   // index into the files read; -1: the memtable
  uint64_t index = 0;  // edge index in the file, or the memtable view's
};

// Candidates in pair order, newest first; the earlier one first on equal
// lsns (the merge keeps the first of equal lsns).
bool before(const Candidate& a, const Candidate& b) {
  if (a.source != b.source) return a.source < b.source;
  if (a.partner != b.partner) return a.partner < b.partner;
  return a.lsn > b.lsn;
}

// From this share of a file's keys on, the file is read whole.
constexpr std::size_t kWholeFileRatio = 8;

struct FileRead {
  SstDescriptor descriptor;
  std::shared_ptr<const EdgeSstReader> reader;
};

}  // namespace

StorageResult<SourceEdgeLists> edges_of_sources(const Snapshot& snapshot, const std::string& edge_type,
                                                std::span<const NodeId> sources, EdgeDirection direction,
                                                const EdgePropertyReads& reads) {
  profile::ProfileSpan span("edges_of_sources");
  const bool out = direction == EdgeDirection::Out;
  std::vector<Candidate> candidates;
  std::vector<EdgeView> memtable_views;
  for (uint32_t k = 0; k < sources.size(); ++k) {
    ZORBEL_TRY(read_detail::for_each_edge_of_node(
        snapshot.memtable, snapshot.memtable_in_edges.get(), edge_type, sources[k], direction,
        [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
          Candidate c{k, out ? key.dst : key.src, value.lsn, value.is_tombstone(), -1, 0};
          if (!c.tombstone && reads.any) {
            ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, read_detail::edge_candidate(key, value));
            c.index = memtable_views.size();
            memtable_views.push_back(std::move(*view));
          }
          candidates.push_back(c);
          return Ok();
        }));
  }

  std::vector<FileRead> files;
  const SstKind kind = out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  // The files in the order a lookup of one node merges them.
  const std::span<const size_t> positions = snapshot.sst_index().lookup(kind, edge_type);
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const SstDescriptor& d = snapshot.ssts()[*it];
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_point_reader(d));
    const bool whole = sources.size() * kWholeFileRatio >= reader->key_count();
    if (whole && reader->ranged()) {
      ZORBEL_ASSIGN_OR_RETURN(reader, snapshot.fetch_edge_reader(d));
    }
    const int32_t file = static_cast<int32_t>(files.size());
    files.push_back(FileRead{d, reader});
    if (whole) {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader->decode_edges());
      candidates.reserve(candidates.size() + entries.size());
      std::size_t k = 0;  // the first source not below the entry's key
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const EdgeEntry& e = entries[i];
        const NodeId key(e.key);
        if (k > 0 && key < sources[k - 1]) {
          // Keys out of order: search from the start.
          k = static_cast<std::size_t>(std::lower_bound(sources.begin(), sources.end(), key) - sources.begin());
        }
        while (k < sources.size() && sources[k] < key) ++k;
        if (k == sources.size() || sources[k] != key) continue;
        candidates.push_back(Candidate{static_cast<uint32_t>(k), NodeId(e.partner), e.lsn, e.tombstone, file, i});
      }
      continue;
    }
    for (uint32_t k = 0; k < sources.size(); ++k) {
      ZORBEL_ASSIGN_OR_RETURN(bool maybe, snapshot.bloom_may_contain(d, sources[k]));
      if (!maybe) continue;
      ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgePartners> partners, reader->partners(sources[k].bytes()));
      if (!partners) continue;
      for (size_t i = 0; i < partners->partners.size(); ++i) {
        candidates.push_back(Candidate{k, NodeId(partners->partners[i]), partners->lsns[i],
                                       static_cast<bool>(partners->tombstones[i]), file,
                                       partners->first_edge_index + i});
      }
    }
  }

  if (!std::is_sorted(candidates.begin(), candidates.end(), before)) {
    std::stable_sort(candidates.begin(), candidates.end(), before);
  }

  // The rows each file's streams are read for: the winning live records.
  std::vector<std::vector<uint64_t>> wanted(files.size());
  if (reads.any) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (i > 0 && candidates[i - 1].source == c.source && candidates[i - 1].partner == c.partner) continue;
      if (!c.tombstone && c.file >= 0) wanted[c.file].push_back(c.index);
    }
    for (auto& rows : wanted) {
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    }
  }
  // The streams of each file whose properties are read, just the names
  // read when not all are.
  std::vector<std::shared_ptr<const EdgeStreams>> streams(files.size());
  std::vector<std::optional<std::vector<std::pair<std::string, PropertyTexts>>>> named(files.size());
  const auto fetch_streams = [&](std::size_t f) -> StorageStatus {
    const FileRead& file = files[f];
    ZORBEL_ASSIGN_OR_RETURN(streams[f], snapshot.fetch_edge_streams(snapshot.object_path(file.descriptor.path),
                                                                    edge_type, *file.reader, wanted[f]));
    if (!reads.all) {
      named[f].emplace();
      for (const auto& [name, stream] : streams[f]->streams) {
        if (std::binary_search(reads.names.begin(), reads.names.end(), name)) named[f]->emplace_back(name, stream);
      }
    }
    return Ok();
  };

  SourceEdgeLists lists;
  lists.partners.reserve(candidates.size());
  lists.begin.assign(sources.size() + 1, 0);
  std::vector<uint32_t> live;  // with properties read: the candidates kept, in order
  std::vector<uint8_t> file_used(files.size(), 0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (i > 0 && candidates[i - 1].source == c.source && candidates[i - 1].partner == c.partner) continue;
    if (c.tombstone) continue;
    ++lists.begin[c.source + 1];
    lists.partners.push_back(c.partner);
    if (!reads.any) continue;
    live.push_back(static_cast<uint32_t>(i));
    if (c.file >= 0) file_used[c.file] = 1;
  }
  for (std::size_t k = 0; k < sources.size(); ++k) lists.begin[k + 1] += lists.begin[k];
  if (!reads.any) return lists;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (file_used[f] != 0) ZORBEL_TRY(fetch_streams(f));
  }

  // The properties are decoded in pieces of edges, on a few threads; each
  // piece stops at its first failure, and the first piece's failure is the
  // first edge's.
  const std::set<std::string, std::less<>> keep(reads.names.begin(), reads.names.end());
  struct Piece {
    std::size_t begin = 0, end = 0;
    SourceEdgeLists properties;
    std::optional<StorageError> error;
  };
  constexpr std::size_t kPieceEdges = 32768;
  std::vector<Piece> pieces((live.size() + kPieceEdges - 1) / kPieceEdges);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    pieces[p].begin = p * kPieceEdges;
    pieces[p].end = std::min(live.size(), pieces[p].begin + kPieceEdges);
  }
  const auto decode_piece = [&](Piece& piece) -> StorageStatus {
    EdgePropertySink sink(reads);
    // The member names of the overflow object read last, by place: most
    // rows of a file name the same members in the same order.
    std::string_view hints[kCompactEntries] = {};
    CompactEntry entries[kCompactEntries];
    for (std::size_t j = piece.begin; j < piece.end; ++j) {
      const Candidate& c = candidates[live[j]];
      sink.next_edge();
      if (c.file < 0) {
        for (auto& [name, value] : memtable_views[c.index].properties) sink.put(name, std::move(value));
        continue;
      }
      // The overflow object's members, then the declared streams', each
      // replacing a value of the same name.
      const EdgeStreams& s = *streams[c.file];
      const std::optional<std::string_view> overflow =
          s.overflow && c.index < s.overflow->size() ? (*s.overflow)[c.index] : std::nullopt;
      std::size_t count = 0;
      if (overflow) {
        if (read_compact_object(*overflow, entries, count, hints)) {
          for (std::size_t k = 0; k < count; ++k) {
            if (!entries[k].hinted) hints[k] = compact_hint(entries[k].key);
            if (sink.reads(entries[k].key)) sink.put(entries[k].key, entries[k].value());
          }
        } else {
          // Anything but a compact object goes through the full reader,
          // which gives its value or its error.
          ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(*overflow, {}, c.index,
                                                                            reads.all ? nullptr : &keep));
          for (auto& [name, value] : props) sink.put(name, std::move(value));
        }
      }
      for (const auto& [name, stream] : reads.all ? s.streams : *named[c.file]) {
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_edge_stream_value(name, stream, c.index));
        if (value) sink.put(name, std::move(*value));
      }
    }
    sink.finish(piece.properties);
    return Ok();
  };
  for_each_chunk(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      StorageStatus status = decode_piece(pieces[p]);
      if (!status.ok()) {
        pieces[p].error = std::move(status).error();
        return;
      }
    }
  });
  for (const Piece& piece : pieces) {
    if (piece.error) return Err(*piece.error);
  }
  // The pieces' cells by name, at the rows of the whole list: each name's
  // list sized once, then each piece's cells moved into its part.
  lists.property_bytes.reserve(live.size());
  for (Piece& piece : pieces) {
    lists.property_bytes.insert(lists.property_bytes.end(), piece.properties.property_bytes.begin(),
                                piece.properties.property_bytes.end());
  }
  // Per piece, per name of the whole list: its list in the piece and where
  // its cells go.
  struct Part {
    EdgePropertyCells* from = nullptr;
    std::size_t at = 0;
  };
  std::vector<std::vector<Part>> parts(pieces.size());
  std::vector<std::size_t> total;  // per name: its cells
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (EdgePropertyCells& from : pieces[p].properties.properties) {
      auto into = std::find_if(lists.properties.begin(), lists.properties.end(),
                               [&](const EdgePropertyCells& l) { return l.name == from.name; });
      if (into == lists.properties.end()) {
        lists.properties.push_back(EdgePropertyCells{from.name, {}});
        into = lists.properties.end() - 1;
        total.push_back(0);
      }
      const std::size_t name = static_cast<std::size_t>(into - lists.properties.begin());
      if (parts[p].size() <= name) parts[p].resize(name + 1);
      parts[p][name] = Part{&from, total[name]};
      total[name] += from.cells.size();
    }
  }
  for (std::size_t name = 0; name < total.size(); ++name) lists.properties[name].cells.resize(total[name]);
  for_each_chunk(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      for (std::size_t name = 0; name < parts[p].size(); ++name) {
        const Part& part = parts[p][name];
        if (part.from == nullptr) continue;
        auto* out = lists.properties[name].cells.data() + part.at;
        for (auto& [edge, value] : part.from->cells) *out++ = {pieces[p].begin + edge, std::move(value)};
      }
    }
  });
  return lists;
}

}  // namespace zorbel
