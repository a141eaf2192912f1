// The MERGE step: finds every way the pattern exists in the graph as the
// query sees it (committed state plus what the query staged before), or
// creates it.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/values/compare.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/write/steps.h"

namespace zorbel::writer {

namespace {

using plan::CreateNode;
using plan::CreateRelationship;
using plan::PropertyEntry;
using Kind = RuntimeValue::Kind;

// The equality of a pattern property with a stored one: the query
// language's equality, except that Null matches Null.
bool merge_equal(const RuntimeValue& stored, const RuntimeValue& wanted) {
  // Settled before values_equal is asked: a stored null against a wanted Null is true, a stored
  // null against 5 is false.
  if (stored.is_null() || wanted.is_null()) return stored.is_null() && wanted.is_null();
  return values_equal(stored, wanted);
}

// What a pattern element asks of a candidate, evaluated for one row: the
// entries of its spread map, then its written properties, which replace an
// entry of the same name. For a node element `_id` names the node's id
// rather than a property, as in CREATE.
struct Wanted {
  std::optional<NodeId> id;
  std::vector<std::pair<std::string, RuntimeValue>> properties;

  void put(const std::string& key, RuntimeValue value) {
    // A replaced entry keeps its place in the list. Spread {a: 1, b: 2} with a written a: 3 gives
    // (a, 3), (b, 2), so find_nodes, which searches by the first entry, looks for a = 3.
    for (auto& [k, v] : properties) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    properties.emplace_back(key, std::move(value));
  }
};

ExecResult<Wanted> wanted_of(const std::vector<PropertyEntry>& items, const std::optional<Expr>& spread,
                             bool node, const Row& row, const Params& params) {
  Wanted out;
  if (spread) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue map, evaluate(*spread, row, params));
    if (!map.is(Kind::Map)) {
      return Err(ExecError::runtime("properties spread expects a MAP, got " + std::string(map.type_name())));
    }
    for (auto& [key, value] : map.as_map()) {
      // For a relationship `node` is false, and `_id` is then compared like any other property.
      if (node && key == "_id") {
        ZORBEL_ASSIGN_OR_RETURN(out.id, node_id_from_value(value, spread->span));
      } else {
        out.put(key, std::move(value));
      }
    }
  }
  for (const PropertyEntry& item : items) {
    ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(item.value, row, params));
    if (node && item.key == "_id") {
      ZORBEL_ASSIGN_OR_RETURN(out.id, node_id_from_value(value, item.value.span));
    } else {
      out.put(item.key, std::move(value));
    }
  }
  return out;
}

// The test runs one way: properties that only the candidate has are ignored. Wanted {a: 1} matches
// {a: 1, b: 2}, and an empty list matches every candidate.
bool properties_match(const Wanted& wanted, const PropertyMap& candidate) {
  for (const auto& [key, value] : wanted.properties) {
    auto it = candidate.find(key);
    // A missing property does not match, even when Null is wanted; only a null stored under that
    // key does.
    if (it == candidate.end()) return false;
    if (!merge_equal(runtime_value_from_property(it->second), value)) return false;
  }
  return true;
}

// The nodes of a labelled pattern node that match its id and properties,
// by id.
ExecResult<std::vector<NodeValue>> find_nodes(const CreateNode& item, const Row& row, WriteState& state,
                                              const Params& params, std::size_t rows_hint) {
  ZORBEL_ASSIGN_OR_RETURN(Wanted wanted, wanted_of(item.properties, item.spread, true, row, params));
  std::vector<NodeView> candidates;
  // The three branches only choose how to fetch candidates, by id, by label or by one property.
  // The filter after them decides, so a node found by its id must still have the wanted
  // properties.
  if (wanted.id) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> props, state.node_properties(item.label, *wanted.id));
    if (props) candidates.push_back(NodeView{item.label, *wanted.id, std::move(*props), 0, 1});
  } else if (wanted.properties.empty()) {
    ZORBEL_ASSIGN_OR_RETURN(candidates, state.all_nodes(item.label));
  } else {
    // Only the first property narrows the search; the others are checked by properties_match.
    const auto& [key, value] = wanted.properties.front();
    ZORBEL_ASSIGN_OR_RETURN(candidates, state.nodes_by_property(item.label, key, value, rows_hint));
  }
  std::vector<NodeValue> out;
  for (NodeView& node : candidates) {
    if (properties_match(wanted, node.properties)) out.push_back(property_entries(std::move(node)));
  }
  return out;
}

// The right end of a relationship element: a pattern node, or a node bound
// in the input row.
struct End {
  const CreateNode* pattern = nullptr;
  std::optional<NodeValue> bound;
};

// Grows partial matches from left to right. Each partial row is the input plus the variables bound
// so far, and each relationship replaces the list with its extensions: two head nodes with 3 and 1
// fitting edges give 4 rows. An empty result means the pattern does not exist.
ExecResult<std::vector<Row>> match_rows(const plan::Merge& op, const Row& input, WriteState& state,
                                        const Params& params, std::size_t rows_hint) {
  std::map<std::string, const CreateNode*> nodes;
  std::vector<const CreateRelationship*> rels;
  for (const plan::CreateItem& item : op.pattern) {
    if (const auto* n = std::get_if<CreateNode>(&item)) {
      nodes.insert_or_assign(n->variable, n);
    } else {
      rels.push_back(&std::get<CreateRelationship>(item));
    }
  }
  std::vector<Row> partial;
  if (rels.empty()) {
    if (nodes.size() != 1) return Err(ExecError::runtime("MERGE pattern must contain at least one node"));
    const CreateNode& only = *nodes.begin()->second;
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeValue> found, find_nodes(only, input, state, params, rows_hint));
    for (NodeValue& node : found) {
      Row row = input;
      row.insert_or_assign(only.variable, RuntimeValue::node(std::move(node)));
      partial.push_back(std::move(row));
    }
    return partial;
  }

  const std::string& head = rels.front()->left;
  // A node written in the pattern is looked up by its label and properties. Otherwise the name
  // must be bound to a node in the input, which gives a single starting row.
  if (auto it = nodes.find(head); it != nodes.end()) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeValue> found, find_nodes(*it->second, input, state, params, rows_hint));
    for (NodeValue& node : found) {
      Row row = input;
      row.insert_or_assign(head, RuntimeValue::node(std::move(node)));
      partial.push_back(std::move(row));
    }
  } else if (auto bound = input.find(head); bound != input.end() && bound->second.is(Kind::Node)) {
    partial.push_back(input);
  } else {
    return Err(ExecError::runtime("MERGE head `" + head + "` not found in pattern or outer scope"));
  }

  for (const CreateRelationship* rel : rels) {
    // Resolved once per relationship, since it depends on the pattern and the input row but not on
    // the partial row.
    End end;
    if (auto it = nodes.find(rel->right); it != nodes.end()) {
      end.pattern = it->second;
    } else if (auto bound = input.find(rel->right); bound != input.end() && bound->second.is(Kind::Node)) {
      end.bound = bound->second.as_node();
    } else {
      return Err(ExecError::runtime("MERGE tail `" + rel->right + "` not found in pattern or outer scope"));
    }
    std::vector<Row> next;
    for (const Row& row : partial) {
      auto left = row.find(rel->left);
      // The left end has to be bound by the head or by an earlier relationship; a partial row
      // without it is dropped, not reported as an error.
      if (left == row.end() || !left->second.is(Kind::Node)) continue;
      if (rel->direction == RelDirection::Both) {
        return Err(ExecError::runtime("MERGE relationship must be directed"));
      }
      // Decides both which edges are read and which end is the partner. For (a)<-[:T]-(b), the
      // edges coming into a are read and the partner is the edge's source.
      const bool out = rel->direction == RelDirection::Outgoing;
      const NodeId from = left->second.as_node().id;
      ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> edges,
                              state.current_edges(rel->edge_type, from, out ? EdgeDirection::Out : EdgeDirection::In));
      // Evaluated for this partial row at its first edge.
      std::optional<Wanted> end_wanted;
      std::optional<Wanted> rel_wanted;
      for (EdgeView& edge : edges) {
        // `rel_wanted` stands for both values: it is set last, so once it is present `end_wanted`
        // is too if the end is a pattern node. A row without edges evaluates neither.
        if (!rel_wanted) {
          if (end.pattern != nullptr) {
            ZORBEL_ASSIGN_OR_RETURN(end_wanted,
                                    wanted_of(end.pattern->properties, end.pattern->spread, true, row, params));
          }
          ZORBEL_ASSIGN_OR_RETURN(rel_wanted, wanted_of(rel->properties, rel->spread, false, row, params));
        }
        const NodeId partner = out ? edge.dst : edge.src;
        NodeValue end_node;
        if (end.pattern != nullptr) {
          // Comparing ids first saves the property lookup for partners that cannot match.
          if (end_wanted->id && *end_wanted->id != partner) continue;
          ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> props, state.node_properties(end.pattern->label, partner));
          // An empty optional means that no node with this label and id is visible; a node without
          // properties gives an empty map instead.
          if (!props || !properties_match(*end_wanted, *props)) continue;
          end_node = NodeValue{partner, end.pattern->label, value_map_from_properties(std::move(*props))};
        } else {
          if (partner != end.bound->id) continue;
          end_node = *end.bound;
        }
        // Must run before the edge's properties are moved into the relationship value below.
        if (!properties_match(*rel_wanted, edge.properties)) continue;
        // A copy, because several edges may extend the same partial row.
        Row grown = row;
        grown.insert_or_assign(rel->right, RuntimeValue::node(std::move(end_node)));
        if (rel->variable) {
          grown.insert_or_assign(*rel->variable,
                                 RuntimeValue::rel(RelValue{edge.edge_type, edge.src, edge.dst,
                                                            value_map_from_properties(std::move(edge.properties))}));
        }
        next.push_back(std::move(grown));
      }
    }
    partial = std::move(next);
  }
  return partial;
}

}  // namespace

ExecResult<std::vector<Row>> merge_step(const plan::Merge& op, Row row, WriteState& state,
                                        const Params& params, std::size_t rows_hint) {
  // The search finishes before any SET item runs, so the updates cannot change which matches are
  // found. It takes the row by const reference, which leaves it intact for the create path.
  ZORBEL_ASSIGN_OR_RETURN(std::vector<Row> matches, match_rows(op, row, state, params, rows_hint));
  if (!matches.empty()) {
    std::vector<Row> out;
    out.reserve(matches.size());
    for (Row& match : matches) {
      for (const plan::PlanSetItem& item : op.on_match) {
        // Items run in their written order, each on the row returned by the one before.
        ZORBEL_ASSIGN_OR_RETURN(match, set_step(item, std::move(match), state, params));
      }
      out.push_back(std::move(match));
    }
    return out;
  }
  // Creation starts from the input row, not from a partial match. If the head node exists but the
  // relationship does not, the head is created again too, unless its variable was already bound in
  // the input.
  ZORBEL_ASSIGN_OR_RETURN(Row created, create_step(op.pattern, std::move(row), state, params));
  for (const plan::PlanSetItem& item : op.on_create) {
    ZORBEL_ASSIGN_OR_RETURN(created, set_step(item, std::move(created), state, params));
  }
  std::vector<Row> out;
  out.push_back(std::move(created));
  return out;
}

}  // namespace zorbel::writer
