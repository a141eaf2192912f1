#include "query/exec/row/edge_scan.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

#include "query/exec/row/graph_reads.h"
#include "query/exec/row/node_numbers.h"

namespace zorbel::walker {
namespace {

// For ascending, distinct `ids`: whether each is a live node of `label`.
ExecResult<std::vector<bool>> present_under(const Snapshot& snapshot, const std::string& label,
                                            const std::vector<NodeId>& ids) {
  auto here = graph_reads::nodes_present(snapshot, label, ids);
  if (!here.ok()) return Err(ExecError(std::move(here).error()));
  if (*here) return std::move(**here);
  // Only a lookup can tell.
  auto found = graph_reads::lookup_nodes(snapshot, label, ids);
  if (!found.ok()) return Err(ExecError(std::move(found).error()));
  std::vector<bool> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = (*found)[i].has_value();
  return out;
}

}  // namespace

ExecResult<EdgeScanRows> edge_scan_rows(const plan::EdgeScan& op, const RunContext& ctx) {
  std::vector<std::string> names;
  for (const plan::EdgeScanColumn& c : op.columns) names.push_back(c.property);
  auto scanned = scan_type_edge_columns(ctx.snapshot, op.edge_type, names);
  if (!scanned.ok()) return Err(ExecError(std::move(scanned).error()));
  EdgeScanRows out{std::move(scanned).value(), {}};
  const auto& pairs = out.edges.pairs;
  const bool outgoing = op.direction != RelDirection::Incoming;
  // The edges in the order the expansion meets them: by scanned end, then
  // by reached end.
  std::vector<uint32_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  if (!outgoing) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return pairs[a].second != pairs[b].second ? pairs[a].second < pairs[b].second : pairs[a].first < pairs[b].first;
    });
  }
  // Every distinct end numbered as first seen; looked up once, in id order.
  IdIndex seen;
  std::vector<NodeId> ends;
  const auto number = [&](const NodeId& id) {
    const auto next = static_cast<uint32_t>(ends.size());
    const uint32_t n = seen.insert(id, next);
    if (n == next) ends.push_back(id);
    return n;
  };
  std::vector<uint32_t> scanned_end(order.size()), reached_end(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& [src, dst] = pairs[order[k]];
    scanned_end[k] = number(outgoing ? src : dst);
    reached_end[k] = number(outgoing ? dst : src);
  }
  std::vector<uint32_t> by_id(ends.size());
  std::iota(by_id.begin(), by_id.end(), 0);
  std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return ends[a] < ends[b]; });
  std::vector<NodeId> ids(ends.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) ids[i] = ends[by_id[i]];
  // Per label, by number: whether the end is a live node of it; and of any.
  std::vector<std::vector<uint8_t>> labels;
  std::vector<uint8_t> live(ids.size(), 0);
  for (const std::string& label : graph_reads::all_labels(ctx.snapshot)) {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<bool> present, present_under(ctx.snapshot, label, ids));
    std::vector<uint8_t> here(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) here[by_id[i]] = present[i] ? 1 : 0;
    for (std::size_t i = 0; i < ids.size(); ++i) live[i] |= here[i];
    labels.push_back(std::move(here));
  }
  // The scan meets the nodes label by label, each label's in id order.
  for (const std::vector<uint8_t>& here : labels) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (here[scanned_end[k]] != 0 && live[reached_end[k]] != 0) out.rows.push_back(order[k]);
    }
  }
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  return out;
}

ExecResult<std::vector<Row>> scan_edges(const plan::EdgeScan& op, const RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(EdgeScanRows scanned, edge_scan_rows(op, ctx));
  std::vector<Row> out(scanned.rows.size());
  for (std::size_t r = 0; r < out.size(); ++r) {
    for (std::size_t c = 0; c < op.columns.size(); ++c) {
      std::optional<PropertyValue> value = scanned.edges.columns[c].at(scanned.rows[r]);
      out[r].emplace(op.columns[c].alias,
                     value ? runtime_value_from_property(std::move(*value)) : RuntimeValue::null());
    }
  }
  return out;
}

}  // namespace zorbel::walker
