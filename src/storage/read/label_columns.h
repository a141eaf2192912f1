// A run of live nodes of one label laid out by column, for bulk export:
// ids, lsns and schema versions by row (ascending id), and per property name
// the cells of the rows that hold it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace zorbel {

// The cells of a property that holds only integers, only floats, only
// booleans or only strings in its run, packed by kind: the rows that have it (ascending) and
// their values, without a PropertyValue per cell; rows on which it holds a
// stored Null are listed apart.
struct PackedCells {
  enum class Kind : uint8_t { I64, F64, Str, Bool };
  Kind kind = Kind::I64;
  // The row of each value; empty when value k is on row k for every k (a
  // property every row has, up to the last value).
  std::vector<uint32_t> rows;
  std::vector<int64_t> ints;    // I64; Bool as 0 or 1
  std::vector<double> floats;   // F64
  std::vector<uint32_t> ends;   // Str: where each value ends in `text`
  std::string text;             // Str: the values one after another
  // The rows on which the property holds a stored Null, ascending; none of
  // them holds a value. A name may have no values and only such rows.
  std::vector<uint32_t> nulls;

  size_t size() const {
    switch (kind) {
      case Kind::I64:
      case Kind::Bool: return ints.size();
      case Kind::F64: return floats.size();
      case Kind::Str: return ends.size();
    }
    return 0;
  }
  // The row of value k.
  size_t row(size_t k) const { return rows.empty() ? k : rows[k]; }
  // The first value on row `row` or after it.
  size_t lower_bound(size_t row) const {
    if (rows.empty()) return std::min(row, size());
    return static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
  }
  std::string_view str(size_t k) const {
    const uint32_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(text).substr(begin, ends[k] - begin);
  }
  PropertyValue value(size_t k) const;
  // An estimate of the memory the cells hold.
  uint64_t weight() const;
};

// An estimate of the memory cells held whole take: each slot plus about its
// stored text.
uint64_t cells_weight(const std::vector<std::pair<size_t, PropertyValue>>& cells);

// The ids of a run, set whole and never changed in place, so that a run
// read from a cache shares them with the cache.
class RunIds {
 public:
  RunIds() = default;
  RunIds(std::vector<NodeId> ids)  // NOLINT implicit
      : ids_(ids.empty() ? nullptr : std::make_shared<const std::vector<NodeId>>(std::move(ids))) {}

  size_t size() const { return ids_ ? ids_->size() : 0; }
  bool empty() const { return size() == 0; }
  const NodeId& operator[](size_t i) const { return (*ids_)[i]; }
  const NodeId* begin() const { return ids_ ? ids_->data() : nullptr; }
  const NodeId* end() const { return ids_ ? ids_->data() + ids_->size() : nullptr; }
  // The vector itself, shared (null when empty).
  const std::shared_ptr<const std::vector<NodeId>>& shared() const { return ids_; }
  friend bool operator==(const RunIds& a, const RunIds& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  std::shared_ptr<const std::vector<NodeId>> ids_;
};

struct LabelColumns {
  // Empty when the scan left the ids out; `count` then gives the rows.
  RunIds ids;
  std::size_t count = 0;
  std::vector<uint64_t> lsns;             // empty when the scan left them out
  std::vector<uint64_t> schema_versions;
  // By name, ascending: (row, value) for each row that has the property, in
  // row order.
  std::map<std::string, std::vector<std::pair<size_t, PropertyValue>>> properties;
  // Properties held packed instead; a name is in one of the two maps at most.
  // Never changed once made, so that a run read from a cache shares them.
  std::map<std::string, std::shared_ptr<const PackedCells>> packed;

  // The rows of the run.
  std::size_t size() const { return ids.empty() ? count : ids.size(); }

  // An estimate of the memory the run holds.
  uint64_t weight() const;

  // Every property name of the run, ascending.
  std::vector<std::string> names() const;
  // The cells of a property as (row, value) in row order, whichever way they
  // are held.
  std::vector<std::pair<size_t, PropertyValue>> cells(const std::string& name) const;
};

}  // namespace zorbel
