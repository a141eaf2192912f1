// The write executor: runs a plan whose operators create, merge, set, remove
// or delete, staging its mutations in the writer session.
#pragma once

#include <vector>

#include "query/exec/errors.h"
#include "query/exec/value.h"
#include "query/plan/logical_plan.h"
#include "storage/session/ingest.h"

namespace zorbel::writer {

// Runs a writing plan and yields its result rows. Mutations are staged in
// `session`, not committed; the caller commits them.
ExecResult<std::vector<Row>> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                           const Params& params);

}  // namespace zorbel::writer
