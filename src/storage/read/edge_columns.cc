#include "storage/read/edge_columns.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "core/compact_json.h"
#include "core/parallel_chunks.h"
#include "core/property_bytes.h"
#include "storage/read/cache.h"
#include "storage/read/read.h"

namespace zorbel {
namespace {

// The columns being filled, one per name, all sized to the file's edges.
struct Filling {
  std::vector<EdgeColumn> columns;

  void put(std::size_t column, uint64_t edge, PropertyValue value,
           std::vector<std::pair<uint64_t, PropertyValue>>& others) {
    EdgeColumn& c = columns[column];
    switch (value.kind()) {
      case PropertyValue::Kind::I64: {
        const int64_t v = value.as_i64();
        std::memcpy(&c.bits[edge], &v, sizeof v);
        c.tags[edge] = EdgeColumn::Tag::Int;
        return;
      }
      case PropertyValue::Kind::F64: {
        const double v = value.as_f64();
        std::memcpy(&c.bits[edge], &v, sizeof v);
        c.tags[edge] = EdgeColumn::Tag::Float;
        return;
      }
      default:
        // A value put twice on one edge (a declared stream's over the
        // overflow's) replaces the one before.
        if (!others.empty() && others.back().first == edge) {
          others.back().second = std::move(value);
        } else {
          others.emplace_back(edge, std::move(value));
        }
        c.tags[edge] = EdgeColumn::Tag::Other;
    }
  }
};

constexpr std::size_t kChunkEdges = 32768;

}  // namespace

std::optional<PropertyValue> EdgeColumn::at(uint64_t i) const {
  switch (tags[i]) {
    case Tag::Absent: return std::nullopt;
    case Tag::Int: {
      int64_t v;
      std::memcpy(&v, &bits[i], sizeof v);
      return PropertyValue::i64(v);
    }
    case Tag::Float: {
      double v;
      std::memcpy(&v, &bits[i], sizeof v);
      return PropertyValue::f64(v);
    }
    case Tag::Other: {
      auto it = std::lower_bound(others.begin(), others.end(), i,
                                 [](const auto& cell, uint64_t edge) { return cell.first < edge; });
      return it->second;
    }
  }
  return std::nullopt;
}

uint64_t EdgeColumn::weight() const {
  uint64_t w = sizeof(EdgeColumn) + tags.capacity() + bits.capacity() * sizeof(uint64_t);
  for (const auto& [edge, value] : others) w += sizeof(edge) + property_entry_bytes("", value);
  return w;
}

StorageResult<std::vector<std::shared_ptr<const EdgeColumn>>> decode_edge_columns(
    const EdgeStreams& streams, uint64_t edge_count, std::span<const std::string> names) {
  Filling filling;
  filling.columns.resize(names.size());
  for (EdgeColumn& c : filling.columns) {
    c.tags.assign(edge_count, EdgeColumn::Tag::Absent);
    c.bits.resize(edge_count);
  }
  const auto column_of = [&](std::string_view name) -> std::ptrdiff_t {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : it - names.begin();
  };
  const std::set<std::string, std::less<>> keep(names.begin(), names.end());
  // The declared streams of the names, by column.
  std::vector<std::pair<std::size_t, const std::pair<std::string, PropertyTexts>*>> declared;
  for (const auto& stream : streams.streams) {
    if (const std::ptrdiff_t c = column_of(stream.first); c >= 0) declared.emplace_back(c, &stream);
  }
  const std::size_t chunks = (edge_count + kChunkEdges - 1) / kChunkEdges;
  // Per chunk: its values of other kinds by column, and its failure.
  std::vector<std::vector<std::vector<std::pair<uint64_t, PropertyValue>>>> others(
      chunks, std::vector<std::vector<std::pair<uint64_t, PropertyValue>>>(names.size()));
  std::vector<std::optional<StorageError>> failures(chunks);
  const auto decode_chunk = [&](std::size_t chunk) -> StorageStatus {
    const uint64_t begin = chunk * kChunkEdges, end = std::min<uint64_t>(edge_count, begin + kChunkEdges);
    std::optional<TextCursor> overflow;
    if (streams.overflow) overflow.emplace(*streams.overflow);
    std::vector<std::pair<std::size_t, TextCursor>> cursors;
    for (const auto& [c, stream] : declared) cursors.emplace_back(c, TextCursor(stream->second));
    std::string_view hints[kCompactEntries] = {};
    CompactEntry entries[kCompactEntries];
    for (uint64_t i = begin; i < end; ++i) {
      const std::optional<std::string_view> text = overflow && i < overflow->size() ? (*overflow)[i] : std::nullopt;
      if (text) {
        std::size_t count = 0;
        if (read_compact_object(*text, entries, count, hints)) {
          for (std::size_t k = 0; k < count; ++k) {
            if (!entries[k].hinted) hints[k] = compact_hint(entries[k].key);
            if (const std::ptrdiff_t c = column_of(entries[k].key); c >= 0) {
              filling.put(static_cast<std::size_t>(c), i, entries[k].value(), others[chunk][c]);
            }
          }
        } else {
          ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(*text, {}, i, &keep));
          for (auto& [name, value] : props) {
            if (const std::ptrdiff_t c = column_of(name); c >= 0) {
              filling.put(static_cast<std::size_t>(c), i, std::move(value), others[chunk][c]);
            }
          }
        }
      }
      for (const auto& [c, cursor] : cursors) {
        ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyValue> value, decode_edge_stream_value(names[c], cursor, i));
        if (value) filling.put(c, i, std::move(*value), others[chunk][c]);
      }
    }
    return Ok();
  };
  for_each_chunk(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      StorageStatus status = decode_chunk(chunk);
      if (!status.ok()) failures[chunk] = std::move(status).error();
    }
  });
  for (auto& failure : failures) {
    if (failure) return Err(std::move(*failure));
  }
  std::vector<std::shared_ptr<const EdgeColumn>> out;
  out.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    EdgeColumn& column = filling.columns[c];
    for (auto& chunk : others) {
      for (auto& cell : chunk[c]) {
        // An integer or a float put over another value on the same edge.
        if (column.tags[cell.first] == EdgeColumn::Tag::Other) column.others.push_back(std::move(cell));
      }
    }
    out.push_back(std::make_shared<const EdgeColumn>(std::move(column)));
  }
  return out;
}

}  // namespace zorbel
