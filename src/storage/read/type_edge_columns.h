// Every live edge of one edge type with a few of its properties, for scans
// that read nothing else of the edges than those properties and their ends.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/read/edge_columns.h"
#include "storage/read/edge_file_columns.h"
#include "storage/sst/views.h"

namespace zorbel {

struct CsrAdjacency;
struct Snapshot;

struct TypeEdgeColumns {
  // Every live edge's (source, destination), ascending.
  std::vector<std::pair<NodeId, NodeId>> pairs;
  // Per name asked, in that order: its cells over `pairs`.
  std::vector<EdgeColumn> columns;
};

// The live edges of `edge_type`, merged from the memtable and the forward
// edge files by (source, destination), the newest record of a pair winning,
// tombstones dropped, with the properties `names` of each. A file's
// properties come from its typed columns (cached, else decoded and offered
// to the cache); a file whose columns do not decode has its live edges
// decoded one by one, which reports what they fail on.
StorageResult<TypeEdgeColumns> scan_type_edge_columns(const Snapshot& snapshot, const std::string& edge_type,
                                                      std::span<const std::string> names);

// The edges of `edge_type` in `direction` as the snapshot's cached and
// numbered adjacency image lays them out, with the columns of `names` by
// the image's slots.
struct ImageEdgeColumns {
  std::shared_ptr<const CsrAdjacency> image;
  FileEdgeColumns columns;
};

// The image and columns above when they tell the type's edges as they are:
// the type has at most one edge file in that direction, holding each (key,
// partner) once, in order, so that its rows are the files' image's slots.
// When the memtable holds records of the type, the image is the one with
// them merged over the file's (its slots taking the file's cells or the
// memtable records' properties); with neither a file nor such records,
// nothing. Nothing also when the image cannot be had or what it reads does
// not decode: a scan of the files then reports what fails.
StorageResult<std::optional<ImageEdgeColumns>> image_edge_columns(const Snapshot& snapshot,
                                                                  const std::string& edge_type,
                                                                  EdgeDirection direction,
                                                                  std::span<const std::string> names);

}  // namespace zorbel
