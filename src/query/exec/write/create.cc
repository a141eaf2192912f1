// The CREATE step, the property spread and the storable-value conversions.
#include <optional>
#include <string>
#include <utility>

#include "core/node_id.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/write/steps.h"
#include "query/parser/printer.h"

namespace zorbel::writer {

namespace {

using plan::CreateNode;
using plan::CreateRelationship;
using Kind = RuntimeValue::Kind;

// The kind of a value no property can hold, or nothing.
std::optional<std::string_view> unstorable_kind(const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::Node:
    case Kind::Rel:
    case Kind::Path: return value.type_name();
    case Kind::List:
      for (const RuntimeValue& v : value.as_list()) {
        // The first refused element ends the search at any depth. For [1, [n]] with n a node, the
        // call on the inner list returns the node's kind and the outer list passes it on, so the
        // error names the nested value's kind and not the list's.
        if (auto k = unstorable_kind(v)) return k;
      }
      return std::nullopt;
    case Kind::Map:
      for (const auto& [key, v] : value.as_map()) {
        if (auto k = unstorable_kind(v)) return k;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The stored form of a value that holds no node, relationship or path.
PropertyValue convert(const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::Null: return PropertyValue::null();
    case Kind::Bool: return PropertyValue::boolean(value.as_bool());
    case Kind::Integer: return PropertyValue::i64(value.as_integer());
    case Kind::Float: return PropertyValue::f64(value.as_float());
    case Kind::String: return PropertyValue::str(value.as_string());
    case Kind::List: {
      PropertyValue::List out;
      out.reserve(value.as_list().size());
      for (const RuntimeValue& v : value.as_list()) out.push_back(convert(v));
      return PropertyValue::list(std::move(out));
    }
    case Kind::Map: {
      PropertyValue::Map out;
      for (const auto& [key, v] : value.as_map()) out.emplace(key, convert(v));
      return PropertyValue::map(std::move(out));
    }
    case Kind::Date: return PropertyValue::date(value.as_date());
    case Kind::DateTime: return PropertyValue::datetime(value.as_datetime());
    case Kind::Bytes: return PropertyValue::bytes(value.as_bytes());
    case Kind::Vector: return PropertyValue::vec(value.as_vector());
    // Reached only by the kinds that unstorable_kind reports. storable_value and stored_property
    // test the whole value, nested parts included, before they call convert; without that test a
    // node inside a list would turn into a null here with no error.
    default: return PropertyValue::null();
  }
}

// The working state of one created node or relationship.
struct Properties {
  // `stored` goes to the write state and `runtime` becomes the value bound in the row. Both are
  // filled in the same step under the same keys, so that later items read from the row what was
  // written.
  PropertyMap stored;
  ValueMap runtime;
  // Set by an `_id` entry, which is kept out of both maps. When it stays empty, create_node makes
  // a new id.
  std::optional<NodeId> id;
};

// Runs before the written properties are evaluated, and both use insert_or_assign, so a written
// property replaces a spread entry of the same name: spread {a: 1, b: 2} with a written a: 3 gives
// a = 3, b = 2.
ExecStatus apply_spread(const Expr& spread, const Row& row, const Params& params, Properties& out) {
  ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(spread, row, params));
  if (!value.is(Kind::Map)) {
    return Err(ExecError::runtime("properties spread expects a MAP, got " + std::string(value.type_name())));
  }
  for (auto& [key, v] : value.as_map()) {
    if (key == "_id") {
      // Taken as the identity, not as a property. The relationship path calls this function too
      // and refuses the id afterwards.
      ZORBEL_ASSIGN_OR_RETURN(NodeId id, node_id_from_value(v, spread.span));
      out.id = id;
      continue;
    }
    Result<PropertyValue, std::string> stored = storable_value(v, spread);
    if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
    out.stored.insert_or_assign(key, std::move(*stored));
    // The move has to come last, because storable_value reads `v` to build the stored form.
    out.runtime.insert_or_assign(key, std::move(v));
  }
  return Ok();
}

// A relationship to a deleted node would be left dangling: refused.
ExecResult<NodeId> endpoint(const Row& row, const std::string& name, const WriteState& state) {
  auto it = row.find(name);
  if (it == row.end()) return Err(ExecError::runtime("CREATE/MERGE source/target `" + name + "` is not bound"));
  // A variable bound to Null fails here as well, so no relationship is written with a missing end.
  if (!it->second.is(Kind::Node)) {
    return Err(ExecError::runtime("CREATE/MERGE source/target `" + name + "` must be a Node, got " +
                                  std::string(it->second.type_name())));
  }
  const NodeValue& node = it->second.as_node();
  if (state.node_deleted(node.label, node.id)) {
    return Err(ExecError::runtime("CREATE/MERGE source/target `" + name + "` was deleted earlier in this query"));
  }
  return node.id;
}

ExecStatus create_node(const CreateNode& item, Row& row, WriteState& state, const Params& params) {
  // A variable that the row already binds is reused: nothing is written, and its spread and
  // properties are not evaluated. This lets a pattern name a node bound earlier and create only
  // the rest.
  if (row.count(item.variable) != 0) return Ok();
  Properties props;
  if (item.spread) ZORBEL_TRY(apply_spread(*item.spread, row, params, props));
  for (const plan::PropertyEntry& entry : item.properties) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(entry.value, row, params));
    if (entry.key == "_id") {
      ZORBEL_ASSIGN_OR_RETURN(NodeId id, node_id_from_value(value, entry.value.span));
      // Overrides an `_id` from the spread, in line with the other written properties.
      props.id = id;
      continue;
    }
    Result<PropertyValue, std::string> stored = storable_value(value, entry.value);
    if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
    props.stored.insert_or_assign(entry.key, std::move(*stored));
    props.runtime.insert_or_assign(entry.key, std::move(value));
  }
  // Only an id given by the query can belong to an existing node, so only that case pays for the
  // lookup below. The flag is also handed to the write state along with the node.
  const bool fresh = !props.id.has_value();
  const NodeId id = fresh ? new_uuid_v7() : *props.id;
  if (!fresh) {
    // An upsert would silently replace the stored node.
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> existing, state.node_properties(item.label, id));
    if (existing) {
      return Err(ExecError::runtime("CREATE refused: a node :" + item.label + " with _id " + id.to_string() +
                                    " already exists"));
    }
  }
  ZORBEL_TRY(state.upsert_node(item.label, id, std::move(props.stored), fresh));
  // Bound only after the write succeeded. Later items of the same CREATE find the node through
  // this entry, which is how endpoint() resolves a node made a moment ago.
  row.insert_or_assign(item.variable, RuntimeValue::node(NodeValue{id, item.label, std::move(props.runtime)}));
  return Ok();
}

ExecStatus create_relationship(const CreateRelationship& item, Row& row, WriteState& state,
                               const Params& params) {
  // Both ends must already be in the row, from the input or from an earlier item; nothing is
  // created for a missing one. They are resolved before the properties are evaluated, so a bad end
  // is the error reported first.
  ZORBEL_ASSIGN_OR_RETURN(NodeId left, endpoint(row, item.left, state));
  ZORBEL_ASSIGN_OR_RETURN(NodeId right, endpoint(row, item.right, state));
  NodeId src;
  NodeId dst;
  // Left and right follow the text of the pattern, source and destination follow the arrow: for
  // (a)<-[:T]-(b), left is a and right is b, so src = b and dst = a.
  if (item.direction == RelDirection::Outgoing) {
    src = left;
    dst = right;
  } else if (item.direction == RelDirection::Incoming) {
    src = right;
    dst = left;
  } else {
    return Err(ExecError::runtime("CREATE relationship must be directed"));
  }
  Properties props;
  if (item.spread) {
    ZORBEL_TRY(apply_spread(*item.spread, row, params, props));
    if (props.id) return Err(ExecError::runtime("_id is not valid on a relationship CREATE"));
  }
  for (const plan::PropertyEntry& entry : item.properties) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(entry.value, row, params));
    Result<PropertyValue, std::string> stored = storable_value(value, entry.value);
    if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
    props.stored.insert_or_assign(entry.key, std::move(*stored));
    props.runtime.insert_or_assign(entry.key, std::move(value));
  }
  // One relationship per (type, source, destination): an upsert would
  // silently replace an existing one. An endpoint created by this query
  // with a new id has no stored relationships.
  bool exists = false;
  if (state.is_fresh(src) || state.is_fresh(dst)) {
    // A null pointer and an empty optional both count as absent; only an entry holding properties,
    // even an empty map of them, blocks the CREATE.
    const std::optional<PropertyMap>* w = state.written_edge(item.edge_type, src, dst);
    exists = w != nullptr && w->has_value();
  } else {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> existing, state.edge_properties(item.edge_type, src, dst));
    exists = existing.has_value();
  }
  if (exists) {
    return Err(ExecError::runtime("CREATE refused: a relationship :" + item.edge_type + " from " +
                                  src.to_string() + " to " + dst.to_string() + " already exists"));
  }
  ZORBEL_TRY(state.upsert_edge(item.edge_type, src, dst, std::move(props.stored)));
  // A relationship without a variable is still written; it just leaves no entry in the row.
  if (item.variable) {
    row.insert_or_assign(*item.variable,
                         RuntimeValue::rel(RelValue{item.edge_type, src, dst, std::move(props.runtime)}));
  }
  return Ok();
}

}  // namespace

// Tests the whole value before converting any of it. It differs from stored_property only in the
// error, which quotes the expression that gave the value instead of a property name.
Result<PropertyValue, std::string> storable_value(const RuntimeValue& value, const Expr& expr) {
  if (std::optional<std::string_view> bad = unstorable_kind(value)) {
    return Err("property value at `" + expr_text(expr) + "` is " + std::string(*bad) +
               " \u2014 only scalars, lists, and string-keyed maps are storable");
  }
  return convert(value);
}

Result<PropertyValue, std::string> stored_property(const std::string& name, const RuntimeValue& value) {
  if (std::optional<std::string_view> bad = unstorable_kind(value)) {
    return Err("property `" + name + "` cannot round-trip: " + std::string(*bad) +
               " is not storable (only scalars, lists, and string-keyed maps round-trip)");
  }
  return convert(value);
}

Result<PropertyMap, std::string> to_stored_properties(const ValueMap& properties) {
  PropertyMap out;
  // The first property that cannot be stored ends the conversion with its error, so a caller gets
  // either the complete map or none.
  for (const auto& [name, value] : properties) {
    ZORBEL_ASSIGN_OR_RETURN(PropertyValue stored, stored_property(name, value));
    // The hint affects only the cost of the insertion. Names come from a map and so cannot repeat.
    out.emplace_hint(out.end(), name, std::move(stored));
  }
  return out;
}

ExecResult<Row> create_step(const std::vector<plan::CreateItem>& items, Row row, WriteState& state,
                            const Params& params) {
  // Order matters: each item sees the variables bound by the items before it, so a node must come
  // before the relationships that use it.
  for (const plan::CreateItem& item : items) {
    if (const auto* node = std::get_if<CreateNode>(&item)) {
      ZORBEL_TRY(create_node(*node, row, state, params));
    } else {
      ZORBEL_TRY(create_relationship(std::get<CreateRelationship>(item), row, state, params));
    }
  }
  return row;
}

}  // namespace zorbel::writer
