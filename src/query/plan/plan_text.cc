// The readable text form of a plan.
#include <string>

#include "query/parser/printer.h"
#include "query/plan/logical_plan.h"

namespace zorbel::plan {

namespace {

// Merges several lambdas into one object with all their call operators, so std::visit picks the
// one that matches the held type. If a variant gains a type without a matching lambda, the visit
// no longer compiles.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas, whose types have no name that could be
// written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// `each` turns one item into text. Two items a and b give `[a, b]` and an empty vector gives `[]`,
// so an empty list stays visible in the output.
template <typename T, typename F>
std::string join(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += each(items[i]);
  }
  return out + "]";
}

std::string names(const std::vector<std::string>& v) {
  return join(v, [](const std::string& s) { return s; });
}

std::string named(const NamedExpr& n) { return expr_text(n.expr) + " AS " + n.alias; }

std::string scalar_text(const StatScalar& s) {
  using K = StatScalar::Kind;
  switch (s.kind()) {
    case K::Bool: return s.as_bool() ? "TRUE" : "FALSE";
    case K::Int32: return std::to_string(s.as_int32());
    case K::Int64: return std::to_string(s.as_int64());
    case K::Float32: return float_text(s.as_float32());
    case K::Float64: return float_text(s.as_float64());
    case K::Utf8:
    // Text goes through the printer for string literals, so a constant in a predicate looks the
    // same as one in an expression.
    case K::LargeUtf8: return literal_text(Literal::string(s.as_text()));
    // Only the size is shown, so a value of three bytes prints as `<3 bytes>` and raw data stays
    // out of the text.
    case K::Binary: return "<" + std::to_string(s.as_binary().size()) + " bytes>";
    // The stored number is printed as it is, not as a calendar date; the timestamp below is
    // treated the same way, in microseconds.
    case K::Date32: return "date(" + std::to_string(s.as_date32()) + ")";
    case K::TimestampMicrosUtc: return "datetime(" + std::to_string(s.as_timestamp_micros()) + ")";
  }
  // Reached only by a kind without a case. The switch has no default, so a compiler that checks
  // enum switches can point out a missing one.
  return "?";
}

std::string predicate_text(const PropertyPredicate& p) {
  using K = PropertyPredicate::Kind;
  const std::string& name = p.property();
  switch (p.kind()) {
    case K::Eq: return name + " = " + scalar_text(p.constant());
    case K::Lt: return name + " < " + scalar_text(p.constant());
    case K::Le: return name + " <= " + scalar_text(p.constant());
    case K::Gt: return name + " > " + scalar_text(p.constant());
    case K::Ge: return name + " >= " + scalar_text(p.constant());
    // Both ends are inclusive, as in `18 <= age <= 30`. This kind reads low() and high(), where
    // the comparisons above read constant().
    case K::Range: return scalar_text(p.low()) + " <= " + name + " <= " + scalar_text(p.high());
    case K::IsNull: return name + " IS NULL";
    case K::IsNotNull: return name + " IS NOT NULL";
    case K::In: return name + " IN " + join(p.list(), scalar_text);
  }
  return "?";
}

std::string aggregate_text(const AggregateItem& a) {
  std::string out(aggregate_name(a.function.kind));
  out += '(';
  if (a.function.distinct) out += "DISTINCT ";
  // An aggregate without an argument prints a star, as in `count(*)`, followed by the alias under
  // which its result is read.
  out += a.function.argument ? expr_text(*a.function.argument) : std::string("*");
  return out + ") AS " + a.alias;
}

std::string sort_key_text(const SortKey& k) {
  // Ascending order is left unmarked; only DESC is spelled out.
  return expr_text(k.expr) + (k.descending ? " DESC" : "");
}

std::string key_pair_text(const KeyPair& k) {
  return expr_text(k.left) + " = " + expr_text(k.right);
}

// Any output starts with a space, so callers can append it straight after a label or type. With
// neither a map nor a spread the result is empty and no stray space appears.
std::string properties_text(const std::vector<PropertyEntry>& props,
                            const std::optional<Expr>& spread) {
  std::string out;
  if (!props.empty()) {
    out += " {";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i > 0) out += ", ";
      out += props[i].key + ": " + expr_text(props[i].value);
    }
    out += "}";
  }
  if (spread) out += " " + expr_text(*spread);
  return out;
}

std::string create_item_text(const CreateItem& item) {
  if (const auto* n = std::get_if<CreateNode>(&item)) {
    return "(" + n->variable + ":" + n->label + properties_text(n->properties, n->spread) + ")";
  }
  const auto& r = std::get<CreateRelationship>(item);
  // A relationship without a variable leaves the place before the colon empty, as in `[:R]`.
  std::string body = "[" + r.variable.value_or("") + ":" + r.edge_type +
                     properties_text(r.properties, r.spread) + "]";
  // The left node stays on the left and the arrow turns: `(a)<-[:R]-(b)`. Any other direction
  // prints as outgoing; lower_create refuses an undirected relationship before it gets into a
  // plan.
  if (r.direction == RelDirection::Incoming) return "(" + r.left + ")<-" + body + "-(" + r.right + ")";
  return "(" + r.left + ")-" + body + "->(" + r.right + ")";
}

std::string set_item_text(const PlanSetItem& item) {
  // Each form prints as it would be written in SET: `a.k = v`, `a = v`, `a += v` or `a:X:Y`. The
  // operator is what tells replacing all properties from merging into them.
  return std::visit(Overloaded{
                        [](const SetProperty& s) {
                          return s.variable + "." + s.key + " = " + expr_text(s.value);
                        },
                        [](const SetReplaceProperties& s) {
                          return s.variable + " = " + expr_text(s.value);
                        },
                        [](const SetMergeProperties& s) {
                          return s.variable + " += " + expr_text(s.value);
                        },
                        [](const SetLabels& s) {
                          std::string out = s.variable;
                          for (const std::string& l : s.labels) out += ":" + l;
                          return out;
                        },
                    },
                    item);
}

std::string remove_item_text(const PlanRemoveItem& item) {
  if (const auto* p = std::get_if<RemoveProperty>(&item)) return p->variable + "." + p->key;
  const auto& l = std::get<RemoveLabels>(item);
  std::string out = l.variable;
  for (const std::string& label : l.labels) out += ":" + label;
  return out;
}

// Builds text in pattern form, such as `(a)-[r:R|S*1..3]->(b:L)`, followed by words for the
// special modes.
std::string expand_text(const Expand& e) {
  std::string detail = e.edge_variable.value_or("");
  if (e.edge_types) {
    // The first type gets a colon and later ones a bar, so R and S become `:R|S`.
    for (size_t i = 0; i < e.edge_types->size(); ++i) detail += (i == 0 ? ":" : "|") + (*e.edge_types)[i];
  }
  if (e.length) {
    detail += "*" + std::to_string(e.length->min) + ".." + std::to_string(e.length->max);
  }
  // Brackets are added only when there is something to put in them, so a plain outgoing step
  // prints as `-->` and not `-[]->`.
  if (!detail.empty()) detail = "[" + detail + "]";
  std::string rel;
  switch (e.direction) {
    case RelDirection::Outgoing: rel = "-" + detail + "->"; break;
    case RelDirection::Incoming: rel = "<-" + detail + "-"; break;
    case RelDirection::Both: rel = "-" + detail + "-"; break;
  }
  // The parenthesis of the destination stays open here, so that the label can still go inside it.
  std::string out = "(" + e.source + ")" + rel + "(" + e.destination;
  if (e.destination_label) out += ":" + *e.destination_label;
  out += ")";
  if (e.target_bound) out += " bound";
  if (e.shortest == ShortestMode::Shortest) out += " shortest";
  if (e.shortest == ShortestMode::AllShortest) out += " all-shortest";
  if (e.path_variable) out += " path=" + *e.path_variable;
  return out;
}

// The key fields of one operator, after its name.
std::string fields_text(const LogicalPlan& plan) {
  // Every operator type needs a lambda here, even one with nothing to show. Those return an empty
  // string, which append takes as a sign to print the name alone.
  return std::visit(
      Overloaded{
          [](const NodeScan& o) {
            std::string out = o.alias;
            if (o.label) out += ":" + *o.label;
            if (!o.predicates.empty()) out += " predicates=" + join(o.predicates, predicate_text);
            // An absent `fetch` prints nothing, while a present but empty one prints `fetch=[]`,
            // so the two cases can be told apart.
            if (o.fetch) out += " fetch=" + names(*o.fetch);
            return out;
          },
          [](const NodeById& o) { return o.alias + (o.label ? ":" + *o.label : "") + " id=" + expr_text(o.id); },
          [](const NodeByPropertyValue& o) {
            return o.alias + ":" + o.label + " " + o.property + "=" + expr_text(o.value);
          },
          [](const Expand& o) { return expand_text(o); },
          [](const Filter& o) { return expr_text(o.predicate); },
          [](const Project& o) {
            // The prefix marks a projection whose `fresh_row` is false; the usual RETURN or WITH
            // form has no mark.
            return (o.fresh_row ? std::string() : std::string("extend ")) + join(o.items, named);
          },
          [](const Aggregate& o) {
            return "keys=" + join(o.keys, named) + " aggregates=" + join(o.aggregates, aggregate_text);
          },
          [](const TopN& o) {
            // kNoLimit is a marker and not a count, so it prints as `none`. A TopN without keys
            // only pages and leaves out `order`; one that only sorts shows `skip=0 limit=none`.
            std::string out = "skip=" + std::to_string(o.skip) + " limit=" +
                              (o.limit == kNoLimit ? std::string("none") : std::to_string(o.limit));
            if (!o.keys.empty()) out += " order=" + join(o.keys, sort_key_text);
            return out;
          },
          [](const Distinct&) { return std::string(); },
          [](const Union&) { return std::string(); },
          [](const Unwind& o) { return expr_text(o.list) + " AS " + o.alias; },
          [](const Empty&) { return std::string(); },
          [](const CrossProduct&) { return std::string(); },
          [](const HashJoin& o) {
            std::string out = "on=" + join(o.keys, key_pair_text);
            // The residual is an extra condition beside the key pairs and is shown only when there
            // is one.
            if (o.residual) out += " residual=" + expr_text(*o.residual);
            return out;
          },
          [](const HashSemiJoin& o) {
            std::string out = "on=" + join(o.keys, key_pair_text);
            if (o.residual) out += " residual=" + expr_text(*o.residual);
            return out;
          },
          [](const Argument& o) { return names(o.variables); },
          [](const SemiApply&) { return std::string(); },
          [](const PatternList& o) { return expr_text(o.projection) + " AS " + o.alias; },
          [](const Create& o) { return join(o.items, create_item_text); },
          [](const Merge& o) {
            // All three lists are printed even if empty, so a MERGE without actions ends in
            // `on-match=[] on-create=[]`.
            return join(o.pattern, create_item_text) + " on-match=" + join(o.on_match, set_item_text) +
                   " on-create=" + join(o.on_create, set_item_text);
          },
          [](const Set& o) { return join(o.items, set_item_text); },
          [](const Remove& o) { return join(o.items, remove_item_text); },
          [](const Delete& o) { return join(o.targets, expr_text); },
          [](const MultiwayJoin& o) {
            std::string out = "vars=" + join(o.vars, [](const MultiwayVar& v) {
              std::string s = v.name;
              if (v.label) s += ":" + *v.label;
              if (!v.predicates.empty()) s += " " + join(v.predicates, predicate_text);
              return s;
            });
            out += " relations=" + join(o.relations, [](const MultiwayRelation& r) {
              std::string types;
              for (size_t i = 0; i < r.edge_types.size(); ++i) types += (i == 0 ? ":" : "|") + r.edge_types[i];
              // The ends are printed as index numbers, not names: `0-[:R]->1`, or `0<-[:R]-1` when
              // the direction is incoming.
              return std::to_string(r.from_idx) +
                     (r.direction == RelDirection::Incoming ? "<-[" + types + "]-" : "-[" + types + "]->") +
                     std::to_string(r.to_idx);
            });
            out += " ordering=" + join(o.ordering, [](uint64_t i) { return std::to_string(i); });
            if (o.factorize_required) out += " factorize";
            return out;
          },
          [](const EdgeTypeCount& o) {
            // Only the incoming direction is marked, so text without that word stands for any
            // other direction.
            return names(o.edge_types) + " AS " + o.alias +
                   (o.direction == RelDirection::Incoming ? " incoming" : "") + (o.distinct ? " distinct" : "");
          },
          [](const OptionalApply& o) { return "nulls=" + names(o.variables); },
      },
      plan.op);
}

// Writes one line per operator, parent before children, indented by two spaces per level. A child
// at depth 2 starts after four spaces, so the indentation alone shows the tree.
void append(std::string& out, const LogicalPlan& plan, size_t depth) {
  out.append(depth * 2, ' ');
  out += plan.name();
  std::string fields = fields_text(plan);
  // The space is added only together with fields, which keeps lines without them free of trailing
  // blanks.
  if (!fields.empty()) out += " " + fields;
  out += '\n';
  for (const LogicalPlan* child : plan.children()) {
    // A null entry among the children is skipped, so an operator may report an unset input.
    if (child != nullptr) append(out, *child, depth + 1);
  }
}

}  // namespace

// The root starts at the left edge, and every line ends in a newline, including the last.
std::string plan_to_text(const LogicalPlan& plan) {
  std::string out;
  append(out, plan, 0);
  return out;
}

}  // namespace zorbel::plan
