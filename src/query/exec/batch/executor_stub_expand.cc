// Expansion and correlated subplans over tables are not run here yet: every
// Expand and OptionalApply stays with the row executor.
#include "query/exec/batch/apply.h"
#include "query/exec/batch/expand.h"

namespace zorbel::batch {

bool expand_supported(const plan::Expand&) { return false; }

ExecResult<Table> expand_table(const plan::Expand&, const Table&, const walker::RunContext&) {
  return Err(ExecError::runtime("the batch executor does not run Expand"));
}

bool optional_apply_supported(const plan::OptionalApply&) { return false; }

ExecResult<Table> optional_apply_table(const plan::OptionalApply&, const Table&, const walker::RunContext&,
                                       const RunSubplan&) {
  return Err(ExecError::runtime("the batch executor does not run OptionalApply"));
}

}  // namespace zorbel::batch
