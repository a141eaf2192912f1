/*
 * Turns one RETURN or WITH into plan operators stacked on the plan that feeds it. lower_projection
 * runs the steps in a fixed order and the other functions each serve one of them. The expanded
 * items, their column names and the rewritten expressions are parallel lists, matched by index
 * through the whole run. The scope holds the input's names until the projection is built and is
 * then replaced by the column names, so that a WHERE of WITH and later clauses see just those.
 */
#include "query/plan/lower_projection.h"

#include <utility>

#include "query/parser/printer.h"
#include "query/plan/lower_expr.h"
#include "query/plan/lower_match.h"

namespace zorbel::plan {

namespace {

LowerError invalid(std::string message, Span span) {
  return LowerError(LowerErrorKind::InvalidPattern, std::move(message), span);
}

Box<Expr> resolve_box(const Box<Expr>& e, const std::map<std::string, Expr>& aliases,
                      const std::set<std::string>& key_names) {
  return Box<Expr>(resolve_sort_expr(*e, aliases, key_names));
}

}  // namespace

// An absent expression gives an empty optional, which is not the same as 0: LIMIT 0 comes back as
// a present value of 0. A computed value such as 1 + 1 is not folded and ends in the last error.
Result<std::optional<uint64_t>, LowerError> lower_skip_limit(const std::optional<Expr>& e) {
  if (!e) return std::optional<uint64_t>();
  if (const auto* lit = e->as<expr::Literal>(); lit && lit->literal.kind() == Literal::Kind::Integer) {
    const int64_t v = std::get<int64_t>(lit->literal.value);
    // The sign is tested before the cast, because -1 cast to uint64_t would turn into
    // 18446744073709551615.
    if (v < 0) return Err(invalid("SKIP / LIMIT must be a non-negative integer literal in v0", e->span));
    return std::optional<uint64_t>(static_cast<uint64_t>(v));
  }
  if (e->is<expr::Parameter>()) {
    return Err(LowerError(LowerErrorKind::UnsupportedFeature,
                          "parameterised SKIP / LIMIT are not yet supported", e->span));
  }
  return Err(invalid("SKIP / LIMIT must be a literal integer in v0", e->span));
}

Result<std::vector<ProjectionItem>, LowerError> expand_star_items(
    const std::vector<ProjectionItem>& items, const BindingScope& scope) {
  // A CountStar that forms the whole expression of an item is read as the projection star. Without
  // one the items are returned as they came.
  bool any_star = false;
  for (const ProjectionItem& item : items) any_star = any_star || item.expr.is<expr::CountStar>();
  if (!any_star) return items;

  std::vector<ProjectionItem> out;
  for (const ProjectionItem& item : items) {
    if (!item.expr.is<expr::CountStar>()) {
      out.push_back(item);
      continue;
    }
    const Span star = item.expr.span;
    if (item.alias) return Err(invalid("`*` projection cannot carry an alias", star));
    size_t added = 0;
    for (const std::string& name : scope.set()) {
      // Names with this prefix are left out and do not raise `added`, so a scope that holds
      // nothing else ends in the error below.
      if (name.starts_with("__anon")) continue;
      Identifier id = make_identifier(name, star);
      // The binding's name doubles as the alias, so it becomes the column name later. With a and b
      // in scope, the items `*, a.x` become a, b and a.x, where a and b carry the span of the
      // star.
      out.push_back(ProjectionItem{Expr::variable(id), id, star});
      ++added;
    }
    if (added == 0) {
      return Err(invalid("`*` projection requires at least one named binding in scope", star));
    }
  }
  return out;
}

// Rebuilds the expression from the bottom up, because the sort runs below the projection, where
// aliases do not exist yet. With `a.age AS x`, the key `x + 1` becomes `a.age + 1`. Kinds without
// a branch here, such as literals, are returned unchanged.
Expr resolve_sort_expr(const Expr& e, const std::map<std::string, Expr>& aliases,
                       const std::set<std::string>& key_names) {
  const Span span = e.span;
  if (const auto* v = e.as<expr::Variable>()) {
    // This test must come before the alias lookup. Above an Aggregate a key is read by its column
    // name, so replacing it with its expression would refer to bindings from below the grouping.
    if (key_names.count(v->name.name) != 0) return e;
    auto it = aliases.find(v->name.name);
    if (it == aliases.end()) return e;
    // The replacement is not resolved again, so aliases that swap names cannot loop: with `b AS a,
    // a AS b`, sorting by a uses the input's b. The span is set back to the place in ORDER BY.
    Expr out = it->second;
    out.span = span;
    return out;
  }
  if (const auto* x = e.as<expr::Property>()) {
    return Expr(expr::Property{Box<PropertyAccess>(
                    PropertyAccess{resolve_sort_expr(x->access->object, aliases, key_names),
                                   x->access->key, x->access->span})},
                span);
  }
  if (const auto* x = e.as<expr::Unary>()) {
    return Expr(expr::Unary{resolve_box(x->operand, aliases, key_names), x->op}, span);
  }
  if (const auto* x = e.as<expr::Binary>()) {
    return Expr(expr::Binary{resolve_box(x->lhs, aliases, key_names),
                             resolve_box(x->rhs, aliases, key_names), x->op},
                span);
  }
  if (const auto* x = e.as<expr::In>()) {
    return Expr(expr::In{resolve_box(x->lhs, aliases, key_names),
                         resolve_box(x->rhs, aliases, key_names)},
                span);
  }
  if (const auto* x = e.as<expr::IsNull>()) {
    return Expr(expr::IsNull{resolve_box(x->expr, aliases, key_names), x->negated}, span);
  }
  if (const auto* x = e.as<expr::FunctionCall>()) {
    std::vector<Expr> args;
    args.reserve(x->args.size());
    for (const Expr& a : x->args) args.push_back(resolve_sort_expr(a, aliases, key_names));
    return Expr(expr::FunctionCall{x->name, x->name_span, std::move(args), x->distinct}, span);
  }
  return e;
}

std::vector<NamedExpr> build_projection_items(const std::vector<ProjectionItem>& items,
                                              const std::vector<std::string>& columns,
                                              bool aggregating) {
  std::vector<NamedExpr> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The Aggregate below has already computed this item as a key, so it is read back by column
    // name. An item that mentions an aggregate keeps its rewritten expression. `columns` must
    // match `items` in length and order.
    if (aggregating && !mentions_aggregate(items[i].expr)) {
      out.push_back(NamedExpr{make_variable(columns[i], items[i].expr.span), columns[i]});
    } else {
      out.push_back(NamedExpr{items[i].expr, columns[i]});
    }
  }
  return out;
}

void replace_scope_with_columns(BindingScope& scope, const std::vector<std::string>& columns) {
  scope.clear();
  // The result of add is ignored, so two columns of the same name leave one name in the scope.
  for (const std::string& c : columns) scope.add(c);
}

// The items, order_by, skip and limit pointers of the clause are dereferenced without a test and
// must be set; just `where` may be null.
PlanResult lower_projection(const ProjectionClause& clause, LogicalPlan input, BindingScope& scope) {
  // 1. `*`.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<ProjectionItem> items,
                          expand_star_items(*clause.items, scope));
  // 2. Pattern comprehensions.
  ZORBEL_ASSIGN_OR_RETURN(HoistedItems hoisted,
                          hoist_pattern_comprehensions(std::move(items), std::move(input), scope));
  items = std::move(hoisted.items);
  LogicalPlan plan = std::move(hoisted.plan);
  // 3. Scope check.
  for (const ProjectionItem& item : items) ZORBEL_TRY(check_bindings(item.expr, scope));
  // 4. Column names.
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const ProjectionItem& item : items) {
    // The name is taken before the aggregates are rewritten, so a column without an alias is named
    // after the expression as it stood before that step.
    columns.push_back(item.alias ? item.alias->name : expr_text(item.expr));
  }
  // 5. Aggregates.
  std::vector<AggregateItem> aggregates;
  std::vector<ProjectionItem> rewritten;
  rewritten.reserve(items.size());
  for (const ProjectionItem& item : items) {
    ZORBEL_ASSIGN_OR_RETURN(Expr e, lower_expr(item.expr, aggregates));
    rewritten.push_back(ProjectionItem{std::move(e), item.alias, item.span});
  }
  // The flag has to be saved here because the list itself is moved into the Aggregate operator
  // below, while the projection still needs to know whether there was one.
  const bool aggregating = !aggregates.empty();
  // 6. Aggregation.
  std::set<std::string> key_names;
  if (aggregating) {
    std::vector<NamedExpr> keys;
    for (size_t i = 0; i < rewritten.size(); ++i) {
      // Each item free of aggregates becomes a grouping key. `a.city, count(*)` groups by a.city,
      // and `count(*)` alone leaves the key list empty.
      if (mentions_aggregate(rewritten[i].expr)) continue;
      keys.push_back(NamedExpr{rewritten[i].expr, columns[i]});
      key_names.insert(columns[i]);
    }
    plan = Aggregate{PlanBox(std::move(plan)), std::move(keys), std::move(aggregates)};
  }
  // 7. Alias map; a later item of the same name wins.
  std::map<std::string, Expr> aliases;
  for (size_t i = 0; i < rewritten.size(); ++i) {
    aliases.insert_or_assign(columns[i], rewritten[i].expr);
  }
  // 8. Sort keys.
  std::vector<SortKey> sort_keys;
  for (const SortItem& s : *clause.order_by) {
    sort_keys.push_back(SortKey{resolve_sort_expr(s.expr, aliases, key_names), s.descending});
  }
  // 9. SKIP, then LIMIT.
  ZORBEL_ASSIGN_OR_RETURN(std::optional<uint64_t> skip, lower_skip_limit(*clause.skip));
  ZORBEL_ASSIGN_OR_RETURN(std::optional<uint64_t> limit, lower_skip_limit(*clause.limit));
  // 10-11. Ordering, paging and the projection.
  const bool paged = skip.has_value() || limit.has_value();
  auto project = [&](LogicalPlan in) -> LogicalPlan {
    return Project{clause.distinct, true, PlanBox(std::move(in)),
                   build_projection_items(rewritten, columns, aggregating)};
  };
  // With rows x, x, y and LIMIT 2, paging below the projection would pass x, x and leave one
  // distinct row, while paging above it gives x and y.
  if (clause.distinct && paged) {
    // SKIP and LIMIT count distinct rows: sort below the projection (which
    // keeps the first occurrence of each row in input order), page above it.
    if (!sort_keys.empty()) {
      plan = TopN{0, kNoLimit, PlanBox(std::move(plan)), std::move(sort_keys)};
    }
    plan = project(std::move(plan));
    plan = TopN{skip.value_or(0), limit.value_or(kNoLimit), PlanBox(std::move(plan)), {}};
  } else {
    // DISTINCT without paging also takes this branch. Sorting below the projection lets ORDER BY
    // use a binding that the projection drops, as in `RETURN a.name ORDER BY a.age`.
    if (!sort_keys.empty() || paged) {
      plan = TopN{skip.value_or(0), limit.value_or(kNoLimit), PlanBox(std::move(plan)),
                  std::move(sort_keys)};
    }
    plan = project(std::move(plan));
  }
  // 12. Scope.
  replace_scope_with_columns(scope, columns);
  // 13. WHERE of WITH.
  if (clause.where != nullptr) {
    // The scope has been replaced by now, so after `WITH a.age AS x` the condition is lowered
    // against x alone.
    ZORBEL_ASSIGN_OR_RETURN(plan, lower_where(std::move(plan), *clause.where, scope));
  }
  return plan;
}

}  // namespace zorbel::plan
