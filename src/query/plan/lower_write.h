// Lowering of the items of writing clauses: the nodes and relationships that
// CREATE and MERGE create, and the items of SET and REMOVE.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

// Appends the items of one CREATE or MERGE pattern part to `items` and adds
// the names it binds to `scope`.
Status<LowerError> lower_create(const Pattern& pattern, std::vector<CreateItem>& items,
                                BindingScope& scope);

// The name of one node of a created pattern; appends a CreateNode unless the
// node is bound already.
Result<std::string, LowerError> lower_create_node(const NodePattern& node,
                                                  std::vector<CreateItem>& items,
                                                  BindingScope& scope);

struct CreateProperties {
  std::vector<PropertyEntry> properties;
  std::optional<Expr> spread;
};

CreateProperties lower_create_properties(const std::optional<PatternProperties>& props);

Result<PlanSetItem, LowerError> lower_set(const SetItem& item, const BindingScope& scope);

Result<PlanRemoveItem, LowerError> lower_remove_item(const RemoveItem& item,
                                                     const BindingScope& scope);

}  // namespace zorbel::plan
