#include "query/exec/batch/expand_edges.h"

#include "core/property_bytes.h"
#include "query/exec/row/expand.h"

namespace zorbel::batch {
namespace {

NodeId partner_of(const EdgeView& e, const NodeId& from, RelDirection direction) {
  switch (direction) {
    case RelDirection::Outgoing: return e.dst;
    case RelDirection::Incoming: return e.src;
    case RelDirection::Both: return e.src != from ? e.src : e.dst;
  }
  return e.dst;
}

}  // namespace

ExecResult<SourceEdges> read_source_edges(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                          const std::vector<std::string>& types, RelDirection direction,
                                          bool with_properties) {
  SourceEdges out;
  out.begin.reserve(sources.size() + 1);
  for (const NodeId& source : sources) {
    out.begin.push_back(static_cast<uint32_t>(out.size()));
    uint64_t held = sizeof(std::vector<EdgeView>) + sizeof(std::size_t);
    for (std::size_t t = 0; t < types.size(); ++t) {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> edges,
                              walker::fetch_edges(source, types[t], direction, with_properties, snapshot));
      for (EdgeView& e : edges) {
        held += sizeof(EdgeView) + text_heap_bytes(e.edge_type);
        for (const auto& [name, value] : e.properties) held += property_entry_bytes(name, value);
        out.partner.push_back(partner_of(e, source, direction));
        out.src.push_back(e.src);
        out.dst.push_back(e.dst);
        out.type.push_back(static_cast<uint16_t>(t));
        if (with_properties) out.properties.push_back(std::move(e.properties));
      }
    }
    out.held.push_back(static_cast<std::size_t>(held));
  }
  out.begin.push_back(static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace zorbel::batch
