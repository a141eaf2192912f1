// Tables: the rows of one operator's output held by column, for the batch
// executor. A table holds the same rows, in the same order, as the row
// executor's list of rows for the same operator; a binding is a slot of
// the table instead of a key of each row's map.
//
// A plain value slot is a Column: cells packed by kind where they share one
// (integers, floats, booleans, texts), any runtime value per cell otherwise.
// A node slot holds the node ids, their labels and, per property the plan
// reads, a Column of that property's cells; no node value is built unless a
// row of the table is asked for. A relationship slot holds its ends, its
// type and the properties the plan reads the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/spare_buffers.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/values/value.h"

namespace zorbel::batch {

// A buffer that copies share until one of them is changed: a column read
// from a cache hands out the cached buffer itself, never copied unless a
// kernel writes to it.
template <typename T>
class SharedBuffer {
 public:
  SharedBuffer() = default;
  SharedBuffer(T value)  // NOLINT implicit
      : p_(std::make_shared<T>(std::move(value))), mine_(true) {}
  // A buffer that someone else keeps too (never written through here).
  explicit SharedBuffer(std::shared_ptr<const T> shared) : p_(std::move(shared)) {}

  const T& get() const {
    static const T empty;
    return p_ ? *p_ : empty;
  }
  // The buffer itself, for a reader that keeps it alive beyond this one
  // (null when empty); a later own() here then copies it first.
  std::shared_ptr<const T> share() const { return p_; }
  // The buffer to write to: copied first unless this one made it and
  // alone holds it.
  T& own() {
    if (!p_ || !mine_ || p_.use_count() != 1) {
      p_ = std::make_shared<T>(get());
      mine_ = true;
    }
    // Made above by make_shared<T>, so not a const object.
    return const_cast<T&>(*p_);
  }

 private:
  std::shared_ptr<const T> p_;
  bool mine_ = false;
};

// The cells of one value over the rows of a table.
class Column {
 public:
  enum class Kind : uint8_t {
    Null = 0,   // every cell Null (only the size is kept)
    Int = 1,    // `ints`, Null where `nulls` says so
    Float = 2,  // `floats`
    Bool = 3,   // `ints` holding 0 or 1
    Str = 4,    // `ends` and `text`
    Value = 5,  // `values`: one runtime value per cell (Null included)
  };

  Column() = default;
  static Column nulls_of(std::size_t rows);
  // Packs the cells by kind when every non-null cell has one of the packed
  // kinds, else keeps them as values.
  static Column from_values(std::vector<RuntimeValue> values);
  static Column from_property_cells(std::size_t rows, const std::vector<std::pair<std::size_t, PropertyValue>>& cells);

  Kind kind() const { return kind_; }
  std::size_t size() const { return size_; }
  bool is_null(std::size_t r) const;
  // The cell as the row executor binds it.
  RuntimeValue value(std::size_t r) const;
  // The rows `rows` (each < size()), in that order; a row may repeat.
  Column gather(std::span<const uint32_t> rows) const;
  // Appends the cells of `other` (any kind; the column becomes Value kind
  // when the two kinds differ, unless one holds only Nulls).
  void append(const Column& other);

  // Typed access for kernels; the kind must match.
  int64_t int_at(std::size_t r) const { return ints_.get()[r]; }
  double float_at(std::size_t r) const { return floats_.get()[r]; }
  bool bool_at(std::size_t r) const { return ints_.get()[r] != 0; }
  std::string_view str_at(std::size_t r) const {
    const uint32_t* ends = ends_.get().data();
    const uint32_t begin = r == 0 ? 0 : ends[r - 1];
    return std::string_view(text_.get().data() + begin, ends[r] - begin);
  }
  // Where each text ends in the text bytes (Str kind): text r is
  // [r == 0 ? 0 : str_ends()[r - 1], str_ends()[r]).
  const uint32_t* str_ends() const { return ends_.get().data(); }
  // The text bytes that str_ends() points into (Str kind).
  std::string_view str_bytes() const { return text_.get(); }
  // Whether every text is known to be ASCII (as id texts are when made),
  // so that a reader need not check it; false says nothing.
  bool known_ascii() const { return kind_ == Kind::Str && ascii_; }
  const RuntimeValue& value_at(std::size_t r) const { return values_[r]; }
  // The packed cells in place, for loops (Int and Bool kinds; Float kind).
  const int64_t* int_data() const { return ints_.get().data(); }
  const double* float_data() const { return floats_.get().data(); }
  // The buffers behind the packed cells, shared (null when not held): a
  // reader may keep them past the column's life without copying them.
  std::shared_ptr<const std::vector<int64_t>> shared_int_data() const { return ints_.share(); }
  std::shared_ptr<const std::vector<double>> shared_float_data() const { return floats_.share(); }
  std::shared_ptr<const std::string> shared_text() const { return text_.share(); }

  // Builders for kernels: a packed column of `rows` cells, all non-null,
  // filled in place.
  static Column ints(std::vector<int64_t> v);
  static Column floats(std::vector<double> v);
  static Column bools(std::vector<int64_t> v);
  static Column strs(std::vector<uint32_t> ends, std::string text);
  // The same over buffers that a cache holds, shared and never copied.
  static Column shared_ints(std::shared_ptr<const std::vector<int64_t>> v);
  static Column shared_floats(std::shared_ptr<const std::vector<double>> v);
  // Booleans as 0 or 1.
  static Column shared_bools(std::shared_ptr<const std::vector<int64_t>> v);
  static Column shared_strs(std::shared_ptr<const std::vector<uint32_t>> ends, std::shared_ptr<const std::string> text);
  // shared_strs over texts that are all ASCII.
  static Column shared_ascii_strs(std::shared_ptr<const std::vector<uint32_t>> ends,
                                  std::shared_ptr<const std::string> text);
  // Marks cell r null (packed kinds).
  void set_null(std::size_t r);
  // The null mask: empty when no cell is null, else 1 on null cells.
  const std::vector<uint8_t>& nulls() const { return nulls_; }

 private:
  // Appends `n` Null cells to a column of a packed or Value kind.
  void append_nulls(std::size_t n);

  Kind kind_ = Kind::Null;
  bool ascii_ = false;
  std::size_t size_ = 0;
  std::vector<uint8_t> nulls_;
  SharedBuffer<std::vector<int64_t>> ints_;
  SharedBuffer<std::vector<double>> floats_;
  SharedBuffer<std::vector<uint32_t>> ends_;
  SharedBuffer<std::string> text_;
  std::vector<RuntimeValue> values_;
};

// Where each row's id stands in a list of distinct ids, ascending, that
// holds every id of the rows (and maybe others): an expansion tells it of
// the destinations it looked up, so that one from them finds their
// distinct ids without an index of its own.
struct IdPlaces {
  std::shared_ptr<const std::vector<NodeId>> ids;
  std::vector<uint32_t> place;  // per row, its id's index in `ids`
};

// The node ids of a slot's rows: a vector that a scan may share with the
// cache it read the ids from, copied only when changed.
class NodeIds {
 public:
  NodeIds() = default;
  NodeIds(std::vector<NodeId> ids) : ids_(std::move(ids)) {}  // NOLINT implicit
  explicit NodeIds(std::shared_ptr<const std::vector<NodeId>> shared) : ids_(std::move(shared)) {}

  const std::vector<NodeId>& values() const { return ids_.get(); }
  std::size_t size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const NodeId& operator[](std::size_t i) const { return values()[i]; }
  auto begin() const { return values().begin(); }
  auto end() const { return values().end(); }
  // The ids as a list others may keep (null when empty).
  std::shared_ptr<const std::vector<NodeId>> share() const { return ids_.share(); }
  // The places of the ids, when known.
  const IdPlaces* places() const { return places_.get(); }
  void set_places(std::shared_ptr<const IdPlaces> places) { places_ = std::move(places); }
  // Changes, which copy a shared vector first and forget the places.
  std::vector<NodeId>& own() {
    places_.reset();
    return ids_.own();
  }
  void push_back(const NodeId& id) { own().push_back(id); }
  void reserve(std::size_t n) { own().reserve(n); }
  void resize(std::size_t n) { own().resize(n); }
  friend bool operator==(const NodeIds& a, const NodeIds& b) { return a.values() == b.values(); }

 private:
  SharedBuffer<std::vector<NodeId>> ids_;
  std::shared_ptr<const IdPlaces> places_;
};

// A node binding over the rows: id and label per row (Null rows, from an
// optional match, have `present` 0), and the properties the plan reads.
struct NodeSlot {
  NodeIds ids;
  // One label for every row when `row_labels` is empty, else per row an
  // index into `labels`.
  std::vector<std::string> labels;
  std::vector<uint16_t> row_labels;
  std::vector<uint8_t> present;  // empty: every row holds a node
  // Property name -> its cells (Null where the node lacks it). Only the
  // names the plan reads; `all_properties` when every property was read.
  std::map<std::string, Column, std::less<>> properties;
  bool all_properties = false;
  // Per property that some node holds as a stored Null: 1 on those rows,
  // whose node binds the name to Null (any other null cell leaves it out).
  std::map<std::string, std::vector<uint8_t>, std::less<>> stored_nulls;

  std::size_t size() const { return ids.size(); }
  bool is_null(std::size_t r) const { return !present.empty() && present[r] == 0; }
  const std::string& label(std::size_t r) const { return row_labels.empty() ? labels[0] : labels[row_labels[r]]; }
};

// A relationship binding over the rows.
struct RelSlot {
  NodeIds src;
  NodeIds dst;
  std::vector<std::string> types;
  std::vector<uint16_t> row_types;  // empty: types[0] for every row
  std::vector<uint8_t> present;     // empty: every row holds one
  std::map<std::string, Column, std::less<>> properties;
  bool all_properties = false;
  // As NodeSlot's.
  std::map<std::string, std::vector<uint8_t>, std::less<>> stored_nulls;

  std::size_t size() const { return src.size(); }
  bool is_null(std::size_t r) const { return !present.empty() && present[r] == 0; }
  const std::string& type(std::size_t r) const { return row_types.empty() ? types[0] : types[row_types[r]]; }
};

using Slot = std::variant<Column, NodeSlot, RelSlot>;

// One operator's output: binding name -> slot, every slot `rows` long.
struct Table {
  std::size_t rows = 0;
  std::map<std::string, Slot, std::less<>> slots;

  // Row r as the row executor holds it: every slot's cell (nodes and
  // relationships as values with the properties the table holds). With
  // `only`, just those names.
  Row row(std::size_t r, const VariableSet* only = nullptr) const;
  // Every row, in order.
  std::vector<Row> to_rows() const;
  // The rows `rows`, in that order, of every slot; large node ids are
  // gathered into buffers from `spares` when given. With `only`, just
  // those names' slots.
  Table gather(std::span<const uint32_t> rows, SpareBuffers* spares = nullptr,
               const VariableSet* only = nullptr) const;
};

// The rows of `more` after those of `into`. A name bound on one side only
// is Null on the other side's rows; a slot holding nodes (relationships)
// on both sides stays one, other slots that differ become values.
void append_table(Table& into, const Table& more);

// The value of one slot's cell as the row executor binds it.
RuntimeValue slot_value(const Slot& slot, std::size_t r);

// The rows `rows` of one slot, in that order (node ids as Table::gather
// gathers them).
Slot gather_slot(const Slot& slot, std::span<const uint32_t> rows, SpareBuffers* spares = nullptr);

}  // namespace zorbel::batch
