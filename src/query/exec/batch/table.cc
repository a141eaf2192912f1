/*
 * Holds the rows of a query's bindings by column, and picks, appends and reads them back. A Column
 * keeps its cells in typed buffers with optional null marks, or as runtime values where kinds mix;
 * node and relationship slots keep parallel per-row vectors and a column per property.
 * Table::gather and append_table go slot by slot down to Column::gather and Column::append, while
 * Table::row and slot_value turn cells back into runtime values. An empty per-row vector is short
 * for one default on every row, so the code checks for empty before it indexes or extends one.
 */
#include "query/exec/batch/table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/parallel_chunks.h"
#include "query/exec/batch/fresh_vector.h"

namespace zorbel::batch {
namespace {

using VKind = RuntimeValue::Kind;

// Whether `rows` are 0, 1, ..., n - 1.
bool every_row_in_order(std::span<const uint32_t> rows, std::size_t n) {
  // The scan stops at the first row out of place, so a selection that differs early costs little
  // before the real gather.
  if (rows.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

// The packed kind a runtime value's cell fits, or Value.
Column::Kind packed_kind(const RuntimeValue& v) {
  // A null would fall to Value here and spoil a packed column, so from_values skips nulls before
  // it asks.
  switch (v.kind()) {
    case VKind::Integer: return Column::Kind::Int;
    case VKind::Float: return Column::Kind::Float;
    case VKind::Bool: return Column::Kind::Bool;
    case VKind::String: return Column::Kind::Str;
    default: return Column::Kind::Value;
  }
}

}  // namespace

// Only the size is set: is_null answers from the kind for such a column, which stores neither
// cells nor marks.
Column Column::nulls_of(std::size_t rows) {
  Column c;
  c.size_ = rows;
  return c;
}

Column Column::ints(std::vector<int64_t> v) {
  Column c;
  c.kind_ = Kind::Int;
  c.size_ = v.size();
  c.ints_ = std::move(v);
  return c;
}

Column Column::floats(std::vector<double> v) {
  Column c;
  c.kind_ = Kind::Float;
  c.size_ = v.size();
  c.floats_ = std::move(v);
  return c;
}

// Bools share the integer buffer, and only the kind tells the two apart.
Column Column::bools(std::vector<int64_t> v) {
  Column c = ints(std::move(v));
  c.kind_ = Kind::Bool;
  return c;
}

// ends[r] is where row r's text stops, and it starts where row r - 1 stops, or at 0. The texts
// `ab`, empty and `cde` are held as ends 2, 2, 5 over `abcde`.
Column Column::strs(std::vector<uint32_t> ends, std::string text) {
  Column c;
  c.kind_ = Kind::Str;
  c.size_ = ends.size();
  c.ends_ = std::move(ends);
  c.text_ = std::move(text);
  return c;
}

Column Column::shared_ints(std::shared_ptr<const std::vector<int64_t>> v) {
  Column c;
  c.kind_ = Kind::Int;
  // The size is read before the move on the next line leaves `v` empty.
  c.size_ = v->size();
  c.ints_ = SharedBuffer<std::vector<int64_t>>(std::move(v));
  return c;
}

Column Column::shared_bools(std::shared_ptr<const std::vector<int64_t>> v) {
  Column c = shared_ints(std::move(v));
  c.kind_ = Kind::Bool;
  return c;
}

Column Column::shared_floats(std::shared_ptr<const std::vector<double>> v) {
  Column c;
  c.kind_ = Kind::Float;
  c.size_ = v->size();
  c.floats_ = SharedBuffer<std::vector<double>>(std::move(v));
  return c;
}

Column Column::shared_strs(std::shared_ptr<const std::vector<uint32_t>> ends, std::shared_ptr<const std::string> text) {
  Column c;
  c.kind_ = Kind::Str;
  c.size_ = ends->size();
  c.ends_ = SharedBuffer<std::vector<uint32_t>>(std::move(ends));
  c.text_ = SharedBuffer<std::string>(std::move(text));
  return c;
}

// The flag is taken on the caller's word, as the bytes are not looked at here. gather carries it
// over, and append keeps it only when both sides have it.
Column Column::shared_ascii_strs(std::shared_ptr<const std::vector<uint32_t>> ends,
                                std::shared_ptr<const std::string> text) {
  Column c = shared_strs(std::move(ends), std::move(text));
  c.ascii_ = true;
  return c;
}

// Looks for one kind that fits the non-null cells, then fills that kind's buffer in a second pass.
// The values 1, null, 2 become an Int column with cells 1, 0, 2 and marks 0, 1, 0; the values 1
// and 2.5 become a Value column, since integers are not widened to floats.
Column Column::from_values(std::vector<RuntimeValue> values) {
  Column c;
  c.size_ = values.size();
  // One packed kind for every non-null cell, or none.
  Kind kind = Kind::Null;
  for (const RuntimeValue& v : values) {
    if (v.is_null()) continue;
    const Kind k = packed_kind(v);
    if (kind == Kind::Null) {
      kind = k;
    } else if (k != kind) {
      kind = Kind::Value;
    }
    // Nothing can lead back from Value to a packed kind, so the remaining cells need no look.
    if (kind == Kind::Value) break;
  }
  c.kind_ = kind;
  if (kind == Kind::Null) return c;
  // The values move in as they are, nulls included; no marks are made, because is_null asks the
  // value itself in this kind.
  if (kind == Kind::Value) {
    c.values_ = std::move(values);
    return c;
  }
  const std::size_t n = values.size();
  bool any_null = false;
  for (const RuntimeValue& v : values) any_null = any_null || v.is_null();
  // Marks exist only when some cell is null, which lets readers skip the test on a whole column.
  // The write to nulls_[r] below relies on this sizing.
  if (any_null) c.nulls_.assign(n, 0);
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<uint32_t> ends;
  std::string text;
  switch (kind) {
    case Kind::Int:
    // Fixed-width cells start as 0, so a null leaves its filler in place and later cells stay at
    // their row's index.
    case Kind::Bool: ints.assign(n, 0); break;
    case Kind::Float: floats.assign(n, 0.0); break;
    case Kind::Str: ends.reserve(n); break;
    default: break;
  }
  for (std::size_t r = 0; r < n; ++r) {
    const RuntimeValue& v = values[r];
    if (v.is_null()) {
      c.nulls_[r] = 1;
      // A null text still needs an end, equal to the one before it, or the next rows would shift:
      // `ab`, null, `c` gives 2, 2, 3.
      if (kind == Kind::Str) ends.push_back(static_cast<uint32_t>(text.size()));
      continue;
    }
    switch (kind) {
      case Kind::Int: ints[r] = v.as_integer(); break;
      case Kind::Bool: ints[r] = v.as_bool() ? 1 : 0; break;
      case Kind::Float: floats[r] = v.as_float(); break;
      case Kind::Str:
        text += v.as_string();
        ends.push_back(static_cast<uint32_t>(text.size()));
        break;
      default: break;
    }
  }
  switch (kind) {
    case Kind::Int:
    case Kind::Bool: c.ints_ = std::move(ints); break;
    case Kind::Float: c.floats_ = std::move(floats); break;
    case Kind::Str:
      c.ends_ = std::move(ends);
      c.text_ = std::move(text);
      break;
    default: break;
  }
  return c;
}

Column Column::from_property_cells(std::size_t rows,
                                   const std::vector<std::pair<std::size_t, PropertyValue>>& cells) {
  // Rows that `cells` does not name stay null, and a row named twice keeps its later value. Each
  // row index must be below `rows`.
  std::vector<RuntimeValue> values(rows);
  for (const auto& [row, value] : cells) values[row] = runtime_value_from_property(value);
  return from_values(std::move(values));
}

bool Column::is_null(std::size_t r) const {
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Value: return values_[r].is_null();
    // The marks count for packed kinds only; the two kinds above answer without them, which is why
    // append_nulls may drop them there.
    default: return !nulls_.empty() && nulls_[r] != 0;
  }
}

RuntimeValue Column::value(std::size_t r) const {
  // Comes before the cell is read, since a packed null holds only a filler such as 0 or an empty
  // text.
  if (is_null(r)) return RuntimeValue::null();
  switch (kind_) {
    case Kind::Null: return RuntimeValue::null();
    case Kind::Int: return RuntimeValue::integer(int_at(r));
    case Kind::Float: return RuntimeValue::floating(float_at(r));
    case Kind::Bool: return RuntimeValue::boolean(bool_at(r));
    // The bytes are copied out of the column's text, so the value does not depend on the column's
    // lifetime.
    case Kind::Str: return RuntimeValue::string(std::string(str_at(r)));
    case Kind::Value: return values_[r];
  }
  return RuntimeValue::null();
}

void Column::set_null(std::size_t r) {
  if (kind_ == Kind::Null) return;
  if (kind_ == Kind::Value) {
    values_[r] = RuntimeValue::null();
    return;
  }
  // The first null of a packed column creates the marks for all rows. The cell beneath keeps its
  // old content, so readers have to ask is_null before they use it.
  if (nulls_.empty()) nulls_.assign(size_, 0);
  nulls_[r] = 1;
}

// Row indices may repeat and come in any order, but each must be below size_: rows 2, 0, 2 of the
// cells 5, 6, 7 give 7, 5, 7.
Column Column::gather(std::span<const uint32_t> rows) const {
  // Every row once, in order: the same cells, their buffers shared.
  if (every_row_in_order(rows, size_)) return *this;
  Column c;
  c.kind_ = kind_;
  c.ascii_ = ascii_;
  c.size_ = rows.size();
  // Packed cells are written in place, row by row.
  const auto into = [&](auto& out, const auto& from) {
    out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = from[rows[i]];
  };
  if (!nulls_.empty()) into(c.nulls_, nulls_);
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Int:
    case Kind::Bool: {
      const int64_t* from = int_data();
      c.ints_ = picked_vector(from, rows);
      break;
    }
    case Kind::Float: {
      const double* from = float_data();
      c.floats_ = picked_vector(from, rows);
      break;
    }
    case Kind::Str: {
      // The texts' bytes are counted first, to be copied once.
      const uint32_t* from_ends = ends_.get().data();
      const char* from_text = text_.get().data();
      const auto begin_of = [&](uint32_t r) { return r == 0 ? 0 : from_ends[r - 1]; };
      std::size_t bytes = 0;
      for (uint32_t r : rows) bytes += from_ends[r] - begin_of(r);
      std::vector<uint32_t> ends = fresh_vector<uint32_t>(rows.size());
      std::string text = fresh_text(bytes);
      char* into = text.data();
      uint32_t base = 0;
      // Consecutive rows hold consecutive bytes: each run is one copy.
      for (std::size_t i = 0; i < rows.size();) {
        // Extends the run while the indices rise by one: rows 4, 5, 6, 9 make two runs, 4 to 6 and
        // then 9 alone.
        std::size_t j = i + 1;
        while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
        const uint32_t from = begin_of(rows[i]);
        const uint32_t length = from_ends[rows[j - 1]] - from;
        std::memcpy(into + base, from_text + from, length);
        // Each end keeps its distance from the start of the run. With a run read from byte 10 and
        // written at base 4, the ends 13 and 15 become 7 and 9. The loop also moves i to the next
        // run.
        for (; i < j; ++i) ends[i] = base + (from_ends[rows[i]] - from);
        base += length;
      }
      c.ends_ = std::move(ends);
      c.text_ = std::move(text);
      break;
    }
    case Kind::Value:
      c.values_.reserve(rows.size());
      for (uint32_t r : rows) c.values_.push_back(values_[r]);
      break;
  }
  return c;
}

void Column::append_nulls(std::size_t n) {
  // The first resize writes out 0 for the existing rows if there were no marks yet, and the second
  // adds 1 for the new ones. Three rows without nulls and two appended give 0, 0, 0, 1, 1.
  nulls_.resize(size_, 0);
  nulls_.resize(size_ + n, 1);
  switch (kind_) {
    case Kind::Int:
    // A gather of every row shares its buffers between columns, so changes go through own() and
    // not straight into the buffer.
    case Kind::Bool: ints_.own().resize(size_ + n, 0); break;
    case Kind::Float: floats_.own().resize(size_ + n, 0); break;
    case Kind::Str: {
      std::vector<uint32_t>& ends = ends_.own();
      // The new texts are empty: they repeat the last end, or 0 when there is no text yet.
      ends.resize(size_ + n, ends.empty() ? 0 : ends.back());
      break;
    }
    case Kind::Value:
      // These values carry their own nulls, so the marks written above are dropped again.
      nulls_.clear();
      values_.resize(size_ + n);
      break;
    case Kind::Null: nulls_.clear(); break;
  }
  // Raised last, because the resizes above count from the old size.
  size_ += n;
}

void Column::append(const Column& other) {
  // An empty column adds nothing, not even its kind; an empty receiver, in the next test, takes
  // the other's kind and cells whole.
  if (other.size_ == 0) return;
  if (size_ == 0) {
    *this = other;
    return;
  }
  // Nulls on one side take the other side's kind.
  if (other.kind_ == Kind::Null) {
    append_nulls(other.size_);
    return;
  }
  if (kind_ == Kind::Null) {
    Column out;
    // Starts an empty column of the other's kind, gives it size_ nulls and then appends `other`.
    // The kinds now agree, so the inner call does not come back to this branch. The ascii flag is
    // set beforehand, because append only ever narrows it.
    out.kind_ = other.kind_;
    out.ascii_ = other.ascii_;
    out.append_nulls(size_);
    out.append(other);
    *this = std::move(out);
    return;
  }
  // Cells of two kinds, or of Value, are rebuilt through from_values, which picks the kind afresh.
  // An Int and a Float column end as Value, while a mixed column that a gather cut down to
  // integers becomes Int again when integers are appended.
  if (kind_ != other.kind_ || kind_ == Kind::Value) {
    std::vector<RuntimeValue> values;
    values.reserve(size_ + other.size_);
    for (std::size_t r = 0; r < size_; ++r) values.push_back(value(r));
    for (std::size_t r = 0; r < other.size_; ++r) values.push_back(other.value(r));
    *this = from_values(std::move(values));
    return;
  }
  if (!nulls_.empty() || !other.nulls_.empty()) {
    // Missing marks on this side are written out as 0 first, so that the other side's marks land
    // on their own rows.
    nulls_.resize(size_, 0);
    if (other.nulls_.empty()) {
      nulls_.resize(size_ + other.size_, 0);
    } else {
      nulls_.insert(nulls_.end(), other.nulls_.begin(), other.nulls_.end());
    }
  }
  switch (kind_) {
    case Kind::Int:
    case Kind::Bool: {
      std::vector<int64_t>& ints = ints_.own();
      ints.insert(ints.end(), other.ints_.get().begin(), other.ints_.get().end());
      break;
    }
    case Kind::Float: {
      std::vector<double>& floats = floats_.own();
      floats.insert(floats.end(), other.floats_.get().begin(), other.floats_.get().end());
      break;
    }
    case Kind::Str: {
      std::string& text = text_.own();
      std::vector<uint32_t>& ends = ends_.own();
      // Taken before the text grows: the appended ends count from the other text's start and have
      // to be shifted. Onto `ab`, the ends 1 and 3 are added as 3 and 5.
      const uint32_t base = static_cast<uint32_t>(text.size());
      ascii_ = ascii_ && other.ascii_;
      text += other.text_.get();
      for (uint32_t e : other.ends_.get()) ends.push_back(base + e);
      break;
    }
    default: break;
  }
  size_ += other.size_;
}

namespace {

using StoredNulls = std::map<std::string, std::vector<uint8_t>, std::less<>>;

ValueMap properties_at(const std::map<std::string, Column, std::less<>>& properties, const StoredNulls& stored_nulls,
                       std::size_t r) {
  ValueMap out;
  for (const auto& [name, column] : properties) {
    // A null cell can mean two things: the property is absent, or it is there with a null value.
    // Only a mark in stored_nulls puts it in the map as a null; otherwise the name is left out.
    if (!column.is_null(r)) {
      out.emplace_hint(out.end(), name, column.value(r));
    } else if (!stored_nulls.empty()) {
      auto it = stored_nulls.find(name);
      if (it != stored_nulls.end() && it->second[r] != 0) out.emplace_hint(out.end(), name, RuntimeValue::null());
    }
  }
  return out;
}

// Large gathers run in chunks on a few threads, each writing its own part.
template <typename T>
void gather_into(T* out, const std::vector<T>& v, std::span<const uint32_t> rows) {
  // Chunks of 262144 rows. `out` must already have room for every row, since the chunks write by
  // index and do not grow it.
  constexpr std::size_t kRowsPerChunk = std::size_t{1} << 18;
  for_each_chunk(rows.size(), kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = v[rows[i]];
  });
}

// A gather copies straight into fresh room, one pass with no fill before it,
// unless its room is large enough to be touched on threads anyway: then the
// room is filled so that threads can write their parts into it.
template <typename T>
std::vector<T> gather_vector(const std::vector<T>& v, std::span<const uint32_t> rows) {
  // An empty vector stands for its default on every row and stays empty whatever rows are picked;
  // indexing it would read past its end.
  if (v.empty()) return {};
  // The limit is in bytes, so wide elements such as ids reach the threaded path with fewer rows
  // than one-byte marks do.
  if (rows.size() * sizeof(T) < kFreshTouchFrom) return picked_vector(v.data(), rows);
  std::vector<T> out = fresh_vector<T>(rows.size());
  gather_into(out.data(), v, rows);
  return out;
}

NodeIds gather_ids(const NodeIds& ids, std::span<const uint32_t> rows, SpareBuffers* spares) {
  if (spares == nullptr || ids.empty()) return gather_vector(ids.values(), rows);
  std::shared_ptr<std::vector<NodeId>> out = spares->take<std::vector<NodeId>>(rows.size());
  gather_into(out->data(), ids.values(), rows);
  // The buffer is filled completely before it is handed over as const, as it may be shared from
  // then on.
  return NodeIds(std::shared_ptr<const std::vector<NodeId>>(std::move(out)));
}

std::map<std::string, Column, std::less<>> gather_properties(
    const std::map<std::string, Column, std::less<>>& properties, std::span<const uint32_t> rows) {
  std::map<std::string, Column, std::less<>> out;
  for (const auto& [name, column] : properties) out.emplace(name, column.gather(rows));
  return out;
}

StoredNulls gather_stored_nulls(const StoredNulls& nulls, std::span<const uint32_t> rows) {
  StoredNulls out;
  for (const auto& [name, marks] : nulls) out.emplace(name, gather_vector(marks, rows));
  return out;
}

}  // namespace

RuntimeValue slot_value(const Slot& slot, std::size_t r) {
  if (const Column* c = std::get_if<Column>(&slot)) return c->value(r);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    // null_slot leaves default ids on its rows, so the null test has to come before an id or label
    // is read.
    if (n->is_null(r)) return RuntimeValue::null();
    NodeValue v;
    v.id = n->ids[r];
    v.label = n->label(r);
    v.properties = properties_at(n->properties, n->stored_nulls, r);
    return RuntimeValue::node(std::move(v));
  }
  // The one kind of slot left after the two tests; std::get would throw if another were added to
  // the variant without a branch here.
  const RelSlot& e = std::get<RelSlot>(slot);
  if (e.is_null(r)) return RuntimeValue::null();
  RelValue v;
  v.edge_type = e.type(r);
  v.src = e.src[r];
  v.dst = e.dst[r];
  v.properties = properties_at(e.properties, e.stored_nulls, r);
  return RuntimeValue::rel(std::move(v));
}

Row Table::row(std::size_t r, const VariableSet* only) const {
  Row out;
  for (const auto& [name, slot] : slots) {
    // Bindings that are not asked for are skipped before slot_value, which would otherwise build a
    // whole node with its properties.
    if (only != nullptr && !only->contains(name)) continue;
    out.emplace_hint(out.end(), name, slot_value(slot, r));
  }
  return out;
}

std::vector<Row> Table::to_rows() const {
  std::vector<Row> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) out.push_back(row(r));
  return out;
}

Slot gather_slot(const Slot& slot, std::span<const uint32_t> picked, SpareBuffers* spares) {
  if (const Column* c = std::get_if<Column>(&slot)) return c->gather(picked);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    // An empty selection over empty ids would also count as every row in order; the first test
    // sends that case through the general path.
    if (!n->ids.empty() && every_row_in_order(picked, n->ids.size())) return *n;
    NodeSlot g;
    g.ids = gather_ids(n->ids, picked, spares);
    // The places are picked by the same rows as the ids, while the id list they refer to is
    // shared. Places whose length differs from the ids' are not carried over, since they could not
    // be matched row by row.
    if (const IdPlaces* places = n->ids.places(); places != nullptr && places->place.size() == n->ids.size()) {
      g.ids.set_places(std::make_shared<const IdPlaces>(IdPlaces{places->ids, gather_vector(places->place, picked)}));
    }
    // The name list is kept whole, even if some names no longer occur, because row_labels holds
    // indices into it.
    g.labels = n->labels;
    g.row_labels = gather_vector(n->row_labels, picked);
    g.present = gather_vector(n->present, picked);
    g.properties = gather_properties(n->properties, picked);
    // Picking rows takes no property column away, so the flag carries over as it is; only
    // append_slot has to combine two of them.
    g.all_properties = n->all_properties;
    g.stored_nulls = gather_stored_nulls(n->stored_nulls, picked);
    return g;
  }
  const RelSlot& e = std::get<RelSlot>(slot);
  if (!e.src.empty() && every_row_in_order(picked, e.src.size())) return e;
  RelSlot g;
  g.src = gather_ids(e.src, picked, spares);
  g.dst = gather_ids(e.dst, picked, spares);
  g.types = e.types;
  g.row_types = gather_vector(e.row_types, picked);
  g.present = gather_vector(e.present, picked);
  g.properties = gather_properties(e.properties, picked);
  g.all_properties = e.all_properties;
  g.stored_nulls = gather_stored_nulls(e.stored_nulls, picked);
  return g;
}

namespace {

// `mark` for `rows` rows (or `fill` on each when empty).
std::vector<uint8_t> marks_or(const std::vector<uint8_t>& mark, std::size_t rows, uint8_t fill) {
  return mark.empty() ? std::vector<uint8_t>(rows, fill) : mark;
}

// Appends per-row marks of which an empty vector means `fill` on every row.
void append_marks(std::vector<uint8_t>& into, std::size_t into_rows, const std::vector<uint8_t>& more,
                  std::size_t more_rows, uint8_t fill) {
  // Two empty vectors mean the same default on both sides, so the short form is kept.
  if (into.empty() && more.empty()) return;
  // Otherwise both sides are written out: two rows without marks and a fill of 1, followed by the
  // marks 0, 1, give 1, 1, 0, 1.
  into = marks_or(into, into_rows, fill);
  const std::vector<uint8_t> tail = marks_or(more, more_rows, fill);
  into.insert(into.end(), tail.begin(), tail.end());
}

// Per-row names (labels, types) as an index into `names` per row.
void append_names(std::vector<std::string>& names, std::vector<uint16_t>& of_row, std::size_t rows,
                  const std::vector<std::string>& more_names, const std::vector<uint16_t>& more_of_row,
                  std::size_t more_rows) {
  // Without per-row indices every row has name 0, so with equal lists there is nothing to add.
  if (of_row.empty() && more_of_row.empty() && names == more_names) return;
  if (of_row.empty()) of_row.assign(rows, 0);
  std::vector<uint16_t> index(more_names.size());
  for (std::size_t i = 0; i < more_names.size(); ++i) {
    auto at = std::find(names.begin(), names.end(), more_names[i]);
    // Translates the other side's numbers into this side's. Names A, B joined by B, C give the
    // index 1, 2 and the list A, B, C, so the other rows 0, 1, 1 are stored as 1, 2, 2. The
    // position is taken before push_back, which invalidates `at`.
    index[i] = static_cast<uint16_t>(at - names.begin());
    if (at == names.end()) names.push_back(more_names[i]);
  }
  for (std::size_t r = 0; r < more_rows; ++r) of_row.push_back(index[more_of_row.empty() ? 0 : more_of_row[r]]);
}

void append_properties(std::map<std::string, Column, std::less<>>& into, std::size_t rows,
                       const std::map<std::string, Column, std::less<>>& more, std::size_t more_rows) {
  for (auto& [name, column] : into) {
    // A name that the other side lacks is filled with nulls, so that every column ends at rows +
    // more_rows cells.
    auto it = more.find(name);
    column.append(it == more.end() ? Column::nulls_of(more_rows) : it->second);
  }
  for (const auto& [name, column] : more) {
    // The first loop has extended these already, and a second append would double the new rows.
    if (into.contains(name)) continue;
    Column c = Column::nulls_of(rows);
    c.append(column);
    into.emplace(name, std::move(c));
  }
}

void append_stored_nulls(StoredNulls& into, std::size_t rows, const StoredNulls& more, std::size_t more_rows) {
  for (auto& [name, marks] : into) {
    auto it = more.find(name);
    // The added rows start at 0, which means not stored as null: a property that one side lacks
    // reads as absent there, not as a null value.
    marks.resize(rows + more_rows, 0);
    if (it != more.end()) std::copy(it->second.begin(), it->second.end(), marks.begin() + rows);
  }
  for (const auto& [name, marks] : more) {
    if (into.contains(name)) continue;
    std::vector<uint8_t> m(rows, 0);
    m.insert(m.end(), marks.begin(), marks.end());
    into.emplace(name, std::move(m));
  }
}

void append_ids(NodeIds& into, const NodeIds& more) {
  std::vector<NodeId>& ids = into.own();
  ids.insert(ids.end(), more.begin(), more.end());
}

// A slot of `rows` rows, every one Null, shaped like `like`.
Slot null_slot(const Slot& like, std::size_t rows) {
  if (std::holds_alternative<Column>(like)) return Column::nulls_of(rows);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&like)) {
    NodeSlot out;
    // The ids are fillers that keep the vectors in step, and the 0 in present is what makes the
    // rows null. Property columns can be left out, as append_properties adds them with nulls.
    out.ids.resize(rows);
    out.labels = n->labels;
    out.present.assign(rows, 0);
    // Taken from `like` so that the && in append_slot leaves the flag of the side with real rows
    // unchanged.
    out.all_properties = n->all_properties;
    return out;
  }
  RelSlot out;
  out.src.resize(rows);
  out.dst.resize(rows);
  out.types = std::get<RelSlot>(like).types;
  out.present.assign(rows, 0);
  out.all_properties = std::get<RelSlot>(like).all_properties;
  return out;
}

Column slot_values(const Slot& slot, std::size_t rows) {
  if (const Column* c = std::get_if<Column>(&slot)) return *c;
  std::vector<RuntimeValue> values;
  values.reserve(rows);
  // Nodes and relationships become whole runtime values here, one per row, which is much dearer
  // than extending the slots in place.
  for (std::size_t r = 0; r < rows; ++r) values.push_back(slot_value(slot, r));
  return Column::from_values(std::move(values));
}

void append_slot(Slot& into, std::size_t rows, const Slot& more, std::size_t more_rows) {
  // The same name can be a node in one table and a plain value in the other. Both sides then
  // become one Column, completed before `into` is overwritten because it is built from it.
  if (into.index() != more.index()) {
    Column values = slot_values(into, rows);
    values.append(slot_values(more, more_rows));
    into = std::move(values);
    return;
  }
  if (Column* c = std::get_if<Column>(&into)) {
    c->append(std::get<Column>(more));
    return;
  }
  if (NodeSlot* n = std::get_if<NodeSlot>(&into)) {
    const NodeSlot& m = std::get<NodeSlot>(more);
    append_ids(n->ids, m.ids);
    append_names(n->labels, n->row_labels, rows, m.labels, m.row_labels, more_rows);
    append_marks(n->present, rows, m.present, more_rows, 1);
    append_properties(n->properties, rows, m.properties, more_rows);
    append_stored_nulls(n->stored_nulls, rows, m.stored_nulls, more_rows);
    // Holds for the joined rows only if it held on both sides.
    n->all_properties = n->all_properties && m.all_properties;
    return;
  }
  RelSlot& e = std::get<RelSlot>(into);
  const RelSlot& m = std::get<RelSlot>(more);
  append_ids(e.src, m.src);
  append_ids(e.dst, m.dst);
  append_names(e.types, e.row_types, rows, m.types, m.row_types, more_rows);
  append_marks(e.present, rows, m.present, more_rows, 1);
  append_properties(e.properties, rows, m.properties, more_rows);
  append_stored_nulls(e.stored_nulls, rows, m.stored_nulls, more_rows);
  e.all_properties = e.all_properties && m.all_properties;
}

}  // namespace

// A binding that only one table has is null on the other's rows. With 2 rows binding `a` and 3
// more binding `a` and `b`, the result has 5 rows, and `b` is null on the first 2.
void append_table(Table& into, const Table& more) {
  for (auto& [name, slot] : into.slots) {
    auto it = more.slots.find(name);
    if (it == more.slots.end()) {
      append_slot(slot, into.rows, null_slot(slot, more.rows), more.rows);
    } else {
      append_slot(slot, into.rows, it->second, more.rows);
    }
  }
  for (const auto& [name, slot] : more.slots) {
    if (into.slots.contains(name)) continue;
    // The nulls come first and the real rows are appended to them, so the rows line up with the
    // slots extended above.
    Slot s = null_slot(slot, into.rows);
    append_slot(s, into.rows, slot, more.rows);
    into.slots.emplace(name, std::move(s));
  }
  // Changed only after both loops, which use it as the number of rows before the append.
  into.rows += more.rows;
}

Table Table::gather(std::span<const uint32_t> picked, SpareBuffers* spares, const VariableSet* only) const {
  // The shortcut needs `only` to be null, since a copy of the whole table would bring along
  // bindings that were not asked for.
  if (only == nullptr && every_row_in_order(picked, rows)) return *this;
  Table out;
  // The count does not depend on the slots, so a table left with no binding still has its rows.
  out.rows = picked.size();
  for (const auto& [name, slot] : slots) {
    if (only == nullptr || only->contains(name)) out.slots.emplace(name, gather_slot(slot, picked, spares));
  }
  return out;
}

}  // namespace zorbel::batch
