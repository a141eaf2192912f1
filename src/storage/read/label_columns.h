// A run of live nodes of one label laid out by column, for bulk export:
// ids, lsns and schema versions by row (ascending id), and per property name
// the cells of the rows that hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace zorbel {

struct LabelColumns {
  std::vector<NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> schema_versions;
  // By name, ascending: (row, value) for each row that has the property, in
  // row order.
  std::map<std::string, std::vector<std::pair<size_t, PropertyValue>>> properties;
};

}  // namespace zorbel
