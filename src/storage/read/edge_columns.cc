/*
 * Turns the properties of an edge file into typed columns indexed by edge, and remembers them so
 * that later reads skip the decoding. file_edge_columns looks first in the snapshot's held map,
 * then in its cache, and only then runs decode_edge_columns over the file's streams, storing the
 * result in both. Decoding works on fixed ranges of edges that write to disjoint places, and joins
 * their leftovers in range order. The held map and the row counts of file_rows_many share one
 * mutex, which is not held while decoding.
 */
#include "storage/read/edge_columns.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/compact_json.h"
#include "core/parallel_chunks.h"
#include "core/property_bytes.h"
#include "storage/read/cache.h"
#include "storage/read/edge_file_columns.h"
#include "storage/read/read.h"
#include "storage/sst/edges/reader.h"

namespace zorbel {
namespace {

// The columns being filled, one per name, all sized to the file's edges.
struct Filling {
  // Sized before any chunk starts and not resized after, so chunks may write to different edges at
  // once without a lock.
  std::vector<EdgeColumn> columns;

  void put(std::size_t column, uint64_t edge, PropertyValue value,
           std::vector<std::pair<uint64_t, PropertyValue>>& others) {
    put_edge_cell(columns[column], edge, std::move(value), others);
  }
};

// Edges decoded per chunk. With 70000 edges there are three chunks: 0 to 32767, 32768 to 65535,
// and 65536 to 69999.
constexpr std::size_t kChunkEdges = 32768;

// A column's key among those a snapshot holds: the file's path and the
// name, apart by a character no object path holds.
std::string edge_column_key(std::string_view path, std::string_view name) {
  std::string key(path);
  // Appended as a character: a string literal holding only a zero would append nothing, and path
  // and name would run together.
  key += '\0';
  key += name;
  return key;
}

}  // namespace

// The tag is written last and decides where the value is read from, so whichever put comes last on
// an edge wins. An integer put over another kind leaves the old cell in `others`, which
// decode_edge_columns drops when it joins the chunks. Edges must come in ascending order, since
// only the last cell is checked for a repeat and EdgeColumn::at searches by order.
void put_edge_cell(EdgeColumn& c, uint64_t edge, PropertyValue value,
                   std::vector<std::pair<uint64_t, PropertyValue>>& others) {
  switch (value.kind()) {
    case PropertyValue::Kind::I64: {
      const int64_t v = value.as_i64();
      // Copies the bit pattern, so that integers and floats share one vector without conversion,
      // negative numbers included.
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

// `i` must be below the file's edge count, as nothing checks it here. Numbers are found directly;
// other kinds cost a binary search.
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
      // Taken without a check for the end: an edge tagged Other has its cell in `others`, kept
      // there by the join in decode_edge_columns.
      return it->second;
    }
  }
  return std::nullopt;
}

// Tags and bits cost nine bytes an edge whatever they hold, so 1000 edges of capacity count 9000
// bytes before the other values. The name given is empty because a column does not store its own.
uint64_t EdgeColumn::weight() const {
  uint64_t w = sizeof(EdgeColumn) + tags.capacity() + bits.capacity() * sizeof(uint64_t);
  for (const auto& [edge, value] : others) w += sizeof(edge) + property_entry_bytes("", value);
  return w;
}

// Names should be distinct: a value goes to the first column with its name, so a repeat's column
// would stay Absent. With no edges there are no chunks, and the columns come back empty.
StorageResult<std::vector<std::shared_ptr<const EdgeColumn>>> decode_edge_columns(
    const EdgeStreams& streams, uint64_t edge_count, std::span<const std::string> names) {
  Filling filling;
  filling.columns.resize(names.size());
  for (EdgeColumn& c : filling.columns) {
    c.tags.assign(edge_count, EdgeColumn::Tag::Absent);
    c.bits.resize(edge_count);
  }
  // Gives the name's place in `names`, or -1 for a property nobody asked for, which callers skip.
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
  // Rounds up, so that a last partial chunk is counted.
  const std::size_t chunks = (edge_count + kChunkEdges - 1) / kChunkEdges;
  // Per chunk: its values of other kinds by column, and its failure.
  std::vector<std::vector<std::vector<std::pair<uint64_t, PropertyValue>>>> others(
      chunks, std::vector<std::vector<std::pair<uint64_t, PropertyValue>>>(names.size()));
  std::vector<std::optional<StorageError>> failures(chunks);
  const auto decode_chunk = [&](std::size_t chunk) -> StorageStatus {
    const uint64_t begin = chunk * kChunkEdges, end = std::min<uint64_t>(edge_count, begin + kChunkEdges);
    std::optional<TextCursor> overflow;
    if (streams.overflow) overflow.emplace(*streams.overflow);
    // Cursors are made for each chunk, so that chunks running together share none.
    std::vector<std::pair<std::size_t, TextCursor>> cursors;
    for (const auto& [c, stream] : declared) cursors.emplace_back(c, TextCursor(stream->second));
    std::string_view hints[kCompactEntries] = {};
    // The column of the name at each place, known while the place's name
    // is its hint.
    std::ptrdiff_t hinted_columns[kCompactEntries] = {};
    CompactEntry entries[kCompactEntries];
    for (uint64_t i = begin; i < end; ++i) {
      // The overflow may have fewer entries than the file has edges; edges past its end have no
      // overflow text.
      const std::optional<std::string_view> text = overflow && i < overflow->size() ? (*overflow)[i] : std::nullopt;
      if (text) {
        std::size_t count = 0;
        // Entries are used only once the whole text has been read this way. When it can't be,
        // nothing has been put yet and the full decode below starts afresh.
        if (read_compact_object(*text, entries, count, hints)) {
          for (std::size_t k = 0; k < count; ++k) {
            const CompactEntry& entry = entries[k];
            // Edges often repeat the same names in the same order, so the name search is
            // remembered by place. If only "b" is wanted and the texts hold "a" then "b", the
            // first edge stores -1 and 0, and later edges reuse them while their entries are
            // hinted.
            if (!entry.hinted) {
              hints[k] = compact_hint(entry.key);
              hinted_columns[k] = column_of(entry.key);
            }
            const std::ptrdiff_t c = hinted_columns[k];
            if (c < 0) continue;
            EdgeColumn& column = filling.columns[static_cast<std::size_t>(c)];
            // Numbers go to their cells as they are, with no value made.
            if (entry.kind == CompactEntry::Kind::I64) {
              std::memcpy(&column.bits[i], &entry.i, sizeof entry.i);
              column.tags[i] = EdgeColumn::Tag::Int;
            } else if (entry.kind == CompactEntry::Kind::F64) {
              std::memcpy(&column.bits[i], &entry.f, sizeof entry.f);
              column.tags[i] = EdgeColumn::Tag::Float;
            } else {
              filling.put(static_cast<std::size_t>(c), i, entry.value(), others[chunk][c]);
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
      // Declared streams come after the overflow so that their value wins. If the overflow gives
      // "x" a string and the stream gives 3, the string's cell is in `others` but the tag ends as
      // Int, and the join leaves the cell out.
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
      // A chunk stops at its first failing edge and records it in its own slot; the other chunks
      // still run.
      if (!status.ok()) failures[chunk] = std::move(status).error();
    }
  });
  // Slots are searched in chunk order, so the error returned is that of the lowest failing edge,
  // whichever chunk finished first.
  for (auto& failure : failures) {
    if (failure) return Err(std::move(*failure));
  }
  std::vector<std::shared_ptr<const EdgeColumn>> out;
  out.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    EdgeColumn& column = filling.columns[c];
    // Chunks cover ascending ranges and each fills its cells in ascending order, so appending them
    // in turn keeps `others` sorted without a sort.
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

StorageResult<std::optional<FileEdgeColumns>> file_edge_columns(const Snapshot& snapshot,
                                                                const SstDescriptor& descriptor,
                                                                const EdgeSstReader& reader,
                                                                const std::string& edge_type,
                                                                std::span<const std::string> names, bool decode) {
  const ObjectPath object = snapshot.object_path(descriptor.path);
  const std::string path = object.text();
  Snapshot::HeldEdgeColumns& kept = *snapshot.held_edge_columns;
  FileEdgeColumns held;
  {
    std::lock_guard<std::mutex> lock(kept.mu);
    for (const std::string& name : names) {
      auto it = kept.columns.find(edge_column_key(path, name));
      // `held` must stay a prefix of `names`, since its size tells the cache lookup below where to
      // go on. A column held after a missing one is therefore not taken here.
      if (it == kept.columns.end()) break;
      held.push_back(it->second);
    }
  }
  if (held.size() < names.size() && snapshot.sst_cache) {
    for (std::size_t n = held.size(); n < names.size(); ++n) {
      std::shared_ptr<const EdgeColumn> column = snapshot.sst_cache->get_edge_column(path, names[n]);
      if (!column) break;
      held.push_back(std::move(column));
    }
  }
  const auto keep = [&](const FileEdgeColumns& columns) {
    std::lock_guard<std::mutex> lock(kept.mu);
    // A column already held stays: if two reads decode the same file together, the first to store
    // is kept, and the other still returns its own.
    for (std::size_t n = 0; n < names.size(); ++n) kept.columns.try_emplace(edge_column_key(path, names[n]), columns[n]);
  };
  // All or nothing: with two of three columns found, all three are decoded again below.
  if (held.size() == names.size()) {
    keep(held);
    return std::optional<FileEdgeColumns>(std::move(held));
  }
  if (!decode) return std::optional<FileEdgeColumns>();
  // Failing to fetch the streams is returned as an error, whereas failing to decode them below
  // gives an empty result.
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeStreams> streams,
                          snapshot.fetch_edge_streams(object, edge_type, reader));
  StorageResult<FileEdgeColumns> decoded = decode_edge_columns(*streams, reader.edge_count(), names);
  if (!decoded.ok()) return std::optional<FileEdgeColumns>();
  if (snapshot.sst_cache) {
    for (std::size_t n = 0; n < names.size(); ++n) snapshot.sst_cache->insert_edge_column(path, names[n], (*decoded)[n]);
  }
  keep(*decoded);
  return std::optional<FileEdgeColumns>(std::move(decoded).value());
}

bool file_rows_many(const Snapshot& snapshot, const SstDescriptor& descriptor, const EdgeSstReader& reader,
                    uint64_t rows) {
  Snapshot::HeldEdgeColumns& kept = *snapshot.held_edge_columns;
  std::string path = snapshot.object_path(descriptor.path).text();
  std::lock_guard<std::mutex> lock(kept.mu);
  // A path seen for the first time starts at zero. Reads of 100 and then 50 rows ask the reader
  // about 100 and then 150.
  uint64_t& read = kept.rows_read[std::move(path)];
  read += rows;
  return reader.wants_many_rows(read);
}

StorageResult<bool> edge_file_strictly_ordered(const Snapshot& snapshot, const SstDescriptor& d,
                                               const EdgeSstReader& reader) {
  // A reader by ranges holds no sections to tell it: the file is opened
  // whole once.
  if (!snapshot.sst_cache) return reader.strictly_ordered();
  std::string path = snapshot.object_path(d.path).text();
  if (std::optional<bool> known = snapshot.sst_cache->get_edge_order(path)) return *known;
  // Keeps the reader opened here alive until its answer has been taken.
  std::shared_ptr<const EdgeSstReader> opened;
  if (reader.ranged()) {
    ZORBEL_ASSIGN_OR_RETURN(opened, snapshot.fetch_edge_reader(d));
  }
  // An error returns before the insert, so only real answers are cached.
  ZORBEL_ASSIGN_OR_RETURN(const bool ordered, (opened ? *opened : reader).strictly_ordered());
  snapshot.sst_cache->insert_edge_order(std::move(path), ordered);
  return ordered;
}

}  // namespace zorbel
