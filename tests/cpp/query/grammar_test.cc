/*
 * Checks the query parser from outside: each test hands it text and inspects either the tree it
 * returns or the single error it reports. Failing texts sit in tables whose rows go through one
 * helper that compares message, kind, span and hint, while successful parses are checked by
 * printing the tree with full parentheses or by reading its nodes and spans. Spans are half-open
 * byte offsets into the query text, so editing a test string shifts the numbers expected for it.
 * The last group feeds in nesting at and beyond the depth limit and runs the deepest accepted
 * inputs on a thread with a small stack, where parsing, copying, comparing, printing and releasing
 * must all fit.
 */
#include "query/parser/grammar.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "query/parser/lexer.h"
#include "query/parser/printer.h"
#include "sanitized_build.h"

namespace zorbel {
namespace {

using E = ParseErrorKind;

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so can't be
// used in a function that returns a Query. On a parse error the test is marked as failed and goes
// on with an empty Query, so checks that follow may fail as a consequence.
Query parsed(std::string_view text) {
  auto r = parse_query(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().front().to_string());
  if (!r.ok()) return Query{};
  return std::move(r).value();
}

// A parse error becomes part of the returned string, so a table row that fails to parse shows its
// error text beside the expected tree instead of stopping the loop.
std::string printed(std::string_view text) {
  auto r = parse_expression(text);
  if (!r.ok()) return "error: " + r.error().front().to_string();
  return expr_text(*r);
}

// Looks only at the clauses of the first query, not at those of UNION branches. The reference
// points into q, so it must not be used after q is reassigned; tests that reuse q fetch their
// clauses again.
template <typename T>
const T& clause_as(const Query& q, std::size_t i) {
  const T* c = q.first.clauses.at(i).as<T>();
  if (!c) ADD_FAILURE() << "clause " << i << " has another kind";
  static const T* none = nullptr;
  return c ? *c : *none;
}

// ---- faults ----------------------------------------------------------------

struct FaultCase {
  std::string text;
  ParseErrorKind kind;
  std::string message;
  // Start and end are byte offsets and the end is exclusive. Equal numbers mark a position rather
  // than a token: for the 7-byte text `EXPLAIN` the missing clause is reported at {7, 7}.
  Span span;
  // Leaving this out is itself a check: the hint is compared in every row, so nullopt demands that
  // the error carries none.
  std::optional<std::string> hint = std::nullopt;
};

// A failed ASSERT leaves only this function, so the loop in the calling test still tries its
// remaining rows.
void expect_fault(const FaultCase& c) {
  auto r = parse_query(c.text);
  ASSERT_FALSE(r.ok()) << c.text;
  // Exactly one error is expected, even where the text after the fault could raise more.
  ASSERT_EQ(r.error().size(), 1u) << c.text;
  const ParseError& e = r.error().front();
  EXPECT_EQ(e.message, c.message) << c.text;
  EXPECT_EQ(e.kind, c.kind) << c.text;
  EXPECT_EQ(e.span, c.span) << c.text << " got " << e.span.to_string();
  EXPECT_EQ(e.hint, c.hint) << c.text;
}

// Several rows pin the order of words. RAW must come before VERBOSE, and SKIP before LIMIT: in
// `RETURN n LIMIT 1 SKIP 1` the projection is finished after LIMIT, so SKIP at {17, 21} is judged
// as the start of a new clause. For a variable-length pattern in OPTIONAL MATCH the span covers
// the whole pattern including its path variable, which is why the second such row starts at `p`,
// offset 20, and not at `(a)`, offset 24.
TEST(Grammar, QueryAndClauseFaults) {
  const std::vector<FaultCase> cases = {
      {"", E::UnexpectedEof, "query is empty", {0, 0}},
      {"  // nothing\n /* at all */ ", E::UnexpectedEof, "query is empty", {0, 0}},
      {";", E::UnexpectedEof, "query has no clauses", {0, 0}},
      {"EXPLAIN", E::UnexpectedEof, "query has no clauses", {7, 7}},
      {"RETURN 1 UNION", E::UnexpectedEof, "query has no clauses", {14, 14}},
      {"UNION RETURN 1", E::UnexpectedEof, "query has no clauses", {0, 0}},
      {"MATCH (n) RETURN n; RETURN 1", E::UnexpectedToken,
       "expected end of input, found `RETURN`", {20, 26}},
      {"EXPLAIN VERBOSE RAW MATCH (n) RETURN n", E::UnexpectedToken,
       "expected a clause keyword, found `identifier`", {16, 19}},
      {"WHERE n.x = 1", E::UnexpectedToken, "expected a clause keyword, found `WHERE`", {0, 5}},
      {"RETURN n WHERE n.x = 1", E::UnexpectedToken, "expected a clause keyword, found `WHERE`",
       {9, 14}},
      {"RETURN n LIMIT 1 SKIP 1", E::UnexpectedToken, "expected a clause keyword, found `SKIP`",
       {17, 21}},
      {"RETURN n ORDER n", E::UnexpectedToken, "expected `BY`, found `identifier`", {15, 16}},
      {"OPTIONAL", E::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", {8, 8}},
      {"OPTIONAL RETURN 1", E::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", {9, 15}},
      {"OPTIONAL MATCH (a)-[*1..2]->(b) RETURN b", E::OptionalVariableLength,
       "OPTIONAL MATCH cannot use variable-length patterns in v0", {15, 31},
       "see RFC-004 §Drawbacks 5"},
      {"OPTIONAL MATCH (x), p = (a)-[*1..2]->(b) RETURN b", E::OptionalVariableLength,
       "OPTIONAL MATCH cannot use variable-length patterns in v0", {20, 40},
       "see RFC-004 §Drawbacks 5"},
      {"MERGE (a:A:B)", E::MergeMultiLabel, "MERGE node patterns must have at most one label in v0",
       {6, 13}, "see RFC-004 §Drawbacks 4"},
      {"MERGE (a) ON DELETE SET a.x = 1", E::UnexpectedToken,
       "expected `MATCH` or `CREATE` after `ON`", {13, 19}},
      {"MERGE (a) ON", E::UnexpectedToken, "expected `MATCH` or `CREATE` after `ON`", {12, 12}},
      {"MERGE (a) ON MATCH a.x = 1", E::UnexpectedToken, "expected `SET`, found `identifier`",
       {19, 20}},
      {"MERGE (a), (b)", E::UnexpectedToken, "expected a clause keyword, found `,`", {9, 10}},
      {"SET n + 1", E::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item", {6, 7}},
      {"SET n", E::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item", {5, 5}},
      {"SET n.a.b = 1", E::UnexpectedToken, "expected `=`, found `.`", {7, 8}},
      {"REMOVE x", E::UnexpectedToken, "expected `.` or `:` in REMOVE item", {8, 8}},
      {"REMOVE x = 1", E::UnexpectedToken, "expected `.` or `:` in REMOVE item", {9, 10}},
      {"DETACH n", E::UnexpectedToken, "expected `DELETE`, found `identifier`", {7, 8}},
      {"UNWIND [1, 2] AS match", E::ReservedKeyword,
       "`MATCH` is a reserved Cypher keyword and cannot be used as an identifier here", {17, 22},
       "quote it as `` `MATCH` `` to use it as a label or variable name"},
      {"UNWIND [1, 2] x", E::UnexpectedToken, "expected `AS`, found `identifier`", {14, 15}},
      {"UNWIND [1] AS", E::UnexpectedEof, "expected identifier, found end of input", {13, 13}},
      {"RETURN 1 AS 2", E::UnexpectedToken, "expected identifier, found `integer literal`",
       {12, 13}},
      {"RETURN f(1", E::UnexpectedEof, "expected `)`, found `<eof>`", {10, 10},
       "while parsing function call arguments"},
      {"RETURN 1 /* open", E::UnexpectedEof, "unterminated block comment", {9, 16}},
      {"RETURN 2ex", E::InvalidNumber, "exponent has no digits", {7, 9}},
  };
  for (const FaultCase& c : cases) expect_fault(c);
}

// Messages show the range after defaults are applied: `[*..0]` has no lower bound, gets 1, and is
// reported as `*1..0`. A missing upper bound is reported at the token after the dots, or at the
// end of the text if nothing follows. Quoting takes away the special meaning of shortestPath, so
// the backquoted name is an ordinary identifier where `(` was expected.
TEST(Grammar, PatternFaults) {
  const std::vector<FaultCase> cases = {
      {"MATCH (a)-[*]->(b) RETURN b", E::UnboundedVariableLength,
       "variable-length pattern requires explicit min..max bounds in v0", {11, 12},
       "see RFC-004 §Out-of-scope: variable-length without upper bound"},
      {"MATCH (a)-[*2..]->(b) RETURN b", E::UnboundedVariableLength,
       "variable-length upper bound is required in v0", {15, 16}, "write `*N..M` with finite M"},
      {"MATCH (a)-[*..]->(b) RETURN b", E::UnboundedVariableLength,
       "variable-length upper bound is required in v0", {14, 15}, "write `*N..M` with finite M"},
      {"MATCH (a)-[*2..", E::UnboundedVariableLength,
       "variable-length upper bound is required in v0", {15, 15}, "write `*N..M` with finite M"},
      {"MATCH (a)-[*3..1]->(b) RETURN b", E::InvalidNumber, "invalid variable-length range *3..1",
       {11, 12}},
      {"MATCH (a)-[*..0]->(b) RETURN b", E::InvalidNumber, "invalid variable-length range *1..0",
       {11, 12}},
      {"MATCH (a)-[*1..4294967295]->(b) RETURN b", E::InvalidNumber,
       "variable-length bound 4294967295 exceeds 4294967294", {15, 25}},
      {"MATCH (a)<-->(b) RETURN b", E::UnexpectedToken, "relationship cannot be both `<-` and `->`",
       {9, 13}},
      {"MATCH (a)<-[r]->(b) RETURN b", E::UnexpectedToken,
       "relationship cannot be both `<-` and `->`", {9, 16}},
      {"MATCH (match) RETURN 1", E::ReservedKeyword,
       "`MATCH` is a reserved Cypher keyword and cannot be used as an identifier here", {7, 12},
       "quote it as `` `MATCH` `` to use it as a label or variable name"},
      {"MATCH (true) RETURN 1", E::ReservedKeyword,
       "`TRUE` is a reserved Cypher keyword and cannot be used as an identifier here", {7, 11},
       "quote it as `` `TRUE` `` to use it as a label or variable name"},
      {"MATCH (a:Person RETURN a", E::UnexpectedToken, "expected `)`, found `RETURN`", {16, 22},
       "while parsing node pattern"},
      {"MATCH (a:Person", E::UnexpectedEof, "expected `)`, found `<eof>`", {15, 15},
       "while parsing node pattern"},
      {"MATCH (a)-[r:T(b) RETURN a", E::UnexpectedToken, "expected `]`, found `(`", {14, 15},
       "while parsing relationship pattern"},
      {"MATCH p = shortestPath(a) RETURN p", E::UnexpectedToken,
       "expected `(`, found `identifier`", {23, 24}},
      {"MATCH p = `shortestPath`((a)) RETURN p", E::UnexpectedToken,
       "expected `(`, found `identifier`", {10, 24}},
      {"MATCH (a)-[r]>(b) RETURN a", E::UnexpectedToken, "expected `-`, found `>`", {13, 14}},
      {"MATCH (a)-[:]->(b) RETURN a", E::UnexpectedToken, "expected identifier, found `]`",
       {12, 13}},
      {"MATCH a RETURN a", E::UnexpectedToken, "expected `(`, found `identifier`", {6, 7}},
      {"MATCH (a {x: 1) RETURN a", E::UnexpectedToken, "expected `}`, found `)`", {14, 15},
       "while parsing map literal"},
  };
  for (const FaultCase& c : cases) expect_fault(c);
}

// Some rows fix how the parser chooses between an expression and a graph pattern. `(x)` followed
// by `-` is taken as the start of a pattern, so `RETURN (x) - 1` asks for a second `-` at offset
// 13. Likewise `[(` opens a node pattern, so `[(1 + 2) * 3]` fails at the first number. Trailing
// commas in lists and calls are refused at the closing bracket, where another expression is due.
TEST(Grammar, ExpressionFaults) {
  const std::vector<FaultCase> cases = {
      {"RETURN", E::UnexpectedEof, "expected expression", {6, 6}},
      {"RETURN +1", E::UnexpectedToken, "expected expression, found `+`", {7, 8}},
      {"RETURN [1, 2, ]", E::UnexpectedToken, "expected expression, found `]`", {14, 15}},
      {"RETURN f(a, )", E::UnexpectedToken, "expected expression, found `)`", {12, 13}},
      {"RETURN x IS 5", E::UnexpectedToken, "expected `NULL`, found `integer literal`", {12, 13}},
      {"RETURN name STARTS 'a'", E::UnexpectedToken, "expected `WITH`, found `string literal`",
       {19, 22}},
      {"RETURN CASE x END", E::UnexpectedToken, "CASE must have at least one WHEN branch", {7, 11}},
      {"RETURN CASE x ELSE 1 END", E::UnexpectedToken, "CASE must have at least one WHEN branch",
       {7, 11}},
      {"RETURN CASE ELSE 1 END", E::UnexpectedToken, "expected expression, found `ELSE`", {12, 16}},
      {"RETURN CASE WHEN a 1 END", E::UnexpectedToken, "expected `THEN`, found `integer literal`",
       {19, 20}},
      {"RETURN CASE WHEN a THEN 1", E::UnexpectedEof, "expected `END`, found `<eof>`", {25, 25},
       "while parsing CASE expression"},
      {"RETURN [1, 2", E::UnexpectedEof, "expected `]`, found `<eof>`", {12, 12},
       "while parsing list literal"},
      {"RETURN {a: 1", E::UnexpectedEof, "expected `}`, found `<eof>`", {12, 12},
       "while parsing map literal"},
      {"RETURN {a 1}", E::UnexpectedToken, "expected `:`, found `integer literal`", {10, 11}},
      {"RETURN {'a': 1}", E::UnexpectedToken, "expected identifier, found `string literal`",
       {8, 11}},
      {"RETURN {limit: 1}", E::ReservedKeyword,
       "`LIMIT` is a reserved Cypher keyword and cannot be used as an identifier here", {8, 13},
       "quote it as `` `LIMIT` `` to use it as a label or variable name"},
      {"RETURN n.end", E::ReservedKeyword,
       "`END` is a reserved Cypher keyword and cannot be used as an identifier here", {9, 12},
       "quote it as `` `END` `` to use it as a label or variable name"},
      {"RETURN (1 + 2", E::UnexpectedEof, "expected `)`, found `<eof>`", {13, 13}},
      {"RETURN (x) - 1", E::UnexpectedToken, "expected `-`, found `integer literal`", {13, 14}},
      {"RETURN [(1 + 2) * 3]", E::UnexpectedToken, "expected `)`, found `integer literal`",
       {9, 10}, "while parsing node pattern"},
      {"RETURN [(a)-->(b)]", E::UnexpectedToken, "expected `|`, found `]`", {17, 18}},
      {"RETURN [x IN xs", E::UnexpectedEof, "expected `]`, found `<eof>`", {15, 15}},
      {"RETURN xs[]", E::UnexpectedToken, "expected expression, found `]`", {10, 11}},
      {"RETURN xs[1", E::UnexpectedEof, "expected `]`, found `<eof>`", {11, 11}},
      {"RETURN exists(n.name)", E::UnexpectedToken, "expected `(`, found `identifier`", {14, 15}},
      {"RETURN exists((a)-->(b)", E::UnexpectedEof, "expected `)`, found `<eof>`", {23, 23}},
  };
  for (const FaultCase& c : cases) expect_fault(c);
}

// Compares whole strings, so the wording, the kind in brackets and the `[start..end)` form are all
// fixed here. Any change to the format has to be made in these literals as well.
TEST(Grammar, DriverTexts) {
  auto r = parse_query("OPTIONAL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(parse_failure_text(r.error()),
            "Cypher parse error [UnexpectedToken]: expected `MATCH` after `OPTIONAL` at [8..8)");
  // A hint is never part of the failure text.
  r = parse_query("MATCH (match) RETURN 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(parse_failure_text(r.error()),
            "Cypher parse error [ReservedKeyword]: `MATCH` is a reserved Cypher keyword and cannot "
            "be used as an identifier here at [7..12)");
  // Text with only a comment is reported at offset 0, not at its end.
  r = parse_query("/* */");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(parse_failure_text(r.error()),
            "Cypher parse error [UnexpectedEof]: query is empty at [0..0)");
  // The trailing blank counts: the text has 11 bytes, and the missing operand is reported at 11,
  // not at 10 just behind the `+`.
  r = parse_query("RETURN 1 + ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(parse_failure_text(r.error()),
            "Cypher parse error [UnexpectedEof]: expected expression at [11..11)");
  // An empty list has no first error to quote, so it has a text of its own.
  EXPECT_EQ(parse_failure_text({}), "Cypher parse error (empty diagnostic list)");
  EXPECT_EQ(parse_error_kind_name(E::UnsupportedFeature), "UnsupportedFeature");
  // No parse in these tests yields this kind, so its name is checked directly.
  EXPECT_EQ(parse_error_kind_name(E::DuplicateAlias), "DuplicateAlias");
  // Built by hand because nothing here runs the lowering step. The text differs from that of a
  // parse error: the kind stands between colons instead of in square brackets.
  LowerError le(LowerErrorKind::BindingNotFound, "binding `m` is not in scope", Span{22, 23});
  EXPECT_EQ(lower_failure_text(le),
            "Cypher lower error: BindingNotFound: binding `m` is not in scope at [22..23)");
  EXPECT_EQ(lower_error_kind_name(LowerErrorKind::InvalidUnion), "InvalidUnion");
}

// ---- precedence --------------------------------------------------------------

TEST(Grammar, Precedence) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The expected strings put parentheses around every binary node, so they show the tree and not
  // the source. Power groups to the right and binds tighter than unary minus, so `-2 ^ 2` negates
  // the result of the power. A run of plain comparisons becomes pairs joined by AND with the
  // middle operand repeated: `a < b + 1 >= c` yields `a < (b + 1)` and `(b + 1) >= c`. IN, STARTS
  // WITH and `=~` break such a run, so `a < b IN c < d` is grouped strictly from the left.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"2 ^ 3 ^ 2", "(2 ^ (3 ^ 2))"},
      {"-2 ^ 2", "-((2 ^ 2))"},
      {"10 - 4 - 3", "((10 - 4) - 3)"},
      {"a * b ^ c", "(a * (b ^ c))"},
      {"a = b IN c", "((a = b) IN c)"},
      {"a IN b IN c", "((a IN b) IN c)"},
      {"x + 1 IN xs", "((x + 1) IN xs)"},
      {"-x IS NULL", "(-(x) IS NULL)"},
      {"x IS NOT NULL AND y", "((x IS NOT NULL) AND y)"},
      {"-a.b", "-(a.b)"},
      {"a.b ^ c[0]", "(a.b ^ c[0])"},
      {"a OR b XOR c AND d", "(a OR (b XOR (c AND d)))"},
      // NOT binds tighter than AND, XOR and OR, looser than comparisons.
      {"NOT a AND b", "(NOT (a) AND b)"},
      {"NOT a OR b", "(NOT (a) OR b)"},
      {"NOT a XOR b", "(NOT (a) XOR b)"},
      {"NOT a = b", "NOT ((a = b))"},
      {"NOT a IN b", "NOT ((a IN b))"},
      {"NOT a IS NULL", "NOT ((a IS NULL))"},
      {"NOT NOT a AND b", "(NOT (NOT (a)) AND b)"},
      {"a AND NOT b AND c", "((a AND NOT (b)) AND c)"},
      {"NOT n.deleted AND n.age > 30", "(NOT (n.deleted) AND (n.age > 30))"},
      // Comparison chains.
      {"1 < x < 3", "((1 < x) AND (x < 3))"},
      {"a < b <= c", "((a < b) AND (b <= c))"},
      {"a = b = c", "((a = b) AND (b = c))"},
      {"a < b < c < d", "(((a < b) AND (b < c)) AND (c < d))"},
      {"a < b + 1 >= c", "((a < (b + 1)) AND ((b + 1) >= c))"},
      {"NOT a < b < c", "NOT (((a < b) AND (b < c)))"},
      {"a < b AND c < d", "((a < b) AND (c < d))"},
      {"a < b IN c", "((a < b) IN c)"},
      {"a < b IN c < d", "(((a < b) IN c) < d)"},
      {"a =~ b = c", "((a =~ b) = c)"},
      {"a < b =~ c", "((a < b) =~ c)"},
      {"a STARTS WITH b = c", "((a STARTS WITH b) = c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.expected) << c.text;
}

// In `1 < x < 3` the operand `x` sits at offset 4 and belongs to both halves, so the spans of the
// two comparisons, 0 to 5 and 4 to 9, overlap. Code that assumes sibling nodes have separate spans
// would break on this tree.
TEST(Grammar, ComparisonChainSpans) {
  auto r = parse_expression("1 < x < 3");
  ASSERT_TRUE(r.ok());
  const auto* conj = r->as<expr::Binary>();
  ASSERT_NE(conj, nullptr);
  EXPECT_EQ(conj->op, BinaryOp::And);
  EXPECT_EQ(r->span, (Span{0, 9}));
  EXPECT_EQ(conj->lhs->span, (Span{0, 5}));
  EXPECT_EQ(conj->rhs->span, (Span{4, 9}));
  // The shared operand is a copy with its own span in both comparisons.
  const auto* second = conj->rhs->as<expr::Binary>();
  EXPECT_EQ(*second->lhs, *conj->lhs->as<expr::Binary>()->rhs);
  EXPECT_EQ(second->lhs->span, (Span{4, 5}));
}

// ---- structure and spans -------------------------------------------------------

TEST(Grammar, ExpressionSpans) {
  struct Case {
    std::string text;
    Span span;
  };
  // `(1 + 2)` yields {1, 6} because parentheses create no node and the span is that of the sum
  // inside. A call, list or map does include its brackets. The row with two escaped bytes between
  // quotes ends at 4, which shows that offsets count bytes and not characters.
  const std::vector<Case> cases = {
      {"(1 + 2)", {1, 6}},     {"f(x)", {0, 4}},         {"a.b.c", {0, 5}},
      {"x IS NOT NULL", {0, 13}}, {"NOT a", {0, 5}},     {"-x", {0, 2}},
      {"xs[1..2]", {0, 8}},    {"CASE WHEN a THEN b END", {0, 22}},
      {"exists((a))", {0, 11}}, {"(a)-->(b)", {0, 9}},   {"[x IN y]", {0, 8}},
      {"{a: 1}", {0, 6}},      {"'\xC3\xA9'", {0, 4}},   {"$p", {0, 2}},
  };
  for (const Case& c : cases) {
    auto r = parse_expression(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->span, c.span) << c.text << " got " << r->span.to_string();
  }
}

// Checks the node kinds and fields that printed text would not tell apart, such as a dotted
// function name against property access, or a comprehension against a list.
TEST(Grammar, ExpressionShapes) {
  auto call = parse_expression("a.b.c(1)");
  ASSERT_TRUE(call.ok());
  const auto* f = call->as<expr::FunctionCall>();
  ASSERT_NE(f, nullptr);
  // A dotted name followed by `(` is one call with a three-part name, not a property read whose
  // result is called.
  ASSERT_EQ(f->name.size(), 3u);
  EXPECT_EQ(f->name[2].name, "c");
  // The name's span stops before the argument list: 5 of the 8 bytes.
  EXPECT_EQ(f->name_span, (Span{0, 5}));

  // The star is the call's single argument, held as a node of its own kind, while DISTINCT is a
  // flag on the call.
  auto star = parse_expression("count(DISTINCT *)");
  ASSERT_TRUE(star.ok());
  f = star->as<expr::FunctionCall>();
  ASSERT_EQ(f->args.size(), 1u);
  EXPECT_TRUE(f->distinct);
  EXPECT_TRUE(f->args[0].is<expr::CountStar>());

  // Without a `(` the same dots build nested property reads from the left: the outermost holds
  // `c`, and its object is `a.b` with the span {0, 3}.
  auto chain = parse_expression("a.b.c");
  ASSERT_TRUE(chain.ok());
  const auto* outer = chain->as<expr::Property>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->access->key.name, "c");
  EXPECT_EQ(outer->access->object.span, (Span{0, 3}));
  EXPECT_TRUE(outer->access->object.as<expr::Property>()->access->object.is<expr::Variable>());

  // `end` is reserved, and ExpressionFaults expects `n.end` to be refused. Backquotes let it
  // through, and the key remembers that it was quoted.
  auto quoted = parse_expression("n.`end`");
  ASSERT_TRUE(quoted.ok());
  EXPECT_TRUE(quoted->as<expr::Property>()->access->key.quoted);

  // Brackets holding `x IN xs` could also be read as a list with one membership test. The
  // comprehension wins, even with neither filter nor projection.
  auto lc = parse_expression("[x IN xs]");
  ASSERT_TRUE(lc.ok());
  const auto* comp = lc->as<expr::ListComprehension>();
  ASSERT_NE(comp, nullptr);
  EXPECT_FALSE(comp->data->filter.has_value());
  EXPECT_FALSE(comp->data->projection.has_value());

  // Duplicate keys are neither merged nor refused by the parser; both entries stay in the tree.
  auto dup = parse_expression("{a: 1, a: 2}");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->as<expr::Map>()->map.entries.size(), 2u);

  // The dots alone make a slice, and either bound may be absent. `xs[]` has no dots and is an
  // error in ExpressionFaults.
  auto slice = parse_expression("xs[..]");
  ASSERT_TRUE(slice.ok());
  const auto* s = slice->as<expr::Slice>();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->start.has_value());
  EXPECT_FALSE(s->end.has_value());

  auto lit = parse_expression("[1, 2.5, 'x', true, false, null]");
  ASSERT_TRUE(lit.ok());
  const auto& items = lit->as<expr::List>()->items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].as<expr::Literal>()->literal, Literal::integer(1));
  EXPECT_EQ(items[1].as<expr::Literal>()->literal, Literal::floating(2.5));
  EXPECT_EQ(items[2].as<expr::Literal>()->literal, Literal::string("x"));
  EXPECT_EQ(items[3].as<expr::Literal>()->literal, Literal::boolean(true));
  EXPECT_EQ(items[4].as<expr::Literal>()->literal, Literal::boolean(false));
  EXPECT_EQ(items[5].as<expr::Literal>()->literal, Literal::null());
}

// Covers the flags of the EXPLAIN prefix, UNION branches and closing semicolons, along with which
// of these the different spans take in.
TEST(Grammar, ExplainAndUnion) {
  Query q = parsed("EXPLAIN MATCH (n) RETURN n");
  EXPECT_TRUE(q.explain);
  EXPECT_FALSE(q.raw);
  EXPECT_FALSE(q.verbose);
  EXPECT_EQ(q.span, (Span{0, 26}));
  // The query's span starts with the prefix, while that of its first part starts at MATCH, after
  // the 8 bytes of `EXPLAIN` and a blank.
  EXPECT_EQ(q.first.span, (Span{8, 26}));

  q = parsed("explain raw verbose MATCH (n) RETURN n");
  EXPECT_TRUE(q.explain && q.raw && q.verbose);

  // `explain(` is a function call, not the prefix (and then not a clause).
  expect_fault({"explain(1)", E::UnexpectedToken, "expected a clause keyword, found `identifier`",
                {0, 7}});

  q = parsed("RETURN 1 UNION ALL RETURN 2 UNION RETURN 3");
  ASSERT_EQ(q.unions.size(), 2u);
  EXPECT_TRUE(q.unions[0].all);
  EXPECT_FALSE(q.unions[1].all);
  // A branch's span starts at its UNION keyword, offset 9, and the query inside it at RETURN,
  // offset 19. ALL belongs to one branch and doesn't carry over to the next.
  EXPECT_EQ(q.unions[0].span, (Span{9, 27}));
  EXPECT_EQ(q.unions[0].query.span, (Span{19, 27}));
  EXPECT_EQ(q.unions[1].span, (Span{28, 42}));
  EXPECT_EQ(q.span, (Span{0, 42}));

  // More than one closing semicolon is accepted. They add no clause and lie outside the first
  // part's span, which ends at 18.
  q = parsed("MATCH (n) RETURN n;;");
  EXPECT_EQ(q.first.clauses.size(), 2u);
  EXPECT_EQ(q.first.span, (Span{0, 18}));
}

// One long text exercises nearly every optional part of MATCH and WITH. The offsets below count
// through the joined string literals, so a change near the start moves all later ones.
TEST(Grammar, MatchAndProjection) {
  Query q = parsed(
      "OPTIONAL MATCH (a:Person {name: 'x'})-[r:KNOWS|:LIKES|FOLLOWS]->(b), (c) WHERE a.x = 1 "
      "WITH DISTINCT a, b AS bee ORDER BY a.x DESC, b ASCENDING SKIP 1 LIMIT 2 WHERE a.y "
      "RETURN *");
  ASSERT_EQ(q.first.clauses.size(), 3u);
  const auto& m = clause_as<Clause::Match>(q, 0);
  EXPECT_TRUE(m.optional);
  ASSERT_EQ(m.patterns.size(), 2u);
  const PatternChain& chain = m.patterns[0].chain;
  EXPECT_EQ(chain.start.labels.at(0).name, "Person");
  ASSERT_TRUE(chain.start.properties.has_value());
  EXPECT_EQ(chain.start.properties->map()->entries.at(0).key.name, "name");
  const RelationshipPattern& rel = chain.steps.at(0).relationship;
  // The colon may be repeated or dropped after each `|`; either way the name is stored without it.
  ASSERT_EQ(rel.types.size(), 3u);
  EXPECT_EQ(rel.types[1].name, "LIKES");
  EXPECT_EQ(rel.types[2].name, "FOLLOWS");
  EXPECT_EQ(rel.direction, RelDirection::Outgoing);
  // The relationship's span includes the dashes and the arrow head, from offset 37 up to the start
  // of `(b)` at 64.
  EXPECT_EQ(rel.span, (Span{37, 64}));
  EXPECT_EQ(chain.span, (Span{15, 67}));
  EXPECT_EQ(q.first.clauses[0].span, (Span{0, 86}));
  ASSERT_TRUE(m.where.has_value());

  const auto& w = clause_as<Clause::With>(q, 1);
  EXPECT_TRUE(w.distinct);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(w.items[1].alias->name, "bee");
  // The item's span runs from its expression to the end of its alias, `b AS bee`, not just over
  // the alias.
  EXPECT_EQ(w.items[1].span, (Span{104, 112}));
  ASSERT_EQ(w.order_by.size(), 2u);
  EXPECT_TRUE(w.order_by[0].descending);
  EXPECT_FALSE(w.order_by[1].descending);
  // The written direction is part of the span: `b ASCENDING` is 11 bytes, 132 to 143.
  EXPECT_EQ(w.order_by[1].span, (Span{132, 143}));
  EXPECT_TRUE(w.skip.has_value() && w.limit.has_value() && w.where.has_value());
  // The WHERE after LIMIT belongs to this WITH clause, so the span reaches the end of `a.y` at
  // 168.
  EXPECT_EQ(q.first.clauses[1].span, (Span{87, 168}));

  const auto& r = clause_as<Clause::Return>(q, 2);
  ASSERT_EQ(r.items.size(), 1u);
  // The star in `RETURN *` is a single item using the same node kind as the star in `count(*)`.
  EXPECT_TRUE(r.items[0].expr.is<expr::CountStar>());
}

TEST(Grammar, Patterns) {
  struct Case {
    std::string pattern;
    RelDirection direction;
    std::optional<VarLength> var_length;
  };
  // `*2` means exactly two steps, and a missing lower bound becomes 1, while an explicit 0 is
  // kept. 4294967294 is the largest bound accepted; PatternFaults expects the next number to be
  // refused.
  const std::vector<Case> cases = {
      {"(a)-->(b)", RelDirection::Outgoing, std::nullopt},
      {"(a)<--(b)", RelDirection::Incoming, std::nullopt},
      {"(a)--(b)", RelDirection::Both, std::nullopt},
      {"(a)-[*2]->(b)", RelDirection::Outgoing, VarLength{2, 2}},
      {"(a)-[*..3]->(b)", RelDirection::Outgoing, VarLength{1, 3}},
      {"(a)-[*0..3]-(b)", RelDirection::Both, VarLength{0, 3}},
      {"(a)<-[r:T*1..4294967294]-(b)", RelDirection::Incoming, VarLength{1, 4294967294u}},
  };
  for (const Case& c : cases) {
    Query q = parsed("MATCH " + c.pattern + " RETURN b");
    const auto& m = clause_as<Clause::Match>(q, 0);
    const RelationshipPattern& rel = m.patterns.at(0).chain.steps.at(0).relationship;
    EXPECT_EQ(rel.direction, c.direction) << c.pattern;
    EXPECT_EQ(rel.var_length, c.var_length) << c.pattern;
  }

  // The function name is written in lower case here, which shows that its letter case doesn't
  // matter.
  Query q = parsed("MATCH p = shortestpath((a)-[*..5]-(b)), (n:Person:Admin $props), (`match`) "
                   "RETURN p");
  const auto& m = clause_as<Clause::Match>(q, 0);
  EXPECT_EQ(m.patterns[0].shortest, ShortestKind::ShortestPath);
  EXPECT_EQ(m.patterns[0].path_variable->name, "p");
  // The path's span goes from its variable `p` at offset 6 to the parenthesis closing the function
  // at 38.
  EXPECT_EQ(m.patterns[0].span, (Span{6, 38}));
  EXPECT_EQ(m.patterns[1].chain.start.labels.size(), 2u);
  // Properties are either a map or a parameter. The parameter's name leaves out the `$`, but its
  // span includes it, so `$props` covers the 6 bytes from 56 to 62.
  EXPECT_EQ(m.patterns[1].chain.start.properties->parameter()->name, "props");
  EXPECT_EQ(m.patterns[1].chain.start.properties->parameter()->span, (Span{56, 62}));
  // A backquoted name keeps its own spelling, so the keyword does not come out in upper case as it
  // does in error messages.
  EXPECT_TRUE(m.patterns[2].chain.start.variable->quoted);
  EXPECT_EQ(m.patterns[2].chain.start.variable->name, "match");

  q = parsed("MATCH q = allShortestPaths((a)-[*1..3]->(b)) RETURN q");
  EXPECT_EQ(clause_as<Clause::Match>(q, 0).patterns[0].shortest, ShortestKind::AllShortestPaths);

  // A plain MATCH accepts variable-length relationships.
  parsed("MATCH (a)-[*1..2]->(b) RETURN b");
}

// Checks that items and actions keep their written order, and which words each span begins with.
TEST(Grammar, WritingClauses) {
  Query q = parsed(
      "MERGE (a:A)-[:R]->(b:B:C) ON MATCH SET a.x = 1 ON CREATE SET a.y = 2, a:L "
      "ON MATCH SET a.z = 3");
  const auto& merge = clause_as<Clause::Merge>(q, 0);
  // The two ON MATCH parts remain separate actions on either side of ON CREATE; they are not
  // gathered into one.
  ASSERT_EQ(merge.actions.size(), 3u);
  EXPECT_FALSE(merge.actions[0].on_create);
  EXPECT_TRUE(merge.actions[1].on_create);
  EXPECT_FALSE(merge.actions[2].on_create);
  EXPECT_EQ(merge.actions[1].items.size(), 2u);
  // The action's span begins at CREATE, offset 50, and not at the ON before it, offset 47. It ends
  // after the last item, `a:L`.
  EXPECT_EQ(merge.actions[1].span, (Span{50, 73}));
  EXPECT_EQ(q.first.clauses[0].span, (Span{0, 94}));

  q = parsed("MATCH (n) SET n += {a: 1}, n = $p, n:A:B, n.k = n.k + 1 REMOVE n.a, n:L "
             "DETACH DELETE a, b");
  const auto& set = clause_as<Clause::Set>(q, 1);
  // Each comma-separated part is one item, so `n:A:B` counts once and carries two labels.
  ASSERT_EQ(set.items.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<SetItem::MergeProperties>(set.items[0].kind));
  EXPECT_TRUE(std::holds_alternative<SetItem::ReplaceProperties>(set.items[1].kind));
  const auto& labels = std::get<SetItem::Labels>(set.items[2].kind);
  EXPECT_EQ(labels.labels.size(), 2u);
  EXPECT_EQ(set.items[2].span, (Span{35, 40}));
  // The target covers only `n.k` on the left side, 42 to 45, while the item's span also takes in
  // the assigned value up to 55.
  const auto& prop = std::get<SetItem::Property>(set.items[3].kind);
  EXPECT_EQ(prop.target.key.name, "k");
  EXPECT_EQ(prop.target.span, (Span{42, 45}));
  EXPECT_TRUE(prop.target.object.is<expr::Variable>());
  EXPECT_EQ(set.items[3].span, (Span{42, 55}));

  const auto& remove = clause_as<Clause::Remove>(q, 2);
  ASSERT_EQ(remove.items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RemoveItem::Property>(remove.items[0].kind));
  EXPECT_TRUE(std::holds_alternative<RemoveItem::Labels>(remove.items[1].kind));

  const auto& del = clause_as<Clause::Delete>(q, 3);
  EXPECT_TRUE(del.detach);
  EXPECT_EQ(del.exprs.size(), 2u);
  // The clause starts at DETACH, which is kept as a flag and not as a clause of its own.
  EXPECT_EQ(q.first.clauses[3].span, (Span{72, 90}));

  q = parsed("UNWIND [1, 2] AS `match` CREATE (a:A {x: 1}), (b) RETURN 1");
  const auto& unwind = clause_as<Clause::Unwind>(q, 0);
  EXPECT_EQ(unwind.alias.name, "match");
  EXPECT_TRUE(unwind.alias.quoted);
  // The span counts the backquotes around the alias: 7 bytes from 17 to 24 for a name of 5.
  EXPECT_EQ(q.first.clauses[0].span, (Span{0, 24}));
  EXPECT_EQ(clause_as<Clause::Create>(q, 1).patterns.size(), 2u);
}

// ---- nesting depth ---------------------------------------------------------------

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Sized once up front, since callers ask for as many as 100,000 copies. A count of zero yields
  // an empty string.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The argument counts operands, not operators: and_chain(3) gives `RETURN a AND a AND a`. AND
// groups to the left, so each further term puts one more node on top of the tree, and its height
// equals the number of terms.
std::string and_chain(std::size_t terms) {
  std::string q = "RETURN a";
  for (std::size_t i = 1; i < terms; ++i) q += " AND a";
  return q;
}

// The rows cover two ways of growing deep. Brackets and prefix operators nest as they are read,
// while chains such as `a.b.b` or `a AND a` nest to the left and become deep even if a plain loop
// reads them. A tree of either sort would overflow the stack in later recursive walks, so both
// must meet the same limit. In the unclosed rows the limit has to be reported before the missing
// brackets are noticed.
TEST(Grammar, DeepInputIsRefused) {
  const std::size_t huge = 100000;
  struct Case {
    // Printed when a row fails, in place of a query of more than 100,000 characters.
    std::string name;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"parentheses", "RETURN " + repeat("(", huge) + "1" + repeat(")", huge)},
      {"unclosed parentheses", "RETURN " + repeat("(", huge)},
      {"AND chain", and_chain(huge)},
      {"lists", "RETURN " + repeat("[", huge) + repeat("]", huge)},
      {"NOT chain", "RETURN " + repeat("NOT ", huge) + "x"},
      {"minus chain", "RETURN " + repeat("-", huge) + "x"},
      {"power chain", "RETURN 2" + repeat(" ^ 2", huge)},
      {"property chain", "RETURN a" + repeat(".b", huge)},
      {"index chain", "RETURN a" + repeat("[0]", huge)},
      {"postfix chain", "RETURN f()" + repeat(".b", huge)},
      {"comparison chain", "RETURN a" + repeat(" < a", huge)},
      {"maps", "RETURN " + repeat("{a: ", huge) + "1" + repeat("}", huge)},
      {"calls", "RETURN " + repeat("f(", huge) + repeat(")", huge)},
      {"exists", "MATCH (a) WHERE " + repeat("exists((a {p: ", huge)},
      {"comprehensions", "RETURN " + repeat("[x IN ", huge) + "y" + repeat("]", huge)},
      {"WHERE chain", "MATCH (a) WHERE a.x = 1" + repeat(" OR a.x = 1", huge) + " RETURN a"},
  };
  for (const Case& c : cases) {
    auto r = parse_query(c.query);
    ASSERT_FALSE(r.ok()) << c.name;
    const ParseError& e = r.error().front();
    EXPECT_EQ(e.kind, E::UnsupportedFeature) << c.name << ": " << e.to_string();
    // The number is written out here, so changing the limit means changing this text too.
    EXPECT_EQ(e.message, "expression nesting exceeds the limit of 500 levels") << c.name;
  }
}

// Tests both sides of the limit, once for a chain that grows the tree and once for parentheses
// that cost depth without leaving a node.
TEST(Grammar, DepthLimitBoundary) {
  // The chain of kMaxNestingDepth terms is as high as a tree may be.
  auto ok = parse_query(and_chain(kMaxNestingDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().front().to_string();
  // One more term: refused at the operator that would exceed the limit.
  std::string q = and_chain(kMaxNestingDepth + 1);
  auto bad = parse_query(q);
  ASSERT_FALSE(bad.ok());
  // With one operand more than the limit, the last AND is the operator that would lift the tree to
  // 501 levels, so the error must point at its three letters.
  std::size_t last_and = q.rfind("AND");
  EXPECT_EQ(bad.error().front().span, (Span{last_and, last_and + 3}));

  // Parentheses leave no node, but each costs a level of nesting: the
  // expression inside the last of them is one level too deep.
  auto parens_ok = parse_query("RETURN " + repeat("(", kMaxNestingDepth - 1) + "1" +
                               repeat(")", kMaxNestingDepth - 1));
  EXPECT_TRUE(parens_ok.ok());
  std::string deep = "RETURN " + repeat("(", kMaxNestingDepth) + "1" + repeat(")", kMaxNestingDepth);
  auto parens_bad = parse_query(deep);
  ASSERT_FALSE(parens_bad.ok());
  // `RETURN ` takes 7 bytes and the parentheses one each, so with a limit of 500 the refused `1`
  // lies at 507 to 508. The error points at the inner expression and not at the last parenthesis.
  EXPECT_EQ(parens_bad.error().front().span, (Span{7 + kMaxNestingDepth, 8 + kMaxNestingDepth}));
}

TEST(Grammar, DeepestAcceptedTreesCanBeWalked) {
  // Trees at the limit survive cloning, comparison, printing and release.
  const std::vector<std::string> queries = {
      and_chain(kMaxNestingDepth),
      "RETURN " + repeat("[", kMaxNestingDepth - 1) + repeat("]", kMaxNestingDepth - 1),
      "RETURN " + repeat("NOT ", kMaxNestingDepth - 1) + "x",
      "MATCH (a) WHERE " + repeat("exists((a {p: ", kMaxNestingDepth / 2 - 1) + "1" +
          repeat("})) AND true", 0) + repeat("}))", kMaxNestingDepth / 2 - 1) + " RETURN a",
  };
  for (const std::string& text : queries) {
    auto r = parse_query(text);
    ASSERT_TRUE(r.ok()) << text.substr(0, 40) << ": " << r.error().front().to_string();
    // The copy and the original are both destroyed at the end of each round, so releasing a tree
    // of full depth is exercised as well.
    Query copy = *r;
    EXPECT_EQ(copy, *r);
    const Clause& last = r->first.clauses.back();
    // Finds the expression that holds the deep tree. The MATCH test comes second so that it
    // overrides the RETURN item: in the query with exists the depth is in WHERE, and RETURN holds
    // just `a`. The condition is dereferenced without a check, so a query with MATCH added to this
    // table needs a WHERE.
    const Expr* e = nullptr;
    if (const auto* ret = last.as<Clause::Return>()) e = &ret->items[0].expr;
    if (const auto* m = r->first.clauses[0].as<Clause::Match>()) e = &*m->where;
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(expr_text(*e).empty());
  }
}


// The deepest accepted input of each recursive construct parses on a thread
// with a small stack. Optimised builds get 1 MiB (a common thread default);
// unoptimised or sanitised frames are several times larger.
#if ZORBEL_TEST_ASAN || !defined(__OPTIMIZE__)
constexpr std::size_t kSmallStack = 8u << 20;
#else
// Divided by 500 levels, 1,048,576 bytes leave about 2,097 bytes for each level, counting all the
// frames that one level of a construct puts on the stack. Larger locals in the recursive functions
// use up this margin.
constexpr std::size_t kSmallStack = 1u << 20;
#endif

// Carries the query into the thread and the results back out. The defaults describe failure, so a
// run that returns early fails the checks made after the join.
struct StackRun {
  std::string query;
  bool parsed = false;
  bool copy_equal = false;
  // Sum of the lengths of the printed expressions; anything above zero shows that the printer ran.
  std::size_t printed = 0;
};

// Has the signature pthread_create requires. The result and its copy are locals, so their
// destructors run on the small stack too, which makes recursive release part of what is measured.
// Outcomes are stored and not asserted here, leaving the checks to the thread that runs the test.
void* parse_walk_release(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  auto r = parse_query(run->query);
  run->parsed = r.ok();
  if (!r.ok()) return nullptr;
  Query copy = *r;
  run->copy_equal = copy == *r;
  // Prints both the WHERE condition and the first returned item, so the deep expression is reached
  // in whichever of the two places the query puts it.
  for (const Clause& c : r->first.clauses) {
    if (const auto* m = c.as<Clause::Match>(); m && m->where) run->printed += expr_text(*m->where).size();
    if (const auto* ret = c.as<Clause::Return>()) run->printed += expr_text(ret->items[0].expr).size();
  }
  return nullptr;
}

TEST(Grammar, DeepestInputsFitASmallStack) {
  // One less than the limit, because the innermost expression takes a level itself: 499 wrappers
  // and the value inside make 500. and_chain counts its operands and therefore gets the full
  // limit.
  const std::size_t n = kMaxNestingDepth - 1;
  const std::vector<std::string> queries = {
      "MATCH (a) WHERE " + repeat("exists((a {p: ", n) + "1" + repeat("}))", n) + " RETURN a",
      "RETURN " + repeat("[(a {p: ", n) + "1" + repeat("})-->(b) | 1]", n),
      "RETURN " + repeat("(", n) + "1" + repeat(")", n),
      "RETURN " + repeat("[", n) + repeat("]", n),
      and_chain(kMaxNestingDepth),
      "RETURN " + repeat("NOT ", n) + "x",
      "RETURN " + repeat("CASE WHEN 1 THEN ", n) + "1" + repeat(" END", n),
      "RETURN " + repeat("f(", n) + repeat(")", n),
      "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n),
      "RETURN " + repeat("[x IN ", n) + "y" + repeat("]", n),
      "RETURN " + repeat("a.b(", n) + repeat(")", n),
      "RETURN " + repeat("x[", n) + "0" + repeat("]", n),
      // The right operand and the parenthesised expression are a level each.
      "RETURN " + repeat("1 + (", n / 2) + "1" + repeat(")", n / 2),
      "RETURN " + repeat("2 ^ ", n) + "2",
  };
  for (const std::string& q : queries) {
    // Lives on this thread's stack and is written by the other one, so the join has to come before
    // it is read or goes out of scope.
    StackRun run{q};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The size must be set before the thread is created, as it can't be changed afterwards.
    // Without this call the thread would get the default stack, and the test would no longer show
    // what a small one can hold.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, parse_walk_release, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Only the first 30 characters are printed, enough to tell which construct failed.
    EXPECT_TRUE(run.parsed) << q.substr(0, 30);
    EXPECT_TRUE(run.copy_equal) << q.substr(0, 30);
    EXPECT_GT(run.printed, 0u) << q.substr(0, 30);
  }
}

}  // namespace
}  // namespace zorbel
