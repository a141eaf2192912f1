/*
 * Turns a semi-apply, which runs its subplan per input row, into a hash semi-join whose right side
 * runs on its own. The rewrite works bottom up and puts each semi-apply through a series of tests:
 * the subplan's Arguments, the label the input gives their one variable, the subplan's operators,
 * the names it reads and, when a catalogue is given, the cost. Only then does a copy of the
 * subplan get a label scan in place of its Argument. A failed test hands the plan back with that
 * semi-apply in place, so declining is not an error.
 */
#include "query/optimize/decorrelation.h"

#include <utility>

#include "query/cost/cardinality.h"
#include "query/optimize/plan_walk.h"
#include "query/optimize/predicates.h"

namespace zorbel::plan::decorrelation {

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda that names the operator's type
// wins over a generic `const auto&` one, so the generic lambda at the end of a list takes just the
// operators not named before it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void arguments_of(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out) {
  if (const Argument* a = plan.as<Argument>()) out.push_back(a->variables);
  for (const LogicalPlan* child : plan.children()) arguments_of(*child, out);
}

using LabelMap = std::map<std::string, std::optional<std::string>>;

// A projected name that is not the same variable passed through.
void rebind(LabelMap& out, const NamedExpr& item) {
  // `n AS n` keeps the label known for n, while `n AS m` records m without one even when n has a
  // label. Losing a label only costs a rewrite; keeping a stale one would scan the wrong nodes.
  const auto* v = item.expr.as<expr::Variable>();
  if (v == nullptr || v->name.name != item.alias) out[item.alias] = std::nullopt;
}

// Declared ahead because the two functions call each other: this one adds an operator's own
// bindings to what input_labels_of gathers below it.
void labels_of(const LogicalPlan& plan, LabelMap& out);

// The labels the rows of a plan are sure to carry. The names bound inside a
// correlated subplan do not reach the rows of its apply operator (or reach
// them as nulls, for an optional one), and a union's row carries a label only
// when both sides give it.
void input_labels_of(const LogicalPlan& plan, LabelMap& out) {
  // Each side is gathered into its own map, since a shared one would let the right side's label
  // overwrite the left's. With n:Person on the left and n:City on the right, n ends up without a
  // label.
  if (const Union* u = plan.as<Union>()) {
    LabelMap left, right;
    labels_of(*u->left, left);
    labels_of(*u->right, right);
    for (auto& [name, label] : left) {
      auto it = right.find(name);
      out[name] = it != right.end() && it->second == label ? label : std::nullopt;
    }
    // The loop above went through the left side's names only; a name found on the right alone is
    // added here, without a label.
    for (auto& [name, label] : right) {
      if (left.count(name) == 0) out[name] = std::nullopt;
    }
    return;
  }
  if (const SemiApply* s = plan.as<SemiApply>()) return labels_of(*s->input, out);
  if (const PatternList* p = plan.as<PatternList>()) return labels_of(*p->input, out);
  if (const OptionalApply* o = plan.as<OptionalApply>()) {
    labels_of(*o->input, out);
    LabelMap inner;
    labels_of(*o->subplan, inner);
    // A name the input has already bound keeps its entry; only names new in the subplan are added,
    // as possibly null.
    for (auto& [name, label] : inner) {
      if (out.count(name) == 0) out[name] = std::nullopt;
    }
    // Runs last so that the listed variables lose their label even where the input had given them
    // one.
    for (const std::string& name : o->variables) out[name] = std::nullopt;
    return;
  }
  for (const LogicalPlan* child : plan.children()) labels_of(*child, out);
}

void labels_of(const LogicalPlan& plan, LabelMap& out) {
  // Inputs go first, so that a name bound again by this operator overwrites the entry from below.
  input_labels_of(plan, out);
  std::visit(Overloaded{
                 [&](const NodeScan& o) { out[o.alias] = o.label; },
                 [&](const NodeById& o) { out[o.alias] = o.label; },
                 [&](const NodeByPropertyValue& o) { out[o.alias] = o.label; },
                 // An optional expansion binds its destination to null when
                 // nothing matches; a bound destination keeps what it had.
                 [&](const Expand& o) {
                   if (o.optional) {
                     if (!o.target_bound) out[o.destination] = std::nullopt;
                   } else if (!o.target_bound || o.destination_label) {
                     // A bound destination gets here only when the expansion asks a label of it:
                     // each row that passes then carries that label, whatever was known before.
                     out[o.destination] = o.destination_label;
                   }
                 },
                 [&](const Project& o) {
                   for (const NamedExpr& item : o.items) rebind(out, item);
                 },
                 [&](const Aggregate& o) {
                   for (const NamedExpr& key : o.keys) rebind(out, key);
                   for (const AggregateItem& a : o.aggregates) out[a.alias] = std::nullopt;
                 },
                 [&](const Unwind& o) { out[o.alias] = std::nullopt; },
                 [&](const PatternList& o) { out[o.alias] = std::nullopt; },
                 [&](const EdgeTypeCount& o) { out[o.alias] = std::nullopt; },
                 [](const auto&) {},
             },
             plan.op);
}

// Whether every variable the chain `plan` reads is bound inside it (by its
// Argument or an operator below the reader); adds what it binds to `bound`.
bool self_contained(const LogicalPlan& plan, VarSet& bound) {
  // Inputs are walked first, so `bound` already holds what they bind when this operator's own
  // reads are checked. Operators with no case of their own below count as not self-contained.
  for (const LogicalPlan* child : plan.children()) {
    if (!self_contained(*child, bound)) return false;
  }
  const auto reads_bound = [&](const Expr& e) { return is_subset(expression_variables(e), bound); };
  return std::visit(
      Overloaded{
          [&](const Argument& o) {
            bound.insert(o.variables.begin(), o.variables.end());
            return true;
          },
          [&](const NodeScan& o) {
            bound.insert(o.alias);
            return true;
          },
          [&](const NodeById& o) {
            if (!reads_bound(o.id)) return false;
            bound.insert(o.alias);
            return true;
          },
          [&](const NodeByPropertyValue& o) {
            if (!reads_bound(o.value)) return false;
            bound.insert(o.alias);
            return true;
          },
          [&](const Expand& o) {
            // An expansion to a bound target reads both ends; otherwise it reads its source alone
            // and binds the destination itself.
            if (bound.count(o.source) == 0) return false;
            if (o.target_bound && bound.count(o.destination) == 0) return false;
            bound.insert(o.destination);
            if (o.edge_variable) bound.insert(*o.edge_variable);
            if (o.path_variable) bound.insert(*o.path_variable);
            return true;
          },
          [&](const Filter& o) { return reads_bound(o.predicate); },
          [&](const Project& o) {
            // All items are checked before `bound` changes, because they read the projection's
            // input and not each other's aliases.
            for (const NamedExpr& item : o.items) {
              if (!reads_bound(item.expr)) return false;
            }
            // A fresh row drops the input's names: with n and m bound, projecting `n._id AS k`
            // leaves only k, and a filter above that reads m makes the chain fail.
            if (o.fresh_row) bound.clear();
            for (const NamedExpr& item : o.items) bound.insert(item.alias);
            return true;
          },
          [&](const MultiwayJoin& o) {
            for (const MultiwayVar& v : o.vars) bound.insert(v.name);
            return true;
          },
          [&](const EdgeTypeCount& o) {
            bound.insert(o.alias);
            return true;
          },
          [](const Empty&) { return true; },
          [](const auto&) { return false; },
      },
      plan.op);
}

}  // namespace

std::vector<std::vector<std::string>> collect_arguments(const LogicalPlan& plan) {
  std::vector<std::vector<std::string>> out;
  arguments_of(plan, out);
  return out;
}

std::map<std::string, std::optional<std::string>> collect_labels(const LogicalPlan& plan) {
  LabelMap out;
  labels_of(plan, out);
  return out;
}

bool is_simple(const LogicalPlan& plan) {
  // A list of accepted kinds, so an operator not named here blocks the rewrite until someone adds
  // it.
  switch (plan.kind()) {
    case PlanKind::NodeScan:
    case PlanKind::NodeById:
    case PlanKind::NodeByPropertyValue:
    case PlanKind::Expand:
    case PlanKind::Filter:
    case PlanKind::Project:
    case PlanKind::Empty:
    case PlanKind::Argument:
    case PlanKind::MultiwayJoin:
    case PlanKind::EdgeTypeCount: break;
    default: return false;
  }
  for (const LogicalPlan* child : plan.children()) {
    if (!is_simple(*child)) return false;
  }
  return true;
}

Result<LogicalPlan, CoreError> replace_argument(LogicalPlan plan, const std::string& variable,
                                                const std::string& label) {
  switch (plan.kind()) {
    case PlanKind::NodeById:
    case PlanKind::NodeByPropertyValue:
    case PlanKind::Expand:
    case PlanKind::Filter:
    case PlanKind::Project: {
      // The callback cannot return an error, so it leaves it here. After a failure the input has
      // been moved from, and the plan must be dropped, not returned.
      std::optional<CoreError> failure;
      for_each_input(plan, Subplans::kNone, [&](PlanBox& box) {
        auto replaced = replace_argument(std::move(*box), variable, label);
        if (!replaced.ok()) {
          failure = std::move(replaced.error());
          return;
        }
        *box = std::move(*replaced);
      });
      if (failure) return Err(std::move(*failure));
      return plan;
    }
    case PlanKind::Argument: {
      const auto& vars = plan.as<Argument>()->variables;
      // The scan takes the place of the whole Argument, so any other variable listed there would
      // be lost. decorrelate_with calls this only when the Argument lists one variable.
      for (const std::string& v : vars) {
        if (v == variable) return LogicalPlan(NodeScan{label, variable, {}, std::nullopt, {}});
      }
      return plan;
    }
    case PlanKind::NodeScan:
    case PlanKind::Empty: return plan;
    // MultiwayJoin and EdgeTypeCount pass is_simple but end up here; the caller then keeps the
    // semi-apply.
    default:
      return Err(CoreError::invariant("decorrelation::replace_argument: unsupported operator reached: " +
                                      std::string(plan.name())));
  }
}

Expr id_key(const std::string& variable) {
  Expr object = Expr::variable(Identifier{variable, Span{}, false});
  return Expr(expr::Property{PropertyAccess{std::move(object), Identifier{"_id", Span{}, false}, Span{}}}, Span{});
}

namespace {

// Whether the subplan is estimated to cost less run from each input row's
// node than run from every node of `label` and joined on the ids: both do
// the same work per node they start from, so the side that starts from
// fewer nodes wins. A label the catalogue does not count is joined.
bool cheaper_per_row(const LogicalPlan& input, const std::string& label, const StatisticsCatalog& catalog) {
  const auto stats = catalog.labels.find(label);
  if (stats == catalog.labels.end()) return false;
  // With 10 estimated rows and 1000 nodes under the label, the semi-apply stays; with 1000 rows
  // the comparison is strict and the join is made.
  return cardinality::estimate(input, catalog).rows < static_cast<double>(stats->second.node_count);
}

LogicalPlan decorrelate_with(LogicalPlan plan, const StatisticsCatalog* catalog) {
  // Subplans are rewritten too, before the operator that holds them. A subplan in which a nested
  // semi-apply or its hash semi-join remains then fails is_simple, so the outer one stays per row.
  plan = rewrite_inputs(std::move(plan), Subplans::kAll,
                        [&](LogicalPlan p) { return decorrelate_with(std::move(p), catalog); });
  SemiApply* s = plan.as<SemiApply>();
  if (s == nullptr) return plan;

  const auto arguments = collect_arguments(*s->subplan);
  // One id key can stand for one variable in one place; several Arguments, or one listing several
  // variables, would need more than that.
  if (arguments.size() != 1 || arguments[0].size() != 1) return plan;
  const std::string& v = arguments[0][0];
  const auto labels = collect_labels(*s->input);
  auto entry = labels.find(v);
  // Without a sure label there is no scan that covers every node the input may hold.
  if (entry == labels.end() || !entry->second) return plan;
  if (!is_simple(*s->subplan)) return plan;
  // The subplan must reach the outer row only through its Argument: run on
  // its own it sees no other outer name.
  VarSet bound;
  if (!self_contained(*s->subplan, bound)) return plan;
  if (catalog != nullptr && cheaper_per_row(*s->input, *entry->second, *catalog)) return plan;

  // Works on a clone, so that when the replacement fails the plan still has its subplan and can be
  // returned as it was.
  auto right = replace_argument(s->subplan->clone(), v, *entry->second);
  if (!right.ok()) return plan;
  std::vector<KeyPair> keys;
  // Both sides call the node by the same name: the left key reads the input's node, the right key
  // the one the new scan binds. `anti` is carried over, so a negated test stays negated.
  keys.push_back(KeyPair{id_key(v), id_key(v)});
  return HashSemiJoin{s->anti, std::move(s->input), PlanBox(std::move(*right)), std::move(keys), std::nullopt};
}

}  // namespace

// Without a catalogue the cost test is skipped, and each semi-apply of a fitting shape is joined.
LogicalPlan decorrelate(LogicalPlan plan) { return decorrelate_with(std::move(plan), nullptr); }

LogicalPlan decorrelate(LogicalPlan plan, const StatisticsCatalog& catalog) {
  return decorrelate_with(std::move(plan), &catalog);
}

}  // namespace zorbel::plan::decorrelation
