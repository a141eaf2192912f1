// The per-row steps of the writing clauses, run by the write executor:
// CREATE, MERGE, SET, REMOVE and DELETE, and the value conversions they
// share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/result.h"
#include "query/exec/errors.h"
#include "query/exec/value.h"
#include "query/exec/write_state.h"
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
ExecResult<Row> remove_step(const plan::PlanRemoveItem& item, Row row, WriteState& state, bool whole = false);
ExecStatus delete_step(const Expr& target, const Row& row, bool detach, WriteState& state,
                       const Params& params);

// Reads ahead the stored nodes that SET or REMOVE items will update in
// `rows`.
ExecStatus prefetch_set_targets(const std::vector<Row>& rows, const std::vector<std::string>& variables,
                                WriteState& state);

}  // namespace zorbel::writer
