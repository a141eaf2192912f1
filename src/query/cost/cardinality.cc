/*
 * Predicts row counts in a recursive walk that finishes an operator's children before the operator
 * itself. estimate() wraps the catalogue in an Estimator, run() dispatches on the operator, and
 * the matching apply overload fills rows and bindings from the estimates already stored in
 * out.children. Bindings travel upward with the rows: scans and expansions attach labels or edge
 * types to names, and filters, joins and groupings use them to reach statistics through
 * label_scope and distinct_count. The small helpers at the top absorb NaN and missing entries, so
 * that the operator rules can stay plain arithmetic.
 */
#include "query/cost/cardinality.h"

#include <cmath>
#include <limits>
#include <utility>

namespace zorbel::plan {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

constexpr double kUntypedFanOut = 2.0;
// Bounds the fan-out per input row of a variable-length expansion, not the total row count.
constexpr double kVarLengthCap = 10000.0;
// Guesses distinct values when no count is known: 1000 rows give 1000^0.7, about 126.
constexpr double kDistinctExponent = 0.7;
constexpr double kUnwindLength = 5.0;
constexpr double kUnionOverlap = 0.5;
// Stands in for the node count of a variable without label statistics, and for the edge count of a
// relation without usable ones.
constexpr double kRelationSize = 1000.0;
constexpr double kNaNSelectivity = 0.5;

// x when it is greater than c, else c (NaN gives c).
double at_least(double x, double c) { return x > c ? x : c; }
// The smaller / larger of two values, a NaN operand ignored.
double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// NaN has to be tested first: both range checks are false for it, so it would otherwise pass
// through into the row count.
double clamped(double s) {
  if (std::isnan(s)) return kNaNSelectivity;
  if (s < 0.0) return 0.0;
  if (s > 1.0) return 1.0;
  return s;
}

double count(uint64_t n) { return static_cast<double>(n); }

// Null both for an absent label and for a label the catalogue lacks; a caller that treats the two
// differently must test the label itself, as the NodeScan rule does. The pointer refers into the
// catalogue.
const LabelStats* label_stats(const StatisticsCatalog& c, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto it = c.labels.find(*label);
  return it == c.labels.end() ? nullptr : &it->second;
}

VariableBinding label_binding(const std::optional<std::string>& label) { return {label, std::nullopt}; }

double degree(const EdgeTypeStats& s, RelDirection d) {
  switch (d) {
    case RelDirection::Outgoing: return s.avg_out_degree;
    case RelDirection::Incoming: return s.avg_in_degree;
    case RelDirection::Both: return s.avg_out_degree + s.avg_in_degree;
  }
  return 0.0;
}

// Rows produced per input row. Listed types add up their average degrees, and types missing from
// the catalogue are skipped. Only when none is found does the guess of 2 per listed type apply, so
// three unknown types give 6.
double fan_out(const Expand& e, const StatisticsCatalog& c) {
  double f = 0.0;
  if (e.edge_types && !e.edge_types->empty()) {
    const double listed = static_cast<double>(e.edge_types->size());
    if (c.edge_types.empty()) {
      f = kUntypedFanOut * listed;
    } else {
      double sum = 0.0;
      bool found = false;
      for (const std::string& t : *e.edge_types) {
        auto it = c.edge_types.find(t);
        if (it == c.edge_types.end()) continue;
        found = true;
        sum += larger(degree(it->second, e.direction), 0.0);
      }
      // A type that is found but has degree 0 keeps the fan-out at 0; the fallback is for unknown
      // types only.
      f = found ? at_least(sum, 0.0) : kUntypedFanOut * listed;
    }
  } else if (c.edge_types.empty()) {
    f = kUntypedFanOut;
  } else {
    double sum = 0.0;
    for (const auto& [name, s] : c.edge_types) sum += degree(s, e.direction);
    // Without a type list, a total that is not positive falls back to 2.
    f = sum > 0.0 ? sum : kUntypedFanOut;
  }
  // Only the upper length bound counts: fan-out 3 with a maximum of 4 hops gives 81, while 10 with
  // 6 hops is cut to 10000.
  if (e.length) f = smaller(std::pow(f, static_cast<double>(e.length->max)), kVarLengthCap);
  return f;
}

// Estimates a join of many relations at once by multiplying relation sizes, each damped by a root
// that grows with how connected its ends are. A triangle of three relations with 1000 edges each
// has degree 2 at every variable, giving 1000^(3/2), about 31623 rows. The result is at least 1
// and is capped by the product of the node counts.
double multiway_rows(const MultiwayJoin& m, const StatisticsCatalog& c) {
  if (m.vars.empty()) return 1.0;
  // With no relations the variables are unconstrained, so this is a plain product of node counts.
  if (m.relations.empty()) {
    double product = 1.0;
    for (const MultiwayVar& v : m.vars) {
      const LabelStats* s = label_stats(c, v.label);
      product *= s ? at_least(count(s->node_count), 1.0) : kRelationSize;
    }
    return at_least(product, 1.0);
  }
  std::vector<double> degrees(m.vars.size(), 0.0);
  // An index outside vars reads as degree 0, which the divisor below raises to 1.
  auto end_degree = [&](uint64_t i) { return i < degrees.size() ? degrees[i] : 0.0; };
  for (const MultiwayRelation& r : m.relations) {
    if (r.from_idx < degrees.size()) degrees[r.from_idx] += 1.0;
    if (r.to_idx < degrees.size()) degrees[r.to_idx] += 1.0;
  }
  double log_sum = 0.0;
  for (const MultiwayRelation& r : m.relations) {
    double size = 0.0;
    bool found = false;
    for (const std::string& t : r.edge_types) {
      auto it = c.edge_types.find(t);
      if (it == c.edge_types.end()) continue;
      found = true;
      size += count(it->second.edge_count);
    }
    // Covers unknown types as well as known types with no edges; it also keeps log() away from 0.
    if (!found || !(size > 0.0)) {
      size = r.edge_types.empty() ? kRelationSize : kRelationSize * static_cast<double>(r.edge_types.size());
    }
    const double divisor = at_least(smaller(end_degree(r.from_idx), end_degree(r.to_idx)), 1.0);
    // Summing logarithms turns the product of roots into a sum, undone by exp() below.
    log_sum += std::log(size) / divisor;
  }
  const double join = at_least(std::exp(log_sum), 1.0);
  double cap = 1.0;
  for (const MultiwayVar& v : m.vars) {
    const LabelStats* s = label_stats(c, v.label);
    // One variable without label statistics makes the cap infinite, which leaves the join estimate
    // uncapped.
    cap *= s ? at_least(count(s->node_count), 1.0) : std::numeric_limits<double>::infinity();
  }
  return at_least(smaller(join, cap), 1.0);
}

// The binding a projection item gives its alias.
VariableBinding item_binding(const Expr& e, const Bindings& input) {
  if (const auto* v = e.as<expr::Variable>()) {
    // Only a bare variable passes its label or edge types on to the alias; a computed item such as
    // n.age is bound with neither.
    if (auto it = input.find(v->name.name); it != input.end()) return it->second;
  }
  return {};
}

// Takes right / left, limited to [0, 1], as the share of left rows that find a match. With 100
// left and 30 right rows, the semi join keeps 30 and the anti join 70. An empty left side skips
// the division and gives 0 either way.
double semi_rows(double left, double right, bool anti) {
  double f = 0.0;
  if (left > 0.0) {
    f = right / left;
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
  }
  if (anti) f = 1.0 - f;
  return at_least(left * f, 0.0);
}

// Holds no state besides the catalogue, so everything an apply overload learns about its input
// comes from the estimate it is handed.
class Estimator {
 public:
  explicit Estimator(const StatisticsCatalog& c) : c_(c) {}

  CardinalityEstimate run(const LogicalPlan& plan) {
    CardinalityEstimate out;
    // Children go first because the apply overloads index out.children without a bounds check; an
    // operator's rule may only read as many inputs as children() returns.
    for (const LogicalPlan* child : plan.children()) out.children.push_back(run(*child));
    out.op = plan.name();
    std::visit([&](const auto& op) { apply(op, out); }, plan.op);
    return out;
  }

 private:
  double rows(const CardinalityEstimate& e, size_t i) const { return e.children[i].rows; }
  const Bindings& bindings(const CardinalityEstimate& e, size_t i) const { return e.children[i].bindings; }

  void apply(const NodeScan& o, CardinalityEstimate& out) {
    const LabelStats* s = label_stats(c_, o.label);
    // A scan without a label covers all nodes, while a label the catalogue does not know counts as
    // 0 rows.
    double r = !o.label ? count(c_.total_nodes) : s ? count(s->node_count) : 0.0;
    StatisticsScope scope;
    if (s != nullptr) scope.emplace(o.alias, s);
    for (const PropertyPredicate& p : o.predicates) {
      // Predicates multiply as if independent: 1000 nodes with an equality on a property of 50
      // distinct values leave 20 rows.
      r *= clamped(cardinality::selectivity(cardinality::predicate_to_expr(p, o.alias), scope));
    }
    out.rows = r;
    out.bindings[o.alias] = label_binding(o.label);
  }
  void apply(const NodeById& o, CardinalityEstimate& out) { lookup(o.label, o.alias, out); }
  void apply(const NodeByPropertyValue& o, CardinalityEstimate& out) { lookup(o.label, o.alias, out); }
  void lookup(const std::optional<std::string>& label, const std::string& alias, CardinalityEstimate& out) {
    // Counts one match per input row, so the row count passes through unchanged; NaN becomes 1.
    const double in = rows(out, 0);
    out.rows = std::isnan(in) ? 1.0 : in;
    out.bindings = bindings(out, 0);
    out.bindings[alias] = label_binding(label);
  }
  void apply(const Expand& o, CardinalityEstimate& out) {
    const double f = fan_out(o, c_);
    // An optional expansion keeps its input rows when nothing can match.
    out.rows = o.optional && f == 0.0 ? rows(out, 0) : rows(out, 0) * f;
    out.bindings = bindings(out, 0);
    out.bindings[o.destination] = label_binding(o.destination_label);
    if (o.edge_variable) out.bindings[*o.edge_variable] = VariableBinding{std::nullopt, o.edge_types};
  }
  void apply(const Filter& o, CardinalityEstimate& out) {
    // The scope comes from the child's bindings, since the predicate is evaluated on the rows
    // entering the filter.
    const StatisticsScope scope = cardinality::label_scope(c_, bindings(out, 0));
    out.rows = at_least(rows(out, 0) * clamped(cardinality::selectivity(o.predicate, scope)), 0.0);
    out.bindings = bindings(out, 0);
  }
  void apply(const Project& o, CardinalityEstimate& out) {
    const Bindings& input = bindings(out, 0);
    if (o.distinct) {
      std::vector<const Expr*> keys;
      for (const NamedExpr& item : o.items) keys.push_back(&item.expr);
      // A distinct projection is sized as a grouping by all its items.
      out.rows = cardinality::group_estimate(rows(out, 0), keys, c_, input);
    } else {
      out.rows = rows(out, 0);
    }
    if (!o.fresh_row) out.bindings = input;
    // Aliases are resolved against the input, not the half-filled output, so swapping two names in
    // one projection gives each the other's binding.
    for (const NamedExpr& item : o.items) out.bindings[item.alias] = item_binding(item.expr, input);
  }
  // Only key and aggregate aliases stay bound above this operator. Without keys there is a single
  // group, whatever the input size.
  void apply(const Aggregate& o, CardinalityEstimate& out) {
    const Bindings& input = bindings(out, 0);
    if (o.keys.empty()) {
      out.rows = 1.0;
    } else {
      double p = 1.0;
      // A key with no known distinct count contributes a factor of 1. Known counts of 50 and 4
      // over 120 input rows give 200, cut to 120.
      for (const NamedExpr& key : o.keys) p *= cardinality::distinct_count(key.expr, c_, input).value_or(1.0);
      out.rows = at_least(smaller(p, rows(out, 0)), 1.0);
    }
    for (const NamedExpr& key : o.keys) out.bindings[key.alias] = item_binding(key.expr, input);
    for (const AggregateItem& a : o.aggregates) out.bindings[a.alias] = VariableBinding{};
  }
  void apply(const TopN& o, CardinalityEstimate& out) {
    // Skip is applied before the limit: 100 rows with skip 95 and limit 10 leave 5, not 10.
    double r = at_least(rows(out, 0) - static_cast<double>(o.skip), 0.0);
    if (o.limit != kNoLimit) r = smaller(r, static_cast<double>(o.limit));
    out.rows = r;
    out.bindings = bindings(out, 0);
  }
  void apply(const Distinct&, CardinalityEstimate& out) {
    const double in = rows(out, 0);
    // The cap matters below one row, where the power would raise the estimate: 0.5^0.7 is about
    // 0.62.
    out.rows = smaller(std::pow(in, kDistinctExponent), in);
    out.bindings = bindings(out, 0);
  }
  void apply(const Union& o, CardinalityEstimate& out) {
    const double a = rows(out, 0);
    const double b = rows(out, 1);
    // Without ALL, half of the smaller side is assumed to be duplicates: 100 and 40 rows give 120.
    out.rows = o.all ? a + b : larger(a, b) + kUnionOverlap * smaller(a, b);
    const Bindings& right = bindings(out, 1);
    for (const auto& [name, binding] : bindings(out, 0)) {
      // A name stays bound only if both sides have it, and it takes the left side's binding.
      if (right.count(name) != 0) out.bindings.emplace(name, binding);
    }
  }
  void apply(const Unwind& o, CardinalityEstimate& out) {
    double n = kUnwindLength;
    // The length is exact for a list written in the query and 0 for a null literal; anything else
    // is taken as 5 elements.
    if (const auto* list = o.list.as<expr::List>()) {
      n = static_cast<double>(list->items.size());
    } else if (const auto* lit = o.list.as<expr::Literal>();
               lit && lit->literal.kind() == Literal::Kind::Null) {
      n = 0.0;
    }
    out.rows = rows(out, 0) * n;
    out.bindings = bindings(out, 0);
    out.bindings[o.alias] = VariableBinding{};
  }
  void apply(const Empty&, CardinalityEstimate& out) { out.rows = 1.0; }
  void apply(const CrossProduct&, CardinalityEstimate& out) {
    out.rows = rows(out, 0) * rows(out, 1);
    join_bindings(out);
  }
  // Divides the cross product, for each key, by the larger distinct count of the two sides. With
  // 1000 and 5000 rows and counts of 100 and 1000, that is 5000000 / 1000 = 5000 rows.
  void apply(const HashJoin& o, CardinalityEstimate& out) {
    double p = 1.0;
    for (const KeyPair& k : o.keys) {
      const double a = cardinality::distinct_count(k.left, c_, bindings(out, 0)).value_or(1.0);
      const double b = cardinality::distinct_count(k.right, c_, bindings(out, 1)).value_or(1.0);
      // The floor of 1 keeps a zero or unknown count from inflating the result or dividing by
      // zero.
      p *= at_least(larger(a, b), 1.0);
    }
    // Must precede the residual, whose scope is built from out.bindings and may need names from
    // both sides.
    join_bindings(out);
    double r = at_least(rows(out, 0) * rows(out, 1) / p, 0.0);
    if (o.residual) {
      r *= clamped(cardinality::selectivity(*o.residual, cardinality::label_scope(c_, out.bindings)));
    }
    out.rows = r;
  }
  void join_bindings(CardinalityEstimate& out) {
    out.bindings = bindings(out, 0);
    // On a name clash the right side's binding wins.
    for (const auto& [name, binding] : bindings(out, 1)) out.bindings[name] = binding;
  }
  void apply(const HashSemiJoin& o, CardinalityEstimate& out) {
    out.rows = semi_rows(rows(out, 0), rows(out, 1), o.anti);
    out.bindings = bindings(out, 0);
  }
  void apply(const Argument& o, CardinalityEstimate& out) {
    out.rows = 1.0;
    for (const std::string& v : o.variables) out.bindings[v] = VariableBinding{};
  }
  void apply(const SemiApply& o, CardinalityEstimate& out) {
    out.rows = semi_rows(rows(out, 0), rows(out, 1), o.anti);
    out.bindings = bindings(out, 0);
  }
  void apply(const PatternList& o, CardinalityEstimate& out) {
    out.rows = rows(out, 0);
    out.bindings = bindings(out, 0);
    out.bindings[o.alias] = VariableBinding{};
  }
  void apply(const Create& o, CardinalityEstimate& out) { created(o.items, out); }
  void apply(const Merge& o, CardinalityEstimate& out) { created(o.pattern, out); }
  void created(const std::vector<CreateItem>& items, CardinalityEstimate& out) {
    // Writes are estimated to emit no rows, but their bindings are still recorded.
    out.rows = 0.0;
    out.bindings = bindings(out, 0);
    for (const CreateItem& item : items) {
      if (const auto* n = std::get_if<CreateNode>(&item)) {
        out.bindings[n->variable] = VariableBinding{n->label, std::nullopt};
      } else {
        const auto& r = std::get<CreateRelationship>(item);
        if (r.variable) {
          out.bindings[*r.variable] = VariableBinding{std::nullopt, std::vector<std::string>{r.edge_type}};
        }
      }
    }
  }
  void apply(const Set&, CardinalityEstimate& out) { write(out); }
  void apply(const Remove&, CardinalityEstimate& out) { write(out); }
  void apply(const Delete&, CardinalityEstimate& out) { write(out); }
  void write(CardinalityEstimate& out) {
    out.rows = 0.0;
    out.bindings = bindings(out, 0);
  }
  void apply(const MultiwayJoin& o, CardinalityEstimate& out) {
    out.rows = multiway_rows(o, c_);
    for (const MultiwayVar& v : o.vars) out.bindings[v.name] = label_binding(v.label);
  }
  void apply(const EdgeTypeCount& o, CardinalityEstimate& out) {
    out.rows = 1.0;
    out.bindings[o.alias] = VariableBinding{};
  }
  // Per input row the subplan's rows, or the row itself when there are none.
  void apply(const OptionalApply& o, CardinalityEstimate& out) {
    out.rows = rows(out, 0) * at_least(rows(out, 1), 1.0);
    out.bindings = bindings(out, 0);
    const Bindings& sub = bindings(out, 1);
    for (const std::string& v : o.variables) {
      auto it = sub.find(v);
      // A variable the subplan does not bind is still bound here, with neither label nor edge
      // types.
      out.bindings[v] = it == sub.end() ? VariableBinding{} : it->second;
    }
  }

  // Borrowed: the catalogue must outlive the estimator.
  const StatisticsCatalog& c_;
};

}  // namespace

std::vector<KeyPair> mirror_key_pairs(std::vector<KeyPair> keys) {
  for (KeyPair& k : keys) std::swap(k.left, k.right);
  return keys;
}

namespace cardinality {

CardinalityEstimate estimate(const LogicalPlan& plan, const StatisticsCatalog& catalog) {
  return Estimator(catalog).run(plan);
}

double group_estimate(double rows, const std::vector<const Expr*>& keys, const StatisticsCatalog& catalog,
                      const Bindings& bindings) {
  // Only zero input rows give zero groups; the paths below return at least 1.
  if (rows == 0.0) return 0.0;
  double product = 1.0;
  bool found = false;
  for (const Expr* key : keys) {
    if (auto n = distinct_count(*key, catalog, bindings)) {
      product *= *n;
      found = true;
    }
  }
  // One known key is enough to use the product; unknown keys are then left out of it.
  if (found) return at_least(smaller(product, rows), 1.0);
  return at_least(std::pow(rows, kDistinctExponent), 1.0);
}

// Knows two shapes. A property of a labelled variable gives its recorded distinct count, possibly
// 0, so callers apply their own floor. A bare variable gives the node count of its label, or the
// summed edge counts of its types, because each entity is its own value.
std::optional<double> distinct_count(const Expr& e, const StatisticsCatalog& catalog, const Bindings& bindings) {
  if (const auto* p = e.as<expr::Property>()) {
    const auto* v = p->access->object.as<expr::Variable>();
    if (v == nullptr) return std::nullopt;
    auto b = bindings.find(v->name.name);
    if (b == bindings.end()) return std::nullopt;
    const LabelStats* s = label_stats(catalog, b->second.label);
    if (s == nullptr) return std::nullopt;
    auto prop = s->properties.find(p->access->key.name);
    if (prop == s->properties.end() || !prop->second.ndv) return std::nullopt;
    return count(*prop->second.ndv);
  }
  const auto* v = e.as<expr::Variable>();
  if (v == nullptr) return std::nullopt;
  auto b = bindings.find(v->name.name);
  if (b == bindings.end()) return std::nullopt;
  if (b->second.label) {
    const LabelStats* s = label_stats(catalog, b->second.label);
    if (s == nullptr) return std::nullopt;
    return count(s->node_count);
  }
  if (b->second.edge_types && !b->second.edge_types->empty() && !catalog.edge_types.empty()) {
    double sum = 0.0;
    for (const std::string& t : *b->second.edge_types) {
      if (auto it = catalog.edge_types.find(t); it != catalog.edge_types.end()) sum += count(it->second.edge_count);
    }
    // Without any counted edge the answer is unknown rather than zero.
    if (sum == 0.0) return std::nullopt;
    return sum;
  }
  return std::nullopt;
}

StatisticsScope label_scope(const StatisticsCatalog& catalog, const Bindings& bindings) {
  StatisticsScope scope;
  for (const auto& [name, binding] : bindings) {
    if (const LabelStats* s = label_stats(catalog, binding.label)) scope.emplace(name, s);
  }
  return scope;
}

}  // namespace cardinality
}  // namespace zorbel::plan
