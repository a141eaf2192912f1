// Node lookup by id: the snapshot's own map, the node cache, then the
// memtable and the node files of the label that may hold the id.
#include <utility>

#include <arrow/buffer.h>
#include <arrow/type.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/node_pages.h"
#include "storage/sst/node_row_lookup.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

using read_detail::node_candidate;

namespace {

// The newest of the candidates met so far; an absent view is a tombstone.
struct Kept {
  bool any = false;
  uint64_t lsn = 0;
  std::optional<NodeView> view;

  void offer(uint64_t candidate_lsn, std::optional<NodeView> candidate) {
    if (any && lsn >= candidate_lsn) return;
    any = true;
    lsn = candidate_lsn;
    view = std::move(candidate);
  }
};

// From this share of a row group's rows asked for at once, the group is
// decoded whole rather than read row by row from its pages.
constexpr int64_t kWholeGroupShare = 16;

// The row of `id` in row group `g` of a node file through its index and
// its decoded rows: the one node_id page that can hold the id where the
// file's page index tells (unless `whole`), else the whole row group. The
// sorted-file cache keeps both. `sole_buffers`: `fetch` returns buffers of
// their own (see NodeColumnPages). `projection`, when given, says what the
// row read in place needs to carry.
template <typename ReadGroup>
StorageResult<NodeLookupOutcome> lookup_in_group(const NodeFileIndex& index, const SstCache* cache,
                                                 const std::string& path, const LabelDef& def, int g,
                                                 const NodeId& id, bool whole, ReadGroup& read_group,
                                                 const NodeRangeFetch& fetch, bool sole_buffers,
                                                 const NodeRowProjection* projection) {
  const bool paged = !whole && index.pages && index.pages->has_pages(g);
  const int page = paged ? index.pages->page_holding(g, id) : -1;
  if (paged && page < 0) return NodeLookupOutcome::absent();
  if (paged) {
    // The one row, read in place from the pages that hold it.
    const int id_leaf = index.schema->GetFieldIndex(std::string(kNodeIdColumn));
    NodeColumnPages kept;
    kept.sole_buffers = sole_buffers;
    if (cache) {
      kept.get = [&](int column, int p) {
        return cache->get_node_column_page(path, g, column, p, p < 0 || column == id_leaf);
      };
      kept.put = [&](int column, int p, std::shared_ptr<const NodeColumnPage> decoded) {
        cache->insert_node_column_page(path, g, column, p, p < 0 || column == id_leaf, std::move(decoded));
      };
      // Pages are not finished in the background: random lookups seldom
      // read a page twice, and a page read again is decompressed further
      // from where its last read stopped.
    }
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeLookupOutcome> one,
                            lookup_node_row(fetch, index, kept, g, page, id, def.properties, def.name, projection));
    if (one) return std::move(*one);
  }
  std::shared_ptr<const NodeGroupRows> rows = cache ? cache->get_node_group(path, g, page) : nullptr;
  if (!rows) {
    if (paged) {
      // The row group's dictionaries are decompressed once and kept.
      std::shared_ptr<const NodeDictionaries> known = cache ? cache->get_node_dictionaries(path, g) : nullptr;
      NodeDictionaries dictionaries = known ? *known : NodeDictionaries{};
      ZORBEL_ASSIGN_OR_RETURN(rows, read_node_page_rows(fetch, *index.meta, index.schema, *index.pages, g, page,
                                                        path, dictionaries));
      if (cache && (!known || *known != dictionaries)) {
        cache->insert_node_dictionaries(path, g, std::make_shared<const NodeDictionaries>(std::move(dictionaries)));
      }
    } else {
      ZORBEL_ASSIGN_OR_RETURN(rows, read_group(g));
    }
    if (cache) cache->insert_node_group(path, g, rows, page);
  }
  return lookup_node_group(*rows, def.properties, id, def.name);
}

// The rows of `ids` in a node file, element i answering ids[i]: each id
// through the row groups that may hold it, the first that holds it
// answering. A row group that many of the ids may lie in is decoded whole.
template <typename ReadGroup>
StorageResult<std::vector<NodeLookupOutcome>> lookup_indexed(const NodeFileIndex& index, const SstCache* cache,
                                                             const std::string& path, const LabelDef& def,
                                                             std::span<const NodeId> ids, ReadGroup&& read_group,
                                                             const NodeRangeFetch& fetch, bool sole_buffers,
                                                             const NodeRowProjection* projection) {
  std::vector<std::vector<int>> holding(ids.size());
  std::vector<int64_t> asked(index.groups.size(), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    holding[i] = index.groups_holding(ids[i]);
    for (int g : holding[i]) ++asked[g];
  }
  std::vector<bool> whole(index.groups.size(), false);
  for (size_t g = 0; g < whole.size(); ++g) {
    const int64_t rows = g < static_cast<size_t>(index.meta->num_row_groups())
                             ? index.meta->RowGroup(static_cast<int>(g))->num_rows()
                             : 0;
    whole[g] = asked[g] > 1 && asked[g] * kWholeGroupShare >= rows;
  }
  std::vector<NodeLookupOutcome> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    for (int g : holding[i]) {
      ZORBEL_ASSIGN_OR_RETURN(NodeLookupOutcome found, lookup_in_group(index, cache, path, def, g, ids[i], whole[g],
                                                                       read_group, fetch, sole_buffers, projection));
      if (found.kind != NodeLookupOutcome::Kind::Absent) {
        out[i] = std::move(found);
        break;
      }
    }
  }
  return out;
}

// A node file held whole.
StorageResult<std::vector<NodeLookupOutcome>> lookup_in_bytes(const SstCache* cache, const std::string& path,
                                                              const Bytes& bytes, const LabelDef& def,
                                                              std::span<const NodeId> ids,
                                                              const NodeRowProjection* projection) {
  std::shared_ptr<const NodeFileIndex> index = cache ? cache->get_node_file(path) : nullptr;
  if (!index) {
    ZORBEL_ASSIGN_OR_RETURN(index, index_node_file_bytes(bytes));
    if (cache) cache->insert_node_file(path, index);
  }
  ZORBEL_TRY(index->check_layout(def.properties, std::string(kInMemoryPath)));
  auto fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
    return slice_node_ranges(bytes, path, ranges);
  };
  return lookup_indexed(*index, cache, path, def, ids, [&](int g) { return read_node_group(bytes, *index, g); },
                        fetch, /*sole_buffers=*/false, projection);
}

}  // namespace

StorageResult<std::optional<NodeView>> Snapshot::lookup_node(const std::string& label,
                                                             const NodeId& id) const {
  return lookup_node(label, id, nullptr);
}

StorageResult<std::optional<NodeView>> Snapshot::lookup_node(const std::string& label, const NodeId& id,
                                                             const std::vector<std::string>* only) const {
  profile::ProfileSpan span("Snapshot::lookup_node");
  {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    auto it = l1_nodes->map.find({label, id});
    if (it != l1_nodes->map.end()) {
      static profile::Event l1_hit("Snapshot::lookup_node.l1_hit");
      l1_hit.count();
      if (only == nullptr || !it->second) return it->second;
      return std::optional<NodeView>(node_view_with(*it->second, *only));
    }
  }
  const NodeCacheKey key{version(), label, id};
  if (node_cache) {
    if (auto cached = node_cache->get(key, only)) {
      static profile::Event l2_hit("Snapshot::lookup_node.l2_hit");
      l2_hit.count();
      if (only == nullptr) {
        std::lock_guard<std::mutex> lock(l1_nodes->mu);
        l1_nodes->map.insert_or_assign({label, id}, *cached);
      }
      return std::move(*cached);
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> found, lookup_node_uncached(label, id, only));
  if (only == nullptr) {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    l1_nodes->map.insert_or_assign({label, id}, found);
  }
  // Part of a node is not kept in the snapshot's map, which answers whole
  // nodes; the node cache keeps it as a part.
  if (node_cache) {
    if (only != nullptr && found) {
      node_cache->insert_part(key, *found, *only);
    } else {
      node_cache->insert(key, found);
    }
  }
  return found;
}

StorageResult<std::optional<NodeView>> Snapshot::lookup_node_uncached(const std::string& label, const NodeId& id,
                                                                      const std::vector<std::string>* only) const {
  profile::ProfileSpan span("Snapshot::lookup_node_uncached");
  Kept kept;
  if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, id))) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> candidate, node_candidate(label, id, *value));
    kept.offer(value->lsn, std::move(candidate));
  }
  const std::vector<size_t> files = sst_index().lookup_range(ssts(), SstKind::Nodes, label, id);
  if (files.empty()) return std::move(kept.view);
  const LabelDef def = label_def(label);
  // The rows' lsns tell which of several records is the newest; a single
  // record needs none.
  const NodeRowProjection projection{only, kept.any || files.size() > 1};
  for (size_t pos : files) {
    const SstDescriptor& d = ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(bool maybe, bloom_may_contain(d, id));
    if (!maybe) continue;
    ZORBEL_ASSIGN_OR_RETURN(NodeLookupOutcome found, read_node_file(d, def, id, only ? &projection : nullptr));
    if (found.kind == NodeLookupOutcome::Kind::Absent) continue;
    kept.offer(found.lsn, std::move(found.view));
  }
  return std::move(kept.view);
}

StorageResult<NodeLookupOutcome> Snapshot::read_node_file(const SstDescriptor& d, const LabelDef& def,
                                                          const NodeId& id,
                                                          const NodeRowProjection* projection) const {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeLookupOutcome> found,
                          read_node_file(d, def, std::span<const NodeId>(&id, 1), projection));
  return std::move(found.front());
}

StorageResult<std::vector<NodeLookupOutcome>> Snapshot::read_node_file(const SstDescriptor& d, const LabelDef& def,
                                                                       std::span<const NodeId> ids,
                                                                       const NodeRowProjection* projection) const {
  const ObjectPath path = object_path(d.path);
  const SstCache* cache = sst_cache ? &*sst_cache : nullptr;
  if (!reads_node_file_by_ranges(d)) {
    ZORBEL_ASSIGN_OR_RETURN(Bytes bytes, fetch_sst(d));
    return lookup_in_bytes(cache, path.text(), bytes, def, ids, projection);
  }
  // A large file: never fetched whole here, but used whole when another
  // read already put it into the byte cache.
  std::shared_ptr<parquet::FileMetaData> meta;
  std::shared_ptr<const NodeFileIndex> index;
  if (cache) {
    if (std::optional<Bytes> cached = cache->get_bytes(path.text())) {
      return lookup_in_bytes(cache, path.text(), *cached, def, ids, projection);
    }
    meta = cache->get_node_meta(path.text());
    index = cache->get_node_file(path.text());
  }
  if (!meta || !index || index->meta != meta) {
    NodeSstRangeReader reader(store, path, d.size_bytes, meta);
    ZORBEL_ASSIGN_OR_RETURN(meta, reader.load_metadata());
    ZORBEL_ASSIGN_OR_RETURN(index, index_node_file(meta, path.text(), reader.as_arrow_file().get(),
                                                   static_cast<int64_t>(d.size_bytes)));
    if (cache) cache->insert_node_file(path.text(), index);
  }
  ZORBEL_TRY(index->check_layout(def.properties, path.text()));
  NodeSstRangeReader reader(store, path, d.size_bytes, meta);
  ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeLookupOutcome> found,
                          lookup_indexed(
                              *index, cache, path.text(), def, ids,
                              [&](int g) { return read_node_group_ranged(reader, *index, g); },
                              [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
                                return reader.read_ranges(ranges);
                              },
                              /*sole_buffers=*/true, projection));
  if (cache) cache->insert_node_meta(path.text(), std::move(meta));
  return found;
}

}  // namespace zorbel
