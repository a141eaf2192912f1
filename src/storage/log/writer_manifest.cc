#include "storage/log/writer_manifest.h"

#include <string>
#include <utility>

namespace zorbel {
namespace {

// Opens that lose a race retry; each loss means another open won, so
// contenders settle long before this.
constexpr int kAttempts = 64;

StorageResult<bool> pointer_exists(const NamespaceStore& ns) {
  auto head = ns.store->head(manifest_pointer_key(ns));
  if (head.ok()) return true;
  if (head.error().kind == ObjectStoreError::Kind::NotFound) return false;
  return Err(StorageError::object_store(std::move(head).error()));
}

// The objects of the namespace other than the genesis body: the history a
// missing pointer must not hide. Returns the newest manifest body among
// them in `newest_body` (empty when there is none).
StorageResult<size_t> history_without_pointer(const NamespaceStore& ns, std::string& newest_body) {
  auto listed = ns.store->list(namespace_path(ns));
  if (!listed.ok()) return Err(StorageError::object_store(std::move(listed).error()));
  const ObjectPath genesis = manifest_body_key(ns, 0);
  const std::string bodies = namespace_path(ns, {"manifest", "v"}).text();
  size_t count = 0;
  for (const ObjectMeta& meta : *listed) {
    if (meta.location == genesis) continue;
    ++count;
    const std::string& text = meta.location.text();
    if (text.starts_with(bodies) && text.ends_with(".json") && text > newest_body) newest_body = text;
  }
  return count;
}

StorageError missing_pointer(const NamespaceStore& ns, size_t objects, const std::string& newest_body) {
  std::string detail = "the manifest pointer is missing, but the namespace holds " + std::to_string(objects) +
                       " other object(s)";
  if (!newest_body.empty()) detail += " (newest manifest body: " + newest_body + ")";
  detail += "; refusing to open it as an empty namespace";
  return StorageError::corrupted(manifest_pointer_key(ns).text(), std::move(detail));
}

}  // namespace

StorageResult<EpochClaim> take_writer_manifest(const NamespaceStore& ns) {
  const std::string pointer_key = manifest_pointer_key(ns).text();
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kAttempts;
    auto loaded = load_manifest(ns);
    if (loaded.ok()) {
      auto claim = claim_epoch(ns);
      // Another open claimed a higher epoch first: claim past it.
      if (!claim.ok() && claim.error().kind() == StorageError::Kind::Fenced && !last) continue;
      return claim;
    }
    if (!loaded.error().is_not_found()) return Err(std::move(loaded).error());
    const std::string& missing = loaded.error().as<StorageError::ObjectStoreV>()->error.path;
    if (missing != pointer_key) {
      return Err(StorageError::corrupted(
          missing, "the manifest body that the pointer " + pointer_key + " names is missing"));
    }

    std::string newest_body;
    ZORBEL_ASSIGN_OR_RETURN(size_t history, history_without_pointer(ns, newest_body));
    if (history > 0) {
      // The pointer may have appeared since it was looked for (another open
      // bootstrapped and committed meanwhile): then open that.
      ZORBEL_ASSIGN_OR_RETURN(bool appeared, pointer_exists(ns));
      if (appeared && !last) continue;
      return Err(missing_pointer(ns, history, newest_body));
    }
    auto genesis = bootstrap_namespace(ns, new_uuid_v7());
    if (genesis.ok()) {
      const Epoch epoch = genesis->manifest.epoch;
      return EpochClaim{std::move(*genesis), new_uuid_v7(), epoch};
    }
    // Another open bootstrapped the namespace first: open it.
    if (genesis.error().kind() == StorageError::Kind::Precondition && !last) {
      ZORBEL_ASSIGN_OR_RETURN(bool appeared, pointer_exists(ns));
      if (appeared) continue;
    }
    return Err(std::move(genesis).error());
  }
}

}  // namespace zorbel
