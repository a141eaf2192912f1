// The syntax tree of a query: expressions, patterns, clauses and query parts.
//
// The tree is made of owned values: each node owns its children, nothing is
// shared, and copying a node copies everything below it (copy construction
// is the deep clone). Equality is structural and includes spans; float
// literals compare as numbers (0.0 equals -0.0, NaN equals nothing).
// Destroying an expression does not recurse along its depth, so any tree can
// be released safely; copying, comparing and printing do recurse, which is
// why the parser bounds the depth of the trees it builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/parser/box.h"
#include "query/parser/span.h"

namespace zorbel {

// A name written in the query: variable, alias, label, relationship type,
// property key, map key or function-name part.
struct Identifier {
  std::string name;  // for a backtick identifier, the text between the backticks
  Span span;         // the token's span, backticks included
  bool quoted = false;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

enum class UnaryOp : uint8_t { Neg = 0, Not = 1 };

// The operator codes shared by the syntax tree, the planner and the evaluator.
enum class BinaryOp : uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Mod = 4,
  Pow = 5,
  And = 6,
  Or = 7,
  Xor = 8,
  Eq = 9,
  Neq = 10,
  Lt = 11,
  Gt = 12,
  Le = 13,
  Ge = 14,
  RegexMatch = 15,
};

enum class StringOp : uint8_t { StartsWith = 0, EndsWith = 1, Contains = 2 };

enum class RelDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

enum class ShortestKind : uint8_t { ShortestPath = 0, AllShortestPaths = 1, None = 2 };

// "+", "AND", "<>", ... as the printer writes them.
std::string_view binary_op_text(BinaryOp op);
// "STARTS WITH", "ENDS WITH", "CONTAINS".
std::string_view string_op_text(StringOp op);

struct Literal {
  enum class Kind : uint8_t { Integer = 0, Float = 1, String = 2, Bool = 3, Null = 4 };
  // In the order of Kind.
  std::variant<int64_t, double, std::string, bool, std::monostate> value;

  static Literal integer(int64_t v) { return {decltype(value)(std::in_place_index<0>, v)}; }
  static Literal floating(double v) { return {decltype(value)(std::in_place_index<1>, v)}; }
  static Literal string(std::string v) {
    return {decltype(value)(std::in_place_index<2>, std::move(v))};
  }
  static Literal boolean(bool v) { return {decltype(value)(std::in_place_index<3>, v)}; }
  static Literal null() { return {decltype(value)(std::in_place_index<4>)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const Literal&, const Literal&) = default;
};

struct Expr;
struct MapEntry;
struct CaseBranch;
struct PropertyAccess;
struct PatternChain;
struct ListComprehensionData;
struct PatternComprehensionData;

// `{key: value, ...}`: entries in text order, duplicates kept.
struct MapLiteral {
  std::vector<MapEntry> entries;
  Span span;  // from `{` to `}`
  friend bool operator==(const MapLiteral&, const MapLiteral&) = default;
};

// The twenty expression kinds, in the order of ExprKind.
namespace expr {

struct Literal {
  zorbel::Literal literal;
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Variable {
  Identifier name;
  friend bool operator==(const Variable&, const Variable&) = default;
};
struct Parameter {
  std::string name;  // without the `$`
  friend bool operator==(const Parameter&, const Parameter&) = default;
};
struct Property {
  Box<PropertyAccess> access;
  friend bool operator==(const Property&, const Property&) = default;
};
struct Index {
  Box<Expr> expr;
  Box<Expr> index;
  friend bool operator==(const Index&, const Index&) = default;
};
struct Slice {
  Box<Expr> expr;
  std::optional<Box<Expr>> start;
  std::optional<Box<Expr>> end;
  friend bool operator==(const Slice&, const Slice&) = default;
};
struct Unary {
  Box<Expr> operand;
  UnaryOp op;
  friend bool operator==(const Unary&, const Unary&) = default;
};
struct Binary {
  Box<Expr> lhs;
  Box<Expr> rhs;
  BinaryOp op;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct In {
  Box<Expr> lhs;
  Box<Expr> rhs;  // the list
  friend bool operator==(const In&, const In&) = default;
};
// Built only by the planner.
struct Between {
  Box<Expr> expr;
  Box<Expr> low;
  Box<Expr> high;
  friend bool operator==(const Between&, const Between&) = default;
};
struct StringOp {
  Box<Expr> lhs;
  Box<Expr> rhs;
  zorbel::StringOp op;
  friend bool operator==(const StringOp&, const StringOp&) = default;
};
struct IsNull {
  Box<Expr> expr;
  bool negated;  // IS NOT NULL
  friend bool operator==(const IsNull&, const IsNull&) = default;
};
struct FunctionCall {
  std::vector<Identifier> name;  // the dot-separated parts, at least one
  Span name_span;                // from the first part to the last
  std::vector<Expr> args;
  bool distinct = false;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<CaseBranch> branches;  // at least one
  std::optional<Box<Expr>> else_expr;
  friend bool operator==(const Case&, const Case&) = default;
};
// `exists(pattern)` and a bare pattern used as a predicate.
struct Exists {
  Box<PatternChain> chain;
  friend bool operator==(const Exists&, const Exists&) = default;
};
struct List {
  std::vector<Expr> items;
  friend bool operator==(const List&, const List&) = default;
};
struct Map {
  MapLiteral map;
  friend bool operator==(const Map&, const Map&) = default;
};
struct ListComprehension {
  Box<ListComprehensionData> data;
  friend bool operator==(const ListComprehension&, const ListComprehension&) = default;
};
struct PatternComprehension {
  Box<PatternComprehensionData> data;
  friend bool operator==(const PatternComprehension&, const PatternComprehension&) = default;
};
// A bare `*`: the argument of `count(*)` and the item of `RETURN *`.
struct CountStar {
  friend bool operator==(const CountStar&, const CountStar&) = default;
};

}  // namespace expr

using ExprKind =
    std::variant<expr::Literal, expr::Variable, expr::Parameter, expr::Property, expr::Index,
                 expr::Slice, expr::Unary, expr::Binary, expr::In, expr::Between, expr::StringOp,
                 expr::IsNull, expr::FunctionCall, expr::Case, expr::Exists, expr::List, expr::Map,
                 expr::ListComprehension, expr::PatternComprehension, expr::CountStar>;

struct Expr {
  ExprKind kind;
  Span span;

  // The null literal with an empty span.
  Expr();
  Expr(ExprKind k, Span s);
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();  // releases the subtree without recursing along its depth

  // Deep copy.
  Expr clone() const { return *this; }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(kind); }
  template <typename T>
  T* as() { return std::get_if<T>(&kind); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&kind); }

  static Expr literal(Literal lit, Span span);
  static Expr variable(Identifier name);
  static Expr parameter(std::string name, Span span);
  static Expr unary(UnaryOp op, Expr operand, Span span);
  static Expr binary(BinaryOp op, Expr lhs, Expr rhs, Span span);

  friend bool operator==(const Expr& a, const Expr& b);
};

struct MapEntry {
  Identifier key;
  Expr value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct CaseBranch {
  Expr when;
  Expr then;
  Span span;  // from the start of the condition to the end of the result
  friend bool operator==(const CaseBranch&, const CaseBranch&) = default;
};

// `object.key`: the payload of a property expression and the target of the
// property forms of SET and REMOVE.
struct PropertyAccess {
  Expr object;
  Identifier key;
  Span span;  // from the start of the object to the end of the key
  friend bool operator==(const PropertyAccess&, const PropertyAccess&) = default;
};

struct ListComprehensionData {
  Identifier variable;
  Expr source;
  std::optional<Expr> filter;      // after WHERE
  std::optional<Expr> projection;  // after the vertical bar
  Span span;
  friend bool operator==(const ListComprehensionData&, const ListComprehensionData&) = default;
};

// ---- patterns ---------------------------------------------------------------

// `$name` as the property constraint of a node or relationship.
struct PropertiesParameter {
  std::string name;  // without the `$`
  Span span;
  friend bool operator==(const PropertiesParameter&, const PropertiesParameter&) = default;
};

struct PatternProperties {
  std::variant<MapLiteral, PropertiesParameter> value;

  const MapLiteral* map() const { return std::get_if<MapLiteral>(&value); }
  MapLiteral* map() { return std::get_if<MapLiteral>(&value); }
  const PropertiesParameter* parameter() const { return std::get_if<PropertiesParameter>(&value); }
  friend bool operator==(const PatternProperties&, const PatternProperties&) = default;
};

// `(variable:Label:Label {properties})`, every part optional.
struct NodePattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> labels;
  std::optional<PatternProperties> properties;
  Span span;  // from `(` to `)`

  NodePattern clone() const { return *this; }
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

struct VarLength {
  uint32_t min = 0;
  uint32_t max = 0;
  friend bool operator==(const VarLength&, const VarLength&) = default;
};

// `-[variable:TYPE|TYPE *min..max {properties}]->` and its variants.
struct RelationshipPattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> types;
  std::optional<PatternProperties> properties;
  std::optional<VarLength> var_length;
  RelDirection direction = RelDirection::Outgoing;
  Span span;
  friend bool operator==(const RelationshipPattern&, const RelationshipPattern&) = default;
};

// A relationship and the node it leads to.
struct PatternStep {
  RelationshipPattern relationship;
  NodePattern node;
  friend bool operator==(const PatternStep&, const PatternStep&) = default;
};

struct PatternChain {
  NodePattern start;
  std::vector<PatternStep> steps;
  Span span;  // from the start node's `(` to the last node's `)`
  friend bool operator==(const PatternChain&, const PatternChain&) = default;
};

// One comma-separated part of a MATCH, CREATE or MERGE pattern.
struct Pattern {
  PatternChain chain;
  std::optional<Identifier> path_variable;  // `p = ...`
  ShortestKind shortest = ShortestKind::None;
  Span span;  // the whole part, `p =` and the shortest-path wrapper included

  static std::vector<PatternStep> clone_steps(const std::vector<PatternStep>& steps) {
    return steps;
  }
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct PatternComprehensionData {
  PatternChain chain;
  std::optional<Identifier> path_variable;  // never set by the grammar
  std::optional<Expr> filter;
  Expr projection;
  Span span;
  friend bool operator==(const PatternComprehensionData&, const PatternComprehensionData&) = default;
};

// ---- clauses ----------------------------------------------------------------

// One RETURN or WITH item; `RETURN *` is an item whose expression is CountStar.
struct ProjectionItem {
  Expr expr;
  std::optional<Identifier> alias;  // the name after AS
  Span span;
  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

// One ORDER BY item.
struct SortItem {
  Expr expr;
  bool descending = false;
  Span span;
  friend bool operator==(const SortItem&, const SortItem&) = default;
};

struct SetItem {
  struct Property {  // v.key = expr
    PropertyAccess target;  // its object is a Variable
    Expr value;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct ReplaceProperties {  // v = expr
    Identifier variable;
    Expr value;
    friend bool operator==(const ReplaceProperties&, const ReplaceProperties&) = default;
  };
  struct MergeProperties {  // v += expr
    Identifier variable;
    Expr value;
    friend bool operator==(const MergeProperties&, const MergeProperties&) = default;
  };
  struct Labels {  // v:Label:Label
    Identifier variable;
    std::vector<Identifier> labels;  // at least one
    friend bool operator==(const Labels&, const Labels&) = default;
  };

  std::variant<Property, ReplaceProperties, MergeProperties, Labels> kind;
  Span span;  // from the variable to the end of the item
  friend bool operator==(const SetItem&, const SetItem&) = default;
};

struct RemoveItem {
  struct Property {  // v.key
    PropertyAccess target;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct Labels {  // v:Label:Label
    Identifier variable;
    std::vector<Identifier> labels;
    friend bool operator==(const Labels&, const Labels&) = default;
  };

  std::variant<Property, Labels> kind;
  Span span;
  friend bool operator==(const RemoveItem&, const RemoveItem&) = default;
};

// ON MATCH SET ... or ON CREATE SET ... of a MERGE.
struct MergeAction {
  bool on_create = false;
  std::vector<SetItem> items;
  Span span;  // from MATCH or CREATE after ON to the end of the last item
  friend bool operator==(const MergeAction&, const MergeAction&) = default;
};

// The ten clause kinds, in the order of Clause::kind.
namespace clause {

struct Match {
  std::vector<Pattern> patterns;
  std::optional<Expr> where;
  bool optional = false;  // OPTIONAL MATCH
  friend bool operator==(const Match&, const Match&) = default;
};
struct Return {
  std::vector<ProjectionItem> items;
  bool distinct = false;
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  friend bool operator==(const Return&, const Return&) = default;
};
struct With {
  std::vector<ProjectionItem> items;
  bool distinct = false;
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  std::optional<Expr> where;  // the WHERE after the projection
  friend bool operator==(const With&, const With&) = default;
};
// A free-standing WHERE; the grammar never builds it.
struct Where {
  Expr predicate;
  friend bool operator==(const Where&, const Where&) = default;
};
struct Unwind {
  Expr expr;  // the list
  Identifier alias;
  friend bool operator==(const Unwind&, const Unwind&) = default;
};
struct Create {
  std::vector<Pattern> patterns;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Merge {
  Pattern pattern;
  std::vector<MergeAction> actions;
  friend bool operator==(const Merge&, const Merge&) = default;
};
struct Set {
  std::vector<SetItem> items;
  friend bool operator==(const Set&, const Set&) = default;
};
struct Remove {
  std::vector<RemoveItem> items;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct Delete {
  std::vector<Expr> exprs;
  bool detach = false;  // DETACH DELETE
  friend bool operator==(const Delete&, const Delete&) = default;
};

}  // namespace clause

struct Clause {
  using Match = clause::Match;
  using Return = clause::Return;
  using With = clause::With;
  using Where = clause::Where;
  using Unwind = clause::Unwind;
  using Create = clause::Create;
  using Merge = clause::Merge;
  using Set = clause::Set;
  using Remove = clause::Remove;
  using Delete = clause::Delete;

  std::variant<Match, Return, With, Where, Unwind, Create, Merge, Set, Remove, Delete> kind;
  Span span;

  template <typename T>
  T* as() { return std::get_if<T>(&kind); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&kind); }
  friend bool operator==(const Clause&, const Clause&) = default;
};

// One query part: its clauses in text order (never empty from the grammar).
struct SingleQuery {
  std::vector<Clause> clauses;
  Span span;  // from the start of the first clause to the end of the last
  friend bool operator==(const SingleQuery&, const SingleQuery&) = default;
};

struct UnionPart {
  bool all = false;  // UNION ALL
  SingleQuery query;
  Span span;  // from the UNION keyword to the end of the part
  friend bool operator==(const UnionPart&, const UnionPart&) = default;
};

struct Query {
  SingleQuery first;
  std::vector<UnionPart> unions;
  Span span;  // from EXPLAIN or the first part to the end of the last part
  bool explain = false;
  bool verbose = false;
  bool raw = false;
  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace zorbel
