// Batch node lookup: many ids of one label at once. What the snapshot's map
// and the node cache know is answered first; for the rest the memtable is
// consulted and every node file of the label whose key range may hold one
// of them is read where it may hold them: the pages or row groups of their
// ids, which the sorted-file cache keeps across snapshots.
#include <algorithm>
#include <utility>

#include "core/profile.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"
#include "storage/sst/nodes_reader.h"

namespace zorbel {

namespace {

struct Found {
  uint64_t lsn = 0;
  bool seen = false;
  std::optional<NodeView> view;  // nothing for a tombstone
};

void offer(Found& found, uint64_t lsn, std::optional<NodeView> view) {
  if (found.seen && found.lsn >= lsn) return;
  found = Found{lsn, true, std::move(view)};
}

// The ids of a batch ascending, each once, with the positions it answers.
class BatchIds {
 public:
  explicit BatchIds(std::span<const NodeId> ids) {
    order_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order_.emplace_back(ids[i], i);
    std::sort(order_.begin(), order_.end());
    for (size_t k = 0; k < order_.size(); ++k) {
      if (k == 0 || order_[k].first != order_[k - 1].first) starts_.push_back(k);
    }
    starts_.push_back(order_.size());
  }
  size_t size() const { return starts_.size() - 1; }
  const NodeId& id(size_t d) const { return order_[starts_[d]].first; }
  // Gives `view` to every position of distinct id `d`.
  void answer(size_t d, std::optional<NodeView> view, std::vector<std::optional<NodeView>>& result) const {
    const size_t last = starts_[d + 1] - 1;
    for (size_t k = starts_[d]; k < last; ++k) result[order_[k].second] = view;
    result[order_[last].second] = std::move(view);
  }

 private:
  std::vector<std::pair<NodeId, size_t>> order_;
  std::vector<size_t> starts_;  // where each distinct id's run begins, and the end
};

}  // namespace

StorageResult<std::vector<std::optional<NodeView>>> Snapshot::batch_lookup_nodes(
    const std::string& label, std::span<const NodeId> ids, const std::vector<std::string>* only) const {
  profile::ProfileSpan span("Snapshot::batch_lookup_nodes");
  std::vector<std::optional<NodeView>> result(ids.size());
  if (ids.empty()) return result;
  const BatchIds batch(ids);
  // The distinct ids no map has answered yet, ascending.
  std::vector<size_t> pending;
  {
    std::lock_guard<std::mutex> lock(l1_nodes->mu);
    std::pair<std::string, NodeId> key{label, NodeId()};
    for (size_t d = 0; d < batch.size(); ++d) {
      key.second = batch.id(d);
      auto it = l1_nodes->map.find(key);
      if (it == l1_nodes->map.end()) {
        pending.push_back(d);
        continue;
      }
      static profile::Event l1_hit("Snapshot::batch_lookup_nodes.l1_hit");
      l1_hit.count();
      if (only != nullptr && it->second) {
        batch.answer(d, node_view_with(*it->second, *only), result);
      } else {
        batch.answer(d, it->second, result);
      }
    }
  }

  // What the node cache holds stays there: later lookups of this snapshot
  // find it in the cache as well.
  if (node_cache && !pending.empty()) {
    std::vector<size_t> missed;
    NodeCacheKey key{version(), label, NodeId()};
    for (size_t d : pending) {
      key.id = batch.id(d);
      if (auto cached = node_cache->get(key, only)) {
        static profile::Event l2_hit("Snapshot::batch_lookup_nodes.l2_hit");
        l2_hit.count();
        batch.answer(d, std::move(*cached), result);
      } else {
        missed.push_back(d);
      }
    }
    pending = std::move(missed);
  }
  if (pending.empty()) return result;

  std::vector<NodeId> remaining;
  remaining.reserve(pending.size());
  for (size_t d : pending) remaining.push_back(batch.id(d));
  std::vector<Found> found(remaining.size());
  for (size_t r = 0; r < remaining.size(); ++r) {
    if (const MemValue* value = Memtable::get(memtable, MemKey::node(label, remaining[r]))) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view,
                              read_detail::node_candidate(label, remaining[r], *value));
      offer(found[r], value->lsn, std::move(view));
    }
  }

  const LabelDef def = label_def(label);
  for (size_t pos : sst_index().lookup(SstKind::Nodes, label)) {
    const SstDescriptor& d = ssts()[pos];
    const auto first = std::lower_bound(remaining.begin(), remaining.end(), d.min_key);
    const auto last = std::upper_bound(first, remaining.end(), d.max_key);
    if (first == last) continue;
    // Only the row groups and pages that may hold the ids are read.
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeLookupOutcome> rows,
                            read_node_file(d, def, std::span<const NodeId>(first, last)));
    const size_t offset = static_cast<size_t>(first - remaining.begin());
    for (size_t k = 0; k < rows.size(); ++k) {
      NodeLookupOutcome& row = rows[k];
      if (row.kind == NodeLookupOutcome::Kind::Absent) continue;
      offer(found[offset + k], row.lsn, std::move(row.view));
    }
  }

  std::lock_guard<std::mutex> lock(l1_nodes->mu);
  for (size_t r = 0; r < remaining.size(); ++r) {
    std::optional<NodeView>& view = found[r].view;
    if (node_cache) node_cache->insert(NodeCacheKey{version(), label, remaining[r]}, view);
    l1_nodes->map.insert_or_assign({label, remaining[r]}, view);
    if (only != nullptr && view) {
      batch.answer(pending[r], node_view_with(*view, *only), result);
    } else {
      batch.answer(pending[r], std::move(view), result);
    }
  }
  return result;
}

}  // namespace zorbel
