#include "query/exec/batch/expand_edges.h"

#include <algorithm>

#include "core/parallel_chunks.h"
#include "core/property_bytes.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/row/expand.h"
#include "storage/read/source_edges.h"

namespace zorbel::batch {
namespace {

// From this many sources the edges come from one batch read per edge type
// and direction instead of a lookup per source.
constexpr std::size_t kBatchFrom = 64;

uint64_t edge_bytes(const std::string& type, uint64_t property_bytes) {
  return sizeof(EdgeView) + text_heap_bytes(type) + property_bytes;
}

// One edge list per source at a time, as the row executor reads them: with
// properties, laid out as they are read, without an edge view each.
ExecResult<SourceEdges> read_by_source(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                       const std::vector<std::string>& types, RelDirection direction,
                                       const EdgePropertyReads& reads, bool ends) {
  SourceEdges out;
  EdgePropertySink sink(reads);
  std::vector<NodeId> partners, src, dst;
  std::vector<uint64_t> property_bytes;  // with properties: each edge's, all of them
  out.begin.reserve(sources.size() + 1);
  for (const NodeId& source : sources) {
    out.begin.push_back(static_cast<uint32_t>(partners.size()));
    uint64_t held = sizeof(std::vector<EdgeView>) + sizeof(std::size_t);
    for (std::size_t t = 0; t < types.size(); ++t) {
      if (!reads.any) {
        ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> edges,
                                walker::fetch_edges(source, types[t], direction, false, snapshot));
        for (EdgeView& e : edges) {
          // The row executor holds every property it fetched.
          uint64_t bytes = 0;
          for (const auto& [name, value] : e.properties) bytes += property_entry_bytes(name, value);
          held += edge_bytes(e.edge_type, bytes);
          partners.push_back(walker::neighbour_of(e, source, direction));
          out.type.push_back(static_cast<uint16_t>(t));
          if (ends) {
            src.push_back(e.src);
            dst.push_back(e.dst);
          }
        }
        continue;
      }
      for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
        const bool outgoing = d == EdgeDirection::Out;
        if (direction == (outgoing ? RelDirection::Incoming : RelDirection::Outgoing)) continue;
        const std::size_t first = partners.size();
        StorageStatus read = node_edge_lists(snapshot, types[t], source, d, partners, sink, property_bytes);
        if (!read.ok()) return Err(ExecError(std::move(read).error()));
        for (std::size_t e = first; e < partners.size(); ++e) {
          held += edge_bytes(types[t], property_bytes[e]);
          out.type.push_back(static_cast<uint16_t>(t));
          if (ends) {
            src.push_back(outgoing ? source : partners[e]);
            dst.push_back(outgoing ? partners[e] : source);
          }
        }
      }
    }
    out.held.push_back(static_cast<std::size_t>(held));
  }
  out.begin.push_back(static_cast<uint32_t>(partners.size()));
  out.partner = std::move(partners);
  out.src = std::move(src);
  out.dst = std::move(dst);
  if (reads.any) {
    SourceEdgeLists lists;
    sink.finish(lists);
    out.properties = std::move(lists.properties);
  }
  return out;
}

// Every source's edges of a type and direction in one read each, then laid
// out source by source.
ExecResult<SourceEdges> read_batched(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                     const std::vector<std::string>& types, RelDirection direction,
                                     const EdgePropertyReads& reads, bool ends, bool partner_ids) {
  // Partners as numbers only when one part's edges are all there is.
  partner_ids = partner_ids || ends || types.size() != 1 || direction == RelDirection::Both;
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
      auto lists = edges_of_sources(snapshot, types[t], sources, d, reads, partner_ids);
      if (!lists.ok()) return Err(ExecError(std::move(lists).error()));
      parts.push_back(Part{static_cast<uint16_t>(t), out, std::move(lists).value()});
    }
  }
  SourceEdges out;
  if (parts.size() == 1) {
    // One part's edges are laid out in its own order.
    Part& p = parts[0];
    const uint64_t type_bytes = edge_bytes(types[p.type], 0);
    // What each source's edges hold, and (below) its side of the ends, for
    // parts of the sources on a few threads.
    constexpr std::size_t kSourcesPerChunk = 4096;
    out.held.resize(sources.size());
    for_each_chunk(sources.size(), kSourcesPerChunk, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        uint64_t held = sizeof(std::vector<EdgeView>) + sizeof(std::size_t);
        held += type_bytes * (p.lists.begin[k + 1] - p.lists.begin[k]);
        if (reads.any) {
          for (uint32_t e = p.lists.begin[k]; e < p.lists.begin[k + 1]; ++e) held += p.lists.property_bytes[e];
        }
        out.held[k] = static_cast<std::size_t>(held);
      }
    });
    const NodeIds partners(std::move(p.lists.partners).share());
    if (ends) {
      // The source's side repeats the source per edge, the other is the
      // partner.
      std::vector<NodeId> own = fresh_vector<NodeId>(partners.size());
      for_each_chunk(sources.size(), kSourcesPerChunk, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
          std::fill(own.begin() + p.lists.begin[k], own.begin() + p.lists.begin[k + 1], sources[k]);
        }
      });
      (p.out ? out.src : out.dst) = std::move(own);
      (p.out ? out.dst : out.src) = partners;
    }
    out.begin = std::move(p.lists.begin);
    out.partner = partners;
    out.partner_numbers = std::move(p.lists.partner_numbers);
    out.numbers = p.lists.numbers;
    out.number_ids = std::move(p.lists.number_ids);
    out.one_type = true;
    out.properties = std::move(p.lists.properties);
    return out;
  }
  std::size_t total = 0;
  for (const Part& p : parts) total += p.lists.partners.size();
  std::vector<NodeId> partners, src, dst;
  out.begin.reserve(sources.size() + 1);
  partners.reserve(total);
  if (ends) {
    src.reserve(total);
    dst.reserve(total);
  }
  out.type.reserve(total);
  // Per part, each of its edges' row in the output (kept only when the
  // properties of several parts are merged).
  std::vector<std::vector<uint32_t>> rows_of(reads.any && parts.size() > 1 ? parts.size() : 0);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    out.begin.push_back(static_cast<uint32_t>(partners.size()));
    uint64_t held = sizeof(std::vector<EdgeView>) + sizeof(std::size_t);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& p = parts[i];
      const uint64_t type_bytes = edge_bytes(types[p.type], 0);
      for (uint32_t e = p.lists.begin[k]; e < p.lists.begin[k + 1]; ++e) {
        const NodeId& partner = p.lists.partners[e];
        held += type_bytes + (reads.any ? p.lists.property_bytes[e] : 0);
        if (!rows_of.empty()) rows_of[i].push_back(static_cast<uint32_t>(partners.size()));
        partners.push_back(partner);
        out.type.push_back(p.type);
        if (!ends) continue;
        src.push_back(p.out ? sources[k] : partner);
        dst.push_back(p.out ? partner : sources[k]);
      }
    }
    out.held.push_back(static_cast<std::size_t>(held));
  }
  out.begin.push_back(static_cast<uint32_t>(partners.size()));
  out.partner = std::move(partners);
  out.src = std::move(src);
  out.dst = std::move(dst);
  if (!reads.any) return out;
  if (parts.size() == 1) {
    // One part's edges are laid out in its own order.
    out.properties = std::move(parts[0].lists.properties);
    return out;
  }
  // Each name's cells of every part at their output rows, then in row order.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (EdgePropertyCells& from : parts[i].lists.properties) {
      from.unpack();
      auto into = std::find_if(out.properties.begin(), out.properties.end(),
                               [&](const EdgePropertyCells& p) { return p.name == from.name; });
      if (into == out.properties.end()) into = out.properties.insert(out.properties.end(), {from.name, {}});
      for (auto& [edge, value] : from.cells) into->cells.emplace_back(rows_of[i][edge], std::move(value));
    }
  }
  for (EdgePropertyCells& p : out.properties) {
    std::sort(p.cells.begin(), p.cells.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  return out;
}

}  // namespace

ExecResult<SourceEdges> read_source_edges(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                          const std::vector<std::string>& types, RelDirection direction,
                                          const EdgePropertyReads& reads, bool ends, bool partner_ids) {
  // The expansion takes a property's numbers packed.
  EdgePropertyReads packed = reads;
  packed.pack_numbers = true;
  if (sources.size() < kBatchFrom) return read_by_source(snapshot, sources, types, direction, packed, ends);
  return read_batched(snapshot, sources, types, direction, packed, ends, partner_ids);
}

}  // namespace zorbel::batch
