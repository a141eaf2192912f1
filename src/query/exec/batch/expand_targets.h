// The destination nodes of a batch expansion, looked up once per distinct
// id: which ids are live nodes (of the destination label, or of any label,
// the first ascending that has one) and the properties read of each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "storage/read/read.h"
#include "storage/read/source_edges.h"

namespace zorbel::batch {

struct Targets {
  // Per id looked up: its row in `nodes`, or -1 when no such node lives.
  std::vector<int32_t> row;
  NodeSlot nodes;
};

// The ids of some numbered nodes of an image: the number of each.
struct ImageNumbers {
  const CsrAdjacency& image;
  std::span<const uint32_t> numbers;  // each below the image's keys and other nodes
};

// Looks up `ids` (ascending, distinct) under `label` (absent: every label).
// With `numbered` (the ids' numbers in an image), many ids of which no
// stored property is read, a share of the label's nodes, are told live by
// the image's kept facts.
ExecResult<Targets> look_up_targets(const Snapshot& snapshot, const std::optional<std::string>& label,
                                    const std::vector<NodeId>& ids, const PropertyReads& reads,
                                    const ImageNumbers* numbered = nullptr);

using PropertyColumns = std::map<std::string, Column, std::less<>>;
using StoredNullRows = std::map<std::string, std::vector<uint8_t>, std::less<>>;
using PropertyCells = std::vector<std::pair<std::size_t, PropertyValue>>;

// The column of `rows` rows holding `cells` (ascending by row), a Null
// cell on the other rows; a stored Null cell sets its row in `stored_null`
// (left empty when there is none).
Column column_from_cells(std::size_t rows, PropertyCells& cells, std::vector<uint8_t>& stored_null);
// The same from several lists of cells whose rows follow one another.
Column column_from_cells(std::size_t rows, std::span<PropertyCells* const> lists, std::vector<uint8_t>& stored_null);

// Property columns of `rows` rows from the maps of found views: every name
// (and `all_properties`) or the names read, a Null cell where one lacks it.
void fill_property_columns(std::vector<PropertyMap>& maps, const PropertyReads& reads, PropertyColumns& columns,
                           StoredNullRows& stored_nulls, bool& all_properties);
// The same from the cells of each name over `rows` rows (a name's cells in
// one list or in several, as edges_of_sources gives them).
void fill_property_columns(std::size_t rows, std::vector<EdgePropertyCells>& lists, const PropertyReads& reads,
                           PropertyColumns& columns, StoredNullRows& stored_nulls, bool& all_properties);

}  // namespace zorbel::batch
