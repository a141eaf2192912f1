// The binding scope of lowering: the ordered set of names bound so far in one
// query part, and the checks of expressions against it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"

namespace zorbel::plan {

// Names only, ordered by unsigned byte comparison.
class BindingScope {
 public:
  bool contains(const std::string& name) const { return names_.count(name) != 0; }
  // Adds `name`; false when it was already there.
  bool add(const std::string& name) { return names_.insert(name).second; }
  void clear() { names_.clear(); }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // The names in scope order.
  std::vector<std::string> names() const { return {names_.begin(), names_.end()}; }
  const std::set<std::string>& set() const { return names_; }

 private:
  std::set<std::string> names_;
};

// "binding `{}` is not in scope" (BindingNotFound) at `span`.
LowerError binding_not_found(const std::string& name, Span span);
// "binding `{}` is already in scope" (DoubleBinding) at `span`.
LowerError double_binding(const std::string& name, Span span);

// Fails with the first variable of `e`, in a depth-first left-to-right walk,
// that is not in `scope`. Patterns (EXISTS, pattern comprehensions) and the
// body of a list comprehension (its variable, filter and projection) are not
// looked into; map keys and property keys are not bindings.
Status<LowerError> check_bindings(const Expr& e, const BindingScope& scope);

// The operands of the top-level AND tree of `e`, left to right, as copies; a
// single copy of `e` when it is no AND.
std::vector<Expr> split_conjuncts(const Expr& e);

}  // namespace zorbel::plan
