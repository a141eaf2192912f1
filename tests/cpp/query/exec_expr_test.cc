// The expression evaluator, comparisons and operators: expression texts
// evaluated over one row, as tables of cases.
#include <gtest/gtest.h>

#include <pthread.h>

#include <limits>

#include "exec_test_util.h"
#include "sanitized_build.h"
#include "query/exec/values/compare.h"

namespace zorbel {
namespace {

using namespace exec_testing;

// Results are compared as exact debug text, so a case pins the type as well as the value:
// `Integer(3)` and `Float(3.0)` are different outcomes, and so are `Float(0.0)` and `Float(-0.0)`.
struct Case {
  std::string expr;
  std::string expected;  // debug form, or "error: <message>"
};

// n: a Person node, r: a relationship, m: a map with an "_id" entry,
// nul: Null, x: 'outer', big: the largest integer, small: the smallest.
Row fixture_row() {
  Row row;
  // The stored `_id` property is a decoy: `n._id` must give the node's own id and not "stored".
  // The map `m` has the same key but no identity, so there `_id` reads as an ordinary entry.
  row.emplace("n", node(1, "Person", {{"name", str("Ann")}, {"_id", str("stored")}}));
  row.emplace("r", rel("KNOWS", 1, 2, {{"since", i64(2010)}}));
  row.emplace("m", RuntimeValue::map({{"_id", str("mid")}, {"a", i64(1)}}));
  row.emplace("nul", RuntimeValue::null());
  row.emplace("x", str("outer"));
  row.emplace("big", i64(std::numeric_limits<int64_t>::max()));
  row.emplace("small", i64(std::numeric_limits<int64_t>::min()));
  row.emplace("bytes", RuntimeValue::bytes({1, 2}));
  row.emplace("vec", RuntimeValue::vector({1.0f}));
  // `d` and `dt` hold the same number 3 and differ in type alone, so comparing them shows that a
  // date and a datetime are unequal and have no order, whatever number they hold.
  row.emplace("d", RuntimeValue::date(3));
  row.emplace("dt", RuntimeValue::datetime(3));
  row.emplace("nan", RuntimeValue::floating(std::numeric_limits<double>::quiet_NaN()));
  return row;
}

// One row and one parameter map serve all cases of a table, so a case cannot depend on an earlier
// one. `p` is the sole parameter bound, which is what makes `$q` fail. A mismatch does not stop
// the loop; the expression text is printed with it to identify the case.
void check(const std::vector<Case>& cases) {
  const Row row = fixture_row();
  Params params;
  params.emplace("p", i64(5));
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr, row, params), c.expected) << c.expr;
}

// A name that is absent from the row is an error, while a property read on Null, on a string or
// under a missing key gives Null. A node id prints in UUID form, with the fixture's 1 as the
// leading byte; a relationship's `_id` joins the source and destination ids with a colon.
TEST(ExecExpr, BindingsParametersAndProperties) {
  check({
      {"nul IS NULL", "Bool(true)"},
      {"nul.name", "Null"},
      {"y IS NULL", "error: binding `y` not bound"},
      {"$p + 1", "Integer(6)"},
      {"$q", "error: parameter `$q` not provided"},
      {"n.name", "String(\"Ann\")"},
      {"n.missing", "Null"},
      {"n._id", "String(\"01000000-0000-0000-0000-000000000001\")"},
      {"r._id",
       "String(\"01000000-0000-0000-0000-000000000001:02000000-0000-0000-0000-000000000002\")"},
      {"r.since", "Integer(2010)"},
      {"m._id", "String(\"mid\")"},
      {"{a: 1}._id", "Null"},
      {"'text'.length", "Null"},
      {"x.name", "Null"},
  });
}

// Negative positions count from the end: in a list of three, -1 is the third element and -4 falls
// outside. An index out of range gives Null, but slice bounds are clamped, so `[-9..9]` on three
// elements covers 0 to 3. The end of a slice is exclusive, a Null bound acts like an omitted one,
// and a start past the end gives an empty list.
TEST(ExecExpr, IndexAndSlice) {
  check({
      {"[10, 20, 30][-1]", "Integer(30)"},
      {"[10, 20, 30][3]", "Null"},
      {"[10, 20, 30][-4]", "Null"},
      {"{a: 1}['a']", "Integer(1)"},
      {"'abc'[0]", "Null"},
      {"[1, 2]['0']", "Null"},
      {"nul[0]", "Null"},
      {"[1, 2, 3, 4][1..3]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3, 4][-2..]", "List([Integer(3), Integer(4)])"},
      {"[1, 2, 3][2..1]", "List([])"},
      {"[1, 2, 3][null..2]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3][..-5]", "List([])"},
      {"[1, 2, 3][-9..9]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"'abc'[0..1]", "Null"},
      {"[1][small]", "Null"},
      {"[1][small..big]", "List([Integer(1)])"},
  });
}

TEST(ExecExpr, UnaryOperators) {
  check({
      {"-(1.5)", "Float(-1.5)"},
      {"-0.0", "Float(-0.0)"},
      {"-'a'", "Null"},
      {"NOT 1", "Null"},
      {"NOT null", "Null"},
      {"NOT false", "Bool(true)"},
      // The smallest integer has no negation: an error, not a silent wrap.
      {"-small", "error: attempt to negate with overflow"},
      {"-big", "Integer(-9223372036854775807)"},
  });
}

// Across unrelated types `=` answers false but `<` answers Null; a Null operand makes either Null.
// Equality inside lists and maps is stricter about numbers and looser about Null: `2 = 2.0` holds
// but `[1] = [1.0]` does not, and `[null] = [null]` is true. In the last case `big + 0.0` rounds
// up to 2^63, one more than `big`, so the two are equal only because the integer is rounded to a
// double as well.
TEST(ExecExpr, ComparisonAndEquality) {
  check({
      {"1 < 2.5", "Bool(true)"},
      {"2 = 2.0", "Bool(true)"},
      {"1 < '2'", "Null"},
      {"1 = '1'", "Bool(false)"},
      {"null = null", "Null"},
      {"null <> 1", "Null"},
      {"nan < 1", "Null"},
      {"nan = nan", "Bool(false)"},
      {"'abc' < 'abd'", "Bool(true)"},
      {"'ab' < 'abc'", "Bool(true)"},
      {"'B' < 'a'", "Bool(true)"},
      {"d < dt", "Null"},
      {"d = dt", "Bool(false)"},
      {"true < false", "Bool(false)"},
      {"true < 1", "Null"},
      {"[1, 2] = [1, 2]", "Bool(true)"},
      {"[1] = [1.0]", "Bool(false)"},
      {"{a: 1} = {a: 1}", "Bool(true)"},
      {"{a: 1} = {a: 1.0}", "Bool(false)"},
      {"[null] = [null]", "Bool(true)"},
      {"bytes = bytes", "Bool(false)"},
      {"bytes <> bytes", "Bool(true)"},
      {"vec = vec", "Bool(false)"},
      {"__path(n) = __path(n)", "Bool(false)"},
      {"n = n", "Bool(true)"},
      {"r = r", "Bool(true)"},
      {"[1] < [2]", "Null"},
      {"0.0 = -0.0", "Bool(true)"},
      {"big = big + 0.0", "Bool(true)"},
  });
}

// The two nodes share id 1 and differ in `v`. Plain `=` looks at the id, yet the same nodes
// wrapped in lists are unequal, so list equality must not be replaced by `=` applied to each
// element.
TEST(ExecExpr, NodesEqualByIdListsByIdentity) {
  Row row;
  row.emplace("a", node(1, "P", {{"v", i64(1)}}));
  row.emplace("b", node(1, "P", {{"v", i64(2)}}));
  EXPECT_EQ(eval_text("a = b", row), "Bool(true)");
  EXPECT_EQ(eval_text("[a] = [b]", row), "Bool(false)");
}

// A non-boolean operand counts as unknown, just like Null: `1 AND true` is Null, while `1 AND
// false` is false because the other side settles it. XOR has no such settling value, so one
// unknown side makes it Null.
TEST(ExecExpr, ThreeValuedLogic) {
  check({
      {"false AND null", "Bool(false)"},
      {"true AND null", "Null"},
      {"true OR null", "Bool(true)"},
      {"false OR null", "Null"},
      {"1 AND true", "Null"},
      {"1 AND false", "Bool(false)"},
      {"true XOR null", "Null"},
      {"true XOR false", "Bool(true)"},
      {"true XOR true", "Bool(false)"},
      // Both sides are always evaluated.
      {"false AND (1 / 0 = 1)", "error: integer division by zero"},
      {"true OR (1 / 0 = 1)", "error: integer division by zero"},
  });
}

// Integer division truncates toward zero, but the integer remainder is never negative: -7 = -3 * 3
// + 2, so `-7 % 3` is 2 and not -1. For the extremes, -2^63 + 2 * (2^63 - 1) = 2^63 - 2, the value
// expected of `small % big`. The float remainder keeps the sign of the dividend instead, hence
// -1.5 for `-7.5 % 2`.
TEST(ExecExpr, Arithmetic) {
  // An integer zero divisor is rejected before the left operand's type matters, so `1.5 / 0` and
  // even `'a' / 0` report division by zero, whereas `1.5 / 0.0` follows floating-point rules and
  // gives infinity. With `+`, a string on either side turns the other operand into text, except
  // that Null makes the whole result Null.
  check({
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"7 / 2.0", "Float(3.5)"},
      {"1.5 / 0", "error: integer division by zero"},
      {"'a' / 0", "error: integer division by zero"},
      {"1.5 / 0.0", "Float(inf)"},
      {"0.0 / 0.0", "Float(NaN)"},
      {"small / -1", "error: attempt to divide with overflow"},
      {"2 ^ 3", "Float(8.0)"},
      {"-7 % 3", "Integer(2)"},
      {"7 % -3", "Integer(1)"},
      {"-7 % -3", "Integer(2)"},
      {"small % big", "Integer(9223372036854775806)"},
      {"-7.5 % 2", "Float(-1.5)"},
      {"5 % 0", "error: attempt to calculate the remainder with a divisor of zero"},
      {"small % -1", "error: attempt to calculate the remainder with overflow"},
      {"5 % 0.0", "Float(NaN)"},
      {"'a' + 1", "String(\"a1\")"},
      {"1.5 + 'x'", "String(\"1.5x\")"},
      {"'n' + true", "String(\"ntrue\")"},
      {"'n' + null", "Null"},
      {"[1] + [2, 3]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1] + 2", "error: cannot apply `+` between LIST and INTEGER"},
      {"'a' - 1", "error: cannot apply `-` between STRING and INTEGER"},
      {"'a' % 'b'", "error: cannot apply `%` between STRING and STRING"},
      {"true ^ 2", "error: cannot apply `^` between BOOLEAN and INTEGER"},
      {"1 + 2.5", "Float(3.5)"},
      {"3 * 2.0", "Float(6.0)"},
      // Integer overflow is an error, not a silent wrap.
      {"big + 1", "error: attempt to add with overflow"},
      {"small - 1", "error: attempt to subtract with overflow"},
      {"big * 2", "error: attempt to multiply with overflow"},
      {"big + 1.0", "Float(9.223372036854776e18)"},
  });
}

// A Null element makes `IN` unknown only if no other element matches, so `1 IN [null, 1]` is true.
// The right side of `=~` is taken as plain text to be found within the left, which is why `h.*`
// does not match 'hello'. The two alphabet cases share a 16-character needle that differs in its
// last letter, so a search that skips the tail of the comparison would fail the second.
TEST(ExecExpr, MembershipAndStringPredicates) {
  check({
      {"1 IN [1.0, 2]", "Bool(true)"},
      {"1 IN [2, null]", "Null"},
      {"1 IN [null, 1]", "Bool(true)"},
      {"1 IN []", "Bool(false)"},
      {"null IN []", "Null"},
      {"1 IN 1", "Null"},
      {"[1] IN [[1], 2]", "Bool(true)"},
      {"'hello' STARTS WITH ''", "Bool(true)"},
      {"'hello' ENDS WITH 'llo'", "Bool(true)"},
      {"'lo' STARTS WITH 'hello'", "Bool(false)"},
      {"'hello' CONTAINS 'll'", "Bool(true)"},
      {"'hello' =~ 'h.*'", "Bool(false)"},
      {"'a.b' =~ '.'", "Bool(true)"},
      {"5 STARTS WITH '5'", "Null"},
      {"'abcdefghijklmnopqrstuvwxyz' CONTAINS 'klmnopqrstuvwxyz'", "Bool(true)"},
      {"'abcdefghijklmnopqrstuvwxyz' CONTAINS 'klmnopqrstuvwxyZ'", "Bool(false)"},
  });
}

// The form with an operand compares as `=` does, so Null does not match `WHEN null` and falls to
// ELSE. The form without one takes a branch on true alone; 1 does not qualify. Conditions after
// the chosen branch are not evaluated, which keeps the later `1 / 0` from raising an error.
// Without a match or an ELSE the result is Null.
TEST(ExecExpr, CaseExpressions) {
  check({
      {"CASE 1 WHEN 1.0 THEN 'a' ELSE 'b' END", "String(\"a\")"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE WHEN 1 THEN 'x' END", "Null"},
      {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE 3 END", "Integer(2)"},
      {"CASE WHEN true THEN 1 WHEN 1 / 0 THEN 2 END", "Integer(1)"},
      {"CASE WHEN 1 / 0 THEN 1 END", "error: integer division by zero"},
      {"CASE 2 WHEN 1 THEN 'one' END", "Null"},
  });
}

// A repeated map key keeps its last value, and maps print in key order. A comprehension over Null
// is Null, but over any other non-list it is an error. An inner comprehension sees the outer
// variable: x = 1 gives 11 and 21. One failing element fails the whole list: x = 1 divides by -1,
// then x = 2 divides by 0.
TEST(ExecExpr, ListsMapsAndComprehensions) {
  check({
      {"{a: 1, a: 2}", "Map({\"a\": Integer(2)})"},
      {"{b: 1, a: 2}", "Map({\"a\": Integer(2), \"b\": Integer(1)})"},
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "List([Integer(20), Integer(30)])"},
      {"[x IN [1, 2, 3] WHERE x > 1]", "List([Integer(2), Integer(3)])"},
      {"[x IN null | x]", "Null"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
      {"[x IN [1] | x]", "List([Integer(1)])"},
      {"[x IN [1, 2] | [y IN [10, 20] | x + y]]",
       "List([List([Integer(11), Integer(21)]), List([Integer(12), Integer(22)])])"},
      {"[x IN [1] | $p]", "List([Integer(5)])"},
      {"[x IN [1, 2] | 1 / (x - 2)]", "error: integer division by zero"},
  });
}

// The loop variable shadows the row's `x` inside the brackets only. The second operand reads `x`
// after the loop has run, so a binding left behind would show up as a 1 in place of "outer".
TEST(ExecExpr, ComprehensionLeavesTheRowAlone) {
  Row row;
  row.emplace("x", str("outer"));
  EXPECT_EQ(eval_text("[x IN [1] | x] + [x]", row), "List([Integer(1), String(\"outer\")])");
}

// Both bounds are inclusive and the two comparisons combine like AND. With 5 between 6 and Null, 5
// >= 6 is already false, so the unknown upper bound does not matter; with 5 between Null and 10
// the upper test holds and the lower is unknown, which leaves Null.
TEST(ExecExpr, BetweenBuiltByThePlanner) {
  auto between = [](RuntimeValue v, RuntimeValue lo, RuntimeValue hi) {
    Row row;
    row.emplace("v", std::move(v));
    row.emplace("lo", std::move(lo));
    row.emplace("hi", std::move(hi));
    auto var = [](const char* n) { return Expr::variable(Identifier{n, Span{}, false}); };
    Expr e(expr::Between{var("v"), var("lo"), var("hi")}, Span{0, 1});
    auto r = evaluate(e, row, {});
    return r.ok() ? r->debug_text() : "error: " + r.error().message;
  };
  RuntimeValue null;
  EXPECT_EQ(between(i64(5), i64(1), i64(10)), "Bool(true)");
  EXPECT_EQ(between(i64(5), i64(6), null), "Bool(false)");
  EXPECT_EQ(between(i64(5), null, i64(10)), "Null");
  EXPECT_EQ(between(i64(5), i64(1), str("x")), "Null");
  EXPECT_EQ(between(null, i64(1), i64(10)), "Null");
  EXPECT_EQ(between(RuntimeValue::floating(1.0), i64(1), i64(1)), "Bool(true)");
}

TEST(ExecExpr, ExpressionsThatNeedStorageFailWithTheirSpan) {
  struct SpanCase {
    std::string text;
    std::string message;
  };
  // The leading `1 + ` puts the pattern at offset 4, so the start of 4 checked below shows that
  // the error points at the pattern itself and not at the enclosing sum, which starts at 0.
  std::vector<SpanCase> cases = {
      {"1 + exists((a)-->(b))",
       "EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted to a SemiApply "
       "operator before evaluate()"},
      {"1 + [(a)-->(b) | b]",
       "pattern comprehension evaluation requires storage access \xE2\x80\x94 must be hoisted to a "
       "PatternList operator before evaluate()"},
  };
  for (const SpanCase& c : cases) {
    auto parsed = parse_expression(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto r = evaluate(*parsed, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().span.start, 4u) << c.text;
  }
  Expr star(expr::CountStar{}, Span{3, 4});
  auto r = evaluate(star, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "EvalError: `*` is only valid inside `count(*)` at [3..4)");
}

TEST(ExecExpr, ErrorsCarryTheSpanOfTheFailingExpression) {
  // The characters of `2 / 0` occupy offsets 4 to 8, and spans exclude their end, giving [4..9)
  // for the division alone instead of the span of the whole list.
  auto parsed = parse_expression("[1, 2 / 0]");
  ASSERT_TRUE(parsed.ok());
  auto r = evaluate(*parsed, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "EvalError: integer division by zero at [4..9)");
  parsed = parse_expression("toUpper(1 % 0)");
  ASSERT_TRUE(parsed.ok());
  r = evaluate(*parsed, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "attempt to calculate the remainder with a divisor of zero");
}

TEST(ExecExpr, ConcatenationIsBounded) {
  Row row;
  // Each operand is one byte more than half the limit, so `s` by itself is acceptable and the sum
  // exceeds the limit by two bytes.
  row.emplace("s", str(std::string(kMaxConcatTextBytes / 2 + 1, 'a')));
  EXPECT_EQ(eval_text("s + s", row), "error: `+` would build a text longer than 268435456 bytes");
}

// The deepest expressions the parser accepts.
std::vector<std::string> deepest_expressions() {
  // Counting down from 600 makes the first text that parses the deepest one, so the test follows
  // the parser's limit without naming it. This holds as long as that limit is below 600 for each
  // shape; a parser accepting more would need a higher start.
  auto deepest = [](auto build) {
    for (int depth = 600; depth > 0; --depth) {
      std::string text = build(depth);
      if (parse_expression(text).ok()) return text;
    }
    return std::string();
  };
  // The order of these five shapes matters: the small-stack test checks its results by position.
  return {
      deepest([](int d) { return std::string(d, '[') + "1" + std::string(d, ']'); }),
      deepest([](int d) {
        // There are no brackets here; the depth comes from the chain of operators, each taking the
        // sum so far as an operand. For d = 3 the text is `1 + 1 + 1 + 1`, which evaluates to 4.
        std::string t = "1";
        for (int i = 0; i < d; ++i) t += " + 1";
        return t;
      }),
      deepest([](int d) {
        std::string t;
        for (int i = 0; i < d; ++i) t += "-(";
        return t + "1" + std::string(d, ')');
      }),
      deepest([](int d) {
        // Every level binds `x` again, so the innermost `x` is 1 and each level wraps the result
        // in one more list: d = 2 gives [[1]].
        std::string t;
        for (int i = 0; i < d; ++i) t += "[x IN [1] | ";
        return t + "x" + std::string(d, ']');
      }),
      deepest([](int d) {
        std::string t;
        for (int i = 0; i < d; ++i) t += "coalesce(";
        return t + "1" + std::string(d, ')');
      }),
  };
}

// Evaluates every deepest expression (parsed beforehand) on a thread with a
// 1 MiB stack; sanitizer builds, whose frames are several times larger,
// get 4 MiB.
#if ZORBEL_TEST_ASAN
constexpr size_t kSmallStack = 4 << 20;
#else
constexpr size_t kSmallStack = 1 << 20;
#endif

TEST(ExecExpr, DeepestParsedExpressionsEvaluateOnASmallStack) {
  // The job carries the input to the thread and the results back. It needs no lock, because the
  // main thread fills `exprs` before the thread is created and reads `results` only after the
  // join.
  struct Job {
    std::vector<Expr> exprs;
    std::vector<std::string> results;
  } job;
  for (const std::string& t : deepest_expressions()) {
    auto parsed = parse_expression(t);
    ASSERT_TRUE(parsed.ok());
    job.exprs.push_back(std::move(parsed).value());
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  // The lambda captures nothing so that it converts to the plain function pointer pthread_create
  // expects; its state arrives through `arg`. Parsing is done beforehand, so the small stack is
  // used for evaluation and for printing the values.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const Expr& e : j->exprs) {
      auto v = evaluate(e, {}, {});
      // Ten characters are enough to tell the results apart, for instance `List([List` for a
      // nested list. Errors are kept whole so that a failed expectation shows the full message.
      j->results.push_back(v.ok() ? v->debug_text().substr(0, 10) : "error: " + v.error().message);
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.results.size(), 5u);
  EXPECT_EQ(job.results[0], "List([List");
  // The value is left open for these two because it depends on the depth the parser allowed: the
  // sum grows with it, and the negations give 1 or -1 for an even or odd depth.
  EXPECT_EQ(job.results[1].substr(0, 8), "Integer(");
  EXPECT_EQ(job.results[2].substr(0, 8), "Integer(");
  EXPECT_EQ(job.results[3], "List([List");
  EXPECT_EQ(job.results[4], "Integer(1)");
}

// Planner rewrites may nest deeper than the parser; beyond the evaluator's
// bound the evaluation fails instead of recursing further.
TEST(ExecExpr, NestingBeyondTheBoundFails) {
  Expr e = Expr::literal(Literal::integer(1), Span{0, 1});
  // Each pass moves the tree built so far under a new negation, making a single chain five levels
  // longer than the bound, with the literal at its bottom.
  for (size_t i = 0; i < kMaxEvalDepth + 5; ++i) e = Expr::unary(UnaryOp::Neg, std::move(e), Span{0, 1});
  auto r = evaluate(e, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "expression nests deeper than 1000 levels");
}

}  // namespace
}  // namespace zorbel
