#include "query/exec/batch/expand_edges.h"

#include "core/property_bytes.h"
#include "query/exec/row/expand.h"
#include "storage/read/source_edges.h"

namespace zorbel::batch {
namespace {

// From this many sources the edges come from one batch read per edge type
// and direction instead of a lookup per source.
constexpr std::size_t kBatchFrom = 64;

NodeId partner_of(const EdgeView& e, const NodeId& from, RelDirection direction) {
  switch (direction) {
    case RelDirection::Outgoing: return e.dst;
    case RelDirection::Incoming: return e.src;
    case RelDirection::Both: return e.src != from ? e.src : e.dst;
  }
  return e.dst;
}

uint64_t edge_bytes(const std::string& type, const PropertyMap* properties) {
  uint64_t n = sizeof(EdgeView) + text_heap_bytes(type);
  if (properties != nullptr) {
    for (const auto& [name, value] : *properties) n += property_entry_bytes(name, value);
  }
  return n;
}

// One edge list per source at a time, as the row executor reads them.
ExecResult<SourceEdges> read_by_source(const Snapshot& snapshot, const std::vector<NodeId>& sources,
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
        held += edge_bytes(e.edge_type, &e.properties);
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

// Every source's edges of a type and direction in one read each, then laid
// out source by source.
ExecResult<SourceEdges> read_batched(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                     const std::vector<std::string>& types, RelDirection direction,
                                     const EdgePropertyReads& reads) {
  struct Part {
    uint16_t type;
    bool out;
    SourceEdgeLists lists;
  };
  std::vector<Part> parts;
  for (std::size_t t = 0; t < types.size(); ++t) {
    for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
      const bool out = d == EdgeDirection::Out;
      if ((out && direction == RelDirection::Incoming) || (!out && direction == RelDirection::Outgoing)) continue;
      auto lists = edges_of_sources(snapshot, types[t], sources, d, reads);
      if (!lists.ok()) return Err(ExecError(std::move(lists).error()));
      parts.push_back(Part{static_cast<uint16_t>(t), out, std::move(lists).value()});
    }
  }
  SourceEdges out;
  std::size_t total = 0;
  for (const Part& p : parts) total += p.lists.partners.size();
  out.begin.reserve(sources.size() + 1);
  out.partner.reserve(total);
  out.src.reserve(total);
  out.dst.reserve(total);
  out.type.reserve(total);
  if (reads.any) out.properties.reserve(total);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    out.begin.push_back(static_cast<uint32_t>(out.size()));
    uint64_t held = sizeof(std::vector<EdgeView>) + sizeof(std::size_t);
    for (Part& p : parts) {
      for (uint32_t e = p.lists.begin[k]; e < p.lists.begin[k + 1]; ++e) {
        const NodeId& partner = p.lists.partners[e];
        held += edge_bytes(types[p.type], reads.any ? &p.lists.properties[e] : nullptr);
        out.partner.push_back(partner);
        out.src.push_back(p.out ? sources[k] : partner);
        out.dst.push_back(p.out ? partner : sources[k]);
        out.type.push_back(p.type);
        if (reads.any) out.properties.push_back(std::move(p.lists.properties[e]));
      }
    }
    out.held.push_back(static_cast<std::size_t>(held));
  }
  out.begin.push_back(static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

ExecResult<SourceEdges> read_source_edges(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                          const std::vector<std::string>& types, RelDirection direction,
                                          const EdgePropertyReads& reads) {
  if (sources.size() < kBatchFrom) return read_by_source(snapshot, sources, types, direction, reads.any);
  return read_batched(snapshot, sources, types, direction, reads);
}

}  // namespace zorbel::batch
