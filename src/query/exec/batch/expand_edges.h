// The edges of many source nodes at once, for the batch expansion: per
// source, the edges the row executor's one-hop step follows, in its order
// (type by type; with direction Both a type's outgoing edges before its
// incoming ones; by partner id within each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/errors.h"
#include "query/plan/logical_plan.h"
#include "storage/read/read.h"
#include "storage/read/source_edges.h"

namespace zorbel::batch {

struct SourceEdges {
  // Edges of source k: [begin[k], begin[k + 1]).
  std::vector<uint32_t> begin;
  NodeIds partner;
  // Each edge's ends, when they were asked for (else empty); the partners'
  // side shares `partner`'s list.
  NodeIds src;
  NodeIds dst;
  // Per edge, the index of its type among the edge types asked for; left
  // empty when one type is asked for (`one_type`), though counted as held.
  std::vector<uint16_t> type;
  bool one_type = false;
  // When known: each partner's dense number, one per distinct node, below
  // `numbers` (else empty).
  PartnerNumbers partner_numbers;
  uint32_t numbers = 0;
  // When the numbers tell their ids: each number's (the only ids when
  // `partner` is empty).
  std::optional<PartnerIds> number_ids;
  // When properties were asked for: the cells of each name read (each
  // found when all are), by edge.
  std::vector<EdgePropertyCells> properties;
  // Per source: the bytes the row executor counts for holding its edges
  // while it makes the source's rows.
  std::vector<std::size_t> held;

  std::size_t size() const { return partner.empty() ? partner_numbers.size() : partner.size(); }
  // The partner of edge e.
  NodeId partner_id(std::size_t e) const { return partner.empty() ? (*number_ids)(partner_numbers[e]) : partner[e]; }
};

// The edges of each of `sources` (ascending, distinct) of `types` in
// `direction`, with the properties `reads` asks for (a few sources read
// every property when any is asked for), and each edge's ends when `ends`.
// Without `partner_ids`, the partners may come as numbers only.
ExecResult<SourceEdges> read_source_edges(const Snapshot& snapshot, const std::vector<NodeId>& sources,
                                          const std::vector<std::string>& types, RelDirection direction,
                                          const EdgePropertyReads& reads, bool ends, bool partner_ids = true);

}  // namespace zorbel::batch
