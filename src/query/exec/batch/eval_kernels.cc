#include "query/exec/batch/eval_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel_chunks.h"
#include "query/exec/batch/eval_rows.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/batch/text_kernels.h"
#include "query/exec/eval/expr.h"
#include "query/exec/eval/functions.h"
#include "query/exec/values/compare.h"
#include "query/parser/comparison.h"
#include "query/parser/grammar.h"

namespace zorbel::batch {
namespace {

using CKind = Column::Kind;
using VKind = RuntimeValue::Kind;

// The kernels descend at most this many levels and leave anything deeper
// to the evaluator as a whole. The evaluator's depth limit then never tells
// the two paths apart: parsed expressions nest at most kMaxNestingDepth
// levels and the planner's rewrites add a few, so neither a part handed to
// the evaluator at some depth nor the whole comes near kMaxEvalDepth.
constexpr std::size_t kMaxKernelDepth = 64;
static_assert(kMaxKernelDepth + kMaxNestingDepth + 400 <= kMaxEvalDepth);

bool packed(CKind k) { return k == CKind::Int || k == CKind::Float || k == CKind::Bool || k == CKind::Str; }
bool numeric(CKind k) { return k == CKind::Int || k == CKind::Float; }

// Per cell of a truth value: 0 false, 1 true, 2 Null (or, as an operand
// of boolean logic, anything but a Bool).
using Truths = std::vector<uint8_t>;
constexpr uint8_t kUnknown = 2;

// A Bool column from truths.
Column truth_column(const Truths& t) {
  std::vector<int64_t> vals = fresh_vector<int64_t>(t.size());
  for (std::size_t r = 0; r < t.size(); ++r) vals[r] = t[r] & 1;
  Column c = Column::bools(std::move(vals));
  for (std::size_t r = 0; r < t.size(); ++r) {
    if (t[r] == kUnknown) c.set_null(r);
  }
  return c;
}

// One operand of a kernel: a column over the rows, borrowed from the table
// or computed, or a single cell standing for every row (literals,
// parameters and what is computed from them alone). Truth values
// (comparisons, logic) are kept as Truths and become a column only when
// something other than logic reads them.
class Operand {
 public:
  static Operand borrow(const Column& c) {
    Operand o;
    o.borrowed_ = &c;
    return o;
  }
  static Operand own(Column c) {
    Operand o;
    o.owned_ = std::move(c);
    return o;
  }
  static Operand constant(RuntimeValue v) { return one_cell(Column::from_values({std::move(v)})); }
  static Operand one_cell(Column c) {
    Operand o = own(std::move(c));
    o.one_ = true;
    return o;
  }
  static Operand truths(Truths t, bool one) {
    Operand o;
    o.truths_ = std::move(t);
    o.has_truths_ = true;
    o.one_ = one;
    return o;
  }

  const Column& column() const {
    if (has_truths_ && !column_built_) {
      owned_ = truth_column(truths_);
      column_built_ = true;
    }
    return borrowed_ ? *borrowed_ : owned_;
  }
  CKind kind() const { return has_truths_ ? CKind::Bool : column().kind(); }
  bool one() const { return one_; }
  // The column's cell standing for row r.
  std::size_t at(std::size_t r) const { return one_ ? 0 : r; }

  // The truth of each of `m` cells (m is 1 for a single cell).
  Truths take_truths(std::size_t m) && {
    if (has_truths_) return one_ ? Truths(m, truths_[0]) : std::move(truths_);
    const Column& c = column();
    Truths out(m, kUnknown);
    if (c.kind() == CKind::Bool) {
      for (std::size_t r = 0; r < m; ++r) {
        out[r] = c.is_null(at(r)) ? kUnknown : static_cast<uint8_t>(c.bool_at(at(r)));
      }
    } else if (c.kind() == CKind::Value) {
      for (std::size_t r = 0; r < m; ++r) {
        const RuntimeValue& v = c.value_at(at(r));
        if (v.is(VKind::Bool)) out[r] = v.as_bool() ? 1 : 0;
      }
    }
    return out;
  }

  // The cells of `rows` rows as a column of their own.
  Column take(std::size_t rows) && {
    if (one_) return column().gather(std::vector<uint32_t>(rows, 0));
    if (borrowed_) return *borrowed_;
    column();
    return std::move(owned_);
  }

  // The rows, of `rows`, on which the value is exactly true.
  std::vector<uint32_t> true_rows_of(std::size_t rows) && {
    if (!has_truths_) return true_rows(std::move(*this).take(rows));
    std::vector<uint32_t> out(rows);
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      out[kept] = static_cast<uint32_t>(r);
      kept += truths_[at(r)] == 1;
    }
    out.resize(kept);
    return out;
  }

 private:
  const Column* borrowed_ = nullptr;
  mutable Column owned_;
  Truths truths_;
  bool has_truths_ = false;
  mutable bool column_built_ = false;
  bool one_ = false;
};

using Maybe = std::optional<Operand>;

// Packed cells read in place: row r reads cell r, or cell 0 for every row
// of a single cell.
template <bool One>
struct Cells {
  explicit Cells(const Operand& o)
      : c(o.column()),
        nulls(c.nulls().empty() ? nullptr : c.nulls().data()),
        ints(c.int_data()),
        floats(c.float_data()),
        ends(c.str_ends()),
        text(c.str_bytes().data()) {}
  static std::size_t at(std::size_t r) { return One ? 0 : r; }
  bool null(std::size_t r) const { return nulls != nullptr && nulls[at(r)] != 0; }
  int64_t i(std::size_t r) const { return ints[at(r)]; }
  double f(std::size_t r) const { return floats[at(r)]; }
  std::string_view s(std::size_t r) const {
    const std::size_t k = at(r);
    const uint32_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(text + begin, ends[k] - begin);
  }
  template <bool Int>
  double num(std::size_t r) const {
    if constexpr (Int) {
      return static_cast<double>(i(r));
    } else {
      return f(r);
    }
  }

  // Marks Null (kUnknown) the truths of the rows whose cell is null.
  void null_out(uint8_t* __restrict out, std::size_t m) const {
    if (nulls == nullptr) return;
    if constexpr (One) {
      if (nulls[0] != 0) std::fill(out, out + m, kUnknown);
    } else {
      // Without branches: 0 and 1 become 2 (kUnknown) where the cell is null.
      for (std::size_t r = 0; r < m; ++r) {
        const uint8_t x = static_cast<uint8_t>(out[r] | ((nulls[r] != 0) << 1));
        out[r] = static_cast<uint8_t>(x & ~(x >> 1));
      }
    }
  }

  // Sets to 1 the mask bytes of the rows whose cell is null.
  void null_into(uint8_t* __restrict mask, std::size_t m) const {
    if (nulls == nullptr) return;
    if constexpr (One) {
      if (nulls[0] != 0) std::fill(mask, mask + m, uint8_t{1});
    } else {
      for (std::size_t r = 0; r < m; ++r) mask[r] |= static_cast<uint8_t>(nulls[r] != 0);
    }
  }

  const Column& c;
  const uint8_t* const nulls;
  const int64_t* const ints;
  const double* const floats;
  // Text cells in place (Str kind).
  const uint32_t* const ends;
  const char* const text;
};

// Calls f with the cells of two operands of a kernel over `m` rows: a single
// cell is read as one only when the other side has every row.
template <typename F>
auto with_cells(const Operand& l, const Operand& r, F f) {
  if (l.one() && !r.one()) return f(Cells<true>(l), Cells<false>(r));
  if (r.one() && !l.one()) return f(Cells<false>(l), Cells<true>(r));
  return f(Cells<false>(l), Cells<false>(r));
}

// Rows null on either side, or empty when neither side has a null.
template <typename L, typename R>
std::vector<uint8_t> either_null(const L& a, const R& b, std::size_t m) {
  if (a.nulls == nullptr && b.nulls == nullptr) return {};
  std::vector<uint8_t> out(m, 0);
  a.null_into(out.data(), m);
  b.null_into(out.data(), m);
  return out;
}

template <typename C>
C with_nulls(C column, const std::vector<uint8_t>& nulls) {
  for (std::size_t r = 0; r < nulls.size(); ++r) {
    if (nulls[r] != 0) column.set_null(r);
  }
  return column;
}

// A computed operand of `m` cells: one cell when both inputs are single.
Operand result(Column c, bool one) { return one ? Operand::one_cell(std::move(c)) : Operand::own(std::move(c)); }

// The cell of row r as a runtime value; packed cells are built in `scratch`.
const RuntimeValue& cell(const Operand& o, std::size_t r, RuntimeValue& scratch) {
  const Column& c = o.column();
  if (c.kind() == CKind::Value) return c.value_at(o.at(r));
  scratch = c.value(o.at(r));
  return scratch;
}

// ---- comparisons ----------------------------------------------------------

template <typename T>
Ordering order_of(const T& a, const T& b) {
  return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// 0 false, 1 true, 2 Null: the comparison `Op` of a pair whose ordering is
// `o` (Incomparable: different kinds or NaN, which are unequal).
template <BinaryOp Op>
int outcome(Ordering o) {
  if constexpr (Op == BinaryOp::Eq) {
    return o == Ordering::Equal;
  } else if constexpr (Op == BinaryOp::Neq) {
    return o != Ordering::Equal;
  } else {
    if (o == Ordering::Incomparable) return 2;
    if constexpr (Op == BinaryOp::Lt) return o == Ordering::Less;
    if constexpr (Op == BinaryOp::Gt) return o == Ordering::Greater;
    if constexpr (Op == BinaryOp::Le) return o != Ordering::Greater;
    return o != Ordering::Less;
  }
}

template <BinaryOp Op, typename L, typename R, typename Order>
Truths compare_loop(std::size_t m, const L& l, const R& r, Order order) {
  Truths out(m);
  // Byte stores could alias the columns' members unless said otherwise.
  uint8_t* __restrict o = out.data();
  for (std::size_t i = 0; i < m; ++i) o[i] = static_cast<uint8_t>(outcome<Op>(order(i)));
  // Null on either side is Null, whatever the stored cell holds.
  l.null_out(o, m);
  r.null_out(o, m);
  return out;
}

template <typename L, typename R, typename Order>
Truths compare_with(BinaryOp op, std::size_t m, const L& l, const R& r, Order order) {
  switch (op) {
    case BinaryOp::Eq: return compare_loop<BinaryOp::Eq>(m, l, r, order);
    case BinaryOp::Neq: return compare_loop<BinaryOp::Neq>(m, l, r, order);
    case BinaryOp::Lt: return compare_loop<BinaryOp::Lt>(m, l, r, order);
    case BinaryOp::Gt: return compare_loop<BinaryOp::Gt>(m, l, r, order);
    case BinaryOp::Le: return compare_loop<BinaryOp::Le>(m, l, r, order);
    default: return compare_loop<BinaryOp::Ge>(m, l, r, order);
  }
}

// The truth of `a Op b` as outcome<Op> gives it for two numbers, without
// branches: a NaN on either side is unequal to everything and makes an
// ordering Null.
template <BinaryOp Op>
uint8_t float_outcome(double a, double b) {
  if constexpr (Op == BinaryOp::Eq) return static_cast<uint8_t>(a == b);
  if constexpr (Op == BinaryOp::Neq) return static_cast<uint8_t>(!(a == b));
  const auto nan = static_cast<uint8_t>((a != a) | (b != b));
  uint8_t holds = 0;
  if constexpr (Op == BinaryOp::Lt) holds = a < b;
  if constexpr (Op == BinaryOp::Gt) holds = a > b;
  if constexpr (Op == BinaryOp::Le) holds = a <= b;
  if constexpr (Op == BinaryOp::Ge) holds = a >= b;
  return static_cast<uint8_t>(holds | (nan << 1));
}

template <BinaryOp Op, bool LInt, bool RInt, typename L, typename R>
Truths float_loop_of(std::size_t m, const L& l, const R& r) {
  Truths out(m);
  uint8_t* __restrict o = out.data();
  for (std::size_t i = 0; i < m; ++i) o[i] = float_outcome<Op>(l.template num<LInt>(i), r.template num<RInt>(i));
  l.null_out(o, m);
  r.null_out(o, m);
  return out;
}

template <bool LInt, bool RInt, typename L, typename R>
Truths compare_floats(BinaryOp op, const L& l, const R& r, std::size_t m) {
  switch (op) {
    case BinaryOp::Eq: return float_loop_of<BinaryOp::Eq, LInt, RInt>(m, l, r);
    case BinaryOp::Neq: return float_loop_of<BinaryOp::Neq, LInt, RInt>(m, l, r);
    case BinaryOp::Lt: return float_loop_of<BinaryOp::Lt, LInt, RInt>(m, l, r);
    case BinaryOp::Gt: return float_loop_of<BinaryOp::Gt, LInt, RInt>(m, l, r);
    case BinaryOp::Le: return float_loop_of<BinaryOp::Le, LInt, RInt>(m, l, r);
    default: return float_loop_of<BinaryOp::Ge, LInt, RInt>(m, l, r);
  }
}

// Both sides packed: the comparison by kinds, as compare_values and
// values_equal give it.
template <typename L, typename R>
Truths compare_cells(BinaryOp op, CKind lk, CKind rk, const L& l, const R& r, std::size_t m) {
  if (numeric(lk) && numeric(rk)) {
    if (lk == CKind::Int && rk == CKind::Int) {
      return compare_with(op, m, l, r, [&](std::size_t i) { return order_of(l.i(i), r.i(i)); });
    }
    if (lk == CKind::Int) return compare_floats<true, false>(op, l, r, m);
    if (rk == CKind::Int) return compare_floats<false, true>(op, l, r, m);
    return compare_floats<false, false>(op, l, r, m);
  }
  if (lk != rk) return compare_with(op, m, l, r, [](std::size_t) { return Ordering::Incomparable; });
  if (lk == CKind::Bool) {
    return compare_with(op, m, l, r, [&](std::size_t i) { return order_of(l.i(i) != 0, r.i(i) != 0); });
  }
  return compare_with(op, m, l, r, [&](std::size_t i) {
    const int c = l.s(i).compare(r.s(i));
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
  });
}

Truths compare_packed(BinaryOp op, const Operand& l, const Operand& r, std::size_t m) {
  return with_cells(l, r, [&](const auto& a, const auto& b) { return compare_cells(op, l.kind(), r.kind(), a, b, m); });
}

// ---- arithmetic -----------------------------------------------------------

// The integer result of `a Op b`, or false where the evaluator fails.
template <BinaryOp Op>
bool int_cell(int64_t a, int64_t b, int64_t& out) {
  if constexpr (Op == BinaryOp::Add) return !__builtin_add_overflow(a, b, &out);
  if constexpr (Op == BinaryOp::Sub) return !__builtin_sub_overflow(a, b, &out);
  if constexpr (Op == BinaryOp::Mul) return !__builtin_mul_overflow(a, b, &out);
  if (b == 0 || (a == std::numeric_limits<int64_t>::min() && b == -1)) return false;
  if constexpr (Op == BinaryOp::Div) {
    out = a / b;
  } else {
    // Euclidean, as the evaluator gives it: never negative.
    int64_t rem = a % b;
    if (rem < 0) rem = b < 0 ? rem - b : rem + b;
    out = rem;
  }
  return true;
}

// Division and remainder of 32-bit unsigned values by one divisor d >= 2,
// by multiplying with a precomputed inverse (exact for every such value).
struct Divider {
  explicit Divider(uint32_t d) : d(d), inverse(UINT64_MAX / d + 1) {}
  uint32_t d;
  uint64_t inverse;
  uint64_t quotient(uint64_t a) const { return static_cast<uint64_t>((static_cast<unsigned __int128>(inverse) * a) >> 64); }
  uint64_t remainder(uint64_t a) const {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(inverse * a) * d) >> 64);
  }
};

// Cells of `l` divided by one divisor (Div or Mod): the cells that fit 32
// unsigned bits through Divider, the others as int_cell gives them; false
// where int_cell fails.
template <BinaryOp Op, typename L>
bool divide_by_one(const L& l, const Divider& by, int64_t* __restrict out, std::size_t m,
                   const std::vector<uint8_t>& nulls) {
  const auto d = static_cast<int64_t>(by.d);
  for (std::size_t i = 0; i < m; ++i) {
    const int64_t a = l.i(i);
    if (static_cast<uint64_t>(a) <= UINT32_MAX) {
      const auto u = static_cast<uint64_t>(a);
      out[i] = static_cast<int64_t>(Op == BinaryOp::Div ? by.quotient(u) : by.remainder(u));
    } else if (!int_cell<Op>(a, d, out[i])) {
      if (nulls.empty() || nulls[i] == 0) return false;
      out[i] = 0;
    }
  }
  return true;
}

template <BinaryOp Op, typename L, typename R>
std::optional<Column> int_loop(const L& l, const R& r, std::size_t m) {
  std::vector<uint8_t> nulls = either_null(l, r, m);
  std::vector<int64_t> vals = fresh_vector<int64_t>(m);
  if constexpr ((Op == BinaryOp::Div || Op == BinaryOp::Mod) && std::is_same_v<R, Cells<true>>) {
    // One divisor for every row: no hardware division per row.
    if (m > 0 && !r.null(0) && r.i(0) >= 2 && r.i(0) <= UINT32_MAX) {
      if (!divide_by_one<Op>(l, Divider(static_cast<uint32_t>(r.i(0))), vals.data(), m, nulls)) return std::nullopt;
      return with_nulls(Column::ints(std::move(vals)), nulls);
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!int_cell<Op>(l.i(i), r.i(i), vals[i])) {
      if (nulls.empty() || nulls[i] == 0) return std::nullopt;
      vals[i] = 0;
    }
  }
  return with_nulls(Column::ints(std::move(vals)), nulls);
}

template <bool LInt, bool RInt, typename L, typename R>
std::optional<Column> float_loop(BinaryOp op, const L& l, const R& r, std::size_t m) {
  std::vector<uint8_t> nulls = either_null(l, r, m);
  if constexpr (RInt) {
    // The evaluator refuses any division by the integer zero.
    if (op == BinaryOp::Div) {
      for (std::size_t i = 0; i < m; ++i) {
        if (r.i(i) == 0 && (nulls.empty() || nulls[i] == 0)) return std::nullopt;
      }
    }
  }
  std::vector<double> vals = fresh_vector<double>(m);
  auto run = [&](auto f) {
    double* __restrict out = vals.data();
    for (std::size_t i = 0; i < m; ++i) out[i] = f(l.template num<LInt>(i), r.template num<RInt>(i));
  };
  switch (op) {
    case BinaryOp::Add: run([](double a, double b) { return a + b; }); break;
    case BinaryOp::Sub: run([](double a, double b) { return a - b; }); break;
    case BinaryOp::Mul: run([](double a, double b) { return a * b; }); break;
    case BinaryOp::Div: run([](double a, double b) { return a / b; }); break;
    case BinaryOp::Mod: run([](double a, double b) { return std::fmod(a, b); }); break;
    default: run([](double a, double b) { return std::pow(a, b); }); break;
  }
  return with_nulls(Column::floats(std::move(vals)), nulls);
}

// Both sides Int or Float.
template <typename L, typename R>
std::optional<Column> arithmetic_cells(BinaryOp op, bool li, bool ri, const L& l, const R& r, std::size_t m) {
  if (li && ri) {
    switch (op) {
      case BinaryOp::Add: return int_loop<BinaryOp::Add>(l, r, m);
      case BinaryOp::Sub: return int_loop<BinaryOp::Sub>(l, r, m);
      case BinaryOp::Mul: return int_loop<BinaryOp::Mul>(l, r, m);
      case BinaryOp::Div: return int_loop<BinaryOp::Div>(l, r, m);
      case BinaryOp::Mod: return int_loop<BinaryOp::Mod>(l, r, m);
      default: return float_loop<true, true>(op, l, r, m);
    }
  }
  if (li) return float_loop<true, false>(op, l, r, m);
  if (ri) return float_loop<false, true>(op, l, r, m);
  return float_loop<false, false>(op, l, r, m);
}

std::optional<Column> arithmetic_numbers(BinaryOp op, const Operand& l, const Operand& r, std::size_t m) {
  return with_cells(l, r, [&](const auto& a, const auto& b) {
    return arithmetic_cells(op, l.kind() == CKind::Int, r.kind() == CKind::Int, a, b, m);
  });
}

// ---- logic ----------------------------------------------------------------

// AND, OR and XOR of two truths (index a * 3 + b).
constexpr uint8_t kAnd[9] = {0, 0, 0, 0, 1, kUnknown, 0, kUnknown, kUnknown};
constexpr uint8_t kOr[9] = {0, 1, kUnknown, 1, 1, 1, kUnknown, 1, kUnknown};
constexpr uint8_t kXor[9] = {0, 1, kUnknown, 1, 0, kUnknown, kUnknown, kUnknown, kUnknown};

void logic(BinaryOp op, Truths& a, const Truths& b) {
  const uint8_t* table = op == BinaryOp::And ? kAnd : op == BinaryOp::Or ? kOr : kXor;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = table[a[i] * 3 + b[i]];
}

// ---- the kernels ----------------------------------------------------------

class Kernels {
 public:
  Kernels(const Table& table, const Params& params, SpareBuffers* spares = nullptr)
      : table_(table), params_(params), spares_(spares) {}

  Maybe operand(const Expr& e) {
    if (depth_ >= kMaxKernelDepth) return std::nullopt;
    ++depth_;
    Maybe out = dispatch(e);
    --depth_;
    return out;
  }

 private:
  Maybe dispatch(const Expr& e) {
    if (e.is<expr::Literal>() || e.is<expr::Parameter>()) return constant(e);
    if (const auto* x = e.as<expr::Variable>()) return variable(e, x->name.name);
    if (const auto* x = e.as<expr::Property>()) return property(e, *x->access);
    if (const auto* x = e.as<expr::Binary>()) return binary(x->op, *x->lhs, *x->rhs, e.span);
    if (const auto* x = e.as<expr::Unary>()) return unary(e, *x);
    if (const auto* x = e.as<expr::IsNull>()) return is_null(*x);
    if (const auto* x = e.as<expr::StringOp>()) return string_op(*x);
    if (const auto* x = e.as<expr::Between>()) return between(*x, e.span);
    if (const auto* x = e.as<expr::FunctionCall>()) return call(*x, e.span);
    if (const auto* x = e.as<expr::Case>()) return case_of(*x);
    if (const auto* x = e.as<expr::In>()) {
      return each_row({x->lhs.get(), x->rhs.get()}, [](ValueList& v) -> EvalResult<RuntimeValue> {
        return eval_in_list(v[0], v[1]);
      });
    }
    if (const auto* x = e.as<expr::List>()) {
      std::vector<const Expr*> items;
      for (const Expr& item : x->items) items.push_back(&item);
      return each_row(std::move(items),
                      [](ValueList& v) -> EvalResult<RuntimeValue> { return RuntimeValue::list(std::move(v)); });
    }
    return by_rows(e);
  }

  std::size_t rows() const { return table_.rows; }

  // The part `e` evaluated row by row.
  Maybe by_rows(const Expr& e) {
    auto column = evaluate_rows(e, table_, params_);
    if (!column.ok()) return std::nullopt;
    return Operand::own(std::move(column).value());
  }

  // A literal or parameter: one value for every row.
  Maybe constant(const Expr& e) {
    auto v = evaluate(e, Row(), params_);
    if (!v.ok()) return std::nullopt;
    return Operand::constant(std::move(v).value());
  }

  const Slot* slot(const std::string& name) const {
    auto it = table_.slots.find(name);
    return it == table_.slots.end() ? nullptr : &it->second;
  }

  Maybe variable(const Expr& e, const std::string& name) {
    const Slot* s = slot(name);
    if (s == nullptr) return std::nullopt;
    if (const Column* c = std::get_if<Column>(s)) return Operand::borrow(*c);
    return by_rows(e);
  }

  // `v.key` on a node or relationship slot reads the slot's property column
  // (Null where the binding is Null); `_id` gives the id's text.
  Maybe property(const Expr& e, const PropertyAccess& access) {
    const auto* var = access.object.as<expr::Variable>();
    const Slot* s = var ? slot(var->name.name) : nullptr;
    if (s == nullptr || std::holds_alternative<Column>(*s)) return by_rows(e);
    const std::string& key = access.key.name;
    if (const NodeSlot* n = std::get_if<NodeSlot>(s)) {
      if (key == "_id") {
        return id_texts(n->present, NodeId::kTextSize, [&](std::size_t r, char* text) { n->ids[r].write_to(text); });
      }
      return property_cells(n->properties, n->present, key);
    }
    const RelSlot& rel = std::get<RelSlot>(*s);
    if (key == "_id") {
      return id_texts(rel.present, 2 * NodeId::kTextSize + 1, [&](std::size_t r, char* text) {
        rel.src[r].write_to(text);
        text[NodeId::kTextSize] = ':';
        rel.dst[r].write_to(text + NodeId::kTextSize + 1);
      });
    }
    return property_cells(rel.properties, rel.present, key);
  }

  Operand property_cells(const std::map<std::string, Column, std::less<>>& properties,
                         const std::vector<uint8_t>& present, const std::string& key) {
    auto it = properties.find(key);
    if (it == properties.end()) return Operand::own(Column::nulls_of(rows()));
    if (present.empty()) return Operand::borrow(it->second);
    Column c = it->second;
    for (std::size_t r = 0; r < rows(); ++r) {
      if (present[r] == 0) c.set_null(r);
    }
    return Operand::own(std::move(c));
  }

  // The id texts of the present rows, `width` characters each, written
  // by `write(r, at)` on a few threads.
  template <typename Write>
  Operand id_texts(const std::vector<uint8_t>& present, std::size_t width, Write write) {
    constexpr std::size_t kRowsPerChunk = 65536;
    std::shared_ptr<std::vector<uint32_t>> shared_ends = spare<std::vector<uint32_t>>(rows());
    std::vector<uint32_t>& ends = *shared_ends;
    std::size_t size = 0;
    if (present.empty()) {
      size = rows() * width;
      for_each_chunk(rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) ends[r] = static_cast<uint32_t>((r + 1) * width);
      });
    } else {
      for (std::size_t r = 0; r < rows(); ++r) {
        if (present[r] != 0) size += width;
        ends[r] = static_cast<uint32_t>(size);
      }
    }
    std::shared_ptr<std::string> shared_text = spare<std::string>(size);
    char* text = shared_text->data();
    for_each_chunk(rows(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        if (present.empty() || present[r] != 0) write(r, text + ends[r] - width);
      }
    });
    Column c = Column::shared_ascii_strs(std::move(shared_ends), std::move(shared_text));
    for (std::size_t r = 0; r < present.size(); ++r) {
      if (present[r] == 0) c.set_null(r);
    }
    return Operand::own(std::move(c));
  }

  // `n` cells for a kernel to write each of: from the spare buffers when
  // there are some, else fresh.
  template <typename C>
  std::shared_ptr<C> spare(std::size_t n) {
    if (spares_ != nullptr) return spares_->take<C>(n);
    if constexpr (std::is_same_v<C, std::string>) {
      return std::make_shared<C>(fresh_text(n));
    } else {
      return std::make_shared<C>(fresh_vector<typename C::value_type>(n));
    }
  }

  // Both sides evaluated (the evaluator does not stop early), then the
  // operator cell by cell.
  Maybe binary(BinaryOp op, const Expr& lhs, const Expr& rhs, Span span) {
    Maybe l = operand(lhs);
    if (!l) return std::nullopt;
    Maybe r = operand(rhs);
    if (!r) return std::nullopt;
    return apply(op, std::move(*l), std::move(*r), span);
  }

  Maybe apply(BinaryOp op, Operand l, Operand r, Span span) {
    const bool one = l.one() && r.one();
    const std::size_t m = one ? 1 : rows();
    const CKind lk = l.kind(), rk = r.kind();
    switch (op) {
      case BinaryOp::And:
      case BinaryOp::Or:
      case BinaryOp::Xor: {
        Truths a = std::move(l).take_truths(m);
        const Truths b = std::move(r).take_truths(m);
        logic(op, a, b);
        return Operand::truths(std::move(a), one);
      }
      default: break;
    }
    if (lk == CKind::Null || rk == CKind::Null) return result(Column::nulls_of(m), one);
    const bool arithmetic = op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul ||
                            op == BinaryOp::Div || op == BinaryOp::Mod || op == BinaryOp::Pow;
    if (is_comparison(op) && packed(lk) && packed(rk)) {
      return Operand::truths(compare_packed(op, l, r, m), one);
    }
    if (arithmetic && numeric(lk) && numeric(rk)) {
      std::optional<Column> c = arithmetic_numbers(op, l, r, m);
      if (!c) return std::nullopt;
      return result(std::move(*c), one);
    }
    return each_cell(m, one, l, r, [&](const RuntimeValue& a, const RuntimeValue& b) {
      return apply_binary_op(op, a, b, span);
    });
  }

  // Any kinds: the evaluator's operator on each pair of cells.
  template <typename F>
  Maybe each_cell(std::size_t m, bool one, const Operand& l, const Operand& r, F f) {
    std::vector<RuntimeValue> out;
    out.reserve(m);
    RuntimeValue ls, rs;
    for (std::size_t i = 0; i < m; ++i) {
      EvalResult<RuntimeValue> v = f(cell(l, i, ls), cell(r, i, rs));
      if (!v.ok()) return std::nullopt;
      out.push_back(std::move(v).value());
    }
    return result(Column::from_values(std::move(out)), one);
  }

  // The parts `parts` as operands, then `f` on each row's cells (copies).
  // The result is a single cell when every part is one: everything `f`
  // stands for is a pure function of the cells.
  template <typename F>
  Maybe each_row(std::vector<const Expr*> parts, F f, std::vector<Operand> given = {}) {
    std::vector<Operand> ops = std::move(given);
    for (const Expr* part : parts) {
      Maybe v = operand(*part);
      if (!v) return std::nullopt;
      ops.push_back(std::move(*v));
    }
    bool one = true;
    for (const Operand& o : ops) one = one && o.one();
    const std::size_t m = one ? 1 : rows();
    std::vector<RuntimeValue> out;
    out.reserve(m);
    for (std::size_t r = 0; r < m; ++r) {
      ValueList cells;
      cells.reserve(ops.size());
      for (const Operand& o : ops) cells.push_back(o.column().value(o.at(r)));
      EvalResult<RuntimeValue> v = f(cells);
      if (!v.ok()) return std::nullopt;
      out.push_back(std::move(v).value());
    }
    return result(Column::from_values(std::move(out)), one);
  }

  // A function of its evaluated arguments. The functions that read only a
  // node's id and label, or a relationship's key, get the binding without
  // its properties.
  Maybe call(const expr::FunctionCall& c, Span span) {
    const std::string name = function_name(c);
    if (name == "__label_eq") {
      if (Maybe checked = label_check(c)) return checked;
    }
    std::vector<Operand> given;
    std::vector<const Expr*> parts;
    for (const Expr& a : c.args) parts.push_back(&a);
    if (parts.size() == 1 && is_text_function(name)) {
      Maybe v = operand(*parts[0]);
      if (!v) return std::nullopt;
      const bool one = v->one();
      switch (v->kind()) {
        case CKind::Str: {
          std::optional<Column> out = text_function(name, v->column());
          if (!out) return std::nullopt;
          return result(std::move(*out), one);
        }
        case CKind::Value: break;
        default: return result(Column::nulls_of(one ? 1 : rows()), one);  // not a text: Null
      }
      given.push_back(std::move(*v));
      parts.clear();
    }
    const bool identity_only = name == "id" || name == "labels" || name == "type" || name == "__label_eq";
    if (identity_only && !parts.empty()) {
      const auto* var = parts[0]->as<expr::Variable>();
      const Slot* s = var ? slot(var->name.name) : nullptr;
      if (s != nullptr && !std::holds_alternative<Column>(*s)) {
        given.push_back(Operand::own(identities(*s)));
        parts.erase(parts.begin());
      }
    }
    return each_row(
        std::move(parts), [&](ValueList& v) { return call_function(name, std::move(v), span); }, std::move(given));
  }

  // Every part of a CASE over every row, then each row's pick. A row reads
  // fewer parts row by row; the parts are pure, so computing more changes
  // nothing but where a part fails, and then the whole expression goes row
  // by row.
  Maybe case_of(const expr::Case& c) {
    if (!c.operand) {
      if (Maybe picked = searched_case(c)) return picked;
    }
    std::vector<const Expr*> parts;
    if (c.operand) parts.push_back(c.operand->get());
    for (const CaseBranch& arm : c.branches) {
      parts.push_back(&arm.when);
      parts.push_back(&arm.then);
    }
    if (c.else_expr) parts.push_back(c.else_expr->get());
    const bool simple = c.operand.has_value();
    const std::size_t arms = c.branches.size();
    const bool has_else = c.else_expr.has_value();
    return each_row(std::move(parts), [&](ValueList& v) -> EvalResult<RuntimeValue> {
      const std::size_t first = simple ? 1 : 0;
      for (std::size_t i = 0; i < arms; ++i) {
        const RuntimeValue& when = v[first + 2 * i];
        const bool selected = simple ? values_equal(v[0], when) : when.is(VKind::Bool) && when.as_bool();
        if (selected) return std::move(v[first + 2 * i + 1]);
      }
      return has_else ? std::move(v.back()) : RuntimeValue::null();
    });
  }

  // CASE WHEN ... THEN ...: each row's arm from the truths of the WHEN
  // parts (the first exactly true, else ELSE), then that arm's cell. Texts
  // stay packed, and so do integers, floats or booleans when every arm
  // holds that one kind (or Null); other values are taken cell by cell.
  // Nothing where some part has no kernel.
  Maybe searched_case(const expr::Case& c) {
    const std::size_t m = rows();
    const std::size_t arms = c.branches.size();
    std::vector<uint32_t> arm(m, static_cast<uint32_t>(arms));
    for (std::size_t i = 0; i < arms; ++i) {
      Maybe when = operand(c.branches[i].when);
      if (!when) return std::nullopt;
      const Truths t = std::move(*when).take_truths(m);
      // Without a branch per row: the arms rows take follow no pattern.
      const uint32_t none = static_cast<uint32_t>(arms), shift = static_cast<uint32_t>(arms - i);
      for (std::size_t r = 0; r < m; ++r) {
        arm[r] -= shift * (static_cast<uint32_t>(arm[r] == none) & static_cast<uint32_t>(t[r] == 1));
      }
    }
    std::vector<Operand> values;
    values.reserve(arms + 1);
    for (std::size_t i = 0; i <= arms; ++i) {
      const Expr* part = i < arms ? &c.branches[i].then : (c.else_expr ? c.else_expr->get() : nullptr);
      Maybe v = part ? operand(*part) : Maybe(Operand::constant(RuntimeValue::null()));
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    // The one packed kind every arm holds, Null when they hold none.
    CKind kind = CKind::Null;
    bool one_kind = true;
    for (const Operand& v : values) {
      if (v.kind() == CKind::Null) continue;
      one_kind = one_kind && packed(v.kind()) && (kind == CKind::Null || v.kind() == kind);
      kind = v.kind();
    }
    if (!one_kind) {
      std::vector<RuntimeValue> out(m);
      for (std::size_t r = 0; r < m; ++r) {
        const Operand& v = values[arm[r]];
        out[r] = v.column().value(v.at(r));
      }
      return Operand::own(Column::from_values(std::move(out)));
    }
    // Each arm's cells read in place; a single cell stands for every row.
    struct Arm {
      const Column* column;
      std::size_t step;  // 0 for a single cell, else 1
      bool all_null;
      const uint8_t* nulls;  // null when no cell is Null
    };
    std::vector<Arm> arms_of;
    arms_of.reserve(values.size());
    for (const Operand& v : values) {
      const Column& col = v.column();
      const bool all_null = v.kind() == CKind::Null || (v.one() && col.is_null(0));
      arms_of.push_back(Arm{&col, v.one() ? 0U : 1U, all_null, col.nulls().empty() ? nullptr : col.nulls().data()});
    }
    std::vector<uint8_t> nulls(m, 0);
    bool any_null = false;
    // Row r takes cell `cell` of arm `a` (`pick(r, a, cell)`), or a Null.
    const auto each = [&](auto&& pick) {
      for (std::size_t r = 0; r < m; ++r) {
        const uint32_t a = arm[r];
        const Arm& from = arms_of[a];
        const std::size_t cell = r * from.step;
        if (from.all_null || (from.nulls != nullptr && from.nulls[cell] != 0)) {
          nulls[r] = 1;
          any_null = true;
          continue;
        }
        pick(r, a, cell);
      }
    };
    Column out;
    switch (kind) {
      case CKind::Null: return Operand::own(Column::nulls_of(m));
      case CKind::Int:
      case CKind::Bool: {
        std::vector<const int64_t*> data;
        for (const Arm& a : arms_of) data.push_back(a.all_null ? nullptr : a.column->int_data());
        std::vector<int64_t> vals = fresh_vector<int64_t>(m);
        each([&](std::size_t r, uint32_t a, std::size_t cell) { vals[r] = data[a][cell]; });
        out = kind == CKind::Int ? Column::ints(std::move(vals)) : Column::bools(std::move(vals));
        break;
      }
      case CKind::Float: {
        std::vector<const double*> data;
        for (const Arm& a : arms_of) data.push_back(a.all_null ? nullptr : a.column->float_data());
        std::vector<double> vals = fresh_vector<double>(m);
        each([&](std::size_t r, uint32_t a, std::size_t cell) { vals[r] = data[a][cell]; });
        out = Column::floats(std::move(vals));
        break;
      }
      default: {
        // The text of a single cell (a literal, say) looked up once.
        std::vector<std::string_view> fixed;
        for (const Arm& a : arms_of) fixed.push_back(a.step == 0 && !a.all_null ? a.column->str_at(0) : std::string_view());
        std::vector<uint32_t> ends(m);
        std::string text;
        bool too_long = false;
        each([&](std::size_t r, uint32_t a, std::size_t cell) {
          text.append(arms_of[a].step == 0 ? fixed[a] : arms_of[a].column->str_at(cell));
          too_long = too_long || text.size() > std::numeric_limits<uint32_t>::max();
          ends[r] = static_cast<uint32_t>(text.size());
        });
        if (too_long) return std::nullopt;
        // A Null cell ends where the cell before it does.
        for (std::size_t r = 0; r < m; ++r) {
          if (nulls[r] != 0) ends[r] = r == 0 ? 0 : ends[r - 1];
        }
        out = Column::strs(std::move(ends), std::move(text));
        break;
      }
    }
    return Operand::own(any_null ? with_nulls(std::move(out), nulls) : std::move(out));
  }

  // `__label_eq(v, 'L')` over a node binding: each row's label compared
  // with the text once per label the binding holds, Null where the row
  // holds no node, as the function decides it. Nothing for other arguments.
  Maybe label_check(const expr::FunctionCall& c) const {
    if (c.args.size() != 2) return std::nullopt;
    const auto* var = c.args[0].as<expr::Variable>();
    const auto* lit = c.args[1].as<expr::Literal>();
    if (var == nullptr || lit == nullptr || lit->literal.kind() != Literal::Kind::String) return std::nullopt;
    const Slot* s = slot(var->name.name);
    const NodeSlot* n = s != nullptr ? std::get_if<NodeSlot>(s) : nullptr;
    if (n == nullptr) return std::nullopt;
    const std::string& label = std::get<std::string>(lit->literal.value);
    std::vector<uint8_t> same(n->labels.size());
    for (std::size_t k = 0; k < same.size(); ++k) same[k] = n->labels[k] == label ? 1 : 0;
    Truths t(rows(), 0);
    for (std::size_t r = 0; r < t.size(); ++r) {
      if (n->is_null(r)) {
        t[r] = kUnknown;
      } else if (!same.empty()) {
        t[r] = same[n->row_labels.empty() ? 0 : n->row_labels[r]];
      }
    }
    return Operand::truths(std::move(t), false);
  }

  // The node or relationship of each row without its properties.
  Column identities(const Slot& s) const {
    std::vector<RuntimeValue> out(rows());
    if (const NodeSlot* n = std::get_if<NodeSlot>(&s)) {
      for (std::size_t r = 0; r < rows(); ++r) {
        if (!n->is_null(r)) out[r] = RuntimeValue::node(NodeValue{n->ids[r], n->label(r), {}});
      }
    } else {
      const RelSlot& e = std::get<RelSlot>(s);
      for (std::size_t r = 0; r < rows(); ++r) {
        if (!e.is_null(r)) out[r] = RuntimeValue::rel(RelValue{e.type(r), e.src[r], e.dst[r], {}});
      }
    }
    return Column::from_values(std::move(out));
  }

  Maybe unary(const Expr& e, const expr::Unary& u) {
    Maybe v = operand(*u.operand);
    if (!v) return std::nullopt;
    const bool one = v->one();
    const std::size_t m = one ? 1 : rows();
    if (u.op == UnaryOp::Not) {
      Truths t = std::move(*v).take_truths(m);
      for (uint8_t& x : t) x = x == kUnknown ? kUnknown : static_cast<uint8_t>(x ^ 1);
      return Operand::truths(std::move(t), one);
    }
    const Cells<false> c(*v);
    switch (v->kind()) {
      case CKind::Int: {
        std::vector<int64_t> vals = fresh_vector<int64_t>(m);
        for (std::size_t r = 0; r < m; ++r) {
          if (c.i(r) == std::numeric_limits<int64_t>::min() && !c.null(r)) return std::nullopt;
          vals[r] = c.null(r) ? 0 : -c.i(r);
        }
        return result(with_nulls(Column::ints(std::move(vals)), v->column().nulls()), one);
      }
      case CKind::Float: {
        std::vector<double> vals = fresh_vector<double>(m);
        for (std::size_t r = 0; r < m; ++r) vals[r] = -c.f(r);
        return result(with_nulls(Column::floats(std::move(vals)), v->column().nulls()), one);
      }
      case CKind::Value: return by_rows(e);
      default: return result(Column::nulls_of(m), one);  // only numbers negate
    }
  }

  Maybe is_null(const expr::IsNull& is) {
    // A node or relationship binding is Null on the rows an optional match
    // left empty; no value of it is built.
    std::vector<uint8_t> null_rows;
    bool one = false;
    const auto* var = is.expr->as<expr::Variable>();
    const Slot* s = var ? slot(var->name.name) : nullptr;
    if (s != nullptr && !std::holds_alternative<Column>(*s)) {
      null_rows.resize(rows());
      for (std::size_t r = 0; r < rows(); ++r) {
        null_rows[r] = std::visit([&](const auto& x) -> uint8_t { return x.is_null(r) ? 1 : 0; }, *s);
      }
    } else {
      Maybe v = operand(*is.expr);
      if (!v) return std::nullopt;
      one = v->one();
      const std::size_t m = one ? 1 : rows();
      null_rows.resize(m);
      for (std::size_t r = 0; r < m; ++r) null_rows[r] = v->column().is_null(v->at(r)) ? 1 : 0;
    }
    for (uint8_t& x : null_rows) x = static_cast<uint8_t>(x != static_cast<uint8_t>(is.negated));
    return Operand::truths(std::move(null_rows), one);
  }

  Maybe string_op(const expr::StringOp& so) {
    Maybe l = operand(*so.lhs);
    if (!l) return std::nullopt;
    Maybe r = operand(*so.rhs);
    if (!r) return std::nullopt;
    const bool one = l->one() && r->one();
    const std::size_t m = one ? 1 : rows();
    const CKind lk = l->kind(), rk = r->kind();
    if (lk == CKind::Value || rk == CKind::Value) {
      return each_cell(m, one, *l, *r, [&](const RuntimeValue& a, const RuntimeValue& b) {
        return EvalResult<RuntimeValue>(string_predicate(so.op, a, b));
      });
    }
    // Null unless both are texts.
    if (lk != CKind::Str || rk != CKind::Str) return result(Column::nulls_of(m), one);
    Truths t = with_cells(*l, *r, [&](const auto& a, const auto& b) {
      Truths out(m);
      for (std::size_t i = 0; i < m; ++i) {
        const std::string_view hay = a.s(i), needle = b.s(i);
        switch (so.op) {
          case StringOp::StartsWith: out[i] = hay.starts_with(needle); break;
          case StringOp::EndsWith: out[i] = hay.ends_with(needle); break;
          case StringOp::Contains: out[i] = contains_bytes(hay, needle); break;
        }
      }
      a.null_out(out.data(), m);
      b.null_out(out.data(), m);
      return out;
    });
    return Operand::truths(std::move(t), one);
  }

  // value >= low AND value <= high, which is what the evaluator's range
  // test gives (an incomparable bound is Null).
  Maybe between(const expr::Between& b, Span span) {
    Maybe v = operand(*b.expr);
    if (!v) return std::nullopt;
    Maybe low = operand(*b.low);
    if (!low) return std::nullopt;
    Maybe high = operand(*b.high);
    if (!high) return std::nullopt;
    Maybe above = apply(BinaryOp::Ge, *v, std::move(*low), span);
    if (!above) return std::nullopt;
    Maybe below = apply(BinaryOp::Le, std::move(*v), std::move(*high), span);
    if (!below) return std::nullopt;
    return apply(BinaryOp::And, std::move(*above), std::move(*below), span);
  }

  const Table& table_;
  const Params& params_;
  SpareBuffers* spares_ = nullptr;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Column> evaluate_kernels(const Expr& expr, const Table& table, const Params& params,
                                       SpareBuffers* spares) {
  Kernels kernels(table, params, spares);
  Maybe out = kernels.operand(expr);
  if (!out) return std::nullopt;
  return std::move(*out).take(table.rows);
}

std::optional<std::vector<uint32_t>> filter_kernels(const Expr& predicate, const Table& table,
                                                    const Params& params) {
  Kernels kernels(table, params);
  Maybe out = kernels.operand(predicate);
  if (!out) return std::nullopt;
  return std::move(*out).true_rows_of(table.rows);
}

}  // namespace zorbel::batch
