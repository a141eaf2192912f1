// One property of every edge of an edge file, decoded once and kept in the
// cache, so that scans reading a few properties of many edges take typed
// values by edge index instead of decoding each edge's texts again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/property_value.h"

namespace zorbel {

struct EdgeStreams;

struct EdgeColumn {
  enum class Tag : uint8_t { Absent, Int, Float, Other };
  // Per edge index: what the edge holds under the name; an integer or a
  // float is in `bits` (a float's bit pattern), anything else in `others`.
  std::vector<Tag> tags;
  std::vector<uint64_t> bits;
  std::vector<std::pair<uint64_t, PropertyValue>> others;  // ascending by edge

  // The value of edge `i`, nothing when it holds none.
  std::optional<PropertyValue> at(uint64_t i) const;
  // An estimate of the memory the column keeps alive.
  uint64_t weight() const;
};

// The columns of `names` over the `edge_count` edges of a file with
// `streams`, as the edges' properties decode (a declared stream's value
// replacing the overflow object's member of the same name). Fails on the
// first edge that does not decode, whether it is live or not: a caller then
// decodes the edges it reads one by one, which reports what they fail on.
StorageResult<std::vector<std::shared_ptr<const EdgeColumn>>> decode_edge_columns(
    const EdgeStreams& streams, uint64_t edge_count, std::span<const std::string> names);

}  // namespace zorbel
