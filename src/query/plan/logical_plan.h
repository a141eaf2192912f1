// LogicalPlan: the operator tree of one query.
//
// Lowering builds it from the syntax tree, optimiser passes rewrite it and the
// executors run it. A plan is an owned tree: every operator owns its inputs
// (each in a Box of its own), so copying an operator copies its whole subtree
// and `==` is structural equality, expression spans included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/box.h"
#include "storage/sst/predicate.h"

namespace zorbel::plan {

struct LogicalPlan;
using PlanBox = zorbel::Box<LogicalPlan>;

// The all-ones limit of a TopN: no limit.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

enum class ShortestMode : uint8_t { None = 0, Shortest = 1, AllShortest = 2 };

// Bounds of a variable-length expansion, both inclusive.
struct LengthBounds {
  uint32_t min = 0;
  uint32_t max = 0;
  friend bool operator==(const LengthBounds&, const LengthBounds&) = default;
};

// An expression with the name of the binding or column it produces.
struct NamedExpr {
  Expr expr;
  std::string alias;
  friend bool operator==(const NamedExpr&, const NamedExpr&) = default;
};

enum class AggregateKind : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Collect = 5 };

// One aggregate function with its DISTINCT flag and argument. `min` and `max`
// carry no DISTINCT flag (always false); only `count` may have no argument
// (rows are counted).
struct AggregateFunction {
  AggregateKind kind = AggregateKind::Count;
  bool distinct = false;
  std::optional<Expr> argument;
  friend bool operator==(const AggregateFunction&, const AggregateFunction&) = default;
};

// The lower-case name of an aggregate function, e.g. "count".
std::string_view aggregate_name(AggregateKind kind);

struct AggregateItem {
  std::string alias;
  AggregateFunction function;
  friend bool operator==(const AggregateItem&, const AggregateItem&) = default;
};

struct SortKey {
  Expr expr;
  bool descending = false;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// A join key: `left` is evaluated on rows of the left input, `right` on rows of
// the right input.
struct KeyPair {
  Expr left;
  Expr right;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// One written property of a created node or relationship.
struct PropertyEntry {
  std::string key;
  Expr value;
  friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

struct CreateNode {
  std::string variable;
  std::string label;
  std::vector<PropertyEntry> properties;
  std::optional<Expr> spread;  // a parameter whose map supplies the properties
  friend bool operator==(const CreateNode&, const CreateNode&) = default;
};

struct CreateRelationship {
  std::optional<std::string> variable;
  std::string edge_type;
  std::string left;   // the node written before the relationship
  std::string right;  // the node written after it
  RelDirection direction = RelDirection::Outgoing;
  std::vector<PropertyEntry> properties;
  std::optional<Expr> spread;
  friend bool operator==(const CreateRelationship&, const CreateRelationship&) = default;
};

using CreateItem = std::variant<CreateNode, CreateRelationship>;

// v.key = value
struct SetProperty {
  std::string variable;
  std::string key;
  Expr value;
  friend bool operator==(const SetProperty&, const SetProperty&) = default;
};
// v = value
struct SetReplaceProperties {
  std::string variable;
  Expr value;
  friend bool operator==(const SetReplaceProperties&, const SetReplaceProperties&) = default;
};
// v += value
struct SetMergeProperties {
  std::string variable;
  Expr value;
  friend bool operator==(const SetMergeProperties&, const SetMergeProperties&) = default;
};
// v:L1:L2
struct SetLabels {
  std::string variable;
  std::vector<std::string> labels;
  friend bool operator==(const SetLabels&, const SetLabels&) = default;
};

using PlanSetItem = std::variant<SetProperty, SetReplaceProperties, SetMergeProperties, SetLabels>;

struct RemoveProperty {
  std::string variable;
  std::string key;
  friend bool operator==(const RemoveProperty&, const RemoveProperty&) = default;
};
struct RemoveLabels {
  std::string variable;
  std::vector<std::string> labels;
  friend bool operator==(const RemoveLabels&, const RemoveLabels&) = default;
};

using PlanRemoveItem = std::variant<RemoveProperty, RemoveLabels>;

// A variable of a multiway join.
struct MultiwayVar {
  std::string name;
  std::optional<std::string> label;
  std::vector<PropertyPredicate> predicates;
  friend bool operator==(const MultiwayVar&, const MultiwayVar&) = default;
};

// A relation of a multiway join between two of its variables.
struct MultiwayRelation {
  std::vector<std::string> edge_types;
  uint64_t from_idx = 0;
  uint64_t to_idx = 0;
  RelDirection direction = RelDirection::Outgoing;
  friend bool operator==(const MultiwayRelation&, const MultiwayRelation&) = default;
};

// ---- Operators, in kind order. ----

// All nodes (of one label, when given), each bound to `alias`.
struct NodeScan {
  std::optional<std::string> label;
  std::string alias;
  std::vector<PropertyPredicate> predicates;
  std::optional<std::vector<std::string>> fetch;  // absent: all properties
  // Of `fetch`, the names the query reads only to tell whether they are set
  // (sorted); a scan may hold any non-null value for them.
  std::vector<std::string> presence_only;
  friend bool operator==(const NodeScan&, const NodeScan&) = default;
};

// Per input row, the node of `label` whose id is `id`; without a label, the
// node under each label that holds one with that id, in the order a scan
// of every label meets them.
struct NodeById {
  PlanBox input;
  std::optional<std::string> label;
  std::string alias;
  Expr id;
  friend bool operator==(const NodeById&, const NodeById&) = default;
};

// Per input row, the node of `label` whose unique `property` equals `value`.
struct NodeByPropertyValue {
  PlanBox input;
  std::string label;
  std::string alias;
  std::string property;
  Expr value;
  friend bool operator==(const NodeByPropertyValue&, const NodeByPropertyValue&) = default;
};

// Follows the edges of `source`, binding `destination` (and `edge_variable`).
// With `optional` set (OptionalExpand) an input row without a match is kept
// once with nulls for the new bindings. With `target_bound` set the
// destination was bound before and the edge must lead to it.
struct Expand {
  bool optional = false;
  bool target_bound = false;
  PlanBox input;
  std::string source;
  std::optional<std::vector<std::string>> edge_types;  // absent: any type
  RelDirection direction = RelDirection::Outgoing;
  std::optional<std::string> edge_variable;
  std::string destination;
  std::optional<std::string> destination_label;
  std::optional<LengthBounds> length;
  ShortestMode shortest = ShortestMode::None;
  std::optional<std::string> path_variable;
  friend bool operator==(const Expand&, const Expand&) = default;
};

struct Filter {
  PlanBox input;
  Expr predicate;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// With `fresh_row` set an output row holds only the items; otherwise the items
// are added to a copy of the input row. With `distinct` set (ProjectDistinct)
// duplicate output rows are dropped, the first occurrence kept in input order.
struct Project {
  bool distinct = false;
  bool fresh_row = true;
  PlanBox input;
  std::vector<NamedExpr> items;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Aggregate {
  PlanBox input;
  std::vector<NamedExpr> keys;
  std::vector<AggregateItem> aggregates;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

// Sorts by `keys` (without keys the input order is kept), then skips `skip`
// rows and keeps at most `limit`.
struct TopN {
  uint64_t skip = 0;
  uint64_t limit = kNoLimit;
  PlanBox input;
  std::vector<SortKey> keys;
  friend bool operator==(const TopN&, const TopN&) = default;
};

struct Distinct {
  PlanBox input;
  friend bool operator==(const Distinct&, const Distinct&) = default;
};

struct Union {
  bool all = false;
  PlanBox left;
  PlanBox right;
  friend bool operator==(const Union&, const Union&) = default;
};

struct Unwind {
  PlanBox input;
  Expr list;
  std::string alias;
  friend bool operator==(const Unwind&, const Unwind&) = default;
};

// One row without bindings.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct CrossProduct {
  PlanBox left;
  PlanBox right;
  friend bool operator==(const CrossProduct&, const CrossProduct&) = default;
};

struct HashJoin {
  PlanBox left;
  PlanBox right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  friend bool operator==(const HashJoin&, const HashJoin&) = default;
};

// Keeps the left rows that have (or, with `anti`, have no) matching right row.
struct HashSemiJoin {
  bool anti = false;
  PlanBox left;
  PlanBox right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  friend bool operator==(const HashSemiJoin&, const HashSemiJoin&) = default;
};

// The leaf of a correlated subplan: one row holding the listed variables of
// the outer row.
struct Argument {
  std::vector<std::string> variables;
  friend bool operator==(const Argument&, const Argument&) = default;
};

// Keeps the input rows for which the correlated subplan yields at least one
// row (or, with `anti`, none).
struct SemiApply {
  bool anti = false;
  PlanBox input;
  PlanBox subplan;
  friend bool operator==(const SemiApply&, const SemiApply&) = default;
};

// Binds `alias` to the list of `projection` over the rows of the correlated
// subplan, per input row.
struct PatternList {
  PlanBox input;
  PlanBox subplan;
  Expr projection;
  std::string alias;
  friend bool operator==(const PatternList&, const PatternList&) = default;
};

struct Create {
  PlanBox input;
  std::vector<CreateItem> items;
  friend bool operator==(const Create&, const Create&) = default;
};

struct Merge {
  PlanBox input;
  std::vector<CreateItem> pattern;
  std::vector<PlanSetItem> on_match;
  std::vector<PlanSetItem> on_create;
  friend bool operator==(const Merge&, const Merge&) = default;
};

struct Set {
  PlanBox input;
  std::vector<PlanSetItem> items;
  friend bool operator==(const Set&, const Set&) = default;
};

struct Remove {
  PlanBox input;
  std::vector<PlanRemoveItem> items;
  friend bool operator==(const Remove&, const Remove&) = default;
};

struct Delete {
  bool detach = false;
  PlanBox input;
  std::vector<Expr> targets;
  friend bool operator==(const Delete&, const Delete&) = default;
};

struct MultiwayJoin {
  bool factorize_required = false;
  std::vector<MultiwayVar> vars;
  std::vector<MultiwayRelation> relations;
  std::vector<uint64_t> ordering;  // positions in `vars`, in binding order
  friend bool operator==(const MultiwayJoin&, const MultiwayJoin&) = default;
};

// Binds `alias` to the number of rows of MATCH (a)-[:types]->(b) (or
// (a)<-[:types]-(b) with `direction` Incoming): every live edge of the
// types whose reached end is a live node, once per label under which its
// scanned end is a live node. With `distinct`, every such edge once.
struct EdgeTypeCount {
  std::vector<std::string> edge_types;
  std::string alias;
  RelDirection direction = RelDirection::Outgoing;
  bool distinct = false;
  friend bool operator==(const EdgeTypeCount&, const EdgeTypeCount&) = default;
};

// The optional part of an OPTIONAL MATCH. Per input row the correlated subplan
// (whose leaf is an Argument holding the outer row, or which has no Argument
// when there are no outer bindings) is run; its rows are the output. When it
// yields no row, the input row is kept once with every name of `variables`
// bound to null.
struct OptionalApply {
  PlanBox input;
  PlanBox subplan;
  std::vector<std::string> variables;
  friend bool operator==(const OptionalApply&, const OptionalApply&) = default;
};

enum class PlanKind : uint8_t {
  NodeScan = 0,
  NodeById = 1,
  NodeByPropertyValue = 2,
  Expand = 3,
  Filter = 4,
  Project = 5,
  Aggregate = 6,
  TopN = 7,
  Distinct = 8,
  Union = 9,
  Unwind = 10,
  Empty = 11,
  CrossProduct = 12,
  HashJoin = 13,
  HashSemiJoin = 14,
  Argument = 15,
  SemiApply = 16,
  PatternList = 17,
  Create = 18,
  Merge = 19,
  Set = 20,
  Remove = 21,
  Delete = 22,
  MultiwayJoin = 23,
  EdgeTypeCount = 24,
  OptionalApply = 25,
};

struct LogicalPlan {
  // Alternatives in PlanKind order.
  using Op = std::variant<NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project,
                          Aggregate, TopN, Distinct, Union, Unwind, Empty, CrossProduct,
                          HashJoin, HashSemiJoin, Argument, SemiApply, PatternList, Create,
                          Merge, Set, Remove, Delete, MultiwayJoin, EdgeTypeCount,
                          OptionalApply>;

  Op op;

  template <typename T, typename V = Op>
  struct IsOperator;
  template <typename T, typename... Ts>
  struct IsOperator<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

  LogicalPlan() : op(Empty{}) {}
  LogicalPlan(const LogicalPlan&) = default;
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(const LogicalPlan&) = default;
  LogicalPlan& operator=(LogicalPlan&&) noexcept = default;
  // Takes the tree apart input by input, without recursion, so that no plan
  // is too deep to release.
  ~LogicalPlan();
  // From any one operator.
  template <typename T>
    requires(IsOperator<std::decay_t<T>>::value)
  LogicalPlan(T&& o) : op(std::forward<T>(o)) {}  // NOLINT implicit

  PlanKind kind() const { return static_cast<PlanKind>(op.index()); }

  // The operator's name: the kind's name, or the second name when its flag is
  // set ("OptionalExpand", "ProjectDistinct", "UnionAll", "AntiHashSemiJoin",
  // "AntiSemiApply", "DetachDelete").
  std::string_view name() const;

  // The inputs in order: left before right, input before subplan.
  std::vector<const LogicalPlan*> children() const;

  // A deep copy.
  LogicalPlan clone() const { return *this; }

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&op);
  }

  friend bool operator==(const LogicalPlan&, const LogicalPlan&) = default;
};

// The (source, destination) names of the expansions, subplans included,
// whose step of length zero binds the source node as a fresh destination:
// what is read of such a destination is read of its source too.
std::vector<std::pair<std::string, std::string>> zero_length_steps(const LogicalPlan& plan);

// The deepest plan lowering builds: deeper plans fail with a lowering error,
// since rewriting, estimating and running a plan recurse once per operator.
inline constexpr std::size_t kMaxPlanDepth = 400;

// The number of operators on the longest path from the root to a leaf,
// counted without recursion; stops counting beyond `limit`.
std::size_t plan_depth(const LogicalPlan& plan, std::size_t limit = SIZE_MAX);

// The readable text form of a plan: one line per operator, root first, each
// input indented two spaces below its operator. Each line holds the operator's
// name and its key fields, for tests and debugging.
std::string plan_to_text(const LogicalPlan& plan);

}  // namespace zorbel::plan
