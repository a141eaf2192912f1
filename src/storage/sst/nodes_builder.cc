/*
 * Turns a label's rows into an Arrow record batch laid out as the node-file schema.
 * build_node_batch makes a typed builder per declared property and hands the rows one at a time to
 * RowPlacer, which tries to read a record as plain text first and falls back to decoding it.
 * cell_of decides whether a column's type takes a value and append_cell stores it, while refused
 * values are gathered as JSON for the overflow column. The builders must stay at equal lengths, so
 * columns a row did not set receive a null. The finished arrays are checked against the schema
 * last.
 */
#include "storage/sst/nodes_builder.h"

#include <arrow/api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "core/write_record.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/record_text.h"
#include "storage/sst/writer_pool.h"

namespace zorbel {
namespace {

using K = DataType::Kind;

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

StorageError build_error(const arrow::Status& st) { return invariant("node batch build: " + st.ToString()); }

// Text room reserved per row for variable-width columns.
constexpr int64_t kTextRoomPerRow = 32;
constexpr int64_t kJsonRoomPerRow = 64;

// The typed column builder of one declared property.
struct PropertyColumn {
  // Points into the caller's property list, which must outlive this column.
  const PropertyDef* def;
  std::shared_ptr<arrow::ArrayBuilder> builder;
  // A borrowed pointer: the list builder in `builder` owns this child builder, and a vector's
  // floats are appended through it.
  arrow::FloatBuilder* vector_values = nullptr;  // FloatVector only
  // Compared with RowPlacer's row number, which is 0 for the first row, so -1 means that no row
  // has filled the column yet.
  int64_t filled = -1;  // the last row that appended a value
};

// Chooses the builder by declared kind and reserves `rows` slots up front. The builder's type has
// to agree with node_property_arrow_type, which node_sst_schema uses for the field, because
// build_node_batch refuses a column whose type differs from its field.
StorageResult<PropertyColumn> make_property_column(const PropertyDef& def, int64_t rows) {
  arrow::MemoryPool* pool = writer_memory_pool();
  PropertyColumn col{&def, nullptr};
  arrow::Status st;
  auto reserve_text = [&](auto* b, int64_t per_row) {
    st = b->Reserve(rows);
    // The maximum matters for a batch of no rows: at 32 bytes per row, 3 rows reserve 96 bytes and
    // 0 rows still reserve 32. This is only a starting size, as Append grows the buffer for longer
    // text.
    if (st.ok()) st = b->ReserveData(std::max<int64_t>(per_row, per_row * rows));
  };
  switch (def.data_type.kind) {
    case K::Bool: col.builder = std::make_shared<arrow::BooleanBuilder>(pool); break;
    case K::Int32: col.builder = std::make_shared<arrow::Int32Builder>(pool); break;
    case K::Int64: col.builder = std::make_shared<arrow::Int64Builder>(pool); break;
    case K::Float32: col.builder = std::make_shared<arrow::FloatBuilder>(pool); break;
    case K::Float64: col.builder = std::make_shared<arrow::DoubleBuilder>(pool); break;
    case K::Date32: col.builder = std::make_shared<arrow::Date32Builder>(pool); break;
    case K::TimestampMicrosUtc:
      col.builder = std::make_shared<arrow::TimestampBuilder>(node_property_arrow_type(def.data_type), pool);
      break;
    case K::Utf8: {
      auto b = std::make_shared<arrow::StringBuilder>(pool);
      reserve_text(b.get(), kTextRoomPerRow);
      col.builder = b;
      break;
    }
    case K::LargeUtf8: {
      auto b = std::make_shared<arrow::LargeStringBuilder>(pool);
      reserve_text(b.get(), kTextRoomPerRow);
      col.builder = b;
      break;
    }
    case K::Binary: {
      auto b = std::make_shared<arrow::BinaryBuilder>(pool);
      reserve_text(b.get(), kTextRoomPerRow);
      col.builder = b;
      break;
    }
    case K::Json: {
      auto b = std::make_shared<arrow::StringBuilder>(pool);
      reserve_text(b.get(), kJsonRoomPerRow);
      col.builder = b;
      break;
    }
    case K::FloatVector: {
      // node_property_arrow_type clamps a larger dimension to the int32 maximum, which would give
      // a list size other than the declared one, so such a property is refused before its type is
      // asked for.
      if (def.data_type.dim > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return Err(invariant("property '" + def.name + "' float vector dim " + std::to_string(def.data_type.dim) +
                             " exceeds the largest list size"));
      }
      auto values = std::make_shared<arrow::FloatBuilder>(pool);
      col.vector_values = values.get();
      auto b = std::make_shared<arrow::FixedSizeListBuilder>(pool, values, node_property_arrow_type(def.data_type));
      st = b->Reserve(rows);
      col.builder = b;
      break;
    }
  }
  if (!st.ok()) return Err(build_error(st));
  // The four text kinds already reserved their row slots in reserve_text.
  if (def.data_type.kind != K::Utf8 && def.data_type.kind != K::LargeUtf8 && def.data_type.kind != K::Binary &&
      def.data_type.kind != K::Json) {
    st = col.builder->Reserve(rows);
    if (!st.ok()) return Err(build_error(st));
  }
  return col;
}

// A value as a column of its declared type takes it: the number, the text
// (a string's contents, a Json cell's text, bytes), or the vector.
struct Cell {
  bool b = false;
  int64_t i = 0;
  double f = 0;
  // A view, not a copy: it points into the property value, the record's text or the caller's JSON
  // buffer, which must stay alive until the cell is appended.
  std::string_view text;
  std::span<const float> floats;
};

bool fits_int32(int64_t x) {
  return x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
}

// Whether a double rounds to a float without overflowing; `out` is the float.
bool to_float32(double x, float& out) {
  const double limit = static_cast<double>(std::numeric_limits<float>::max());
  // NaN and the infinities have a float counterpart, so only finite doubles can be out of range.
  if (std::isnan(x) || std::isinf(x) || std::fabs(x) <= limit) {
    out = static_cast<float>(x);
    return true;
  }
  // Beyond the largest float by less than half its spacing there: rounds to
  // the largest float.
  if (std::fabs(x) < limit + std::ldexp(1.0, 103)) {
    // The largest float is 2^128 - 2^104, so the bound above is 2^128 - 2^103, the midpoint
    // between it and 2^128. The comparison is strict because a tie rounds to even, which here
    // means to infinity.
    out = static_cast<float>(x > 0 ? limit : -limit);
    return true;
  }
  return false;
}

// The cell of a value in a column of `type`, or nothing when the column
// does not take the value: a null (kept as a value), a kind the type does not
// convert, a number out of the type's range, a vector of another dimension.
// A Json cell's text is written into `json`.
std::optional<Cell> cell_of(const DataType& type, const PropertyValue& v, std::string& json) {
  using VK = PropertyValue::Kind;
  const VK kind = v.kind();
  // Tested before the type so that a Json column refuses a null too. The null then stands in the
  // overflow object, which tells it from a property the record does not have; in the typed column
  // both are an empty cell.
  if (kind == VK::Null) return std::nullopt;
  Cell c;
  switch (type.kind) {
    case K::Bool:
      if (kind != VK::Bool) return std::nullopt;
      c.b = v.as_bool();
      return c;
    case K::Int32:
      if (kind != VK::I64 || !fits_int32(v.as_i64())) return std::nullopt;
      c.i = v.as_i64();
      return c;
    case K::Int64:
      if (kind != VK::I64) return std::nullopt;
      c.i = v.as_i64();
      return c;
    case K::Float32:
    case K::Float64: {
      // Integers are not widened: an I64 of 3 in a float column goes to overflow, while an F64 of
      // 3.0 is placed.
      if (kind != VK::F64) return std::nullopt;
      float f32;
      // The float is only a range test here. The cell keeps the double, and append_cell narrows it
      // again.
      if (type.kind == K::Float32 && !to_float32(v.as_f64(), f32)) return std::nullopt;
      c.f = v.as_f64();
      return c;
    }
    case K::Utf8:
    case K::LargeUtf8:
      if (kind != VK::Str) return std::nullopt;
      c.text = v.as_str();
      return c;
    case K::Binary: {
      if (kind != VK::Bytes) return std::nullopt;
      const auto& bytes = v.as_bytes();
      c.text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return c;
    }
    case K::Date32:
      if (kind == VK::Date) {
        c.i = v.as_date();
      } else if (kind == VK::I64 && fits_int32(v.as_i64())) {
        c.i = v.as_i64();
      } else {
        return std::nullopt;
      }
      return c;
    case K::TimestampMicrosUtc:
      if (kind == VK::DateTime) {
        c.i = v.as_datetime();
      } else if (kind == VK::I64) {
        // No range check is needed, since the column holds 64-bit values; the integer is taken as
        // microseconds.
        c.i = v.as_i64();
      } else {
        return std::nullopt;
      }
      return c;
    case K::FloatVector:
      // A fixed-size list column needs exactly `dim` floats per row, or later rows would read
      // shifted values. With a dimension of 3, a vector of 4 floats is refused.
      if (kind != VK::Vec || v.as_vec().size() != type.dim) return std::nullopt;
      c.floats = v.as_vec();
      return c;
    case K::Json:
      json.clear();
      encode_property_value_json(v, json);
      c.text = json;
      return c;
  }
  return std::nullopt;
}

// The same for a member of a record read as text (a plain scalar whose text
// is what encoding its value gives).
std::optional<Cell> cell_of(const DataType& type, const RecordMemberText& m) {
  using MK = RecordMemberText::Kind;
  Cell c;
  // As with decoded values, a null is refused before the Json case can take it.
  if (m.kind == MK::Null) return std::nullopt;
  if (type.kind == K::Json) {
    // The member's text is already JSON, so a string keeps its quotes here, unlike in the Str case
    // below.
    c.text = m.value;
    return c;
  }
  switch (m.kind) {
    case MK::Null: return std::nullopt;
    case MK::Bool:
      if (type.kind != K::Bool) return std::nullopt;
      // The text is either true or false, so its first letter decides.
      c.b = m.value.front() == 't';
      return c;
    case MK::Int: {
      if (type.kind != K::Int32 && type.kind != K::Int64 && type.kind != K::Date32 &&
          type.kind != K::TimestampMicrosUtc) {
        return std::nullopt;
      }
      const auto r = std::from_chars(m.value.data(), m.value.data() + m.value.size(), c.i);
      // An integer beyond 64 bits fails to parse and is refused rather than wrapped; the caller
      // then copies its text to overflow with all its digits.
      if (r.ec != std::errc()) return std::nullopt;
      if ((type.kind == K::Int32 || type.kind == K::Date32) && !fits_int32(c.i)) return std::nullopt;
      return c;
    }
    case MK::Float: {
      if (type.kind != K::Float32 && type.kind != K::Float64) return std::nullopt;
      const auto r = std::from_chars(m.value.data(), m.value.data() + m.value.size(), c.f);
      if (r.ec != std::errc()) return std::nullopt;
      float f32;
      if (type.kind == K::Float32 && !to_float32(c.f, f32)) return std::nullopt;
      return c;
    }
    case MK::Str:
      // Text is not parsed into other types: a string for a Binary, Date32 or timestamp column
      // goes to overflow.
      if (type.kind != K::Utf8 && type.kind != K::LargeUtf8) return std::nullopt;
      // Drops the two quotes and takes what lies between them without unescaping: a five-character
      // "abc" gives abc, and an empty string of two quotes gives an empty view.
      c.text = m.value.substr(1, m.value.size() - 2);
      return c;
  }
  return std::nullopt;
}

// The cast is unchecked, so B must be the builder class that make_property_column created for the
// column's kind.
template <typename B, typename V>
arrow::Status append_as(arrow::ArrayBuilder& b, V v) {
  return static_cast<B&>(b).Append(v);
}

// Adds one entry to the column. The cell must come from cell_of for this same type, since ranges
// and vector sizes are not tested again here.
arrow::Status append_cell(PropertyColumn& col, const Cell& c) {
  arrow::ArrayBuilder& b = *col.builder;
  switch (col.def->data_type.kind) {
    case K::Bool: return append_as<arrow::BooleanBuilder>(b, c.b);
    case K::Int32: return append_as<arrow::Int32Builder>(b, static_cast<int32_t>(c.i));
    case K::Int64: return append_as<arrow::Int64Builder>(b, c.i);
    case K::Float32: {
      float f = 0;
      // The result can be ignored because cell_of refused the values for which this returns false.
      to_float32(c.f, f);
      return append_as<arrow::FloatBuilder>(b, f);
    }
    case K::Float64: return append_as<arrow::DoubleBuilder>(b, c.f);
    case K::Utf8:
    case K::Json: return append_as<arrow::StringBuilder>(b, c.text);
    case K::LargeUtf8: return append_as<arrow::LargeStringBuilder>(b, c.text);
    case K::Binary: return append_as<arrow::BinaryBuilder>(b, c.text);
    case K::Date32: return append_as<arrow::Date32Builder>(b, static_cast<int32_t>(c.i));
    case K::TimestampMicrosUtc: return append_as<arrow::TimestampBuilder>(b, c.i);
    case K::FloatVector: {
      // Append only opens the list slot; its floats must follow in the child builder to keep the
      // two in step.
      ARROW_RETURN_NOT_OK(static_cast<arrow::FixedSizeListBuilder&>(b).Append());
      return col.vector_values->AppendValues(c.floats.data(), static_cast<int64_t>(c.floats.size()));
    }
  }
  return arrow::Status::OK();
}

// Appends the fixed columns of one row.
struct FixedColumns {
  arrow::FixedSizeBinaryBuilder node_id{arrow::fixed_size_binary(16), writer_memory_pool()};
  arrow::BooleanBuilder tombstone{writer_memory_pool()};
  arrow::UInt64Builder lsn{writer_memory_pool()};
  // The one nullable column among these: a null means that the row has nothing in overflow.
  arrow::StringBuilder overflow{writer_memory_pool()};
  arrow::UInt64Builder schema_version{writer_memory_pool()};

  arrow::Status reserve(int64_t rows) {
    ARROW_RETURN_NOT_OK(node_id.Reserve(rows));
    ARROW_RETURN_NOT_OK(tombstone.Reserve(rows));
    ARROW_RETURN_NOT_OK(lsn.Reserve(rows));
    ARROW_RETURN_NOT_OK(overflow.Reserve(rows));
    ARROW_RETURN_NOT_OK(overflow.ReserveData(std::max<int64_t>(kTextRoomPerRow, kTextRoomPerRow * rows)));
    return schema_version.Reserve(rows);
  }
};

// The rows of one batch, placed value by value: a value its declared
// columns take goes there, any other (an undeclared property, a null, a
// value of another kind or out of the column's range) into the row's
// overflow object, whose entries a reader lets replace the declared cells
// of the same name.
class RowPlacer {
 public:
  RowPlacer(std::span<const PropertyDef> properties, std::vector<PropertyColumn>& columns, FixedColumns& fixed)
      : columns_(columns), fixed_(fixed) {
    // The index i addresses columns_ too, so `columns` must hold one entry per property in the
    // same order.
    for (size_t i = 0; i < properties.size(); ++i) by_name_.emplace_back(properties[i].name, i);
    std::sort(by_name_.begin(), by_name_.end());
  }

  // Adds one row to every builder. An error may leave the builders at unequal lengths, so neither
  // they nor the placer can be used afterwards; build_node_batch returns at the first one.
  StorageStatus append(const NodeSstRow& row) {
    arrow::Status st = fixed_.node_id.Append(row.node_id.data());
    if (!st.ok()) return Err(invariant("node_id append: " + st.ToString()));
    // Advanced before any value is placed, because fill stamps columns with this number and the
    // null pass below compares against it.
    ++row_;
    // A row without a record is a tombstone: it keeps its id and lsn, gets nulls in the property
    // and overflow columns, and has schema version 0.
    if (!row.record) {
      st = fixed_.tombstone.Append(true);
      if (st.ok()) st = fixed_.lsn.Append(row.lsn);
      for (PropertyColumn& c : columns_) {
        if (st.ok()) st = c.builder->AppendNull();
      }
      if (st.ok()) st = fixed_.overflow.AppendNull();
      if (st.ok()) st = fixed_.schema_version.Append(0);
      if (!st.ok()) return Err(build_error(st));
      return Ok();
    }
    overflow_.clear();
    uint64_t schema_version = 0;
    RecordText text;
    // The member list is requested only when there are declared columns to match it against;
    // otherwise the properties text is enough.
    if (reader_.read(row.record->view(), text, columns_.empty() ? nullptr : &members_)) {
      // A record the encoder wrote with plain values: its member texts are
      // what encoding them again gives, so they are placed as they are.
      schema_version = text.schema_version;
      if (columns_.empty()) {
        // An empty object is the two characters {}, so anything longer has entries. The whole text
        // then becomes the overflow cell, and an empty object becomes a null.
        st = text.properties.size() > 2 ? fixed_.overflow.Append(text.properties) : fixed_.overflow.AppendNull();
      } else {
        size_t spilled = 0;
        for (const RecordMemberText& m : members_) {
          ZORBEL_ASSIGN_OR_RETURN(bool placed, place(m.name, [&](const DataType& t) { return cell_of(t, m); }));
          if (placed) continue;
          ++spilled;
          open_entry();
          overflow_.push_back('"');
          overflow_.append(m.name);
          overflow_.append("\":");
          overflow_.append(m.value);
        }
        // When every member spilled, the record's own properties text is already the overflow
        // object and is appended whole. If only some did, say 1 of 3, the object rebuilt from
        // those entries is used; if none did, the cell is null.
        st = spilled == members_.size() && spilled > 0 ? fixed_.overflow.Append(text.properties)
                                                       : finish_overflow();
      }
    } else {
      // Taken when the text reader declines the record. A decoding error ends the build, unlike a
      // value that its column refuses.
      ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(row.record->view()));
      schema_version = record.schema_version;
      for (const auto& property : record.properties) {
        const std::string& name = property.first;
        const PropertyValue& value = property.second;
        ZORBEL_ASSIGN_OR_RETURN(bool placed,
                                place(name, [&](const DataType& t) { return cell_of(t, value, json_); }));
        if (placed) continue;
        open_entry();
        // The name is in decoded form here, so it has to be escaped again on its way into the
        // JSON.
        append_json_string(overflow_, name);
        overflow_.push_back(':');
        encode_property_value_json(value, overflow_);
      }
      st = finish_overflow();
    }
    if (st.ok()) st = fixed_.tombstone.Append(false);
    if (st.ok()) st = fixed_.lsn.Append(row.lsn);
    if (st.ok()) st = fixed_.schema_version.Append(schema_version);
    for (PropertyColumn& c : columns_) {
      // Covers declared properties that the record lacks as well as those whose value spilled, so
      // that the column keeps its place for the next row.
      if (st.ok() && c.filled != row_) st = c.builder->AppendNull();
    }
    if (!st.ok()) return Err(build_error(st));
    return Ok();
  }

 private:
  // Puts the value of `name` into its declared columns when every one of
  // them takes it (cell(type) gives its cell there); false when the name
  // is not declared or a column refuses the value.
  template <typename CellOf>
  StorageResult<bool> place(std::string_view name, CellOf&& cell) {
    // Sorting by name puts repeated names next to each other, so the lower bound is the first of
    // them and the loop below finds the end of the run.
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                               [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
    if (it == by_name_.end() || it->first != name) return false;
    auto end = it;
    while (end != by_name_.end() && end->first == name) ++end;
    if (end - it == 1) {
      PropertyColumn& col = columns_[it->second];
      std::optional<Cell> c = cell(col.def->data_type);
      if (!c) return false;
      return fill(col, *c);
    }
    // A name declared more than once: every column of it must take it.
    std::vector<Cell> cells;
    // All cells are obtained before any is appended, because an append cannot be undone. With a
    // name declared as both Int32 and Int64, the value 3000000000 is refused by the first, so
    // neither column gets it and it goes to overflow once.
    for (auto k = it; k != end; ++k) {
      std::optional<Cell> c = cell(columns_[k->second].def->data_type);
      if (!c) return false;
      cells.push_back(*c);
    }
    for (auto k = it; k != end; ++k) {
      ZORBEL_ASSIGN_OR_RETURN(bool filled, fill(columns_[k->second], cells[static_cast<size_t>(k - it)]));
      (void)filled;
    }
    return true;
  }

  StorageResult<bool> fill(PropertyColumn& col, const Cell& c) {
    arrow::Status st = append_cell(col, c);
    if (!st.ok()) return Err(build_error(st));
    // Marks the row as served, so that append does not add a null on top of the value.
    col.filled = row_;
    return true;
  }

  // An empty buffer means that no entry has been written for this row, so the first entry opens
  // the object and later ones add a comma.
  void open_entry() {
    if (overflow_.empty()) {
      overflow_.reserve(128);
      overflow_.push_back('{');
    } else {
      overflow_.push_back(',');
    }
  }

  // Relies on the buffer being cleared at the start of each row with a record; left empty, it
  // yields a null and not an empty object.
  arrow::Status finish_overflow() {
    if (overflow_.empty()) return fixed_.overflow.AppendNull();
    overflow_.push_back('}');
    return fixed_.overflow.Append(overflow_);
  }

  std::vector<PropertyColumn>& columns_;
  FixedColumns& fixed_;
  std::vector<std::pair<std::string, size_t>> by_name_;  // ascending
  int64_t row_ = -1;
  RecordTextReader reader_;
  std::vector<RecordMemberText> members_;
  std::string overflow_;
  // Reused between values: cell_of writes a Json cell's text here and returns a view of it.
  std::string json_;
};

}  // namespace

// The schema must list its fields in the order in which the columns are finished below, as
// node_sst_schema does. Any failure returns an error and no batch.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                    std::span<const PropertyDef> properties,
                                                                    std::span<const NodeSstRow> rows) {
  const auto n = static_cast<int64_t>(rows.size());
  FixedColumns fixed;
  arrow::Status st = fixed.reserve(n);
  if (!st.ok()) return Err(build_error(st));
  std::vector<PropertyColumn> columns;
  columns.reserve(properties.size());
  for (const PropertyDef& p : properties) {
    ZORBEL_ASSIGN_OR_RETURN(PropertyColumn c, make_property_column(p, n));
    columns.push_back(std::move(c));
  }

  // The placer keeps references to `columns` and `fixed`, so both are complete before it is made
  // and outlive it.
  RowPlacer placer(properties, columns, fixed);
  for (const NodeSstRow& row : rows) ZORBEL_TRY(placer.append(row));

  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns.size() + 5);
  auto finish = [&](arrow::ArrayBuilder& b) {
    std::shared_ptr<arrow::Array> a;
    // After a first failure the remaining builders are skipped and null pointers are pushed, which
    // is why `st` is tested before any array is used.
    if (st.ok()) st = b.Finish(&a);
    arrays.push_back(std::move(a));
  };
  finish(fixed.node_id);
  finish(fixed.tombstone);
  finish(fixed.lsn);
  // Property columns sit between the three leading fixed columns and the two trailing ones; with 2
  // properties, overflow is column 5 and schema_version column 6.
  for (PropertyColumn& c : columns) finish(*c.builder);
  finish(fixed.overflow);
  finish(fixed.schema_version);
  if (!st.ok()) return Err(build_error(st));

  // Compared first because the loop below indexes `arrays` by field number.
  if (schema->num_fields() != static_cast<int>(arrays.size())) {
    return Err(invariant("node batch build: schema has " + std::to_string(schema->num_fields()) + " fields, built " +
                         std::to_string(arrays.size()) + " columns"));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    if (!arrays[i]->type()->Equals(*field->type())) {
      return Err(invariant("node batch build: column " + field->name() + " of type " + arrays[i]->type()->ToString() +
                           " does not match field " + field->ToString()));
    }
    // A field's type says nothing about nulls, so an array can match it and still break the
    // field's promise; this is tested separately.
    if (!field->nullable() && arrays[i]->null_count() > 0) {
      return Err(invariant("node batch build: column " + field->name() + " is not nullable but holds nulls"));
    }
  }
  return arrow::RecordBatch::Make(schema, n, std::move(arrays));
}

}  // namespace zorbel
