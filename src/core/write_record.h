// Node and edge write records: the properties and schema version of an
// upsert, stored as the JSON object {"properties":{...},"schema_version":N}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/compact_json.h"
#include "core/error.h"
#include "core/property_value.h"

namespace zorbel {

struct NodeWriteRecord {
  PropertyMap properties;  // the whole property set after the upsert
  uint64_t schema_version = 0;
  friend bool operator==(const NodeWriteRecord&, const NodeWriteRecord&) = default;
};

struct EdgeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  friend bool operator==(const EdgeWriteRecord&, const EdgeWriteRecord&) = default;
};

// The record's JSON as shared bytes. Fails (Json) only for properties whose
// JSON could not be read back: a float vector holding NaN or an infinity, or
// a value nested deeper than the reader accepts.
StorageResult<Bytes> encode_write_record(const NodeWriteRecord& record);
StorageResult<Bytes> encode_write_record(const EdgeWriteRecord& record);
// The same JSON written into `out` (its earlier contents replaced), for
// callers that encode many records through one buffer.
StorageStatus encode_write_record_into(const NodeWriteRecord& record, std::string& out);
StorageStatus encode_write_record_into(const EdgeWriteRecord& record, std::string& out);
// The JSON of a node or edge record whose properties are a flat list.
StorageStatus encode_write_record_into(PropertyList properties, uint64_t schema_version, std::string& out);

// Reads a record from its JSON: an object with the members "properties" and
// "schema_version" in any order (unknown members skipped, each known one at
// most once, a missing one defaulted), or the array [properties,
// schema_version]. Failures are Json errors with the reader's position.
StorageResult<NodeWriteRecord> decode_node_write_record(std::string_view json);
StorageResult<EdgeWriteRecord> decode_edge_write_record(std::string_view json);

// The members of a record's properties read in place, and its schema
// version, when the record is in the form the engine writes:
// {"properties":<a compact object, names strictly ascending>,"schema_version":N}.
// False for any other text, which decode_node_write_record and
// decode_edge_write_record read (to the same values) or refuse. `hints` as
// read_compact_object takes them.
bool read_compact_write_record(std::string_view json, CompactEntry (&entries)[kCompactEntries], size_t& count,
                               uint64_t& schema_version, std::span<const std::string_view> hints = {});

}  // namespace zorbel
