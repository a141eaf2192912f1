/*
 * Stores a namespace's state as numbered manifest bodies plus one pointer object that names the
 * current body. A commit writes the new body with a create-only put, then swaps the pointer under
 * the tag held in the base handle; until that swap succeeds the body has no effect. Loading goes
 * the other way, from pointer to body, and returns the handle that the next commit builds on. A
 * writer that loses a race reloads the manifest: a higher epoch there means it is fenced,
 * otherwise it only lost to another commit. Bootstrap creates version 0, and claiming an epoch is
 * itself a commit that raises the epoch by one.
 */
#include "storage/log/manifest.h"

#include <cstdint>
#include <limits>

#include "core/xxh3.h"

namespace zorbel {

namespace {

// The top value for versions and epochs. It is tested before adding one, because unsigned addition
// would wrap to 0 and break their rising order.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Works on the wrapped error that put_if_absent returns, so it unpacks the object store variant
// first; an error of another variant gives false. condition_failed below takes the store's raw
// error instead.
bool already_exists(const StorageError& e) {
  auto* v = e.as<StorageError::ObjectStoreV>();
  return v && v->error.kind == ObjectStoreError::Kind::AlreadyExists;
}

bool condition_failed(const ObjectStoreError& e) { return e.kind == ObjectStoreError::Kind::Precondition; }

StorageResult<Manifest> decode_manifest(const Bytes& bytes) {
  auto m = Manifest::from_json(bytes.view());
  if (!m.ok()) return Err(StorageError::json(std::move(m).error()));
  return std::move(m).value();
}

// After a lost create or swap: Fenced when a higher epoch holds the
// namespace now, else the lost race, with `found` as the caller says.
StorageError lost_race(const NamespaceStore& ns, const WriterIdentity& writer, const ManifestHandle& base,
                       bool found_is_fresh_pointer, uint64_t found) {
  // If this reload fails, its error replaces the race result, since without the current epoch the
  // two outcomes can't be told apart.
  auto fresh = load_manifest(ns);
  if (!fresh.ok()) return std::move(fresh).error();
  if (fresh->manifest.epoch > writer.epoch) return StorageError::fenced(writer.epoch, fresh->manifest.epoch);
  return StorageError::manifest_commit_cas(base.pointer.version,
                                           found_is_fresh_pointer ? fresh->pointer.version : found);
}

// The checks and outcomes of a pointer swap whose conditional put is
// `put(pointer)`.
template <typename Put>
StorageResult<ManifestHandle> swap_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                           const ManifestHandle& base, Manifest next, ManifestPointer pointer,
                                           Put&& put_pointer) {
  // Without a tag the put would be unconditional and two writers could
  // both move the pointer.
  if (!base.pointer_tag.e_tag && !base.pointer_tag.version) {
    // Refused before put_pointer runs, so the stored pointer stays as it was. Either an e_tag or a
    // version is enough to pass.
    return Err(StorageError::invariant(
        "the object store reported no version tag for the manifest pointer; refusing an unconditional swap"));
  }
  auto put = put_pointer(pointer);
  // The tag returned by the put goes into the new handle, so the caller can base its next commit
  // on it without loading again.
  if (put.ok()) return ManifestHandle::build(std::move(pointer), std::move(*put), std::move(next));
  if (condition_failed(put.error())) return Err(lost_race(ns, writer, base, true, 0));
  return Err(StorageError::object_store(std::move(put).error()));
}

}  // namespace

// The index has to be built before the return statement moves the manifest away, or it would read
// a moved-from list.
ManifestHandle ManifestHandle::build(ManifestPointer pointer, VersionTag tag, Manifest manifest) {
  auto index = SstIndex::build(manifest.ssts);
  return ManifestHandle{std::move(pointer), std::move(manifest), std::move(tag), std::move(index)};
}

// Create-only put: an object already at the location makes it fail, and callers detect that with
// already_exists. Bodies and the first pointer are written this way, so no writer here replaces an
// existing body.
StorageResult<VersionTag> put_if_absent(const NamespaceStore& ns, const ObjectPath& location, Bytes bytes) {
  auto put = ns.store->put(location, std::move(bytes), PutOptions::create());
  if (!put.ok()) return Err(StorageError::object_store(std::move(put).error()));
  return std::move(put).value();
}

// Reads the pointer, then the body it names. A swap between the two reads yields an older but
// consistent handle, because bodies are not overwritten here; a commit from that handle then fails
// on its stale tag.
StorageResult<ManifestHandle> load_manifest(const NamespaceStore& ns) {
  ObjectPath pointer_key = manifest_pointer_key(ns);
  auto got = ns.store->get(pointer_key);
  if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
  auto pointer = ManifestPointer::from_json(got->bytes.view());
  if (!pointer.ok()) return Err(StorageError::json(std::move(pointer).error()));

  // The pointer may only name the body of its own version in this
  // namespace; anything else is refused before it is read.
  ObjectPath body_key = manifest_body_key(ns, pointer->version);
  if (pointer->manifest_path != body_key.text()) {
    return Err(StorageError::corrupted(
        pointer_key.text(), "manifest_path '" + pointer->manifest_path + "' is not the body of version " +
                                std::to_string(pointer->version) + " in this namespace ('" + body_key.text() + "')"));
  }
  auto body = ns.store->get(body_key);
  if (!body.ok()) return Err(StorageError::object_store(std::move(body).error()));
  // Damage can leave a body that still reads (a key of an optional list
  // renamed reads as an unknown key, and the list as empty): the checksum
  // refuses it.
  if (pointer->manifest_xxhash3_64) {
    // Hashes the raw stored bytes, so it comes before parsing. A pointer that records no checksum
    // skips this test.
    const uint64_t found = xxh3_64(body->bytes.span());
    if (found != *pointer->manifest_xxhash3_64) {
      return Err(StorageError::corrupted(
          body_key.text(), "the body's XXH3-64 checksum is " + std::to_string(found) + " but the pointer " +
                               pointer_key.text() + " records " + std::to_string(*pointer->manifest_xxhash3_64) +
                               " for it; the body or the pointer is damaged"));
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(Manifest manifest, decode_manifest(body->bytes));
  // Later code takes the base version from the manifest in one place and from the pointer in
  // another, so a handle must not be built when the two differ.
  if (manifest.version != pointer->version) {
    return Err(StorageError::corrupted(body_key.text(), "manifest version " + std::to_string(manifest.version) +
                                                            " does not match pointer version " +
                                                            std::to_string(pointer->version)));
  }
  // The tag comes from the pointer read, not the body read: it is the pointer that the next swap
  // must find unchanged.
  return ManifestHandle::build(std::move(*pointer), std::move(got->meta.tag), std::move(manifest));
}

// Creates version 0 at epoch 0, body before pointer, so that the pointer doesn't name a body that
// isn't stored yet. If the body exists but the pointer doesn't, the interrupted bootstrap is
// completed; if both exist, the call fails with a precondition error.
StorageResult<ManifestHandle> bootstrap_namespace(const NamespaceStore& ns, const NodeId& writer_id) {
  Manifest genesis;
  genesis.version = 0;
  genesis.epoch = 0;
  genesis.writer_id = writer_id;
  genesis.created_at = UtcTimestamp::now();
  ObjectPath body_key = manifest_body_key(ns, 0);
  Bytes text(genesis.to_json());
  // Passes a copy, because the text is needed again below for the pointer's checksum.
  auto body = put_if_absent(ns, body_key, text);
  if (!body.ok()) {
    if (!already_exists(body.error())) return Err(std::move(body).error());
    StorageError bootstrapped = StorageError::precondition(
        "namespace '" + ns.namespace_name + "' already bootstrapped: " + body_key.text() + " exists");
    auto pointer = ns.store->head(manifest_pointer_key(ns));
    if (pointer.ok()) return Err(std::move(bootstrapped));
    if (pointer.error().kind != ObjectStoreError::Kind::NotFound) {
      return Err(StorageError::object_store(std::move(pointer).error()));
    }
    // A bootstrap stopped between the body and the pointer: finish it with
    // the body it left.
    auto got = ns.store->get(body_key);
    if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
    auto existing = Manifest::from_json(got->bytes.view());
    // Only a readable body still at version 0 and epoch 0 is adopted; anything else is reported as
    // already bootstrapped.
    if (!existing.ok() || existing->version != 0 || existing->epoch != 0) return Err(std::move(bootstrapped));
    genesis = std::move(*existing);
    // The stored bytes replace our own text because the checksum must match what is in the store,
    // and the earlier body has its own creation time. The returned handle also carries that body's
    // writer id, not the argument.
    text = std::move(got->bytes);
  }
  ManifestPointer pointer = pointer_to_body(ns, genesis, text.view());
  auto tag = put_if_absent(ns, manifest_pointer_key(ns), Bytes(pointer.to_json()));
  if (!tag.ok()) {
    // Two bootstraps can both get this far with the same body; the create-only put of the pointer
    // lets one of them win.
    if (already_exists(tag.error())) {
      return Err(StorageError::precondition("namespace '" + ns.namespace_name + "' already bootstrapped: pointer exists"));
    }
    return Err(std::move(tag).error());
  }
  return ManifestHandle::build(std::move(pointer), std::move(*tag), std::move(genesis));
}

// The strict form: `next` must be exactly base + 1, and a body already at that version counts as a
// lost race. write_manifest_body_past_orphans moves on to a later version instead.
StorageResult<ManifestPointer> write_manifest_body(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, const Manifest& next) {
  const Manifest& current = base.manifest;
  if (current.epoch > writer.epoch) return Err(StorageError::fenced(writer.epoch, current.epoch));
  // Must precede the next check: at the top value, version + 1 wraps to 0, and a `next` of version
  // 0 would pass.
  if (current.version == kMax) {
    return Err(StorageError::invariant("manifest version " + std::to_string(current.version) + " has no successor"));
  }
  if (next.version != current.version + 1) {
    return Err(StorageError::invariant("new manifest version " + std::to_string(next.version) + " must be " +
                                       std::to_string(current.version + 1) + " (base + 1)"));
  }
  // An equal epoch is accepted, as in an ordinary commit; only a lower one is refused.
  if (next.epoch < current.epoch) {
    return Err(StorageError::invariant("new epoch " + epoch_display(next.epoch) + " cannot regress below base epoch " +
                                       epoch_display(current.epoch)));
  }
  std::string text = next.to_json();
  // Taken before the text is moved into the put, since the pointer holds its checksum.
  ManifestPointer pointer = pointer_to_body(ns, next, text);
  auto put = put_if_absent(ns, manifest_body_key(ns, next.version), Bytes(std::move(text)));
  if (put.ok()) return pointer;
  // With base 7 and a body already at 8, the result is Fenced if a higher epoch now rules, else a
  // lost race reporting 7 and 8.
  if (already_exists(put.error())) return Err(lost_race(ns, writer, base, false, next.version));
  return Err(std::move(put).error());
}

// `rest` is the JSON that follows the head, reused so that a version change doesn't encode the
// whole manifest again. The reserved 128 is only a size hint for the head.
std::string manifest_body_text(const Manifest& next, std::string_view rest) {
  if (rest.empty()) return next.to_json();
  std::string text;
  text.reserve(128 + rest.size());
  next.append_json_head(text);
  text += rest;
  return text;
}

// `text` must be the exact bytes stored as the body, or load_manifest will refuse it on the
// checksum.
ManifestPointer pointer_to_body(const NamespaceStore& ns, const Manifest& body, std::string_view text) {
  return ManifestPointer{body.version, body.epoch, manifest_body_key(ns, body.version).text(), xxh3_64(text)};
}

// `next` is also an output: its version may have advanced on return, and the caller must pass that
// same object to the swap. A non-empty `text` must be the encoding of `next` as passed in, since
// its head is cut off by length on a retry.
StorageResult<ManifestPointer> write_manifest_body_past_orphans(const NamespaceStore& ns, const WriterIdentity& writer,
                                                                const ManifestHandle& base, Manifest& next,
                                                                std::string text) {
  Bytes body(text.empty() ? next.to_json() : std::move(text));
  while (true) {
    ManifestPointer pointer = pointer_to_body(ns, next, body.view());
    // The body is passed as a copy because a collision needs its text for the next round.
    auto put = put_if_absent(ns, manifest_body_key(ns, next.version), body);
    if (put.ok()) return pointer;
    if (!already_exists(put.error())) return Err(std::move(put).error());
    // Example with base 7 and a body already at 8: if the pointer still names 7, the loop tries 9,
    // and the later swap moves the pointer from 7 to 9. If the pointer has moved, the commit is
    // lost.
    ZORBEL_ASSIGN_OR_RETURN(ManifestHandle fresh, load_manifest(ns));
    if (fresh.manifest.epoch > writer.epoch) return Err(StorageError::fenced(writer.epoch, fresh.manifest.epoch));
    if (fresh.pointer.version != base.pointer.version) {
      return Err(StorageError::manifest_commit_cas(base.pointer.version, next.version));
    }
    // The pointer still names the base: this body is not part of the
    // namespace (a crashed writer's, or one whose writer has yet to swap the
    // pointer; the swap decides between us). Use the next version: only the
    // head of the text names it.
    if (next.version == kMax) {
      return Err(StorageError::invariant("no manifest version is free above " + std::to_string(base.pointer.version)));
    }
    // The old head is measured before the version is raised, since its length can change, as from
    // 9 to 10.
    std::string head;
    next.append_json_head(head);
    ++next.version;
    body = Bytes(manifest_body_text(next, body.view().substr(head.size())));
  }
}

StorageResult<ManifestHandle> cas_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, Manifest next,
                                                   ManifestPointer pointer) {
  return swap_pointer(ns, writer, base, std::move(next), std::move(pointer), [&](const ManifestPointer& p) {
    return ns.store->put(manifest_pointer_key(ns), Bytes(p.to_json()), PutOptions::update(base.pointer_tag));
  });
}

// Fixes the pointer bytes and the tag condition ahead of time; the swap itself happens in the
// cas_manifest_pointer overload that takes the prepared put.
StorageResult<std::unique_ptr<PreparedPut>> prepare_manifest_pointer(const NamespaceStore& ns,
                                                                     const ManifestHandle& base,
                                                                     const ManifestPointer& pointer) {
  auto prepared =
      ns.store->prepare_put(manifest_pointer_key(ns), Bytes(pointer.to_json()), PutOptions::update(base.pointer_tag));
  if (!prepared.ok()) return Err(StorageError::object_store(std::move(prepared).error()));
  return std::move(prepared).value();
}

// The `pointer` argument is not sent; it only goes into the returned handle. `prepared` must
// therefore come from the same pointer and base, or the handle would differ from the store.
StorageResult<ManifestHandle> cas_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, Manifest next,
                                                   ManifestPointer pointer, PreparedPut& prepared) {
  return swap_pointer(ns, writer, base, std::move(next), std::move(pointer),
                      [&](const ManifestPointer&) { return prepared.complete(); });
}

StorageResult<ManifestHandle> commit_manifest(const NamespaceStore& ns, const WriterIdentity& writer,
                                              const ManifestHandle& base, Manifest next) {
  ZORBEL_ASSIGN_OR_RETURN(ManifestPointer pointer, write_manifest_body(ns, writer, base, next));
  return cas_manifest_pointer(ns, writer, base, std::move(next), std::move(pointer));
}

// Retries only when the version moved without a higher epoch, such as after a commit by the
// current holder. If two claims start at epoch 4, both aim for 5; the loser reloads, sees 5 above
// its 4 and returns Fenced.
StorageResult<EpochClaim> claim_epoch(const NamespaceStore& ns) {
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(ManifestHandle base, load_manifest(ns));
    const Epoch base_epoch = base.manifest.epoch;
    if (base_epoch == kMax) return Err(StorageError::invariant("writer epoch " + epoch_display(base_epoch) + " has no successor"));
    if (base.manifest.version == kMax) {
      return Err(StorageError::invariant("manifest version " + std::to_string(base.manifest.version) + " has no successor"));
    }
    Manifest next = next_manifest(base.manifest, new_uuid_v7());
    next.epoch = base_epoch + 1;
    // The claim's fencing checks use the base epoch: a competing claim that
    // installed a higher epoch meanwhile makes this one fail with Fenced.
    const WriterIdentity writer{new_uuid_v7(), base_epoch};
    auto pointer = write_manifest_body_past_orphans(ns, writer, base, next);
    if (!pointer.ok()) {
      if (pointer.error().kind() == StorageError::Kind::ManifestCommitCas) continue;
      return Err(std::move(pointer).error());
    }
    auto handle = cas_manifest_pointer(ns, writer, base, std::move(next), std::move(*pointer));
    if (handle.ok()) return EpochClaim{std::move(*handle), writer.writer_id, base_epoch + 1};
    if (handle.error().kind() == StorageError::Kind::ManifestCommitCas) continue;
    return Err(std::move(handle).error());
  }
}

// The epoch carries over from the base, so an ordinary commit stays in its epoch; claim_epoch
// raises it afterwards and rules out the top version before calling.
Manifest next_manifest(const Manifest& base, const NodeId& writer_id) {
  Manifest next = base;  // a deep copy: the records own all their parts
  next.version = base.version + 1;
  next.writer_id = writer_id;
  next.created_at = UtcTimestamp::now();
  return next;
}

}  // namespace zorbel
