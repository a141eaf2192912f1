/*
 * Takes filter terms apart and tells which variables they read and which a plan binds. A predicate
 * is split into its AND terms, each term's variables are set against a set of names, and chosen
 * terms are joined again. The collecting functions add to the caller's set or vector without
 * clearing it, so several sources can be gathered in one. Equality matching and literal conversion
 * pull a property key, a value and a statistics scalar out of expressions.
 */
#include "query/optimize/predicates.h"

#include "query/plan/binding_scope.h"
#include "query/plan/lower_common.h"

namespace zorbel::plan {

namespace {

// Merges several lambdas into one visitor, from which std::visit picks by operator type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Recurses into the left side and loops on the right, so terms come out in written order: `a AND
// (b AND c)` gives a, b, c. The terms are copies, and an operator other than AND stays whole as
// one term.
void collect_conjuncts(const Expr& e, std::vector<Expr>& out) {
  const Expr* cur = &e;
  while (const auto* b = cur->as<expr::Binary>()) {
    if (b->op != BinaryOp::And) break;
    collect_conjuncts(*b->lhs, out);
    cur = b->rhs.get();
  }
  out.push_back(*cur);
}

std::optional<Expr> conjoin_terms(std::vector<Expr> terms) {
  // No terms means no condition, so a caller must rule out the empty case before dereferencing the
  // result.
  if (terms.empty()) return std::nullopt;
  return join_conjuncts(std::move(terms));
}

void expression_variables(const Expr& e, VarSet& out) { collect_variable_names(e, out); }

VarSet expression_variables(const Expr& e) {
  VarSet out;
  expression_variables(e, out);
  return out;
}

// Adds the names that the output rows of `plan` hold. Semi joins and semi applies pass on only
// their left or input names, since the other side merely decides which rows stay. There is no
// catch-all, so an operator kind that none of the lambdas accepts fails to compile.
void bound_variables(const LogicalPlan& plan, VarSet& out) {
  std::visit(
      Overloaded{
          [&](const NodeScan& o) { out.insert(o.alias); },
          [&](const NodeById& o) {
            bound_variables(*o.input, out);
            out.insert(o.alias);
          },
          [&](const NodeByPropertyValue& o) {
            bound_variables(*o.input, out);
            out.insert(o.alias);
          },
          [&](const Unwind& o) {
            bound_variables(*o.input, out);
            out.insert(o.alias);
          },
          [&](const Expand& o) {
            bound_variables(*o.input, out);
            out.insert(o.destination);
            if (o.edge_variable) out.insert(*o.edge_variable);
            if (o.path_variable) out.insert(*o.path_variable);
          },
          [&](const Filter& o) { bound_variables(*o.input, out); },
          [&](const Distinct& o) { bound_variables(*o.input, out); },
          [&](const TopN& o) { bound_variables(*o.input, out); },
          [&](const HashSemiJoin& o) { bound_variables(*o.left, out); },
          [&](const SemiApply& o) { bound_variables(*o.input, out); },
          [&](const Set& o) { bound_variables(*o.input, out); },
          [&](const Remove& o) { bound_variables(*o.input, out); },
          [&](const Delete& o) { bound_variables(*o.input, out); },
          [&](const Project& o) {
            // With an input binding a and an item aliased x, a fresh row holds only x, while
            // otherwise the row holds a and x.
            if (!o.fresh_row) bound_variables(*o.input, out);
            for (const NamedExpr& item : o.items) out.insert(item.alias);
          },
          [&](const Aggregate& o) {
            // Only keys and aggregates outlive the grouping, so the input is not visited.
            for (const NamedExpr& key : o.keys) out.insert(key.alias);
            for (const AggregateItem& a : o.aggregates) out.insert(a.alias);
          },
          [&](const Union& o) {
            // Collected in separate sets, as `out` may already hold names from elsewhere. A name
            // must be bound on both sides to count: {a, b} and {b, c} give b.
            const VarSet left = bound_variables(*o.left);
            const VarSet right = bound_variables(*o.right);
            for (const std::string& name : left) {
              if (right.count(name) != 0) out.insert(name);
            }
          },
          [&](const CrossProduct& o) {
            bound_variables(*o.left, out);
            bound_variables(*o.right, out);
          },
          [&](const HashJoin& o) {
            bound_variables(*o.left, out);
            bound_variables(*o.right, out);
          },
          [&](const PatternList& o) {
            bound_variables(*o.input, out);
            out.insert(o.alias);
          },
          [&](const Create& o) {
            bound_variables(*o.input, out);
            for (const CreateItem& item : o.items) {
              if (const auto* n = std::get_if<CreateNode>(&item)) {
                out.insert(n->variable);
              } else if (const auto& r = std::get<CreateRelationship>(item); r.variable) {
                out.insert(*r.variable);
              }
            }
          },
          [&](const Merge& o) {
            bound_variables(*o.input, out);
            for (const CreateItem& item : o.pattern) {
              if (const auto* n = std::get_if<CreateNode>(&item)) {
                out.insert(n->variable);
              } else if (const auto& r = std::get<CreateRelationship>(item); r.variable) {
                out.insert(*r.variable);
              }
            }
          },
          [&](const Argument& o) { out.insert(o.variables.begin(), o.variables.end()); },
          [&](const MultiwayJoin& o) {
            for (const MultiwayVar& v : o.vars) out.insert(v.name);
          },
          [&](const EdgeTypeCount& o) { out.insert(o.alias); },
          [&](const Empty&) {},
          // Every output row holds the input row's names and the optional
          // part's names (null when it found nothing).
          [&](const OptionalApply& o) {
            bound_variables(*o.input, out);
            out.insert(o.variables.begin(), o.variables.end());
          },
      },
      plan.op);
}

VarSet bound_variables(const LogicalPlan& plan) {
  VarSet out;
  bound_variables(plan, out);
  return out;
}

// An empty `a` passes, so a term without variables is a subset of whatever a plan binds.
bool is_subset(const VarSet& a, const VarSet& b) {
  for (const std::string& name : a) {
    if (b.count(name) == 0) return false;
  }
  return true;
}

bool intersects(const VarSet& a, const VarSet& b) {
  for (const std::string& name : a) {
    if (b.count(name) != 0) return true;
  }
  return false;
}

// Terms that read a name in `set` go second and the rest first, both in their old order. With the
// set {b}, `a.x = 1` goes first and `a.x = b.y` second; a term without variables goes first.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_variables(std::vector<Expr> terms,
                                                                       const VarSet& set) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (Expr& term : terms) {
    (intersects(expression_variables(term), set) ? out.second : out.first).push_back(std::move(term));
  }
  return out;
}

namespace {

// Accepts only a property read directly on the variable: `n.a` fits, `n.a.b` does not, as its
// object is itself a property. `key` is written only on a match.
bool is_property_of(const Expr& e, const std::string& alias, std::string* key = nullptr) {
  const auto* p = e.as<expr::Property>();
  if (p == nullptr) return false;
  const auto* v = p->access->object.as<expr::Variable>();
  if (v == nullptr || v->name.name != alias) return false;
  if (key != nullptr) *key = p->access->key.name;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& term,
                                                                    const std::string& alias) {
  const auto* b = term.as<expr::Binary>();
  if (b == nullptr || b->op != BinaryOp::Eq) return std::nullopt;
  std::string key;
  // The left side wins if both fit: `n.a = n.b` gives the key a and the value `n.b`, so the value
  // may itself read `alias`.
  if (is_property_of(*b->lhs, alias, &key)) return std::make_pair(std::move(key), *b->rhs);
  if (is_property_of(*b->rhs, alias, &key)) return std::make_pair(std::move(key), *b->lhs);
  return std::nullopt;
}

std::optional<StatScalar> literal_to_stat_scalar(const Literal& literal) {
  switch (literal.kind()) {
    case Literal::Kind::Integer: return StatScalar::int64(std::get<int64_t>(literal.value));
    case Literal::Kind::Float: return StatScalar::float64(std::get<double>(literal.value));
    case Literal::Kind::String: return StatScalar::utf8(std::get<std::string>(literal.value));
    case Literal::Kind::Bool: return StatScalar::boolean(std::get<bool>(literal.value));
    // A null has no scalar here, so callers must handle nullopt.
    case Literal::Kind::Null: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zorbel::plan
