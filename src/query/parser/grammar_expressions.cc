// The rules for expressions, by precedence climbing, and for the patterns
// and map literals that expressions hold. Every rule on the recursive path
// is here, so that each one is compiled knowing the others.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/parser/comparison.h"
#include "query/parser/grammar_rules.h"

namespace zorbel::grammar {

namespace {

// Binding powers of the infix and postfix operators. NOT reads its operand at
// kNotOperand: comparisons (7) bind inside it, AND (5), XOR and OR do not.
constexpr uint8_t kNotOperand = 6;
// Above `*` (11), so `-a * b` is `(-a) * b`. `^` ignores the minimum, so `-a ^ b` is `-(a ^ b)`.
constexpr uint8_t kNegOperand = 13;
// `^` is taken whatever the minimum power.
constexpr uint8_t kAlways = std::numeric_limits<uint8_t>::max();

// `left` is compared with the caller's minimum power; `right` becomes the minimum for the right
// operand. With right one above left an operator groups to the left: in `a - b - c`, b is read at
// 10, the second minus has 9 and is left to the outer loop, giving `(a - b) - c`.
struct Infix {
  uint8_t left;
  uint8_t right;
};

// Tokens without an entry, such as `)`, `,`, WHERE or `|`, give nullopt, which ends the loop in
// expr() and leaves them to the enclosing rule.
std::optional<Infix> infix_power(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return Infix{1, 2};
    case TokenKind::Xor: return Infix{3, 4};
    case TokenKind::And: return Infix{5, 6};
    case TokenKind::Eq:
    case TokenKind::Neq:
    case TokenKind::Lt:
    case TokenKind::Gt:
    case TokenKind::Le:
    case TokenKind::Ge:
    case TokenKind::RegexMatch:
    case TokenKind::In:
    case TokenKind::Is:
    case TokenKind::Starts:
    case TokenKind::Ends:
    case TokenKind::Contains:
      return Infix{7, 8};
    case TokenKind::Plus:
    case TokenKind::Minus:
      return Infix{9, 10};
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
      return Infix{11, 12};
    case TokenKind::Caret:
      // Groups to the right, because the inner read takes any further `^`: `a ^ b ^ c` is `a ^ (b
      // ^ c)`. Reading the operand at 13 keeps `*` out, so `a ^ b * c` is `(a ^ b) * c`.
      return Infix{kAlways, 13};
    default:
      return std::nullopt;
  }
}

BinaryOp binary_op(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return BinaryOp::Or;
    case TokenKind::Xor: return BinaryOp::Xor;
    case TokenKind::And: return BinaryOp::And;
    case TokenKind::Eq: return BinaryOp::Eq;
    case TokenKind::Neq: return BinaryOp::Neq;
    case TokenKind::Lt: return BinaryOp::Lt;
    case TokenKind::Gt: return BinaryOp::Gt;
    case TokenKind::Le: return BinaryOp::Le;
    case TokenKind::Ge: return BinaryOp::Ge;
    case TokenKind::RegexMatch: return BinaryOp::RegexMatch;
    case TokenKind::Plus: return BinaryOp::Add;
    case TokenKind::Minus: return BinaryOp::Sub;
    case TokenKind::Star: return BinaryOp::Mul;
    case TokenKind::Slash: return BinaryOp::Div;
    case TokenKind::Percent: return BinaryOp::Mod;
    // Stands for `^`. infix() handles IS, IN, STARTS, ENDS and CONTAINS before calling this, so
    // Caret is the one remaining kind. An operator added to infix_power() needs a case here or in
    // infix(), or it would turn into Pow.
    default: return BinaryOp::Pow;
  }
}

}  // namespace

// Precedence climbing: an atom, then every infix or postfix operator whose
// left power is at least `min_power`.
bool Grammar::expr(uint8_t min_power, Expr& out, Height& h) {
  // depth_ counts the expr() calls now open. This bounds recursion that the tree height does not
  // show, such as nested parentheses, which build no node.
  if (depth_ >= kMaxNestingDepth) return fail_too_deep(p_.peek_span());
  ++depth_;
  // Lowers the count on every return below. It is set up after the increment, so the refusal above
  // leaves the count unchanged.
  struct Leave {
    std::size_t& d;
    ~Leave() { --d; }
  } leave{depth_};

  if (!atom(out, h)) return false;
  // One chain per call, so parentheses separate comparisons: in `(a < b) < c` the inner comparison
  // belongs to another call, and the outer one compares its result with c.
  Chain chain;
  while (true) {
    const TokenKind k = p_.peek_kind();
    const std::optional<Infix> power = infix_power(k);
    // An operator that binds too weakly stays unread for an outer call. In `a * b + c`, b is read
    // at 12, `+` has 9, and the outer loop folds it around the product.
    if (!power || (power->left != kAlways && power->left < min_power)) return true;
    if (!infix(out, h, k, power->right, chain)) return false;
  }
}

// Folds the operator at the cursor and its right operand into `lhs`.
bool Grammar::infix(Expr& lhs, Height& h, TokenKind k, uint8_t right_power, Chain& chain) {
  const Span op = p_.peek_span();
  p_.skip();
  // The new node will be at least one level above `lhs`, so input that is already too high fails
  // before its right operand is read.
  if (!check_height(h + 1, op)) return false;
  // Saved before `lhs` is moved into the new node.
  const std::size_t start = lhs.span.start;
  Expr rhs;
  Height rh = 0;
  switch (k) {
    case TokenKind::Is: {
      const bool negated = p_.accept(TokenKind::Not).has_value();
      Span null;
      if (!expect(TokenKind::Null, &null)) return false;
      lhs = Expr(expr::IsNull{Box<Expr>(std::move(lhs)), negated}, Span{start, null.end});
      // Needs no further check, as h + 1 was tested before the switch.
      h += 1;
      // The result is no longer a comparison to chain from: in `a < b IS NULL < c`, the last `<`
      // compares the whole IS NULL test with c.
      chain.active = false;
      return true;
    }
    case TokenKind::In: {
      if (!expr(right_power, rhs, rh)) return false;
      const Span span = Span::cover(lhs.span, rhs.span);
      lhs = Expr(expr::In{Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))}, span);
      chain.active = false;
      break;
    }
    case TokenKind::Starts:
    case TokenKind::Ends:
    case TokenKind::Contains: {
      // STARTS and ENDS need WITH as a second word; CONTAINS stands alone.
      if (k != TokenKind::Contains && !expect(TokenKind::With)) return false;
      const StringOp sop = k == TokenKind::Starts ? StringOp::StartsWith
                           : k == TokenKind::Ends ? StringOp::EndsWith
                                                  : StringOp::Contains;
      if (!expr(right_power, rhs, rh)) return false;
      const Span span = Span::cover(lhs.span, rhs.span);
      lhs = Expr(expr::StringOp{Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs)), sop}, span);
      chain.active = false;
      break;
    }
    default: {
      const BinaryOp bop = binary_op(k);
      if (!expr(right_power, rhs, rh)) return false;
      // Kept apart because `rh` may be overwritten below with the height of a whole comparison,
      // while the next link of the chain needs the height of the bare operand.
      const Height rhs_height = rh;
      const Span span = Span::cover(lhs.span, rhs.span);
      if (chain.active && is_comparison(bop)) {
        // a < b <= c: (a < b) AND (b <= c), with b copied.
        rh = 1 + std::max(chain.last_rhs, rh);
        // The added comparison can be higher than its operands allow, so it is checked before the
        // middle operand is copied.
        if (!check_height(rh, op)) return false;
        // Must be a copy taken before `lhs` is moved: the operand stays in the earlier comparison
        // and also becomes the left side of the new one.
        Expr middle = last_comparison_rhs(lhs);
        const Span cmp_span = Span::cover(middle.span, rhs.span);
        Expr cmp = Expr::binary(bop, std::move(middle), std::move(rhs), cmp_span);
        lhs = Expr::binary(BinaryOp::And, std::move(lhs), std::move(cmp), span);
      } else {
        lhs = Expr::binary(bop, std::move(lhs), std::move(rhs), span);
        // A first comparison opens a chain, and another operator closes it. In `a < b AND c < d`
        // the AND ends this chain, while `c < d` was read by an inner call with its own.
        chain.active = is_comparison(bop);
      }
      if (chain.active) chain.last_rhs = rhs_height;
    }
  }
  // For `a < b < c` with plain names, the first step gives 1 + max(1, 1) = 2. In the second, the
  // new comparison has height 2, so the AND above both has 1 + max(2, 2) = 3.
  h = 1 + std::max(h, rh);
  return check_height(h, op);
}

// The right operand of the last comparison of a chain built by infix(): the
// chain is a comparison, or an AND whose right side is one.
const Expr& Grammar::last_comparison_rhs(const Expr& chain) {
  // The casts are not checked. Callers must hold chain.active, which guarantees this shape. The
  // result points into `chain`, so it has to be copied before that tree is moved.
  const auto* b = chain.as<expr::Binary>();
  if (b->op == BinaryOp::And) b = b->rhs->as<expr::Binary>();
  return *b->rhs;
}

bool Grammar::atom(Expr& out, Height& h) {
  // The height of a single token. Rules that build a larger node overwrite it, and resetting it
  // here lets callers reuse one height variable for several reads.
  h = 1;
  const TokenKind k = p_.peek_kind();
  // No postfix operators after a prefix operator: the operand took them.
  if (k == TokenKind::Not || k == TokenKind::Minus) return prefix(out, h);
  return primary(out, h) && postfix(out, h);
}

bool Grammar::prefix(Expr& out, Height& h) {
  const Span op = p_.peek_span();
  const bool is_not = p_.at(TokenKind::Not);
  p_.skip();
  Expr operand;
  Height oh = 0;
  // The operand is a full expr() call, so a run such as `NOT NOT a` counts against the nesting
  // limit.
  if (!expr(is_not ? kNotOperand : kNegOperand, operand, oh)) return false;
  h = oh + 1;
  if (!check_height(h, op)) return false;
  const Span span{op.start, operand.span.end};
  out = Expr::unary(is_not ? UnaryOp::Not : UnaryOp::Neg, std::move(operand), span);
  return true;
}

bool Grammar::primary(Expr& out, Height& h) {
  const TokenKind k = p_.peek_kind();
  switch (k) {
    case TokenKind::Integer:
    case TokenKind::Float:
    case TokenKind::String:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
    case TokenKind::Parameter:
    // `*` reaches this rule where an operand is expected, as in `count(*)`; after an operand,
    // expr() takes it as multiplication.
    case TokenKind::Star:
      simple_atom(out);
      return true;
    case TokenKind::Identifier:
    case TokenKind::QuotedIdentifier:
      return name_atom(out, h);
    case TokenKind::Case:
      return case_expr(out, h);
    case TokenKind::LParen:
      return paren_atom(out, h);
    case TokenKind::LBracket:
      return bracket_atom(out, h);
    case TokenKind::LBrace:
      return map_atom(out, h);
    default:
      return fail_expected_expression();
  }
}

// A literal, parameter or `*`: one token.
void Grammar::simple_atom(Expr& out) {
  const Span span = p_.peek_span();
  const Token& t = *p_.peek();
  switch (t.kind) {
    case TokenKind::Integer: out = Expr::literal(Literal::integer(t.integer()), span); break;
    case TokenKind::Float: out = Expr::literal(Literal::floating(t.floating()), span); break;
    // take_text() already moves past the token, so this case and Parameter return instead of
    // reaching the skip() at the end, which would drop the next token.
    case TokenKind::String: out = Expr::literal(Literal::string(p_.take_text()), span); return;
    case TokenKind::True: out = Expr::literal(Literal::boolean(true), span); break;
    case TokenKind::False: out = Expr::literal(Literal::boolean(false), span); break;
    case TokenKind::Null: out = Expr::literal(Literal::null(), span); break;
    case TokenKind::Parameter: out = Expr::parameter(p_.take_text(), span); return;
    default: out = Expr(expr::CountStar{}, span); break;
  }
  p_.skip();
}

bool Grammar::map_atom(Expr& out, Height& h) {
  auto& m = out.kind.emplace<expr::Map>();
  Height mh = 0;
  if (!map_literal(m.map, mh)) return false;
  out.span = m.map.span;
  // An empty map has height 1; `{a: 1}` has height 2.
  h = mh + 1;
  return check_height(h, out.span);
}

// A variable, a property chain `a.b.c`, a function call `a.b.f(...)` or
// `exists(pattern)`.
bool Grammar::name_atom(Expr& out, Height& h) {
  Identifier first;
  if (!identifier(first)) return false;
  // The word counts as the pattern test only when `(` follows directly; otherwise `exists` is an
  // ordinary name. Case is ignored.
  if (p_.at(TokenKind::LParen) && iequals(first.name, "exists")) return exists_call(out, first.span, h);
  if (p_.at(TokenKind::Dot) || p_.at(TokenKind::LParen)) return dotted_name(out, std::move(first), h);
  out = Expr::variable(std::move(first));
  return true;
}

// `exists(` pattern `)`, from the word exists at `word`.
bool Grammar::exists_call(Expr& out, Span word, Height& h) {
  p_.skip();  // (
  // A Box needs a value, so it starts with an empty chain that path() fills in place. The pattern
  // brings its own parentheses, as in `exists((a)-->(b))`, because path() expects a `(` after the
  // one skipped above.
  auto& e = out.kind.emplace<expr::Exists>(expr::Exists{Box<PatternChain>(PatternChain{})});
  Height ch = 0;
  Span close;
  if (!path(*e.chain, ch) || !expect(TokenKind::RParen, &close)) return false;
  out.span = {word.start, close.end};
  h = ch + 1;
  return check_height(h, word);
}

// `a.b.c` or `a.b.f(args)`.
bool Grammar::dotted_name(Expr& out, Identifier first, Height& h) {
  std::vector<Identifier> parts;
  parts.push_back(std::move(first));
  // The names are collected first, since `a.b.c` and `a.b.f(x)` differ only in the token after the
  // last name.
  while (p_.accept(TokenKind::Dot)) {
    if (!identifier(parts.emplace_back())) return false;
  }
  if (p_.at(TokenKind::LParen)) return function_call(out, std::move(parts), h);
  out = Expr::variable(std::move(parts.front()));
  h = 1;
  // Nests to the left: `a.b.c` becomes the property c of `a.b`, with height 3. The check comes
  // before each new level is built.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!check_height(h + 1, parts[i].span)) return false;
    out = property(std::move(out), std::move(parts[i]));
    h += 1;
  }
  return true;
}

bool Grammar::function_call(Expr& out, std::vector<Identifier> parts, Height& h) {
  const Span open = p_.peek_span();
  p_.skip();
  auto& call = out.kind.emplace<expr::FunctionCall>();
  // Taken before the names are moved into the call.
  call.name_span = {parts.front().span.start, parts.back().span.end};
  call.name = std::move(parts);
  call.distinct = p_.accept(TokenKind::Distinct).has_value();
  Height ah = 0;
  // A call without arguments skips the loop, so its height is 1.
  if (!p_.at(TokenKind::RParen)) {
    do {
      Height one = 0;
      if (!expr(0, call.args.emplace_back(), one)) return false;
      ah = std::max(ah, one);
    } while (p_.accept(TokenKind::Comma));
  }
  Span close;
  if (!expect(TokenKind::RParen, &close)) return set_hint("while parsing function call arguments");
  out.span = {call.name_span.start, close.end};
  h = ah + 1;
  return check_height(h, open);
}

// The arguments are taken by value, so a caller can move an expression in and assign the result
// back to the same variable. The span is computed before both are moved on.
Expr Grammar::property(Expr object, Identifier key) {
  const Span span{object.span.start, key.span.end};
  return Expr(expr::Property{Box<PropertyAccess>(PropertyAccess{std::move(object), std::move(key), span})},
              span);
}

bool Grammar::case_expr(Expr& out, Height& h) {
  const Span kw = p_.peek_span();
  p_.skip();
  auto& c = out.kind.emplace<expr::Case>();
  Height inner = 0, one = 0;
  // Anything but WHEN after CASE is the value to compare, as in `CASE x WHEN 1 THEN ...`. The
  // operand's Box is created with an empty Expr and then filled in place.
  if (!p_.at(TokenKind::When)) {
    c.operand.emplace(Expr());
    if (!expr(0, **c.operand, one)) return false;
    inner = one;
  }
  while (p_.accept(TokenKind::When)) {
    CaseBranch& b = c.branches.emplace_back();
    if (!expr(0, b.when, one)) return false;
    inner = std::max(inner, one);
    if (!expect(TokenKind::Then) || !expr(0, b.then, one)) return false;
    inner = std::max(inner, one);
    // Runs from the condition to the result; the word WHEN lies outside.
    b.span = {b.when.span.start, b.then.span.end};
  }
  if (c.branches.empty()) {
    // Reported at the word CASE, since there is no branch to point at.
    return fail(ParseErrorKind::UnexpectedToken, "CASE must have at least one WHEN branch", kw);
  }
  if (p_.accept(TokenKind::Else)) {
    c.else_expr.emplace(Expr());
    if (!expr(0, **c.else_expr, one)) return false;
    inner = std::max(inner, one);
  }
  Span end;
  // EndKw is the word END; TokenKind::End marks the end of the input.
  if (!expect(TokenKind::EndKw, &end)) return set_hint("while parsing CASE expression");
  out.span = {kw.start, end.end};
  h = inner + 1;
  return check_height(h, kw);
}

// After `(`: a pattern predicate when the next tokens can only start a
// pattern, else a parenthesised expression (which leaves no node).
bool Grammar::paren_starts_pattern() const {
  // Looks ahead without consuming anything. The accepted openings are `(:`, `(n:`, `(n {`, `(n)`
  // before a dash or `<-`, and `()` before one. A plain `(n)` is an expression.
  const TokenKind t1 = p_.peek_kind(1), t2 = p_.peek_kind(2), t3 = p_.peek_kind(3);
  auto is_dash = [](TokenKind k) { return k == TokenKind::Minus || k == TokenKind::LeftArrow; };
  if (t1 == TokenKind::Colon) return true;
  if (is_identifier(t1) && (t2 == TokenKind::Colon || t2 == TokenKind::LBrace)) return true;
  if (is_identifier(t1) && t2 == TokenKind::RParen && is_dash(t3)) return true;
  return t1 == TokenKind::RParen && is_dash(t2);
}

bool Grammar::paren_atom(Expr& out, Height& h) {
  if (paren_starts_pattern()) return pattern_predicate(out, h);
  p_.skip();
  // Starting at power 0 lets any operator stand inside. The height and span are those of the inner
  // expression, so the parentheses are not part of the span.
  return expr(0, out, h) && expect(TokenKind::RParen);
}

// Builds the same Exists node as exists_call(). The opening parenthesis is not skipped, because it
// belongs to the first node pattern.
bool Grammar::pattern_predicate(Expr& out, Height& h) {
  auto& e = out.kind.emplace<expr::Exists>(expr::Exists{Box<PatternChain>(PatternChain{})});
  Height ch = 0;
  if (!path(*e.chain, ch)) return false;
  out.span = e.chain->span;
  h = ch + 1;
  return check_height(h, out.span);
}

bool Grammar::bracket_atom(Expr& out, Height& h) {
  const Span open = p_.peek_span();
  p_.skip();
  Height inner = 0, one = 0;
  Span close;
  // The tokens after `[` decide: `(` starts a pattern comprehension, a name followed by IN starts
  // a list comprehension, and the rest is a list literal. Thus `[x IN xs]` is a comprehension, not
  // a list holding one IN test.
  if (p_.at(TokenKind::LParen)) {
    auto& e = out.kind.emplace<expr::PatternComprehension>(
        expr::PatternComprehension{Box<PatternComprehensionData>(PatternComprehensionData{})});
    PatternComprehensionData& pc = *e.data;
    if (!path(pc.chain, inner)) return false;
    if (p_.accept(TokenKind::Where)) {
      if (!expr(0, pc.filter.emplace(), one)) return false;
      inner = std::max(inner, one);
    }
    // The `|` and its projection are required here, while the list comprehension below can omit
    // them.
    if (!expect(TokenKind::Pipe) || !expr(0, pc.projection, one)) return false;
    inner = std::max(inner, one);
    if (!expect(TokenKind::RBracket, &close)) return false;
    pc.span = {open.start, close.end};
  } else if (is_identifier(p_.peek_kind()) && p_.peek_kind(1) == TokenKind::In) {
    auto& e = out.kind.emplace<expr::ListComprehension>(
        expr::ListComprehension{Box<ListComprehensionData>(ListComprehensionData{})});
    ListComprehensionData& lc = *e.data;
    if (!identifier(lc.variable) || !expect(TokenKind::In) || !expr(0, lc.source, inner)) return false;
    if (p_.accept(TokenKind::Where)) {
      if (!expr(0, lc.filter.emplace(), one)) return false;
      inner = std::max(inner, one);
    }
    if (p_.accept(TokenKind::Pipe)) {
      if (!expr(0, lc.projection.emplace(), one)) return false;
      inner = std::max(inner, one);
    }
    if (!expect(TokenKind::RBracket, &close)) return false;
    lc.span = {open.start, close.end};
  } else {
    auto& list = out.kind.emplace<expr::List>();
    if (!p_.at(TokenKind::RBracket)) {
      do {
        if (!expr(0, list.items.emplace_back(), one)) return false;
        inner = std::max(inner, one);
      } while (p_.accept(TokenKind::Comma));
    }
    if (!expect(TokenKind::RBracket, &close)) return set_hint("while parsing list literal");
  }
  out.span = {open.start, close.end};
  // `inner` is the highest part read: `[]` gives 1, and `[1, a.b]` gives 1 + max(1, 2) = 3.
  h = inner + 1;
  return check_height(h, open);
}

// Property access, index and slice after an atom.
bool Grammar::postfix(Expr& e, Height& h) {
  // Each suffix wraps what was read before it, so `f(x).y[0]` is an index into the property y of
  // the call.
  while (true) {
    if (p_.at(TokenKind::Dot)) {
      if (!property_suffix(e, h)) return false;
    } else if (p_.at(TokenKind::LBracket)) {
      if (!index_suffix(e, h)) return false;
    } else {
      return true;
    }
  }
}

bool Grammar::property_suffix(Expr& e, Height& h) {
  const Span dot = p_.peek_span();
  p_.skip();
  Identifier key;
  if (!identifier(key) || !check_height(h + 1, dot)) return false;
  e = property(std::move(e), std::move(key));
  h += 1;
  return true;
}

bool Grammar::index_suffix(Expr& e, Height& h) {
  const Span open = p_.peek_span();
  p_.skip();
  if (!check_height(h + 1, open)) return false;
  Height sh = 0, eh = 0;
  std::optional<Expr> start;
  // A missing start is allowed before `..` and nowhere else, so `xs[]` fails as a missing
  // expression.
  if (!p_.at(TokenKind::DotDot) && !expr(0, start.emplace(), sh)) return false;
  Span close;
  // Saved because `e` is moved into the new node in both branches.
  const std::size_t begin = e.span.start;
  if (p_.accept(TokenKind::DotDot)) {
    std::optional<Expr> end;
    // Either end of a slice may be missing: `xs[1..]`, `xs[..2]` and `xs[..]` are all accepted.
    if (!p_.at(TokenKind::RBracket) && !expr(0, end.emplace(), eh)) return false;
    if (!expect(TokenKind::RBracket, &close)) return false;
    expr::Slice s{Box<Expr>(std::move(e)), std::nullopt, std::nullopt};
    if (start) s.start = Box<Expr>(std::move(*start));
    if (end) s.end = Box<Expr>(std::move(*end));
    e = Expr(std::move(s), Span{begin, close.end});
  } else {
    if (!expect(TokenKind::RBracket, &close)) return false;
    // `start` holds a value here. It is left out only when the cursor is on `..`, and that takes
    // the slice branch.
    e = Expr(expr::Index{Box<Expr>(std::move(e)), Box<Expr>(std::move(*start))}, Span{begin, close.end});
  }
  // `xs[i + 1]` has 1 + max(1, 2, 0) = 3.
  h = 1 + std::max({h, sh, eh});
  return check_height(h, open);
}

// ---- patterns inside expressions -------------------------------------------

bool Grammar::path(PatternChain& chain, Height& h) {
  // `h` is raised but not reset along the path, so it ends as the greatest height among the
  // property maps of all nodes and relationships. Callers start it at 0, and it stays 0 without
  // property values.
  if (!node_pattern(chain.start, h)) return false;
  chain.span = chain.start.span;
  while (p_.at(TokenKind::Minus) || p_.at(TokenKind::LeftArrow)) {
    PatternStep& step = chain.steps.emplace_back();
    // Each relationship must be followed by a node, so a finished step holds both.
    if (!relationship_pattern(step.relationship, h) || !node_pattern(step.node, h)) return false;
    chain.span.end = step.node.span.end;
  }
  return true;
}

// A variable is read when the token could name one; keywords are read too
// so that they fail as reserved words.
bool Grammar::at_name_or_keyword() const {
  TokenKind k = p_.peek_kind();
  return is_identifier(k) || is_keyword(k);
}

bool Grammar::node_pattern(NodePattern& node, Height& h) {
  if (!expect(TokenKind::LParen, &node.span)) return false;
  if (at_name_or_keyword() && !identifier(node.variable.emplace())) return false;
  // Labels and properties are both optional, so `()` is a valid node.
  if (!label_list(node.labels) || !pattern_properties(node.properties, h)) return false;
  Span close;
  if (!expect(TokenKind::RParen, &close)) return set_hint("while parsing node pattern");
  node.span.end = close.end;
  return true;
}

bool Grammar::relationship_pattern(RelationshipPattern& rel, Height& h) {
  const bool left_arrow = p_.at(TokenKind::LeftArrow);
  rel.span = p_.peek_span();
  if (left_arrow) {
    p_.skip();
  } else if (!expect(TokenKind::Minus)) {
    return false;
  }
  // The bracket part is optional: `-->`, `<--` and `--` go straight on to the closing half.
  if (p_.accept(TokenKind::LBracket)) {
    if (at_name_or_keyword() && !identifier(rel.variable.emplace())) return false;
    if (p_.accept(TokenKind::Colon)) {
      if (!identifier(rel.types.emplace_back())) return false;
      while (p_.accept(TokenKind::Pipe)) {
        // The result is ignored because the colon is optional after `|`: `:A|B` and `:A|:B` give
        // the same types.
        p_.accept(TokenKind::Colon);
        if (!identifier(rel.types.emplace_back())) return false;
      }
    }
    if (p_.at(TokenKind::Star) && !var_length(rel.var_length)) return false;
    if (!pattern_properties(rel.properties, h)) return false;
    if (!expect(TokenKind::RBracket)) return set_hint("while parsing relationship pattern");
  }
  if (p_.at(TokenKind::Arrow)) {
    rel.span.end = p_.peek_span().end;
    p_.skip();
    // Tested after the right-hand arrow is read, so the error span covers the relationship from
    // `<-` to `->`.
    if (left_arrow) {
      return fail(ParseErrorKind::UnexpectedToken, "relationship cannot be both `<-` and `->`", rel.span);
    }
    rel.direction = RelDirection::Outgoing;
    return true;
  }
  Span dash;
  if (!expect(TokenKind::Minus, &dash)) return false;
  // No arrow head on the right: `<-[r]-` is Incoming and `-[r]-` is Both.
  rel.direction = left_arrow ? RelDirection::Incoming : RelDirection::Both;
  rel.span.end = dash.end;
  return true;
}

// An integer literal as a variable-length bound, if one stands at the
// cursor. Bounds must fit the 32-bit fields below the all-ones value, which
// stands for "no upper bound".
bool Grammar::optional_bound(std::optional<uint32_t>& out) {
  if (!p_.at(TokenKind::Integer)) return true;
  const Token* t = p_.peek();
  constexpr int64_t kLargest = std::numeric_limits<uint32_t>::max() - 1;
  // Compared as 64-bit before the cast, which would otherwise wrap. The largest accepted bound is
  // 4294967294.
  if (t->integer() > kLargest) {
    return fail(ParseErrorKind::InvalidNumber,
                "variable-length bound " + std::to_string(t->integer()) + " exceeds " +
                    std::to_string(kLargest),
                t->span);
  }
  out = static_cast<uint32_t>(t->integer());
  p_.skip();
  return true;
}

// Reads the bounds after `*`: `*2..5` gives 2 to 5, `*..5` gives 1 to 5, and `*3` gives exactly 3.
// A bare `*` and an open `*2..` are refused.
bool Grammar::var_length(std::optional<VarLength>& out) {
  const Span star = p_.peek_span();
  p_.skip();
  std::optional<uint32_t> min, max;
  if (!optional_bound(min)) return false;
  VarLength bounds;
  if (p_.accept(TokenKind::DotDot)) {
    // Noted before the bound is read, so a missing one is reported at the place where it should
    // stand.
    const Span after = p_.peek_span();
    if (!optional_bound(max)) return false;
    if (!max) {
      return fail(ParseErrorKind::UnboundedVariableLength,
                  "variable-length upper bound is required in v0", after,
                  "write `*N..M` with finite M");
    }
    bounds = {min.value_or(1), *max};
  } else if (min) {
    bounds = {*min, *min};
  } else {
    return fail(ParseErrorKind::UnboundedVariableLength,
                "variable-length pattern requires explicit min..max bounds in v0", star,
                "see RFC-004 §Out-of-scope: variable-length without upper bound");
  }
  // The default minimum counts as well: `*..0` becomes 1 to 0 and fails here.
  if (bounds.min > bounds.max) {
    return fail(ParseErrorKind::InvalidNumber,
                "invalid variable-length range *" + std::to_string(bounds.min) + ".." +
                    std::to_string(bounds.max),
                star);
  }
  out = bounds;
  return true;
}

bool Grammar::pattern_properties(std::optional<PatternProperties>& out, Height& h) {
  if (p_.at(TokenKind::Parameter)) {
    // Saved before take_text() moves the cursor on.
    const Span span = p_.peek_span();
    out.emplace().value = PropertiesParameter{p_.take_text(), span};
    return true;
  }
  if (p_.at(TokenKind::LBrace)) {
    return map_literal(out.emplace().value.emplace<MapLiteral>(), h);
  }
  // With neither a parameter nor a map, `out` stays empty, which differs from an empty map `{}`.
  return true;
}

// `{key: value, ...}`; `h` becomes at least the height of every value.
bool Grammar::map_literal(MapLiteral& map, Height& h) {
  if (!expect(TokenKind::LBrace, &map.span)) return false;
  if (!p_.at(TokenKind::RBrace)) {
    do {
      // Entries keep their written order, and a repeated key is stored again rather than merged.
      MapEntry& entry = map.entries.emplace_back();
      Height vh = 0;
      if (!identifier(entry.key) || !expect(TokenKind::Colon) || !expr(0, entry.value, vh)) {
        return false;
      }
      // Raises the caller's height instead of setting it, since path() passes the same variable
      // for several maps.
      h = std::max(h, vh);
    } while (p_.accept(TokenKind::Comma));
  }
  Span close;
  if (!expect(TokenKind::RBrace, &close)) return set_hint("while parsing map literal");
  map.span.end = close.end;
  return true;
}

}  // namespace zorbel::grammar
