// FlushedFile: one sorted file of a flush with everything to upload for it,
// and the two operations that name a freshly written file and build its
// manifest entry from the writer's summary.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "storage/store/object_path.h"
#include "storage/store/paths.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/nodes_writer.h"

namespace zorbel {

struct FlushedFile {
  SstDescriptor descriptor;
  ObjectPath object_path;
  // Unique-property index side-cars, in the order of their descriptors
  // (node files only).
  std::vector<std::pair<ObjectPath, Bytes>> unique_uploads;
  std::optional<ObjectPath> bloom_object_path;
  Bytes file_bytes;
  std::optional<Bytes> bloom_bytes;  // present exactly with bloom_object_path
};

// A node file of `label`: fresh version-7 id, names, bloom side-car (when the
// summary carries a filter), unique-property index side-cars, descriptor.
StorageResult<FlushedFile> node_sst_descriptor(const NamespaceStore& ns, std::string_view label,
                                               const LabelDef& def, std::span<const NodeSstRow> rows,
                                               const NodeSstSummary& summary);

// A forward (inverse = false) or inverse edge file of `edge_type`.
StorageResult<FlushedFile> edge_sst_descriptor(const NamespaceStore& ns, std::string_view edge_type, bool inverse,
                                               const EdgeSstSummary& summary);

}  // namespace zorbel
