// The flush: everything the writer session holds in its memtable becomes
// level-0 sorted files (a node file per label, a forward and an inverse edge
// file per edge type, with their side-cars), uploaded side by side and then
// recorded in a new manifest that lists no log segment any more.
//
// Entry point: WriterSession::flush (declared with the session). It commits
// the pending batch first; on any later failure the session keeps its
// memtable and manifest as they were, and objects already uploaded stay in
// the store unreferenced until a later open removes them (see
// storage/log/unreferenced_files.h). An empty memtable writes nothing and commits no
// manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/log/manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/store/object_store.h"
#include "storage/store/paths.h"
#include "storage/sst/edges/writer.h"

namespace zorbel {

struct FlushOutcome {
  // The manifest the flush committed; the current one when nothing was
  // flushed.
  ManifestHandle manifest;
  uint64_t files_written = 0;           // node files plus edge files
  uint64_t bloom_sidecars_written = 0;  // of those, files with a bloom side-car
};

// One edge entry of the memtable as the flush takes it.
struct EdgeFlushRow {
  std::optional<Bytes> record;  // the edge write record; nothing for a tombstone
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
};

// Writes and uploads the files of `memtable` and commits the manifest after
// `current`; changes nothing in a session. `schema` is recorded in the new
// manifest and gives the label and edge-type declarations.
StorageResult<FlushOutcome> flush_memtable(const NamespaceStore& ns, const Schema& schema,
                                           const ManifestHandle& current, const NodeId& writer_id, Epoch epoch,
                                           const Memtable& memtable);

// The edge-file record of one row; `declared` are the edge type's declared
// property names in declaration order.
StorageResult<EdgeSstRecord> edge_flush_record(const EdgeFlushRow& row, std::span<const std::string> declared);

// Objects below this size are written with one create-only put; larger ones
// through a multipart upload in parts of kUploadPartBytes.
inline constexpr uint64_t kSinglePutMaxBytes = 4194304;
inline constexpr uint64_t kUploadPartBytes = 5242880;

StorageStatus upload_sst_object(ObjectStore& store, const ObjectPath& path, const Bytes& bytes);

}  // namespace zorbel
