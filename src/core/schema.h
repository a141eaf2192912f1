// The declared schema of a namespace: labels and edge types with typed,
// declared properties. It travels inside every manifest version.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"

namespace zorbel {

// The declared type of a property.
struct DataType {
  enum class Kind : uint8_t {
    Bool = 0,
    Int32 = 1,
    Int64 = 2,
    Float32 = 3,
    Float64 = 4,
    Utf8 = 5,
    LargeUtf8 = 6,
    Binary = 7,
    Date32 = 8,
    TimestampMicrosUtc = 9,
    FloatVector = 10,
    Json = 11,
  };
  static constexpr size_t kKindCount = 12;

  Kind kind = Kind::Bool;
  uint32_t dim = 0;  // the vector dimension; 0 unless kind is FloatVector

  DataType() = default;
  // A variant without payload (not FloatVector).
  constexpr DataType(Kind k) : kind(k) {}  // NOLINT implicit
  static constexpr DataType float_vector(uint32_t dim) {
    DataType t(Kind::FloatVector);
    t.dim = dim;
    return t;
  }

  // The variant's name ("Bool", ..., "FloatVector", "Json").
  static const char* kind_name(Kind k);

  friend bool operator==(const DataType&, const DataType&) = default;
};

// A declared property as the system holds it; its name always passes
// validate_property_name.
struct PropertyDef {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;

  friend bool operator==(const PropertyDef&, const PropertyDef&) = default;
};

// The JSON form of a PropertyDef: the same fields, with no rule on the name.
struct PropertyDefRepr {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;

  static PropertyDefRepr from_def(const PropertyDef& def) {
    return {def.name, def.data_type, def.nullable, def.unique};
  }
  // Checks the name; fails with the Schema error of the broken rule.
  Result<PropertyDef, CoreError> into_def() &&;

  friend bool operator==(const PropertyDefRepr&, const PropertyDefRepr&) = default;
};

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;  // in declared order

  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;  // in declared order

  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

struct Schema {
  uint64_t version = 0;
  std::map<std::string, LabelDef> labels;         // ascending by name bytes
  std::map<std::string, EdgeTypeDef> edge_types;  // ascending by name bytes

  // Appends the compact JSON object of the schema.
  void append_json(std::string& out) const;
  void to_json(JsonWriter& w) const;
  // Reads a schema record from `r` (the record-reading rules of the manifest).
  static JsonResult<Schema> from_json(JsonReader& r);

  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace zorbel
