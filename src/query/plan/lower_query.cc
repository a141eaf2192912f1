/*
 * Lowers whole queries by walking their clauses in order and growing one plan from the leaf up.
 * lower_query owns the two pieces of state: the plan so far and the scope of bound names. It hands
 * both to lower_clause, which wraps the plan in the operators of that clause and updates the
 * scope, and then stores the result as the new plan. lower_union_query lowers each part by itself
 * and joins the results. Depth is checked along the way, and the first error ends the work.
 */
#include <optional>
#include <string>
#include <utility>

#include "query/plan/binding_scope.h"
#include "query/plan/lower.h"
#include "query/plan/lower_common.h"
#include "query/plan/lower_match.h"
#include "query/plan/lower_projection.h"
#include "query/plan/lower_write.h"

namespace zorbel::plan {

namespace {

LowerError invalid(std::string message, Span span) {
  return LowerError(LowerErrorKind::InvalidPattern, std::move(message), span);
}

// A clause that comes first has no plan to build on and gets an Empty leaf, as in a query that is
// just `RETURN 1`. Otherwise the plan is moved out and the optional is reset, so it no longer
// claims to hold one.
LogicalPlan take_or_empty(std::optional<LogicalPlan>& plan) {
  if (!plan) return Empty{};
  LogicalPlan out = std::move(*plan);
  plan.reset();
  return out;
}

// The pattern parts of one MATCH. A part that refers to names bound before it
// (by an earlier clause or part) continues from the plan so far; any other
// part is lowered alone and joined by a cross product.
PlanResult lower_match_parts(const std::vector<Pattern>& patterns, std::optional<LogicalPlan> input,
                             bool optional, BindingScope& scope) {
  // The list must not be empty, which lower_match_clause checks first. The first part continues
  // from the input even if it refers to none of its names, so the input's rows are kept.
  ZORBEL_ASSIGN_OR_RETURN(LogicalPlan acc,
                          lower_path_pattern(patterns[0], std::move(input), optional, scope));
  for (size_t i = 1; i < patterns.size(); ++i) {
    const Pattern& part = patterns[i];
    // The scope also holds what earlier parts of this MATCH bound. In `(a)-[:R]->(b),
    // (b)-[:S]->(c)` the second part continues from b, while `(a), (b)` becomes a cross product.
    if (chain_refers_to_scope(part.chain, scope)) {
      ZORBEL_ASSIGN_OR_RETURN(acc, lower_path_pattern(part, std::move(acc), optional, scope));
    } else {
      ZORBEL_ASSIGN_OR_RETURN(LogicalPlan right,
                              lower_path_pattern(part, std::nullopt, optional, scope));
      acc = CrossProduct{PlanBox(std::move(acc)), PlanBox(std::move(right))};
    }
  }
  return acc;
}

bool has_properties(const std::optional<PatternProperties>& props) {
  if (!props) return false;
  const MapLiteral* m = props->map();
  // A null map means the properties come as a parameter, whose content is unknown here, so they
  // count as present. An empty literal `{}` counts as none.
  return m == nullptr || !m->entries.empty();
}

// An OPTIONAL MATCH that an OptionalExpand expresses by itself: one part, no
// WHERE, no path binding, one step from a bound node that the pattern does not
// test, and no property map on the step or its target (the target's label is
// the expansion's destination label).
bool expand_expresses_optional(const Clause::Match& m, const BindingScope& scope) {
  if (m.patterns.size() != 1 || m.where) return false;
  const Pattern& p = m.patterns[0];
  if (p.path_variable || p.shortest != ShortestKind::None) return false;
  const PatternChain& chain = p.chain;
  if (chain.steps.size() != 1) return false;
  const NodePattern& start = chain.start;
  // The start must be a name that an earlier clause bound. An unnamed start or a new name goes the
  // general way through OptionalApply.
  if (!start.variable || !scope.contains(start.variable->name)) return false;
  // A label or property here would be a test on a node that is already bound, which the caller
  // then lowers inside the subplan.
  if (!start.labels.empty() || has_properties(start.properties)) return false;
  const PatternStep& step = chain.steps[0];
  if (has_properties(step.relationship.properties) || step.relationship.var_length) return false;
  return !has_properties(step.node.properties);
}

// MATCH and OPTIONAL MATCH with their WHERE.
//
// An OPTIONAL MATCH is optional as a whole: its patterns and WHERE are lowered
// as a plain MATCH into the subplan of an OptionalApply, whose Argument leaf
// receives the outer row; an input row without a match is kept once with the
// clause's new names null. The single-step case that OptionalExpand expresses
// keeps that operator.
PlanResult lower_match_clause(const Clause::Match& m, Span span, std::optional<LogicalPlan> current,
                              BindingScope& scope) {
  if (m.patterns.empty()) return Err(invalid("MATCH clause has no pattern part", span));
  if (!m.optional) {
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan plan,
                            lower_match_parts(m.patterns, std::move(current), false, scope));
    // The condition is lowered after all the parts, so it can use names from each of them.
    if (m.where) return lower_where(std::move(plan), *m.where, scope);
    return plan;
  }
  // This has to be asked before any pattern is lowered, because lowering adds names to the scope
  // and new variables would then look bound.
  if (expand_expresses_optional(m, scope)) {
    return lower_path_pattern(m.patterns[0], std::move(current), true, scope);
  }
  // The copy keeps the names from before the clause, since lowering the patterns changes `scope`
  // itself. It supplies both the Argument's names and the comparison below.
  const BindingScope outer = scope;
  std::optional<LogicalPlan> argument;
  // With nothing bound outside, there is no outer row to receive, and the subplan starts from its
  // own leaf.
  if (!outer.empty()) argument = LogicalPlan(Argument{outer.names()});
  ZORBEL_ASSIGN_OR_RETURN(LogicalPlan subplan,
                          lower_match_parts(m.patterns, std::move(argument), false, scope));
  if (m.where) {
    ZORBEL_ASSIGN_OR_RETURN(subplan, lower_where(std::move(subplan), *m.where, scope));
  }
  std::vector<std::string> nulls;
  // The names to set to null are those the clause added. If a was bound before and the pattern is
  // `(a)-[r]->(b)`, then r and b are listed and a is not.
  for (const std::string& name : scope.set()) {
    if (!outer.contains(name)) nulls.push_back(name);
  }
  // `current` has not been touched on this path: the subplan was built from the Argument, so the
  // earlier plan can serve whole as the outer side.
  return LogicalPlan(OptionalApply{PlanBox(take_or_empty(current)), PlanBox(std::move(subplan)),
                                   std::move(nulls)});
}

LowerError needs_plan(Span span) {
  return invalid("this clause requires a preceding MATCH/WITH/UNWIND", span);
}

// `current` comes by reference so that SET, REMOVE and DELETE can ask whether a plan exists. The
// other branches move its content out, so the caller must assign the returned plan before using it
// again.
PlanResult lower_clause(const Clause& clause, std::optional<LogicalPlan>& current,
                        BindingScope& scope) {
  const Span span = clause.span;
  if (const auto* m = clause.as<Clause::Match>()) {
    return lower_match_clause(*m, span, std::move(current), scope);
  }
  if (const auto* r = clause.as<Clause::Return>()) {
    // The struct just points into the clause, which outlives the call. The last field is null
    // because RETURN has no WHERE of its own.
    ProjectionClause p{&r->items, r->distinct, &r->order_by, &r->skip, &r->limit, nullptr};
    return lower_projection(p, take_or_empty(current), scope);
  }
  if (const auto* w = clause.as<Clause::With>()) {
    ProjectionClause p{&w->items, w->distinct, &w->order_by, &w->skip, &w->limit,
                       w->where ? &*w->where : nullptr};
    return lower_projection(p, take_or_empty(current), scope);
  }
  if (clause.as<Clause::Where>() != nullptr) {
    return Err(invalid("free-standing WHERE clause should be attached to MATCH or WITH", span));
  }
  if (const auto* u = clause.as<Clause::Unwind>()) {
    // The list is checked before the alias is added, so `UNWIND x AS x` cannot refer to the name
    // it is about to bind.
    ZORBEL_TRY(check_bindings(u->expr, scope));
    if (!scope.add(u->alias.name)) return Err(double_binding(u->alias.name, u->alias.span));
    return LogicalPlan(Unwind{PlanBox(take_or_empty(current)), u->expr, u->alias.name});
  }
  if (const auto* c = clause.as<Clause::Create>()) {
    // All parts append to one list and share the scope. In `CREATE (a:A), (a)-[:R]->(b:B)` the
    // second part finds a bound and refers to it, so the items are a, b and the relationship.
    std::vector<CreateItem> items;
    for (const Pattern& part : c->patterns) {
      if (part.path_variable) {
        return Err(LowerError(LowerErrorKind::UnsupportedFeature,
                              "path bindings inside CREATE are not yet supported", part.span));
      }
      ZORBEL_TRY(lower_create(part, items, scope));
    }
    return LogicalPlan(Create{PlanBox(take_or_empty(current)), std::move(items)});
  }
  if (const auto* mg = clause.as<Clause::Merge>()) {
    if (mg->pattern.path_variable) {
      return Err(LowerError(LowerErrorKind::UnsupportedFeature,
                            "path bindings inside MERGE are not yet supported", mg->pattern.span));
    }
    std::vector<CreateItem> pattern;
    // The pattern goes first because it binds the names that the ON MATCH and ON CREATE items may
    // use. It follows the same rules as CREATE on labels, types and direction.
    ZORBEL_TRY(lower_create(mg->pattern, pattern, scope));
    std::vector<PlanSetItem> on_match;
    std::vector<PlanSetItem> on_create;
    for (const MergeAction& action : mg->actions) {
      for (const SetItem& item : action.items) {
        ZORBEL_ASSIGN_OR_RETURN(PlanSetItem lowered, lower_set(item, scope));
        (action.on_create ? on_create : on_match).push_back(std::move(lowered));
      }
    }
    return LogicalPlan(Merge{PlanBox(take_or_empty(current)), std::move(pattern),
                             std::move(on_match), std::move(on_create)});
  }
  if (const auto* s = clause.as<Clause::Set>()) {
    // The test must precede take_or_empty, which would silently turn a missing plan into an Empty
    // leaf.
    if (!current) return Err(needs_plan(span));
    std::vector<PlanSetItem> items;
    for (const SetItem& item : s->items) {
      ZORBEL_ASSIGN_OR_RETURN(PlanSetItem lowered, lower_set(item, scope));
      items.push_back(std::move(lowered));
    }
    return LogicalPlan(Set{PlanBox(take_or_empty(current)), std::move(items)});
  }
  if (const auto* r = clause.as<Clause::Remove>()) {
    if (!current) return Err(needs_plan(span));
    std::vector<PlanRemoveItem> items;
    for (const RemoveItem& item : r->items) {
      ZORBEL_ASSIGN_OR_RETURN(PlanRemoveItem lowered, lower_remove_item(item, scope));
      items.push_back(std::move(lowered));
    }
    return LogicalPlan(Remove{PlanBox(take_or_empty(current)), std::move(items)});
  }
  // Delete is the one kind left at this point. A new clause kind needs its own branch above, or
  // std::get throws here.
  const auto& d = std::get<Clause::Delete>(clause.kind);
  if (!current) return Err(needs_plan(span));
  for (const Expr& e : d.exprs) ZORBEL_TRY(check_bindings(e, scope));
  return LogicalPlan(Delete{d.detach, PlanBox(take_or_empty(current)), d.exprs});
}

LowerError too_deep(Span span) {
  return LowerError(LowerErrorKind::UnsupportedFeature,
                    "query nests deeper than " + std::to_string(kMaxPlanDepth) +
                        " plan operators; split it into several queries",
                    span);
}

}  // namespace

Result<LogicalPlan, LowerError> lower_query(const SingleQuery& query) {
  // This check guarantees that the loop runs at least once, so `current` holds a plan when it is
  // dereferenced at the end.
  if (query.clauses.empty()) return Err(invalid("query produced no operators", query.span));
  BindingScope scope;
  std::optional<LogicalPlan> current;
  for (const Clause& clause : query.clauses) {
    // Each part can nest the plan one level deeper, so an overlong list is refused before the work
    // of lowering it.
    if (const auto* m = clause.as<Clause::Match>(); m && m->patterns.size() > kMaxPlanDepth) {
      return Err(too_deep(clause.span));
    }
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan next, lower_clause(clause, current, scope));
    // Checking after each clause stops at the first one that goes too deep and lets the error
    // point at it.
    if (plan_depth(next, kMaxPlanDepth) > kMaxPlanDepth) return Err(too_deep(clause.span));
    current = std::move(next);
  }
  return std::move(*current);
}

// A chain of n unions has n Union levels and at least one operator below them. With n equal to
// kMaxPlanDepth it is already too deep, hence the `>=` in the first check.
Result<LogicalPlan, LowerError> lower_union_query(const Query& query) {
  // Parts are joined left-deep: each one nests the plan one level deeper.
  if (query.unions.size() >= kMaxPlanDepth) return Err(too_deep(query.span));
  ZORBEL_ASSIGN_OR_RETURN(LogicalPlan plan, lower_query(query.first));
  bool any_distinct = false;
  for (const UnionPart& part : query.unions) {
    // Each part goes through its own lower_query and so starts with an empty scope; names from one
    // part are not visible in another.
    ZORBEL_ASSIGN_OR_RETURN(LogicalPlan right, lower_query(part.query));
    plan = Union{part.all, PlanBox(std::move(plan)), PlanBox(std::move(right))};
    any_distinct = any_distinct || !part.all;
  }
  // A single Distinct covers the whole tree: `A UNION B UNION C` becomes Distinct over
  // Union(Union(A, B), C). If each part is UNION ALL, none is added.
  if (any_distinct) plan = Distinct{PlanBox(std::move(plan))};
  if (plan_depth(plan, kMaxPlanDepth) > kMaxPlanDepth) return Err(too_deep(query.span));
  return plan;
}

}  // namespace zorbel::plan
