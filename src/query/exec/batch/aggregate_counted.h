// Counts grouped over an expansion without its rows: when every aggregate
// of a grouping counts the rows an expansion makes (count(*), or count of
// the expansion's relationship or of a destination it binds, which are
// never null) and every key reads only bindings of the expansion's input
// (a destination bound before it among them), each input row
// stands for as many rows as it expands to. The groups are then made over
// the input rows that expand to at least one row, each counting as many.
// Without keys, one count of the values of an expression of the input's
// bindings alone is told alike, each input row's value counted as often.
// DISTINCT aggregates of such expressions (with keys or without) run over
// the input rows that make rows: repeats of their rows change nothing.
#pragma once

#include <optional>
#include <string>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The expansion under `op` when `op` has that form, else nothing.
const plan::Expand* counted_expansion(const plan::Aggregate& op);

// A node binding whose properties are read only after grouping: the
// expansion's input is run as `input`, which leaves them unread, and they
// are looked up for the input rows that stand for their groups.
struct LateNode {
  plan::LogicalPlan input;
  std::string name;
  PropertyReads reads;
};

// The late node of `op` (of that form) when the one binding its keys read
// is bound by a labelled scan below the expansion and read by nothing
// there (the operators below being scans, expansions and filters only);
// `reads`: what the plan reads of each binding.
std::optional<LateNode> late_node(const plan::Aggregate& op, const BindingReads* reads);

// The groups of `op` (of that form) over the rows its expansion makes of
// `input`, given how many it makes of each input row; with `late`, whose
// properties `input` lacks.
ExecResult<Table> aggregate_counted(const plan::Aggregate& op, const Table& input, const ExpansionCounts& counts,
                                    const walker::RunContext& ctx, const LateNode* late = nullptr);

// The groups of `op` (of that form) when its keys read only the start of
// a chain of single hops from a scan of one label without predicates, and
// every aggregate counts the chain's rows: the walks from each start are
// counted over the hops' adjacency images, without the rows, the keys'
// properties read for the starts with walks alone (`reads`: what the plan
// reads of each binding). Nothing when the images cannot tell the walks.
ExecResult<std::optional<Table>> aggregate_chain_counted(const plan::Aggregate& op, const walker::RunContext& ctx,
                                                         const BindingReads* reads);

}  // namespace zorbel::batch
