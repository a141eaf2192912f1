/*
 * Renders execution errors as text; `kind()` is the variant's index, so each case of the switch
 * reads the alternative that is actually held.
 */
#include "query/exec/values/errors.h"

namespace zorbel {

std::string EvalError::to_string() const {
  return "EvalError: " + message + " at " + span.to_string();
}

std::string ExecError::to_string() const {
  switch (kind()) {
    case Kind::Eval: return std::get<EvalError>(v_).to_string();
    case Kind::Storage: return "storage: " + std::get<StorageError>(v_).to_string();
    case Kind::Runtime: return "runtime: " + std::get<RuntimeV>(v_).message;
  }
  return std::string();
}

}  // namespace zorbel
