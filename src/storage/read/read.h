// Snapshot: the read view of one namespace. It holds one committed manifest
// version (shared with the writer session, never copied), the memtable copy
// published by the last successful commit or flush, the store it reads
// sorted files from, and the caches shared by every snapshot of a session.
//
// Reads merge their sources record by record with the newest-wins rule
// (upsert_if_newer): the memtable first, then the sorted files of the
// manifest; of two records of one key the higher lsn wins, on equal lsns the
// one merged first stays; a winning tombstone hides the key.
//
// Every fetch goes through the snapshot's SstCache when it has one. A
// snapshot is cheap to build and meant for one operation or one query; its
// own maps (node lookups, decoded node files, edge columns) live as long as
// it does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "core/spare_buffers.h"
#include "storage/read/adjacency.h"
#include "storage/read/cache.h"
#include "storage/read/label_columns.h"
#include "storage/log/manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/read/memtable_in_edges.h"
#include "storage/read/memtable_node_runs.h"
#include "storage/read/node_cache.h"
#include "storage/store/object_store.h"
#include "storage/sst/predicate.h"
#include "storage/read/unique_index_cache.h"
#include "storage/sst/views.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zorbel {

struct NodeLookupOutcome;
struct NodeRowProjection;

// How a node lookup reads a node file: by ranged reads, whole through the
// byte cache, or by ranges from `ranged_read_threshold` bytes up and whole
// below.
enum class NodeFetchPolicy : uint8_t { Ranged = 0, WholeObject = 1, BySize = 2 };

// One candidate of a merge: its lsn and its view, absent for a tombstone.
template <typename View>
struct MergeEntry {
  uint64_t lsn = 0;
  std::optional<View> view;
};

template <typename Key, typename View>
using MergeMap = std::map<Key, MergeEntry<View>>;

// The newest-wins rule for one candidate.
template <typename Key, typename View>
void upsert_if_newer(MergeMap<Key, View>& merged, const Key& key, uint64_t lsn,
                     std::optional<View> view) {
  auto [it, inserted] = merged.try_emplace(key);
  if (inserted || it->second.lsn < lsn) {
    it->second.lsn = lsn;
    it->second.view = std::move(view);
  }
}

// The live views of a merge map in key order.
template <typename Key, typename View>
std::vector<View> collect_live(MergeMap<Key, View>&& merged) {
  std::vector<View> out;
  out.reserve(merged.size());
  for (auto& [key, entry] : merged) {
    if (entry.view) out.push_back(std::move(*entry.view));
  }
  return out;
}

// The cell of edge `index` in the declared stream `name`: nothing for a
// null cell or a row the stream does not reach.
// `Stream` is DecodedPropertyStream, PropertyTexts or TextCursor.
template <typename Stream>
StorageResult<std::optional<PropertyValue>> decode_edge_stream_value(const std::string& name, const Stream& stream,
                                                                     uint64_t index);
// The properties of edge `index` of an edge file: the row's overflow object
// first, then each declared stream's cell, which replaces an overflow value
// of the same name. With `keep`, only the overflow's members it names are
// built (the others are still checked). `Stream` is DecodedPropertyStream
// or PropertyTexts.
template <typename Stream = DecodedPropertyStream>
StorageResult<PropertyMap> decode_edge_properties(std::optional<std::string_view> overflow,
                                                  const std::vector<std::pair<std::string, Stream>>& streams,
                                                  uint64_t index,
                                                  const std::set<std::string, std::less<>>* keep = nullptr);

using RecordBatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The nodes with edges of one edge type in one direction, each with its
// number of live edges.
struct EdgeDegrees {
  std::vector<NodeId> keys;       // strictly ascending
  std::vector<uint64_t> degrees;  // parallel to `keys`
};

struct Snapshot {
  static constexpr uint64_t kRangedReadThreshold = 16777216;

  std::shared_ptr<const ManifestHandle> manifest;
  std::shared_ptr<ObjectStore> store;
  std::string prefix;
  std::string namespace_name;
  std::optional<SstCache> sst_cache;
  // Node lookups of this snapshot, absence included.
  struct L1Nodes {
    std::mutex mu;
    std::map<std::pair<std::string, NodeId>, std::optional<NodeView>> map;
  };
  std::shared_ptr<L1Nodes> l1_nodes = std::make_shared<L1Nodes>();
  // Whole node files decoded by label scans, by object path.
  struct DecodedNodeFiles {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const RecordBatchList>> map;
  };
  std::shared_ptr<DecodedNodeFiles> decoded_node_files = std::make_shared<DecodedNodeFiles>();
  // Edge-file property columns this snapshot's reads took (decoded, or
  // from the cache), by object path and name, and per edge file the rows
  // its reads of some properties asked for so far: the later reads of one
  // query take the columns here whatever the cache has let go meanwhile.
  struct HeldEdgeColumns {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const EdgeColumn>> columns;
    std::unordered_map<std::string, uint64_t> rows_read;
  };
  std::shared_ptr<HeldEdgeColumns> held_edge_columns = std::make_shared<HeldEdgeColumns>();
  // The published memtable copy; holding it keeps it alive.
  MemtableEntries memtable;
  // The memtable's edges by destination, built when incoming edges are
  // asked for more than once.
  std::shared_ptr<MemtableInEdges> memtable_in_edges = std::make_shared<MemtableInEdges>();
  // The memtable's nodes by label laid out by column, shared by the
  // snapshots of one session (absent: made for each scan).
  std::shared_ptr<MemtableNodeRuns> memtable_node_runs;
  // From this size on, node files are read by ranges (as the fetch policy
  // says) and so are edge files laid out for it, for lookups of a few keys.
  uint64_t ranged_read_threshold = kRangedReadThreshold;
  NodeFetchPolicy node_fetch_policy = NodeFetchPolicy::BySize;
  std::shared_ptr<AdjacencyCache> adjacency_cache;
  std::shared_ptr<NodeCache> node_cache;
  std::shared_ptr<UniquePropertyIndexCache> unique_index_cache;
  // Large buffers that earlier results gave back (absent: none kept).
  std::shared_ptr<SpareBuffers> spare_buffers;

  // --- The snapshot's state ---
  uint64_t version() const { return manifest->manifest.version; }
  const std::vector<SstDescriptor>& ssts() const { return manifest->manifest.ssts; }
  const SstIndex& sst_index() const { return *manifest->sst_index; }
  // The schema's definition of `label`, or one with no declared properties.
  LabelDef label_def(const std::string& label) const;
  // The declared property names of `edge_type`, in declaration order.
  std::vector<std::string> edge_property_names(const std::string& edge_type) const;

  // --- Sorted-file access ---
  // The object path of a file or side-car given by its namespace-relative path.
  ObjectPath object_path(const std::string& relative) const;
  // The whole sorted file, through the byte cache. A file fetched from the
  // store that does not match its descriptor's size and checksum is refused
  // (Corrupted at its path) and not cached.
  StorageResult<Bytes> fetch_sst(const SstDescriptor& descriptor) const;
  // The whole object, through the byte cache; a store failure is an
  // ObjectStore error and caches nothing.
  StorageResult<Bytes> fetch_object(const ObjectPath& path) const;
  // False when the file's bloom side-car rules `key` out; true without one.
  StorageResult<bool> bloom_may_contain(const SstDescriptor& descriptor, const NodeId& key) const;
  // The file's bloom side-car, decoded once per cache (null without one).
  StorageResult<std::shared_ptr<const BloomFilter>> bloom_filter(const SstDescriptor& descriptor) const;
  // Whether reads of a few ids take the node file of `descriptor` by
  // ranges: as the fetch policy says for its size, and also when the byte
  // cache could not keep it whole (every read would fetch it again).
  bool reads_node_file_by_ranges(const SstDescriptor& descriptor) const;

  // --- Nodes ---
  // The node of (label, id), absent when never written or when its newest
  // record is a tombstone.
  StorageResult<std::optional<NodeView>> lookup_node(const std::string& label, const NodeId& id) const;
  // The same node carrying at least the properties named in `only`
  // (ascending; all of them when null). When no map holds the node, only
  // those are read (lsn and schema version too where several records may
  // hold it), and the maps do not keep what was read.
  StorageResult<std::optional<NodeView>> lookup_node(const std::string& label, const NodeId& id,
                                                     const std::vector<std::string>* only) const;
  // The lookup without the node caches (of just `only`, when given, as
  // above).
  StorageResult<std::optional<NodeView>> lookup_node_uncached(const std::string& label, const NodeId& id,
                                                              const std::vector<std::string>* only = nullptr) const;
  // The nodes of many ids of one label: element i answers ids[i]. Of the
  // node files that may hold an unanswered id, only the row groups (or
  // pages) that may hold one are read, through the sorted-file cache.
  // With `only` (ascending) the nodes carry just those of their properties.
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes(
      const std::string& label, std::span<const NodeId> ids, const std::vector<std::string>* only = nullptr) const;
  // For ascending, distinct `ids`: whether each has a live node of `label`.
  // Reads only ids, lsns and tombstone flags. Nothing when a row group of
  // the label is not sorted by id (the lookups above answer then).
  StorageResult<std::optional<std::vector<bool>>> nodes_present(const std::string& label,
                                                                std::span<const NodeId> ids) const;
  // The ids of the live nodes of `label`, ascending, read as nodes_present
  // reads (ids, lsns and tombstone flags only). Nothing when a row group of
  // the label is not sorted by id.
  StorageResult<std::optional<std::vector<NodeId>>> live_node_ids(const std::string& label) const;
  // Whether the id of every live row of the node files of `label` is one
  // of `ids` (ascending, distinct), read as nodes_present reads. Nothing
  // when a row group of the label is not sorted by id.
  StorageResult<std::optional<bool>> node_files_within(const std::string& label, std::span<const NodeId> ids) const;
  // Decodes into the sorted-file cache what nodes_present reads of the
  // node files of `label`, so that later calls find it there. Does nothing
  // without a cache.
  StorageStatus load_node_keys(const std::string& label) const;
  // The row of `id` in one node file, read whole or by ranges as the fetch
  // policy says for its size.
  StorageResult<NodeLookupOutcome> read_node_file(const SstDescriptor& descriptor, const LabelDef& def,
                                                  const NodeId& id,
                                                  const NodeRowProjection* projection = nullptr) const;
  // The rows of many ids in one node file, element i answering ids[i]: only
  // the row groups (and, where the file's page index tells, the pages) that
  // may hold them are read, through the sorted-file cache.
  // With `projection`, rows read in place carry what it asks for.
  StorageResult<std::vector<NodeLookupOutcome>> read_node_file(const SstDescriptor& descriptor, const LabelDef& def,
                                                               std::span<const NodeId> ids,
                                                               const NodeRowProjection* projection = nullptr) const;
  // The node of `label` whose property `property` holds the text `value`:
  // through the unique-property index cache, the side-cars of the label's
  // node files, or a scan of the label that fills the cache.
  StorageResult<std::optional<NodeView>> lookup_node_by_property(const std::string& label,
                                                                 const std::string& property,
                                                                 const std::string& value) const;

  // --- Edges ---
  // Live edges of `edge_type` leaving `src`, by destination id.
  StorageResult<std::vector<EdgeView>> out_edges(const std::string& edge_type, const NodeId& src) const;
  // Live edges of `edge_type` arriving at `dst`, by source id.
  StorageResult<std::vector<EdgeView>> in_edges(const std::string& edge_type, const NodeId& dst) const;
  // The adjacency cache when it is switched on and present, else the files.
  StorageResult<std::vector<EdgeView>> edge_lookup(const std::string& edge_type, const NodeId& node,
                                                   EdgeDirection direction) const;
  // Through the edge files, with the properties of every edge.
  StorageResult<std::vector<EdgeView>> edge_lookup_via_sst(const std::string& edge_type, const NodeId& node,
                                                           EdgeDirection direction) const;
  // Through the adjacency image: edges of the files come without properties.
  StorageResult<std::vector<EdgeView>> edge_lookup_via_csr(const std::string& edge_type, const NodeId& node,
                                                           EdgeDirection direction) const;
  // The opened edge file of `descriptor`, through the cache's reader map.
  StorageResult<std::shared_ptr<const EdgeSstReader>> fetch_edge_reader(const SstDescriptor& descriptor) const;
  // The edge file of `descriptor` for reads of a few keys: the cached
  // reader; else for a file of ranged_read_threshold bytes or more laid out
  // for it, one opened by ranges (EdgeSstReader::open_by_ranges); else
  // fetch_edge_reader's when there is no cache, or the cache can keep the
  // opened file or cannot keep a ranged one; else one that reads by ranges
  // (EdgeSstReader::by_ranges). The first read of such a file fetches it
  // whole and checks it as fetch_edge_reader does, once per cache; later
  // ones fetch only the ranges they read. Readers by ranges are kept in
  // the cache.
  StorageResult<std::shared_ptr<const EdgeSstReader>> fetch_edge_point_reader(const SstDescriptor& descriptor) const;
  // The decoded property streams of the edge file at `path`.
  StorageResult<std::shared_ptr<const EdgeStreams>> fetch_edge_streams(const ObjectPath& path,
                                                                      const std::string& edge_type,
                                                                      const EdgeSstReader& reader) const;
  // The streams of the edge file at `path` for the rows `wanted` (edge
  // indexes, ascending): for a few rows of streams stored as frames, the
  // frames that hold them, decoded alone and kept in the cache by frame;
  // else the cached streams; else, when they take at most half the room the
  // cache's budget leaves to contents (SstCache::room_bytes), every row
  // decoded and cached; else only the record batches that hold the wanted
  // rows, read as far as the last of them and kept by chunk.
  // A stream named in `feeds` that is read in part hands its batches to
  // the feed named so as they are read (EdgeSstReader::property_texts).
  StorageResult<std::shared_ptr<const EdgeStreams>> fetch_edge_streams(
      const ObjectPath& path, const std::string& edge_type, const EdgeSstReader& reader,
      std::span<const uint64_t> wanted, std::span<const std::pair<std::string, StreamFeed*>> feeds = {}) const;
  // The live degrees of `edge_type` in `direction`, read from the key and
  // degree tables of its one edge file in that direction without decoding
  // the edges. Nothing when the memtable holds edges of the type, when the
  // type has several files in that direction, when the file stores
  // tombstones, or when its keys or a key's partners do not ascend strictly.
  StorageResult<std::optional<EdgeDegrees>> edge_degrees(const std::string& edge_type,
                                                         EdgeDirection direction) const;
  // The distinct partners of `node` by live edges of `edge_type`, ascending.
  StorageResult<std::vector<NodeId>> sorted_partners(const std::string& edge_type, const NodeId& node,
                                                     EdgeDirection direction) const;
  // Calls f(partner, lsn, tombstone) for each stored edge of `node` of
  // `edge_type`: from `image` when given, else from the files that may hold
  // the node (its key range, its bloom, one key's block). Memtable records
  // are not included.
  StorageStatus for_each_stored_partner(const CsrAdjacency* image, const std::string& edge_type,
                                        const NodeId& node, EdgeDirection direction,
                                        const std::function<void(const NodeId&, uint64_t, bool)>& f) const;

  // --- Scans ---
  // Every live edge of `edge_type`, by (source, destination).
  StorageResult<std::vector<EdgeView>> scan_edge_type(const std::string& edge_type) const;
  // The (source, destination) of every live edge of `edge_type`, ascending.
  StorageResult<std::vector<std::pair<NodeId, NodeId>>> live_edge_pairs(const std::string& edge_type) const;
  // The number of live edges of `edge_type`.
  StorageResult<uint64_t> count_edge_type(const std::string& edge_type) const;
  // Every live node of `label` whose newest version satisfies every
  // predicate, by id; a projection keeps only the named properties.
  StorageResult<std::vector<NodeView>> scan_label(
      const std::string& label, std::span<const PropertyPredicate> predicates = {},
      const std::optional<std::vector<std::string>>& projection = std::nullopt) const;
  // Every live node of `label` by column, in chunks ascending by id: the same nodes,
  // lsns, schema versions and properties as scan_label gives; memtable
  // versions and files whose id ranges overlap are merged by id. Nothing
  // when a file's row groups are not sorted by id or its layout is not one
  // this reads, or when a read fails: scan_label answers (or reports the
  // failure) then.
  // With `only` (ascending, distinct) the runs hold just those properties,
  // no lsns or schema versions, and the ids only with `ids`. With
  // `predicates` (testing properties of `only`) the runs hold just the nodes
  // that satisfy them, tested before the rows of several sources are
  // gathered into one run.
  // Of `only`, the names of `presence` (ascending) that no predicate tests
  // for a value are read only as whether they are set: their cells hold
  // true where a node has a value, their stored Nulls as such, and a
  // declared column of theirs is told from its pages' levels alone.
  std::optional<std::vector<LabelColumns>> scan_label_columns(
      const std::string& label, const std::vector<std::string>* only = nullptr, bool ids = true,
      std::span<const PropertyPredicate> predicates = {},
      const std::vector<std::string>* presence = nullptr) const;
  // The nodes of scan_label(label, predicates, names) by column with only
  // the properties `names` (ascending, distinct; every property a predicate
  // tests among them), no lsns or schema versions, and the ids only with
  // `ids`: through scan_label_columns where it answers, the predicates then
  // tested by column, else from scan_label laid out by column.
  // `presence` as scan_label_columns takes it.
  StorageResult<std::vector<LabelColumns>> scan_label_projected(
      const std::string& label, const std::vector<std::string>& names, bool ids,
      std::span<const PropertyPredicate> predicates = {}, const std::vector<std::string>& presence = {}) const;
};

}  // namespace zorbel
