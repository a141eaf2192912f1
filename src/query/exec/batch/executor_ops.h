// The operators the batch executor runs itself, each over its input table:
// node scans and lookups, ordering and duplicate removal. Private to the
// batch executor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The nodes of a label scan (every label in turn without one), at most
// `bound` of them when given, with the properties the scan fetches.
ExecResult<Table> scan_nodes(const plan::NodeScan& op, const walker::RunContext& ctx,
                             std::optional<uint64_t> bound);

// The input rows whose lookup finds a node, each with the node bound.
ExecResult<Table> nodes_by_id(const plan::NodeById& op, Table input, const walker::RunContext& ctx);
ExecResult<Table> nodes_by_property(const plan::NodeByPropertyValue& op, Table input,
                                    const walker::RunContext& ctx);

// The rows ordered by `keys` as the row executor orders them (stable, Null
// last), of which rows [skip, skip + limit) are kept.
ExecResult<Table> order_table(const Table& input, const std::vector<plan::SortKey>& keys, uint64_t skip,
                              uint64_t limit, const Params& params);

// The rows without duplicates: the first of each kept in input order
// (`keep_order`), else in the order of the row texts, as the row executor
// drops them.
Table distinct_table(const Table& input, bool keep_order);

// The cells of one binding over some rows: a node slot when every one
// holds a node or Null (and there is one), else a column of the values.
Slot slot_from_values(std::vector<RuntimeValue> values);

// A table of rows, every name bound on some row becoming a slot (Null
// where a row lacks it); names holding only nodes become node slots.
Table table_from_rows(const std::vector<Row>& rows);

}  // namespace zorbel::batch
