#include "query/exec/batch/expand_targets.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>
#include <map>
#include <optional>
#include <utility>

#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/image_presence.h"
#include "query/exec/row/node_numbers.h"
#include "storage/read/adjacency.h"

namespace zorbel::batch {
namespace {

// From this many ids a label's nodes are read by column in one scan
// instead of looked up one by one.
constexpr std::size_t kScanFrom = 1024;
// Or from one in kScanShare of the nodes the label's files hold: lookups
// that many read nearly every page of every column of the files, a scan
// only the columns the query reads.
constexpr uint64_t kScanShare = 128;
// From this many ids the lookups decode each node file that may hold one
// once.
constexpr std::size_t kBatchLookupFrom = 64;

using Cells = PropertyCells;

// A text column made row by row, the rows ascending: rows passed over, and
// rows given no text, are null.
class TextColumnBuilder {
 public:
  explicit TextColumnBuilder(std::size_t rows, std::size_t text_bytes = 0) : rows_(rows) {
    ends_.reserve(rows);
    text_.reserve(text_bytes);
  }
  void put(std::size_t row, std::optional<std::string_view> value) {
    pass_to(row);
    if (value) {
      text_ += *value;
    } else {
      empty_.push_back(row);
    }
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    next_ = row + 1;
  }
  Column finish() && {
    pass_to(rows_);
    Column c = Column::strs(std::move(ends_), std::move(text_));
    for (std::size_t row : empty_) c.set_null(row);
    return c;
  }

 private:
  void pass_to(std::size_t row) {
    for (; next_ < row; ++next_) {
      ends_.push_back(static_cast<uint32_t>(text_.size()));
      empty_.push_back(next_);
    }
  }

  std::size_t rows_;
  std::size_t next_ = 0;
  std::vector<uint32_t> ends_;
  std::string text_;
  std::vector<std::size_t> empty_;  // rows without a text
};

// The values of the lists' cells as a packed column; their rows ascend.
// A row without a cell, or with a Null one, is null.
template <typename T, typename Get>
Column packed(std::size_t rows, std::span<PropertyCells* const> lists, Get get, Column (*make)(std::vector<T>)) {
  std::vector<T> values(rows, T());
  std::vector<uint8_t> set(rows, 0);
  for (const PropertyCells* cells : lists) {
    for (const auto& [row, value] : *cells) {
      if (value.kind() == PropertyValue::Kind::Null) continue;
      values[row] = get(value);
      set[row] = 1;
    }
  }
  Column c = make(std::move(values));
  for (std::size_t r = 0; r < rows; ++r) {
    if (set[r] == 0) c.set_null(r);
  }
  return c;
}

// The column of lists whose numbers are all packed, all floats or all
// integers: a single list of every row is taken as it is, others are
// copied into place on a few threads, rows no list holds being null.
// Nothing when the lists are not all packed alike.
template <typename T>
Column packed_lists_column(std::size_t rows, std::span<EdgePropertyCells* const> lists,
                           std::vector<T> EdgePropertyCells::*numbers, Column (*make)(std::vector<T>)) {
  if (lists.size() == 1 && lists[0]->first == 0 && (lists[0]->*numbers).size() == rows) {
    return make(std::move(lists[0]->*numbers));
  }
  // Whether the lists hold every row, one after another.
  std::size_t next = 0;
  for (const EdgePropertyCells* list : lists) next = list->first == next ? next + (list->*numbers).size() : rows + 1;
  const bool every_row = next == rows;
  std::vector<T> values = fresh_vector<T>(rows);
  std::vector<uint8_t> held(every_row ? 0 : rows, 0);
  for_each_chunk(lists.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<T>& from = lists[i]->*numbers;
      const auto at = static_cast<std::ptrdiff_t>(lists[i]->first);
      std::copy(from.begin(), from.end(), values.begin() + at);
      if (!every_row) std::fill_n(held.begin() + at, from.size(), uint8_t{1});
      std::vector<T>().swap(lists[i]->*numbers);
    }
  });
  Column c = make(std::move(values));
  for (std::size_t r = 0; r < held.size(); ++r) {
    if (held[r] == 0) c.set_null(r);
  }
  return c;
}

std::optional<Column> packed_numbers_column(std::size_t rows, std::span<EdgePropertyCells* const> lists) {
  bool floats = true, ints = true;
  for (const EdgePropertyCells* list : lists) {
    if (!list->cells.empty() || list->packed() == 0) return std::nullopt;
    floats = floats && !list->floats.empty();
    ints = ints && !list->ints.empty();
  }
  if (lists.empty() || (!floats && !ints)) return std::nullopt;
  if (floats) return packed_lists_column<double>(rows, lists, &EdgePropertyCells::floats, &Column::floats);
  return packed_lists_column<int64_t>(rows, lists, &EdgePropertyCells::ints, &Column::ints);
}

// The found nodes laid out as a slot; `found[i]` answers ids[i].
Targets from_views(std::vector<std::optional<NodeView>>& found, const std::optional<std::string>& label,
                   const PropertyReads& reads) {
  Targets out;
  out.row.assign(found.size(), -1);
  std::vector<PropertyMap> maps;
  std::map<std::string, uint16_t> label_index;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    out.row[i] = static_cast<int32_t>(out.nodes.ids.size());
    out.nodes.ids.push_back(found[i]->id);
    if (!label) {
      auto [it, added] = label_index.try_emplace(found[i]->label, static_cast<uint16_t>(out.nodes.labels.size()));
      if (added) out.nodes.labels.push_back(found[i]->label);
      out.nodes.row_labels.push_back(it->second);
    }
    maps.push_back(std::move(found[i]->properties));
  }
  if (label) out.nodes.labels = {*label};
  if (out.nodes.labels.empty()) out.nodes.labels.emplace_back();
  fill_property_columns(maps, reads, out.nodes.properties, out.nodes.stored_nulls, out.nodes.all_properties);
  return out;
}

// The kind of a name that every run with rows holds packed as integers, or
// every one as floats, booleans or texts; nothing otherwise.
std::optional<PackedCells::Kind> packed_kind(const std::vector<LabelColumns>& runs, const std::string& name) {
  std::optional<PackedCells::Kind> kind;
  for (const LabelColumns& run : runs) {
    if (run.size() == 0) continue;
    auto p = run.packed.find(name);
    // Stored Nulls take the path of cells.
    if (p == run.packed.end() || !p->second->nulls.empty()) return std::nullopt;
    const PackedCells::Kind k = p->second->kind;
    if (kind && *kind != k) return std::nullopt;
    kind = k;
  }
  return kind;
}

// Runs of many rows are walked beside the ids in parts, on a few threads
// once there are very many.
constexpr std::size_t kPartRows = std::size_t{1} << 16;
constexpr std::size_t kParallelRows = std::size_t{1} << 19;

// Calls fn(first, last) over [0, n) in chunks, on a few threads once n is
// very large.
template <typename Fn>
void each_chunk(std::size_t n, Fn fn) {
  for_each_chunk(n, n < kParallelRows ? n : kPartRows, fn);
}

// The packed values of one name placed at the slot rows they fall on, Null
// on rows that get none; texts are viewed in the runs' cells.
struct PackedValues {
  PackedCells::Kind kind = PackedCells::Kind::I64;
  // Integers (booleans as 0 or 1) or floats by slot row, and whether the
  // row got one.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<uint8_t> set;
  std::vector<std::pair<uint32_t, std::string_view>> texts;  // (slot row, value)

  // The values of `cells` at the slot rows `taken` gives their run rows,
  // `rows` slot rows being taken so far.
  void take(const PackedCells& cells, const std::vector<int32_t>& taken, std::size_t rows) {
    if (kind == PackedCells::Kind::Str) {
      texts.reserve(texts.size() + cells.size());
      for (std::size_t k = 0; k < cells.size(); ++k) {
        const int32_t row = taken[cells.row(k)];
        if (row >= 0) texts.emplace_back(static_cast<uint32_t>(row), cells.str(k));
      }
      return;
    }
    set.resize(rows, 0);
    const bool whole = kind != PackedCells::Kind::F64;
    if (whole) {
      ints.resize(rows);
    } else {
      floats.resize(rows);
    }
    // Cells fall on distinct run rows, hence on distinct slot rows.
    each_chunk(cells.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        const int32_t row = taken[cells.row(k)];
        if (row < 0) continue;
        if (whole) {
          ints[static_cast<std::size_t>(row)] = cells.ints[k];
        } else {
          floats[static_cast<std::size_t>(row)] = cells.floats[k];
        }
        set[static_cast<std::size_t>(row)] = 1;
      }
    });
  }
  template <typename T>
  Column make(std::size_t rows, std::vector<T>& values, Column (*build)(std::vector<T>)) {
    values.resize(rows);
    set.resize(rows, 0);
    Column c = build(std::move(values));
    if (std::find(set.begin(), set.end(), uint8_t{0}) == set.end()) return c;
    for (std::size_t r = 0; r < rows; ++r) {
      if (set[r] == 0) c.set_null(r);
    }
    return c;
  }
  Column text_column(std::size_t rows) {
    const auto by_row = [](const auto& x, const auto& y) { return x.first < y.first; };
    if (!std::is_sorted(texts.begin(), texts.end(), by_row)) std::stable_sort(texts.begin(), texts.end(), by_row);
    std::size_t bytes = 0;
    for (const auto& [row, text] : texts) bytes += text.size();
    TextColumnBuilder column(rows, bytes);
    for (const auto& [row, text] : texts) column.put(row, text);
    return std::move(column).finish();
  }
  Column column(std::size_t rows) {
    switch (kind) {
      case PackedCells::Kind::I64: return make<int64_t>(rows, ints, &Column::ints);
      case PackedCells::Kind::F64: return make<double>(rows, floats, &Column::floats);
      case PackedCells::Kind::Bool: return make<int64_t>(rows, ints, &Column::bools);
      case PackedCells::Kind::Str: break;
    }
    return text_column(rows);
  }
};

// Whether `ids` ascend (equal neighbours allowed), checked in chunks.
bool ascending(std::span<const NodeId> ids) {
  std::atomic<bool> out_of_order{false};
  each_chunk(ids.size(), [&](std::size_t first, std::size_t last) {
    const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
    // Each chunk checks its last id against the next chunk's first too.
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), last + 1));
    if (!std::is_sorted(begin, end)) out_of_order.store(true, std::memory_order_relaxed);
  });
  return !out_of_order.load();
}

// The ids that are live nodes of `label`, with the names read, from one
// scan of the label by column.
ExecResult<Targets> scan_targets(const Snapshot& snapshot, const std::string& label, const std::vector<NodeId>& ids,
                                 const PropertyReads& reads) {
  const std::vector<std::string> names(reads.names.begin(), reads.names.end());
  auto runs = snapshot.scan_label_projected(label, names, true);
  if (!runs.ok()) return Err(ExecError(std::move(runs).error()));
  Targets out;
  out.row.assign(ids.size(), -1);
  out.nodes.labels = {label};
  // Runs whose ids ascend are walked beside the ids; others probe an index.
  std::optional<walker::IdIndex> asked;
  const auto index = [&]() -> const walker::IdIndex& {
    if (!asked) {
      asked.emplace();
      for (uint32_t i = 0; i < ids.size(); ++i) asked->insert(ids[i], i);
    }
    return *asked;
  };
  // Per name: the values of a name every run holds packed as integers (or
  // every run as floats, or as texts), by slot row, else its cells.
  std::map<std::string, Cells> cells;
  std::map<std::string, PackedValues> packed_values;
  for (const std::string& name : names) {
    if (std::optional<PackedCells::Kind> kind = packed_kind(*runs, name)) packed_values[name].kind = *kind;
  }
  std::vector<int32_t> taken;
  std::vector<NodeId> found;  // the slot's ids
  found.reserve(ids.size());
  for (const LabelColumns& run : *runs) {
    // A run without rows holds nothing asked for (and `packed_kind` passed
    // over its names).
    if (run.size() == 0) continue;
    // Run row -> slot row for the run's rows that are asked for.
    taken.assign(run.size(), -1);
    const auto take = [&](std::size_t r, uint32_t at) {
      taken[r] = static_cast<int32_t>(found.size());
      out.row[at] = taken[r];
      found.push_back(run.ids[r]);
    };
    if (ascending(std::span<const NodeId>(run.ids.begin(), run.ids.end()))) {
      // Parts of the run are walked beside the ids, each from the first id
      // at or after its first row's; the matches are taken in run order.
      const std::size_t n_parts = run.ids.size() < kPartRows ? 1 : chunk_threads() * 4;
      const std::size_t per_thread = run.ids.size() < kParallelRows ? n_parts : 1;
      std::vector<std::vector<std::pair<uint32_t, uint32_t>>> matches(n_parts);
      for_each_chunk(n_parts, per_thread, [&](std::size_t part_begin, std::size_t part_end) {
        for (std::size_t p = part_begin; p < part_end; ++p) {
          const std::size_t begin = run.ids.size() * p / n_parts, end = run.ids.size() * (p + 1) / n_parts;
          if (begin == end) continue;
          std::size_t i = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), run.ids[begin]) -
                                                   ids.begin());
          for (std::size_t r = begin; r < end && i < ids.size(); ++r) {
            while (i < ids.size() && ids[i] < run.ids[r]) ++i;
            if (i < ids.size() && ids[i] == run.ids[r]) {
              matches[p].emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(i));
            }
          }
        }
      });
      // Each part's matches take the slot rows after the part before's.
      std::vector<std::size_t> first(n_parts + 1, found.size());
      for (std::size_t p = 0; p < n_parts; ++p) first[p + 1] = first[p] + matches[p].size();
      found.resize(first[n_parts]);
      for_each_chunk(n_parts, per_thread, [&](std::size_t part_begin, std::size_t part_end) {
        for (std::size_t p = part_begin; p < part_end; ++p) {
          std::size_t slot = first[p];
          for (const auto& [r, at] : matches[p]) {
            taken[r] = static_cast<int32_t>(slot);
            out.row[at] = static_cast<int32_t>(slot);
            found[slot++] = run.ids[r];
          }
        }
      });
    } else {
      const walker::IdIndex& asked_ids = index();
      constexpr std::size_t kAhead = 8;
      for (std::size_t r = 0; r < run.ids.size(); ++r) {
        if (r + kAhead < run.ids.size()) asked_ids.prefetch(run.ids[r + kAhead]);
        const uint32_t at = asked_ids.find(run.ids[r]);
        if (at != walker::IdIndex::kAbsent) take(r, at);
      }
    }
    for (const std::string& name : names) {
      if (auto n = packed_values.find(name); n != packed_values.end()) {
        n->second.take(*run.packed.at(name), taken, found.size());
        continue;
      }
      Cells& into = cells[name];
      if (auto packed = run.packed.find(name); packed != run.packed.end() && packed->second->nulls.empty()) {
        const PackedCells& p = *packed->second;
        for (std::size_t k = 0; k < p.size(); ++k) {
          const int32_t row = taken[p.row(k)];
          if (row >= 0) into.emplace_back(static_cast<std::size_t>(row), p.value(k));
        }
        continue;
      }
      for (auto& [r, value] : run.cells(name)) {
        if (taken[r] >= 0) into.emplace_back(static_cast<std::size_t>(taken[r]), std::move(value));
      }
    }
  }
  const std::size_t rows = found.size();
  out.nodes.ids = std::move(found);
  for (const std::string& name : names) {
    if (auto n = packed_values.find(name); n != packed_values.end()) {
      out.nodes.properties.emplace(name, n->second.column(rows));
      continue;
    }
    std::vector<uint8_t> stored_null;
    out.nodes.properties.emplace(name, column_from_cells(rows, cells[name], stored_null));
    if (!stored_null.empty()) out.nodes.stored_nulls.emplace(name, std::move(stored_null));
  }
  return out;
}

// The targets of `ids` under `label` where `live(i)` tells whether ids[i]
// is a live node of it. Every name read is a Null cell.
template <typename Live>
Targets live_targets(const std::string& label, const std::vector<NodeId>& ids, const PropertyReads& reads, Live live) {
  Targets out;
  out.row.assign(ids.size(), -1);
  out.nodes.labels = {label};
  std::vector<NodeId> found;
  found.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!live(i)) continue;
    out.row[i] = static_cast<int32_t>(found.size());
    found.push_back(ids[i]);
  }
  out.nodes.ids = std::move(found);
  for (const std::string& name : reads.names) out.nodes.properties.emplace(name, Column::nulls_of(out.nodes.ids.size()));
  return out;
}

// Whether the ids asked are one in kImageShare of the nodes the label's
// files hold, or more: learning which of an image's nodes live under the
// label reads every id of it.
bool share_of_label(const Snapshot& snapshot, const std::string& label, std::size_t asked) {
  uint64_t stored = 0;
  for (std::size_t pos : snapshot.sst_index().lookup(SstKind::Nodes, label)) stored += snapshot.ssts()[pos].row_count;
  return asked * kImageShare >= stored;
}

// Whether the ids asked are one in kScanShare of the nodes the label's
// files hold, or more (and at least kBatchLookupFrom): lookups in the
// memtable alone stay lookups.
bool dense_in_label(const Snapshot& snapshot, const std::string& label, std::size_t asked) {
  if (asked < kBatchLookupFrom) return false;
  uint64_t stored = 0;
  for (std::size_t pos : snapshot.sst_index().lookup(SstKind::Nodes, label)) stored += snapshot.ssts()[pos].row_count;
  return stored > 0 && asked * kScanShare >= stored;
}

// The ids that are live nodes of `label`: told by which of the image's
// nodes are live under it where the ids are its numbered nodes and a share
// of the label's, else read from the node files' ids alone; nothing when
// only lookups can tell.
ExecResult<std::optional<Targets>> present_targets(const Snapshot& snapshot, const std::string& label,
                                                   const std::vector<NodeId>& ids, const PropertyReads& reads,
                                                   const ImageNumbers* numbered) {
  if (numbered != nullptr && share_of_label(snapshot, label, ids.size())) {
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> bits,
                            walker::live_bits(snapshot, numbered->image, {label}));
    if (bits) {
      static profile::Event told("batch::look_up_targets.image_facts");
      told.count();
      return std::optional<Targets>(
          live_targets(label, ids, reads, [&](std::size_t i) { return bits->live(numbered->numbers[i]); }));
    }
  }
  auto present = graph_reads::nodes_present(snapshot, label, ids);
  if (!present.ok()) return Err(ExecError(std::move(present).error()));
  if (!present.value()) return std::optional<Targets>();
  const std::vector<bool>& here = *present.value();
  return std::optional<Targets>(live_targets(label, ids, reads, [&](std::size_t i) { return here[i]; }));
}

// Many ids under any label: each label in ascending order takes, as the
// lookups of one label do, the ids no earlier label has a node of, so each
// id is the node of the first label that holds it, as one lookup under
// every label finds it.
ExecResult<Targets> look_up_under_each_label(const Snapshot& snapshot, const std::vector<NodeId>& ids,
                                             const PropertyReads& reads) {
  Targets out;
  out.row.assign(ids.size(), -1);
  std::vector<uint32_t> open(ids.size());  // the places of the ids no label has taken yet
  for (uint32_t i = 0; i < open.size(); ++i) open[i] = i;
  Table nodes;
  const std::string slot = "node";
  for (const std::string& label : graph_reads::all_labels(snapshot)) {
    if (open.empty()) break;
    std::vector<NodeId> asked;
    asked.reserve(open.size());
    for (uint32_t i : open) asked.push_back(ids[i]);
    ZORBEL_ASSIGN_OR_RETURN(Targets found, look_up_targets(snapshot, label, asked, reads));
    std::vector<uint32_t> still;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (found.row[k] < 0) {
        still.push_back(open[k]);
      } else {
        out.row[open[k]] = static_cast<int32_t>(nodes.rows) + found.row[k];
      }
    }
    open = std::move(still);
    if (found.nodes.size() == 0) continue;
    Table more;
    more.rows = found.nodes.size();
    more.slots.emplace(slot, std::move(found.nodes));
    if (nodes.rows == 0) {
      nodes = std::move(more);
    } else {
      append_table(nodes, more);
    }
  }
  if (nodes.rows == 0) {
    out.nodes.labels = {""};
    for (const std::string& name : reads.names) out.nodes.properties.emplace(name, Column::nulls_of(0));
    return out;
  }
  out.nodes = std::get<NodeSlot>(std::move(nodes.slots.at(slot)));
  return out;
}

}  // namespace

Column column_from_cells(std::size_t rows, Cells& cells, std::vector<uint8_t>& stored_null) {
  Cells* const one[] = {&cells};
  return column_from_cells(rows, one, stored_null);
}

Column column_from_cells(std::size_t rows, std::span<Cells* const> lists, std::vector<uint8_t>& stored_null) {
  using K = PropertyValue::Kind;
  K kind = K::Null;
  bool one_kind = true;
  for (const Cells* cells : lists) {
    for (const auto& [row, value] : *cells) {
      if (value.kind() == K::Null) {
        if (stored_null.empty()) stored_null.assign(rows, 0);
        stored_null[row] = 1;
        continue;
      }
      if (kind == K::Null) kind = value.kind();
      one_kind = one_kind && value.kind() == kind;
    }
  }
  const auto any_values = [&]() {
    if (lists.size() == 1) return Column::from_property_cells(rows, *lists[0]);
    Cells all;
    for (Cells* cells : lists) std::move(cells->begin(), cells->end(), std::back_inserter(all));
    return Column::from_property_cells(rows, all);
  };
  if (!one_kind) return any_values();
  switch (kind) {
    case K::Null: return Column::nulls_of(rows);
    case K::I64:
      return packed<int64_t>(rows, lists, [](const PropertyValue& v) { return v.as_i64(); }, &Column::ints);
    case K::Bool:
      return packed<int64_t>(rows, lists, [](const PropertyValue& v) -> int64_t { return v.as_bool() ? 1 : 0; },
                             &Column::bools);
    case K::F64:
      return packed<double>(rows, lists, [](const PropertyValue& v) { return v.as_f64(); }, &Column::floats);
    case K::Str: {
      TextColumnBuilder column(rows);
      for (const Cells* cells : lists) {
        for (const auto& [row, value] : *cells) {
          column.put(row, value.kind() == K::Str ? std::optional<std::string_view>(value.as_str()) : std::nullopt);
        }
      }
      return std::move(column).finish();
    }
    default: return any_values();
  }
}

void fill_property_columns(std::vector<PropertyMap>& maps, const PropertyReads& reads, PropertyColumns& columns,
                           StoredNullRows& stored_nulls, bool& all_properties) {
  std::map<std::string, Cells, std::less<>> cells;
  for (std::size_t r = 0; r < maps.size(); ++r) {
    for (auto& [name, value] : maps[r]) {
      if (reads.all || reads.names.contains(name)) cells[name].emplace_back(r, std::move(value));
    }
  }
  std::vector<EdgePropertyCells> lists;
  lists.reserve(cells.size());
  for (auto& [name, list] : cells) lists.push_back(EdgePropertyCells{name, std::move(list)});
  fill_property_columns(maps.size(), lists, reads, columns, stored_nulls, all_properties);
}

void fill_property_columns(std::size_t rows, std::vector<EdgePropertyCells>& lists, const PropertyReads& reads,
                           PropertyColumns& columns, StoredNullRows& stored_nulls, bool& all_properties) {
  // Each name's lists, in order.
  std::map<std::string_view, std::vector<EdgePropertyCells*>> by_name;
  for (EdgePropertyCells& list : lists) {
    if (reads.all || reads.names.contains(list.name)) by_name[list.name].push_back(&list);
  }
  for (auto& [name, name_lists] : by_name) {
    if (std::optional<Column> numbers = packed_numbers_column(rows, name_lists)) {
      columns.insert_or_assign(std::string(name), std::move(*numbers));
      continue;
    }
    std::vector<Cells*> cells;
    for (EdgePropertyCells* list : name_lists) {
      list->unpack();
      cells.push_back(&list->cells);
    }
    std::vector<uint8_t> stored_null;
    columns.insert_or_assign(std::string(name), column_from_cells(rows, cells, stored_null));
    if (!stored_null.empty()) stored_nulls.insert_or_assign(std::string(name), std::move(stored_null));
  }
  if (!reads.all) {
    for (const std::string& name : reads.names) {
      if (!columns.contains(name)) columns.emplace(name, Column::nulls_of(rows));
    }
  }
  all_properties = reads.all;
}

ExecResult<Targets> look_up_targets(const Snapshot& snapshot, const std::optional<std::string>& label,
                                    const std::vector<NodeId>& ids, const PropertyReads& reads,
                                    const ImageNumbers* numbered) {
  std::vector<std::optional<NodeView>> found;
  if (label && !reads.all && (ids.size() >= kScanFrom || dense_in_label(snapshot, *label, ids.size()))) {
    // The id is the node's own, never a stored property.
    PropertyReads stored = reads;
    stored.names.erase("_id");
    if (stored.names.empty()) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<Targets> present, present_targets(snapshot, *label, ids, reads, numbered));
      if (present) return std::move(*present);
    }
    return scan_targets(snapshot, *label, ids, stored);
  }
  if (label) {
    if (ids.size() >= kBatchLookupFrom) {
      auto r = snapshot.batch_lookup_nodes(*label, ids);
      if (!r.ok()) return Err(ExecError(std::move(r).error()));
      found = std::move(r).value();
    } else {
      found.reserve(ids.size());
      for (const NodeId& id : ids) {
        auto r = graph_reads::lookup_node(snapshot, *label, id);
        if (!r.ok()) return Err(ExecError(std::move(r).error()));
        found.push_back(std::move(r).value());
      }
    }
  } else if (!reads.all && ids.size() >= kScanFrom) {
    return look_up_under_each_label(snapshot, ids, reads);
  } else {
    const std::vector<std::string> labels = graph_reads::all_labels(snapshot);
    found.reserve(ids.size());
    for (const NodeId& id : ids) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> node, walker::lookup_target_node(id, snapshot, labels));
      found.push_back(std::move(node));
    }
  }
  return from_views(found, label, reads);
}

}  // namespace zorbel::batch
