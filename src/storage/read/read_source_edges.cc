// Edges of many nodes: the memtable's per node, each edge file's in one pass
// over its edges when it holds many of the nodes (else by a lookup per
// node), merged by (node, partner) with the newest-wins rule; properties are
// decoded for the winning records only.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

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
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_reader(d));
    const int32_t file = static_cast<int32_t>(files.size());
    files.push_back(FileRead{d, reader});
    if (sources.size() * kWholeFileRatio >= reader->key_count()) {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, reader->decode_edges());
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

  // The streams of each file whose properties are read, just the names
  // read when not all are.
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
  std::vector<std::shared_ptr<const EdgeStreams>> streams(files.size());
  std::vector<std::optional<std::vector<std::pair<std::string, PropertyTexts>>>> named(files.size());
  const auto file_streams = [&](int32_t f) -> StorageResult<const EdgeStreams*> {
    if (!streams[f]) {
      const FileRead& file = files[f];
      ZORBEL_ASSIGN_OR_RETURN(streams[f], snapshot.fetch_edge_streams(snapshot.object_path(file.descriptor.path),
                                                                      edge_type, *file.reader, wanted[f]));
      if (!reads.all) {
        named[f].emplace();
        for (const auto& [name, stream] : streams[f]->streams) {
          if (std::binary_search(reads.names.begin(), reads.names.end(), name)) named[f]->emplace_back(name, stream);
        }
      }
    }
    return streams[f].get();
  };
  const auto keep_named = [&](PropertyMap map) {
    if (reads.all) return map;
    PropertyMap kept;
    for (const std::string& name : reads.names) {
      auto it = map.find(name);
      if (it != map.end()) kept.emplace(name, std::move(it->second));
    }
    return kept;
  };

  const std::set<std::string, std::less<>> keep(reads.names.begin(), reads.names.end());
  SourceEdgeLists lists;
  if (reads.any) lists.properties.reserve(candidates.size());
  lists.partners.reserve(candidates.size());
  lists.begin.assign(sources.size() + 1, 0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (i > 0 && candidates[i - 1].source == c.source && candidates[i - 1].partner == c.partner) continue;
    if (c.tombstone) continue;
    ++lists.begin[c.source + 1];
    lists.partners.push_back(c.partner);
    if (!reads.any) continue;
    if (c.file < 0) {
      lists.properties.push_back(keep_named(std::move(memtable_views[c.index].properties)));
      continue;
    }
    ZORBEL_ASSIGN_OR_RETURN(const EdgeStreams* s, file_streams(c.file));
    const std::optional<std::string_view> overflow =
        s->overflow && c.index < s->overflow->size() ? (*s->overflow)[c.index] : std::nullopt;
    // The named streams and the overflow's kept members hold just the
    // names read.
    ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(overflow, reads.all ? s->streams : *named[c.file],
                                                                      c.index, reads.all ? nullptr : &keep));
    lists.properties.push_back(std::move(props));
  }
  for (std::size_t k = 0; k < sources.size(); ++k) lists.begin[k + 1] += lists.begin[k];
  return lists;
}

}  // namespace zorbel
