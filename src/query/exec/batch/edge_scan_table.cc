// The columns of an EdgeScan: each property packed as integers or floats
// when every edge read holds one of that kind or none, else as values.
#include <cstring>

#include "query/exec/batch/executor_ops.h"
#include "query/exec/row/edge_scan.h"

namespace zorbel::batch {
namespace {

// The cells of `column` over the edges `rows`, in that order.
Column cells_of(const EdgeColumn& column, std::span<const uint32_t> rows) {
  const std::size_t n = rows.size();
  // Absent doubles as "no kind met yet": edges without the property leave it alone, so the first
  // Int or Float met sets the kind the rest must match.
  EdgeColumn::Tag kind = EdgeColumn::Tag::Absent;
  bool packed = true;
  for (uint32_t e : rows) {
    const EdgeColumn::Tag tag = column.tags[e];
    if (tag == EdgeColumn::Tag::Absent) continue;
    // Tags Int, Absent, Int stay packed, while Int, Absent, Float stop here and the whole column
    // is built as values.
    if (tag == EdgeColumn::Tag::Other || (kind != EdgeColumn::Tag::Absent && tag != kind)) {
      packed = false;
      break;
    }
    kind = tag;
  }
  // Also taken when `rows` is empty, giving a column of no cells.
  if (packed && kind == EdgeColumn::Tag::Absent) return Column::nulls_of(n);
  if (packed) {
    std::vector<uint64_t> bits(n);
    std::vector<std::size_t> absent;
    for (std::size_t r = 0; r < n; ++r) {
      // Bits are copied for absent edges too, to keep positions aligned; set_null marks those
      // cells once the column exists.
      bits[r] = column.bits[rows[r]];
      if (column.tags[rows[r]] == EdgeColumn::Tag::Absent) absent.push_back(r);
    }
    Column out;
    if (kind == EdgeColumn::Tag::Int) {
      std::vector<int64_t> ints(n);
      // The stored words are the numbers' own bits, so they are copied byte for byte; a numeric
      // conversion would change every float.
      std::memcpy(ints.data(), bits.data(), n * sizeof(int64_t));
      out = Column::ints(std::move(ints));
    } else {
      std::vector<double> floats(n);
      std::memcpy(floats.data(), bits.data(), n * sizeof(double));
      out = Column::floats(std::move(floats));
    }
    for (std::size_t r : absent) out.set_null(r);
    return out;
  }
  std::vector<RuntimeValue> values(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (std::optional<PropertyValue> value = column.at(rows[r])) values[r] = runtime_value_from_property(*value);
  }
  return Column::from_values(std::move(values));
}

}  // namespace

ExecResult<Table> edge_scan_table(const plan::EdgeScan& op, const walker::RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(walker::EdgeScanRows scanned, walker::edge_scan_rows(op, ctx));
  Table out;
  out.rows = scanned.rows.size();
  for (std::size_t c = 0; c < op.columns.size(); ++c) {
    // Scanned column c answers op.columns[c], and each is read through the same `rows`, so cell r
    // of every slot belongs to one edge.
    out.slots.emplace(op.columns[c].alias, cells_of(scanned.edges.columns[c], scanned.rows));
  }
  return out;
}

}  // namespace zorbel::batch
