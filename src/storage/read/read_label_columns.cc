// Label scan by columns: when the label's nodes live only in node files
// whose id ranges do not overlap, every row is the newest version of its
// node, so the files' row groups are decoded side by side on a few threads
// and handed over in id order, with no merge by id. Anything else (memtable nodes
// of the label, overlapping files, unsorted groups, a failed read) leaves
// the scan to scan_label.
#include <algorithm>

#include <arrow/api.h>

#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "storage/read/label_columns.h"
#include "storage/read/read.h"
#include "storage/read/read_node_rows.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

namespace {

// One row group of a file to decode.
struct GroupTask {
  const Bytes* bytes;
  std::shared_ptr<const NodeFileIndex> index;
  std::string path;
  int group;
};

// What one row group gave.
struct GroupOutput {
  bool ok = false;
  int64_t rows = 0;  // rows of the group, tombstones included
  NodeId first;
  NodeId last;
  LabelColumns columns;
};

void decode_group(const Snapshot& snap, const GroupTask& task, const read_detail::RowDecoding& how,
                  GroupOutput& out) {
  std::shared_ptr<const NodeGroupRows> rows =
      snap.sst_cache ? snap.sst_cache->get_node_group(task.path, task.group) : nullptr;
  if (!rows) {
    auto read = read_node_group(*task.bytes, *task.index, task.group);
    if (!read.ok()) return;
    rows = std::move(read).value();
  }
  if (!rows->sorted) return;
  auto found = read_detail::node_batch_columns(*rows->batch);
  if (!found.ok()) return;
  const read_detail::NodeBatchColumns& columns = found.value();
  out.rows = columns.rows;
  if (columns.rows > 0) {
    out.first = columns.id(0);
    out.last = columns.id(columns.rows - 1);
  }
  LabelColumns& c = out.columns;
  c.ids.reserve(static_cast<size_t>(columns.rows));
  c.lsns.reserve(static_cast<size_t>(columns.rows));
  c.schema_versions.reserve(static_cast<size_t>(columns.rows));
  for (int64_t row = 0; row < columns.rows; ++row) {
    if (columns.tombstone(row)) continue;
    auto props = read_detail::decode_row_properties(*rows->batch, columns, row, how);
    if (!props.ok()) return;
    const size_t at = c.ids.size();
    c.ids.push_back(columns.id(row));
    c.lsns.push_back(columns.lsn(row));
    c.schema_versions.push_back(columns.schema_version(row));
    for (auto& [name, value] : props.value()) {
      auto [it, inserted] = c.properties.try_emplace(name);
      if (inserted) it->second.reserve(static_cast<size_t>(columns.rows - row));
      it->second.emplace_back(at, std::move(value));
    }
  }
  out.ok = true;
}

}  // namespace

std::optional<std::vector<LabelColumns>> Snapshot::scan_label_columns(const std::string& label) const {
  profile::ProfileSpan span("Snapshot::scan_label_columns");
  auto first_entry = memtable.lower_bound(MemKey::node(label, NodeId()));
  if (first_entry.valid() && first_entry.key().is_node() && first_entry.key().as_node().label == label) {
    return std::nullopt;
  }
  std::vector<size_t> files(sst_index().lookup(SstKind::Nodes, label).begin(),
                            sst_index().lookup(SstKind::Nodes, label).end());
  std::sort(files.begin(), files.end(), [&](size_t a, size_t b) { return ssts()[a].min_key < ssts()[b].min_key; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (!(ssts()[files[i - 1]].max_key < ssts()[files[i]].min_key)) return std::nullopt;
  }

  const LabelDef def = label_def(label);
  std::vector<Bytes> held;
  held.reserve(files.size());
  std::vector<GroupTask> tasks;
  for (size_t pos : files) {
    const SstDescriptor& d = ssts()[pos];
    auto bytes = fetch_sst(d);
    if (!bytes.ok()) return std::nullopt;
    held.push_back(std::move(bytes).value());
    const ObjectPath path = object_path(d.path);
    std::shared_ptr<const NodeFileIndex> index = sst_cache ? sst_cache->get_node_file(path.text()) : nullptr;
    if (!index) {
      auto meta = node_file_metadata(held.back());
      if (!meta.ok()) return std::nullopt;
      auto made = index_node_file(std::move(meta).value(), std::string(kInMemoryPath));
      if (!made.ok()) return std::nullopt;
      index = std::move(made).value();
      if (sst_cache) sst_cache->insert_node_file(path.text(), index);
    }
    if (!check_node_layout(*index->schema, def.properties, std::string(kInMemoryPath), /*compare_types=*/true).ok()) {
      return std::nullopt;
    }
    for (int g = 0; g < static_cast<int>(index->groups.size()); ++g) {
      tasks.push_back(GroupTask{&held.back(), index, path.text(), g});
    }
  }

  const read_detail::RowDecoding how{def.properties, nullptr, false};
  std::vector<GroupOutput> outputs(tasks.size());
  for_each_chunk(tasks.size(), 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) decode_group(*this, tasks[t], how, outputs[t]);
  });

  std::vector<LabelColumns> chunks;
  chunks.reserve(outputs.size());
  const NodeId* previous = nullptr;
  for (GroupOutput& o : outputs) {
    if (!o.ok) return std::nullopt;
    if (o.rows == 0) continue;
    if (previous != nullptr && !(*previous < o.first)) return std::nullopt;
    previous = &o.last;
    chunks.push_back(std::move(o.columns));
  }
  return chunks;
}

}  // namespace zorbel
