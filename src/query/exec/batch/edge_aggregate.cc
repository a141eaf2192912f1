#include "query/exec/batch/edge_aggregate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/batch/aggregate.h"
#include "query/exec/batch/eval.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/row/edge_scan.h"
#include "storage/read/adjacency.h"
#include "storage/read/type_edge_columns.h"

namespace zorbel::batch {
namespace {

using namespace plan;

// The properties of one edge variable that expressions read, each bound to
// a column of its own.
struct EdgeColumns {
  const std::string& edge;
  std::vector<std::string> properties;
  std::vector<std::string> aliases;

  // The column's alias for `property`, added on its first read.
  const std::string& alias(const std::string& property) {
    auto it = std::find(properties.begin(), properties.end(), property);
    if (it != properties.end()) return aliases[static_cast<std::size_t>(it - properties.begin())];
    properties.push_back(property);
    aliases.push_back("__edge_column" + std::to_string(aliases.size()));
    return aliases.back();
  }

  // Rewrites `e` in place to read each `edge.key` from its column; false
  // when it reads anything else of the pattern, or holds a form not known
  // to read nothing else (`e` is then left part rewritten).
  bool rewrite(Expr& e) {
    const auto all = [&](std::vector<Expr>& items) {
      return std::all_of(items.begin(), items.end(), [&](Expr& item) { return rewrite(item); });
    };
    if (e.is<expr::Literal>() || e.is<expr::Parameter>()) return true;
    if (auto* p = e.as<expr::Property>()) {
      const auto* object = p->access->object.as<expr::Variable>();
      if (object == nullptr || object->name.name != edge) return false;
      Identifier name{alias(p->access->key.name), e.span, false};
      e = Expr(expr::Variable{std::move(name)}, e.span);
      return true;
    }
    if (auto* u = e.as<expr::Unary>()) return rewrite(*u->operand);
    if (auto* b = e.as<expr::Binary>()) return rewrite(*b->lhs) && rewrite(*b->rhs);
    if (auto* in = e.as<expr::In>()) return rewrite(*in->lhs) && rewrite(*in->rhs);
    if (auto* b = e.as<expr::Between>()) return rewrite(*b->expr) && rewrite(*b->low) && rewrite(*b->high);
    if (auto* s = e.as<expr::StringOp>()) return rewrite(*s->lhs) && rewrite(*s->rhs);
    if (auto* n = e.as<expr::IsNull>()) return rewrite(*n->expr);
    if (auto* call = e.as<expr::FunctionCall>()) return all(call->args);
    if (auto* list = e.as<expr::List>()) return all(list->items);
    if (auto* c = e.as<expr::Case>()) {
      if (c->operand && !rewrite(**c->operand)) return false;
      for (CaseBranch& branch : c->branches) {
        if (!rewrite(branch.when) || !rewrite(branch.then)) return false;
      }
      return !c->else_expr || rewrite(**c->else_expr);
    }
    return false;
  }
};

// The expansion whose edges the aggregate may read as the type's rows: one
// hop of one type, one way, binding its edge, from a scan of every node.
const Expand* scanned_expansion(const LogicalPlan& plan) {
  const Expand* e = plan.as<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->path_variable || e->length || e->destination_label ||
      e->shortest != ShortestMode::None || e->direction == RelDirection::Both || !e->edge_types ||
      e->edge_types->size() != 1 || !e->edge_variable) {
    return nullptr;
  }
  const NodeScan* scan = e->input->as<NodeScan>();
  if (scan == nullptr || scan->label || !scan->predicates.empty() || scan->alias != e->source) return nullptr;
  return e;
}

// The cells of `column` over `n` rows, row r reading edge `edge(r)`:
// packed as integers or floats when every edge holds one of that kind or
// none, else as values.
template <typename EdgeOf>
Column cells_of(const EdgeColumn& column, std::size_t n, EdgeOf edge) {
  // The tags met, one bit each.
  unsigned seen = 0;
  const EdgeColumn::Tag* tags = column.tags.data();
  for (std::size_t r = 0; r < n; ++r) seen |= 1U << static_cast<unsigned>(tags[edge(r)]);
  const auto has = [&](EdgeColumn::Tag tag) { return (seen >> static_cast<unsigned>(tag)) & 1U; };
  const bool ints = has(EdgeColumn::Tag::Int) != 0, floats = has(EdgeColumn::Tag::Float) != 0;
  if (has(EdgeColumn::Tag::Other) == 0 && !(ints && floats)) {
    if (!ints && !floats) return Column::nulls_of(n);
    // The cells' bits go straight into the column's numbers.
    const auto gather = [&](auto number) {
      using T = decltype(number);
      std::vector<T> cells = fresh_vector<T>(n);
      const uint64_t* bits = column.bits.data();
      for (std::size_t r = 0; r < n; ++r) cells[r] = std::bit_cast<T>(bits[edge(r)]);
      return cells;
    };
    Column out = ints ? Column::ints(gather(int64_t{0})) : Column::floats(gather(0.0));
    if (has(EdgeColumn::Tag::Absent) != 0) {
      for (std::size_t r = 0; r < n; ++r) {
        if (tags[edge(r)] == EdgeColumn::Tag::Absent) out.set_null(r);
      }
    }
    return out;
  }
  std::vector<RuntimeValue> values(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (std::optional<PropertyValue> value = column.at(edge(r))) values[r] = runtime_value_from_property(*value);
  }
  return Column::from_values(std::move(values));
}

// The cells of `column` over the rows of `scanned`.
Column cells_of(const EdgeColumn& column, const walker::TypeEdgeRows& scanned) {
  if (scanned.every_edge) return cells_of(column, scanned.edge_count, [](std::size_t r) { return r; });
  const uint32_t* rows = scanned.rows.data();
  return cells_of(column, scanned.rows.size(), [rows](std::size_t r) { return rows[r]; });
}

// Appends to `key` a text that tells `e` (read from the edges' columns)
// apart from every other such expression: each node's form, operator and
// literal value (a float by its bits), its operands bracketed. False when
// `e` may give another value on an edge in another query (parameters,
// functions, any other form).
bool append_key(std::string& key, const Expr& e) {
  const auto operands = [&](char form, int code, std::initializer_list<const Expr*> of) {
    key += form;
    key += std::to_string(code);
    key += '(';
    for (const Expr* operand : of) {
      if (!append_key(key, *operand)) return false;
      key += ',';
    }
    key += ')';
    return true;
  };
  if (const auto* l = e.as<expr::Literal>()) {
    const Literal& lit = l->literal;
    key += 'L';
    key += std::to_string(static_cast<int>(lit.kind()));
    key += ':';
    switch (lit.kind()) {
      case Literal::Kind::Integer: key += std::to_string(std::get<int64_t>(lit.value)); break;
      case Literal::Kind::Float: {
        uint64_t bits = 0;
        const double v = std::get<double>(lit.value);
        std::memcpy(&bits, &v, sizeof bits);
        key += std::to_string(bits);
        break;
      }
      case Literal::Kind::String: {
        const std::string& text = std::get<std::string>(lit.value);
        key += std::to_string(text.size()) + ':' + text;
        break;
      }
      case Literal::Kind::Bool: key += std::get<bool>(lit.value) ? '1' : '0'; break;
      case Literal::Kind::Null: break;
    }
    key += ';';
    return true;
  }
  if (const auto* v = e.as<expr::Variable>()) {
    key += 'V' + std::to_string(v->name.name.size()) + ':' + v->name.name;
    return true;
  }
  if (const auto* u = e.as<expr::Unary>()) return operands('U', static_cast<int>(u->op), {u->operand.get()});
  if (const auto* b = e.as<expr::Binary>()) return operands('B', static_cast<int>(b->op), {b->lhs.get(), b->rhs.get()});
  if (const auto* in = e.as<expr::In>()) return operands('I', 0, {in->lhs.get(), in->rhs.get()});
  if (const auto* b = e.as<expr::Between>()) return operands('W', 0, {b->expr.get(), b->low.get(), b->high.get()});
  if (const auto* so = e.as<expr::StringOp>()) {
    return operands('S', static_cast<int>(so->op), {so->lhs.get(), so->rhs.get()});
  }
  if (const auto* n = e.as<expr::IsNull>()) return operands('N', n->negated ? 1 : 0, {n->expr.get()});
  if (const auto* list = e.as<expr::List>()) {
    key += "T(";
    for (const Expr& item : list->items) {
      if (!append_key(key, item)) return false;
      key += ',';
    }
    key += ')';
    return true;
  }
  return false;
}

// The name under which an image keeps the edges on which `read` (rewritten
// to read the columns of `properties`, named in that order) is true, when
// that is the same in every query.
std::optional<std::string> kept_key(const Expr& read, const std::vector<std::string>& properties) {
  std::string key = "edges";
  for (const std::string& p : properties) key += " " + std::to_string(p.size()) + ":" + p;
  key += " | ";
  if (!append_key(key, read)) return std::nullopt;
  return key;
}

}  // namespace

std::optional<ExecResult<Table>> aggregate_type_edges(const Aggregate& op, const walker::RunContext& ctx) {
  // The filters over the expansion, top first.
  std::vector<const Filter*> filters;
  const LogicalPlan* below = op.input.get();
  while (const Filter* f = below->as<Filter>()) {
    filters.push_back(f);
    below = f->input.get();
  }
  const Expand* e = scanned_expansion(*below);
  if (e == nullptr) return std::nullopt;
  EdgeColumns columns{*e->edge_variable, {}, {}};
  Aggregate read{PlanBox(LogicalPlan(Empty{})), {}, {}};
  for (const NamedExpr& key : op.keys) {
    NamedExpr& k = read.keys.emplace_back(key);
    if (!columns.rewrite(k.expr)) return std::nullopt;
  }
  for (const AggregateItem& item : op.aggregates) {
    AggregateItem& i = read.aggregates.emplace_back(item);
    if (!i.function.argument) continue;
    // count(e) counts the rows, none of whose edges is null.
    const auto* v = i.function.argument->as<expr::Variable>();
    if (v != nullptr && v->name.name == columns.edge && i.function.kind == AggregateKind::Count &&
        !i.function.distinct) {
      i.function.argument.reset();
      continue;
    }
    if (!columns.rewrite(*i.function.argument)) return std::nullopt;
  }
  std::vector<Expr> predicates;
  for (const Filter* f : filters) {
    predicates.push_back(f->predicate);
    if (!columns.rewrite(predicates.back())) return std::nullopt;
  }
  ExecResult<walker::TypeEdgeRows> scanned =
      walker::type_edge_rows(e->edge_types->front(), e->direction, columns.properties, ctx);
  if (!scanned.ok()) return Err(std::move(scanned).error());
  Table edges;
  edges.rows = scanned->size();
  for (std::size_t c = 0; c < columns.aliases.size(); ++c) {
    edges.slots.emplace(columns.aliases[c], cells_of(*scanned->columns[c], *scanned));
  }
  // The filters apply bottom first, as over the expanded rows.
  for (auto p = predicates.rbegin(); p != predicates.rend(); ++p) {
    ExecResult<std::vector<uint32_t>> kept = evaluate_filter(*p, edges, ctx.params);
    if (!kept.ok()) return Err(std::move(kept).error());
    if (kept->size() != edges.rows) edges = edges.gather(*kept);
  }
  return aggregate_table(read, std::move(edges), ctx);
}

ExecResult<std::optional<std::shared_ptr<const walker::EdgesKept>>> kept_edges(const std::string& edge_type,
                                                                                EdgeDirection direction,
                                                                                const std::string& variable,
                                                                                const Expr& predicate,
                                                                                const walker::RunContext& ctx) {
  using Out = std::optional<std::shared_ptr<const walker::EdgesKept>>;
  EdgeColumns columns{variable, {}, {}};
  Expr read = predicate;
  if (!columns.rewrite(read)) return Out();
  // A cached image may know what the predicate keeps of its edges: it is
  // read alone first. One built now knows nothing yet, and is read with the
  // columns.
  const bool cached = ctx.snapshot.adjacency_cache &&
                      ctx.snapshot.adjacency_cache->cached_overlaid(ctx.snapshot, edge_type, direction, true);
  auto bare = image_edge_columns(ctx.snapshot, edge_type, direction,
                                 cached ? std::span<const std::string>() : std::span(columns.properties));
  if (!bare.ok()) return Err(ExecError(std::move(bare).error()));
  if (!*bare) return Out();
  const std::shared_ptr<const CsrAdjacency> image = (*bare)->image;
  const std::size_t n = image->partners.size();
  // Slots of deleted edges are not edges to decide.
  if (image->any_tombstone || n > std::numeric_limits<uint32_t>::max()) return Out();
  const std::optional<std::string> key = kept_key(read, columns.properties);
  if (key && image->facts) {
    if (std::shared_ptr<const NodeSetBits> known = image->facts->set_bits(*key)) {
      return Out(std::make_shared<const walker::EdgesKept>(walker::EdgesKept{image, std::move(known)}));
    }
  }
  auto imaged = cached ? image_edge_columns(ctx.snapshot, edge_type, direction, columns.properties) : std::move(bare);
  if (!imaged.ok()) return Err(ExecError(std::move(imaged).error()));
  if (!*imaged || (*imaged)->image != image) return Out();
  Table edges;
  edges.rows = n;
  for (std::size_t c = 0; c < columns.aliases.size(); ++c) {
    edges.slots.emplace(columns.aliases[c], cells_of(*(*imaged)->columns[c], n, [](std::size_t r) { return r; }));
  }
  // A failure is the expansion's to report, on the edges it reads.
  ExecResult<std::vector<uint32_t>> kept = evaluate_filter(read, edges, ctx.params);
  if (!kept.ok()) return Out();
  NodeSetBits bits;
  bits.words.assign((n + 63) / 64, 0);
  for (uint32_t r : *kept) bits.words[r >> 6] |= uint64_t{1} << (r & 63);
  std::shared_ptr<const NodeSetBits> keep = key && image->facts ? image->facts->keep(*key, std::move(bits))
                                                                : std::make_shared<const NodeSetBits>(std::move(bits));
  return Out(std::make_shared<const walker::EdgesKept>(walker::EdgesKept{image, std::move(keep)}));
}

}  // namespace zorbel::batch
