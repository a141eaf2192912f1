#include "query/exec/row/edge_scan.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <string>

#include "query/exec/row/graph_reads.h"
#include "query/exec/row/image_presence.h"
#include "query/exec/row/node_numbers.h"
#include "storage/read/adjacency.h"
#include "storage/read/type_edge_columns.h"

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

// Which of an image's numbered nodes are live: under each label, and
// under any.
struct ImageLiveness {
  std::vector<std::shared_ptr<const NodeSetBits>> under;
  std::vector<uint64_t> any;
  // Whether every edge of a live key is a row: no edge deleted, every
  // partner live.
  bool every_edge = false;

  bool live(uint32_t number) const { return (any[number >> 6] >> (number & 63)) & 1; }
};

// The liveness of `image`'s nodes; nothing when it cannot be told from the
// node files.
ExecResult<std::optional<ImageLiveness>> image_liveness(const CsrAdjacency& image, const RunContext& ctx) {
  ImageLiveness out;
  const std::size_t numbers = image.keys.size() + image.other_nodes.size();
  out.any.assign((numbers + 63) / 64, 0);
  for (const std::string& label : graph_reads::all_labels(ctx.snapshot)) {
    ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const NodeSetBits> bits, live_bits(ctx.snapshot, image, {label}));
    if (!bits) return std::optional<ImageLiveness>();
    for (std::size_t w = 0; w < out.any.size(); ++w) out.any[w] |= bits->words[w];
    out.under.push_back(std::move(bits));
  }
  out.every_edge = !image.any_tombstone;
  for (std::size_t n = 0; out.every_edge && n < numbers; ++n) out.every_edge = out.live(static_cast<uint32_t>(n));
  return std::optional<ImageLiveness>(std::move(out));
}

// The rows from the type's numbered adjacency image: label by label, the
// image's keys live under the label in id order (the image's), each key's
// live edges in partner order whose partner is live under any label.
// Nothing when the image's nodes' liveness cannot be told from the node
// files.
ExecResult<std::optional<TypeEdgeRows>> rows_from_image(const ImageEdgeColumns& imaged, const RunContext& ctx) {
  const CsrAdjacency& image = *imaged.image;
  ZORBEL_ASSIGN_OR_RETURN(std::optional<ImageLiveness> liveness, image_liveness(image, ctx));
  if (!liveness) return std::optional<TypeEdgeRows>();
  const std::vector<std::shared_ptr<const NodeSetBits>>& under = liveness->under;
  const bool every_edge = liveness->every_edge;
  const auto live = [&](uint32_t number) { return liveness->live(number); };
  TypeEdgeRows out{imaged.columns, {}};
  const auto keys = static_cast<uint32_t>(image.keys.size());
  if (every_edge) {
    // When the labels' live keys, label by label, are every key once in
    // key order, the rows are the edges in slot order; else each live
    // key's run of slots, label by label.
    uint32_t next = 0;
    bool in_order = true;
    for (std::size_t l = 0; in_order && l < under.size(); ++l) {
      for (uint32_t k = 0; in_order && k < keys; ++k) {
        if (!under[l]->live(k)) continue;
        in_order = k == next++;
      }
    }
    if (in_order && next == keys) {
      out.every_edge = true;
      out.edge_count = image.partners.size();
      if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
      return std::optional<TypeEdgeRows>(std::move(out));
    }
  }
  out.rows.reserve(image.partners.size());
  for (const std::shared_ptr<const NodeSetBits>& bits : under) {
    for (uint32_t k = 0; k < keys; ++k) {
      if (!bits->live(k)) continue;
      if (every_edge) {
        const std::size_t at = out.rows.size();
        out.rows.resize(at + (image.offsets[k + 1] - image.offsets[k]));
        std::iota(out.rows.begin() + static_cast<std::ptrdiff_t>(at), out.rows.end(), image.offsets[k]);
        continue;
      }
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
        if (image.tombstones[i] == 0 && live(image.partner_numbers[i])) out.rows.push_back(i);
      }
    }
  }
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  return std::optional<TypeEdgeRows>(std::move(out));
}

// The rows from the type's live edges merged from the memtable and every
// file, each distinct end looked up under every label.
ExecResult<TypeEdgeRows> rows_from_files(const std::string& edge_type, bool outgoing,
                                         std::span<const std::string> names, const RunContext& ctx) {
  auto scanned = scan_type_edge_columns(ctx.snapshot, edge_type, names);
  if (!scanned.ok()) return Err(ExecError(std::move(scanned).error()));
  TypeEdgeRows out;
  for (EdgeColumn& column : scanned->columns) out.columns.push_back(std::make_shared<const EdgeColumn>(std::move(column)));
  const auto& pairs = scanned->pairs;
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

}  // namespace

ExecResult<std::optional<uint64_t>> type_edge_row_count(const std::string& edge_type, RelDirection direction,
                                                        bool distinct, const RunContext& ctx) {
  using Out = std::optional<uint64_t>;
  const bool outgoing = direction != RelDirection::Incoming;
  auto imaged = image_edge_columns(ctx.snapshot, edge_type, outgoing ? EdgeDirection::Out : EdgeDirection::In, {});
  if (!imaged.ok()) return Err(ExecError(std::move(imaged).error()));
  if (!*imaged) return Out();
  const CsrAdjacency& image = *(*imaged)->image;
  ZORBEL_ASSIGN_OR_RETURN(std::optional<ImageLiveness> liveness, image_liveness(image, ctx));
  if (!liveness) return Out();
  // A key's rows: its live edges, once per label it is live under.
  uint64_t total = 0;
  for (uint32_t k = 0; k < image.keys.size(); ++k) {
    uint64_t starts = 0;
    for (const std::shared_ptr<const NodeSetBits>& bits : liveness->under) starts += bits->live(k) ? 1 : 0;
    if (starts == 0) continue;
    uint64_t edges = image.offsets[k + 1] - image.offsets[k];
    if (!liveness->every_edge) {
      edges = 0;
      for (uint32_t i = image.offsets[k]; i < image.offsets[k + 1]; ++i) {
        edges += image.tombstones[i] == 0 && liveness->live(image.partner_numbers[i]) ? 1 : 0;
      }
    }
    total += edges * (distinct ? 1 : starts);
  }
  if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  return Out(total);
}

ExecResult<TypeEdgeRows> type_edge_rows(const std::string& edge_type, RelDirection direction,
                                        std::span<const std::string> names, const RunContext& ctx) {
  const bool outgoing = direction != RelDirection::Incoming;
  auto imaged = image_edge_columns(ctx.snapshot, edge_type, outgoing ? EdgeDirection::Out : EdgeDirection::In, names);
  if (!imaged.ok()) return Err(ExecError(std::move(imaged).error()));
  if (*imaged) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<TypeEdgeRows> rows, rows_from_image(**imaged, ctx));
    if (rows) return std::move(*rows);
  }
  return rows_from_files(edge_type, outgoing, names, ctx);
}

}  // namespace zorbel::walker
