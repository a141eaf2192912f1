#include "query/optimize/pushdown.h"

#include <cmath>
#include <utility>

#include "query/optimize/id_lookups.h"
#include "query/optimize/plan_walk.h"
#include "query/optimize/predicates.h"
#include "storage/sst/predicate.h"

namespace zorbel::plan {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---- rewrite_property_lookup ------------------------------------------------

std::optional<LogicalPlan> unique_lookup(const Filter& f, const StatisticsCatalog& catalog) {
  const NodeScan* scan = f.input->as<NodeScan>();
  // A fetch list given in an earlier round does not matter: the lookup
  // reads the node whole.
  if (scan == nullptr || !scan->label || !scan->predicates.empty()) return std::nullopt;
  auto eq = match_property_equality(f.predicate, scan->alias);
  if (!eq) return std::nullopt;
  auto label = catalog.labels.find(*scan->label);
  if (label == catalog.labels.end()) return std::nullopt;
  auto prop = label->second.properties.find(eq->first);
  if (prop == label->second.properties.end() || !prop->second.unique) return std::nullopt;
  if (!expression_variables(eq->second).empty()) return std::nullopt;
  return LogicalPlan(NodeByPropertyValue{PlanBox(LogicalPlan(Empty{})), *scan->label, scan->alias,
                                         std::move(eq->first), std::move(eq->second)});
}

// ---- conjuncts at a node scan -----------------------------------------------

// Integers and floats compare numerically in queries, but a scan predicate
// compares an Int64 constant only with integer values and a Float64 constant
// only with float values. So a number becomes the constants of both kinds
// that equal it, and only where those are exactly the values equal to it
// (magnitudes below 2^53); an ordering against a number cannot be stated for
// both kinds in one predicate and stays in the Filter.
constexpr int64_t kExactInteger = int64_t{1} << 53;

// The constants that a property value must equal (one of) to equal the
// literal; nothing when they cannot be stated exactly.
std::optional<std::vector<StatScalar>> equal_constants(const Literal& lit) {
  switch (lit.kind()) {
    case Literal::Kind::Integer: {
      const int64_t v = std::get<int64_t>(lit.value);
      if (v > kExactInteger || v < -kExactInteger) return std::nullopt;
      return std::vector<StatScalar>{StatScalar::int64(v), StatScalar::float64(static_cast<double>(v))};
    }
    case Literal::Kind::Float: {
      const double f = std::get<double>(lit.value);
      if (!std::isfinite(f) || std::trunc(f) != f) return std::vector<StatScalar>{StatScalar::float64(f)};
      if (!(std::fabs(f) < static_cast<double>(kExactInteger))) return std::nullopt;
      return std::vector<StatScalar>{StatScalar::float64(f), StatScalar::int64(static_cast<int64_t>(f))};
    }
    case Literal::Kind::Null: return std::nullopt;
    default: return std::vector<StatScalar>{*literal_to_stat_scalar(lit)};
  }
}

bool is_number(const Literal& lit) {
  return lit.kind() == Literal::Kind::Integer || lit.kind() == Literal::Kind::Float;
}

// A literal other than null.
const Literal* usable_literal(const Expr& e) {
  const auto* lit = e.as<expr::Literal>();
  if (lit == nullptr || lit->literal.kind() == Literal::Kind::Null) return nullptr;
  return &lit->literal;
}

// A stored property of `alias`; `_id` is the node's id, which no scan
// predicate tests.
bool property_of(const Expr& e, const std::string& alias, std::string& key) {
  const auto* p = e.as<expr::Property>();
  if (p == nullptr) return false;
  const auto* v = p->access->object.as<expr::Variable>();
  if (v == nullptr || v->name.name != alias || p->access->key.name == "_id") return false;
  key = p->access->key.name;
  return true;
}

BinaryOp turned_round(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Le: return BinaryOp::Ge;
    case BinaryOp::Ge: return BinaryOp::Le;
    default: return op;
  }
}

bool is_scan_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Lt || op == BinaryOp::Le || op == BinaryOp::Gt ||
         op == BinaryOp::Ge;
}

std::optional<PropertyPredicate> comparison_predicate(BinaryOp op, std::string key, const Literal& lit) {
  if (op == BinaryOp::Eq) {
    auto constants = equal_constants(lit);
    if (!constants) return std::nullopt;
    if (constants->size() == 1) return PropertyPredicate::eq(std::move(key), std::move((*constants)[0]));
    return PropertyPredicate::in(std::move(key), std::move(*constants));
  }
  if (is_number(lit)) return std::nullopt;
  StatScalar c = *literal_to_stat_scalar(lit);
  switch (op) {
    case BinaryOp::Lt: return PropertyPredicate::lt(std::move(key), std::move(c));
    case BinaryOp::Le: return PropertyPredicate::le(std::move(key), std::move(c));
    case BinaryOp::Gt: return PropertyPredicate::gt(std::move(key), std::move(c));
    case BinaryOp::Ge: return PropertyPredicate::ge(std::move(key), std::move(c));
    default: return std::nullopt;
  }
}

// The property predicate that states `c` for the scan of `alias`, if any.
std::optional<PropertyPredicate> scan_predicate(const Expr& c, const std::string& alias) {
  std::string key;
  if (const auto* b = c.as<expr::Binary>()) {
    if (property_of(*b->lhs, alias, key)) {
      const Literal* lit = usable_literal(*b->rhs);
      if (lit == nullptr || !is_scan_comparison(b->op)) return std::nullopt;
      return comparison_predicate(b->op, std::move(key), *lit);
    }
    if (property_of(*b->rhs, alias, key)) {
      const Literal* lit = usable_literal(*b->lhs);
      if (lit == nullptr || !is_scan_comparison(b->op)) return std::nullopt;
      return comparison_predicate(turned_round(b->op), std::move(key), *lit);
    }
    return std::nullopt;
  }
  if (const auto* in = c.as<expr::In>()) {
    if (!property_of(*in->lhs, alias, key)) return std::nullopt;
    const auto* list = in->rhs->as<expr::List>();
    if (list == nullptr) return std::nullopt;
    std::vector<StatScalar> values;
    for (const Expr& item : list->items) {
      const Literal* lit = usable_literal(item);
      if (lit == nullptr) return std::nullopt;
      auto constants = equal_constants(*lit);
      if (!constants) return std::nullopt;
      for (StatScalar& s : *constants) values.push_back(std::move(s));
    }
    return PropertyPredicate::in(std::move(key), std::move(values));
  }
  if (const auto* bt = c.as<expr::Between>()) {
    if (!property_of(*bt->expr, alias, key)) return std::nullopt;
    const Literal* low = usable_literal(*bt->low);
    const Literal* high = usable_literal(*bt->high);
    if (low == nullptr || high == nullptr || is_number(*low) || is_number(*high)) return std::nullopt;
    return PropertyPredicate::range(std::move(key), *literal_to_stat_scalar(*low), *literal_to_stat_scalar(*high));
  }
  if (const auto* n = c.as<expr::IsNull>()) {
    if (!property_of(*n->expr, alias, key)) return std::nullopt;
    return n->negated ? PropertyPredicate::is_not_null(std::move(key)) : PropertyPredicate::is_null(std::move(key));
  }
  return std::nullopt;
}

// ---- push_down_predicates ---------------------------------------------------

// `op` with a Filter of the conjuncts that stay above it, when there are any.
LogicalPlan refilter(LogicalPlan op, std::vector<Expr> stay) {
  auto predicate = conjoin_terms(std::move(stay));
  if (!predicate) return op;
  return Filter{PlanBox(std::move(op)), std::move(*predicate)};
}

bool meets(const Expr& c, const VarSet& s) { return intersects(expression_variables(c), s); }
bool fits(const Expr& c, const VarSet& s) { return is_subset(expression_variables(c), s); }

// Moves each conjunct for which `down` holds into the first list, the others
// into the second, both in order.
template <typename P>
std::pair<std::vector<Expr>, std::vector<Expr>> split(std::vector<Expr> pending, P&& down) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (Expr& c : pending) (down(c) ? out.first : out.second).push_back(std::move(c));
  return out;
}

LogicalPlan push(LogicalPlan plan, std::vector<Expr> pending);

// Sends the conjuncts that do not mention `names` into the single input.
template <typename Op>
LogicalPlan past_binder(LogicalPlan& plan, Op& op, const VarSet& names, std::vector<Expr> pending) {
  auto [down, stay] = partition_by_variables(std::move(pending), names);
  *op.input = push(std::move(*op.input), std::move(down));
  return refilter(std::move(plan), std::move(stay));
}

// Everything stays above; the single input is rewritten on its own.
template <typename Op>
LogicalPlan barrier(LogicalPlan& plan, Op& op, std::vector<Expr> pending) {
  *op.input = push(std::move(*op.input), {});
  return refilter(std::move(plan), std::move(pending));
}

// CrossProduct and HashJoin: a conjunct that meets one side only goes into
// that side; one that meets both, or neither, stays above.
template <typename Op>
LogicalPlan two_sided(LogicalPlan& plan, Op& o, std::vector<Expr> pending) {
  const VarSet left = bound_variables(*o.left);
  const VarSet right = bound_variables(*o.right);
  std::vector<Expr> to_left, to_right, stay;
  for (Expr& c : pending) {
    const VarSet vars = expression_variables(c);
    const bool l = intersects(vars, left);
    const bool r = intersects(vars, right);
    if (l && !r) {
      to_left.push_back(std::move(c));
    } else if (r && !l) {
      to_right.push_back(std::move(c));
    } else {
      stay.push_back(std::move(c));
    }
  }
  *o.left = push(std::move(*o.left), std::move(to_left));
  *o.right = push(std::move(*o.right), std::move(to_right));
  return refilter(std::move(plan), std::move(stay));
}

LogicalPlan push(LogicalPlan plan, std::vector<Expr> pending) {
  return std::visit(
      Overloaded{
          [&](Filter& o) -> LogicalPlan {
            collect_conjuncts(o.predicate, pending);
            return push(std::move(*o.input), std::move(pending));
          },
          [&](NodeScan& o) -> LogicalPlan {
            std::vector<Expr> stay;
            for (Expr& c : pending) {
              if (auto p = scan_predicate(c, o.alias)) {
                o.predicates.push_back(std::move(*p));
              } else {
                stay.push_back(std::move(c));
              }
            }
            return refilter(std::move(plan), std::move(stay));
          },
          [&](NodeById& o) -> LogicalPlan { return past_binder(plan, o, {o.alias}, std::move(pending)); },
          [&](NodeByPropertyValue& o) -> LogicalPlan {
            return past_binder(plan, o, {o.alias}, std::move(pending));
          },
          [&](Unwind& o) -> LogicalPlan { return past_binder(plan, o, {o.alias}, std::move(pending)); },
          [&](PatternList& o) -> LogicalPlan {
            return past_binder(plan, o, {o.alias}, std::move(pending));
          },
          [&](Expand& o) -> LogicalPlan {
            VarSet names{o.destination};
            if (o.edge_variable) names.insert(*o.edge_variable);
            if (o.path_variable) names.insert(*o.path_variable);
            return past_binder(plan, o, names, std::move(pending));
          },
          [&](Project& o) -> LogicalPlan {
            VarSet passed;
            for (const NamedExpr& item : o.items) {
              const auto* v = item.expr.as<expr::Variable>();
              if (v != nullptr && v->name.name == item.alias) passed.insert(item.alias);
            }
            auto [down, stay] = split(std::move(pending), [&](const Expr& c) { return fits(c, passed); });
            *o.input = push(std::move(*o.input), std::move(down));
            return refilter(std::move(plan), std::move(stay));
          },
          [&](Aggregate& o) -> LogicalPlan {
            // Without grouping keys the Aggregate yields one row even from no
            // input, so no conjunct may go below it.
            VarSet keys;
            for (const NamedExpr& key : o.keys) {
              const auto* v = key.expr.as<expr::Variable>();
              if (v != nullptr && v->name.name == key.alias) keys.insert(key.alias);
            }
            VarSet aggregates;
            for (const AggregateItem& a : o.aggregates) aggregates.insert(a.alias);
            const bool grouped = !o.keys.empty();
            auto [down, stay] = split(std::move(pending), [&](const Expr& c) {
              return grouped && fits(c, keys) && !meets(c, aggregates);
            });
            *o.input = push(std::move(*o.input), std::move(down));
            return refilter(std::move(plan), std::move(stay));
          },
          [&](TopN& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Distinct& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Create& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Merge& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Set& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Remove& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Delete& o) -> LogicalPlan { return barrier(plan, o, std::move(pending)); },
          [&](Union& o) -> LogicalPlan {
            const VarSet left = bound_variables(*o.left);
            const VarSet right = bound_variables(*o.right);
            auto [down, stay] =
                split(std::move(pending), [&](const Expr& c) { return fits(c, left) && fits(c, right); });
            std::vector<Expr> copies(down.begin(), down.end());
            *o.left = push(std::move(*o.left), std::move(copies));
            *o.right = push(std::move(*o.right), std::move(down));
            return refilter(std::move(plan), std::move(stay));
          },
          [&](CrossProduct& o) -> LogicalPlan { return two_sided(plan, o, std::move(pending)); },
          [&](HashJoin& o) -> LogicalPlan { return two_sided(plan, o, std::move(pending)); },
          [&](HashSemiJoin& o) -> LogicalPlan {
            const VarSet left = bound_variables(*o.left);
            auto [down, stay] = split(std::move(pending), [&](const Expr& c) { return fits(c, left); });
            *o.left = push(std::move(*o.left), std::move(down));
            return refilter(std::move(plan), std::move(stay));
          },
          [&](SemiApply& o) -> LogicalPlan {
            *o.input = push(std::move(*o.input), std::move(pending));
            return std::move(plan);
          },
          // A conjunct on the input's names alone holds for every output row
          // of an input row exactly when it holds for that row, so it may go
          // into the input; one that mentions a name of the optional part
          // must see the null rows and stays above.
          [&](OptionalApply& o) -> LogicalPlan {
            const VarSet input = bound_variables(*o.input);
            const VarSet optional(o.variables.begin(), o.variables.end());
            auto [down, stay] = split(std::move(pending), [&](const Expr& c) {
              return fits(c, input) && !meets(c, optional);
            });
            *o.input = push(std::move(*o.input), std::move(down));
            *o.subplan = push(std::move(*o.subplan), {});
            return refilter(std::move(plan), std::move(stay));
          },
          [&](auto&) -> LogicalPlan { return refilter(std::move(plan), std::move(pending)); },
      },
      plan.op);
}

}  // namespace

LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending) {
  return push(std::move(plan), std::move(pending));
}

LogicalPlan rewrite_property_lookup(LogicalPlan plan, const StatisticsCatalog& catalog) {
  if (Filter* f = plan.as<Filter>()) {
    if (auto lookup = unique_lookup(*f, catalog)) return std::move(*lookup);
    if (auto lookup = scan_by_ids(*f)) return rewrite_property_lookup(std::move(*lookup), catalog);
    if (auto lookup = expand_to_id(*f)) return rewrite_property_lookup(std::move(*lookup), catalog);
  }
  return rewrite_inputs(std::move(plan), Subplans::kAll,
                        [&](LogicalPlan p) { return rewrite_property_lookup(std::move(p), catalog); });
}

}  // namespace zorbel::plan
