#include <algorithm>

#include "core/property_bytes.h"
#include "storage/read/source_edges.h"

namespace zorbel {

EdgePropertySink::EdgePropertySink(const EdgePropertyReads& reads) : all_(reads.all) {
  if (all_) return;
  properties_.reserve(reads.names.size());
  for (const std::string& name : reads.names) properties_.push_back(EdgePropertyCells{name, {}});
}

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
  for (EdgePropertyCells& list : properties_) list.cells.reserve(edges);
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
  const std::size_t edge = bytes_.size() - 1;
  uint64_t& bytes = bytes_.back();
  if (!list->cells.empty() && list->cells.back().first == edge) {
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
