/*
 * Lowers the contents of writing clauses to plan items; the caller wraps them in the operator. For
 * a created pattern, lower_create walks the chain from left to right, gets each node's name from
 * lower_create_node and appends nodes and relationships to the caller's list. The scope decides
 * between creating a node and referring to a bound one, and it grows as names are met. lower_set
 * and lower_remove_item only read the scope and fail on a name that is not bound.
 */
#include "query/plan/lower_write.h"

#include <utility>

#include "query/plan/lower_match.h"

namespace zorbel::plan {

namespace {

LowerError invalid(std::string message, Span span) {
  return LowerError(LowerErrorKind::InvalidPattern, std::move(message), span);
}

constexpr const char* kDirectProperty =
    "SET target must be a direct binding property (e.g. `a.prop = ...`)";

// The variable of a property target `v.key`; fails when the object is not a
// variable or is not bound.
Result<std::string, LowerError> property_target(const PropertyAccess& target,
                                                const BindingScope& scope) {
  // For `a.age` the object is the variable a, which is returned. For `a.b.c` the object is itself
  // a property access, so the target is refused.
  const auto* v = target.object.as<expr::Variable>();
  if (v == nullptr) {
    return Err(LowerError(LowerErrorKind::UnsupportedFeature, kDirectProperty, target.span));
  }
  if (!scope.contains(v->name.name)) return Err(binding_not_found(v->name.name, v->name.span));
  return v->name.name;
}

Status<LowerError> require_bound(const Identifier& id, const BindingScope& scope) {
  if (!scope.contains(id.name)) return Err(binding_not_found(id.name, id.span));
  return Ok();
}

std::vector<std::string> names_of(const std::vector<Identifier>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Identifier& id : ids) out.push_back(id.name);
  return out;
}

}  // namespace

// At most one of the two fields gets filled: a parameter becomes `spread`, a literal map becomes
// `properties`. Without properties both stay empty.
CreateProperties lower_create_properties(const std::optional<PatternProperties>& props) {
  CreateProperties out;
  if (!props) return out;
  if (const PropertiesParameter* p = props->parameter()) {
    out.spread = Expr::parameter(p->name, p->span);
    return out;
  }
  // The map is dereferenced without a test, relying on properties that are not a parameter being a
  // map.
  for (const MapEntry& entry : props->map()->entries) {
    out.properties.push_back(PropertyEntry{entry.key.name, entry.value});
  }
  return out;
}

Result<std::string, LowerError> lower_create_node(const NodePattern& node,
                                                  std::vector<CreateItem>& items,
                                                  BindingScope& scope) {
  std::string name;
  if (!node.variable) {
    name = fresh_anon_name(scope);
    // The generated name enters the scope at once, so that it counts as taken when the next
    // unnamed node asks for one.
    scope.add(name);
  } else {
    name = node.variable->name;
    // A bound node is only referred to: nothing is created for it.
    if (scope.contains(name)) return name;
    scope.add(name);
  }
  // The label rules apply to new nodes only, since a bound one has returned above. `(a)` is fine
  // once a is bound but fails as its first mention.
  if (node.labels.empty()) return Err(invalid("CREATE node must carry exactly one label", node.span));
  if (node.labels.size() > 1) {
    return Err(invalid(
        "CREATE node must carry exactly one label (multi-label CREATE is RFC-004 out-of-scope)",
        node.span));
  }
  CreateProperties props = lower_create_properties(node.properties);
  items.push_back(CreateNode{name, node.labels[0].name, std::move(props.properties),
                             std::move(props.spread)});
  return name;
}

Status<LowerError> lower_create(const Pattern& pattern, std::vector<CreateItem>& items,
                                BindingScope& scope) {
  const PatternChain& chain = pattern.chain;
  ZORBEL_ASSIGN_OR_RETURN(std::string left, lower_create_node(chain.start, items, scope));
  for (const PatternStep& step : chain.steps) {
    // The right node is lowered before the relationship, so both ends come earlier in the list or
    // are already bound. `(a:A)-[:R]->(b:B)-[:S]->(c:C)` gives a, b, R, c, S.
    ZORBEL_ASSIGN_OR_RETURN(std::string right, lower_create_node(step.node, items, scope));
    const RelationshipPattern& rel = step.relationship;
    // Unlike a node, a relationship variable must be new: naming a bound one is an error, not a
    // reference.
    if (rel.variable && !scope.add(rel.variable->name)) {
      return Err(double_binding(rel.variable->name, rel.variable->span));
    }
    if (rel.types.size() != 1) {
      return Err(invalid("CREATE relationship must have exactly one type", rel.span));
    }
    if (rel.direction == RelDirection::Both) {
      return Err(invalid("CREATE relationship must be directed (use `->` or `<-`)", rel.span));
    }
    if (rel.var_length) {
      return Err(invalid("CREATE does not accept variable-length patterns", rel.span));
    }
    CreateProperties props = lower_create_properties(rel.properties);
    std::optional<std::string> variable;
    if (rel.variable) variable = rel.variable->name;
    // The ends keep their written order and `direction` tells which way the arrow points.
    // `(a)<-[:R]-(b)` has left a, right b and an incoming direction.
    items.push_back(CreateRelationship{std::move(variable), rel.types[0].name, left, right,
                                       rel.direction, std::move(props.properties),
                                       std::move(props.spread)});
    // The right node becomes the left end of the next step. Moving it is possible because the item
    // above took its own copy.
    left = std::move(right);
  }
  return Ok();
}

Result<PlanSetItem, LowerError> lower_set(const SetItem& item, const BindingScope& scope) {
  if (const auto* x = std::get_if<SetItem::Property>(&item.kind)) {
    ZORBEL_ASSIGN_OR_RETURN(std::string variable, property_target(x->target, scope));
    // The value may only use bound names. SET binds nothing itself, which is why the scope is
    // const here.
    ZORBEL_TRY(check_bindings(x->value, scope));
    return PlanSetItem(SetProperty{std::move(variable), x->target.key.name, x->value});
  }
  if (const auto* x = std::get_if<SetItem::ReplaceProperties>(&item.kind)) {
    ZORBEL_TRY(require_bound(x->variable, scope));
    ZORBEL_TRY(check_bindings(x->value, scope));
    return PlanSetItem(SetReplaceProperties{x->variable.name, x->value});
  }
  if (const auto* x = std::get_if<SetItem::MergeProperties>(&item.kind)) {
    ZORBEL_TRY(require_bound(x->variable, scope));
    ZORBEL_TRY(check_bindings(x->value, scope));
    return PlanSetItem(SetMergeProperties{x->variable.name, x->value});
  }
  // Labels is the last kind, so a new kind of SetItem needs a branch above, or std::get throws.
  const auto& x = std::get<SetItem::Labels>(item.kind);
  ZORBEL_TRY(require_bound(x.variable, scope));
  return PlanSetItem(SetLabels{x.variable.name, names_of(x.labels)});
}

Result<PlanRemoveItem, LowerError> lower_remove_item(const RemoveItem& item,
                                                     const BindingScope& scope) {
  if (const auto* x = std::get_if<RemoveItem::Property>(&item.kind)) {
    ZORBEL_ASSIGN_OR_RETURN(std::string variable, property_target(x->target, scope));
    // Removal has no value expression, so checking the target's variable is enough.
    return PlanRemoveItem(RemoveProperty{std::move(variable), x->target.key.name});
  }
  const auto& x = std::get<RemoveItem::Labels>(item.kind);
  ZORBEL_TRY(require_bound(x.variable, scope));
  return PlanRemoveItem(RemoveLabels{x.variable.name, names_of(x.labels)});
}

}  // namespace zorbel::plan
