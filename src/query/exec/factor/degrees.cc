#include "query/exec/factor/degrees.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/factor/side_threads.h"

namespace zorbel::walker {

namespace {

EdgeDirection reverse(EdgeDirection d) { return d == EdgeDirection::Out ? EdgeDirection::In : EdgeDirection::Out; }

// How many of the role's labels hold a live node of each of `ids`
// (ascending, distinct); nothing when presence cannot be read.
ExecResult<std::optional<std::vector<uint32_t>>> presence(const Snapshot& snapshot, const WalkRole& role,
                                                          const std::vector<NodeId>& ids) {
  using Out = std::optional<std::vector<uint32_t>>;
  std::vector<uint32_t> counts(ids.size(), 0);
  const std::vector<std::string> labels =
      role.label ? std::vector<std::string>{*role.label} : graph_reads::all_labels(snapshot);
  for (const std::string& label : labels) {
    auto here = graph_reads::nodes_present(snapshot, label, ids);
    if (!here.ok()) return Err(ExecError(std::move(here).error()));
    if (!here.value()) return Out();
    const std::vector<bool>& present = *here.value();
    for (std::size_t i = 0; i < ids.size(); ++i) counts[i] += present[i] ? 1 : 0;
  }
  return Out(std::move(counts));
}


}  // namespace

ExecResult<std::optional<uint64_t>> count_two_hops(const Snapshot& snapshot, const TwoHops& walk) {
  profile::ProfileSpan span("walker::count_two_hops");
  using Out = std::optional<uint64_t>;
  // The (up to four) edge tables are read side by side, each on a thread
  // of its own; a table whose thread cannot be started is read on this one.
  using Key = std::pair<std::string, EdgeDirection>;
  const std::vector<Key> wanted = {{walk.first_type, walk.first_way},
                                   {walk.second_type, reverse(walk.second_way)},
                                   {walk.first_type, reverse(walk.first_way)},
                                   {walk.second_type, walk.second_way}};
  std::vector<Key> keys;
  for (const Key& k : wanted) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  std::vector<std::optional<StorageResult<std::optional<EdgeDegrees>>>> found(keys.size());
  // Meanwhile the key columns of the node files presence reads are decoded;
  // what fails there is read (and reported) again below.
  std::vector<std::string> labels;
  for (const WalkRole* role : {&walk.start, &walk.middle, &walk.end}) {
    if (!role->checked) continue;
    for (std::string& label :
         role->label ? std::vector<std::string>{*role->label} : graph_reads::all_labels(snapshot)) {
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    }
  }
  {
    SideThreads side(keys.size());
    std::vector<bool> started(keys.size(), false);
    for (std::size_t i = 1; i < keys.size(); ++i) {
      started[i] = side.start([&snapshot, &keys, &found, i] {
        found[i].emplace(snapshot.edge_degrees(keys[i].first, keys[i].second));
      });
    }
    (void)side.start([&snapshot, &labels] {
      for (const std::string& label : labels) (void)snapshot.load_node_keys(label);
    });
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == 0 || !started[i]) found[i].emplace(snapshot.edge_degrees(keys[i].first, keys[i].second));
    }
    side.finish();
  }
  std::map<Key, std::shared_ptr<const EdgeDegrees>> read;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!found[i]->ok()) return Err(ExecError(std::move(*found[i]).error()));
    std::shared_ptr<const EdgeDegrees> table;
    if (found[i]->value()) table = std::make_shared<const EdgeDegrees>(std::move(*found[i]->value()));
    read.emplace(keys[i], std::move(table));
  }
  auto degrees = [&](const std::string& type, EdgeDirection way) -> ExecResult<std::shared_ptr<const EdgeDegrees>> {
    auto it = read.find(std::make_pair(type, way));
    if (it == read.end()) return std::shared_ptr<const EdgeDegrees>();
    return it->second;
  };
  // Walks leave every start node with edges of the first step exactly once,
  // and every node the second step reaches is there; the two are read side
  // by side.
  ZORBEL_ASSIGN_OR_RETURN(auto starts, degrees(walk.first_type, walk.first_way));
  if (!starts) return Out();
  ZORBEL_ASSIGN_OR_RETURN(auto ends, degrees(walk.second_type, reverse(walk.second_way)));
  if (!ends) return Out();
  using Presence = ExecResult<std::optional<std::vector<uint32_t>>>;
  std::optional<Presence> started;
  std::optional<Presence> reached;
  {
    SideThreads side(1);
    const bool aside =
        walk.end.checked && side.start([&] { reached.emplace(presence(snapshot, walk.end, ends->keys)); });
    started.emplace(presence(snapshot, walk.start, starts->keys));
    side.finish();
    if (walk.end.checked && !aside) reached.emplace(presence(snapshot, walk.end, ends->keys));
  }
  if (!started->ok()) return Err(std::move(*started).error());
  if (!started->value()) return Out();
  for (uint32_t n : *started->value()) {
    if (n != 1) return Out();
  }
  if (reached) {
    if (!reached->ok()) return Err(std::move(*reached).error());
    if (!reached->value()) return Out();
    for (uint32_t n : *reached->value()) {
      if (n == 0) return Out();
    }
  }
  // Then each middle node adds (edges in) x (edges out). A middle node has
  // edges in and out, so it is a started node when its edges out are the
  // first step's (or a reached node when its edges in are the second
  // step's) and its role names the same nodes; it is then known to be there.
  ZORBEL_ASSIGN_OR_RETURN(auto into, degrees(walk.first_type, reverse(walk.first_way)));
  ZORBEL_ASSIGN_OR_RETURN(auto out_of, degrees(walk.second_type, walk.second_way));
  if (!into || !out_of) return Out();
  const bool known_there = !walk.middle.checked ||
                           (walk.start.checked && walk.middle.label == walk.start.label && out_of == starts) ||
                           (walk.end.checked && walk.middle.label == walk.end.label && into == ends);
  // Only the middles whose presence is asked are kept.
  std::vector<NodeId> middles;
  std::vector<unsigned __int128> products;
  unsigned __int128 total = 0;
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 62;
  for (std::size_t i = 0, j = 0; i < into->keys.size() && j < out_of->keys.size();) {
    if (into->keys[i] < out_of->keys[j]) {
      ++i;
    } else if (out_of->keys[j] < into->keys[i]) {
      ++j;
    } else {
      const unsigned __int128 product = static_cast<unsigned __int128>(into->degrees[i]) * out_of->degrees[j];
      if (known_there) {
        total += product;
        if (total >= kLimit) return Out();
      } else {
        middles.push_back(into->keys[i]);
        products.push_back(product);
      }
      ++i;
      ++j;
    }
  }
  if (!known_there) {
    ZORBEL_ASSIGN_OR_RETURN(auto there, presence(snapshot, walk.middle, middles));
    if (!there) return Out();
    for (std::size_t m = 0; m < middles.size(); ++m) {
      if ((*there)[m] == 0) continue;
      total += products[m];
      if (total >= kLimit) return Out();
    }
  }
  static profile::Event answered("walker::count_two_hops.answered");
  answered.count();
  return Out(static_cast<uint64_t>(total));
}

}  // namespace zorbel::walker
