// Lookup by unique property: the node of a label whose property holds a
// given text. Three ways to the answer, in this order: a value map cached
// for the label and property in this manifest version; the unique-index
// side-cars of the label's node files (when every file has one) with the
// memtable; a scan of the label, which also fills the cache.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/xxh3.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/sst/unique_index.h"

namespace zorbel {

namespace {

bool holds_text(const PropertyMap& properties, const std::string& property, const std::string& value) {
  auto it = properties.find(property);
  return it != properties.end() && it->second.kind() == PropertyValue::Kind::Str && it->second.as_str() == value;
}

// The side-car of `property` among a node file's side-cars, if any.
const UniquePropertyIndexDescriptor* sidecar_of(const SstDescriptor& d, const std::string& property) {
  for (const UniquePropertyIndexDescriptor& u : d.unique_property_indices) {
    if (u.property == property) return &u;
  }
  return nullptr;
}

struct Candidate {
  NodeId id;
  uint64_t lsn;
};

}  // namespace

StorageResult<std::optional<NodeView>> Snapshot::lookup_node_by_property(const std::string& label,
                                                                         const std::string& property,
                                                                         const std::string& value) const {
  profile::ProfileSpan span("Snapshot::lookup_node_by_property");

  // A map built from this very state answers directly.
  std::optional<UniqueIndexEntry> cached;
  if (unique_index_cache) cached = unique_index_cache->lookup(label, property);
  if (cached && cached->version == version()) {
    auto it = cached->values->find(value);
    if (it == cached->values->end()) return std::optional<NodeView>();
    return lookup_node(label, it->second);
  }

  const std::span<const size_t> files = sst_index().lookup(SstKind::Nodes, label);
  const bool every_file_indexed =
      !files.empty() && std::all_of(files.begin(), files.end(),
                                    [&](size_t pos) { return sidecar_of(ssts()[pos], property) != nullptr; });

  if (every_file_indexed) {
    profile::ProfileSpan sidecar_span("Snapshot::lookup_node_by_property.sidecar");
    // Every node that may hold the value now: memtable versions that hold
    // it, and ids the side-cars map it to, each with the lsn it is known by.
    std::vector<Candidate> candidates;
    ZORBEL_TRY(read_detail::for_each_node_of_label(
        memtable, label, [&](const NodeId& id, const MemValue& entry) -> StorageStatus {
          if (entry.is_tombstone()) return Ok();
          ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(entry.payload->view()));
          if (holds_text(record.properties, property, value)) candidates.push_back({id, entry.lsn});
          return Ok();
        }));
    for (size_t pos : files) {
      const SstDescriptor& d = ssts()[pos];
      const UniquePropertyIndexDescriptor& sidecar = *sidecar_of(d, property);
      const ObjectPath path = object_path(sidecar.path);
      ZORBEL_ASSIGN_OR_RETURN(Bytes body, fetch_object(path));
      if (body.size() != sidecar.size_bytes ||
          (sidecar.xxhash3_64 && xxh3_64(body.data(), body.size()) != *sidecar.xxhash3_64)) {
        return Err(StorageError::corrupted(path.text(), "unique-index side-car does not match its descriptor"));
      }
      ZORBEL_ASSIGN_OR_RETURN(UniqueIndexMap index, decode_unique_index_sidecar(body.span()));
      auto it = index.find(value);
      if (it != index.end()) candidates.push_back({it->second, d.max_lsn});
    }
    // Newest first; of equal lsns the memtable, then the files in index
    // order. A side-car or an older memtable version can name a node whose
    // current version holds another value: each candidate is confirmed.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.lsn > b.lsn; });
    std::vector<NodeId> tried;
    for (const Candidate& c : candidates) {
      if (std::find(tried.begin(), tried.end(), c.id) != tried.end()) continue;
      tried.push_back(c.id);
      ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> node, lookup_node(label, c.id));
      if (node && holds_text(node->properties, property, value)) return node;
    }
    return std::optional<NodeView>();
  }

  ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> nodes, scan_label(label));
  auto values = std::make_shared<UniqueValueMap>();
  std::optional<NodeView> answer;
  for (NodeView& node : nodes) {
    auto it = node.properties.find(property);
    if (it == node.properties.end() || it->second.kind() != PropertyValue::Kind::Str) continue;
    values->insert_or_assign(it->second.as_str(), node.id);
    if (it->second.as_str() == value) answer = std::move(node);
  }
  if (unique_index_cache) unique_index_cache->insert(label, property, UniqueIndexEntry{version(), std::move(values)});
  return answer;
}

}  // namespace zorbel
