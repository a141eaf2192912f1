// Required properties: which properties of each variable the query reads
// (or that it needs them all), and the fetch lists of node scans built from
// that.
#pragma once

#include <map>
#include <set>
#include <string>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

// All properties, or a non-empty set of names.
struct PropertyNeed {
  bool all = false;
  std::set<std::string> names;
  // Of `names`, those read only to tell whether they are set (IS NULL,
  // IS NOT NULL), never for their values.
  std::set<std::string> presence_only{};
  friend bool operator==(const PropertyNeed&, const PropertyNeed&) = default;
};

using RequiredProperties = std::map<std::string, PropertyNeed>;

void require_property(RequiredProperties& map, const std::string& variable, const std::string& property);
void require_all_properties(RequiredProperties& map, const std::string& variable);
// A property read only to tell whether it is set.
void require_presence(RequiredProperties& map, const std::string& variable, const std::string& property);

// Records what `e` reads: `v.key` needs key of v, a variable used as a value
// needs all its properties.
void collect_expr_properties(const Expr& e, RequiredProperties& map);
void collect_set_item_properties(const PlanSetItem& item, RequiredProperties& map);

// Walks every operator of `plan`, correlated subplans included.
void collect_required_properties(const LogicalPlan& plan, RequiredProperties& map);

// Gives every node scan whose alias needs only some properties a fetch list:
// the needed names, sorted, and restricted to an existing list; and of
// these, the names read only to tell whether they are set.
LogicalPlan push_down_properties(LogicalPlan plan, const RequiredProperties& map);

}  // namespace zorbel::plan
