// The live edges of one edge type of many nodes at once: what
// Snapshot::edge_lookup_via_sst gives for each node, read with one pass
// over each edge file that holds many of the nodes, instead of one lookup
// per node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/read.h"

namespace zorbel {

// Which properties of the edges to read.
struct EdgePropertyReads {
  bool any = false;                  // none when false
  bool all = true;                   // every property, else `names`
  std::vector<std::string> names;    // ascending, distinct
};

// The values of one property over a list of edges: (edge, value), the
// edges ascending.
struct EdgePropertyCells {
  std::string name;
  std::vector<std::pair<std::size_t, PropertyValue>> cells;

  friend bool operator==(const EdgePropertyCells&, const EdgePropertyCells&) = default;
};

struct CsrAdjacency;

// The id of each partner number, for edges read without their partners'
// ids.
struct PartnerIds {
  std::shared_ptr<const CsrAdjacency> image;  // numbers below its keys and other nodes
  std::vector<NodeId> extra;                  // the numbers after those, in order

  NodeId operator()(uint32_t number) const;
};

struct SourceEdgeLists {
  // The edges of source k: [begin[k], begin[k + 1]), ascending by partner.
  std::vector<uint32_t> begin;
  std::vector<NodeId> partners;
  // When properties were read: each name read (every name found when all
  // are read) with its cells, in one list or in several whose edges follow
  // one another in the order of the lists.
  std::vector<EdgePropertyCells> properties;
  // Per edge, when properties were read: what its properties take held in
  // a property map (property_entry_bytes of each).
  std::vector<uint64_t> property_bytes;
  // When the edges came without properties from the numbered adjacency
  // image: each partner's dense number, one per distinct node, below
  // `numbers` (else empty).
  std::vector<uint32_t> partner_numbers;
  uint32_t numbers = 0;
  // When the partners' ids were left out (`partners` empty): each number's.
  std::optional<PartnerIds> number_ids;
};

// Gathers the properties read of a list of edges, edge by edge, into the
// cells and per-edge bytes of a SourceEdgeLists.
class EdgePropertySink {
 public:
  explicit EdgePropertySink(const EdgePropertyReads& reads);

  // Room for `edges` edges, each with a cell of every name read by name.
  void reserve(std::size_t edges);
  // Whether `name` is read.
  bool reads(std::string_view name) const;
  // Starts the next edge; edges are numbered from 0 in the order started.
  void next_edge();
  // Puts `value` under `name` on the current edge, replacing what was put
  // under that name before on it; a name not read is dropped.
  void put(std::string_view name, PropertyValue value);
  // Moves the cells and the bytes gathered into `lists`.
  void finish(SourceEdgeLists& lists);

 private:
  EdgePropertyCells* cells_of(std::string_view name);

  bool all_;
  std::vector<EdgePropertyCells> properties_;
  std::vector<uint64_t> bytes_;
  std::size_t last_ = 0;  // the list found last, tried first
};

// The live edges of `edge_type` leaving (Out) or reaching (In) `node`:
// those Snapshot::edge_lookup_via_sst gives, in its order and with its
// errors, without an edge view each. Appends each edge's partner to
// `partners`, starts an edge in `sink` and puts the properties it reads
// there, and appends what all the edge's properties would hold in a
// property map (property_entry_bytes of each) to `property_bytes`.
StorageStatus node_edge_lists(const Snapshot& snapshot, const std::string& edge_type, const NodeId& node,
                              EdgeDirection direction, std::vector<NodeId>& partners, EdgePropertySink& sink,
                              std::vector<uint64_t>& property_bytes);

// The live edges of `edge_type` leaving (Out) or reaching (In) each of
// `sources` (ascending, distinct). Without `partner_ids`, edges answered by
// the numbered image without properties come with their partners' numbers
// only (`number_ids` tells the ids).
StorageResult<SourceEdgeLists> edges_of_sources(const Snapshot& snapshot, const std::string& edge_type,
                                                std::span<const NodeId> sources, EdgeDirection direction,
                                                const EdgePropertyReads& reads, bool partner_ids = true);

}  // namespace zorbel
