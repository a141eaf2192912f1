// Grouping over tables is not run here yet: every Aggregate stays with the
// row executor.
#include "query/exec/batch/aggregate.h"

namespace zorbel::batch {

bool aggregate_supported(const plan::Aggregate&) { return false; }

ExecResult<Table> aggregate_table(const plan::Aggregate&, const Table&, const walker::RunContext&) {
  return Err(ExecError::runtime("the batch executor does not run Aggregate"));
}

}  // namespace zorbel::batch
