// Expand and OptionalExpand in the row executor, and the edge and target
// operations of a relationship step that other executors share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/values/value.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"
#include "storage/read/read.h"

namespace zorbel::walker {

// Per input row, follows the source node's edges for min..max hops and
// yields one row per match (OptionalExpand: a null-filled row for an input
// row without one). `row_limit` stops taking input rows once the output
// holds that many; `edge_properties` asks for the edges' properties;
// `hollow_target` binds destinations without looking them up. The rows made
// and the walks in progress may take at most `byte_budget` bytes; the steps
// of the walks count against `work` (absent: a budget of this call's own).
// With `destination_reads` (ascending) the destinations looked up carry only
// those properties, the ones the query reads of them.
ExecResult<std::vector<Row>> execute_expand(const plan::Expand& op, std::vector<Row> input,
                                            const Snapshot& snapshot, std::optional<uint64_t> row_limit,
                                            bool edge_properties, bool hollow_target,
                                            std::size_t byte_budget = kMaxOperatorBytes,
                                            WorkBudget* work = nullptr,
                                            const std::vector<std::string>* destination_reads = nullptr);

// The edges of `node` of every type in `edge_types`, type by type; with
// direction Both the outgoing edges of a type come before its incoming ones.
ExecResult<std::vector<EdgeView>> expand_edges(const NodeId& node, const std::vector<std::string>& edge_types,
                                               RelDirection direction, bool edge_properties,
                                               const Snapshot& snapshot);
ExecResult<std::vector<EdgeView>> fetch_edges(const NodeId& node, const std::string& edge_type,
                                              RelDirection direction, bool edge_properties,
                                              const Snapshot& snapshot);

// The node an edge leads to from `from` along `direction` (a self-loop
// followed both ways leads back to `from`).
NodeId neighbour_of(const EdgeView& e, const NodeId& from, RelDirection direction);

// The node an expansion binds without looking it up: its id and label
// alone, no properties.
RuntimeValue hollow_node(const NodeId& id, const std::optional<std::string>& label);

// The refusals of an expansion whose source is not a node (missing from a
// row, for the row executors), and whose bound destination (`bound`, null
// when absent) is neither a node nor null.
ExecError expand_source_error(const plan::Expand& op);
ExecError expand_target_error(const plan::Expand& op, const RuntimeValue* bound);

// The node of id `id` under the first of `labels` that has one.
ExecResult<std::optional<NodeView>> lookup_target_node(const NodeId& id, const Snapshot& snapshot,
                                                       const std::vector<std::string>& labels);

// Whether a zero-length step of `op` from `source` yields a row: the source
// stands as the destination, so it must be the bound `target` (when there
// is one) and carry the destination label (when the destination is not
// bound already; a bound one is checked where it was bound).
bool zero_length_match(const plan::Expand& op, const NodeValue& source, const std::optional<NodeId>& target);

// Whether the destination of `op` may be bound without a lookup: it is not
// bound already, nothing reads it, the step is one hop, and the schema fixes
// its label to the destination label for every listed edge type.
bool target_lookup_skippable(const Snapshot& snapshot, const VariableSet& referenced,
                             const plan::Expand& op);

}  // namespace zorbel::walker
