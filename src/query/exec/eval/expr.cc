/*
 * Evaluates an expression tree against one row and the query's parameters. The Evaluator walks the
 * tree recursively: operand() counts the nesting depth, dispatch() picks the function for the
 * expression's kind, and that function comes back to operand() or eval() for its children. Values
 * travel as Operands, which borrow from the row or the parameters where they can, so a comparison
 * of a large list need not copy it. Failures are returned as errors and end the walk at once,
 * while a type that does not fit mostly gives Null.
 */
#include "query/exec/eval/expr.h"

#include <limits>
#include <string>

#include "query/exec/values/compare.h"
#include "query/exec/eval/functions.h"

// Keeps a kind's locals out of the frames of the other kinds.
#define ZORBEL_EVAL_NOINLINE __attribute__((noinline))

namespace zorbel {
namespace {

using Kind = RuntimeValue::Kind;

// A value that is either borrowed from the row or the parameters, or owned.
// Variables and parameters are read in place; everything else is computed.
class Operand {
 public:
  explicit Operand(const RuntimeValue* ref) : ref_(ref) {}
  explicit Operand(RuntimeValue owned) : owned_(std::move(owned)) {}
  // Copying the pointer is enough: it is either null or points at a value outside the operand,
  // never at `owned_`, which would move with it.
  Operand(Operand&& o) noexcept : ref_(o.ref_), owned_(std::move(o.owned_)) {}
  Operand& operator=(Operand&&) = delete;

  // For an owned value the reference points into this operand, so the operand must stay alive
  // while the reference is used.
  const RuntimeValue& get() const { return ref_ ? *ref_ : owned_; }
  // The value as an owned one: a copy when borrowed.
  RuntimeValue take() && { return ref_ ? *ref_ : std::move(owned_); }

 private:
  // Null means that the value is in `owned_`.
  const RuntimeValue* ref_ = nullptr;
  RuntimeValue owned_;
};

class Evaluator {
 public:
  explicit Evaluator(const Params& params) : params_(params) {}

  // Gives an owned result, copying a borrowed one. Code that only looks at a value calls operand()
  // instead and saves the copy.
  EvalResult<RuntimeValue> eval(const Expr& e, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(e, row));
    return std::move(v).take();
  }

  // Every nested expression passes through here, so the depth limit turns a stack overflow into an
  // error. The count goes down again whether dispatch succeeds or fails, since failures come back
  // as values, and siblings therefore do not add up.
  EvalResult<Operand> operand(const Expr& e, const Row& row) {
    if (depth_ >= kMaxEvalDepth) {
      return Err(EvalError{"expression nests deeper than " + std::to_string(kMaxEvalDepth) + " levels",
                           e.span});
    }
    ++depth_;
    auto result = dispatch(e, row);
    --depth_;
    return result;
  }

 private:
  // Every kind is a function of its own, so that the frame of this switch,
  // which every nesting level passes through, stays small.
  EvalResult<Operand> dispatch(const Expr& e, const Row& row) {
    // The case numbers are the positions of the alternatives in the variant of Expr's kinds.
    // Reordering or inserting an alternative there means renumbering here, or std::get throws for
    // the mismatched kind.
    switch (e.kind.index()) {
      case 0: return Operand(literal(std::get<expr::Literal>(e.kind).literal));
      case 1: return variable(std::get<expr::Variable>(e.kind), row, e.span);
      case 2: return parameter(std::get<expr::Parameter>(e.kind), e.span);
      case 3: return owned(property(*std::get<expr::Property>(e.kind).access, row));
      case 4: return owned(index(std::get<expr::Index>(e.kind), row));
      case 5: return owned(slice(std::get<expr::Slice>(e.kind), row));
      case 6: return owned(unary(std::get<expr::Unary>(e.kind), row, e.span));
      case 7: return owned(binary(std::get<expr::Binary>(e.kind), row, e.span));
      case 8: return owned(in_list(std::get<expr::In>(e.kind), row));
      case 9: return owned(between(std::get<expr::Between>(e.kind), row));
      case 10: return owned(string_op(std::get<expr::StringOp>(e.kind), row));
      case 11: return owned(is_null(std::get<expr::IsNull>(e.kind), row));
      case 12: return owned(call(std::get<expr::FunctionCall>(e.kind), row, e.span));
      case 13: return owned(case_expr(std::get<expr::Case>(e.kind), row));
      case 14: return Err(exists_error(e.span));
      case 15: return owned(list(std::get<expr::List>(e.kind), row));
      case 16: return owned(map(std::get<expr::Map>(e.kind), row));
      case 17: return owned(comprehension(*std::get<expr::ListComprehension>(e.kind).data, row));
      case 18: return Err(pattern_comprehension_error(e.span));
      default: return Err(EvalError{"`*` is only valid inside `count(*)`", e.span});
    }
  }

  static EvalError exists_error(Span span) {
    return EvalError{
        "EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted to a SemiApply "
        "operator before evaluate()",
        span};
  }

  static EvalError pattern_comprehension_error(Span span) {
    return EvalError{
        "pattern comprehension evaluation requires storage access \xE2\x80\x94 must be hoisted to a "
        "PatternList operator before evaluate()",
        span};
  }

  ZORBEL_EVAL_NOINLINE EvalResult<Operand> variable(const expr::Variable& v, const Row& row, Span span) {
    const std::string& name = v.name.name;
    auto it = row.find(name);
    // An unbound name is an error, unlike a missing property, which gives Null. A name bound to
    // Null is found and gives Null.
    if (it == row.end()) return Err(EvalError{"binding `" + name + "` not bound", span});
    // Borrows from the row, so the row must not change while the operand is in use.
    return Operand(&it->second);
  }

  ZORBEL_EVAL_NOINLINE EvalResult<Operand> parameter(const expr::Parameter& p, Span span) {
    auto it = params_.find(p.name);
    if (it == params_.end()) return Err(EvalError{"parameter `$" + p.name + "` not provided", span});
    return Operand(&it->second);
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> in_list(const expr::In& in, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand l, operand(*in.lhs, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand r, operand(*in.rhs, row));
    return eval_in_list(l.get(), r.get());
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> string_op(const expr::StringOp& so, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand l, operand(*so.lhs, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand r, operand(*so.rhs, row));
    return string_predicate(so.op, l.get(), r.get());
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> is_null(const expr::IsNull& is, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(*is.expr, row));
    // The inequality flips the test when negated: for Null, IS NULL gives true != false, true, and
    // IS NOT NULL gives true != true, false.
    return RuntimeValue::boolean(v.get().is_null() != is.negated);
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> list(const expr::List& l, const Row& row) {
    ValueList out;
    out.reserve(l.items.size());
    for (const Expr& item : l.items) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, eval(item, row));
      out.push_back(std::move(v));
    }
    return RuntimeValue::list(std::move(out));
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> map(const expr::Map& m, const Row& row) {
    ValueMap out;
    for (const MapEntry& entry : m.map.entries) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, eval(entry.value, row));
      // A repeated key keeps its last value, but the earlier values are still evaluated and can
      // still fail.
      out.insert_or_assign(entry.key.name, std::move(v));
    }
    return RuntimeValue::map(std::move(out));
  }

  // Lifts a computed value into an Operand, so that functions which never borrow can return plain
  // values.
  static EvalResult<Operand> owned(EvalResult<RuntimeValue> r) {
    if (!r.ok()) return Err(std::move(r).error());
    return Operand(std::move(r).value());
  }

  static RuntimeValue literal(const Literal& lit) {
    switch (lit.kind()) {
      // The literal's kind and the position read from its variant must agree, as std::get throws
      // otherwise.
      case Literal::Kind::Integer: return RuntimeValue::integer(std::get<0>(lit.value));
      case Literal::Kind::Float: return RuntimeValue::floating(std::get<1>(lit.value));
      case Literal::Kind::String: return RuntimeValue::string(std::get<2>(lit.value));
      case Literal::Kind::Bool: return RuntimeValue::boolean(std::get<3>(lit.value));
      case Literal::Kind::Null: return RuntimeValue::null();
    }
    return RuntimeValue::null();
  }

  static RuntimeValue lookup(const ValueMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? RuntimeValue::null() : it->second;
  }

  // Reads `_id` from the node or relationship itself, ahead of any stored property of that name; a
  // relationship's is its source and destination ids joined by a colon. On a map `_id` is an
  // ordinary key. Any other base, Null included, gives Null, so a chain of accesses through a
  // missing value ends in Null and not in an error.
  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> property(const PropertyAccess& access, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand base, operand(access.object, row));
    const RuntimeValue& v = base.get();
    const std::string& key = access.key.name;
    switch (v.kind()) {
      case Kind::Node:
        if (key == "_id") return RuntimeValue::string(v.as_node().id.to_string());
        return lookup(v.as_node().properties, key);
      case Kind::Rel:
        if (key == "_id") {
          std::string text = v.as_rel().src.to_string();
          text += ':';
          v.as_rel().dst.append_to(text);
          return RuntimeValue::string(std::move(text));
        }
        return lookup(v.as_rel().properties, key);
      case Kind::Map: return lookup(v.as_map(), key);
      default: return RuntimeValue::null();
    }
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> index(const expr::Index& ix, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand base, operand(*ix.expr, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand idx, operand(*ix.index, row));
    const RuntimeValue& b = base.get();
    const RuntimeValue& i = idx.get();
    if (b.is(Kind::List) && i.is(Kind::Integer)) {
      const ValueList& items = b.as_list();
      const int64_t n = static_cast<int64_t>(items.size());
      int64_t pos = i.as_integer();
      // Negative positions count from the end: with 3 items, -1 becomes 2 and -3 becomes 0, while
      // -4 stays negative and gives Null like any position past the end.
      if (pos < 0) pos = pos < -n ? -1 : pos + n;
      if (pos < 0 || pos >= n) return RuntimeValue::null();
      return items[static_cast<size_t>(pos)];
    }
    if (b.is(Kind::Map) && i.is(Kind::String)) return lookup(b.as_map(), i.as_string());
    return RuntimeValue::null();
  }

  // A slice bound: absent or not an integer gives `fallback`; negative
  // counts from the end; the result lies in [0, n].
  static int64_t slice_bound(const RuntimeValue* v, int64_t n, int64_t fallback) {
    // With 5 items, -2 becomes 3, -9 becomes 0 and 8 becomes 5.
    if (!v || !v->is(Kind::Integer)) return fallback;
    int64_t b = v->as_integer();
    if (b < 0) b = b < -n ? 0 : b + n;
    return b > n ? n : b;
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> slice(const expr::Slice& s, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand base, operand(*s.expr, row));
    // Both bounds are evaluated before the base is checked for being a list, so a failing bound
    // fails the slice even where the result would be Null.
    std::optional<Operand> start, end;
    if (s.start) {
      ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(**s.start, row));
      start.emplace(std::move(v));
    }
    if (s.end) {
      ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(**s.end, row));
      end.emplace(std::move(v));
    }
    if (!base.get().is(Kind::List)) return RuntimeValue::null();
    const ValueList& items = base.get().as_list();
    const int64_t n = static_cast<int64_t>(items.size());
    int64_t from = slice_bound(start ? &start->get() : nullptr, n, 0);
    int64_t to = slice_bound(end ? &end->get() : nullptr, n, n);
    // Taking the end as exclusive, bounds 1 and -1 of 5 items become 1 and 4 and give three items.
    // Crossed or equal bounds give an empty list, which also keeps the iterator range below valid.
    if (from >= to) return RuntimeValue::list({});
    return RuntimeValue::list(ValueList(items.begin() + from, items.begin() + to));
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> unary(const expr::Unary& u, const Row& row, Span span) {
    ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(*u.operand, row));
    const RuntimeValue& x = v.get();
    // Any operator other than NOT is handled below as arithmetic negation.
    if (u.op == UnaryOp::Not) {
      return x.is(Kind::Bool) ? RuntimeValue::boolean(!x.as_bool()) : RuntimeValue::null();
    }
    if (x.is(Kind::Integer)) {
      // The smallest 64-bit integer has no positive counterpart, and negating it is undefined in
      // C++, so it is refused first.
      if (x.as_integer() == std::numeric_limits<int64_t>::min()) {
        return Err(EvalError{"attempt to negate with overflow", span});
      }
      return RuntimeValue::integer(-x.as_integer());
    }
    if (x.is(Kind::Float)) return RuntimeValue::floating(-x.as_float());
    return RuntimeValue::null();
  }

  // Both sides are evaluated before the operator is looked at, so nothing is short-circuited: a
  // failing right side fails the expression even if the left side alone would settle it.
  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> binary(const expr::Binary& b, const Row& row, Span span) {
    ZORBEL_ASSIGN_OR_RETURN(Operand l, operand(*b.lhs, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand r, operand(*b.rhs, row));
    return apply_binary_op(b.op, l.get(), r.get(), span);
  }

  // One term of BETWEEN: Null when incomparable, else the comparison.
  static RuntimeValue bound_term(const RuntimeValue& v, const RuntimeValue& bound, bool lower) {
    Ordering o = compare_values(v, bound);
    if (o == Ordering::Incomparable) return RuntimeValue::null();
    // Both bounds are inclusive: for 5 BETWEEN 1 AND 5 the lower term sees Greater and the upper
    // one Equal, and both are true.
    return RuntimeValue::boolean(lower ? o != Ordering::Less : o != Ordering::Greater);
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> between(const expr::Between& b, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand v, operand(*b.expr, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand low, operand(*b.low, row));
    ZORBEL_ASSIGN_OR_RETURN(Operand high, operand(*b.high, row));
    return three_valued_and(bound_term(v.get(), low.get(), true), bound_term(v.get(), high.get(), false));
  }

  // Arguments are evaluated left to right into owned values, as the list is handed over to the
  // function; the first failure returns before the call.
  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> call(const expr::FunctionCall& c, const Row& row, Span span) {
    ValueList args;
    args.reserve(c.args.size());
    for (const Expr& a : c.args) {
      ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, eval(a, row));
      args.push_back(std::move(v));
    }
    return call_function(function_name(c), std::move(args), span);
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> case_expr(const expr::Case& c, const Row& row) {
    // The subject is evaluated once and compared with each arm in turn. Without a subject an arm
    // is selected only by a Bool that is true, so Null or a number passes it by. Arms after the
    // selected one are not evaluated, nor are the results of arms passed over, so failures in them
    // do not surface.
    std::optional<Operand> subject;
    if (c.operand) {
      ZORBEL_ASSIGN_OR_RETURN(Operand s, operand(**c.operand, row));
      subject.emplace(std::move(s));
    }
    for (const CaseBranch& arm : c.branches) {
      ZORBEL_ASSIGN_OR_RETURN(Operand when, operand(arm.when, row));
      bool selected = subject ? values_equal(subject->get(), when.get())
                              : when.get().is(Kind::Bool) && when.get().as_bool();
      if (selected) return eval(arm.then, row);
    }
    if (c.else_expr) return eval(**c.else_expr, row);
    return RuntimeValue::null();
  }

  ZORBEL_EVAL_NOINLINE EvalResult<RuntimeValue> comprehension(const ListComprehensionData& lc, const Row& row) {
    ZORBEL_ASSIGN_OR_RETURN(Operand source, operand(lc.source, row));
    const RuntimeValue& src = source.get();
    if (src.is_null()) return RuntimeValue::null();
    if (!src.is(Kind::List)) {
      return Err(EvalError{"list comprehension requires a list, got " + std::string(src.type_name()),
                           lc.source.span});
    }
    // One copy of the row serves every element: the variable is rebound in
    // place, which is the same as a fresh copy per element.
    Row inner = row;
    // Adds the variable or shadows an outer one of the same name, in the copy only. The source
    // list may be borrowed from `row`, so in a comprehension that reuses its source's name,
    // writing to `inner` leaves the list being walked untouched. Nothing is added to `inner`
    // afterwards, and the reference stays good through the loop.
    RuntimeValue& slot = inner[lc.variable.name];
    ValueList out;
    for (const RuntimeValue& element : src.as_list()) {
      slot = element;
      if (lc.filter) {
        ZORBEL_ASSIGN_OR_RETURN(Operand keep, operand(*lc.filter, inner));
        // Only true keeps the element; Null and values that are not Bool drop it without an error.
        if (!keep.get().is(Kind::Bool) || !keep.get().as_bool()) continue;
      }
      if (lc.projection) {
        ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, eval(*lc.projection, inner));
        out.push_back(std::move(v));
      } else {
        out.push_back(element);
      }
    }
    return RuntimeValue::list(std::move(out));
  }

  // Held by reference, and parameter operands point into it, so the parameters must outlive the
  // evaluator and its operands.
  const Params& params_;
  std::size_t depth_ = 0;
};

}  // namespace

// Joins the parts of a qualified name with dots and lowers ASCII letters only, independent of the
// locale: parts `Foo` and `Bar` give `foo.bar`. Other bytes stay as they are.
std::string function_name(const expr::FunctionCall& call) {
  std::string name;
  for (size_t i = 0; i < call.name.size(); ++i) {
    if (i) name += '.';
    name += call.name[i].name;
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Each call has its own Evaluator, so the depth count starts at zero and is not shared between
// calls.
EvalResult<RuntimeValue> evaluate(const Expr& expr, const Row& row, const Params& params) {
  return Evaluator(params).eval(expr, row);
}

EvalResult<bool> evaluate_predicate(const Expr& expr, const Row& row, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(RuntimeValue v, Evaluator(params).eval(expr, row));
  // Null and values that are not Bool count as false, so a row whose condition is unknown is not
  // accepted; evaluation errors are still passed on by the line above.
  return v.is(RuntimeValue::Kind::Bool) && v.as_bool();
}

}  // namespace zorbel
