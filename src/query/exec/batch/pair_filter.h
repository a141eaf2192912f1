// A filter over the rows an expansion would make, decided by columns: each
// row is an input row, the edge it follows and the destination it reaches.
// It covers a conjunction of comparisons (=, <>, <, >, <=, >=) whose sides
// are each a property of one binding, a binding, a literal or a parameter:
// every side is computed once per row of the table it reads (the input, the
// edges or the destinations; once for a literal or a parameter), and each
// row compares the two cells as the evaluator does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/table.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace zorbel::batch {

class PairFilter {
 public:
  // The edges an expansion follows, as a binding: its name and its slot,
  // a row per edge.
  struct Edges {
    const std::string* name = nullptr;
    const Slot* rels = nullptr;
  };
  // The filter for `predicate` over rows of a row of `input`, an edge of
  // `edges` (when it names one) and a row of `targets` (the rows of binding
  // `destination`), or nothing when the predicate is of another shape or
  // some side fails on a row of its table (the caller then evaluates the
  // predicate row by row).
  static std::optional<PairFilter> make(const Expr& predicate, const Table& input, const std::string& destination,
                                        const Slot& targets, const Params& params, Edges edges);

  // Over `n` rows (input row rows[i], edge edges[i], target row
  // targets[i]): keep[i] 1 where `predicate` is exactly true on the row,
  // else 0. False when the evaluator would fail on some row (`keep` then
  // says nothing).
  bool keeps(const uint32_t* rows, const uint32_t* edges, const uint32_t* targets, std::size_t n,
             uint8_t* keep) const;

 private:
  enum class Where : uint8_t { Row, Edge, Target, One };
  // How the cells of a comparison's two sides compare.
  enum class Mode : uint8_t { Nulls, Ints, Numbers, Texts, Bools, Unlike, Values };
  struct Side {
    Column column;
    Where where = Where::One;
    // Of a packed column, read in place: its nulls when some cell is
    // null, and its integer (Int, Bool) or float cells.
    const uint8_t* nulls = nullptr;
    const int64_t* ints = nullptr;
    const double* floats = nullptr;
    // Each row's cell: its input row's, its edge's, its target row's, or
    // the one.
    const uint32_t* cells_of(const uint32_t* rows, const uint32_t* edges, const uint32_t* targets) const {
      switch (where) {
        case Where::Row: return rows;
        case Where::Edge: return edges;
        case Where::Target: return targets;
        default: return nullptr;
      }
    }
  };
  struct Term {
    BinaryOp op = BinaryOp::Eq;
    Side l, r;
    Mode mode = Mode::Values;
    Span span;  // of the comparison, as the evaluator reads it
  };

  // Points the side's cells in place at its column.
  static void point(Side& s);
  static std::optional<Side> side(const Expr& e, const Table& input, const std::string& destination,
                                  const Slot& targets, const Params& params, Edges edges);
  // Clears keep[i] where term `t` is not exactly true on row i; false
  // when the evaluator fails on one.
  static bool narrow(const Term& t, const uint32_t* rows, const uint32_t* edges, const uint32_t* targets,
                     std::size_t n, uint8_t* keep);

  std::vector<Term> terms_;
};

}  // namespace zorbel::batch
