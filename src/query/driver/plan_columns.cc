/*
 * Finds a plan's result column names by walking down from the root to the projection that fixes
 * them.
 */
#include "query/driver/plan_columns.h"

namespace zorbel::driver {

std::optional<std::vector<std::string>> plan_columns(const plan::LogicalPlan& root) {
  const plan::LogicalPlan* p = &root;
  for (;;) {
    if (const auto* top = p->as<plan::TopN>()) {
      p = &*top->input;
    } else if (const auto* distinct = p->as<plan::Distinct>()) {
      p = &*distinct->input;
    } else if (const auto* u = p->as<plan::Union>()) {
      // Only the left side recurses; the loop goes on into the right side when the left ends in no
      // projection.
      if (auto left = plan_columns(*u->left)) return left;
      p = &*u->right;
    } else {
      break;
    }
  }
  const auto* project = p->as<plan::Project>();
  if (project == nullptr) return std::nullopt;
  std::vector<std::string> columns;
  columns.reserve(project->items.size());
  for (const plan::NamedExpr& item : project->items) columns.push_back(item.alias);
  return columns;
}

}  // namespace zorbel::driver
