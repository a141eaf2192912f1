/*
 * Gives the operators their query text, and builds, copies, compares and destroys expression
 * trees. The static builders move their operands into boxes owned by the new node. Destruction
 * swaps call-stack depth for a heap list: `~Expr` has `ChildTaker` move the direct children into a
 * vector, then pops each one and strips it in turn. Move assignment hands the old value to a
 * local, so replaced subtrees are released the same way.
 */
#include "query/parser/ast.h"

#include <utility>

namespace zorbel {

// The views point at string literals, so they stay valid for the whole run. The text carries no
// surrounding spaces.
std::string_view binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "^";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
    case BinaryOp::Xor: return "XOR";
    case BinaryOp::Eq: return "=";
    case BinaryOp::Neq: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Le: return "<=";
    case BinaryOp::Ge: return ">=";
    case BinaryOp::RegexMatch: return "=~";
  }
  // Reached only by a value outside the enumerators, such as one cast from 16.
  return "?";
}

std::string_view string_op_text(StringOp op) {
  switch (op) {
    case StringOp::StartsWith: return "STARTS WITH";
    case StringOp::EndsWith: return "ENDS WITH";
    case StringOp::Contains: return "CONTAINS";
  }
  return "?";
}

namespace {

// Moves every expression directly below `e` (through boxes, lists, maps,
// patterns and comprehension records) into `out`, leaving `e` without
// expression children. Tolerates moved-from parts.
class ChildTaker {
 public:
  explicit ChildTaker(std::vector<Expr>& out) : out_(out) {}

  void take(Expr& e) { std::visit([this](auto& k) { this->from(k); }, e.kind); }

 private:
  void box(Box<Expr>& b) {
    // The box keeps its emptied `Expr`, which is freed with the parent and finds nothing left
    // below it.
    if (b) out_.push_back(std::move(*b));
  }
  void opt(std::optional<Box<Expr>>& b) {
    // A moved-from optional stays engaged, so `box` still has to test the box inside it.
    if (b) box(*b);
  }
  void opt(std::optional<Expr>& e) {
    if (e) out_.push_back(std::move(*e));
  }
  void list(std::vector<Expr>& v) {
    for (Expr& e : v) out_.push_back(std::move(e));
    v.clear();
  }
  void map(MapLiteral& m) {
    for (MapEntry& entry : m.entries) out_.push_back(std::move(entry.value));
    m.entries.clear();
  }
  void props(std::optional<PatternProperties>& p) {
    if (p) {
      // A `$name` constraint holds no expression, so `map()` returns null and nothing is taken.
      if (MapLiteral* m = p->map()) map(*m);
    }
  }
  void chain(PatternChain& c) {
    props(c.start.properties);
    for (PatternStep& step : c.steps) {
      props(step.relationship.properties);
      props(step.node.properties);
    }
  }

  void from(expr::Literal&) {}
  void from(expr::Variable&) {}
  void from(expr::Parameter&) {}
  void from(expr::CountStar&) {}
  void from(expr::Property& k) {
    // The object sits inside the access record rather than in a box of its own; `a.b.c` gives up
    // `a.b`, which later gives up `a`.
    if (k.access) out_.push_back(std::move(k.access->object));
  }
  void from(expr::Index& k) { box(k.expr), box(k.index); }
  void from(expr::Slice& k) { box(k.expr), opt(k.start), opt(k.end); }
  void from(expr::Unary& k) { box(k.operand); }
  void from(expr::Binary& k) { box(k.lhs), box(k.rhs); }
  void from(expr::In& k) { box(k.lhs), box(k.rhs); }
  void from(expr::Between& k) { box(k.expr), box(k.low), box(k.high); }
  void from(expr::StringOp& k) { box(k.lhs), box(k.rhs); }
  void from(expr::IsNull& k) { box(k.expr); }
  void from(expr::FunctionCall& k) { list(k.args); }
  void from(expr::Case& k) {
    opt(k.operand);
    for (CaseBranch& b : k.branches) {
      out_.push_back(std::move(b.when));
      out_.push_back(std::move(b.then));
    }
    k.branches.clear();
    opt(k.else_expr);
  }
  void from(expr::Exists& k) {
    // Only property values in the pattern are expressions: `(a {k: x + 1})` gives up `x + 1`.
    if (k.chain) chain(*k.chain);
  }
  void from(expr::List& k) { list(k.items); }
  void from(expr::Map& k) { map(k.map); }
  void from(expr::ListComprehension& k) {
    if (!k.data) return;
    out_.push_back(std::move(k.data->source));
    opt(k.data->filter);
    opt(k.data->projection);
  }
  void from(expr::PatternComprehension& k) {
    if (!k.data) return;
    chain(k.data->chain);
    opt(k.data->filter);
    out_.push_back(std::move(k.data->projection));
  }

  std::vector<Expr>& out_;
};

// True for the kinds that can own further expressions. A leaf's destruction
// is shallow, so it needs no work list.
bool may_own_exprs(const Expr& e) {
  // The numbers are positions in `ExprKind` and must follow any reordering there. An owning kind
  // listed here by mistake would bring back recursive destruction.
  switch (e.kind.index()) {
    case 0:   // Literal
    case 1:   // Variable
    case 2:   // Parameter
    case 19:  // CountStar
      return false;
    default:
      return true;
  }
}

}  // namespace

Expr::Expr() : kind(expr::Literal{Literal::null()}), span{} {}
Expr::Expr(ExprKind k, Span s) : kind(std::move(k)), span(s) {}
Expr::Expr(const Expr& other) = default;
Expr::Expr(Expr&& other) noexcept = default;
Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    // Copying first leaves this node unchanged if the copy throws, and allows `other` to lie
    // inside this node's own subtree.
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // Release the old subtree through the work list before taking the new one.
    Expr old(std::move(*this));
    // `old` lives to the end of the block, so an `other` that was an item of this node's own list
    // still exists here.
    kind = std::move(other.kind);
    span = other.span;
  }
  return *this;
}

Expr::~Expr() {
  if (!may_own_exprs(*this)) return;
  std::vector<Expr> pending;
  ChildTaker taker(pending);
  taker.take(*this);
  // For `a + b * c`, the list first holds `a` and `b * c`; popping the latter adds `b` and `c`.
  // Depth thus costs list entries, not stack frames.
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    if (may_own_exprs(e)) taker.take(e);
    // `e` now owns no expressions and is released without recursion.
  }
}

// Spans are compared first, so nodes at different positions are unequal without descending into
// them.
bool operator==(const Expr& a, const Expr& b) { return a.span == b.span && a.kind == b.kind; }

Expr Expr::literal(Literal lit, Span span) { return Expr(expr::Literal{std::move(lit)}, span); }

Expr Expr::variable(Identifier name) {
  // Copied before the call because the order in which its arguments are evaluated, one of which
  // moves `name`, is unspecified.
  Span s = name.span;
  return Expr(expr::Variable{std::move(name)}, s);
}

Expr Expr::parameter(std::string name, Span span) {
  return Expr(expr::Parameter{std::move(name)}, span);
}

Expr Expr::unary(UnaryOp op, Expr operand, Span span) {
  return Expr(expr::Unary{Box<Expr>(std::move(operand)), op}, span);
}

// Operands come by value: pass them with `std::move`, since an lvalue argument deep-copies its
// whole subtree.
Expr Expr::binary(BinaryOp op, Expr lhs, Expr rhs, Span span) {
  return Expr(expr::Binary{Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs)), op}, span);
}

}  // namespace zorbel
