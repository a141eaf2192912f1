// Edges of many nodes: the memtable's per node, each edge file's in one pass
// over its edges when it holds many of the nodes (else by a lookup per
// node), merged by (node, partner) with the newest-wins rule; properties are
// decoded for the winning records only.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/compact_json.h"
#include "core/parallel_chunks.h"
#include "core/property_bytes.h"
#include "core/profile.h"
#include "storage/read/adjacency.h"
#include "storage/read/edge_columns.h"
#include "storage/read/edge_file_columns.h"
#include "storage/read/read_memtable.h"
#include "storage/read/source_edges.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/stream_feed.h"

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

// Calls f(k, key, value) for each memtable entry of an edge of `edge_type`
// leaving (Out) or reaching (In) sources[k], source by source; one seek
// tells when the memtable holds no edge of the type at all.
template <typename F>
StorageStatus for_each_memtable_edge(const Snapshot& snapshot, const std::string& edge_type,
                                     std::span<const NodeId> sources, EdgeDirection direction, F&& f) {
  auto first = snapshot.memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId()));
  if (!first.valid() || !first.key().is_edge() || first.key().as_edge().edge_type != edge_type) return Ok();
  for (uint32_t k = 0; k < sources.size(); ++k) {
    ZORBEL_TRY(read_detail::for_each_edge_of_node(
        snapshot.memtable, snapshot.memtable_in_edges.get(), edge_type, sources[k], direction,
        [&](const EdgeKey& key, const MemValue& value) -> StorageStatus { return f(k, key, value); }));
  }
  return Ok();
}

// From one in kImageShare of a file's keys on, the file is read whole. A
// file read by ranges fetches several ranges for each key it looks up, so it
// is read whole from a smaller share.
constexpr std::size_t kRangedWholeFileRatio = 64;

bool read_whole(std::size_t sources, const EdgeSstReader& reader) {
  return sources * (reader.ranged() ? kRangedWholeFileRatio : kImageShare) >= reader.key_count();
}

struct FileRead {
  SstDescriptor descriptor;
  std::shared_ptr<const EdgeSstReader> reader;
};

// Per source: the image's slice of its key ([first, last) of the partners,
// empty when the image lacks it), found by walking the keys and sources
// together; returns the slices' total size.
std::size_t image_slices(const CsrAdjacency& image, std::span<const NodeId> sources, std::vector<uint32_t>& first,
                         std::vector<uint32_t>& last) {
  first.assign(sources.size(), 0);
  last.assign(sources.size(), 0);
  std::size_t total = 0;
  auto key = image.keys.begin();
  // Sources that are most of the keys find theirs a step or two on; others
  // search the rest.
  constexpr int kSteps = 4;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    for (int step = 0; step < kSteps && key != image.keys.end() && *key < sources[k]; ++step) ++key;
    if (key != image.keys.end() && *key < sources[k]) key = std::lower_bound(key, image.keys.end(), sources[k]);
    if (key == image.keys.end()) break;
    if (*key != sources[k]) continue;
    const auto at = static_cast<std::size_t>(key - image.keys.begin());
    first[k] = image.offsets[at];
    last[k] = image.offsets[at + 1];
    total += last[k] - first[k];
  }
  return total;
}

// A list of edge rows in a buffer that is not cleared before it is filled.
struct RowList {
  std::unique_ptr<uint64_t[]> rows;
  std::size_t size = 0;

  std::span<const uint64_t> span() const { return {rows.get(), size}; }
};

// The image's slots of the live edges of `sources`, in source order: the
// edges that edges_from_image lays out, in order, when the memtable holds
// no record of them. Without a tombstone in the image they are the
// sources' slices, laid out on a few threads.
RowList live_image_rows(const CsrAdjacency& image, std::span<const NodeId> sources) {
  std::vector<uint32_t> first, last;
  RowList out;
  const std::size_t total = image_slices(image, sources, first, last);
  out.rows = std::make_unique_for_overwrite<uint64_t[]>(std::max<std::size_t>(total, 1));
  if (image.any_tombstone) {
    for (std::size_t k = 0; k < sources.size(); ++k) {
      for (uint32_t i = first[k]; i < last[k]; ++i) {
        if (image.tombstones[i] == 0) out.rows[out.size++] = i;
      }
    }
    return out;
  }
  std::vector<std::size_t> at(sources.size() + 1, 0);  // where each source's slots go
  for (std::size_t k = 0; k < sources.size(); ++k) at[k + 1] = at[k] + (last[k] - first[k]);
  constexpr std::size_t kSourcesPerChunk = 4096;
  for_each_chunk(sources.size(), kSourcesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      uint64_t* into = out.rows.get() + at[k];
      for (uint32_t i = first[k]; i < last[k]; ++i) *into++ = i;
    }
  });
  out.size = total;
  return out;
}

// The column of each property read, in the order of the names read.
using FileColumns = FileEdgeColumns;

// The columns of the names `reads` reads over the edges of `file`, for a
// read of `rows` of its rows: those the snapshot or the cache holds, else,
// when the query's reads of the file come to many rows (file_rows_many),
// decoded from the file's streams and offered to the cache. Nothing where a
// read of every property, no cache, a file that does not decode (its edges
// are then decoded one by one, which reports the failures of those read) or
// no decoding leaves it to the edges' texts.
StorageResult<std::optional<FileColumns>> file_columns(const Snapshot& snapshot, const FileRead& file,
                                                       const std::string& edge_type, const EdgePropertyReads& reads,
                                                       std::size_t rows) {
  if (!reads.any || reads.all || reads.names.empty() || !snapshot.sst_cache) return std::optional<FileColumns>();
  const bool decode = file_rows_many(snapshot, file.descriptor, *file.reader, rows);
  return file_edge_columns(snapshot, file.descriptor, *file.reader, edge_type, reads.names, decode);
}

// The cells of the edges [begin, end) (edge_at(j) their file and row),
// numbered from 0, packed as EdgePropertySink packs them, when every edge
// comes from a file with columns and each name holds numbers of one kind
// on all of them; false (nothing set) otherwise.
template <typename EdgeAt>
bool packed_piece(std::size_t begin, std::size_t end, const EdgeAt& edge_at,
                  const std::vector<std::optional<FileColumns>>& columns, std::span<const std::string> names,
                  SourceEdgeLists& out) {
  std::vector<EdgeColumn::Tag> kinds(names.size(), EdgeColumn::Tag::Absent);
  for (std::size_t j = begin; j < end; ++j) {
    const auto [file, index] = edge_at(j);
    if (file < 0 || !columns[file]) return false;
    for (std::size_t n = 0; n < names.size(); ++n) {
      const EdgeColumn::Tag tag = (*columns[file])[n]->tags[index];
      if (tag != EdgeColumn::Tag::Int && tag != EdgeColumn::Tag::Float) return false;
      if (j == begin) kinds[n] = tag;
      if (tag != kinds[n]) return false;
    }
  }
  if (begin == end) return false;
  const std::size_t edges = end - begin;
  uint64_t bytes = 0;
  out.properties.clear();
  for (std::size_t n = 0; n < names.size(); ++n) {
    EdgePropertyCells& cells = out.properties.emplace_back(EdgePropertyCells{names[n], {}});
    const bool floats = kinds[n] == EdgeColumn::Tag::Float;
    std::vector<uint64_t> bits(edges);
    for (std::size_t j = begin; j < end; ++j) {
      const auto [file, index] = edge_at(j);
      bits[j - begin] = (*columns[file])[n]->bits[index];
    }
    if (floats) {
      cells.floats.resize(edges);
      std::memcpy(cells.floats.data(), bits.data(), edges * sizeof(double));
    } else {
      cells.ints.resize(edges);
      std::memcpy(cells.ints.data(), bits.data(), edges * sizeof(int64_t));
    }
    bytes += property_entry_bytes(names[n], floats ? PropertyValue::f64(0) : PropertyValue::i64(0));
  }
  out.property_bytes.assign(edges, bytes);
  return true;
}

// Joins a thread on every way out of a scope.
struct JoinedThread {
  std::optional<std::thread> thread;
  JoinedThread() = default;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { join(); }
  void join() {
    if (thread && thread->joinable()) thread->join();
  }
};

// The texts of one file that a piece of edges reads: the overflow stream
// and the declared streams read, in the order of the file's streams.
struct FileTexts {
  std::optional<TextCursor> overflow;
  std::vector<std::pair<std::string, TextCursor>> declared;
};

// The edges of each source without properties, from the snapshot's cached
// and numbered adjacency image of the edge files, merged with the
// memtable's: the newest record of each (source, partner) wins, the
// memtable's on equal lsns, as a lookup through the image merges them.
// Without `with_ids`, the partners' ids are left out; the image is kept
// for telling them either way. Where the sources' edges are the image's as
// they are, one run of its slots, their numbers are that slice of the
// image's.
StorageResult<SourceEdgeLists> edges_from_image(const Snapshot& snapshot,
                                                const std::shared_ptr<const CsrAdjacency>& shared,
                                                const std::string& edge_type, std::span<const NodeId> sources,
                                                EdgeDirection direction, bool with_ids) {
  profile::ProfileSpan span("edges_of_sources::image");
  const CsrAdjacency& image = *shared;
  const bool out = direction == EdgeDirection::Out;
  std::vector<Candidate> memtable;
  const auto candidate = [&](uint32_t k, const EdgeKey& key, const MemValue& value) -> StorageStatus {
    memtable.push_back(Candidate{k, out ? key.dst : key.src, value.lsn, value.is_tombstone(), -1, 0});
    return Ok();
  };
  ZORBEL_TRY(for_each_memtable_edge(snapshot, edge_type, sources, direction, candidate));
  if (!std::is_sorted(memtable.begin(), memtable.end(), before)) {
    std::stable_sort(memtable.begin(), memtable.end(), before);
  }
  // The partners' numbers: the image's, and after them the memtable's
  // partners that the image does not hold, in id order.
  const auto position = [](const std::vector<NodeId>& ids, const NodeId& id) -> std::optional<uint32_t> {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<uint32_t>(it - ids.begin());
  };
  const auto held = static_cast<uint32_t>(image.keys.size() + image.other_nodes.size());
  std::vector<NodeId> extra;
  for (const Candidate& c : memtable) {
    if (!position(image.keys, c.partner) && !position(image.other_nodes, c.partner)) extra.push_back(c.partner);
  }
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  const auto number_of = [&](const NodeId& id) {
    if (std::optional<uint32_t> at = position(image.keys, id)) return *at;
    if (std::optional<uint32_t> at = position(image.other_nodes, id)) return static_cast<uint32_t>(image.keys.size()) + *at;
    return held + *position(extra, id);
  };
  std::vector<uint32_t> first, last;
  const std::size_t total = image_slices(image, sources, first, last);
  SourceEdgeLists lists;
  lists.begin.assign(sources.size() + 1, 0);
  lists.numbers = held + static_cast<uint32_t>(extra.size());
  if (memtable.empty() && !image.any_tombstone) {
    // The sources' slices of the image, when they follow one another, are
    // their edges as they are.
    std::optional<uint32_t> start;
    uint32_t next = 0;
    bool run = true;
    for (std::size_t k = 0; run && k < sources.size(); ++k) {
      if (first[k] == last[k]) continue;
      if (!start) start = next = first[k];
      run = first[k] == next;
      next = last[k];
    }
    if (run) {
      for (std::size_t k = 0; k < sources.size(); ++k) lists.begin[k + 1] = lists.begin[k] + (last[k] - first[k]);
      const std::span<const uint32_t> numbers(image.partner_numbers);
      lists.partner_numbers = PartnerNumbers(shared, numbers.subspan(start.value_or(0), total));
      if (with_ids && total == image.partners.size()) {
        // Every edge of the image: its own list.
        lists.partners = PartnerIdList(std::shared_ptr<const std::vector<NodeId>>(shared, &image.partners));
      } else if (with_ids) {
        const auto from = image.partners.begin() + start.value_or(0);
        lists.partners = std::vector<NodeId>(from, from + static_cast<std::ptrdiff_t>(total));
      }
      lists.number_ids = PartnerIds{shared, std::move(extra)};
      return lists;
    }
  }
  std::vector<NodeId> partners;
  std::vector<uint32_t> partner_numbers;
  if (with_ids) partners.reserve(total + memtable.size());
  partner_numbers.reserve(total + memtable.size());
  const auto from_image = [&](uint32_t i) {
    if (with_ids) partners.push_back(image.partners[i]);
    partner_numbers.push_back(image.partner_numbers[i]);
  };
  const auto from_memtable = [&](const NodeId& partner) {
    if (with_ids) partners.push_back(partner);
    partner_numbers.push_back(number_of(partner));
  };
  std::size_t m = 0;  // the next memtable candidate
  for (uint32_t k = 0; k < sources.size(); ++k) {
    const std::size_t before_source = partner_numbers.size();
    uint32_t i = first[k];
    const uint32_t end = last[k];
    if ((m == memtable.size() || memtable[m].source != k) && !image.any_tombstone) {
      // No memtable record of this source and no tombstone: its image edges
      // as they are.
      if (with_ids) partners.insert(partners.end(), image.partners.begin() + i, image.partners.begin() + end);
      partner_numbers.insert(partner_numbers.end(), image.partner_numbers.begin() + i,
                             image.partner_numbers.begin() + end);
    } else if (m == memtable.size() || memtable[m].source != k) {
      // No memtable record of this source: its live image edges.
      for (; i < end; ++i) {
        if (image.tombstones[i] == 0) from_image(i);
      }
    } else {
      while (i < end || (m < memtable.size() && memtable[m].source == k)) {
        const bool mem_left = m < memtable.size() && memtable[m].source == k;
        if (mem_left && (i == end || memtable[m].partner < image.partners[i])) {
          // The newest memtable record of this partner, the others skipped.
          if (!memtable[m].tombstone) from_memtable(memtable[m].partner);
          const NodeId partner = memtable[m].partner;
          while (m < memtable.size() && memtable[m].source == k && memtable[m].partner == partner) ++m;
          continue;
        }
        if (!mem_left || image.partners[i] < memtable[m].partner) {
          if (image.tombstones[i] == 0) from_image(i);
          ++i;
          continue;
        }
        // The same partner in both: the newer wins, the memtable's on a tie.
        const NodeId partner = memtable[m].partner;
        const bool tombstone = memtable[m].lsn >= image.lsns[i] ? memtable[m].tombstone : image.tombstones[i] != 0;
        if (!tombstone) from_memtable(partner);
        while (m < memtable.size() && memtable[m].source == k && memtable[m].partner == partner) ++m;
        ++i;
      }
    }
    lists.begin[k + 1] = static_cast<uint32_t>(lists.begin[k] + (partner_numbers.size() - before_source));
  }
  lists.partners = std::move(partners);
  lists.partner_numbers = std::move(partner_numbers);
  lists.number_ids = PartnerIds{shared, std::move(extra)};
  return lists;
}

}  // namespace

std::shared_ptr<const std::vector<NodeId>> PartnerIdList::share() && {
  if (shared_) return std::move(shared_);
  return std::make_shared<const std::vector<NodeId>>(std::move(held_));
}

std::array<std::span<const NodeId>, 3> PartnerIds::runs() const {
  return {std::span<const NodeId>(image->keys), std::span<const NodeId>(image->other_nodes),
          std::span<const NodeId>(extra)};
}

NodeId PartnerIds::operator()(uint32_t number) const {
  if (number < image->keys.size()) return image->keys[number];
  number -= static_cast<uint32_t>(image->keys.size());
  if (number < image->other_nodes.size()) return image->other_nodes[number];
  return extra[number - image->other_nodes.size()];
}

StorageResult<SourceEdgeLists> edges_of_sources(const Snapshot& snapshot, const std::string& edge_type,
                                                std::span<const NodeId> sources, EdgeDirection direction,
                                                const EdgePropertyReads& reads, bool partner_ids) {
  profile::ProfileSpan span("edges_of_sources");
  const bool out = direction == EdgeDirection::Out;
  const SstKind kind = out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  // The files in the order a lookup of one node merges them.
  const std::span<const size_t> positions = snapshot.sst_index().lookup(kind, edge_type);
  if (!reads.any && adjacency_enabled() && snapshot.adjacency_cache) {
    // Through the image when it is cached, or when the sources are a share
    // of the files' keys that makes it worth building.
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> image,
                            snapshot.adjacency_cache->get_for_nodes(snapshot, edge_type, direction, sources.size(),
                                                                    true));
    if (image) return edges_from_image(snapshot, image, edge_type, sources, direction, partner_ids);
  }
  std::vector<Candidate> candidates;
  std::vector<EdgeView> memtable_views;
  const auto candidate = [&](uint32_t k, const EdgeKey& key, const MemValue& value) -> StorageStatus {
    Candidate c{k, out ? key.dst : key.src, value.lsn, value.is_tombstone(), -1, 0};
    if (!c.tombstone && reads.any) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, read_detail::edge_candidate(key, value));
      c.index = memtable_views.size();
      memtable_views.push_back(std::move(*view));
    }
    candidates.push_back(c);
    return Ok();
  };
  ZORBEL_TRY(for_each_memtable_edge(snapshot, edge_type, sources, direction, candidate));

  std::vector<FileRead> files;
  // Per file read, when its properties come from its cached columns: the
  // column of each name read.
  std::vector<std::optional<FileColumns>> columns;
  // With no memtable record of the sources and one file read whole whose
  // pairs ascend strictly, the file's edges are the cached image's, slot
  // for slot: the structure comes from the image, the properties from the
  // file's rows of the same numbers.
  SourceEdgeLists lists;
  RowList image_rows;  // per live edge: its row in the file
  // The streams read ahead for the rows `image_rows`, when properties are
  // read through the image; with them ascending, the streams read go
  // through `feeds` (the overflow stream first, then the declared ones
  // read), whose batches are decoded as they come.
  std::optional<StorageResult<std::shared_ptr<const EdgeStreams>>> prefetched;
  std::vector<std::unique_ptr<StreamFeed>> feeds;
  std::vector<std::pair<std::string, StreamFeed*>> feed_names;
  bool overflow_fed = false;
  std::atomic<bool> streams_read{false};  // set once the feeds are closed
  JoinedThread reading;  // joined before the above are released
  bool from_image = false;
  if (candidates.empty() && positions.size() == 1 && adjacency_enabled() && snapshot.adjacency_cache) {
    const SstDescriptor& d = snapshot.ssts()[positions[0]];
    // Only the counts and the property streams are read from the file, so
    // a file too large to keep opened is read by ranges: its streams are
    // fetched as far as they are decompressed, without reading and
    // checking the whole file again for every read.
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_point_reader(d));
    if (read_whole(sources.size(), *reader)) {
      StorageResult<bool> ordered = edge_file_strictly_ordered(snapshot, d, *reader);
      StorageResult<std::shared_ptr<const CsrAdjacency>> image =
          ordered.ok() && *ordered ? snapshot.adjacency_cache->get_or_build_numbered(snapshot, edge_type, direction)
                                   : StorageResult<std::shared_ptr<const CsrAdjacency>>(nullptr);
      // Any failure is left to the file read below, which reports its own.
      if (image.ok() && *image != nullptr && (*image)->partners.size() == reader->edge_count()) {
        files.push_back(FileRead{d, reader});
        const CsrAdjacency& csr = **image;
        StorageResult<SourceEdgeLists> laid = SourceEdgeLists{};
        if (reads.any) {
          // The file's streams are read on a thread of their own while the
          // edges are laid out: the rows they are read for, the sources'
          // live slots, are known from the image at once. With no memtable
          // record among the sources, they are the rows the lists are laid
          // out from, in order.
          image_rows = live_image_rows(csr, sources);
          const std::span<const uint64_t> rows = image_rows.span();
          ZORBEL_ASSIGN_OR_RETURN(columns.emplace_back(),
                                  file_columns(snapshot, files.back(), edge_type, reads, rows.size()));
          if (columns.back()) {
            // The properties come from the file's columns: no stream is read.
          } else if (std::adjacent_find(rows.begin(), rows.end(), [](uint64_t a, uint64_t b) { return a >= b; }) ==
              rows.end()) {
            const auto feed = [&](const std::string& name) {
              if (!reader->has_property_stream(name)) return;
              feeds.push_back(std::make_unique<StreamFeed>());
              feed_names.emplace_back(name, feeds.back().get());
            };
            feed(std::string(edges::kOverflowStreamName));
            overflow_fed = !feeds.empty();
            for (const std::string& name : snapshot.edge_property_names(edge_type)) {
              if (reads.all || std::binary_search(reads.names.begin(), reads.names.end(), name)) feed(name);
            }
          }
          const auto prefetch = [&snapshot, &d, &edge_type, &prefetched, &feeds, &feed_names, &streams_read, reader,
                                 rows] {
            prefetched = snapshot.fetch_edge_streams(snapshot.object_path(d.path), edge_type, *reader, rows,
                                                     feed_names);
            for (const auto& feed : feeds) feed->close();
            streams_read = true;
          };
          if (!columns.back()) {
            try {
              reading.thread.emplace(prefetch);
            } catch (const std::system_error&) {
              prefetch();
            }
          }
          laid = edges_from_image(snapshot, *image, edge_type, sources, direction, true);
        } else {
          laid = edges_from_image(snapshot, *image, edge_type, sources, direction, true);
        }
        ZORBEL_ASSIGN_OR_RETURN(lists, std::move(laid));
        from_image = true;
      }
    }
  }
  for (auto it = positions.rbegin(); !from_image && it != positions.rend(); ++it) {
    const SstDescriptor& d = snapshot.ssts()[*it];
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_point_reader(d));
    const bool whole = read_whole(sources.size(), *reader);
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
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const BloomFilter> bloom, snapshot.bloom_filter(d));
    // The sources the file may hold, looked up together.
    std::vector<uint32_t> asked;
    std::vector<EdgeId> keys;
    for (uint32_t k = 0; k < sources.size(); ++k) {
      if (bloom && !bloom->may_contain(std::span<const uint8_t, 16>(sources[k].bytes()))) continue;
      asked.push_back(k);
      keys.push_back(sources[k].bytes());
    }
    ZORBEL_ASSIGN_OR_RETURN(std::vector<std::optional<EdgePartners>> found, reader->partners_of(keys));
    for (std::size_t a = 0; a < asked.size(); ++a) {
      const uint32_t k = asked[a];
      const std::optional<EdgePartners>& partners = found[a];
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
  // Per file, those rows: its `wanted`, or the image's rows themselves when
  // they ascend strictly already (the sources ascend, and so do the
  // image's slots of each).
  std::vector<std::span<const uint64_t>> wanted_rows(files.size());
  if (from_image) {
    const std::span<const uint64_t> rows = image_rows.span();
    if (std::adjacent_find(rows.begin(), rows.end(), [](uint64_t a, uint64_t b) { return a >= b; }) == rows.end()) {
      wanted_rows[0] = rows;
    } else {
      wanted[0].assign(rows.begin(), rows.end());
      std::sort(wanted[0].begin(), wanted[0].end());
      wanted[0].erase(std::unique(wanted[0].begin(), wanted[0].end()), wanted[0].end());
    }
  } else if (reads.any) {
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
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (wanted_rows[f].empty()) wanted_rows[f] = wanted[f];
  }
  columns.resize(files.size());
  for (std::size_t f = from_image ? 1 : 0; reads.any && f < files.size(); ++f) {
    ZORBEL_ASSIGN_OR_RETURN(columns[f], file_columns(snapshot, files[f], edge_type, reads, wanted_rows[f].size()));
  }
  // The streams of each file whose properties are read, just the names
  // read when not all are.
  std::vector<std::shared_ptr<const EdgeStreams>> streams(files.size());
  std::vector<std::optional<std::vector<std::pair<std::string, PropertyTexts>>>> named(files.size());
  const auto fetch_streams = [&](std::size_t f) -> StorageStatus {
    const FileRead& file = files[f];
    if (f == 0 && prefetched && wanted_rows[0].data() == image_rows.rows.get()) {
      ZORBEL_ASSIGN_OR_RETURN(streams[0], std::move(*prefetched));
    } else {
      ZORBEL_ASSIGN_OR_RETURN(streams[f], snapshot.fetch_edge_streams(snapshot.object_path(file.descriptor.path),
                                                                      edge_type, *file.reader, wanted_rows[f]));
    }
    if (!reads.all) {
      named[f].emplace();
      for (const auto& [name, stream] : streams[f]->streams) {
        if (std::binary_search(reads.names.begin(), reads.names.end(), name)) named[f]->emplace_back(name, stream);
      }
    }
    return Ok();
  };

  std::vector<uint32_t> live;  // with properties read: the candidates kept, in order
  std::vector<uint8_t> file_used(files.size(), from_image ? 1 : 0);
  if (!from_image) {
    std::vector<NodeId> partners;
    partners.reserve(candidates.size());
    lists.begin.assign(sources.size() + 1, 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (i > 0 && candidates[i - 1].source == c.source && candidates[i - 1].partner == c.partner) continue;
      if (c.tombstone) continue;
      ++lists.begin[c.source + 1];
      partners.push_back(c.partner);
      if (!reads.any) continue;
      live.push_back(static_cast<uint32_t>(i));
      if (c.file >= 0) file_used[c.file] = 1;
    }
    for (std::size_t k = 0; k < sources.size(); ++k) lists.begin[k + 1] += lists.begin[k];
    lists.partners = std::move(partners);
  }
  if (!reads.any) return lists;
  // The file and row of the j-th live edge (the memtable's: -1 and its view).
  const std::size_t live_edges = from_image ? image_rows.size : live.size();
  const auto edge_at = [&](std::size_t j) -> std::pair<int32_t, uint64_t> {
    if (from_image) return {0, image_rows.rows[j]};
    const Candidate& c = candidates[live[j]];
    return {c.file, c.index};
  };
  // The properties are decoded in pieces of edges, on a few threads; each
  // piece stops at its first failure, and the first piece's failure is the
  // first edge's.
  const std::set<std::string, std::less<>> keep(reads.names.begin(), reads.names.end());
  struct Piece {
    std::size_t begin = 0, end = 0;
    SourceEdgeLists properties;
    std::optional<StorageError> error;
    bool done = false;
  };
  constexpr std::size_t kPieceEdges = 32768;
  std::vector<Piece> pieces((live_edges + kPieceEdges - 1) / kPieceEdges);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    pieces[p].begin = p * kPieceEdges;
    pieces[p].end = std::min(live_edges, pieces[p].begin + kPieceEdges);
  }
  // Decodes `piece`, whose edges of file f read the texts texts_of(f).
  const auto decode_piece = [&](Piece& piece, const auto& texts_of) -> StorageStatus {
    if (reads.pack_numbers && packed_piece(piece.begin, piece.end, edge_at, columns, reads.names, piece.properties)) {
      return Ok();
    }
    EdgePropertySink sink(reads);
    sink.reserve(piece.end - piece.begin);
    // The member names of the overflow object read last, by place: most
    // rows of a file name the same members in the same order.
    std::string_view hints[kCompactEntries] = {};
    CompactEntry entries[kCompactEntries];
    for (std::size_t j = piece.begin; j < piece.end; ++j) {
      const auto [file, index] = edge_at(j);
      sink.next_edge();
      if (file < 0) {
        for (auto& [name, value] : memtable_views[index].properties) sink.put(name, std::move(value));
        continue;
      }
      if (const std::optional<FileColumns>& held = columns[file]) {
        for (std::size_t n = 0; n < held->size(); ++n) {
          if (std::optional<PropertyValue> value = (*held)[n]->at(index)) sink.put(reads.names[n], std::move(*value));
        }
        continue;
      }
      // The overflow object's members, then the declared streams', each
      // replacing a value of the same name.
      const FileTexts& texts = texts_of(file);
      const std::optional<std::string_view> overflow =
          texts.overflow && index < texts.overflow->size() ? (*texts.overflow)[index] : std::nullopt;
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
          ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(*overflow, {}, index,
                                                                            reads.all ? nullptr : &keep));
          for (auto& [name, value] : props) sink.put(name, std::move(value));
        }
      }
      for (const auto& [name, stream] : texts.declared) {
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_edge_stream_value(name, stream, index));
        if (value) sink.put(name, std::move(*value));
      }
    }
    sink.finish(piece.properties);
    return Ok();
  };
  const auto decode = [&](Piece& piece, const auto& texts_of) {
    StorageStatus status = decode_piece(piece, texts_of);
    if (!status.ok()) piece.error = std::move(status).error();
    piece.done = true;
  };
  if (reading.thread && !feed_names.empty()) {
    // While the streams are still being read, each piece in turn is decoded
    // once the batches holding its rows are in, from those batches; a piece
    // whose batches do not come (the streams were read otherwise, or
    // failed) is left to the decode below.
    // Two threads decode meanwhile: they keep up with the read, which more
    // of them would slow on a busy machine; what is left when the read ends
    // is decoded by all.
    constexpr std::size_t kFedDecoders = 2;
    std::atomic<std::size_t> next{0};
    for_each_chunk(kFedDecoders, 1, [&](std::size_t, std::size_t) {
      for (std::size_t p = next++; p < pieces.size() && !streams_read; p = next++) {
        Piece& piece = pieces[p];
        uint64_t low = UINT64_MAX, high = 0;
        for (std::size_t j = piece.begin; j < piece.end; ++j) {
          low = std::min(low, image_rows.rows[j]);
          high = std::max(high, image_rows.rows[j]);
        }
        FileTexts texts;
        bool fed = true;
        for (std::size_t i = 0; fed && i < feed_names.size(); ++i) {
          std::optional<TextCursor> rows = feed_names[i].second->rows(low, high + 1);
          fed = rows.has_value();
          if (!fed) break;
          if (i == 0 && overflow_fed) {
            texts.overflow = std::move(rows);
          } else {
            texts.declared.emplace_back(feed_names[i].first, std::move(*rows));
          }
        }
        if (fed) decode(piece, [&](int32_t) -> const FileTexts& { return texts; });
      }
    });
    reading.join();
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (file_used[f] != 0 && !columns[f]) ZORBEL_TRY(fetch_streams(f));
  }
  // Each piece's texts of a file, made when it first reads the file.
  const auto texts_from_streams = [&](std::size_t f) {
    FileTexts texts;
    const EdgeStreams& s = *streams[f];
    if (s.overflow) texts.overflow.emplace(*s.overflow);
    for (const auto& [name, stream] : reads.all ? s.streams : *named[f]) texts.declared.emplace_back(name, TextCursor(stream));
    return texts;
  };
  for_each_chunk(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      if (pieces[p].done) continue;
      std::vector<std::optional<FileTexts>> made(files.size());
      decode(pieces[p], [&](int32_t f) -> const FileTexts& {
        if (!made[f]) made[f] = texts_from_streams(static_cast<std::size_t>(f));
        return *made[f];
      });
    }
  });
  for (const Piece& piece : pieces) {
    if (piece.error) return Err(*piece.error);
  }
  // The pieces' cells by name, at the rows of the whole list: each name's
  // list sized once, then each piece's cells moved into its part.
  lists.property_bytes.reserve(live_edges);
  for (Piece& piece : pieces) {
    lists.property_bytes.insert(lists.property_bytes.end(), piece.properties.property_bytes.begin(),
                                piece.properties.property_bytes.end());
  }
  // Each piece's lists, their edges numbered as in the whole list, one
  // after another: a name has a list per piece that holds it.
  for_each_chunk(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      for (EdgePropertyCells& from : pieces[p].properties.properties) {
        for (auto& cell : from.cells) cell.first += pieces[p].begin;
        from.first += pieces[p].begin;
      }
    }
  });
  for (Piece& piece : pieces) {
    for (EdgePropertyCells& from : piece.properties.properties) lists.properties.push_back(std::move(from));
  }
  return lists;
}

namespace {

// The leading 8 bytes of an id as a number, in the ids' order.
uint64_t lead_of(const NodeId& id) {
  uint64_t v = 0;
  std::memcpy(&v, id.data(), sizeof(v));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The first of the ascending `keys` not below `id`: a few probes where
// `id` would fall were the keys between the bounds found so far spread
// evenly (by their leading bytes), each narrowing the bounds, then halving.
// Evenly spread ids (random ones) take a few probes; others a few more
// than a plain binary search.
std::size_t spread_lower_bound(const std::vector<NodeId>& keys, const NodeId& id) {
  const std::size_t n = keys.size();
  if (n == 0 || !(keys.front() < id)) return 0;
  if (keys.back() < id) return n;
  // keys[first] < id <= keys[last] throughout.
  std::size_t first = 0, last = n - 1;
  const uint64_t at = lead_of(id);
  constexpr int kProbes = 4;
  for (int probe = 0; probe < kProbes && last - first > 1; ++probe) {
    const uint64_t lo = lead_of(keys[first]), hi = lead_of(keys[last]);
    if (hi <= lo || at < lo) break;
    const double share = static_cast<double>(at - lo) / static_cast<double>(hi - lo);
    std::size_t guess = first + static_cast<std::size_t>(share * static_cast<double>(last - first));
    guess = std::clamp<std::size_t>(guess, first + 1, last - 1);
    if (keys[guess] < id) {
      first = guess;
    } else {
      last = guess;
    }
  }
  const auto it = std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                   keys.begin() + static_cast<std::ptrdiff_t>(last), id);
  return static_cast<std::size_t>(it - keys.begin());
}

// Where the ascending keys of an image lie by their leading bits: those
// whose leading `bits` bits are p are keys[first[p], first[p + 1]). About
// two keys a bucket, so that finding an id takes a read of its bucket and
// of a key or two, where a search of all the keys reads several far apart.
class KeyDirectory {
 public:
  explicit KeyDirectory(const std::vector<NodeId>& keys) {
    int bits = 1;
    while (bits < kMostBits && (std::size_t{2} << bits) < keys.size()) ++bits;
    shift_ = 64 - bits;
    first_.assign((std::size_t{1} << bits) + 1, 0);
    for (const NodeId& key : keys) ++first_[bucket(key) + 1];
    for (std::size_t p = 1; p < first_.size(); ++p) first_[p] += first_[p - 1];
  }

  // The first of `keys` (those it was made of) not below `id`.
  std::size_t lower_bound(const std::vector<NodeId>& keys, const NodeId& id) const {
    const std::size_t p = bucket(id);
    const auto it = std::lower_bound(keys.begin() + first_[p], keys.begin() + first_[p + 1], id);
    return static_cast<std::size_t>(it - keys.begin());
  }

 private:
  static constexpr int kMostBits = 20;
  std::size_t bucket(const NodeId& id) const { return static_cast<std::size_t>(lead_of(id) >> shift_); }

  int shift_ = 63;
  std::vector<uint32_t> first_;
};

// Where `id` is among the image's keys: walking forward from `hint` (where
// the previous search ended, or the keys' end) while the ids ascend, else
// searched from where it would fall among evenly spread keys.
std::optional<std::size_t> key_at(const CsrAdjacency& image, const NodeId& id, std::size_t& hint,
                                  const KeyDirectory* directory = nullptr) {
  const auto keys_begin = image.keys.begin(), keys_end = image.keys.end();
  auto key = keys_begin + static_cast<std::ptrdiff_t>(hint);
  constexpr int kSteps = 4;
  int step = 0;
  if (key != keys_end && !(id < *key)) {
    for (; step < kSteps && key != keys_end && *key < id; ++step) ++key;
  }
  if (key == keys_end || step == kSteps || id < *key) {
    key = keys_begin + static_cast<std::ptrdiff_t>(directory != nullptr ? directory->lower_bound(image.keys, id)
                                                                          : spread_lower_bound(image.keys, id));
  }
  hint = static_cast<std::size_t>(key - keys_begin);
  if (key == keys_end || *key != id) return std::nullopt;
  return hint;
}

// How many live edges the image holds for its key at `at`.
uint32_t live_edges_at(const CsrAdjacency& image, std::size_t at) {
  const uint32_t first = image.offsets[at], last = image.offsets[at + 1];
  uint32_t live = last - first;
  if (image.any_tombstone) {
    for (uint32_t e = first; e < last; ++e) live -= image.tombstones[e];
  }
  return live;
}

// Whether `places` tell where each of `pairs` sources stands: a place per
// pair within the ids, which ascend and are not many more than the pairs
// (each of them is found once).
bool places_hold(const SourcePlaces& places, std::size_t pairs) {
  if (places.place.size() != pairs || places.ids.size() > 2 * pairs) return false;
  for (std::size_t j = 1; j < places.ids.size(); ++j) {
    if (!(places.ids[j - 1] < places.ids[j])) return false;
  }
  const std::size_t n = places.ids.size();
  return std::all_of(places.place.begin(), places.place.end(), [n](uint32_t p) { return p < n; });
}

// How many steps down the ids take.
std::size_t descents(std::span<const NodeId> ids) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) n += ids[i] < ids[i - 1] ? 1 : 0;
  return n;
}

}  // namespace

StorageResult<std::optional<EdgesBetween>> edges_between(const Snapshot& snapshot, const std::string& edge_type,
                                                         EdgeDirection direction, std::span<const NodeId> sources,
                                                         std::span<const NodeId> targets,
                                                         const SourcePlaces* places) {
  profile::ProfileSpan span("edges_between");
  using Found = std::optional<EdgesBetween>;
  if (sources.size() != targets.size()) {
    return Err(StorageError::invariant("edges_between: sources and targets differ in length"));
  }
  if (!adjacency_enabled() || !snapshot.adjacency_cache) return Found();
  const bool out = direction == EdgeDirection::Out;
  const EdgeDirection other = out ? EdgeDirection::In : EdgeDirection::Out;
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> own,
                          snapshot.adjacency_cache->get_for_nodes(snapshot, edge_type, direction, sources.size(), false));
  if (!own) return Found();
  // The memtable's records of the type, read once while they are few beside
  // the pairs (else the sources' edges are read instead), by the sources'
  // side and then the partners'.
  struct Held {
    NodeId node, partner;
    const MemValue* value;
  };
  std::vector<Held> held;
  const std::size_t most_held = 4 * sources.size() + 1024;
  for (auto c = snapshot.memtable.lower_bound(MemKey::edge(edge_type, NodeId(), NodeId())); c.valid(); c.next()) {
    if (!c.key().is_edge() || c.key().as_edge().edge_type != edge_type) break;
    if (held.size() == most_held) return Found();
    const EdgeKey& key = c.key().as_edge();
    held.push_back(Held{out ? key.src : key.dst, out ? key.dst : key.src, &c.value()});
  }
  const auto held_before = [](const Held& a, const Held& b) {
    return std::tie(a.node, a.partner) < std::tie(b.node, b.partner);
  };
  if (!std::is_sorted(held.begin(), held.end(), held_before)) std::sort(held.begin(), held.end(), held_before);

  // The pairs are searched in the image keyed by the side whose ids ascend
  // the more (fewer steps down): its keys are then found walking forward,
  // and a key's pairs that follow one another search one partner list in
  // turn. The sources' degrees come from the sources' own image.
  const std::size_t source_descents = descents(sources), target_descents = descents(targets);
  // Where the sources' distinct ids are among the own image's keys, when
  // their places are known: each found once, walking the keys forward.
  constexpr uint32_t kNoKey = UINT32_MAX;
  const bool sources_placed = places != nullptr && places_hold(*places, sources.size());
  std::vector<uint32_t> id_keys;
  if (sources_placed) {
    id_keys.assign(places->ids.size(), kNoKey);
    constexpr std::size_t kIdsPerChunk = std::size_t{1} << 14;
    for_each_chunk(id_keys.size(), kIdsPerChunk, [&](std::size_t begin, std::size_t end) {
      std::size_t hint = own->keys.size();
      for (std::size_t j = begin; j < end; ++j) {
        if (const std::optional<std::size_t> at = key_at(*own, places->ids[j], hint)) {
          id_keys[j] = static_cast<uint32_t>(*at);
        }
      }
    });
  }
  std::shared_ptr<const CsrAdjacency> searched = own;
  if (target_descents < source_descents) {
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const CsrAdjacency> turned,
                            snapshot.adjacency_cache->get_for_nodes(snapshot, edge_type, other, targets.size(), false));
    if (turned) searched = std::move(turned);
  }
  const bool by_source = searched == own;
  // An image looked up for many ids in no order gets a directory of its
  // keys first.
  const auto directory_for = [&](const CsrAdjacency& image, std::size_t ids, std::size_t steps_down) {
    const bool worth = steps_down > ids / 16 && ids * 64 >= image.keys.size();
    return worth ? std::optional<KeyDirectory>(std::in_place, image.keys) : std::nullopt;
  };
  const std::optional<KeyDirectory> own_directory =
      sources_placed ? std::nullopt : directory_for(*own, sources.size(), source_descents);
  std::optional<KeyDirectory> turned_directory;
  if (!by_source) turned_directory = directory_for(*searched, targets.size(), target_descents);
  const KeyDirectory* own_keys = own_directory ? &*own_directory : nullptr;
  const KeyDirectory* searched_keys = by_source ? own_keys : (turned_directory ? &*turned_directory : nullptr);

  // The image's slot of the edge from its key at `at` to `partner`, if it
  // holds one.
  const auto slot_at = [](const CsrAdjacency& image, std::size_t at, const NodeId& partner) -> std::optional<uint32_t> {
    const auto first = image.partners.begin() + image.offsets[at];
    const auto last = image.partners.begin() + image.offsets[at + 1];
    const auto it = std::lower_bound(first, last, partner);
    if (it == last || *it != partner) return std::nullopt;
    return static_cast<uint32_t>(it - image.partners.begin());
  };
  // The image's slot of the edge from `key` to `partner`, if it holds one.
  const auto slot_of = [&](const CsrAdjacency& image, const NodeId& key, const NodeId& partner, std::size_t& hint,
                           const KeyDirectory* keys) -> std::optional<uint32_t> {
    const std::optional<std::size_t> at = key_at(image, key, hint, keys);
    if (!at) return std::nullopt;
    return slot_at(image, *at, partner);
  };
  EdgesBetween result;
  result.found.assign(sources.size(), 0);
  result.degrees.assign(sources.size(), 0);
  const CsrAdjacency& image = *searched;
  constexpr std::size_t kPairsPerChunk = std::size_t{1} << 14;
  for_each_chunk(sources.size(), kPairsPerChunk, [&](std::size_t begin, std::size_t end) {
    std::size_t hint = image.keys.size(), own_hint = own->keys.size();
    for (std::size_t i = begin; i < end; ++i) {
      if (sources_placed) {
        const uint32_t key = id_keys[places->place[i]];
        if (key == kNoKey) continue;
        result.degrees[i] = live_edges_at(*own, key);
        const std::optional<uint32_t> slot = by_source ? slot_at(image, key, targets[i])
                                                       : slot_of(image, targets[i], sources[i], hint, searched_keys);
        result.found[i] = slot && image.tombstones[*slot] == 0 ? 1 : 0;
        continue;
      }
      const std::optional<uint32_t> slot = by_source ? slot_of(image, sources[i], targets[i], hint, searched_keys)
                                                     : slot_of(image, targets[i], sources[i], hint, searched_keys);
      result.found[i] = slot && image.tombstones[*slot] == 0 ? 1 : 0;
      if (by_source) own_hint = hint;
      if (const std::optional<std::size_t> at = key_at(*own, sources[i], own_hint, own_keys)) {
        result.degrees[i] = live_edges_at(*own, *at);
      }
    }
  });
  if (held.empty()) return Found(std::move(result));
  // Where each placed source's records lie among those held: found once
  // per id, walking both in order.
  std::vector<std::pair<uint32_t, uint32_t>> id_held;
  if (sources_placed) {
    id_held.assign(places->ids.size(), {0, 0});
    std::size_t h = 0;
    for (std::size_t j = 0; j < places->ids.size(); ++j) {
      while (h < held.size() && held[h].node < places->ids[j]) ++h;
      std::size_t last = h;
      while (last < held.size() && held[last].node == places->ids[j]) ++last;
      id_held[j] = {static_cast<uint32_t>(h), static_cast<uint32_t>(last)};
      h = last;
    }
  }
  // Each source's records in the memtable replace the image's unless older.
  for_each_chunk(sources.size(), kPairsPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto it = held.begin(), last = held.end();
      if (sources_placed) {
        const auto [first_held, last_held] = id_held[places->place[i]];
        if (first_held == last_held) continue;
        it = held.begin() + first_held;
        last = held.begin() + last_held;
      } else {
        it = std::lower_bound(held.begin(), held.end(), Held{sources[i], NodeId(), nullptr}, held_before);
      }
      for (; it != last && it->node == sources[i]; ++it) {
        std::optional<uint32_t> slot;
        if (!sources_placed) {
          std::size_t hint = own->keys.size();
          slot = slot_of(*own, sources[i], it->partner, hint, own_keys);
        } else if (const uint32_t key = id_keys[places->place[i]]; key != kNoKey) {
          slot = slot_at(*own, key, it->partner);
        }
        const bool was_live = slot && own->tombstones[*slot] == 0;
        const bool newer = !slot || own->lsns[*slot] <= it->value->lsn;
        const bool live = newer ? !it->value->is_tombstone() : was_live;
        result.degrees[i] = result.degrees[i] + (live ? 1 : 0) - (was_live ? 1 : 0);
        if (it->partner == targets[i]) result.found[i] = live ? 1 : 0;
      }
    }
  });
  return Found(std::move(result));
}

}  // namespace zorbel
