#include "storage/sst/nodes_builder.h"

#include <arrow/api.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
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

StorageError type_mismatch(const PropertyDef& def, const PropertyValue& v) {
  return invariant("property '" + def.name + "' value " + v.debug_string() + " does not match declared type " +
                   DataType::kind_name(def.data_type.kind));
}

// Text room reserved per row for variable-width columns.
constexpr int64_t kTextRoomPerRow = 32;
constexpr int64_t kJsonRoomPerRow = 64;

// The typed column builder of one declared property.
struct PropertyColumn {
  const PropertyDef* def;
  std::shared_ptr<arrow::ArrayBuilder> builder;
  arrow::FloatBuilder* vector_values = nullptr;  // FloatVector only
};

StorageResult<PropertyColumn> make_property_column(const PropertyDef& def, int64_t rows) {
  arrow::MemoryPool* pool = writer_memory_pool();
  PropertyColumn col{&def, nullptr};
  arrow::Status st;
  auto reserve_text = [&](auto* b, int64_t per_row) {
    st = b->Reserve(rows);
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
  if (def.data_type.kind != K::Utf8 && def.data_type.kind != K::LargeUtf8 && def.data_type.kind != K::Binary &&
      def.data_type.kind != K::Json) {
    st = col.builder->Reserve(rows);
    if (!st.ok()) return Err(build_error(st));
  }
  return col;
}

template <typename B, typename V>
arrow::Status append_as(arrow::ArrayBuilder& b, V v) {
  return static_cast<B&>(b).Append(v);
}

// Appends one non-null value after checking it against the declared type.
StorageStatus append_value(PropertyColumn& col, const PropertyValue& v) {
  const PropertyDef& def = *col.def;
  arrow::ArrayBuilder& b = *col.builder;
  arrow::Status st;
  const auto kind = v.kind();
  using VK = PropertyValue::Kind;
  switch (def.data_type.kind) {
    case K::Bool:
      if (kind != VK::Bool) return Err(type_mismatch(def, v));
      st = append_as<arrow::BooleanBuilder>(b, v.as_bool());
      break;
    case K::Int32: {
      if (kind != VK::I64) return Err(type_mismatch(def, v));
      const int64_t x = v.as_i64();
      if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
        return Err(invariant("property '" + def.name + "' i64=" + std::to_string(x) + " does not fit Int32"));
      }
      st = append_as<arrow::Int32Builder>(b, static_cast<int32_t>(x));
      break;
    }
    case K::Int64:
      if (kind != VK::I64) return Err(type_mismatch(def, v));
      st = append_as<arrow::Int64Builder>(b, v.as_i64());
      break;
    case K::Float32: {
      if (kind != VK::F64) return Err(type_mismatch(def, v));
      const double x = v.as_f64();
      float f;
      const double limit = static_cast<double>(std::numeric_limits<float>::max());
      if (std::isnan(x) || std::isinf(x) || std::fabs(x) <= limit) {
        f = static_cast<float>(x);
      } else if (std::fabs(x) < limit + std::ldexp(1.0, 103)) {
        // Beyond the largest float by less than half its spacing there:
        // rounds to the largest float.
        f = static_cast<float>(x > 0 ? limit : -limit);
      } else {
        return Err(invariant("property '" + def.name + "' f64=" + plain_decimal_text(x) + " overflows Float32"));
      }
      st = append_as<arrow::FloatBuilder>(b, f);
      break;
    }
    case K::Float64:
      if (kind != VK::F64) return Err(type_mismatch(def, v));
      st = append_as<arrow::DoubleBuilder>(b, v.as_f64());
      break;
    case K::Utf8:
      if (kind != VK::Str) return Err(type_mismatch(def, v));
      st = append_as<arrow::StringBuilder>(b, v.as_str());
      break;
    case K::LargeUtf8:
      if (kind != VK::Str) return Err(type_mismatch(def, v));
      st = append_as<arrow::LargeStringBuilder>(b, v.as_str());
      break;
    case K::Binary: {
      if (kind != VK::Bytes) return Err(type_mismatch(def, v));
      const auto& bytes = v.as_bytes();
      st = static_cast<arrow::BinaryBuilder&>(b).Append(bytes.data(), static_cast<int64_t>(bytes.size()));
      break;
    }
    case K::Date32: {
      int32_t days;
      if (kind == VK::Date) {
        days = v.as_date();
      } else if (kind == VK::I64) {
        const int64_t x = v.as_i64();
        if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
          return Err(invariant("property '" + def.name + "' date i64=" + std::to_string(x) + " does not fit i32"));
        }
        days = static_cast<int32_t>(x);
      } else {
        return Err(type_mismatch(def, v));
      }
      st = append_as<arrow::Date32Builder>(b, days);
      break;
    }
    case K::TimestampMicrosUtc: {
      int64_t micros;
      if (kind == VK::DateTime) {
        micros = v.as_datetime();
      } else if (kind == VK::I64) {
        micros = v.as_i64();
      } else {
        return Err(type_mismatch(def, v));
      }
      st = append_as<arrow::TimestampBuilder>(b, micros);
      break;
    }
    case K::FloatVector: {
      if (kind != VK::Vec) return Err(type_mismatch(def, v));
      const auto& xs = v.as_vec();
      if (xs.size() != def.data_type.dim) {
        return Err(invariant("property '" + def.name + "' float vector dim=" + std::to_string(xs.size()) +
                             " != declared " + std::to_string(def.data_type.dim)));
      }
      st = static_cast<arrow::FixedSizeListBuilder&>(b).Append();
      if (st.ok()) st = col.vector_values->AppendValues(xs.data(), static_cast<int64_t>(xs.size()));
      break;
    }
    case K::Json: {
      std::string text;
      text.reserve(128);
      encode_property_value_json(v, text);
      st = append_as<arrow::StringBuilder>(b, text);
      break;
    }
  }
  if (!st.ok()) return Err(build_error(st));
  return Ok();
}

// Appends the fixed columns of one row.
struct FixedColumns {
  arrow::FixedSizeBinaryBuilder node_id{arrow::fixed_size_binary(16), writer_memory_pool()};
  arrow::BooleanBuilder tombstone{writer_memory_pool()};
  arrow::UInt64Builder lsn{writer_memory_pool()};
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

StorageStatus append_row(const NodeSstRow& row, std::span<const PropertyDef> properties,
                         std::vector<PropertyColumn>& columns, FixedColumns& fixed, RecordTextReader& reader) {
  arrow::Status st = fixed.node_id.Append(row.node_id.data());
  if (!st.ok()) return Err(invariant("node_id append: " + st.ToString()));
  if (!row.record) {
    st = fixed.tombstone.Append(true);
    if (st.ok()) st = fixed.lsn.Append(row.lsn);
    for (PropertyColumn& c : columns) {
      if (st.ok()) st = c.builder->AppendNull();
    }
    if (st.ok()) st = fixed.overflow.AppendNull();
    if (st.ok()) st = fixed.schema_version.Append(0);
    if (!st.ok()) return Err(build_error(st));
    return Ok();
  }
  RecordText text;
  if (properties.empty() && reader.read(row.record->view(), text, nullptr)) {
    // Nothing declared: every property is overflow, and a record the
    // encoder wrote with plain values already holds the overflow text.
    st = fixed.tombstone.Append(false);
    if (st.ok()) st = fixed.lsn.Append(row.lsn);
    if (st.ok()) st = text.properties.size() > 2 ? fixed.overflow.Append(text.properties) : fixed.overflow.AppendNull();
    if (st.ok()) st = fixed.schema_version.Append(text.schema_version);
    if (!st.ok()) return Err(build_error(st));
    return Ok();
  }
  ZORBEL_ASSIGN_OR_RETURN(NodeWriteRecord record, decode_node_write_record(row.record->view()));
  st = fixed.tombstone.Append(false);
  if (st.ok()) st = fixed.lsn.Append(row.lsn);
  if (!st.ok()) return Err(build_error(st));

  for (PropertyColumn& c : columns) {
    auto it = record.properties.find(c.def->name);
    if (it == record.properties.end() || it->second.is_null()) {
      st = c.builder->AppendNull();
      if (!st.ok()) return Err(build_error(st));
      continue;
    }
    ZORBEL_TRY(append_value(c, it->second));
  }

  // Undeclared entries, already in ascending name order.
  std::string overflow;
  for (const auto& [name, value] : record.properties) {
    bool declared = false;
    for (const PropertyDef& p : properties) {
      if (p.name == name) {
        declared = true;
        break;
      }
    }
    if (declared) continue;
    if (overflow.empty()) {
      overflow.reserve(128);
      overflow.push_back('{');
    } else {
      overflow.push_back(',');
    }
    append_json_string(overflow, name);
    overflow.push_back(':');
    encode_property_value_json(value, overflow);
  }
  if (overflow.empty()) {
    st = fixed.overflow.AppendNull();
  } else {
    overflow.push_back('}');
    st = fixed.overflow.Append(overflow);
  }
  if (st.ok()) st = fixed.schema_version.Append(record.schema_version);
  if (!st.ok()) return Err(build_error(st));
  return Ok();
}

}  // namespace

std::string plain_decimal_text(double v) {
  // The shortest round-trip digits come from the scientific form
  // ("d.ddde+XX"); they are then laid out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return std::to_string(v);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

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

  RecordTextReader reader;
  for (const NodeSstRow& row : rows) ZORBEL_TRY(append_row(row, properties, columns, fixed, reader));

  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns.size() + 5);
  auto finish = [&](arrow::ArrayBuilder& b) {
    std::shared_ptr<arrow::Array> a;
    if (st.ok()) st = b.Finish(&a);
    arrays.push_back(std::move(a));
  };
  finish(fixed.node_id);
  finish(fixed.tombstone);
  finish(fixed.lsn);
  for (PropertyColumn& c : columns) finish(*c.builder);
  finish(fixed.overflow);
  finish(fixed.schema_version);
  if (!st.ok()) return Err(build_error(st));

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
    if (!field->nullable() && arrays[i]->null_count() > 0) {
      return Err(invariant("node batch build: column " + field->name() + " is not nullable but holds nulls"));
    }
  }
  return arrow::RecordBatch::Make(schema, n, std::move(arrays));
}

}  // namespace zorbel
