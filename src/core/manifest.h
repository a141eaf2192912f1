// One committed version of a namespace's catalogue (the manifest body), the
// pointer object that names the current body, and the descriptor of one
// write-ahead-log segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/node_id.h"
#include "core/result.h"
#include "core/schema.h"
#include "core/sst_descriptor.h"
#include "core/timestamp.h"

namespace zorbel {

using Epoch = uint64_t;

struct WalSegmentDescriptor {
  uint64_t seq = 0;       // segment number; also names the object
  std::string path;       // full object key of the segment
  uint64_t last_lsn = 0;  // sequence number of its last record

  void append_json(std::string& out) const;
  void to_json(JsonWriter& w) const;
  // Reads a JSON array of segment descriptors (the manifest's "wal_segments").
  static JsonResult<std::vector<WalSegmentDescriptor>> from_json(JsonReader& r);

  friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

struct Manifest {
  uint64_t version = 0;
  Epoch epoch = 0;
  NodeId writer_id;
  UtcTimestamp created_at;
  Schema schema;
  std::vector<SstDescriptor> ssts;
  std::vector<WalSegmentDescriptor> wal_segments;  // in commit order

  // The compact JSON text of the body.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // The body text in two parts: the head, from the opening brace through
  // "created_at", and the rest, from "schema" through the closing brace.
  // append_json writes the head, then the rest.
  void append_json_head(std::string& out) const;
  void append_json_rest(std::string& out) const;
  void to_json(JsonWriter& w) const;
  // Reads a whole body text: one manifest object, then only white space.
  static JsonResult<Manifest> from_json(std::string_view text);
  // Reads one manifest record from `r`.
  static JsonResult<Manifest> from_json(JsonReader& r);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ManifestPointer {
  uint64_t version = 0;
  Epoch epoch = 0;
  std::string manifest_path;  // full object key of the current body
  // XXH3-64 of the body's bytes as written, which the loader checks before
  // it reads the body; absent in pointers written before bodies carried
  // one, and then not written either.
  std::optional<uint64_t> manifest_xxhash3_64;

  std::string to_json() const;
  void append_json(std::string& out) const;
  void to_json(JsonWriter& w) const;
  // Reads a whole pointer text: one pointer object, then only white space.
  static JsonResult<ManifestPointer> from_json(std::string_view text);
  static JsonResult<ManifestPointer> from_json(JsonReader& r);

  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

}  // namespace zorbel
