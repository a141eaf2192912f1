// The per-row steps of the writing clauses, run by the write executor:
// CREATE, MERGE, SET, REMOVE and DELETE, and the value conversions they
// share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/result.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/exec/write/state.h"
#include "query/plan/logical_plan.h"

namespace zorbel::writer {

// A runtime value as a stored property value; nodes, relationships and
// paths (also nested) are refused with a message naming `expr`.
Result<PropertyValue, std::string> storable_value(const RuntimeValue& value, const Expr& expr);

// A bound value's whole property map as stored values.
Result<PropertyMap, std::string> to_stored_properties(const ValueMap& properties);
// One entry of such a map.
Result<PropertyValue, std::string> stored_property(const std::string& name, const RuntimeValue& value);

// Creates the nodes and relationships of `items` for one row and binds them.
ExecResult<Row> create_step(const std::vector<plan::CreateItem>& items, Row row, WriteState& state,
                            const Params& params);

// Matches the pattern of `op` against the query's view of the graph for one
// row: the matches with the ON MATCH items applied, or the created pattern
// with the ON CREATE items applied. `rows_hint` is the number of rows the
// operator runs.
ExecResult<std::vector<Row>> merge_step(const plan::Merge& op, Row row, WriteState& state,
                                        const Params& params, std::size_t rows_hint);

// `whole`: the item's variable is bound to nodes whose copies in the row
// hold every property of the node as the query last saw it; the step then
// builds on the copy of a node the query has not written, instead of
// reading the node.
ExecResult<Row> set_step(const plan::PlanSetItem& item, Row row, WriteState& state, const Params& params,
                         bool whole = false);
// The SET step for every row of `rows`, with items that all assign a
// property of `variable`, where each row binds `variable` to a node bound
// whole (see set_step) that no other row binds and that this query has not
// written. The items of many rows are evaluated and their records encoded
// side by side, then staged in row order, so the outcome is that of
// set_step per row and item: on the first failing row and item, what the
// ones before it staged stays staged and its error is returned.
ExecStatus set_distinct_nodes(const std::vector<plan::PlanSetItem>& items, const std::string& variable,
                              std::vector<Row>& rows, WriteState& state, const Params& params);
// The SET of a query that reads none of its rows, with items that all
// assign properties of the variable of the label scan `scan`, filtered by
// `filters` (the predicates of the filters between the SET and the scan,
// innermost first; `input` is the plan of those filters over the scan),
// when the query has written nothing before: the outcome of the scan, the
// filters and set_distinct_nodes, without a row per node.
ExecStatus set_scanned_nodes(const plan::NodeScan& scan, const plan::LogicalPlan& input,
                             const std::vector<const Expr*>& filters, const std::vector<plan::PlanSetItem>& items,
                             WriteState& state, const Params& params);
ExecResult<Row> remove_step(const plan::PlanRemoveItem& item, Row row, WriteState& state, bool whole = false);
ExecStatus delete_step(const Expr& target, const Row& row, bool detach, WriteState& state,
                       const Params& params);

// Reads ahead the stored nodes that SET or REMOVE items will update in
// `rows`.
ExecStatus prefetch_set_targets(const std::vector<Row>& rows, const std::vector<std::string>& variables,
                                WriteState& state);

}  // namespace zorbel::writer
