/*
 * Builds one index body and its descriptor for each unique property of a label that has at least
 * one string value in the given rows. Every such property makes its own pass over the rows and
 * decodes their records again. A record that fails to decode ends the whole build with that error.
 */
#include "storage/sst/unique_index_sidecars.h"

#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/sst/flushed_names.h"
#include "storage/sst/unique_index.h"

namespace zorbel {

StorageResult<std::vector<UniqueIndexSidecar>> build_unique_index_sidecars(const NamespaceStore& ns,
                                                                         std::string_view file_id_text,
                                                                         std::string_view label,
                                                                         const LabelDef& def,
                                                                         std::span<const NodeSstRow> rows) {
  std::vector<UniqueIndexSidecar> out;
  for (const PropertyDef& p : def.properties) {
    if (!p.unique) continue;
    UniqueIndexMap index;
    for (const NodeSstRow& row : rows) {
      if (!row.record) continue;
      ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(row.record->view()));
      auto it = record.properties.find(p.name);
      // Only strings are indexed; a missing property, a null or a value of another kind leaves the
      // row out.
      if (it == record.properties.end() || it->second.kind() != PropertyValue::Kind::Str) continue;
      // When two rows share a text, the later one in rows wins, so the order of rows matters.
      index.insert_or_assign(it->second.as_str(), row.node_id);
    }
    if (index.empty()) continue;
    const std::string name = unique_index_object_name(file_id_text, kNodesKindWord, label, p.name);
    UniqueIndexSidecar sidecar;
    sidecar.body = Bytes(encode_unique_index_body(index));
    sidecar.descriptor.property = p.name;
    sidecar.descriptor.path = sst_descriptor_path(kFlushLevel, name);
    // Size and hash describe the encoded bytes, so the body must be set first. The entry count is
    // that of distinct texts, which can be lower than the number of rows.
    sidecar.descriptor.size_bytes = sidecar.body.size();
    sidecar.descriptor.entry_count = index.size();
    sidecar.descriptor.xxhash3_64 = xxh3_64(sidecar.body.data(), sidecar.body.size());
    sidecar.object_path = sst_object_path(ns, kFlushLevel, name);
    out.push_back(std::move(sidecar));
  }
  return out;
}

}  // namespace zorbel
