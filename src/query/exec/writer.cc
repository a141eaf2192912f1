/*
 * Answers each call with a runtime error and leaves the session untouched.
 */
#include "query/exec/writer.h"

namespace zorbel::writer {

ExecResult<std::vector<Row>> execute_write(const plan::LogicalPlan&, WriterSession&, const Params&) {
  return Err(ExecError::runtime("writing queries are not supported yet"));
}

}  // namespace zorbel::writer
