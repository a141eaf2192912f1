#include "python/arrow_columns.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/parallel_chunks.h"
#include "core/utf8.h"

namespace zorbel::py {
namespace {

// 0001-01-01 and 9999-12-31, the dates Python can hold, as days and as
// microseconds since 1970-01-01.
constexpr int64_t kMinDay = -719162;
constexpr int64_t kMaxDay = 2932896;
constexpr int64_t kMinMicros = kMinDay * 86400LL * 1000000LL;
constexpr int64_t kMaxMicros = (kMaxDay + 1) * 86400LL * 1000000LL - 1;
// Offsets of Arrow's string and binary arrays are 32-bit.
constexpr uint64_t kMaxTextBytes = std::numeric_limits<int32_t>::max();

// One cell as the native path sees it.
struct Cell {
  enum class Kind : uint8_t { Null, Bool, Int, Float, Str, Bytes, Date, DateTime, Other };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string_view s;
};

Cell cell(const RuntimeValue* v) {
  using K = RuntimeValue::Kind;
  Cell c;
  if (v == nullptr) return c;
  switch (v->kind()) {
    case K::Null: break;
    case K::Bool: c.kind = Cell::Kind::Bool, c.b = v->as_bool(); break;
    case K::Integer: c.kind = Cell::Kind::Int, c.i = v->as_integer(); break;
    case K::Float: c.kind = Cell::Kind::Float, c.f = v->as_float(); break;
    case K::String: c.kind = Cell::Kind::Str, c.s = v->as_string(); break;
    case K::Bytes: {
      const auto& b = v->as_bytes();
      c.kind = Cell::Kind::Bytes;
      c.s = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case K::Date: c.kind = Cell::Kind::Date, c.i = v->as_date(); break;
    case K::DateTime: c.kind = Cell::Kind::DateTime, c.i = v->as_datetime(); break;
    default: c.kind = Cell::Kind::Other; break;
  }
  return c;
}

Cell cell(const PropertyValue* v) {
  using K = PropertyValue::Kind;
  Cell c;
  if (v == nullptr) return c;
  switch (v->kind()) {
    case K::Null: break;
    case K::Bool: c.kind = Cell::Kind::Bool, c.b = v->as_bool(); break;
    case K::I64: c.kind = Cell::Kind::Int, c.i = v->as_i64(); break;
    case K::F64: c.kind = Cell::Kind::Float, c.f = v->as_f64(); break;
    case K::Str: c.kind = Cell::Kind::Str, c.s = v->as_str(); break;
    case K::Bytes: {
      const auto& b = v->as_bytes();
      c.kind = Cell::Kind::Bytes;
      c.s = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case K::Date: c.kind = Cell::Kind::Date, c.i = v->as_date(); break;
    case K::DateTime: c.kind = Cell::Kind::DateTime, c.i = v->as_datetime(); break;
    default: c.kind = Cell::Kind::Other; break;
  }
  return c;
}

// Whether a cell of the column's kind converts to Python exactly as Arrow
// stores it.
bool cell_fits(const Cell& c, uint64_t& text_bytes) {
  switch (c.kind) {
    case Cell::Kind::Str:
      text_bytes += c.s.size();
      return is_valid_utf8(c.s);
    case Cell::Kind::Bytes: text_bytes += c.s.size(); return true;
    case Cell::Kind::Date: return c.i >= kMinDay && c.i <= kMaxDay;
    case Cell::Kind::DateTime: return c.i >= kMinMicros && c.i <= kMaxMicros;
    case Cell::Kind::Other: return false;
    default: return true;
  }
}

template <typename Builder, typename Append>
ArrayPtr build(Builder& builder, size_t n, Append append) {
  if (!builder.Reserve(static_cast<int64_t>(n)).ok()) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (!append(builder, i).ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> out;
  if (!builder.Finish(&out).ok()) return nullptr;
  return out;
}

// The array of n cells given by `get(i)`, or null for the per-cell path.
template <typename Get>
ArrayPtr build_column(size_t n, Get get) {
  Cell::Kind kind = Cell::Kind::Null;
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const Cell c = get(i);
    if (c.kind == Cell::Kind::Null) continue;
    if (kind == Cell::Kind::Null) kind = c.kind;
    if (c.kind != kind || !cell_fits(c, text_bytes)) return nullptr;
  }
  if (text_bytes > kMaxTextBytes) return nullptr;
  const auto null_or = [&](auto& b, size_t i, auto append) -> arrow::Status {
    const Cell c = get(i);
    if (c.kind == Cell::Kind::Null) return b.AppendNull();
    return append(b, c);
  };
  switch (kind) {
    case Cell::Kind::Null: return std::make_shared<arrow::NullArray>(static_cast<int64_t>(n));
    case Cell::Kind::Bool: {
      arrow::BooleanBuilder b;
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.b); }); });
    }
    case Cell::Kind::Int: {
      arrow::Int64Builder b;
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.i); }); });
    }
    case Cell::Kind::Float: {
      arrow::DoubleBuilder b;
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.f); }); });
    }
    case Cell::Kind::Str: {
      arrow::StringBuilder b;
      if (!b.ReserveData(static_cast<int64_t>(text_bytes)).ok()) return nullptr;
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.s); }); });
    }
    case Cell::Kind::Bytes: {
      arrow::BinaryBuilder b;
      if (!b.ReserveData(static_cast<int64_t>(text_bytes)).ok()) return nullptr;
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.s); }); });
    }
    case Cell::Kind::Date: {
      arrow::Date32Builder b;
      return build(b, n, [&](auto& bb, size_t i) {
        return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(static_cast<int32_t>(c.i)); });
      });
    }
    case Cell::Kind::DateTime: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), arrow::default_memory_pool());
      return build(b, n, [&](auto& bb, size_t i) { return null_or(bb, i, [](auto& x, const Cell& c) { return x.Append(c.i); }); });
    }
    case Cell::Kind::Other: return nullptr;
  }
  return nullptr;
}

}  // namespace

std::vector<ArrayPtr> native_row_columns(const std::vector<Row>& rows, const std::vector<std::string>& names) {
  // The columns in name order, so that one in-order walk of a row's map
  // finds every one of them.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  // The cells are gathered once into dense columns (a row that does not
  // bind a name leaves a null cell), so that building an array walks
  // contiguous memory instead of the rows' maps.
  std::vector<std::vector<Cell>> cells(names.size(), std::vector<Cell>(rows.size()));
  constexpr size_t kRowsPerChunk = 32768;
  for_each_chunk(rows.size(), kRowsPerChunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      auto it = rows[r].begin();
      const auto last = rows[r].end();
      for (size_t k = 0; k < order.size() && it != last; ++k) {
        const std::string& name = names[order[k]];
        while (it != last && it->first < name) ++it;
        if (it != last && it->first == name) cells[order[k]][r] = cell(&it->second);
      }
    }
  });
  std::vector<ArrayPtr> out(names.size());
  for_each_chunk(names.size(), 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      const std::vector<Cell>& column = cells[c];
      out[c] = build_column(rows.size(), [&](size_t i) { return column[i]; });
    }
  });
  return out;
}

ArrayPtr native_id_column(const std::vector<NodeView>& nodes) {
  arrow::StringBuilder b;
  if (!b.ReserveData(static_cast<int64_t>(nodes.size() * 36)).ok()) return nullptr;
  return build(b, nodes.size(), [&](arrow::StringBuilder& x, size_t i) { return x.Append(nodes[i].id.to_string()); });
}

ArrayPtr native_label_column(const std::vector<NodeView>& nodes) {
  return build_column(nodes.size(), [&](size_t i) {
    Cell c;
    c.kind = Cell::Kind::Str;
    c.s = nodes[i].label;
    return c;
  });
}

ArrayPtr native_counter_column(const std::vector<NodeView>& nodes, bool schema_version) {
  // Python ints of 2^63 and more would not make an int64 column.
  for (const NodeView& n : nodes) {
    const uint64_t v = schema_version ? n.schema_version : n.lsn;
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
  }
  arrow::Int64Builder b;
  return build(b, nodes.size(), [&](arrow::Int64Builder& x, size_t i) {
    return x.Append(static_cast<int64_t>(schema_version ? nodes[i].schema_version : nodes[i].lsn));
  });
}

std::vector<ArrayPtr> native_property_columns(const std::vector<NodeView>& nodes,
                                              const std::vector<std::string>& names) {
  std::vector<std::vector<const PropertyValue*>> cells(names.size(),
                                                       std::vector<const PropertyValue*>(nodes.size()));
  for (size_t r = 0; r < nodes.size(); ++r) {
    // Both the names and the map are in ascending order: one merge walk.
    auto it = nodes[r].properties.begin();
    const auto end = nodes[r].properties.end();
    for (size_t k = 0; k < names.size() && it != end; ++k) {
      while (it != end && it->first < names[k]) ++it;
      if (it != end && it->first == names[k]) cells[k][r] = &it->second;
    }
  }
  std::vector<ArrayPtr> out;
  out.reserve(names.size());
  for (const auto& column : cells) {
    out.push_back(build_column(nodes.size(), [&](size_t i) { return cell(column[i]); }));
  }
  return out;
}

ArrayPtr native_id_column(std::span<const NodeId> ids) {
  arrow::StringBuilder b;
  if (!b.ReserveData(static_cast<int64_t>(ids.size() * 36)).ok()) return nullptr;
  return build(b, ids.size(), [&](arrow::StringBuilder& x, size_t i) { return x.Append(ids[i].to_string()); });
}

ArrayPtr native_repeated_text_column(size_t n, std::string_view text) {
  return build_column(n, [&](size_t) {
    Cell c;
    c.kind = Cell::Kind::Str;
    c.s = text;
    return c;
  });
}

ArrayPtr native_counter_column(std::span<const uint64_t> values) {
  for (uint64_t v : values) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
  }
  arrow::Int64Builder b;
  return build(b, values.size(),
               [&](arrow::Int64Builder& x, size_t i) { return x.Append(static_cast<int64_t>(values[i])); });
}

ArrayPtr native_property_column(std::span<const PropertyValue* const> cells) {
  return build_column(cells.size(), [&](size_t i) { return cell(cells[i]); });
}

bool export_arrays(const std::vector<ArrayPtr>& arrays, ArrowArray* out_array, ArrowSchema* out_schema) {
  arrow::FieldVector fields;
  int64_t length = arrays.empty() ? 0 : arrays.front()->length();
  for (size_t i = 0; i < arrays.size(); ++i) {
    fields.push_back(arrow::field(std::to_string(i), arrays[i]->type()));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), length, arrays);
  return arrow::ExportRecordBatch(*batch, out_array, out_schema).ok();
}

}  // namespace zorbel::py
