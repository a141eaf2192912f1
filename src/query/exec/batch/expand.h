// Expansion over tables: the batch form of the row executor's one-hop
// Expand, giving the same rows in the same order (per input row, its edges
// in the order the snapshot gives them), with the same steps counted
// against the query's work budget and the same failures.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/row/walker.h"
#include "query/plan/logical_plan.h"

namespace zorbel::batch {

// The properties the plan reads of one binding: every one, or the names.
struct PropertyReads {
  bool all = true;
  std::set<std::string> names;
};
// By binding name, over the whole plan (subplans included). A binding
// without an entry has none of its properties read.
using BindingReads = std::map<std::string, PropertyReads, std::less<>>;

// Whether expand_table runs `op`.
bool expand_supported(const plan::Expand& op);

// The rows of `input` extended along the edges of `op`; the destination's
// and the relationship's properties are read as the row executor reads
// them.
ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx);
// The same, the destination and the relationship holding only the
// properties `reads` names for them. With `carried`, the rows keep of the
// input's bindings only those it names (the ones read above the
// expansion); the byte budget still counts every binding of the input.
ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, const VariableSet* carried = nullptr);
// The same under a LIMIT without ORDER BY: input rows are taken only while
// the output holds fewer than `row_limit` rows (it may hold more).
ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, uint64_t row_limit, const VariableSet* carried = nullptr);

// Given the destinations an expansion reached (a row each), whether each is
// kept (1) or dropped (0); nothing when that cannot be told without the
// rows, which are then all made.
using DestinationFilter = std::function<std::optional<std::vector<uint8_t>>(const NodeSlot& destinations)>;
// The same without the rows whose destination `keep` drops, for a filter
// that reads only the destination (a non-optional expansion to a fresh
// variable; any other makes every row).
ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, const DestinationFilter& keep,
                               const VariableSet* carried = nullptr);

// A filter over the rows an expansion makes: given some of them as a table
// holding only the bindings `reads` names (a node or relationship with just
// the properties named, unless all are), the rows it keeps, ascending;
// nothing when it fails on one of them.
struct RowFilter {
  BindingReads reads;
  std::function<std::optional<std::vector<uint32_t>>(const Table& rows)> keep;
  // The predicate `keep` evaluates, when set: a comparison of the input's
  // and the destination's cells is then decided by columns, pair by pair,
  // where it has a shape PairFilter covers.
  const Expr* predicate = nullptr;
  const Params* params = nullptr;
};
// The rows of a non-optional expansion to a fresh variable that `filter`
// keeps, made without the others, with the steps and the byte budget of
// making every row; nothing when the filter fails on some row (the caller
// then makes every row and filters them, so that the failure is the row
// executor's).
ExecResult<std::optional<Table>> expand_table(const plan::Expand& op, const Table& input,
                                              const walker::RunContext& ctx, const BindingReads& reads,
                                              const RowFilter& filter, const VariableSet* carried = nullptr);
// The number of those rows, counted without making them, with the same
// steps, byte budget and failures.
ExecResult<std::optional<uint64_t>> count_expanded(const plan::Expand& op, const Table& input,
                                                  const walker::RunContext& ctx, const BindingReads& reads,
                                                  const RowFilter& filter);

// Per input row of an expansion, the rows it makes, told without making
// them: how many, and what the cells it binds in them hold together (as
// the byte budget counts them in a table of those rows).
struct ExpansionCounts {
  std::vector<uint32_t> rows;
  // Empty unless `with_bytes`.
  std::vector<uint64_t> destination_bytes;
  std::vector<uint64_t> relationship_bytes;
  bool with_bytes = true;
  // The bindings the rows bind, when they do.
  const std::string* destination = nullptr;
  const std::string* relationship = nullptr;
};
// The counts of the rows that expand_table makes of a non-optional
// expansion, with `keep` or `filter` where given, with the same steps, byte
// budget and failures; nothing for an optional expansion, or when the row
// filter fails on some row. Whether `keep` decided every destination is
// for the caller to tell (the counts are of every row found otherwise).
// Without `with_bytes`, only the numbers of rows are told.
ExecResult<std::optional<ExpansionCounts>> count_expanded_rows(const plan::Expand& op, const Table& input,
                                                               const walker::RunContext& ctx,
                                                               const BindingReads* reads,
                                                               const DestinationFilter* keep,
                                                               const RowFilter* filter, bool with_bytes = true);

}  // namespace zorbel::batch
