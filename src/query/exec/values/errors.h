// The two error types of query execution: EvalError (one expression failed
// to evaluate) and ExecError (running a query failed).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/result.h"
#include "query/parser/span.h"

namespace zorbel {

struct EvalError {
  std::string message;
  Span span;  // of the expression that failed

  // "EvalError: <message> at [start..end)".
  std::string to_string() const;
  friend bool operator==(const EvalError&, const EvalError&) = default;
};

class ExecError {
 public:
  enum class Kind : uint8_t { Eval = 0, Storage = 1, Runtime = 2 };

  struct RuntimeV {
    std::string message;
  };

  ExecError(EvalError e) : v_(std::move(e)) {}        // NOLINT implicit
  ExecError(StorageError e) : v_(std::move(e)) {}     // NOLINT implicit
  static ExecError runtime(std::string message) { return ExecError(RuntimeV{std::move(message)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const EvalError* eval() const { return std::get_if<EvalError>(&v_); }
  const StorageError* storage() const { return std::get_if<StorageError>(&v_); }

  // Eval: the EvalError text; Storage: "storage: " + the storage error's
  // text; Runtime: "runtime: " + the message.
  std::string to_string() const;

 private:
  explicit ExecError(RuntimeV r) : v_(std::move(r)) {}
  std::variant<EvalError, StorageError, RuntimeV> v_;
};

template <typename T>
using EvalResult = Result<T, EvalError>;
template <typename T>
using ExecResult = Result<T, ExecError>;
using ExecStatus = Status<ExecError>;

}  // namespace zorbel
