/*
 * Reads the walks' starting rows: a name is searched along a leaf's chain of factors, while a
 * scanned node answers to any name asked.
 */
#include "query/exec/factor/walks_input.h"

namespace zorbel::walker::walks_detail {

// A missing name, a null that is not allowed and a value of another kind all give false and leave
// `slot` unchanged.
bool FactorInput::bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const {
  const RuntimeValue* v = find_on_chain(in_.factors, in_.leaves[i], name);
  if (v && v->is(RuntimeValue::Kind::Node)) {
    slot = Slot{v->as_node().id, false};
    return true;
  }
  if (v && v->is_null() && may_be_null) {
    slot = Slot{NodeId(), true};
    return true;
  }
  return false;
}

Row FactorInput::row(std::size_t i, const VariableSet& names) const {
  return factor_partial_row(in_.factors, in_.leaves[i], names);
}

bool ScanInput::bind(std::size_t i, const std::string&, bool, Slot& slot) const {
  slot = Slot{nodes_[i].id, false};
  return true;
}

Row ScanInput::row(std::size_t i, const VariableSet& names) const {
  Row r;
  if (names.count(alias_)) r.emplace(alias_, RuntimeValue::node(property_entries(NodeView(nodes_[i]))));
  return r;
}

}  // namespace zorbel::walker::walks_detail
