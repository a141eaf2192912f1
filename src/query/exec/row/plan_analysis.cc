/*
 * Walks plan and expression trees with explicit stacks to find out whether a plan writes and which
 * binding names it reads. referenced_variables visits each operator, lets own_variables pick out
 * that operator's expressions, and expression_variables reduces those to names in one shared set.
 * The set is then closed over zero-length steps, which need the complete set of read names first.
 * Visiting order does not matter, since names only ever get added.
 */
#include "query/exec/row/plan_analysis.h"

#include <vector>

namespace zorbel {

using namespace plan;

// Returns at the first writing operator popped, so a plan is walked to its end only when it writes
// nothing.
bool has_writes(const LogicalPlan& root) {
  // An explicit stack: plans can be deep.
  std::vector<const LogicalPlan*> pending{&root};
  while (!pending.empty()) {
    const LogicalPlan* p = pending.back();
    pending.pop_back();
    switch (p->kind()) {
      case PlanKind::Create:
      case PlanKind::Merge:
      case PlanKind::Set:
      case PlanKind::Remove:
      case PlanKind::Delete: return true;
      default: break;
    }
    for (const LogicalPlan* child : p->children()) pending.push_back(child);
  }
  return false;
}

// Collects names without tracking scope: in a comprehension over xs that filters on x, both xs and
// the local x are added if read. An extra name is harmless, as it only keeps properties bound that
// might have been left out.
void expression_variables(const Expr& root, VariableSet& out) {
  std::vector<const Expr*> pending{&root};
  auto push = [&](const Expr& e) { pending.push_back(&e); };
  while (!pending.empty()) {
    const Expr& e = *pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, expr::Variable>) {
            out.insert(k.name.name);
          } else if constexpr (std::is_same_v<T, expr::Property>) {
            // Only the object is followed; the key is no variable. Reading n.age therefore adds n,
            // and n.address.city reaches n through two Property steps.
            push(k.access->object);
          } else if constexpr (std::is_same_v<T, expr::Index>) {
            push(*k.expr);
            push(*k.index);
          } else if constexpr (std::is_same_v<T, expr::Slice>) {
            push(*k.expr);
            if (k.start) push(**k.start);
            if (k.end) push(**k.end);
          } else if constexpr (std::is_same_v<T, expr::Unary>) {
            push(*k.operand);
          } else if constexpr (std::is_same_v<T, expr::IsNull>) {
            push(*k.expr);
          } else if constexpr (std::is_same_v<T, expr::Binary> || std::is_same_v<T, expr::In> ||
                               std::is_same_v<T, expr::StringOp>) {
            push(*k.lhs);
            push(*k.rhs);
          } else if constexpr (std::is_same_v<T, expr::Between>) {
            push(*k.expr);
            push(*k.low);
            push(*k.high);
          } else if constexpr (std::is_same_v<T, expr::FunctionCall>) {
            for (const Expr& a : k.args) push(a);
          } else if constexpr (std::is_same_v<T, expr::Case>) {
            if (k.operand) push(**k.operand);
            for (const CaseBranch& b : k.branches) {
              push(b.when);
              push(b.then);
            }
            if (k.else_expr) push(**k.else_expr);
          } else if constexpr (std::is_same_v<T, expr::List>) {
            for (const Expr& item : k.items) push(item);
          } else if constexpr (std::is_same_v<T, expr::Map>) {
            for (const MapEntry& entry : k.map.entries) push(entry.value);
          } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
            push(k.data->source);
            if (k.data->filter) push(*k.data->filter);
            if (k.data->projection) push(*k.data->projection);
          }
          // Literal, Parameter, CountStar, Exists, PatternComprehension: nothing.
        },
        e.kind);
  }
}

namespace {

// Adds what the property values and the spread read. The variables the items themselves bind are
// not added here.
void create_items_variables(const std::vector<CreateItem>& items, VariableSet& out) {
  for (const CreateItem& item : items) {
    std::visit(
        [&](const auto& i) {
          for (const PropertyEntry& p : i.properties) expression_variables(p.value, out);
          if (i.spread) expression_variables(*i.spread, out);
        },
        item);
  }
}

// Adds the target of each item as well as the names in its value, so SET n.age = m.age adds both n
// and m.
void set_items_variables(const std::vector<PlanSetItem>& items, VariableSet& out) {
  for (const PlanSetItem& item : items) {
    std::visit(
        [&](const auto& i) {
          out.insert(i.variable);
          // SetLabels carries no value expression, so the branch must be dropped at compile time
          // for it.
          if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, SetLabels>) {
            expression_variables(i.value, out);
          }
        },
        item);
  }
}

// Adds the names read by one operator alone; its children are left to the caller's walk. An
// operator with no branch here adds nothing, so a new operator that holds expressions needs its
// own branch, or its variables may be bound without properties.
void own_variables(const LogicalPlan& p, VariableSet& out) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, NodeById>) {
          expression_variables(op.id, out);
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          expression_variables(op.value, out);
        } else if constexpr (std::is_same_v<T, Filter>) {
          expression_variables(op.predicate, out);
        } else if constexpr (std::is_same_v<T, Unwind>) {
          expression_variables(op.list, out);
        } else if constexpr (std::is_same_v<T, Project>) {
          for (const NamedExpr& item : op.items) expression_variables(item.expr, out);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          for (const NamedExpr& key : op.keys) expression_variables(key.expr, out);
          for (const AggregateItem& a : op.aggregates) {
            // An aggregate may come without an argument, and then reads no variable.
            if (a.function.argument) expression_variables(*a.function.argument, out);
          }
        } else if constexpr (std::is_same_v<T, TopN>) {
          for (const SortKey& key : op.keys) expression_variables(key.expr, out);
        } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
          for (const KeyPair& pair : op.keys) {
            expression_variables(pair.left, out);
            expression_variables(pair.right, out);
          }
          // The residual is a further condition beside the key pairs and may read names that no
          // key mentions.
          if (op.residual) expression_variables(*op.residual, out);
        } else if constexpr (std::is_same_v<T, PatternList>) {
          expression_variables(op.projection, out);
        } else if constexpr (std::is_same_v<T, Create>) {
          create_items_variables(op.items, out);
        } else if constexpr (std::is_same_v<T, Merge>) {
          create_items_variables(op.pattern, out);
          set_items_variables(op.on_match, out);
          set_items_variables(op.on_create, out);
        } else if constexpr (std::is_same_v<T, Set>) {
          set_items_variables(op.items, out);
        } else if constexpr (std::is_same_v<T, Remove>) {
          for (const PlanRemoveItem& item : op.items) {
            std::visit([&](const auto& i) { out.insert(i.variable); }, item);
          }
        } else if constexpr (std::is_same_v<T, Delete>) {
          // Deleting a bound node or relationship takes its key only, so a
          // target that is just a variable reads none of its properties.
          for (const Expr& target : op.targets) {
            // DELETE n adds nothing, while DELETE xs[0] adds xs, because the element must be
            // computed from its value.
            if (!target.is<expr::Variable>()) expression_variables(target, out);
          }
        }
      },
      p.op);
}

}  // namespace

// Runs in two phases: first every operator's own names are gathered, then sources are added for
// read destinations. Names already in out take part in the second phase too.
void referenced_variables(const LogicalPlan& root, VariableSet& out) {
  std::vector<const LogicalPlan*> pending{&root};
  while (!pending.empty()) {
    const LogicalPlan* p = pending.back();
    pending.pop_back();
    own_variables(*p, out);
    for (const LogicalPlan* child : p->children()) pending.push_back(child);
  }
  // A zero-length step binds its source node as its destination: a read
  // destination reads the source (along chains of such steps too).
  const std::vector<std::pair<std::string, std::string>> steps = zero_length_steps(root);
  // Repeats until a pass adds nothing, since steps may be listed in any order. With steps (a, b)
  // and (b, c) and only c read, the first pass adds b, the second adds a, and the third ends the
  // loop. It must end, as the set only grows and the sources are finite.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [source, destination] : steps) {
      // The insert stands left of the || so that it still runs when changed is already true.
      if (out.count(destination) != 0) changed = out.insert(source).second || changed;
    }
  }
}

}  // namespace zorbel
