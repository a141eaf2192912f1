// The write executor: runs a logical plan that creates, merges, sets,
// removes or deletes against the writer session. Reading subtrees go to the
// row executor; every mutation is staged in the session, and reads inside
// the query see what the query, and the session before it, staged before
// them (the commit takes both). The caller commits the
// batch when the run succeeds; on the first error the run stops and returns
// it, and the caller discards what the run staged.
#pragma once

#include <atomic>
#include <vector>

#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"
#include "storage/session/ingest.h"

namespace zorbel::writer {

// The rows are the bindings the plan's root gives; a plan whose root is a
// SET (a query without RETURN) may give none, as nothing reads them. Once
// `cancelled` (when given) is set the run stops at its next row or walk
// step with "query cancelled".
ExecResult<std::vector<Row>> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                           const Params& params, const std::atomic<bool>* cancelled = nullptr);

}  // namespace zorbel::writer
