/*
 * Exercises the query syntax tree as a value type: deep cloning, equality, moves, and the release
 * of trees 100000 levels deep. Shallow trees come from parsing text, deep ones are nested node by
 * node in a loop. Results are checked either with ==, which also compares source spans, or through
 * the printed text, whose added parentheses show the nesting.
 */
#include "query/parser/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "query/parser/grammar.h"
#include "query/parser/printer.h"

namespace zorbel {
namespace {

Expr var(std::string name, Span span = {}) { return Expr::variable(Identifier{std::move(name), span, false}); }

// A failed parse is recorded as a test failure, and a placeholder variable is returned so that the
// value of a failed result is never taken.
Expr parsed(std::string_view text) {
  auto r = parse_expression(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : var("error");
}

TEST(SyntaxTree, CloneIsDeepAndEqual) {
  Expr original = parsed(
      "CASE WHEN exists((a {k: [x IN xs WHERE x > 1 | {v: x}]})-[:R {w: $p}]->(b)) "
      "THEN [(a)-->(c) WHERE c.q | c.name][0..2] ELSE f(DISTINCT a.b, -1) END");
  Expr copy = original.clone();
  EXPECT_EQ(copy, original);
  EXPECT_EQ(expr_text(copy), expr_text(original));
  // The copy owns its own nodes: changing it leaves the original alone.
  auto* c = copy.as<expr::Case>();
  ASSERT_NE(c, nullptr);
  // Only a source position changes here, so the inequality below relies on spans being compared
  // inside nested branches too.
  c->branches[0].then.span.start += 1;
  EXPECT_NE(copy, original);
}

TEST(SyntaxTree, EqualityIncludesSpansAndComparesFloatsAsNumbers) {
  EXPECT_EQ(parsed("a + 1"), parsed("a + 1"));
  EXPECT_NE(parsed("a + 1"), parsed("a  + 1"));  // same shape, other spans
  EXPECT_NE(parsed("a + 1"), parsed("a - 1"));
  EXPECT_NE(parsed("`a`"), parsed("a"));  // quoted flag (and span)
  EXPECT_EQ(Expr::literal(Literal::floating(0.0), {}), Expr::literal(Literal::floating(-0.0), {}));
  Expr nan = Expr::literal(Literal::floating(std::nan("")), {});
  // NaN is unequal to itself, so under numeric comparison even an exact clone differs.
  EXPECT_NE(nan, nan.clone());
  EXPECT_NE(Expr::literal(Literal::integer(1), {}), Expr::literal(Literal::floating(1.0), {}));
}

// A left-deep chain far deeper than the parser would build.
Expr deep_chain(std::size_t depth) {
  Expr e = var("a");
  for (std::size_t i = 0; i < depth; ++i) {
    // The tree so far becomes the left operand: depth 2 gives ((a AND b) AND b).
    e = Expr::binary(BinaryOp::And, std::move(e), var("b"), {});
  }
  return e;
}

TEST(SyntaxTree, DeepTreesAreReleasedWithoutRecursion) {
  const std::size_t depth = 100000;
  { Expr e = deep_chain(depth); }
  {
    // Right-deep, through unary operators, lists, properties and patterns.
    Expr e = var("x");
    for (std::size_t i = 0; i < depth; ++i) {
      // Cycling through five wrappers gives 20000 of each, so the release must pass from one node
      // kind into another without using stack per level.
      switch (i % 5) {
        case 0: e = Expr::unary(UnaryOp::Not, std::move(e), {}); break;
        case 1: {
          expr::List l;
          l.items.push_back(std::move(e));
          e = Expr(std::move(l), {});
          break;
        }
        case 2:
          e = Expr(expr::Property{Box<PropertyAccess>(PropertyAccess{std::move(e), Identifier{"k", {}, false}, {}})},
                   {});
          break;
        case 3: {
          NodePattern node;
          MapLiteral map;
          map.entries.push_back(MapEntry{Identifier{"k", {}, false}, std::move(e)});
          node.properties = PatternProperties{std::move(map)};
          PatternChain chain{std::move(node), {}, {}};
          // Here the nested expression sits below a pattern, its node and a property map, not
          // directly under an expression.
          e = Expr(expr::Exists{Box<PatternChain>(std::move(chain))}, {});
          break;
        }
        default: {
          expr::Case c;
          c.branches.push_back(CaseBranch{var("w"), std::move(e), {}});
          e = Expr(std::move(c), {});
        }
      }
    }
  }
  // Replacing a deep tree by assignment releases the old one the same way.
  Expr e = deep_chain(depth);
  e = var("z");
  EXPECT_EQ(expr_text(e), "z");
  Expr f = deep_chain(depth);
  f = deep_chain(3);
  EXPECT_EQ(expr_text(f), "(((a AND b) AND b) AND b)");
}

TEST(SyntaxTree, MovedFromNodesAreSafe) {
  Expr e = parsed("f(a + 1, [b, {c: d}])");
  Expr moved = std::move(e);
  Expr again = moved;  // copy of the live one
  EXPECT_EQ(again, moved);
  // Until this assignment e is moved-from, so it is not read before it holds a tree again.
  e = std::move(again);  // assign into the moved-from one
  EXPECT_EQ(expr_text(e), "f((a + 1), [b, {c: d}])");
}

}  // namespace
}  // namespace zorbel
