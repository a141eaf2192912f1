#include "query/exec/batch/expand_targets.h"

#include <algorithm>
#include <map>
#include <utility>

#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"

namespace zorbel::batch {
namespace {

// From this many ids a label's nodes are read by column in one scan
// instead of looked up one by one.
constexpr std::size_t kScanFrom = 1024;
// From this many ids the lookups decode each node file that may hold one
// once.
constexpr std::size_t kBatchLookupFrom = 64;

using Cells = std::vector<std::pair<std::size_t, PropertyValue>>;

// The found nodes laid out as a slot; `found[i]` answers ids[i].
Targets from_views(std::vector<std::optional<NodeView>>& found, const std::optional<std::string>& label,
                   const PropertyReads& reads) {
  Targets out;
  out.row.assign(found.size(), -1);
  std::vector<PropertyMap> maps;
  std::map<std::string, uint16_t> label_index;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    out.row[i] = static_cast<int32_t>(out.nodes.ids.size());
    out.nodes.ids.push_back(found[i]->id);
    if (!label) {
      auto [it, added] = label_index.try_emplace(found[i]->label, static_cast<uint16_t>(out.nodes.labels.size()));
      if (added) out.nodes.labels.push_back(found[i]->label);
      out.nodes.row_labels.push_back(it->second);
    }
    maps.push_back(std::move(found[i]->properties));
  }
  if (label) out.nodes.labels = {*label};
  if (out.nodes.labels.empty()) out.nodes.labels.emplace_back();
  fill_property_columns(maps, reads, out.nodes.properties, out.nodes.all_properties);
  return out;
}

// The ids that are live nodes of `label`, with the names read, from one
// scan of the label by column.
ExecResult<Targets> scan_targets(const Snapshot& snapshot, const std::string& label, const std::vector<NodeId>& ids,
                                 const PropertyReads& reads) {
  const std::vector<std::string> names(reads.names.begin(), reads.names.end());
  auto runs = snapshot.scan_label_projected(label, names, true);
  if (!runs.ok()) return Err(ExecError(std::move(runs).error()));
  Targets out;
  out.row.assign(ids.size(), -1);
  out.nodes.labels = {label};
  std::map<std::string, Cells> cells;
  for (const LabelColumns& run : *runs) {
    // Run row -> slot row for the run's rows that are asked for.
    std::vector<int32_t> taken(run.size(), -1);
    for (std::size_t r = 0; r < run.ids.size(); ++r) {
      auto it = std::lower_bound(ids.begin(), ids.end(), run.ids[r]);
      if (it == ids.end() || *it != run.ids[r]) continue;
      taken[r] = static_cast<int32_t>(out.nodes.ids.size());
      out.row[static_cast<std::size_t>(it - ids.begin())] = taken[r];
      out.nodes.ids.push_back(run.ids[r]);
    }
    for (const std::string& name : names) {
      Cells& into = cells[name];
      for (auto& [r, value] : run.cells(name)) {
        if (taken[r] >= 0) into.emplace_back(static_cast<std::size_t>(taken[r]), std::move(value));
      }
    }
  }
  for (const std::string& name : names) {
    out.nodes.properties.emplace(name, Column::from_property_cells(out.nodes.ids.size(), cells[name]));
  }
  return out;
}

}  // namespace

void fill_property_columns(std::vector<PropertyMap>& maps, const PropertyReads& reads,
                           std::map<std::string, Column, std::less<>>& columns, bool& all_properties) {
  std::map<std::string, Cells> cells;
  if (!reads.all) {
    for (const std::string& name : reads.names) cells[name];
  }
  for (std::size_t r = 0; r < maps.size(); ++r) {
    for (auto& [name, value] : maps[r]) {
      if (reads.all) {
        cells[name].emplace_back(r, std::move(value));
      } else if (auto it = cells.find(name); it != cells.end()) {
        it->second.emplace_back(r, std::move(value));
      }
    }
  }
  for (auto& [name, list] : cells) columns.emplace(name, Column::from_property_cells(maps.size(), list));
  all_properties = reads.all;
}

ExecResult<Targets> look_up_targets(const Snapshot& snapshot, const std::optional<std::string>& label,
                                    const std::vector<NodeId>& ids, const PropertyReads& reads) {
  std::vector<std::optional<NodeView>> found;
  if (label) {
    if (!reads.all && ids.size() >= kScanFrom) return scan_targets(snapshot, *label, ids, reads);
    if (ids.size() >= kBatchLookupFrom) {
      auto r = snapshot.batch_lookup_nodes(*label, ids);
      if (!r.ok()) return Err(ExecError(std::move(r).error()));
      found = std::move(r).value();
    } else {
      found.reserve(ids.size());
      for (const NodeId& id : ids) {
        auto r = graph_reads::lookup_node(snapshot, *label, id);
        if (!r.ok()) return Err(ExecError(std::move(r).error()));
        found.push_back(std::move(r).value());
      }
    }
  } else {
    const std::vector<std::string> labels = graph_reads::all_labels(snapshot);
    found.reserve(ids.size());
    for (const NodeId& id : ids) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> node, walker::lookup_target_node(id, snapshot, labels));
      found.push_back(std::move(node));
    }
  }
  return from_views(found, label, reads);
}

}  // namespace zorbel::batch
