// The columnar executor of one plan shape: a projection of plain property
// accesses (and `_id`) of the nodes of one label scan, optionally through a
// SKIP/LIMIT without ORDER BY. The storage layer hands over just the named
// properties by column, and the result stays laid out by column: no node
// value and no row map is built. It gives the rows the row executor gives
// for the same plan, in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/plan/logical_plan.h"
#include "storage/read/label_columns.h"
#include "storage/read/read.h"

namespace zorbel {

// Where one result column comes from: the node's id text, or a property
// (null where the node lacks it).
struct ColumnSource {
  bool id = false;
  std::string property;
  friend bool operator==(const ColumnSource&, const ColumnSource&) = default;
};

// The plan shape the columnar executor runs.
struct ColumnarScan {
  std::string label;
  std::vector<ColumnSource> sources;  // one per result column, in order
  uint64_t skip = 0;
  uint64_t limit = plan::kNoLimit;
};

// The shape of `plan`, or nothing when the columnar executor does not run
// it: Project (fresh, not distinct, distinct aliases) of `v.key` items over
// an optional TopN without sort keys over a NodeScan of one label without
// predicates binding `v`.
std::optional<ColumnarScan> columnar_scan_of(const plan::LogicalPlan& plan);

// One cell of a columnar result as it is held.
struct ColumnCell {
  enum class Kind : uint8_t { Absent, Id, Int, Float, Text, Value, Bool };
  Kind kind = Kind::Absent;
  int64_t i = 0;  // Int; Bool as 0 or 1
  double f = 0;
  std::string_view text;
  const NodeId* id = nullptr;
  const PropertyValue* value = nullptr;
};

// A result held by column: runs of scanned nodes ascending by id, of which
// the rows [skip, skip + count) are the result.
struct ColumnarRows {
  std::vector<ColumnSource> sources;
  std::vector<LabelColumns> chunks;
  uint64_t skip = 0;
  uint64_t count = 0;

  // Calls visit(r, cell) for the result rows r in [begin, end) of column
  // `column`, in row order.
  template <typename Visit>
  void visit_column(size_t column, uint64_t begin, uint64_t end, Visit&& visit) const;

  // The cell as the row executor would bind it (Null where absent).
  static RuntimeValue runtime_value(const ColumnCell& cell);
  // The result as the row executor gives it, each row binding every name.
  std::vector<Row> to_rows(const std::vector<std::string>& names) const;
};

// Runs the shape on a snapshot.
ExecResult<ColumnarRows> execute_columnar_scan(const ColumnarScan& scan, const Snapshot& snapshot);

template <typename Visit>
void ColumnarRows::visit_column(size_t column, uint64_t begin, uint64_t end, Visit&& visit) const {
  const ColumnSource& source = sources[column];
  end = std::min(end, count);
  if (begin >= end) return;
  // In the chunks' own numbering.
  uint64_t at = skip + begin;
  const uint64_t stop = skip + end;
  uint64_t chunk_first = 0;
  for (const LabelColumns& chunk : chunks) {
    const uint64_t n = chunk.size();
    if (at >= chunk_first + n) {
      chunk_first += n;
      continue;
    }
    const uint64_t from = at - chunk_first;
    const uint64_t to = std::min<uint64_t>(n, stop - chunk_first);
    const auto result_row = [&](uint64_t row) { return chunk_first + row - skip; };
    if (source.id) {
      for (uint64_t row = from; row < to; ++row) {
        ColumnCell c;
        c.kind = ColumnCell::Kind::Id;
        c.id = &chunk.ids[row];
        visit(result_row(row), c);
      }
    } else if (auto p = chunk.packed.find(source.property); p != chunk.packed.end()) {
      const PackedCells& cells = *p->second;
      size_t k = cells.lower_bound(static_cast<size_t>(from));
      for (uint64_t row = from; row < to; ++row) {
        ColumnCell c;
        if (k < cells.size() && cells.row(k) == row) {
          switch (cells.kind) {
            case PackedCells::Kind::I64: c.kind = ColumnCell::Kind::Int, c.i = cells.ints[k]; break;
            case PackedCells::Kind::F64: c.kind = ColumnCell::Kind::Float, c.f = cells.floats[k]; break;
            case PackedCells::Kind::Str: c.kind = ColumnCell::Kind::Text, c.text = cells.str(k); break;
            case PackedCells::Kind::Bool: c.kind = ColumnCell::Kind::Bool, c.i = cells.ints[k]; break;
          }
          ++k;
        }
        visit(result_row(row), c);
      }
    } else if (auto v = chunk.properties.find(source.property); v != chunk.properties.end()) {
      const auto& cells = v->second;
      auto it = std::lower_bound(cells.begin(), cells.end(), from,
                                 [](const auto& cell, uint64_t row) { return cell.first < row; });
      for (uint64_t row = from; row < to; ++row) {
        ColumnCell c;
        if (it != cells.end() && it->first == row) {
          c.kind = ColumnCell::Kind::Value;
          c.value = &it->second;
          ++it;
        }
        visit(result_row(row), c);
      }
    } else {
      for (uint64_t row = from; row < to; ++row) visit(result_row(row), ColumnCell{});
    }
    at = chunk_first + to;
    chunk_first += n;
    if (at >= stop) return;
  }
}

}  // namespace zorbel
