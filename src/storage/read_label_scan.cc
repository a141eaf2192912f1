// Label scan: every live node of one label whose newest version satisfies
// the predicates, merged from the memtable and the label's node files by id.
#include <set>
#include <utility>

#include "storage/read.h"
#include "storage/read_memtable.h"

namespace zorbel {

namespace {

// Keeps only the properties named in the projection.
void project(PropertyMap& properties, const std::set<std::string, std::less<>>& keep) {
  for (auto it = properties.begin(); it != properties.end();) {
    it = keep.count(it->first) ? std::next(it) : properties.erase(it);
  }
}

}  // namespace

StorageResult<std::vector<NodeView>> Snapshot::scan_label(
    const std::string& label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  std::optional<std::set<std::string, std::less<>>> keep;
  if (projection) keep.emplace(projection->begin(), projection->end());

  MergeMap<NodeId, NodeView> merged;
  ZORBEL_TRY(read_detail::for_each_node_of_label(
      memtable, label, [&](const NodeId& id, const MemValue& value) -> StorageStatus {
        ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> view, read_detail::node_candidate(label, id, value));
        // A version that fails the predicates hides older versions like a tombstone.
        if (view && !matches_all(predicates, view->properties)) view.reset();
        if (view && keep) project(view->properties, *keep);
        upsert_if_newer(merged, id, value.lsn, std::move(view));
        return Ok();
      }));
  return collect_live(std::move(merged));
}

}  // namespace zorbel
