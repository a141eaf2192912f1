/*
 * Turns the summary of a freshly written node or edge file into a FlushedFile holding the
 * descriptor, the object path, the bytes and the side-cars to upload. Both builders take the same
 * path: a new id, the name made from its text, the bloom side-car, then the descriptor copied from
 * the summary. Nothing is uploaded here, and an error from a side-car builder is returned before a
 * FlushedFile comes back.
 */
#include "storage/sst/flushed_file.h"

#include "core/node_id.h"
#include "core/timestamp.h"
#include "core/xxh3.h"
#include "storage/sst/bloom.h"
#include "storage/sst/flushed_names.h"
#include "storage/sst/unique_index_sidecars.h"

namespace zorbel {
namespace {

// Fills the descriptor entry, object path and bytes together or not at all, which keeps
// bloom_bytes present exactly when bloom_object_path is. Without a side-car the file keeps its
// empty fields and the call still succeeds.
StorageStatus attach_bloom(FlushedFile& file, const NamespaceStore& ns, const NodeId& id, std::string_view kind_word,
                           std::string_view scope, const std::optional<BloomFilter>& filter) {
  ZORBEL_ASSIGN_OR_RETURN(std::optional<BloomSidecar> bloom, bloom_sidecar(ns, id, kind_word, scope, filter));
  if (bloom) {
    file.descriptor.bloom = std::move(bloom->descriptor);
    file.bloom_object_path = std::move(bloom->object_path);
    file.bloom_bytes = std::move(bloom->body);
  }
  return Ok();
}

}  // namespace

StorageResult<FlushedFile> node_sst_descriptor(const NamespaceStore& ns, std::string_view label,
                                               const LabelDef& def, std::span<const NodeSstRow> rows,
                                               const NodeSstSummary& summary) {
  // The id comes first because its text goes into the file's name and is handed to the side-car
  // builders, so they all carry the same id.
  const NodeId id = new_uuid_v7();
  const std::string id_text = id.to_string();
  const std::string name = node_file_object_name(id_text, label);

  FlushedFile file;
  file.object_path = sst_object_path(ns, kFlushLevel, name);
  ZORBEL_TRY(attach_bloom(file, ns, id, kNodesKindWord, label, summary.bloom));
  // The rows are needed only here; every other figure of the descriptor comes from the summary.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<UniqueIndexSidecar> unique,
                          build_unique_index_sidecars(ns, id_text, label, def, rows));

  SstDescriptor& d = file.descriptor;
  d.id = id;
  d.kind = SstKind::Nodes;
  d.scope = std::string(label);
  d.level = kFlushLevel;
  d.path = sst_descriptor_path(kFlushLevel, name);
  d.size_bytes = summary.file_bytes.size();
  d.row_count = summary.row_count;
  d.created_at = UtcTimestamp::now();
  d.min_key = summary.min_key;
  d.max_key = summary.max_key;
  d.min_lsn = summary.min_lsn;
  d.max_lsn = summary.max_lsn;
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  d.property_stats = summary.property_stats;
  d.kind_specific = KindSpecificStats::nodes(summary.tombstone_count);
  // The descriptor and its upload are appended in the same pass, so entry i of one list belongs to
  // entry i of the other.
  for (UniqueIndexSidecar& s : unique) {
    d.unique_property_indices.push_back(std::move(s.descriptor));
    file.unique_uploads.emplace_back(std::move(s.object_path), std::move(s.body));
  }
  // The hash covers the same bytes as size_bytes, so both describe the file alone and not its
  // side-cars.
  d.xxhash3_64 = xxh3_64(summary.file_bytes.data(), summary.file_bytes.size());
  file.file_bytes = summary.file_bytes;
  return file;
}

StorageResult<FlushedFile> edge_sst_descriptor(const NamespaceStore& ns, std::string_view edge_type, bool inverse,
                                               const EdgeSstSummary& summary) {
  const NodeId id = new_uuid_v7();
  const std::string id_text = id.to_string();
  // The kind word in the name and d.kind below are both chosen by `inverse` and must change
  // together.
  const std::string_view kind_word = inverse ? kEdgesInvKindWord : kEdgesFwdKindWord;
  const std::string name = edge_file_object_name(id_text, kind_word, edge_type);

  FlushedFile file;
  file.object_path = sst_object_path(ns, kFlushLevel, name);
  ZORBEL_TRY(attach_bloom(file, ns, id, kind_word, edge_type, summary.bloom));

  SstDescriptor& d = file.descriptor;
  d.id = id;
  d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
  d.scope = std::string(edge_type);
  d.level = kFlushLevel;
  d.path = sst_descriptor_path(kFlushLevel, name);
  d.size_bytes = summary.bytes.size();
  d.row_count = summary.edge_count;
  d.created_at = UtcTimestamp::now();
  // In an inverse file these bounds are destination ids, since its edges are filed under their
  // destination.
  d.min_key = NodeId(summary.min_key);
  d.max_key = NodeId(summary.max_key);
  d.min_lsn = summary.min_lsn;
  d.max_lsn = summary.max_lsn;
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  d.property_stats = summary.column_stats;
  d.kind_specific = KindSpecificStats::edges(summary.key_count, summary.tombstone_count, summary.degree_histogram);
  d.xxhash3_64 = xxh3_64(summary.bytes.data(), summary.bytes.size());
  file.file_bytes = summary.bytes;
  return file;
}

}  // namespace zorbel
