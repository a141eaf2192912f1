// Label scan by columns: when the label's nodes live only in node files
// whose id ranges do not overlap, every row is the newest version of its
// node, so the files' row groups are read side by side on a few threads,
// their rows decoded in slices, and the slices handed over in id order, with
// no merge by id. Memtable nodes of the label or files whose id ranges
// overlap are merged after that by id on the files' key columns, the newest
// version winning, and the winning rows gathered from the decoded slices.
// Anything else (unsorted groups, a failed read, a version that cannot be
// decoded) leaves the scan to scan_label.
// What the scan decodes of a group is kept in the session's cache (its keys,
// and the cells of each property name apart), so that a later scan of the
// same group copies the columns it needs from memory: files never change,
// so an entry only goes when the cache evicts it.
#include <algorithm>
#include <atomic>
#include <compare>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include "core/compact_json.h"
#include "core/json.h"
#include "core/parallel_chunks.h"
#include "core/stat_scalar.h"
#include "core/profile.h"
#include "core/write_record.h"
#include "storage/read/label_columns.h"
#include "storage/read/read.h"
#include "storage/read/memtable_node_runs.h"
#include "storage/read/read_memtable.h"
#include "storage/read/read_node_rows.h"
#include "storage/read/scanned_columns.h"
#include "storage/sst/node_column_presence.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/nodes_layout.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

namespace {

// One row group of a file to decode.
struct GroupTask {
  const Bytes* bytes;                 // the file held whole, or null
  const NodeSstRangeReader* reader;  // else the file read by ranges
  std::shared_ptr<const NodeFileIndex> index;
  std::string path;
  int group;
  // The group as an earlier scan decoded it, when the cache holds all the
  // scan needs: its keys, and the cells of each of `names`.
  std::shared_ptr<const ScannedColumn> keys;
  const std::vector<std::string>* names = nullptr;
  std::vector<std::shared_ptr<const ScannedColumn>> cells;
};

// What one row group gave.
struct GroupOutput {
  bool ok = false;
  int64_t rows = 0;  // rows of the group, tombstones included
  NodeId first;
  NodeId last;
  LabelColumns columns;
};

// The cells of one name while a group is decoded: packed while its values
// are all integers, all floats, all booleans or all strings, as values from the first
// value of another kind on. A later value of the same name in the same row
// replaces the earlier one, as in a row's property map (the overflow object
// over declared cells).
struct Slot {
  bool skip = false;  // a property the scan leaves out
  // A property the scan reads only to tell whether it is set: each value
  // is kept as true, a stored Null as itself.
  bool presence = false;
  bool is_packed = true;
  size_t expect = 0;  // rows to make room for at the first value
  PackedCells packed;
  std::vector<std::pair<size_t, PropertyValue>> cells;
};

void unpack(Slot& s) {
  if (!s.is_packed) return;
  const PackedCells& p = s.packed;
  s.cells.reserve(std::max(s.expect, p.size() + p.nulls.size()));
  size_t n = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    for (; n < p.nulls.size() && p.nulls[n] < p.row(k); ++n) s.cells.emplace_back(p.nulls[n], PropertyValue::null());
    s.cells.emplace_back(p.row(k), p.value(k));
  }
  for (; n < p.nulls.size(); ++n) s.cells.emplace_back(p.nulls[n], PropertyValue::null());
  s.packed = PackedCells();
  s.is_packed = false;
}

void put_bool(Slot& s, size_t row, bool v);

void put_value(Slot& s, size_t row, PropertyValue value) {
  if (s.skip) return;
  if (s.presence && !value.is_null() && value.kind() != PropertyValue::Kind::Bool) return put_bool(s, row, true);
  unpack(s);
  std::vector<std::pair<size_t, PropertyValue>>& cells = s.cells;
  if (cells.empty()) cells.reserve(s.expect);
  if (!cells.empty() && cells.back().first == row) {
    cells.back().second = std::move(value);
  } else {
    cells.emplace_back(row, std::move(value));
  }
}

// Whether the slot takes a value of `kind` packed at `row`: true with the
// row's place made (a new one, or the row's earlier value of the same kind
// to overwrite, told by `again`).
bool pack(Slot& s, PackedCells::Kind kind, size_t row, bool& again) {
  if (!s.is_packed) return false;
  PackedCells& p = s.packed;
  const size_t n = p.size();
  if (n == 0) {
    p.kind = kind;
  } else if (p.kind != kind) {
    return false;
  }
  // A value replaces a Null of the same row.
  if (!p.nulls.empty() && p.nulls.back() == row) p.nulls.pop_back();
  again = n > 0 && p.row(n - 1) == row;
  if (again) return true;
  // Rows are written out from the first value that is not on the row after
  // the one before.
  if (p.rows.empty()) {
    if (row == n) return true;
    p.rows.reserve(std::max(s.expect, n + 1));
    for (size_t k = 0; k < n; ++k) p.rows.push_back(static_cast<uint32_t>(k));
  }
  p.rows.push_back(static_cast<uint32_t>(row));
  return true;
}

void put_int(Slot& s, size_t row, int64_t v) {
  if (s.skip) return;
  if (s.presence) return put_bool(s, row, true);
  bool again = false;
  if (!pack(s, PackedCells::Kind::I64, row, again)) return put_value(s, row, PropertyValue::i64(v));
  if (again) {
    s.packed.ints.back() = v;
  } else {
    if (s.packed.ints.empty()) s.packed.ints.reserve(s.expect);
    s.packed.ints.push_back(v);
  }
}

void put_float(Slot& s, size_t row, double v) {
  if (s.skip) return;
  if (s.presence) return put_bool(s, row, true);
  bool again = false;
  if (!pack(s, PackedCells::Kind::F64, row, again)) return put_value(s, row, PropertyValue::f64(v));
  if (again) {
    s.packed.floats.back() = v;
  } else {
    if (s.packed.floats.empty()) s.packed.floats.reserve(s.expect);
    s.packed.floats.push_back(v);
  }
}

void put_bool(Slot& s, size_t row, bool v) {
  if (s.skip) return;
  if (s.presence) v = true;
  bool again = false;
  if (!pack(s, PackedCells::Kind::Bool, row, again)) return put_value(s, row, PropertyValue::boolean(v));
  if (again) {
    s.packed.ints.back() = v ? 1 : 0;
  } else {
    if (s.packed.ints.empty()) s.packed.ints.reserve(s.expect);
    s.packed.ints.push_back(v ? 1 : 0);
  }
}

void put_str(Slot& s, size_t row, std::string_view v) {
  if (s.skip) return;
  if (s.presence) return put_bool(s, row, true);
  // The text's ends are 32-bit.
  if (s.is_packed && s.packed.text.size() + v.size() > std::numeric_limits<uint32_t>::max()) unpack(s);
  bool again = false;
  if (!pack(s, PackedCells::Kind::Str, row, again)) return put_value(s, row, PropertyValue::str(std::string(v)));
  PackedCells& p = s.packed;
  if (again) {
    p.text.resize(p.ends.size() > 1 ? p.ends[p.ends.size() - 2] : 0);
    p.text.append(v);
    p.ends.back() = static_cast<uint32_t>(p.text.size());
    return;
  }
  if (p.ends.empty()) {
    p.ends.reserve(s.expect);
    p.text.reserve(s.expect * v.size());
  }
  p.text.append(v);
  p.ends.push_back(static_cast<uint32_t>(p.text.size()));
}

// A stored Null: listed apart while the slot is packed.
void put_null(Slot& s, size_t row) {
  if (s.skip) return;
  if (s.is_packed) {
    PackedCells& p = s.packed;
    // Replacing the row's value: the slot is unpacked.
    if (p.size() == 0 || p.row(p.size() - 1) != row) {
      if (p.nulls.empty() || p.nulls.back() != row) p.nulls.push_back(static_cast<uint32_t>(row));
      return;
    }
  }
  put_value(s, row, PropertyValue::null());
}

void put(Slot& s, size_t row, PropertyValue value) {
  switch (value.kind()) {
    case PropertyValue::Kind::Null: return put_null(s, row);
    case PropertyValue::Kind::Bool: return put_bool(s, row, value.as_bool());
    case PropertyValue::Kind::I64: return put_int(s, row, value.as_i64());
    case PropertyValue::Kind::F64: return put_float(s, row, value.as_f64());
    case PropertyValue::Kind::Str: return put_str(s, row, value.as_str());
    default: return put_value(s, row, std::move(value));
  }
}

using Slots = std::map<std::string, Slot, std::less<>>;

// The properties a scan keeps: all, or those of an ascending list; of
// these, those of `presence` (ascending) only as whether they are set.
struct Keep {
  const std::vector<std::string>* only = nullptr;
  const std::vector<std::string>* presence = nullptr;
  bool operator()(std::string_view name) const {
    return only == nullptr || std::binary_search(only->begin(), only->end(), name, std::less<>());
  }
  bool present_only(std::string_view name) const {
    return presence != nullptr && std::binary_search(presence->begin(), presence->end(), name, std::less<>());
  }
  // The name under which the cache keeps what a scan decoded of a
  // property: whether it is set is kept apart from its values, under a
  // name no property can have.
  std::string cache_name(const std::string& name) const {
    return present_only(name) ? "__present:" + name : name;
  }
};

// The slot of a name; names of the group's first row are likely on every
// row, the others grow as they come. A name the scan leaves out gets a slot
// that drops its values.
Slots::value_type& entry(Slots& slots, std::string_view name, size_t row, int64_t rows_left, Keep keep) {
  auto it = slots.find(name);
  if (it != slots.end()) return *it;
  Slots::value_type& e = *slots.emplace(std::string(name), Slot{}).first;
  e.second.skip = !keep(name);
  e.second.presence = keep.present_only(name);
  if (row == 0) e.second.expect = static_cast<size_t>(rows_left);
  return e;
}

Slot& slot(Slots& slots, std::string_view name, size_t row, int64_t rows_left, Keep keep) {
  return entry(slots, name, row, rows_left, keep).second;
}

// The runs of the kept slots, moved into `c`.
void emit(Slots& slots, LabelColumns& c) {
  for (auto& [name, s] : slots) {
    if (s.skip) continue;
    if (s.is_packed) {
      if (s.packed.size() > 0 || !s.packed.nulls.empty()) {
        c.packed.emplace(name, std::make_shared<const PackedCells>(std::move(s.packed)));
      }
    } else {
      c.properties.emplace(name, std::move(s.cells));
    }
  }
}

// The entries of an overflow object, as decode_property_map_json reads them,
// put straight into the slots (numbers and strings without a PropertyValue,
// as read_property_value_json reads them); false when the text is not such
// an object.
// `recent` holds the slot of each entry position of earlier rows, which
// most rows repeat.
bool put_overflow(Slots& slots, std::string_view text, size_t row, int64_t rows_left, std::string& key,
                  std::vector<Slots::value_type*>& recent, Keep keep) {
  JsonReader r(text, JsonReader::kDefaultBudget);
  if (!r.begin_object("a map").ok()) return false;
  for (size_t position = 0;; ++position) {
    auto more = r.next_key(key);
    if (!more.ok()) return false;
    if (!more.value()) break;
    if (!r.colon().ok()) return false;
    if (position == recent.size()) recent.push_back(nullptr);
    if (recent[position] == nullptr || recent[position]->first != key) {
      recent[position] = &entry(slots, key, row, rows_left, keep);
    }
    Slot& s = recent[position]->second;
    switch (r.peek()) {
      case JsonKind::Number: {
        auto n = r.read_number();
        if (!n.ok()) return false;
        const JsonNumber& v = n.value();
        switch (v.kind) {
          case JsonNumber::Kind::U64:
            // Integers beyond the signed range become floats.
            if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              put_float(s, row, static_cast<double>(v.u));
            } else {
              put_int(s, row, static_cast<int64_t>(v.u));
            }
            break;
          case JsonNumber::Kind::I64: put_int(s, row, v.i); break;
          case JsonNumber::Kind::F64: put_float(s, row, v.f); break;
        }
        break;
      }
      case JsonKind::String: {
        auto str = r.read_string();
        if (!str.ok()) return false;
        put_str(s, row, str.value());
        break;
      }
      default: {
        auto value = read_property_value_json(r);
        if (!value.ok()) return false;
        put(s, row, std::move(value).value());
        break;
      }
    }
  }
  return r.end_object().ok() && r.finish().ok();
}

// Puts the members of a compact object into the slots of row `row`, as
// put_overflow puts them; `recent` and `hints` hold the slot and the name
// of each member position of earlier rows, which most rows repeat.
void put_compact(Slots& slots, const CompactEntry* entries, size_t count, size_t row, int64_t rows_left, Keep keep,
                 std::vector<Slots::value_type*>& recent, std::vector<std::string_view>& hints) {
  for (size_t position = 0; position < count; ++position) {
    const CompactEntry& e = entries[position];
    if (position == recent.size()) {
      recent.push_back(nullptr);
      hints.emplace_back();
    }
    // hints[i] is the key of recent[i] whenever that is set.
    Slots::value_type*& r = recent[position];
    if (r == nullptr || (!e.hinted && r->first != e.key)) {
      r = &entry(slots, e.key, row, rows_left, keep);
      hints[position] = compact_hint(r->first);
    }
    Slot& s = r->second;
    switch (e.kind) {
      case CompactEntry::Kind::I64: put_int(s, row, e.i); break;
      case CompactEntry::Kind::F64: put_float(s, row, e.f); break;
      case CompactEntry::Kind::Str: put_str(s, row, e.text); break;
      case CompactEntry::Kind::Bool: put_bool(s, row, e.i != 0); break;
      case CompactEntry::Kind::Null: put_null(s, row); break;
    }
  }
}

// The decoded rows of a group, from the cache or read now (only the
// columns `columns` when given); null when the group cannot be read or is
// not in id order.
std::shared_ptr<const NodeGroupRows> read_group(const Snapshot& snap, const GroupTask& task,
                                                const std::vector<std::string>* columns) {
  std::shared_ptr<const NodeGroupRows> rows =
      snap.sst_cache ? snap.sst_cache->get_node_group(task.path, task.group) : nullptr;
  if (!rows) {
    auto read = columns == nullptr
                    ? (task.bytes ? read_node_group(*task.bytes, *task.index, task.group)
                                  : read_node_group_ranged(*task.reader, *task.index, task.group))
                    : (task.bytes ? read_node_group_columns(*task.bytes, *task.index, task.group, *columns)
                                  : read_node_group_columns_ranged(*task.reader, *task.index, task.group, *columns));
    if (!read.ok()) return nullptr;
    rows = std::move(read).value();
  }
  if (!rows->sorted) return nullptr;
  return rows;
}

// One declared column of a group being decoded: integers, floats, booleans
// and texts go into their slot as they are, other cells through their value.
struct DeclaredCells {
  enum class Read : uint8_t { Int, Float, Bool, Text, Value, Presence };
  const PropertyDef* def = nullptr;
  const arrow::Array* column = nullptr;
  Read read = Read::Value;
  Slot* slot = nullptr;  // found at the first value
  // Presence: per row of the group, whether it holds a value (the column
  // itself is then not read).
  const std::vector<uint8_t>* present = nullptr;

  static DeclaredCells presence_of(const PropertyDef& def, const std::vector<uint8_t>* present) {
    DeclaredCells d{&def, nullptr};
    d.read = Read::Presence;
    d.present = present;
    return d;
  }

  static DeclaredCells of(const PropertyDef& def, const arrow::Array* column) {
    DeclaredCells d{&def, column};
    const arrow::Type::type t = column->type_id();
    switch (def.data_type.kind) {
      case DataType::Kind::Int64:
        if (t == arrow::Type::INT64) d.read = Read::Int;
        break;
      case DataType::Kind::Float64:
        if (t == arrow::Type::DOUBLE) d.read = Read::Float;
        break;
      case DataType::Kind::Utf8:
        if (t == arrow::Type::STRING) d.read = Read::Text;
        break;
      case DataType::Kind::Bool:
        if (t == arrow::Type::BOOL) d.read = Read::Bool;
        break;
      default: break;
    }
    return d;
  }

  // Puts the cell of `row` as the run's row `at`; false when it does not
  // decode.
  bool put(int64_t row, size_t at, int64_t left, Slots& slots, Keep keep) {
    if (present != nullptr) {
      if (row < 0 || static_cast<size_t>(row) >= present->size()) return false;
      if ((*present)[static_cast<size_t>(row)] == 0) return true;
    } else if (column->IsNull(row)) {
      return true;
    }
    if (slot == nullptr) slot = &zorbel::slot(slots, def->name, at, left, keep);
    if (slot->presence) {
      put_bool(*slot, at, true);
      return true;
    }
    switch (read) {
      case Read::Presence: return false;
      case Read::Int: put_int(*slot, at, static_cast<const arrow::Int64Array&>(*column).Value(row)); return true;
      case Read::Float: put_float(*slot, at, static_cast<const arrow::DoubleArray&>(*column).Value(row)); return true;
      case Read::Bool: put_bool(*slot, at, static_cast<const arrow::BooleanArray&>(*column).Value(row)); return true;
      case Read::Text: {
        const auto& texts = static_cast<const arrow::StringArray&>(*column);
        const int32_t begin = texts.value_offset(row);
        const int32_t end = texts.value_offset(row + 1);
        // The text buffer as the array holds it: taking it by value would
        // count a reference up and down for every row.
        const arrow::Buffer* data = texts.data()->buffers.size() > 2 ? texts.data()->buffers[2].get() : nullptr;
        if (begin < 0 || end < begin || !data || end > data->size()) return false;
        put_str(*slot, at, std::string_view(reinterpret_cast<const char*>(data->data()) + begin,
                                            static_cast<size_t>(end - begin)));
        return true;
      }
      case Read::Value: break;
    }
    auto value = decode_column_value(*column, row, def->data_type);
    if (!value.ok()) return false;
    if (value.value()) zorbel::put(*slot, at, std::move(*value.value()));
    return true;
  }
};

// Per declared property read only as whether it is set, which rows of a
// group hold a value, told from the column's pages.
using GroupPresence = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// Rows [begin, end) of a group, as one run of columns.
void decode_rows(const NodeGroupRows& rows, std::span<const PropertyDef> declared, int64_t begin, int64_t end,
                 Keep keep, const GroupPresence& presence, GroupOutput& out) {
  const arrow::RecordBatch& batch = *rows.batch;
  auto found = keep.only == nullptr ? read_detail::node_batch_columns(batch) : read_detail::node_scan_columns(batch);
  if (!found.ok()) return;
  const read_detail::NodeBatchColumns& columns = found.value();
  // The declared properties that have a column here; the others read as
  // absent.
  std::vector<DeclaredCells> declared_columns;
  for (const PropertyDef& p : declared) {
    if (!keep(p.name)) continue;
    std::shared_ptr<arrow::Array> column = batch.GetColumnByName(node_property_column(p.name));
    if (column && column->length() == batch.num_rows()) {
      declared_columns.push_back(DeclaredCells::of(p, column.get()));
    } else if (auto it = presence.find(p.name); it != presence.end()) {
      if (static_cast<int64_t>(it->second.size()) != batch.num_rows()) return;
      declared_columns.push_back(DeclaredCells::presence_of(p, &it->second));
    }
  }
  // A scan of some properties reads a row's overflow object only when it
  // may hold one of them: its text then holds the name as a JSON string.
  std::vector<std::string> needles;
  if (keep.only != nullptr) {
    for (const std::string& name : *keep.only) append_json_string(needles.emplace_back(), name);
  }
  const auto may_hold_kept = [&](std::string_view text) {
    if (keep.only == nullptr) return true;
    for (const std::string& needle : needles) {
      if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
  };
  const arrow::StringArray& overflow = *columns.overflow;
  const std::shared_ptr<arrow::Buffer>& data = overflow.value_data();
  const int64_t data_size = data ? data->size() : 0;

  end = std::min(end, columns.rows);
  if (begin < 0 || begin > end) return;
  out.rows = end - begin;
  if (end > begin) {
    out.first = columns.id(begin);
    out.last = columns.id(end - 1);
  }
  LabelColumns& c = out.columns;
  // The ids are decoded whether the scan returns them or not, for the
  // cache to keep; a scan of some properties has no counters to decode.
  const bool counters = keep.only == nullptr;
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(end - begin));
  if (counters) {
    c.lsns.reserve(static_cast<size_t>(end - begin));
    c.schema_versions.reserve(static_cast<size_t>(end - begin));
  }
  // Rows are counted in 32 bits in packed cells.
  if (end - begin > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return;
  Slots slots;
  std::vector<Slots::value_type*> recent;
  std::string key;
  CompactEntry quick[kCompactEntries];
  size_t quick_count = 0;
  // The key of each place of `recent`, as read_compact_object takes hints.
  std::vector<std::string_view> hints;
  for (int64_t row = begin; row < end; ++row) {
    if (columns.tombstone(row)) continue;
    const size_t at = c.count++;
    const int64_t left = end - row;
    ids.push_back(columns.id(row));
    if (counters) {
      c.lsns.push_back(columns.lsn(row));
      c.schema_versions.push_back(columns.schema_version(row));
    }
    for (DeclaredCells& d : declared_columns) {
      if (!d.put(row, at, left, slots, keep)) return;
    }
    if (overflow.IsNull(row)) continue;
    const int32_t begin = overflow.value_offset(row);
    const int32_t end = overflow.value_offset(row + 1);
    if (begin < 0 || end < begin || end > data_size) return;
    const std::string_view text(reinterpret_cast<const char*>(data->data()) + begin,
                                static_cast<size_t>(end - begin));
    if (!may_hold_kept(text)) continue;
    if (read_compact_object(text, quick, quick_count, hints)) {
      put_compact(slots, quick, quick_count, at, left, keep, recent, hints);
      continue;
    }
    if (!put_overflow(slots, text, at, left, key, recent, keep)) return;
    hints.resize(recent.size());
    for (size_t i = 0; i < recent.size(); ++i) hints[i] = recent[i] ? compact_hint(recent[i]->first) : std::string_view();
  }
  c.ids = std::move(ids);
  emit(slots, c);
  out.ok = true;
}

// Whether the cache holds the group as the scan needs it (the cells of
// every name of `only`, or with no list every name the group holds), set in
// `task` when it does.
bool find_scanned(const SstCache& cache, const std::vector<std::string>* only, Keep keep, GroupTask& task) {
  std::shared_ptr<const ScannedColumn> keys = cache.get_scanned(task.path, task.group);
  if (!keys) return false;
  const std::vector<std::string>* names = only != nullptr ? only : (keys->names ? &*keys->names : nullptr);
  if (names == nullptr) return false;
  std::vector<std::shared_ptr<const ScannedColumn>> cells;
  cells.reserve(names->size());
  for (const std::string& name : *names) {
    const std::string cached = keep.cache_name(name);
    std::shared_ptr<const ScannedColumn> found = cache.get_scanned(task.path, task.group, &cached);
    if (!found || found->cells.size() != keys->keys.size()) return false;
    cells.push_back(std::move(found));
  }
  task.keys = std::move(keys);
  task.names = names;
  task.cells = std::move(cells);
  return true;
}

// The slices of a group found in the cache, as decode_rows gives them (the
// ids only with `ids`, the lsns and schema versions only with `counters`).
void copy_scanned(const GroupTask& task, bool ids, bool counters, std::vector<GroupOutput>& out) {
  const std::vector<ScannedColumn::Keys>& keys = task.keys->keys;
  out.resize(keys.size());
  for (size_t s = 0; s < keys.size(); ++s) {
    const ScannedColumn::Keys& k = keys[s];
    GroupOutput& o = out[s];
    o.ok = true;
    o.rows = k.rows;
    o.first = k.first;
    o.last = k.last;
    LabelColumns& c = o.columns;
    c.count = k.count;
    if (ids) c.ids = k.ids;
    if (counters) {
      c.lsns = k.lsns;
      c.schema_versions = k.schema_versions;
    }
    for (size_t n = 0; n < task.names->size(); ++n) {
      const ScannedColumn::Cells& cells = task.cells[n]->cells[s];
      if (cells.packed) {
        c.packed.emplace((*task.names)[n], cells.packed);
      } else if (cells.values) {
        c.properties.emplace((*task.names)[n], *cells.values);
      }
    }
  }
}

// Keeps what the scan decoded of a file in the cache: the cells of each
// name of `only`, or with no list of each name the file holds (and then
// the names themselves with the keys).
void keep_scanned(const SstCache& cache, const std::string& path, int group, const std::vector<std::string>* only,
                  Keep keep, const std::vector<GroupOutput>& out) {
  for (const GroupOutput& o : out) {
    if (!o.ok) return;
  }
  auto keys = std::make_shared<ScannedColumn>();
  if (only == nullptr) {
    std::vector<std::string> names;
    for (const GroupOutput& o : out) {
      for (const std::string& name : o.columns.names()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    keys->names = std::move(names);
  }
  for (const std::string& name : only != nullptr ? *only : *keys->names) {
    auto column = std::make_shared<ScannedColumn>();
    column->cells.reserve(out.size());
    for (const GroupOutput& o : out) {
      ScannedColumn::Cells& cells = column->cells.emplace_back();
      if (auto p = o.columns.packed.find(name); p != o.columns.packed.end()) {
        cells.packed = p->second;
      } else if (auto v = o.columns.properties.find(name); v != o.columns.properties.end()) {
        cells.values = v->second;
      }
    }
    const std::string cached = keep.cache_name(name);
    cache.insert_scanned(path, group, &cached, std::move(column));
  }
  // Keys that list the file's names serve every scan; a scan of some
  // properties leaves them in place.
  if (only != nullptr && cache.get_scanned(path, group)) return;
  keys->keys.reserve(out.size());
  for (const GroupOutput& o : out) {
    keys->keys.push_back(ScannedColumn::Keys{o.rows, o.first, o.last, o.columns.count, o.columns.ids,
                                             o.columns.lsns, o.columns.schema_versions});
  }
  cache.insert_scanned(path, group, nullptr, std::move(keys));
}

// The row group number under which the cache keeps what scans decoded of a
// whole file, its slices joined into one.
constexpr int kWholeFile = -2;

// The cells of `name` over `parts` joined one after another, each part's
// rows following the rows of the parts before it.
void join_cells(const std::vector<const GroupOutput*>& parts, const std::string& name, LabelColumns& out) {
  // Packed when every part holding the name packs it with one kind.
  std::optional<PackedCells::Kind> kind;
  bool packed = true;
  bool dense = true;
  uint64_t text = 0;
  bool held = false;
  for (const GroupOutput* part : parts) {
    const LabelColumns& c = part->columns;
    if (c.properties.contains(name)) {
      packed = false;
      held = true;
    }
    auto p = c.packed.find(name);
    if (p == c.packed.end()) {
      dense = false;
      continue;
    }
    held = true;
    // A part with Nulls alone has no kind of its own.
    if (p->second->size() > 0) {
      if (kind && *kind != p->second->kind) packed = false;
      kind = p->second->kind;
    }
    if (!p->second->rows.empty() || p->second->size() != c.size()) dense = false;
    text += p->second->text.size();
  }
  if (!held) return;
  if (text > std::numeric_limits<uint32_t>::max()) packed = false;
  size_t offset = 0;
  if (!packed) {
    std::vector<std::pair<size_t, PropertyValue>>& cells = out.properties[name];
    for (const GroupOutput* part : parts) {
      for (auto& [row, value] : part->columns.cells(name)) cells.emplace_back(offset + row, std::move(value));
      offset += part->columns.size();
    }
    return;
  }
  auto joined = std::make_shared<PackedCells>();
  if (kind) joined->kind = *kind;
  // Room for every part's cells at once: a large text column grows in one
  // piece instead of being copied as it doubles.
  size_t values = 0;
  for (const GroupOutput* part : parts) {
    auto p = part->columns.packed.find(name);
    if (p != part->columns.packed.end()) values += p->second->size();
  }
  if (!dense) joined->rows.reserve(values);
  switch (joined->kind) {
    case PackedCells::Kind::I64:
    case PackedCells::Kind::Bool: joined->ints.reserve(values); break;
    case PackedCells::Kind::F64: joined->floats.reserve(values); break;
    case PackedCells::Kind::Str:
      joined->ends.reserve(values);
      joined->text.reserve(text);
      break;
  }
  for (const GroupOutput* part : parts) {
    auto p = part->columns.packed.find(name);
    if (p != part->columns.packed.end()) {
      const PackedCells& cells = *p->second;
      for (uint32_t r : cells.nulls) joined->nulls.push_back(static_cast<uint32_t>(offset + r));
      if (!dense) {
        for (size_t k = 0; k < cells.size(); ++k) joined->rows.push_back(static_cast<uint32_t>(offset + cells.row(k)));
      }
      joined->ints.insert(joined->ints.end(), cells.ints.begin(), cells.ints.end());
      joined->floats.insert(joined->floats.end(), cells.floats.begin(), cells.floats.end());
      const auto base = static_cast<uint32_t>(joined->text.size());
      for (uint32_t e : cells.ends) joined->ends.push_back(base + e);
      joined->text += cells.text;
    }
    offset += part->columns.size();
  }
  // Rows are left out when every value sits on its own row from the first.
  bool in_place = true;
  for (size_t k = 0; in_place && k < joined->rows.size(); ++k) in_place = joined->rows[k] == k;
  if (in_place) joined->rows.clear();
  out.packed.emplace(name, std::move(joined));
}

// The slices of a file's groups joined into one, as if the file were
// decoded in one piece; nothing when a slice failed, when the slices do not
// ascend by id or when the rows do not fit packed cells.
std::optional<GroupOutput> join_slices(const std::vector<std::vector<GroupOutput>>& outputs, size_t begin,
                                       size_t end) {
  std::vector<const GroupOutput*> parts;
  GroupOutput out;
  out.ok = true;
  uint64_t live = 0;
  for (size_t t = begin; t < end; ++t) {
    for (const GroupOutput& o : outputs[t]) {
      if (!o.ok) return std::nullopt;
      if (o.rows == 0) continue;
      if (!parts.empty() && !(parts.back()->last < o.first)) return std::nullopt;
      parts.push_back(&o);
      out.rows += o.rows;
      live += o.columns.size();
    }
  }
  if (parts.empty()) return out;
  if (live > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (parts.size() == 1) return *parts[0];
  out.first = parts.front()->first;
  out.last = parts.back()->last;
  LabelColumns& c = out.columns;
  c.count = live;
  const auto every = [&](auto has) { return std::all_of(parts.begin(), parts.end(), has); };
  if (every([](const GroupOutput* p) { return p->columns.ids.size() == p->columns.size(); })) {
    std::vector<NodeId> ids;
    ids.reserve(live);
    for (const GroupOutput* p : parts) ids.insert(ids.end(), p->columns.ids.begin(), p->columns.ids.end());
    c.ids = std::move(ids);
  } else if (!every([](const GroupOutput* p) { return p->columns.ids.empty(); })) {
    return std::nullopt;
  }
  if (every([](const GroupOutput* p) { return p->columns.lsns.size() == p->columns.size(); })) {
    c.lsns.reserve(live);
    c.schema_versions.reserve(live);
    for (const GroupOutput* p : parts) {
      c.lsns.insert(c.lsns.end(), p->columns.lsns.begin(), p->columns.lsns.end());
      c.schema_versions.insert(c.schema_versions.end(), p->columns.schema_versions.begin(),
                               p->columns.schema_versions.end());
    }
  }
  std::set<std::string> unique;
  for (const GroupOutput* p : parts) {
    for (std::string& name : p->columns.names()) unique.insert(std::move(name));
  }
  // Each name's cells are joined apart from the others', side by side.
  const std::vector<std::string> names(unique.begin(), unique.end());
  std::vector<LabelColumns> joined(names.size());
  for_each_chunk(names.size(), 1, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) join_cells(parts, names[i], joined[i]);
  });
  for (LabelColumns& one : joined) {
    for (auto& [name, cells] : one.packed) c.packed.emplace(name, std::move(cells));
    for (auto& [name, cells] : one.properties) c.properties.emplace(name, std::move(cells));
  }
  return out;
}

using RowKey = ScannedColumn::RowKey;

// The row group number under which the cache keeps a file's row keys.
constexpr int kRowKeysGroup = -1;

// The keys of every row of a node file, in file order, from the cache or
// read now (and then kept); null when the file cannot be read or its ids do
// not ascend.
std::shared_ptr<const ScannedColumn> file_keys(const Snapshot& snap, const SstDescriptor& d, const LabelDef& def) {
  const std::string path = snap.object_path(d.path).text();
  if (snap.sst_cache) {
    if (auto found = snap.sst_cache->get_scanned(path, kRowKeysGroup)) return found;
  }
  auto bytes = snap.fetch_sst(d);
  if (!bytes.ok()) return nullptr;
  auto reader = open_node_sst(std::move(bytes).value(), def);
  if (!reader.ok()) return nullptr;
  auto batches = scan_node_sst_keys(reader.value(), {});
  if (!batches.ok()) return nullptr;
  auto made = std::make_shared<ScannedColumn>();
  std::vector<RowKey>& keys = made->row_keys;
  size_t rows = 0;
  for (const auto& batch : batches.value()) rows += static_cast<size_t>(batch->num_rows());
  keys.reserve(rows);
  for (const auto& batch : batches.value()) {
    auto c = read_detail::node_batch_columns(*batch, true);
    if (!c.ok()) return nullptr;
    for (int64_t row = 0; row < c.value().rows; ++row) {
      RowKey k{c.value().id(row), c.value().lsn(row), c.value().tombstone(row)};
      if (!keys.empty() && !(keys.back().id < k.id)) return nullptr;
      keys.push_back(k);
    }
  }
  if (snap.sst_cache) snap.sst_cache->insert_scanned(path, kRowKeysGroup, nullptr, made);
  return made;
}

// The memtable's versions of a label as a source of a merge: the keys of
// every version and one run of the live ones with every property, their
// lsns and schema versions; null when a version cannot be decoded.
std::shared_ptr<const MemtableNodeRuns::Source> memtable_source(const MemtableEntries& memtable,
                                                                const std::string& label) {
  auto made = std::make_shared<MemtableNodeRuns::Source>();
  std::vector<RowKey>& keys = made->keys.row_keys;
  LabelColumns& run = made->live;
  std::vector<std::pair<NodeId, const MemValue*>> versions;
  auto status = read_detail::for_each_node_of_label(memtable, label,
                                                    [&](const NodeId& id, const MemValue& value) -> StorageStatus {
                                                      versions.emplace_back(id, &value);
                                                      return Ok();
                                                    });
  if (!status.ok()) return nullptr;
  // A record in the form the engine writes is read in place as its row is
  // laid out; the others are decoded whole first, side by side.
  std::vector<std::optional<NodeView>> views(versions.size());
  std::vector<uint8_t> compact(versions.size(), 0);
  std::atomic<bool> failed{false};
  for_each_chunk(versions.size(), 1024, [&](size_t begin, size_t end) {
    CompactEntry entries[kCompactEntries];
    size_t count = 0;
    uint64_t version = 0;
    for (size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      const MemValue& value = *versions[i].second;
      if (!value.is_tombstone() && read_compact_write_record(value.payload->view(), entries, count, version)) {
        compact[i] = 1;
        continue;
      }
      auto view = read_detail::node_candidate(label, versions[i].first, value);
      if (!view.ok()) {
        failed.store(true);
        return;
      }
      views[i] = std::move(view).value();
    }
  });
  if (failed.load()) return nullptr;
  std::vector<NodeId> ids;
  Slots slots;
  CompactEntry entries[kCompactEntries];
  std::vector<Slots::value_type*> recent;
  std::vector<std::string_view> hints;
  for (size_t i = 0; i < versions.size(); ++i) {
    const MemValue& value = *versions[i].second;
    const bool live = compact[i] != 0 || views[i].has_value();
    keys.push_back(RowKey{versions[i].first, value.lsn, !live});
    if (!live) continue;
    const size_t row = run.count++;
    const auto left = static_cast<int64_t>(versions.size() - i);
    ids.push_back(versions[i].first);
    run.lsns.push_back(value.lsn);
    if (compact[i] != 0) {
      size_t count = 0;
      uint64_t version = 0;
      read_compact_write_record(value.payload->view(), entries, count, version, hints);
      run.schema_versions.push_back(version);
      put_compact(slots, entries, count, row, left, Keep{}, recent, hints);
      continue;
    }
    NodeView& node = *views[i];
    run.schema_versions.push_back(node.schema_version);
    for (auto& [name, v] : node.properties) put(slot(slots, name, row, left, Keep{}), row, std::move(v));
    PropertyMap().swap(node.properties);
  }
  run.ids = std::move(ids);
  emit(slots, run);
  return made;
}

// Cells that tell only which rows hold a value (true) or a stored Null.
std::shared_ptr<const PackedCells> presence_cells(const PackedCells& cells) {
  auto out = std::make_shared<PackedCells>();
  out->kind = PackedCells::Kind::Bool;
  out->rows = cells.rows;
  out->ints.assign(cells.size(), 1);
  out->nulls = cells.nulls;
  return out;
}

std::shared_ptr<const PackedCells> presence_cells(const std::vector<std::pair<size_t, PropertyValue>>& cells) {
  auto out = std::make_shared<PackedCells>();
  out->kind = PackedCells::Kind::Bool;
  for (const auto& [row, value] : cells) {
    if (value.is_null()) {
      out->nulls.push_back(static_cast<uint32_t>(row));
    } else {
      out->rows.push_back(static_cast<uint32_t>(row));
      out->ints.push_back(1);
    }
  }
  bool in_place = true;
  for (size_t k = 0; in_place && k < out->rows.size(); ++k) in_place = out->rows[k] == k;
  if (in_place) out->rows.clear();
  return out;
}

// The live run of a memtable source with the properties `keep` keeps, and
// lsns and schema versions only when `counters`; the ids and packed cells
// are shared with the source.
LabelColumns memtable_run(const LabelColumns& live, Keep keep, bool counters) {
  LabelColumns run;
  run.ids = live.ids;
  run.count = live.count;
  if (counters) {
    run.lsns = live.lsns;
    run.schema_versions = live.schema_versions;
  }
  for (const auto& [name, cells] : live.packed) {
    if (!keep(name)) continue;
    if (keep.present_only(name)) {
      run.packed.emplace(name, presence_cells(*cells));
    } else {
      run.packed.emplace(name, cells);
    }
  }
  for (const auto& [name, cells] : live.properties) {
    if (!keep(name)) continue;
    if (keep.present_only(name)) {
      run.packed.emplace(name, presence_cells(cells));
    } else {
      run.properties.emplace(name, cells);
    }
  }
  return run;
}

// Whether two ids are equal, compared as their order compares them (in
// registers, where == compares bytes in memory).
bool same_id(const NodeId& a, const NodeId& b) { return std::is_eq(a <=> b); }

// A winning row: the source run and the row within it.
using Pick = MemtableNodeRuns::Pick;

constexpr size_t kUnplaced = std::numeric_limits<size_t>::max();

// Puts the values of `p` on rows [row, row + count) into the slot at rows
// from `at` on, as putting them one by one would; false, with nothing put,
// when that takes more than appending them: the slot holds values as
// values or of another kind, or a stored Null is among those rows.
bool append_packed(Slot& s, const PackedCells& p, size_t row, size_t count, size_t at) {
  if (s.skip || s.presence || !s.is_packed) return false;
  PackedCells& o = s.packed;
  const size_t n = o.size();
  if (n > 0 && o.kind != p.kind) return false;
  const auto null = std::lower_bound(p.nulls.begin(), p.nulls.end(), row);
  if (null != p.nulls.end() && *null < row + count) return false;
  const size_t first = p.lower_bound(row), last = p.lower_bound(row + count);
  if (first == last) return true;
  const uint32_t text_begin = p.kind == PackedCells::Kind::Str && first > 0 ? p.ends[first - 1] : 0;
  if (p.kind == PackedCells::Kind::Str &&
      o.text.size() + (p.ends[last - 1] - text_begin) > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  o.kind = p.kind;
  // The rows are written out unless every value lands on the row after the
  // one before, from the first.
  const bool in_place = o.rows.empty() && at == n && p.row(first) == row && p.row(last - 1) == row + (last - 1 - first);
  if (!in_place) {
    if (o.rows.empty()) {
      o.rows.reserve(std::max(s.expect, n + (last - first)));
      for (size_t k = 0; k < n; ++k) o.rows.push_back(static_cast<uint32_t>(k));
    }
    for (size_t k = first; k < last; ++k) o.rows.push_back(static_cast<uint32_t>(at + (p.row(k) - row)));
  }
  const auto append = [&](auto& to, const auto& from) {
    if (to.empty()) to.reserve(s.expect);
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
              from.begin() + static_cast<std::ptrdiff_t>(last));
  };
  switch (p.kind) {
    case PackedCells::Kind::I64:
    case PackedCells::Kind::Bool: append(o.ints, p.ints); break;
    case PackedCells::Kind::F64: append(o.floats, p.floats); break;
    case PackedCells::Kind::Str: {
      if (o.ends.empty()) o.ends.reserve(s.expect);
      const auto base = static_cast<uint32_t>(o.text.size());
      o.text.append(std::string_view(p.text).substr(text_begin, p.ends[last - 1] - text_begin));
      for (size_t k = first; k < last; ++k) o.ends.push_back(base + (p.ends[k] - text_begin));
      break;
    }
  }
  return true;
}

// The picked rows of the runs, in pick order, as one run (ids always,
// lsns and schema versions when every run has them).
LabelColumns gather_runs(const std::vector<LabelColumns>& runs, std::span<const Pick> picks, bool counters) {
  LabelColumns out;
  out.count = picks.size();
  std::vector<NodeId> ids;
  ids.reserve(picks.size());
  if (counters) {
    out.lsns.reserve(picks.size());
    out.schema_versions.reserve(picks.size());
  }
  // Per name, the output slot and per run where the run holds it. The
  // picks of one run ascend by row, so each keeps the place of its last
  // cell (found by search at its first pick) and steps on from there.
  struct Source {
    const PackedCells* packed = nullptr;
    const std::vector<std::pair<size_t, PropertyValue>>* values = nullptr;
    size_t at = kUnplaced;
  };
  Slots slots;
  std::vector<std::pair<Slot*, std::vector<Source>>> names;
  std::map<std::string_view, size_t> by_name;
  auto add = [&](const std::string& name, size_t run, Source source) {
    auto [it, inserted] = by_name.try_emplace(name, names.size());
    if (inserted) {
      Slot& slot = slots.emplace(name, Slot{}).first->second;
      slot.expect = picks.size();
      names.emplace_back(&slot, std::vector<Source>(runs.size()));
    }
    names[it->second].second[run] = source;
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    for (const auto& [name, cells] : runs[r].packed) add(name, r, Source{cells.get(), nullptr});
    for (const auto& [name, cells] : runs[r].properties) add(name, r, Source{nullptr, &cells});
  }
  for (size_t at = 0; at < picks.size(); ++at) {
    const LabelColumns& run = runs[picks[at].run];
    const size_t row = picks[at].row;
    ids.push_back(run.ids[row]);
    if (counters) {
      out.lsns.push_back(run.lsns[row]);
      out.schema_versions.push_back(run.schema_versions[row]);
    }
  }
  // The picks go by stretches of one run's rows one after another, most of
  // them copied as they are.
  for (size_t begin = 0, end = 0; begin < picks.size(); begin = end) {
    end = begin + 1;
    while (end < picks.size() && picks[end].run == picks[begin].run &&
           picks[end].row == picks[begin].row + (end - begin)) {
      ++end;
    }
    for (auto& [slot, sources] : names) {
      Source& source = sources[picks[begin].run];
      if (source.packed != nullptr && append_packed(*slot, *source.packed, picks[begin].row, end - begin, begin)) {
        source.at = kUnplaced;
        continue;
      }
      for (size_t at = begin; at < end; ++at) {
        const size_t row = picks[at].row;
        if (source.packed != nullptr) {
          const PackedCells& p = *source.packed;
          size_t k = row;
          if (!p.rows.empty()) {
            if (source.at == kUnplaced) source.at = p.lower_bound(row);
            while (source.at < p.size() && p.rows[source.at] < row) ++source.at;
            k = source.at;
          }
          if (k >= p.size() || p.row(k) != row) {
            if (!p.nulls.empty() && std::binary_search(p.nulls.begin(), p.nulls.end(), static_cast<uint32_t>(row))) {
              put_null(*slot, at);
            }
            continue;
          }
          switch (p.kind) {
            case PackedCells::Kind::I64: put_int(*slot, at, p.ints[k]); break;
            case PackedCells::Kind::F64: put_float(*slot, at, p.floats[k]); break;
            case PackedCells::Kind::Str: put_str(*slot, at, p.str(k)); break;
            case PackedCells::Kind::Bool: put_bool(*slot, at, p.ints[k] != 0); break;
          }
        } else if (source.values != nullptr) {
          const std::vector<std::pair<size_t, PropertyValue>>& cells = *source.values;
          if (source.at == kUnplaced) {
            source.at = static_cast<size_t>(
                std::lower_bound(cells.begin(), cells.end(), row,
                                 [](const auto& cell, size_t r) { return cell.first < r; }) -
                cells.begin());
          }
          while (source.at < cells.size() && cells[source.at].first < row) ++source.at;
          if (source.at < cells.size() && cells[source.at].first == row) put(*slot, at, cells[source.at].second);
        }
      }
    }
  }
  out.ids = std::move(ids);
  emit(slots, out);
  return out;
}

// Whether every run holds its ids (and, with `counters`, its lsns and
// schema versions), as a merge needs.
bool runs_mergeable(const std::vector<LabelColumns>& runs, bool counters) {
  for (const LabelColumns& run : runs) {
    if (run.ids.size() != run.size()) return false;
    if (counters && (run.lsns.size() != run.size() || run.schema_versions.size() != run.size())) return false;
  }
  return true;
}

// The newest live rows of several sources (the memtable, node files whose
// id ranges overlap), in id order, as picks of the runs each source gave
// (`runs`, with `file_runs[f]` the runs of source f holding its live rows
// in order, and `keys[f]` the keys of all its rows, ascending); null when a
// source's live rows differ from its runs'. Of two versions of an id the
// higher lsn wins, on equal lsns the earlier source's.
std::optional<std::vector<Pick>> merge_picks(const std::vector<std::span<const RowKey>>& keys,
                                             const std::vector<LabelColumns>& runs,
                                             const std::vector<std::vector<uint32_t>>& file_runs) {
  const std::vector<std::span<const RowKey>>& files = keys;
  // Per file: the next key, the run and row of its next live row.
  struct Cursor {
    size_t key = 0;
    size_t run = 0;  // into file_runs[f]
    size_t row = 0;
  };
  std::vector<Cursor> cursors(files.size());
  auto live_at = [&](size_t f, Cursor& c) -> std::optional<Pick> {
    const std::vector<uint32_t>& mine = file_runs[f];
    while (c.run < mine.size() && c.row >= runs[mine[c.run]].size()) {
      ++c.run;
      c.row = 0;
    }
    if (c.run == mine.size()) return std::nullopt;
    return Pick{mine[c.run], static_cast<uint32_t>(c.row)};
  };
  std::vector<Pick> picks;
  while (true) {
    std::optional<NodeId> id;
    for (size_t f = 0; f < files.size(); ++f) {
      const Cursor& c = cursors[f];
      if (c.key < keys[f].size() && (!id || keys[f][c.key].id < *id)) id = keys[f][c.key].id;
    }
    if (!id) break;
    std::optional<Pick> best;
    bool found = false;
    uint64_t best_lsn = 0;
    for (size_t f = 0; f < files.size(); ++f) {
      Cursor& c = cursors[f];
      if (c.key == keys[f].size() || !same_id(keys[f][c.key].id, *id)) continue;
      const RowKey& k = keys[f][c.key++];
      std::optional<Pick> at;
      if (!k.tombstone) {
        at = live_at(f, c);
        if (!at || !same_id(runs[at->run].ids[at->row], k.id)) return std::nullopt;
        ++c.row;
      }
      if (!found || best_lsn < k.lsn) {
        found = true;
        best_lsn = k.lsn;
        best = at;
      }
    }
    if (best) picks.push_back(*best);
  }
  for (size_t f = 0; f < files.size(); ++f) {
    if (live_at(f, cursors[f])) return std::nullopt;
  }
  return picks;
}

// The picked rows in pick order: a run picked whole, row by row, is
// handed on as it is (moved out of `runs`); the other picks are gathered
// side by side into runs of a bounded size.
std::vector<LabelColumns> gather_picks(std::vector<LabelColumns>& runs, std::span<const Pick> picks, bool counters) {
  constexpr size_t kRowsPerRun = 16384;
  // The output's pieces: a whole run, or picks [begin, end) to gather.
  struct Piece {
    size_t begin;
    size_t end;
    std::optional<uint32_t> whole;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < picks.size();) {
    size_t j = i + 1;
    while (j < picks.size() && picks[j].run == picks[i].run && picks[j].row == picks[i].row + (j - i)) ++j;
    if (picks[i].row == 0 && j - i == runs[picks[i].run].size()) {
      pieces.push_back(Piece{i, j, picks[i].run});
    } else if (!pieces.empty() && !pieces.back().whole && pieces.back().end == i &&
               pieces.back().end - pieces.back().begin < kRowsPerRun) {
      pieces.back().end = j;
    } else {
      pieces.push_back(Piece{i, j, std::nullopt});
    }
    i = j;
  }
  // Gathered pieces split to the bounded size.
  std::vector<Piece> parts;
  for (const Piece& piece : pieces) {
    if (piece.whole) {
      parts.push_back(piece);
      continue;
    }
    for (size_t begin = piece.begin; begin < piece.end; begin += kRowsPerRun) {
      parts.push_back(Piece{begin, std::min(piece.end, begin + kRowsPerRun), std::nullopt});
    }
  }
  std::vector<LabelColumns> out(parts.size());
  std::atomic<size_t> next{0};
  for_each_chunk(std::min(parts.size(), chunk_threads()), 1, [&](size_t, size_t) {
    for (size_t i = next++; i < parts.size(); i = next++) {
      if (parts[i].whole) continue;
      out[i] = gather_runs(runs, picks.subspan(parts[i].begin, parts[i].end - parts[i].begin), counters);
    }
  });
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].whole) out[i] = std::move(runs[*parts[i].whole]);
  }
  return out;
}

// Clears in `keep` the rows of `run` for which `p` does not hold.
// An integer constant of a predicate as the value it orders integers
// against; nothing for a constant integers do not order against.
std::optional<int64_t> integer_constant(const StatScalar& c) {
  using K = StatScalar::Kind;
  switch (c.kind()) {
    case K::Int32: return int64_t{c.as_int32()};
    case K::Date32: return int64_t{c.as_date32()};
    case K::Int64: return c.as_int64();
    case K::TimestampMicrosUtc: return c.as_timestamp_micros();
    default: return std::nullopt;
  }
}

// The integers a comparison of one integer constant, a range of two or a
// list of one holds for, as the closed interval [first, last] (empty when
// first > last); nothing for other predicates, whose integers are tested
// one by one.
std::optional<std::pair<int64_t, int64_t>> integer_interval(const PropertyPredicate& p) {
  using K = PropertyPredicate::Kind;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::pair<int64_t, int64_t> none{kMax, kMin};
  switch (p.kind()) {
    case K::Eq:
    case K::Lt:
    case K::Le:
    case K::Gt:
    case K::Ge: {
      const std::optional<int64_t> c = integer_constant(p.constant());
      if (!c) return std::nullopt;
      switch (p.kind()) {
        case K::Eq: return std::pair{*c, *c};
        case K::Lt: return *c == kMin ? none : std::pair{kMin, *c - 1};
        case K::Le: return std::pair{kMin, *c};
        case K::Gt: return *c == kMax ? none : std::pair{*c + 1, kMax};
        default: return std::pair{*c, kMax};
      }
    }
    case K::Range: {
      const std::optional<int64_t> low = integer_constant(p.low());
      const std::optional<int64_t> high = integer_constant(p.high());
      if (!low || !high) return std::nullopt;
      return std::pair{*low, *high};
    }
    case K::In: {
      // A list of one integer is an equality.
      if (p.list().size() != 1) return std::nullopt;
      const std::optional<int64_t> c = integer_constant(p.list().front());
      if (!c) return std::nullopt;
      return std::pair{*c, *c};
    }
    default: return std::nullopt;
  }
}

void test_rows(const LabelColumns& run, const PropertyPredicate& p, std::vector<uint8_t>& keep) {
  const size_t n = run.size();
  // Rows without a value (absent or a stored Null) all fare alike.
  std::vector<uint8_t> holds(n, p.matches(nullptr) ? 1 : 0);
  if (auto it = run.packed.find(p.property()); it != run.packed.end()) {
    const PackedCells& cells = *it->second;
    // A boolean predicate has two answers, told once.
    const PropertyValue no = PropertyValue::boolean(false);
    const PropertyValue yes = PropertyValue::boolean(true);
    const bool on_bool[2] = {cells.kind == PackedCells::Kind::Bool && p.matches(&no),
                             cells.kind == PackedCells::Kind::Bool && p.matches(&yes)};
    const std::optional<std::pair<int64_t, int64_t>> interval =
        cells.kind == PackedCells::Kind::I64 ? integer_interval(p) : std::nullopt;
    if (interval) {
      // Integers against an interval, without ordering each against the
      // predicate's constants.
      const auto [first, last] = *interval;
      for (size_t k = 0; k < cells.size(); ++k) {
        const int64_t v = cells.ints[k];
        holds[cells.row(k)] = v >= first && v <= last ? 1 : 0;
      }
    }
    for (size_t k = 0; !interval && k < cells.size(); ++k) {
      bool h = false;
      switch (cells.kind) {
        case PackedCells::Kind::I64: h = p.matches_i64(cells.ints[k]); break;
        case PackedCells::Kind::F64: h = p.matches_f64(cells.floats[k]); break;
        case PackedCells::Kind::Str: h = p.matches_str(cells.str(k)); break;
        case PackedCells::Kind::Bool: h = on_bool[cells.ints[k] != 0 ? 1 : 0]; break;
      }
      holds[cells.row(k)] = h ? 1 : 0;
    }
  } else if (auto v = run.properties.find(p.property()); v != run.properties.end()) {
    for (const auto& [row, value] : v->second) holds[row] = p.matches(&value) ? 1 : 0;
  }
  for (size_t r = 0; r < n; ++r) keep[r] &= holds[r];
}

// The rows of `run` that `keep` marks, as a run of their own.
LabelColumns keep_rows(const LabelColumns& run, const std::vector<uint8_t>& keep) {
  const size_t n = run.size();
  // Each kept row's place in the new run.
  std::vector<uint32_t> place(n);
  uint32_t kept = 0;
  for (size_t r = 0; r < n; ++r) {
    place[r] = kept;
    kept += keep[r];
  }
  LabelColumns out;
  out.count = kept;
  auto filter = [&](const auto& values) {
    std::remove_cvref_t<decltype(values)> v;
    if (values.size() != n) return v;
    v.reserve(kept);
    for (size_t r = 0; r < n; ++r) {
      if (keep[r]) v.push_back(values[r]);
    }
    return v;
  };
  if (run.ids.size() == n) {
    std::vector<NodeId> ids;
    ids.reserve(kept);
    for (size_t r = 0; r < n; ++r) {
      if (keep[r]) ids.push_back(run.ids[r]);
    }
    out.ids = std::move(ids);
  }
  out.lsns = filter(run.lsns);
  out.schema_versions = filter(run.schema_versions);
  for (const auto& [name, cells] : run.packed) {
    auto p = std::make_shared<PackedCells>();
    p->kind = cells->kind;
    bool in_place = true;
    for (size_t k = 0; k < cells->size(); ++k) {
      const size_t row = cells->row(k);
      if (!keep[row]) continue;
      const uint32_t at = place[row];
      in_place = in_place && at == p->size();
      p->rows.push_back(at);
      switch (cells->kind) {
        case PackedCells::Kind::I64:
        case PackedCells::Kind::Bool: p->ints.push_back(cells->ints[k]); break;
        case PackedCells::Kind::F64: p->floats.push_back(cells->floats[k]); break;
        case PackedCells::Kind::Str:
          p->text.append(cells->str(k));
          p->ends.push_back(static_cast<uint32_t>(p->text.size()));
          break;
      }
    }
    if (in_place) p->rows.clear();
    for (uint32_t row : cells->nulls) {
      if (keep[row]) p->nulls.push_back(place[row]);
    }
    if (p->size() > 0 || !p->nulls.empty()) out.packed.emplace(name, std::move(p));
  }
  for (const auto& [name, cells] : run.properties) {
    std::vector<std::pair<size_t, PropertyValue>> v;
    for (const auto& [row, value] : cells) {
      if (keep[row]) v.emplace_back(place[row], value);
    }
    if (!v.empty()) out.properties.emplace(name, std::move(v));
  }
  return out;
}

// Keeps the rows of the runs whose properties satisfy every predicate.
void filter_runs(std::vector<LabelColumns>& runs, std::span<const PropertyPredicate> predicates) {
  if (predicates.empty()) return;
  for (LabelColumns& run : runs) {
    std::vector<uint8_t> keep(run.size(), 1);
    for (const PropertyPredicate& p : predicates) test_rows(run, p, keep);
    if (std::find(keep.begin(), keep.end(), uint8_t{0}) == keep.end()) continue;
    run = keep_rows(run, keep);
  }
}

// Which rows of a task's group hold a value of the declared property `p`,
// from the column's pages alone; nothing when they cannot tell.
std::optional<std::vector<uint8_t>> group_presence(const GroupTask& task, const PropertyDef& p) {
  if (!task.index || !task.index->pages || !task.index->meta || task.group < 0) return std::nullopt;
  const parquet::FileMetaData& meta = *task.index->meta;
  const int leaf = meta.schema()->ColumnIndex(node_property_column(p.name));
  if (leaf < 0) return std::nullopt;
  const NodeRangeFetch fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) {
    if (task.bytes != nullptr) return slice_node_ranges(*task.bytes, task.path, ranges);
    return task.reader->read_ranges(ranges);
  };
  return read_node_column_presence(fetch, meta, *task.index->pages, task.group, leaf);
}

}  // namespace

std::optional<std::vector<LabelColumns>> Snapshot::scan_label_columns(
    const std::string& label, const std::vector<std::string>* only, bool ids,
    std::span<const PropertyPredicate> predicates, const std::vector<std::string>* presence) const {
  profile::ProfileSpan span("Snapshot::scan_label_columns");
  // Properties read only as whether they are set: those of `only` that no
  // predicate tests for a value.
  std::vector<std::string> present_only;
  if (only != nullptr && presence != nullptr) {
    for (const std::string& name : *presence) {
      if (!Keep{only}(name)) continue;
      const bool valued = std::any_of(predicates.begin(), predicates.end(), [&](const PropertyPredicate& p) {
        return p.property() == name && p.kind() != PropertyPredicate::Kind::IsNull &&
               p.kind() != PropertyPredicate::Kind::IsNotNull;
      });
      if (!valued) present_only.push_back(name);
    }
  }
  const Keep keep{only, present_only.empty() ? nullptr : &present_only};
  // Memtable versions of the label merge with the files by id.
  auto first_entry = memtable.lower_bound(MemKey::node(label, NodeId()));
  const bool in_memtable =
      first_entry.valid() && first_entry.key().is_node() && first_entry.key().as_node().label == label;
  if (memtable_node_runs) memtable_node_runs->forget_unless(memtable);
  std::vector<size_t> files(sst_index().lookup(SstKind::Nodes, label).begin(),
                            sst_index().lookup(SstKind::Nodes, label).end());
  // Files whose id ranges overlap are merged by id after their groups are
  // decoded, in the order the index lists them (the earlier one winning
  // ties); others are read in id order.
  std::vector<size_t> listed = files;
  std::sort(files.begin(), files.end(), [&](size_t a, size_t b) { return ssts()[a].min_key < ssts()[b].min_key; });
  bool overlap = false;
  for (size_t i = 1; i < files.size(); ++i) {
    if (!(ssts()[files[i - 1]].max_key < ssts()[files[i]].min_key)) overlap = true;
  }
  if (overlap) files = listed;
  const bool merge = overlap || in_memtable;
  // The ids are needed to merge.
  const bool keep_ids = ids;
  if (merge) ids = true;
  std::vector<size_t> task_file;
  size_t file_count = 0;

  const LabelDef def = label_def(label);
  // A scan of some properties reads the columns it needs alone; a column
  // read only as whether it is set is told from its pages' levels.
  std::optional<std::vector<std::string>> columns;
  std::vector<const PropertyDef*> presence_columns;
  if (only != nullptr) {
    columns.emplace();
    for (std::string_view name : {kNodeIdColumn, kTombstoneColumn, kOverflowColumn}) columns->emplace_back(name);
    for (const PropertyDef& p : def.properties) {
      if (!keep(p.name)) continue;
      if (keep.present_only(p.name)) {
        presence_columns.push_back(&p);
      } else {
        columns->push_back(node_property_column(p.name));
      }
    }
  }
  // A file is read whole, or by ranges from the lookups' size threshold
  // up, so that a large file's row groups are fetched side by side by the
  // threads that decode them.
  std::vector<Bytes> held;
  held.reserve(files.size());
  std::vector<std::unique_ptr<NodeSstRangeReader>> readers;
  std::vector<GroupTask> tasks;
  for (size_t pos : files) {
    const SstDescriptor& d = ssts()[pos];
    const ObjectPath path = object_path(d.path);
    const size_t file_index = file_count++;
    // Sets the file of the tasks added since.
    auto own_tasks = [&] { task_file.resize(tasks.size(), file_index); };
    // A file that the cache holds decoded as the scan needs it is not
    // fetched.
    if (std::shared_ptr<const NodeFileIndex> index = sst_cache ? sst_cache->get_node_file(path.text()) : nullptr) {
      if (!check_node_layout(*index->schema, def.properties, std::string(kInMemoryPath)).ok()) return std::nullopt;
      GroupTask task{nullptr, nullptr, index, path.text(), kWholeFile, nullptr, nullptr, {}};
      if (find_scanned(*sst_cache, only, keep, task)) {
        tasks.push_back(std::move(task));
        own_tasks();
        continue;
      }
    }
    const bool ranged = node_fetch_policy == NodeFetchPolicy::Ranged ||
                        (node_fetch_policy == NodeFetchPolicy::BySize && d.size_bytes >= ranged_read_threshold);
    std::optional<Bytes> bytes = sst_cache ? sst_cache->get_bytes(path.text()) : std::nullopt;
    if (!bytes && !ranged) {
      auto fetched = fetch_sst(d);
      if (!fetched.ok()) return std::nullopt;
      bytes = std::move(fetched).value();
    }
    const Bytes* whole = nullptr;
    const NodeSstRangeReader* reader = nullptr;
    if (bytes) {
      held.push_back(std::move(*bytes));
      whole = &held.back();
    } else {
      readers.push_back(std::make_unique<NodeSstRangeReader>(
          store, path, d.size_bytes, sst_cache ? sst_cache->get_node_meta(path.text()) : nullptr));
      reader = readers.back().get();
    }
    std::shared_ptr<const NodeFileIndex> index = sst_cache ? sst_cache->get_node_file(path.text()) : nullptr;
    // The page index tells a column's levels apart from its values: read
    // with a file held whole, and by ranges when a column is read only as
    // whether it is set.
    const bool want_pages = whole != nullptr || !presence_columns.empty();
    if (!index || (want_pages && !index->pages)) {
      auto made = [&]() -> StorageResult<std::shared_ptr<const NodeFileIndex>> {
        if (whole) return index_node_file_bytes(*whole);
        ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<parquet::FileMetaData> meta, readers.back()->load_metadata());
        if (!want_pages) return index_node_file(std::move(meta), path.text());
        return index_node_file(std::move(meta), path.text(), readers.back()->as_arrow_file().get(),
                               static_cast<int64_t>(d.size_bytes));
      }();
      if (!made.ok()) return std::nullopt;
      index = std::move(made).value();
      if (sst_cache) sst_cache->insert_node_file(path.text(), index);
    }
    if (!check_node_layout(*index->schema, def.properties, std::string(kInMemoryPath)).ok()) {
      return std::nullopt;
    }
    for (int g = 0; g < static_cast<int>(index->groups.size()); ++g) {
      tasks.push_back(GroupTask{whole, reader, index, path.text(), g, nullptr, nullptr, {}});
    }
    own_tasks();
  }

  // Each group is read by one thread; its rows are then decoded in slices
  // that any thread takes, from the moment the group is in: threads whose
  // read is done decode while the others still read, and one slow thread
  // holds back only a read or a slice.
  struct Slice {
    size_t group;
    size_t index;
    int64_t begin;
    int64_t end;
  };
  constexpr int64_t kRowsPerSlice = 16384;
  std::vector<std::shared_ptr<const NodeGroupRows>> groups(tasks.size());
  std::vector<GroupPresence> presence_of(tasks.size());
  std::vector<std::vector<GroupOutput>> outputs(tasks.size());
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Slice> ready;  // slices of groups read, not yet taken
  size_t reads_left = tasks.size();
  bool failed = false;
  std::atomic<size_t> next_read{0};
  // A thread for each group to read, and more for the slices when there
  // are fewer groups than slices: a large group is decoded side by side.
  size_t slices = 0;
  for (const GroupTask& task : tasks) {
    if (task.keys || !task.index || !task.index->meta || task.group < 0 ||
        task.group >= task.index->meta->num_row_groups()) {
      continue;
    }
    const int64_t rows = task.index->meta->RowGroup(task.group)->num_rows();
    slices += static_cast<size_t>((rows + kRowsPerSlice - 1) / kRowsPerSlice);
  }
  for_each_chunk(std::min(std::max(tasks.size(), slices), chunk_threads()), 1, [&](size_t, size_t) {
    for (size_t t = next_read++; t < tasks.size(); t = next_read++) {
      if (tasks[t].keys) {
        copy_scanned(tasks[t], ids || only == nullptr, only == nullptr, outputs[t]);
        std::lock_guard<std::mutex> lock(mu);
        --reads_left;
        changed.notify_all();
        continue;
      }
      // A column whose levels cannot be told from its pages is read whole.
      std::optional<std::vector<std::string>> task_columns = columns;
      for (const PropertyDef* p : presence_columns) {
        std::optional<std::vector<uint8_t>> present = group_presence(tasks[t], *p);
        if (present) {
          presence_of[t].emplace(p->name, std::move(*present));
        } else {
          task_columns->push_back(node_property_column(p->name));
        }
      }
      std::shared_ptr<const NodeGroupRows> rows =
          read_group(*this, tasks[t], task_columns ? &*task_columns : nullptr);
      std::lock_guard<std::mutex> lock(mu);
      --reads_left;
      if (rows) {
        const int64_t n = rows->batch->num_rows();
        for (int64_t b = 0; b < n; b += kRowsPerSlice) {
          ready.push_back(Slice{t, outputs[t].size(), b, std::min(n, b + kRowsPerSlice)});
          outputs[t].emplace_back();
        }
        groups[t] = std::move(rows);
      } else {
        failed = true;
      }
      changed.notify_all();
    }
    while (true) {
      Slice slice{};
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return failed || !ready.empty() || reads_left == 0; });
        if (failed || ready.empty()) return;
        slice = ready.front();
        ready.pop_front();
      }
      decode_rows(*groups[slice.group], def.properties, slice.begin, slice.end, keep, presence_of[slice.group],
                  outputs[slice.group][slice.index]);
    }
  });
  if (failed) return std::nullopt;
  // The slices of each file decoded now are joined into one, which the
  // cache keeps for later scans to share.
  for (size_t begin = 0, end = 0; begin < tasks.size(); begin = end) {
    end = begin + 1;
    while (end < tasks.size() && task_file[end] == task_file[begin]) ++end;
    if (tasks[begin].keys || !sst_cache) continue;
    std::optional<GroupOutput> joined = join_slices(outputs, begin, end);
    if (!joined) continue;
    keep_scanned(*sst_cache, tasks[begin].path, kWholeFile, only, keep, {*joined});
    for (size_t t = begin; t < end; ++t) outputs[t].clear();
    outputs[begin].push_back(std::move(*joined));
  }
  // A scan of some properties returns the ids only when asked.
  if (!ids && only != nullptr) {
    for (std::vector<GroupOutput>& group : outputs) {
      for (GroupOutput& o : group) o.columns.ids = {};
    }
  }

  if (merge) {
    // The memtable first (it wins ties), then the files.
    const size_t first_file = in_memtable ? 1 : 0;
    std::shared_ptr<const MemtableNodeRuns::Source> source;
    std::vector<LabelColumns> runs;
    std::vector<std::vector<uint32_t>> file_runs(first_file + files.size());
    if (in_memtable) {
      source = memtable_node_runs
                   ? memtable_node_runs->get(memtable, label, [&] { return memtable_source(memtable, label); })
                   : memtable_source(memtable, label);
      if (!source) return std::nullopt;
      if (source->live.size() > 0) {
        file_runs[0].push_back(0);
        runs.push_back(memtable_run(source->live, keep, only == nullptr));
      }
    }
    for (size_t t = 0; t < outputs.size(); ++t) {
      for (GroupOutput& o : outputs[t]) {
        if (!o.ok) return std::nullopt;
        if (o.rows == 0) continue;
        file_runs[first_file + task_file[t]].push_back(static_cast<uint32_t>(runs.size()));
        runs.push_back(std::move(o.columns));
      }
    }
    if (!runs_mergeable(runs, only == nullptr)) return std::nullopt;
    // The merge of the same memtable copy with the same files laid out
    // alike picks the same rows, whatever properties the scan reads; the
    // files' keys are then not read again.
    MemtableNodeRuns* kept = in_memtable ? memtable_node_runs.get() : nullptr;
    MemtableNodeRuns::Layout layout;
    if (kept != nullptr) {
      for (const std::vector<uint32_t>& mine : file_runs) {
        std::vector<size_t>& sizes = layout.emplace_back();
        for (uint32_t r : mine) sizes.push_back(runs[r].size());
      }
    }
    std::shared_ptr<const std::vector<Pick>> picks =
        kept != nullptr ? kept->picks(memtable, label, version(), layout) : nullptr;
    if (!picks) {
      std::vector<std::shared_ptr<const ScannedColumn>> held_keys;
      if (source) held_keys.push_back(std::shared_ptr<const ScannedColumn>(source, &source->keys));
      for (size_t pos : files) {
        std::shared_ptr<const ScannedColumn> k = file_keys(*this, ssts()[pos], def);
        if (!k) return std::nullopt;
        held_keys.push_back(std::move(k));
      }
      std::vector<std::span<const RowKey>> keys;
      for (const auto& k : held_keys) keys.emplace_back(k->row_keys);
      std::optional<std::vector<Pick>> made = merge_picks(keys, runs, file_runs);
      if (!made) return std::nullopt;
      picks = std::make_shared<const std::vector<Pick>>(std::move(*made));
      if (kept != nullptr) kept->keep_picks(memtable, label, version(), std::move(layout), picks);
    }
    // Only the picks whose rows satisfy the predicates are gathered.
    std::span<const Pick> gathered = *picks;
    std::vector<Pick> passing;
    if (!predicates.empty()) {
      std::vector<std::vector<uint8_t>> keep(runs.size());
      for (size_t r = 0; r < runs.size(); ++r) {
        keep[r].assign(runs[r].size(), 1);
        for (const PropertyPredicate& p : predicates) test_rows(runs[r], p, keep[r]);
      }
      for (const Pick& pick : *picks) {
        if (keep[pick.run][pick.row]) passing.push_back(pick);
      }
      gathered = passing;
    }
    std::vector<LabelColumns> merged = gather_picks(runs, gathered, only == nullptr);
    if (!keep_ids && only != nullptr) {
      for (LabelColumns& run : merged) run.ids = {};
    }
    return merged;
  }
  std::vector<LabelColumns> chunks;
  chunks.reserve(outputs.size());
  const NodeId* previous = nullptr;
  for (std::vector<GroupOutput>& group : outputs) {
    for (GroupOutput& o : group) {
      if (!o.ok) return std::nullopt;
      if (o.rows == 0) continue;
      if (previous != nullptr && !(*previous < o.first)) return std::nullopt;
      previous = &o.last;
      chunks.push_back(std::move(o.columns));
    }
  }
  filter_runs(chunks, predicates);
  return chunks;
}


StorageResult<std::vector<LabelColumns>> Snapshot::scan_label_projected(
    const std::string& label, const std::vector<std::string>& names, bool ids,
    std::span<const PropertyPredicate> predicates, const std::vector<std::string>& presence) const {
  // A node is kept when its newest version satisfies the predicates: the
  // runs hold the newest versions, which are tested by column.
  if (auto chunks = scan_label_columns(label, &names, ids, predicates, &presence)) return std::move(*chunks);
  ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> nodes, scan_label(label, predicates, names));
  // Runs of a bounded size: packed cells count their rows in 32 bits.
  constexpr size_t kRowsPerRun = size_t{1} << 20;
  std::vector<LabelColumns> chunks;
  // The predicates were tested on the whole values; what is read only as
  // whether it is set is kept so from here.
  const Keep keep{&names, &presence};
  for (size_t first = 0; first < nodes.size(); first += kRowsPerRun) {
    const size_t n = std::min(kRowsPerRun, nodes.size() - first);
    LabelColumns& c = chunks.emplace_back();
    c.count = n;
    std::vector<NodeId> run_ids;
    if (ids) run_ids.reserve(n);
    Slots slots;
    for (size_t row = 0; row < n; ++row) {
      NodeView& node = nodes[first + row];
      if (ids) run_ids.push_back(node.id);
      const auto left = static_cast<int64_t>(n - row);
      for (auto& [name, value] : node.properties) put(slot(slots, name, row, left, keep), row, std::move(value));
    }
    c.ids = std::move(run_ids);
    emit(slots, c);
  }
  return chunks;
}

}  // namespace zorbel
