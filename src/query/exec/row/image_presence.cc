/*
 * Works out, as one bit per numbered node of an adjacency image, which nodes are live under some
 * labels. live_bits asks the store chosen by facts_for for an answer kept under the labels'
 * set_key, and reads node ids only on a miss. Bits follow the image's numbering: `keys` from 0,
 * then `other_nodes` from keys.size(). A null result is no error: it says that presence could not
 * be told, and it is not kept.
 */
#include "query/exec/row/image_presence.h"

#include <algorithm>

#include "query/exec/row/graph_reads.h"

namespace zorbel::walker {
namespace {

// One seek to the label's least key is enough. Only the key is looked at, not what the entry says
// about the node.
bool memtable_has_nodes(const Snapshot& snapshot, const std::string& label) {
  auto c = snapshot.memtable.lower_bound(MemKey::node(label, NodeId()));
  return c.valid() && c.key().is_node() && c.key().as_node().label == label;
}

// Sets the bit of each of the ascending `nodes` (numbered from `first`)
// that is among the ascending `live`; returns how many were.
uint64_t mark_live(std::span<const NodeId> nodes, uint32_t first, std::span<const NodeId> live,
                   std::vector<uint64_t>& words) {
  uint64_t found = 0;
  std::size_t at = 0;
  // Both lists are walked once, which is why both must ascend. Nodes 2, 5, 9 numbered from 64
  // against live 5, 7, 9 set bits 65 and 66 and return 2.
  for (std::size_t i = 0; i < nodes.size() && at < live.size(); ++i) {
    const NodeId& id = nodes[i];
    while (at < live.size() && live[at] < id) ++at;
    if (at < live.size() && live[at] == id) {
      const auto n = static_cast<uint32_t>(first + i);
      words[n >> 6] |= uint64_t{1} << (n & 63);
      ++found;
      ++at;
    }
  }
  return found;
}

}  // namespace

// The lengths keep label borders apart: "ab", "c" gives "2:ab1:c" and "a", "bc" gives "1:a2:bc".
// Order counts, so the same labels in another order are kept separately.
std::string set_key(const std::vector<std::string>& labels) {
  std::string key;
  for (const std::string& label : labels) key += std::to_string(label.size()) + ":" + label;
  return key;
}

std::shared_ptr<ImageFacts> facts_for(const Snapshot& snapshot, const CsrAdjacency& image,
                                      const std::vector<std::string>& labels) {
  const bool any_in_memtable = std::any_of(labels.begin(), labels.end(),
                                           [&](const std::string& label) { return memtable_has_nodes(snapshot, label); });
  if (!any_in_memtable) return image.facts;
  return snapshot.adjacency_cache ? snapshot.adjacency_cache->copy_facts(snapshot, image) : nullptr;
}

ExecResult<std::shared_ptr<const NodeSetBits>> live_bits(const Snapshot& snapshot, const CsrAdjacency& image,
                                                         const std::vector<std::string>& labels) {
  const std::string key = set_key(labels);
  const std::shared_ptr<ImageFacts> facts = facts_for(snapshot, image, labels);
  if (facts) {
    if (auto kept = facts->set_bits(key)) return kept;
  }
  const auto keys = static_cast<uint32_t>(image.keys.size());
  NodeSetBits bits;
  // Rounded up to whole words: 65 nodes take 2.
  bits.words.assign((image.keys.size() + image.other_nodes.size() + 63) / 64, 0);
  if (labels.size() == 1) {
    // The label's live ids, merged with both ascending runs of the image's
    // nodes: what is left over the image does not number.
    auto live = snapshot.live_node_ids(labels[0]);
    if (!live.ok()) return Err(ExecError(std::move(live).error()));
    if (!live.value()) return std::shared_ptr<const NodeSetBits>();
    const std::vector<NodeId>& ids = *live.value();
    const uint64_t numbered =
        mark_live(image.keys, 0, ids, bits.words) + mark_live(image.other_nodes, keys, ids, bits.words);
    // With 10 live ids of which 7 were marked, 3 are left. This counts on `keys` and `other_nodes`
    // sharing no id.
    bits.live_unnumbered = ids.size() - numbered;
  } else {
    // Bits are only ever added, so a node live under any one of the labels ends up set.
    for (const std::string& label : labels) {
      const auto mark = [&](std::span<const NodeId> nodes, uint32_t first) -> ExecResult<bool> {
        auto here = graph_reads::nodes_present(snapshot, label, nodes);
        if (!here.ok()) return Err(ExecError(std::move(here).error()));
        if (!here.value()) return false;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          const auto n = static_cast<uint32_t>(first + i);
          if ((*here.value())[i]) bits.words[n >> 6] |= uint64_t{1} << (n & 63);
        }
        return true;
      };
      ZORBEL_ASSIGN_OR_RETURN(bool keys_known, mark(image.keys, 0));
      ZORBEL_ASSIGN_OR_RETURN(bool others_known, mark(image.other_nodes, keys));
      // One label that cannot be told voids the whole answer, since its nodes would otherwise read
      // as not live.
      if (!keys_known || !others_known) return std::shared_ptr<const NodeSetBits>();
    }
  }
  // With no place to keep them, the bits go to this caller alone and the next call works them out
  // again.
  if (!facts) return std::make_shared<const NodeSetBits>(std::move(bits));
  return facts->keep(key, std::move(bits));
}

}  // namespace zorbel::walker
