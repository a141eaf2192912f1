#include "storage/read/read.h"

#include <utility>

#include "core/profile.h"
#include "storage/store/paths.h"
#include "storage/sst/bloom.h"

namespace zorbel {

LabelDef Snapshot::label_def(const std::string& label) const {
  const auto& labels = manifest->manifest.schema.labels;
  auto it = labels.find(label);
  if (it != labels.end()) return it->second;
  return LabelDef{label, {}};
}

std::vector<std::string> Snapshot::edge_property_names(const std::string& edge_type) const {
  std::vector<std::string> names;
  const auto& types = manifest->manifest.schema.edge_types;
  auto it = types.find(edge_type);
  if (it == types.end()) return names;
  names.reserve(it->second.properties.size());
  for (const PropertyDef& p : it->second.properties) names.push_back(p.name);
  return names;
}

ObjectPath Snapshot::object_path(const std::string& relative) const {
  return namespace_path(NamespaceStore{store, prefix, namespace_name}, {relative});
}

StorageResult<Bytes> Snapshot::fetch_sst(const SstDescriptor& descriptor) const {
  return fetch_object(object_path(descriptor.path));
}

StorageResult<Bytes> Snapshot::fetch_object(const ObjectPath& path) const {
  if (sst_cache) {
    if (std::optional<Bytes> cached = sst_cache->get_bytes(path.text())) return std::move(*cached);
  }
  auto got = store->get_immutable(path);
  if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
  Bytes bytes = std::move(got).value();
  if (sst_cache) sst_cache->insert_bytes(path.text(), bytes);
  return bytes;
}

StorageResult<bool> Snapshot::bloom_may_contain(const SstDescriptor& descriptor, const NodeId& key) const {
  if (!descriptor.bloom) return true;
  const ObjectPath path = object_path(descriptor.bloom->path);
  const std::span<const uint8_t, 16> id(key.bytes());
  // A side-car is decoded once and then probed from the cache.
  if (sst_cache) {
    if (auto filter = sst_cache->get_bloom(path.text())) return filter->may_contain(id);
  }
  ZORBEL_ASSIGN_OR_RETURN(Bytes body, fetch_object(path));
  ZORBEL_ASSIGN_OR_RETURN(BloomFilter filter, BloomFilter::decode(descriptor.bloom->path, body.span()));
  const bool maybe = filter.may_contain(id);
  if (sst_cache) sst_cache->insert_bloom(path.text(), std::make_shared<const BloomFilter>(std::move(filter)));
  return maybe;
}

}  // namespace zorbel
