// The typed columns of an edge file as reads take them: cached or decoded
// once, and the file's order, told once per file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/property_value.h"
#include "storage/read/edge_columns.h"

namespace zorbel {

struct SstDescriptor;
struct Snapshot;
class EdgeSstReader;

// Puts `value` as the cell of `edge` of `column`: an integer or a float in
// its bits, anything else appended to `others` (a value put again on the
// same edge, last in `others`, replaces it there).
void put_edge_cell(EdgeColumn& column, uint64_t edge, PropertyValue value,
                   std::vector<std::pair<uint64_t, PropertyValue>>& others);

// The columns of `names` over every edge of the file of `descriptor`
// (opened by `reader`): those the snapshot holds, or its cache; else, with
// `decode`, decoded from the file's streams and offered to the cache. The
// snapshot keeps what it returns (Snapshot::held_edge_columns), so that a
// query decodes a file's column once however many reads take it.
// Nothing when not held and not to be decoded, or when the file does not
// decode (its edges are then for the caller to decode one by one, which
// reports the failures of those read).
using FileEdgeColumns = std::vector<std::shared_ptr<const EdgeColumn>>;
StorageResult<std::optional<FileEdgeColumns>> file_edge_columns(const Snapshot& snapshot,
                                                                const SstDescriptor& descriptor,
                                                                const EdgeSstReader& reader,
                                                                const std::string& edge_type,
                                                                std::span<const std::string> names, bool decode);

// Whether a read of `rows` rows of the file of `descriptor` (opened by
// `reader`) should take the file's columns whole: when the rows, added to
// those this snapshot's reads of some of its properties asked for before,
// are a share of its edges worth decoding every row for
// (EdgeSstReader::wants_many_rows). So a query that reads a file a few rows
// at a time, slice after slice, decodes its columns once instead of
// decoding the same parts of its streams for every slice.
bool file_rows_many(const Snapshot& snapshot, const SstDescriptor& descriptor, const EdgeSstReader& reader,
                    uint64_t rows);

// reader.strictly_ordered() for the file of `descriptor`, whose answer the
// snapshot's cache keeps by object path beyond the reader's life.
StorageResult<bool> edge_file_strictly_ordered(const Snapshot& snapshot, const SstDescriptor& descriptor,
                                               const EdgeSstReader& reader);

}  // namespace zorbel
