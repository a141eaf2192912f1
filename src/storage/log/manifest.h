// The manifest store: the commit protocol of one namespace.
//
// Manifest bodies are immutable: each is written once, create-only, under
// the key of its version. The pointer "manifest/current.json" names the
// current body and is the single source of truth: it is replaced only by a
// put conditional on the version tag its writer last saw, so of two writers
// racing from one version exactly one moves it. A body the pointer does not
// name (left by a crash or a lost race) is ignored by every reader. Writer
// epochs fence superseded writers: each open of an existing namespace claims
// the next epoch, and a writer whose epoch is below the current manifest's is
// refused.
//
// Crashes never make a namespace unopenable: an epoch claim that finds a body
// the pointer never advanced to installs its manifest at the next free
// version, and a bootstrap that finds the genesis body without a pointer
// completes the bootstrap with that body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/manifest.h"
#include "core/node_id.h"
#include "storage/store/object_store.h"
#include "storage/store/paths.h"
#include "storage/log/sst_index.h"

namespace zorbel {

// The writer's view of the current manifest version.
struct ManifestHandle {
  ManifestPointer pointer;
  Manifest manifest;  // manifest.version == pointer.version
  // The pointer object's version tag as the store reported it; the
  // condition of the next pointer swap.
  VersionTag pointer_tag;
  std::shared_ptr<const SstIndex> sst_index;

  static ManifestHandle build(ManifestPointer pointer, VersionTag tag, Manifest manifest);
};

// Who writes: the fencing checks consult only the epoch.
struct WriterIdentity {
  NodeId writer_id;
  Epoch epoch = 0;
};

// The result of an epoch claim: the installed manifest, and the writer id
// and epoch the claimant uses from then on.
struct EpochClaim {
  ManifestHandle handle;
  NodeId writer_id;
  Epoch epoch = 0;
};

// One create-only put; returns the new version tag. Every failure, an
// existing object included, is an ObjectStore error.
StorageResult<VersionTag> put_if_absent(const NamespaceStore& ns, const ObjectPath& location, Bytes bytes);

// Loads the pointer and the body it names. The pointer must name the body
// key of its own version in this namespace, the body must match the
// checksum the pointer records for it (when it records one) and carry that
// version; otherwise Corrupted, naming the body for a checksum that does
// not match, so that a damaged body is refused before anything reads it,
// and nothing is built (or written) on a body that merely looks whole. A
// missing pointer or body is an ObjectStore NotFound error.
StorageResult<ManifestHandle> load_manifest(const NamespaceStore& ns);

// Installs the genesis manifest (version 0, epoch 0): its body, then the
// pointer. When the body of version 0 exists but no pointer does (an
// interrupted bootstrap), installs the pointer to that body. When the
// pointer exists: Precondition.
StorageResult<ManifestHandle> bootstrap_namespace(const NamespaceStore& ns, const NodeId& writer_id);

// Writes `next` (version base + 1) create-only. When that body exists:
// Fenced if a higher epoch is current, else ManifestCommitCas.
StorageResult<ManifestPointer> write_manifest_body(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, const Manifest& next);

// The body text of `next`: its head followed by `rest`, the text
// Manifest::append_json_rest writes for it, when a caller has that at hand
// (sparing the encoding of every listed file and segment again); else the
// whole encoding.
std::string manifest_body_text(const Manifest& next, std::string_view rest = {});

// The pointer that names `body`, stored as `text`: its version, epoch, key,
// and the checksum of the text, which load_manifest checks.
ManifestPointer pointer_to_body(const NamespaceStore& ns, const Manifest& body, std::string_view text);

// Writes `next` create-only at `next.version` or, past bodies that the
// pointer never advanced to (it still names `base`), at the first free
// version after them; raises `next.version` accordingly. A failed writer
// retrying its commit, and the epoch claim, write their body this way, so a
// body left by a crash or a failed attempt never blocks the namespace. When
// the pointer has moved: Fenced if a higher epoch is current, else
// ManifestCommitCas. `text`, when given, is manifest_body_text of `next`.
StorageResult<ManifestPointer> write_manifest_body_past_orphans(const NamespaceStore& ns,
                                                                const WriterIdentity& writer,
                                                                const ManifestHandle& base,
                                                                Manifest& next,
                                                                std::string text = {});

// Swaps the pointer from `base` to `pointer` conditionally on base's tag.
// A failed condition: Fenced if a higher epoch is current, else
// ManifestCommitCas.
StorageResult<ManifestHandle> cas_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, Manifest next,
                                                   ManifestPointer pointer);

// The swap of the pointer from `base` to `pointer`, prepared ahead of the
// writes it must follow (see ObjectStore::prepare_put): on a store that can,
// its bytes are then already durable when the swap is made.
StorageResult<std::unique_ptr<PreparedPut>> prepare_manifest_pointer(const NamespaceStore& ns,
                                                                     const ManifestHandle& base,
                                                                     const ManifestPointer& pointer);
// cas_manifest_pointer through `prepared`, which prepare_manifest_pointer
// made for the same base and pointer: the same checks and outcomes.
StorageResult<ManifestHandle> cas_manifest_pointer(const NamespaceStore& ns, const WriterIdentity& writer,
                                                   const ManifestHandle& base, Manifest next,
                                                   ManifestPointer pointer, PreparedPut& prepared);

// write_manifest_body, then cas_manifest_pointer.
StorageResult<ManifestHandle> commit_manifest(const NamespaceStore& ns, const WriterIdentity& writer,
                                              const ManifestHandle& base, Manifest next);

// Claims the next writer epoch: installs a manifest one version later (or at
// the next free version past bodies the pointer never advanced to) with the
// epoch raised by one. Retries while other writers move the pointer; fails
// with Fenced when another claim installed a higher epoch first.
StorageResult<EpochClaim> claim_epoch(const NamespaceStore& ns);

// The next manifest after `base`: version + 1, same epoch, the given writer,
// created now, schema, sorted files and log segments copied.
Manifest next_manifest(const Manifest& base, const NodeId& writer_id);

}  // namespace zorbel
