/*
 * Lists the objects under a namespace's sst path and deletes those a given manifest does not name
 * as a sorted file, bloom filter or unique property index. Deletion considers only the paths in
 * the list it is handed.
 */
#include "storage/log/unreferenced_files.h"

#include <string>
#include <unordered_set>
#include <utility>

namespace zorbel {

StorageResult<std::vector<ObjectPath>> list_sorted_file_objects(const NamespaceStore& ns) {
  auto listed = ns.store->list(namespace_path(ns, {"sst"}));
  if (!listed.ok()) return Err(StorageError::object_store(std::move(listed).error()));
  std::vector<ObjectPath> out;
  out.reserve(listed->size());
  for (ObjectMeta& meta : *listed) out.push_back(std::move(meta.location));
  return out;
}

StorageStatus delete_unreferenced_files(const NamespaceStore& ns, const std::vector<ObjectPath>& listed,
                                        const Manifest& current) {
  std::unordered_set<std::string> referenced;
  // Manifest paths are relative; resolving them through namespace_path gives full text that can be
  // compared with the listed locations.
  const auto reference = [&](const std::string& relative) {
    referenced.insert(namespace_path(ns, {relative}).text());
  };
  for (const SstDescriptor& d : current.ssts) {
    reference(d.path);
    if (d.bloom) reference(d.bloom->path);
    for (const UniquePropertyIndexDescriptor& index : d.unique_property_indices) reference(index.path);
  }
  for (const ObjectPath& location : listed) {
    if (referenced.contains(location.text())) continue;
    auto deleted = ns.store->delete_object(location);
    // An object already gone counts as deleted, so a repeated run passes over it. Another error
    // stops the loop, leaving later objects in place.
    if (!deleted.ok() && deleted.error().kind != ObjectStoreError::Kind::NotFound) {
      return Err(StorageError::object_store(std::move(deleted).error()));
    }
  }
  return Ok();
}

}  // namespace zorbel
