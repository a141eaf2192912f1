/*
 * Resolves a snapshot's schema questions and loads the sorted files and bloom side-cars its reads
 * need. Relative paths become object paths under the snapshot's namespace; whole objects then go
 * through one helper that tries the byte cache, falls back to the store and fills the cache.
 * Sorted files pass their descriptor along to be checked after a store read, while other objects
 * pass none. Bloom filters add a second cache layer, holding the decoded form above the raw bytes.
 */
#include "storage/read/read.h"

#include <utility>

#include "core/profile.h"
#include "core/xxh3.h"
#include "storage/store/paths.h"
#include "storage/sst/bloom.h"

namespace zorbel {
namespace {

// A sorted file's bytes as its descriptor describes them: its length, and
// its checksum where the writer recorded one.
StorageStatus check_sst_bytes(const SstDescriptor& d, const ObjectPath& path, const Bytes& bytes) {
  // The length is compared first, so a truncated file is reported with both sizes and without
  // hashing it.
  if (bytes.size() != d.size_bytes) {
    return Err(StorageError::corrupted(path.text(), "sorted file has " + std::to_string(bytes.size()) +
                                                        " bytes, its descriptor says " +
                                                        std::to_string(d.size_bytes)));
  }
  // A descriptor without a recorded checksum passes on length alone.
  if (d.xxhash3_64 && xxh3_64(bytes.data(), bytes.size()) != *d.xxhash3_64) {
    return Err(StorageError::corrupted(path.text(), "sorted file does not match its checksum"));
  }
  return Ok();
}

// The whole object through the byte cache; a sorted file (`descriptor`
// given) is checked once, as it comes from the store, so that the cache only
// ever holds files as their writer made them.
StorageResult<Bytes> fetch(const Snapshot& snapshot, const ObjectPath& path, const SstDescriptor* descriptor) {
  const auto& cache = snapshot.sst_cache;
  if (cache) {
    // A hit returns here, before the store is asked or the descriptor is looked at.
    if (std::optional<Bytes> cached = cache->get_bytes(path.text())) return std::move(*cached);
  }
  auto got = snapshot.store->get_immutable(path);
  if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
  Bytes bytes = std::move(got).value();
  if (descriptor) ZORBEL_TRY(check_sst_bytes(*descriptor, path, bytes));
  // Inserting must stay after the check: a mismatch has already returned by then, leaving nothing
  // in the cache.
  if (cache) cache->insert_bytes(path.text(), bytes);
  return bytes;
}

}  // namespace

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
  // An undeclared type gives an empty list, just as a declared type without properties does.
  if (it == types.end()) return names;
  names.reserve(it->second.properties.size());
  for (const PropertyDef& p : it->second.properties) names.push_back(p.name);
  return names;
}

ObjectPath Snapshot::object_path(const std::string& relative) const {
  return namespace_path(NamespaceStore{store, prefix, namespace_name}, {relative});
}

StorageResult<Bytes> Snapshot::fetch_sst(const SstDescriptor& descriptor) const {
  return fetch(*this, object_path(descriptor.path), &descriptor);
}

StorageResult<Bytes> Snapshot::fetch_object(const ObjectPath& path) const { return fetch(*this, path, nullptr); }

bool Snapshot::reads_node_file_by_ranges(const SstDescriptor& descriptor) const {
  if (node_fetch_policy == NodeFetchPolicy::Ranged) return true;
  if (node_fetch_policy != NodeFetchPolicy::BySize) return false;
  // With a threshold of 16777216, a file of exactly that size is read by ranges; one of 16777215
  // bytes is read whole unless a cache is present and cannot keep it.
  if (descriptor.size_bytes >= ranged_read_threshold) return true;
  return sst_cache && !sst_cache->can_keep_object(object_path(descriptor.path).text(), descriptor.size_bytes);
}

StorageResult<bool> Snapshot::bloom_may_contain(const SstDescriptor& descriptor, const NodeId& key) const {
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const BloomFilter> filter, bloom_filter(descriptor));
  // A null filter means no side-car, which rules nothing out, so the answer is true.
  return !filter || filter->may_contain(std::span<const uint8_t, 16>(key.bytes()));
}

StorageResult<std::shared_ptr<const BloomFilter>> Snapshot::bloom_filter(const SstDescriptor& descriptor) const {
  if (!descriptor.bloom) return std::shared_ptr<const BloomFilter>();
  const ObjectPath path = object_path(descriptor.bloom->path);
  // A side-car is decoded once and then probed from the cache.
  if (sst_cache) {
    if (auto filter = sst_cache->get_bloom(path.text())) return filter;
  }
  ZORBEL_ASSIGN_OR_RETURN(Bytes body, fetch_object(path));
  // A failed fetch or decode returns its error before the insert below, so only decoded filters
  // are cached.
  ZORBEL_ASSIGN_OR_RETURN(BloomFilter decoded, BloomFilter::decode(descriptor.bloom->path, body.span()));
  auto filter = std::make_shared<const BloomFilter>(std::move(decoded));
  if (sst_cache) sst_cache->insert_bloom(path.text(), filter);
  return filter;
}

}  // namespace zorbel
