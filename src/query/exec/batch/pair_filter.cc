/*
 * Decides a conjunction of comparisons for many triples of input row, edge and target at once.
 * make splits the predicate, computes each side as a column over the table it reads, and picks
 * from the two column kinds how the cells will compare. keeps then runs the triples through the
 * terms block by block, and a term can only clear bytes of the caller's keep array, so the order
 * of the terms does not change the outcome. When make returns nothing or keeps returns false, no
 * result here may be used.
 */
#include "query/exec/batch/pair_filter.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "query/exec/batch/eval_kernels.h"
#include "query/exec/values/compare.h"

namespace zorbel::batch {
namespace {

using CKind = Column::Kind;

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Neq || op == BinaryOp::Lt || op == BinaryOp::Gt ||
         op == BinaryOp::Le || op == BinaryOp::Ge;
}

bool packed(CKind k) { return k == CKind::Int || k == CKind::Float || k == CKind::Bool || k == CKind::Str; }
// Bool is left out although its cells are integers too, so that a Bool against an Int is compared
// as two unlike kinds and not as numbers.
bool numeric(CKind k) { return k == CKind::Int || k == CKind::Float; }

// The conjuncts of `e` (AND nested in any way), in the order of the text.
void conjuncts(const Expr& e, std::vector<const Expr*>& out, bool& other) {
  const auto* b = e.as<expr::Binary>();
  // The flag is set and not cleared again: one conjunct that is no comparison makes the filter
  // give up the whole predicate, since dropping it would keep too many rows.
  if (b == nullptr) {
    other = true;
    return;
  }
  if (b->op == BinaryOp::And) {
    conjuncts(*b->lhs, out, other);
    conjuncts(*b->rhs, out, other);
    return;
  }
  if (!is_comparison(b->op)) {
    other = true;
    return;
  }
  out.push_back(&e);
}

// Pairs decided together: a side of one cell reads cell 0 for each.
constexpr std::size_t kBlock = 2048;
// As long as a block, so a side of one cell can be indexed like the others. It also means that
// narrow must not be given more than kBlock pairs.
constexpr std::array<uint32_t, kBlock> kZeros{};

// Clears keep[i] where comparison `op` is not true on pair i's cells, read
// by `l` at lc[i] and by `r` at rc[i]. For floats, NaN is unequal to
// everything and never ordered, whose Null drops the pair too.
template <typename L, typename R>
void narrow_op(BinaryOp op, std::size_t n, const uint32_t* lc, const uint32_t* rc, L l, R r, uint8_t* __restrict keep) {
  // The operator is chosen once, outside the loop, which leaves the loop without a switch per
  // pair. The &= preserves what earlier terms cleared.
  const auto by = [&](auto holds) {
    for (std::size_t i = 0; i < n; ++i) keep[i] &= static_cast<uint8_t>(holds(l(lc[i]), r(rc[i])));
  };
  switch (op) {
    case BinaryOp::Eq: return by([](const auto& x, const auto& y) { return x == y; });
    case BinaryOp::Neq: return by([](const auto& x, const auto& y) { return !(x == y); });
    case BinaryOp::Lt: return by([](const auto& x, const auto& y) { return x < y; });
    case BinaryOp::Gt: return by([](const auto& x, const auto& y) { return x > y; });
    case BinaryOp::Le: return by([](const auto& x, const auto& y) { return x <= y; });
    default: return by([](const auto& x, const auto& y) { return x >= y; });
  }
}

// Calls f with a reader of the side's cells as floats.
template <typename F>
void with_numbers(const double* floats, const int64_t* ints, F f) {
  // At most one of the two pointers is set, by point. Two integer columns do not come here: they
  // are compared as integers, without the rounding a double brings above 2^53.
  if (ints != nullptr) return f([ints](uint32_t k) { return static_cast<double>(ints[k]); });
  f([floats](uint32_t k) { return floats[k]; });
}

}  // namespace

// Computes one side as a column and notes which index of a triple selects its cell. The edge and
// destination names are tried before the input's slots, so a name bound in both is read from the
// expansion.
std::optional<PairFilter::Side> PairFilter::side(const Expr& e, const Table& input, const std::string& destination,
                                                 const Slot& targets, const Params& params, Edges edges) {
  Side out;
  std::optional<Column> column;
  if (e.is<expr::Literal>() || e.is<expr::Parameter>()) {
    // The expression needs no binding, so a table of one row and no slots is enough; `where` stays
    // One and every pair reads that single cell.
    Table one;
    one.rows = 1;
    column = evaluate_kernels(e, one, params);
  } else {
    // A property of a binding, or a binding held as plain values.
    const Expr* object = &e;
    // For `n.age` the object is `n`; for a bare `n` it stays &e, which is how the tests below tell
    // a property from a whole binding.
    if (const auto* p = e.as<expr::Property>()) object = &p->access->object;
    const auto* v = object->as<expr::Variable>();
    if (v == nullptr) return std::nullopt;
    const std::string& name = v->name.name;
    // A property of the destinations or of the edges, computed over their
    // own rows.
    const bool of_edge = edges.name != nullptr && name == *edges.name;
    if (name == destination || of_edge) {
      if (object == &e) return std::nullopt;
      const Slot& own = of_edge ? *edges.rels : targets;
      Table reached;
      reached.rows = std::visit([](const auto& s) { return s.size(); }, own);
      if (reached.rows == 0) return std::nullopt;
      // The slot becomes the only binding of a table of its own, so the column's rows are edge or
      // target indices and not input rows.
      reached.slots.emplace(name, own);
      out.where = of_edge ? Where::Edge : Where::Target;
      column = evaluate_kernels(e, reached, params);
    } else {
      auto it = input.slots.find(name);
      if (it == input.slots.end() || input.rows == 0) return std::nullopt;
      // A bare name is accepted only where its slot holds plain values; nodes and relationships
      // are left to the caller.
      if (object == &e && !std::holds_alternative<Column>(it->second)) return std::nullopt;
      out.where = Where::Row;
      column = evaluate_kernels(e, input, params);
    }
  }
  if (!column) return std::nullopt;
  out.column = std::move(*column);
  return out;
}

// The pointers lead into the column's own buffers, so the column must not be changed after this
// call.
void PairFilter::point(Side& s) {
  const Column& c = s.column;
  s.nulls = packed(c.kind()) && !c.nulls().empty() ? c.nulls().data() : nullptr;
  s.ints = c.kind() == CKind::Int || c.kind() == CKind::Bool ? c.int_data() : nullptr;
  s.floats = c.kind() == CKind::Float ? c.float_data() : nullptr;
}

std::optional<PairFilter> PairFilter::make(const Expr& predicate, const Table& input, const std::string& destination,
                                           const Slot& targets, const Params& params, Edges edges) {
  std::vector<const Expr*> comparisons;
  bool other = false;
  conjuncts(predicate, comparisons, other);
  if (other || comparisons.empty()) return std::nullopt;
  PairFilter out;
  for (const Expr* e : comparisons) {
    const auto* b = e->as<expr::Binary>();
    Term t;
    t.span = e->span;
    t.op = b->op;
    std::optional<Side> l = side(*b->lhs, input, destination, targets, params, edges);
    if (!l) return std::nullopt;
    std::optional<Side> r = side(*b->rhs, input, destination, targets, params, edges);
    if (!r) return std::nullopt;
    t.l = std::move(*l);
    t.r = std::move(*r);
    point(t.l);
    point(t.r);
    const CKind lk = t.l.column.kind(), rk = t.r.column.kind();
    // The order of the tests matters: a Null column has no true comparison whatever the other side
    // is, and a Value column needs the evaluator. After that Int with Float gives Numbers, Str
    // with Str gives Texts, and Int with Str gives Unlike.
    if (lk == CKind::Null || rk == CKind::Null) {
      t.mode = Mode::Nulls;
    } else if (!packed(lk) || !packed(rk)) {
      t.mode = Mode::Values;
    } else if (lk == CKind::Int && rk == CKind::Int) {
      t.mode = Mode::Ints;
    } else if (numeric(lk) && numeric(rk)) {
      t.mode = Mode::Numbers;
    } else if (lk != rk) {
      t.mode = Mode::Unlike;
    } else {
      t.mode = lk == CKind::Str ? Mode::Texts : Mode::Bools;
    }
    out.terms_.push_back(std::move(t));
  }
  return out;
}

bool PairFilter::narrow(const Term& t, const uint32_t* rows, const uint32_t* edges, const uint32_t* targets,
                        std::size_t n, uint8_t* keep) {
  const uint32_t* lc = t.l.cells_of(rows, edges, targets);
  const uint32_t* rc = t.r.cells_of(rows, edges, targets);
  if (lc == nullptr) lc = kZeros.data();
  if (rc == nullptr) rc = kZeros.data();
  switch (t.mode) {
    case Mode::Values: {
      const Column& l = t.l.column;
      const Column& r = t.r.column;
      for (std::size_t i = 0; i < n; ++i) {
        const RuntimeValue a = l.kind() == CKind::Value ? l.value_at(lc[i]) : l.value(lc[i]);
        const RuntimeValue b = r.kind() == CKind::Value ? r.value_at(rc[i]) : r.value(rc[i]);
        // Pairs that an earlier term cleared are evaluated as well, so a failure on one of them
        // also ends in false.
        EvalResult<RuntimeValue> v = apply_binary_op(t.op, a, b, t.span);
        if (!v.ok()) return false;
        // A Null result is not a Bool and clears the pair just as false does.
        keep[i] &= static_cast<uint8_t>(v->is(RuntimeValue::Kind::Bool) && v->as_bool());
      }
      return true;
    }
    case Mode::Nulls: std::fill(keep, keep + n, uint8_t{0}); return true;
    case Mode::Ints: {
      const int64_t* li = t.l.ints;
      const int64_t* ri = t.r.ints;
      narrow_op(t.op, n, lc, rc, [li](uint32_t k) { return li[k]; }, [ri](uint32_t k) { return ri[k]; }, keep);
      break;
    }
    case Mode::Bools: {
      const int64_t* li = t.l.ints;
      const int64_t* ri = t.r.ints;
      narrow_op(t.op, n, lc, rc, [li](uint32_t k) { return li[k] != 0; }, [ri](uint32_t k) { return ri[k] != 0; },
                keep);
      break;
    }
    case Mode::Numbers:
      with_numbers(t.l.floats, t.l.ints, [&](auto l) {
        with_numbers(t.r.floats, t.r.ints, [&](auto r) { narrow_op(t.op, n, lc, rc, l, r, keep); });
      });
      break;
    case Mode::Texts: {
      const Column& l = t.l.column;
      const Column& r = t.r.column;
      narrow_op(t.op, n, lc, rc, [&l](uint32_t k) { return l.str_at(k); }, [&r](uint32_t k) { return r.str_at(k); },
                keep);
      break;
    }
    case Mode::Unlike:
      // Cells of two kinds are unequal and unordered.
      if (t.op != BinaryOp::Neq) std::fill(keep, keep + n, uint8_t{0});
      break;
  }
  // Null on either side is Null, whatever the stored cell holds.
  for (const auto& [nulls, cells] : {std::pair(t.l.nulls, lc), std::pair(t.r.nulls, rc)}) {
    // A null whose stored cell is 0 passes `= 0` in the loops above, so this pass has to clear it.
    if (nulls == nullptr) continue;
    for (std::size_t i = 0; i < n; ++i) keep[i] &= static_cast<uint8_t>(nulls[cells[i]] == 0);
  }
  return true;
}

bool PairFilter::keeps(const uint32_t* rows, const uint32_t* edges, const uint32_t* targets, std::size_t n,
                       uint8_t* keep) const {
  std::fill(keep, keep + n, uint8_t{1});
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t count = std::min(kBlock, n - first);
    for (const Term& t : terms_) {
      // All four arrays advance together, so narrow counts from 0 in each block: 5000 rows are
      // handled as 2048, 2048 and 904.
      if (!narrow(t, rows + first, edges + first, targets + first, count, keep + first)) return false;
    }
  }
  return true;
}

}  // namespace zorbel::batch
