/*
 * Gathers property values read edge by edge into one list per property, with an estimate of the
 * bytes each edge's values take. The caller starts each edge with next_edge, puts its values, and
 * moves the lists out with finish. When packing is on, a list begins as an unbroken run of numbers
 * of one kind and turns into edge and value cells at the first value that does not fit.
 */
#include <algorithm>

#include "core/property_bytes.h"
#include "storage/read/source_edges.h"

namespace zorbel {

// A run starting at edge 3 with 1.5 and 2.5 becomes the cells (3, 1.5) and (4, 2.5). Only one of
// the two number lists is ever filled by put_packed, so the order of the loops does not matter.
void EdgePropertyCells::unpack() {
  if (packed() == 0) return;
  cells.reserve(cells.size() + packed());
  for (std::size_t i = 0; i < floats.size(); ++i) cells.emplace_back(first + i, PropertyValue::f64(floats[i]));
  for (std::size_t i = 0; i < ints.size(); ++i) cells.emplace_back(first + i, PropertyValue::i64(ints[i]));
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<double>().swap(floats);
  std::vector<int64_t>().swap(ints);
  first = 0;
}

EdgePropertySink::EdgePropertySink(const EdgePropertyReads& reads) : all_(reads.all), pack_(reads.pack_numbers) {
  if (all_) return;
  properties_.reserve(reads.names.size());
  for (const std::string& name : reads.names) properties_.push_back(EdgePropertyCells{name, {}});
}

// Tries the list found last before searching. The pointer holds only until `properties_` grows.
EdgePropertyCells* EdgePropertySink::cells_of(std::string_view name) {
  if (last_ < properties_.size() && properties_[last_].name == name) return &properties_[last_];
  for (std::size_t i = 0; i < properties_.size(); ++i) {
    if (properties_[i].name == name) {
      last_ = i;
      return &properties_[i];
    }
  }
  return nullptr;
}

void EdgePropertySink::reserve(std::size_t edges) {
  bytes_.reserve(edges);
  reserved_ = edges;
  // Packed lists ask for room when their first number comes.
  if (pack_) return;
  for (EdgePropertyCells& list : properties_) list.cells.reserve(edges);
}

// Returns false with the list unchanged when the value does not fit. A run from edge 3 with three
// numbers takes only edge 6 next. Once a list has cells it is not packed again.
bool EdgePropertySink::put_packed(EdgePropertyCells& list, std::size_t edge, const PropertyValue& value) {
  const PropertyValue::Kind kind = value.kind();
  if (!list.cells.empty() || (kind != PropertyValue::Kind::F64 && kind != PropertyValue::Kind::I64)) return false;
  const bool floats = kind == PropertyValue::Kind::F64;
  if (list.packed() == 0) {
    list.first = edge;
    if (floats) {
      // Room for the edges still expected: with 100 reserved and a first value at edge 40, that is
      // 60.
      list.floats.reserve(std::max<std::size_t>(reserved_ > edge ? reserved_ - edge : 0, 1));
    } else {
      list.ints.reserve(std::max<std::size_t>(reserved_ > edge ? reserved_ - edge : 0, 1));
    }
  } else if (list.first + list.packed() != edge || (floats ? list.floats.empty() : list.ints.empty())) {
    // A gap, a second value on the edge, or the other kind.
    return false;
  }
  if (floats) {
    list.floats.push_back(value.as_f64());
  } else {
    list.ints.push_back(value.as_i64());
  }
  return true;
}

bool EdgePropertySink::reads(std::string_view name) const {
  return all_ || std::any_of(properties_.begin(), properties_.end(),
                             [&](const EdgePropertyCells& p) { return p.name == name; });
}

void EdgePropertySink::next_edge() { bytes_.push_back(0); }

void EdgePropertySink::put(std::string_view name, PropertyValue value) {
  EdgePropertyCells* list = cells_of(name);
  if (list == nullptr) {
    if (!all_) return;
    properties_.push_back(EdgePropertyCells{std::string(name), {}});
    last_ = properties_.size() - 1;
    list = &properties_.back();
  }
  // The current edge is the last one started, so next_edge must have run before the first put.
  const std::size_t edge = bytes_.size() - 1;
  uint64_t& bytes = bytes_.back();
  if (pack_) {
    if (put_packed(*list, edge, value)) {
      bytes += property_entry_bytes(list->name, value);
      return;
    }
    if (list->packed() != 0) {
      // From here on the list holds cells; a value put on this edge before
      // is replaced below.
      list->unpack();
      list->cells.reserve(std::max(list->cells.size() + 1, reserved_));
    }
  }
  if (!list->cells.empty() && list->cells.back().first == edge) {
    // Takes back what the replaced value had added, so the edge counts only the value it keeps.
    bytes -= property_entry_bytes(list->name, list->cells.back().second);
    list->cells.back().second = std::move(value);
  } else {
    list->cells.emplace_back(edge, std::move(value));
  }
  bytes += property_entry_bytes(list->name, list->cells.back().second);
}

void EdgePropertySink::finish(SourceEdgeLists& lists) {
  lists.properties = std::move(properties_);
  lists.property_bytes = std::move(bytes_);
}

}  // namespace zorbel
