#include "python/arrow_columns.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/array/concatenate.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/byte_size.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/parallel_chunks.h"
#include "core/utf8.h"
#include "storage/sst/unused_memory.h"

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

// One cell as the native path sees it, in 16 bytes: large results gather
// millions of them.
struct Cell {
  enum class Kind : uint8_t { Null, Bool, Int, Float, Str, Bytes, Date, DateTime, Other };
  Kind kind = Kind::Null;
  bool b = false;
  uint32_t size = 0;  // of the text
  union {
    int64_t i = 0;
    double f;
    const char* data;
  };

  std::string_view text() const { return std::string_view(data, size); }
  // A text too long for the cell takes the per-cell path.
  void set_text(Kind k, std::string_view t) {
    if (t.size() > std::numeric_limits<uint32_t>::max()) {
      kind = Kind::Other;
      return;
    }
    kind = k;
    data = t.data();
    size = static_cast<uint32_t>(t.size());
  }
};
static_assert(sizeof(Cell) == 16);

Cell cell(const RuntimeValue* v) {
  using K = RuntimeValue::Kind;
  Cell c;
  if (v == nullptr) return c;
  switch (v->kind()) {
    case K::Null: break;
    case K::Bool: c.kind = Cell::Kind::Bool, c.b = v->as_bool(); break;
    case K::Integer: c.kind = Cell::Kind::Int, c.i = v->as_integer(); break;
    case K::Float: c.kind = Cell::Kind::Float, c.f = v->as_float(); break;
    case K::String: c.set_text(Cell::Kind::Str, v->as_string()); break;
    case K::Bytes: {
      const auto& b = v->as_bytes();
      c.set_text(Cell::Kind::Bytes, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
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
    case K::Str: c.set_text(Cell::Kind::Str, v->as_str()); break;
    case K::Bytes: {
      const auto& b = v->as_bytes();
      c.set_text(Cell::Kind::Bytes, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case K::Date: c.kind = Cell::Kind::Date, c.i = v->as_date(); break;
    case K::DateTime: c.kind = Cell::Kind::DateTime, c.i = v->as_datetime(); break;
    default: c.kind = Cell::Kind::Other; break;
  }
  return c;
}

// Cell k of packed cells, as the cell of its value.
Cell cell(const PackedCells& p, size_t k) {
  Cell c;
  switch (p.kind) {
    case PackedCells::Kind::I64: c.kind = Cell::Kind::Int, c.i = p.ints[k]; break;
    case PackedCells::Kind::F64: c.kind = Cell::Kind::Float, c.f = p.floats[k]; break;
    case PackedCells::Kind::Str: c.set_text(Cell::Kind::Str, p.str(k)); break;
    case PackedCells::Kind::Bool: c.kind = Cell::Kind::Bool, c.b = p.ints[k] != 0; break;
  }
  return c;
}

// Whether a cell of the column's kind converts to Python exactly as Arrow
// stores it.
bool cell_fits(const Cell& c, uint64_t& text_bytes) {
  switch (c.kind) {
    case Cell::Kind::Str:
      text_bytes += c.size;
      return is_valid_utf8(c.text());
    case Cell::Kind::Bytes: text_bytes += c.size; return true;
    case Cell::Kind::Date: return c.i >= kMinDay && c.i <= kMaxDay;
    case Cell::Kind::DateTime: return c.i >= kMinMicros && c.i <= kMaxMicros;
    case Cell::Kind::Other: return false;
    default: return true;
  }
}

// Rows [begin, end) through `append(builder, i)`.
template <typename Builder, typename Append>
ArrayPtr build(Builder& builder, size_t begin, size_t end, Append append) {
  if (!builder.Reserve(static_cast<int64_t>(end - begin)).ok()) return nullptr;
  for (size_t i = begin; i < end; ++i) {
    if (!append(builder, i).ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> out;
  if (!builder.Finish(&out).ok()) return nullptr;
  return out;
}

// The columns of a label scan take their buffers from the system
// allocator: a scan's buffers are large and of the same sizes each time,
// and that allocator hands back the memory of an earlier table without the
// kernel clearing fresh pages again.
arrow::MemoryPool* scan_pool() { return arrow::system_memory_pool(); }

// Large columns are built in parts of this many rows side by side, then
// joined into one array.
constexpr size_t kRowsPerPart = 65536;

// The part sizes of n rows split evenly (one part at least).
std::vector<size_t> even_parts(size_t n) {
  std::vector<size_t> sizes(std::max<size_t>(1, (n + kRowsPerPart - 1) / kRowsPerPart), kRowsPerPart);
  sizes.back() = n - (sizes.size() - 1) * kRowsPerPart;
  return sizes;
}

// The array of the parts `make(p, size)` built side by side, joined.
template <typename Make>
ArrayPtr build_parts(const std::vector<size_t>& sizes, Make make) {
  std::vector<ArrayPtr> parts(sizes.size());
  for_each_chunk(parts.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) parts[p] = make(p, sizes[p]);
  });
  for (const ArrayPtr& a : parts) {
    if (!a) return nullptr;
  }
  if (parts.size() == 1) return parts[0];
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return nullptr;
  return *joined;
}

// What a scan of some cells of a column found.
struct ColumnScan {
  Cell::Kind kind = Cell::Kind::Null;
  bool fits = true;
  uint64_t text_bytes = 0;
  size_t nulls = 0;
};

std::shared_ptr<arrow::Buffer> allocate(size_t bytes, arrow::MemoryPool* pool = arrow::default_memory_pool()) {
  auto made = arrow::AllocateBuffer(static_cast<int64_t>(bytes), pool);
  if (!made.ok()) return nullptr;
  return std::shared_ptr<arrow::Buffer>(std::move(made).ValueOrDie());
}

// The array of a column without nulls whose cells are all of `kind`, written
// part by part straight into its buffers (each part's rows, and for text its
// bytes, have their own place there); null for a kind without such a layout
// or when memory runs out.
template <typename Reader>
ArrayPtr build_dense(const std::vector<size_t>& sizes, const std::vector<ColumnScan>& scans, Cell::Kind kind,
                     size_t n, uint64_t text_bytes, Reader& reader) {
  std::vector<size_t> first_row(sizes.size());
  std::vector<uint64_t> first_byte(sizes.size());
  for (size_t p = 1; p < sizes.size(); ++p) {
    first_row[p] = first_row[p - 1] + sizes[p - 1];
    first_byte[p] = first_byte[p - 1] + scans[p - 1].text_bytes;
  }
  const auto fill = [&](auto write) {
    for_each_chunk(sizes.size(), 1, [&](size_t first, size_t last) {
      for (size_t p = first; p < last; ++p) {
        auto get = reader(p);
        for (size_t i = 0; i < sizes[p]; ++i) write(p, first_row[p] + i, get(i));
      }
    });
  };
  switch (kind) {
    case Cell::Kind::Int:
    case Cell::Kind::DateTime:
    case Cell::Kind::Float: {
      auto data = allocate(n * 8);
      if (!data) return nullptr;
      uint8_t* out = data->mutable_data();
      fill([&](size_t, size_t row, const Cell& c) { std::memcpy(out + row * 8, &c.i, 8); });
      if (kind == Cell::Kind::Int) return std::make_shared<arrow::Int64Array>(static_cast<int64_t>(n), data);
      if (kind == Cell::Kind::Float) return std::make_shared<arrow::DoubleArray>(static_cast<int64_t>(n), data);
      return std::make_shared<arrow::TimestampArray>(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                                     static_cast<int64_t>(n), data);
    }
    case Cell::Kind::Date: {
      auto data = allocate(n * 4);
      if (!data) return nullptr;
      int32_t* out = reinterpret_cast<int32_t*>(data->mutable_data());
      fill([&](size_t, size_t row, const Cell& c) { out[row] = static_cast<int32_t>(c.i); });
      return std::make_shared<arrow::Date32Array>(static_cast<int64_t>(n), data);
    }
    case Cell::Kind::Str:
    case Cell::Kind::Bytes: {
      auto offsets = allocate((n + 1) * 4);
      auto data = allocate(text_bytes);
      if (!offsets || !data) return nullptr;
      int32_t* starts = reinterpret_cast<int32_t*>(offsets->mutable_data());
      uint8_t* bytes = data->mutable_data();
      // Each part writes from its first byte on; the scan summed its sizes.
      std::vector<uint64_t> at = first_byte;
      fill([&](size_t p, size_t row, const Cell& c) {
        starts[row] = static_cast<int32_t>(at[p]);
        if (c.size > 0) std::memcpy(bytes + at[p], c.data, c.size);
        at[p] += c.size;
      });
      starts[n] = static_cast<int32_t>(text_bytes);
      if (kind == Cell::Kind::Str) return std::make_shared<arrow::StringArray>(static_cast<int64_t>(n), offsets, data);
      return std::make_shared<arrow::BinaryArray>(static_cast<int64_t>(n), offsets, data);
    }
    default: return nullptr;
  }
}

// The array of the cells of parts of the given sizes, or null for the
// per-cell path. `reader(p)` makes a function that gives cell i of part p,
// called with i ascending; the parts are read on several threads at once.
template <typename Reader>
ArrayPtr build_column_parts(const std::vector<size_t>& sizes, Reader reader) {
  std::vector<ColumnScan> scans(sizes.size());
  for_each_chunk(scans.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
      ColumnScan& scan = scans[p];
      auto get = reader(p);
      for (size_t i = 0; i < sizes[p] && scan.fits; ++i) {
        const Cell c = get(i);
        if (c.kind == Cell::Kind::Null) {
          ++scan.nulls;
          continue;
        }
        if (scan.kind == Cell::Kind::Null) scan.kind = c.kind;
        if (c.kind != scan.kind || !cell_fits(c, scan.text_bytes)) scan.fits = false;
      }
    }
  });
  Cell::Kind kind = Cell::Kind::Null;
  uint64_t text_bytes = 0;
  size_t n = 0;
  size_t nulls = 0;
  for (size_t p = 0; p < scans.size(); ++p) {
    const ColumnScan& scan = scans[p];
    n += sizes[p];
    nulls += scan.nulls;
    if (!scan.fits) return nullptr;
    if (scan.kind == Cell::Kind::Null) continue;
    if (kind == Cell::Kind::Null) kind = scan.kind;
    if (scan.kind != kind) return nullptr;
    text_bytes += scan.text_bytes;
  }
  if (text_bytes > kMaxTextBytes) return nullptr;
  if (nulls == 0 && kind != Cell::Kind::Null && kind != Cell::Kind::Bool) {
    if (ArrayPtr dense = build_dense(sizes, scans, kind, n, text_bytes, reader)) return dense;
  }
  // Each part's array of the column's kind.
  const auto parts = [&](auto make_builder, auto append) {
    return build_parts(sizes, [&](size_t p, size_t size) -> ArrayPtr {
      auto b = make_builder(scans[p].text_bytes);
      if (!b) return nullptr;
      auto get = reader(p);
      return build(*b, 0, size, [&](auto& x, size_t i) -> arrow::Status {
        const Cell c = get(i);
        if (c.kind == Cell::Kind::Null) return x.AppendNull();
        return append(x, c);
      });
    });
  };
  const auto plain = [](auto* tag) {
    return [](uint64_t) { return std::make_unique<std::remove_pointer_t<decltype(tag)>>(); };
  };
  const auto text = [](auto* tag) {
    return [](uint64_t bytes) {
      auto b = std::make_unique<std::remove_pointer_t<decltype(tag)>>();
      if (!b->ReserveData(static_cast<int64_t>(bytes)).ok()) b.reset();
      return b;
    };
  };
  switch (kind) {
    case Cell::Kind::Null: return std::make_shared<arrow::NullArray>(static_cast<int64_t>(n));
    case Cell::Kind::Bool:
      return parts(plain(static_cast<arrow::BooleanBuilder*>(nullptr)), [](auto& x, const Cell& c) { return x.Append(c.b); });
    case Cell::Kind::Int:
      return parts(plain(static_cast<arrow::Int64Builder*>(nullptr)), [](auto& x, const Cell& c) { return x.Append(c.i); });
    case Cell::Kind::Float:
      return parts(plain(static_cast<arrow::DoubleBuilder*>(nullptr)), [](auto& x, const Cell& c) { return x.Append(c.f); });
    case Cell::Kind::Str:
      return parts(text(static_cast<arrow::StringBuilder*>(nullptr)), [](auto& x, const Cell& c) { return x.Append(c.text()); });
    case Cell::Kind::Bytes:
      return parts(text(static_cast<arrow::BinaryBuilder*>(nullptr)), [](auto& x, const Cell& c) { return x.Append(c.text()); });
    case Cell::Kind::Date:
      return parts(plain(static_cast<arrow::Date32Builder*>(nullptr)),
                   [](auto& x, const Cell& c) { return x.Append(static_cast<int32_t>(c.i)); });
    case Cell::Kind::DateTime:
      return parts(
          [](uint64_t) {
            return std::make_unique<arrow::TimestampBuilder>(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                                             arrow::default_memory_pool());
          },
          [](auto& x, const Cell& c) { return x.Append(c.i); });
    case Cell::Kind::Other: return nullptr;
  }
  return nullptr;
}

// The array of n cells given by `get(i)`, or null for the per-cell path.
template <typename Get>
ArrayPtr build_column(size_t n, Get get) {
  return build_column_parts(even_parts(n), [&](size_t p) {
    return [&get, base = p * kRowsPerPart](size_t i) { return get(base + i); };
  });
}

// Writes the 36 characters of an id's text (as NodeId::to_string gives it).
// The two hex digits of each byte value.
struct HexPairs {
  char text[512];
  constexpr HexPairs() : text() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[2 * b] = kDigits[b >> 4];
      text[2 * b + 1] = kDigits[b & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

void write_id_text(const NodeId& id, char* out) {
  const uint8_t* bytes = id.data();
  for (size_t i = 0; i < NodeId::kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    std::memcpy(out, kHexPairs.text + 2 * bytes[i], 2);
    out += 2;
  }
}

// The text column of the ids `ids(p, i)` of parts of the given sizes: every
// text is 36 bytes, so each row's place is known and the parts are written
// side by side.
template <typename Ids>
ArrayPtr build_id_column(const std::vector<size_t>& sizes, Ids ids, arrow::MemoryPool* pool) {
  constexpr size_t kWidth = 36;
  std::vector<size_t> first_row(sizes.size());
  for (size_t p = 1; p < sizes.size(); ++p) first_row[p] = first_row[p - 1] + sizes[p - 1];
  const size_t n = sizes.empty() ? 0 : first_row.back() + sizes.back();
  if (n * kWidth > kMaxTextBytes) return nullptr;
  auto offsets = allocate((n + 1) * 4, pool);
  auto data = allocate(n * kWidth, pool);
  if (!offsets || !data) return nullptr;
  int32_t* starts = reinterpret_cast<int32_t*>(offsets->mutable_data());
  char* text = reinterpret_cast<char*>(data->mutable_data());
  for_each_chunk(sizes.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
      for (size_t i = 0; i < sizes[p]; ++i) {
        const size_t row = first_row[p] + i;
        starts[row] = static_cast<int32_t>(row * kWidth);
        write_id_text(ids(p, i), text + row * kWidth);
      }
    }
  });
  starts[n] = static_cast<int32_t>(n * kWidth);
  return std::make_shared<arrow::StringArray>(static_cast<int64_t>(n), offsets, data);
}

// The int64 column of the counters `get(p, i)`; null when one is 2^63 or
// more, which a Python int column would not hold as int64.
template <typename Get>
ArrayPtr build_counter_column(const std::vector<size_t>& sizes, Get get) {
  for (size_t p = 0; p < sizes.size(); ++p) {
    for (size_t i = 0; i < sizes[p]; ++i) {
      if (get(p, i) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
    }
  }
  // Without rows the column is still one of integers.
  if (std::all_of(sizes.begin(), sizes.end(), [](size_t n) { return n == 0; })) {
    arrow::Int64Builder b;
    return build(b, 0, 0, [](arrow::Int64Builder&, size_t) { return arrow::Status::OK(); });
  }
  return build_column_parts(sizes, [&](size_t p) {
    return [&get, p](size_t i) {
      Cell c;
      c.kind = Cell::Kind::Int;
      c.i = static_cast<int64_t>(get(p, i));
      return c;
    };
  });
}

// An Arrow buffer over memory that `owner` keeps: the arrays hand on a
// column's cells without copying them, and keep the column's buffer alive
// as long as any array uses it.
template <typename T>
class HeldBuffer final : public arrow::Buffer {
 public:
  HeldBuffer(const void* data, int64_t size, std::shared_ptr<const T> owner)
      : arrow::Buffer(static_cast<const uint8_t*>(data), size), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<const T> owner_;
};

template <typename T>
std::shared_ptr<arrow::Buffer> held(const void* data, size_t size, std::shared_ptr<const T> owner) {
  return std::make_shared<HeldBuffer<T>>(data, static_cast<int64_t>(size), std::move(owner));
}

// The string array of a text column without nulls, its offsets taken from
// the column's places and its bytes shared with the column; null when a cell
// is not valid UTF-8, the texts are too long for one array, or memory runs
// out.
ArrayPtr text_column_array(const batch::Column& column, SpareBuffers* spares) {
  const size_t n = column.size();
  if (n == 0 || !column.nulls().empty()) return nullptr;
  const std::shared_ptr<const std::string> text = column.shared_text();
  if (!text) return nullptr;
  const char* base = column.str_at(0).data();
  const std::string_view last = column.str_at(n - 1);
  const size_t bytes = static_cast<size_t>(last.data() + last.size() - base);
  if (bytes > kMaxTextBytes) return nullptr;
  std::shared_ptr<arrow::Buffer> offsets;
  int32_t* starts = nullptr;
  if (spares != nullptr) {
    std::shared_ptr<std::vector<int32_t>> room = spares->take<std::vector<int32_t>>(n + 1);
    starts = room->data();
    offsets = held(starts, (n + 1) * 4, std::shared_ptr<const std::vector<int32_t>>(std::move(room)));
  } else {
    offsets = allocate((n + 1) * 4);
    if (!offsets) return nullptr;
    starts = reinterpret_cast<int32_t*>(offsets->mutable_data());
  }
  // Text r starts where text r - 1 ends (the first at `base`, the start of
  // the column's text bytes).
  const uint32_t* ends = column.str_ends();
  std::atomic<bool> valid{true};
  constexpr size_t kRowsPerChunk = 65536;
  for_each_chunk(n, kRowsPerChunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) starts[r] = static_cast<int32_t>(r == 0 ? 0 : ends[r - 1]);
    // Texts known to be ASCII are valid UTF-8.
    if (column.known_ascii()) return;
    const char* from = column.str_at(begin).data();
    const std::string_view texts(from, static_cast<size_t>(column.str_at(end - 1).data() +
                                                           column.str_at(end - 1).size() - from));
    if (is_ascii(texts)) return;
    // Each cell on its own: valid texts side by side may still hide one
    // that is not.
    for (size_t r = begin; r < end; ++r) {
      if (!is_valid_utf8(column.str_at(r))) valid = false;
    }
  });
  if (!valid) return nullptr;
  starts[n] = static_cast<int32_t>(bytes);
  // The texts are handed on in place: the column's buffer is never written
  // once built (a change copies it first).
  return std::make_shared<arrow::StringArray>(static_cast<int64_t>(n), offsets, held(base, bytes, text));
}

// The array of a packed column without nulls, of integers, floats or texts
// each valid UTF-8, sharing the column's buffers (texts: their bytes);
// null for any other column, which build_column takes.
ArrayPtr packed_table_column(const batch::Column& column, SpareBuffers* spares) {
  using K = batch::Column::Kind;
  const size_t n = column.size();
  if (n == 0 || !column.nulls().empty()) return nullptr;
  switch (column.kind()) {
    case K::Int: {
      std::shared_ptr<const std::vector<int64_t>> ints = column.shared_int_data();
      if (!ints || ints->size() < n) return nullptr;
      return std::make_shared<arrow::Int64Array>(static_cast<int64_t>(n), held(ints->data(), n * 8, ints));
    }
    case K::Float: {
      std::shared_ptr<const std::vector<double>> floats = column.shared_float_data();
      if (!floats || floats->size() < n) return nullptr;
      return std::make_shared<arrow::DoubleArray>(static_cast<int64_t>(n), held(floats->data(), n * 8, floats));
    }
    case K::Str: return text_column_array(column, spares);
    default: return nullptr;
  }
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
  std::vector<ArrayPtr> out;
  out.reserve(names.size());
  for (const std::vector<Cell>& column : cells) {
    out.push_back(build_column(rows.size(), [&](size_t i) { return column[i]; }));
  }
  return out;
}

std::vector<ArrayPtr> native_table_columns(const batch::Table& table, const std::vector<std::string>& names,
                                           SpareBuffers* spares) {
  std::vector<ArrayPtr> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = table.slots.find(name);
    if (it == table.slots.end()) {
      out.push_back(build_column(table.rows, [](size_t) { return Cell(); }));
      continue;
    }
    const batch::Slot& slot = it->second;
    const batch::Column* column = std::get_if<batch::Column>(&slot);
    if (column == nullptr) {
      // Nodes and relationships take the per-cell path, unless every row
      // holds none.
      out.push_back(build_column(table.rows, [&](size_t i) {
        Cell c;
        const bool null = std::holds_alternative<batch::NodeSlot>(slot) ? std::get<batch::NodeSlot>(slot).is_null(i)
                                                                         : std::get<batch::RelSlot>(slot).is_null(i);
        if (!null) c.kind = Cell::Kind::Other;
        return c;
      }));
      continue;
    }
    if (ArrayPtr packed = packed_table_column(*column, spares)) {
      out.push_back(std::move(packed));
      continue;
    }
    out.push_back(build_column(table.rows, [column](size_t i) {
      using K = batch::Column::Kind;
      Cell c;
      if (column->kind() == K::Value) return cell(&column->value_at(i));
      if (column->is_null(i)) return c;
      switch (column->kind()) {
        case K::Int: c.kind = Cell::Kind::Int, c.i = column->int_at(i); break;
        case K::Float: c.kind = Cell::Kind::Float, c.f = column->float_at(i); break;
        case K::Bool: c.kind = Cell::Kind::Bool, c.b = column->bool_at(i); break;
        case K::Str: c.set_text(Cell::Kind::Str, column->str_at(i)); break;
        default: break;
      }
      return c;
    }));
  }
  return out;
}

ArrayPtr native_id_column(const std::vector<NodeView>& nodes) {
  return build_id_column(even_parts(nodes.size()),
                         [&](size_t p, size_t i) -> const NodeId& { return nodes[p * kRowsPerPart + i].id; },
                         arrow::default_memory_pool());
}

ArrayPtr native_label_column(const std::vector<NodeView>& nodes) {
  return build_column(nodes.size(), [&](size_t i) {
    Cell c;
    c.set_text(Cell::Kind::Str, nodes[i].label);
    return c;
  });
}

ArrayPtr native_counter_column(const std::vector<NodeView>& nodes, bool schema_version) {
  return build_counter_column(even_parts(nodes.size()), [&](size_t p, size_t i) {
    const NodeView& n = nodes[p * kRowsPerPart + i];
    return schema_version ? n.schema_version : n.lsn;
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

namespace {

std::vector<size_t> chunk_sizes(const std::vector<LabelColumns>& chunks) {
  std::vector<size_t> sizes;
  for (const LabelColumns& c : chunks) sizes.push_back(c.size());
  if (sizes.empty()) sizes.push_back(0);
  return sizes;
}

}  // namespace

ArrayPtr native_chunk_id_column(const std::vector<LabelColumns>& chunks) {
  return build_id_column(
      chunk_sizes(chunks), [&](size_t p, size_t i) -> const NodeId& { return chunks[p].ids[i]; }, scan_pool());
}

ArrayPtr native_chunk_text_column(const std::vector<LabelColumns>& chunks, std::string_view text) {
  const std::vector<size_t> sizes = chunk_sizes(chunks);
  const size_t n = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
  // The same text on every row: each row's place is known.
  if (n > 0 && is_valid_utf8(text) && text.size() <= std::numeric_limits<uint32_t>::max() &&
      n * text.size() <= kMaxTextBytes) {
    auto offsets = allocate((n + 1) * 4, scan_pool());
    auto data = allocate(n * text.size(), scan_pool());
    if (!offsets || !data) return nullptr;
    int32_t* starts = reinterpret_cast<int32_t*>(offsets->mutable_data());
    char* bytes = reinterpret_cast<char*>(data->mutable_data());
    const size_t width = text.size();
    for_each_chunk(n, kRowsPerPart, [&](size_t begin, size_t end) {
      for (size_t row = begin; row < end; ++row) {
        starts[row] = static_cast<int32_t>(row * width);
        if (width > 0) std::memcpy(bytes + row * width, text.data(), width);
      }
    });
    starts[n] = static_cast<int32_t>(n * width);
    return std::make_shared<arrow::StringArray>(static_cast<int64_t>(n), offsets, data);
  }
  return build_column_parts(sizes, [&](size_t) {
    return [&](size_t) {
      Cell c;
      c.set_text(Cell::Kind::Str, text);
      return c;
    };
  });
}

ArrayPtr native_chunk_counter_column(const std::vector<LabelColumns>& chunks, bool schema_version) {
  const std::vector<size_t> sizes = chunk_sizes(chunks);
  const size_t n = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
  if (n > 0) {
    // Copied chunk by chunk; a counter of 2^63 or more leaves the column to
    // the per-cell path, as build_counter_column does.
    std::vector<size_t> first_row(chunks.size());
    for (size_t p = 1; p < chunks.size(); ++p) first_row[p] = first_row[p - 1] + sizes[p - 1];
    auto data = allocate(n * 8, scan_pool());
    if (!data) return nullptr;
    uint8_t* out = data->mutable_data();
    std::atomic<bool> wide{false};
    for_each_chunk(chunks.size(), 1, [&](size_t first, size_t last) {
      for (size_t p = first; p < last; ++p) {
        const std::vector<uint64_t>& values = schema_version ? chunks[p].schema_versions : chunks[p].lsns;
        uint64_t high = 0;
        for (uint64_t v : values) high |= v;
        if (high > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) wide = true;
        if (!values.empty()) std::memcpy(out + first_row[p] * 8, values.data(), values.size() * 8);
      }
    });
    if (wide) return nullptr;
    return std::make_shared<arrow::Int64Array>(static_cast<int64_t>(n), data);
  }
  return build_counter_column(chunk_sizes(chunks), [&](size_t p, size_t i) {
    return schema_version ? chunks[p].schema_versions[i] : chunks[p].lsns[i];
  });
}

namespace {

// The column of a property held packed, of one kind, in every chunk that
// has it: values copied chunk by chunk into their places, a null where a
// row lacks the property. Null when some chunk holds it as values, when the
// kinds differ or when the text does not fit a string array, for the
// general path to judge.
ArrayPtr packed_property_column(const std::vector<LabelColumns>& chunks, const std::string& name) {
  std::vector<const PackedCells*> packed(chunks.size(), nullptr);
  std::optional<PackedCells::Kind> kind;
  std::vector<size_t> first_row(chunks.size() + 1);
  std::vector<uint64_t> first_byte(chunks.size() + 1);
  size_t present = 0;
  for (size_t p = 0; p < chunks.size(); ++p) {
    if (chunks[p].properties.count(name) > 0) return nullptr;
    first_row[p + 1] = first_row[p] + chunks[p].size();
    first_byte[p + 1] = first_byte[p];
    auto found = chunks[p].packed.find(name);
    // Rows without a value, a stored Null among them, are nulls.
    if (found == chunks[p].packed.end() || found->second->size() == 0) continue;
    const PackedCells& cells = *found->second;
    if (kind && *kind != cells.kind) return nullptr;
    kind = cells.kind;
    packed[p] = &cells;
    present += cells.size();
    if (cells.kind == PackedCells::Kind::Str) first_byte[p + 1] += cells.text.size();
  }
  const size_t n = first_row.back();
  // Booleans take the general path, which packs them in bits.
  if (!kind || n == 0 || *kind == PackedCells::Kind::Bool) return nullptr;
  const uint64_t text_bytes = first_byte.back();
  if (text_bytes > kMaxTextBytes) return nullptr;

  std::shared_ptr<arrow::Buffer> bitmap;
  if (present < n) {
    bitmap = allocate((n + 7) / 8, scan_pool());
    if (!bitmap) return nullptr;
    std::memset(bitmap->mutable_data(), 0, static_cast<size_t>(bitmap->size()));
  }
  const bool is_text = *kind == PackedCells::Kind::Str;
  auto data = allocate(is_text ? text_bytes : n * 8, scan_pool());
  auto offsets = is_text ? allocate((n + 1) * 4, scan_pool()) : nullptr;
  if (!data || (is_text && !offsets)) return nullptr;
  uint8_t* values = data->mutable_data();
  int32_t* starts = is_text ? reinterpret_cast<int32_t*>(offsets->mutable_data()) : nullptr;
  std::atomic<bool> refused{false};
  for_each_chunk(chunks.size(), 1, [&](size_t first, size_t last) {
    for (size_t p = first; p < last; ++p) {
      const PackedCells* cells = packed[p];
      const size_t rows = first_row[p + 1] - first_row[p];
      const size_t have = cells ? cells->size() : 0;
      if (!is_text) {
        uint8_t* out = values + first_row[p] * 8;
        if (have == rows) {
          if (rows > 0) {
            std::memcpy(out, *kind == PackedCells::Kind::I64 ? static_cast<const void*>(cells->ints.data())
                                                             : static_cast<const void*>(cells->floats.data()),
                        rows * 8);
          }
          continue;
        }
        std::memset(out, 0, rows * 8);
        for (size_t k = 0; k < have; ++k) {
          std::memcpy(out + cells->row(k) * 8,
                      *kind == PackedCells::Kind::I64 ? static_cast<const void*>(&cells->ints[k])
                                                      : static_cast<const void*>(&cells->floats[k]),
                      8);
        }
        continue;
      }
      if (have > 0 && !is_ascii(cells->text)) {
        for (size_t k = 0; k < have; ++k) {
          if (!is_valid_utf8(cells->str(k))) refused = true;
        }
      }
      if (have > 0) std::memcpy(values + first_byte[p], cells->text.data(), cells->text.size());
      const int32_t base = static_cast<int32_t>(first_byte[p]);
      int32_t* out = starts + first_row[p];
      if (have == rows) {
        for (size_t k = 0; k < rows; ++k) out[k] = base + static_cast<int32_t>(k == 0 ? 0 : cells->ends[k - 1]);
        continue;
      }
      // A row without the value starts (and ends) where the next value does.
      size_t k = 0;
      for (size_t i = 0; i < rows; ++i) {
        out[i] = base + static_cast<int32_t>(k == 0 ? 0 : cells->ends[k - 1]);
        if (k < have && cells->row(k) == i) ++k;
      }
    }
  });
  if (refused) return nullptr;
  if (is_text) starts[n] = static_cast<int32_t>(text_bytes);
  int64_t null_count = 0;
  if (bitmap) {
    // Bits of neighbouring chunks share bytes: set on one thread.
    uint8_t* bits = bitmap->mutable_data();
    for (size_t p = 0; p < chunks.size(); ++p) {
      const PackedCells* cells = packed[p];
      if (cells == nullptr) continue;
      if (cells->size() == first_row[p + 1] - first_row[p]) {
        arrow::bit_util::SetBitsTo(bits, static_cast<int64_t>(first_row[p]), static_cast<int64_t>(cells->size()), true);
        continue;
      }
      for (size_t k = 0; k < cells->size(); ++k) {
        arrow::bit_util::SetBit(bits, static_cast<int64_t>(first_row[p] + cells->row(k)));
      }
    }
    null_count = static_cast<int64_t>(n - present);
  }
  const auto length = static_cast<int64_t>(n);
  switch (*kind) {
    case PackedCells::Kind::I64: return std::make_shared<arrow::Int64Array>(length, data, bitmap, null_count);
    case PackedCells::Kind::F64: return std::make_shared<arrow::DoubleArray>(length, data, bitmap, null_count);
    case PackedCells::Kind::Str: return std::make_shared<arrow::StringArray>(length, offsets, data, bitmap, null_count);
    case PackedCells::Kind::Bool: break;
  }
  return nullptr;
}

}  // namespace

ArrayPtr native_chunk_property_column(const std::vector<LabelColumns>& chunks, const std::string& name) {
  if (ArrayPtr packed = packed_property_column(chunks, name)) return packed;
  return build_column_parts(chunk_sizes(chunks), [&](size_t p) {
    const std::vector<std::pair<size_t, PropertyValue>>* cells = nullptr;
    const PackedCells* packed = nullptr;
    if (!chunks.empty()) {
      if (auto found = chunks[p].properties.find(name); found != chunks[p].properties.end()) cells = &found->second;
      if (auto found = chunks[p].packed.find(name); found != chunks[p].packed.end()) packed = found->second.get();
    }
    // The cells are in row order: one cursor walks them as the rows come.
    return [cells, packed, k = size_t{0}](size_t i) mutable -> Cell {
      if (packed != nullptr) {
        while (k < packed->size() && packed->row(k) < i) ++k;
        if (k < packed->size() && packed->row(k) == i) return cell(*packed, k);
        return Cell{};
      }
      if (cells == nullptr) return Cell{};
      while (k < cells->size() && (*cells)[k].first < i) ++k;
      if (k < cells->size() && (*cells)[k].first == i) return cell(&(*cells)[k].second);
      return Cell{};
    };
  });
}

ArrayPtr slice_array(const ArrayPtr& array, uint64_t offset, uint64_t length) {
  return array->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

namespace {

// An exported batch whose release also hands unused memory back: its
// private data is the exported batch as Arrow made it.
void release_large_batch(ArrowArray* array) {
  auto* made = static_cast<ArrowArray*>(array->private_data);
  made->release(made);
  delete made;
  array->release = nullptr;
  release_unused_memory();
}

}  // namespace

bool export_arrays(const std::vector<ArrayPtr>& arrays, ArrowArray* out_array, ArrowSchema* out_schema) {
  arrow::FieldVector fields;
  int64_t length = arrays.empty() ? 0 : arrays.front()->length();
  uint64_t bytes = 0;
  for (size_t i = 0; i < arrays.size(); ++i) {
    fields.push_back(arrow::field(std::to_string(i), arrays[i]->type()));
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*arrays[i]->data()));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), length, arrays);
  if (!arrow::ExportRecordBatch(*batch, out_array, out_schema).ok()) return false;
  // Once the consumer lets a large batch go, what it held is likely free in
  // the allocator: hand it back then. The fields that describe the batch
  // stay as they are; only the release goes through the wrapper.
  if (bytes >= kLargeCallBytes) {
    auto* made = new ArrowArray(*out_array);
    out_array->private_data = made;
    out_array->release = release_large_batch;
  }
  return true;
}

}  // namespace zorbel::py
