// The unique-property index side-cars of one node file: for each property the
// label declares unique, the text values of the file's live nodes mapped to
// the ids holding them ("{file id}-nodes-{label}.idx_{property}.bin").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "storage/store/object_path.h"
#include "storage/store/paths.h"
#include "storage/sst/nodes_builder.h"

namespace zorbel {

struct UniqueIndexSidecar {
  UniquePropertyIndexDescriptor descriptor;  // path relative to the namespace
  ObjectPath object_path;
  Bytes body;
};

// One side-car per unique property with at least one text value among the
// live rows, in declaration order. Rows must be in ascending id order; of
// equal texts the larger id wins. A record that does not decode is the
// decoder's StorageError::Json.
StorageResult<std::vector<UniqueIndexSidecar>> build_unique_index_sidecars(const NamespaceStore& ns,
                                                                         std::string_view file_id_text,
                                                                         std::string_view label,
                                                                         const LabelDef& def,
                                                                         std::span<const NodeSstRow> rows);

}  // namespace zorbel
