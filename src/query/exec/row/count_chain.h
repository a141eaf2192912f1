// The walks of a chain of single hops from every live node of one label,
// counted over the numbered adjacency images of the hops' edge types and
// directions without a numbering of their own: each image keeps, beside
// it, which of its nodes are live under a set of labels, how many live
// partners each of its keys has, and where each of its nodes sits among
// the keys of the next hop's image, for later queries of its manifest
// version. The walks are summed from the last hop back to the starts
// (a node's walks onward are the sum of its live partners' walks onward);
// the steps are those of the walk over lists taken whole: a step per start
// and per edge of it read, and at each later hop a step per distinct live
// node reached and per edge of it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/values/errors.h"
#include "storage/read/adjacency_facts.h"
#include "storage/read/read.h"

namespace zorbel {
struct CsrAdjacency;
}

namespace zorbel::walker {

// The edges of one partner list that a filter over the edges keeps: a bit
// per partner slot of the numbered image it was decided over (set: kept).
struct EdgesKept {
  std::shared_ptr<const CsrAdjacency> image;
  std::shared_ptr<const NodeSetBits> keep;
};

struct ChainHop {
  // The partner lists it follows: an edge type in a direction each.
  std::vector<std::pair<std::string, EdgeDirection>> lists;
  // A destination counts when live under one of `labels` (and among
  // `kept`, ascending ids, when given).
  std::vector<std::string> labels;
  std::optional<std::vector<NodeId>> kept;
  // Per list, when given: the edges it follows (a list without an entry,
  // or with a null one, follows all of its edges).
  std::vector<std::shared_ptr<const EdgesKept>> kept_edges;
};

struct ChainStart {
  std::string label;
  // The starts are held to these live nodes of the label, ascending, when
  // given.
  std::optional<std::vector<NodeId>> kept;
};

struct ChainCount {
  uint64_t walks = 0;
  uint64_t steps = 0;
  // For distinct ends: their ids, ascending.
  std::vector<NodeId> ends;
  // For walks per start: the starts with walks, ascending, and the walks
  // of each.
  std::vector<NodeId> starts;
  std::vector<uint64_t> start_walks;
};

// What a chain count counts: its walks (in all, or per start as well), the
// distinct nodes they end at, or the distinct pairs of a start and a node
// its walks end at. The distinct ones take a step per start and per edge
// of it read, and at each later hop a step per distinct live node reached
// (from each start apart, for pairs) and per edge of it read.
enum class ChainCounted : uint8_t { Walks, WalksPerStart, DistinctEnds, DistinctPairs };

// The partner lists a chain count of `chain` reads, each once in the
// order the hops name them, and with each the label sets whose live nodes
// the count marks on its image: the destinations' of the hops that follow
// it, and `start_label` for the first hop's lists.
struct ChainLists {
  std::vector<std::pair<std::string, EdgeDirection>> lists;
  std::vector<std::vector<std::vector<std::string>>> marks;
};
ChainLists chain_lists(const std::vector<ChainHop>& chain, const std::string& start_label);

// The numbered images of `lists` (an edge type in a direction each) as the
// snapshot sees them, in that order: those not cached yet built side by
// side, one a thread, each then marking the live nodes of the label sets
// `marks` names for it (one entry per list, or none) where its facts keep
// them and they are not kept yet. The snapshot must have an adjacency
// cache. A failure to mark is met again by the caller as it asks.
std::vector<StorageResult<std::shared_ptr<const CsrAdjacency>>> chain_images(
    const Snapshot& snapshot, const std::vector<std::pair<std::string, EdgeDirection>>& lists,
    const std::vector<std::vector<std::vector<std::string>>>& marks);

// Nothing when the images are switched off or one holds tombstones, when
// the memtable holds edges of a type the chain follows, when a hop other
// than the last follows more than one list, when only lookups can tell
// which nodes are live, or when the starts are no more than `few_starts`
// (the caller counts those otherwise); for distinct counts, also when a
// hop follows more than one list; for walks per start, when the first hop
// does; and when a list's kept edges were decided over another image than
// the one the count reads. An edge a list does not
// keep is read (and its step taken) but continues no walk.
ExecResult<std::optional<ChainCount>> count_chain(const Snapshot& snapshot, const ChainStart& start,
                                                  const std::vector<ChainHop>& hops, std::size_t few_starts,
                                                  ChainCounted counted = ChainCounted::Walks);

}  // namespace zorbel::walker
