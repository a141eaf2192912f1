// The adjacency cache: per manifest version, edge type and direction, a
// compressed-sparse-row image of every edge file of that type and direction
// (each key with its partners, their lsns and tombstone flags, merged newest
// first across the files). It holds no properties. Images are immutable and
// shared; the cache evicts the images of the oldest manifest versions first
// when an insertion would exceed its byte budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/adjacency_facts.h"
#include "storage/sst/views.h"

namespace zorbel {

struct EdgeColumn;
struct Snapshot;

// Reads ZORBEL_ADJACENCY now: false only when it is exactly "0".
bool adjacency_enabled();

struct CsrAdjacency {
  std::string edge_type;
  std::vector<NodeId> keys;        // strictly ascending
  std::vector<uint32_t> offsets;   // keys.size() + 1 entries, first 0, last = edge count
  std::vector<NodeId> partners;    // ascending within a key
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;  // 1: the edge's newest record is a tombstone
  uint64_t version = 0;
  EdgeDirection direction = EdgeDirection::Out;
  // Dense numbers of the image's nodes, made on request (number_nodes): a
  // key's number is its position in `keys`; a partner that is no key's has
  // keys.size() plus its position in `other_nodes` (ascending, distinct).
  bool numbered = false;
  std::vector<NodeId> other_nodes;
  std::vector<uint32_t> partner_numbers;  // per partner slot
  // Whether any edge's newest record is a tombstone (told with the numbers).
  bool any_tombstone = false;
  // What counts learn of the numbered nodes, kept for later queries of the
  // version (made with the numbers).
  std::shared_ptr<ImageFacts> facts;
  // An image of the files with a memtable's records of the type merged over
  // them (see get_or_build_overlaid) holds live edges alone and tells per
  // slot the slot of the files' image it keeps (kFromMemtable: an edge the
  // memtable holds), over `base_edges` slots of the files' image.
  static constexpr uint32_t kFromMemtable = UINT32_MAX;
  bool overlaid = false;
  std::vector<uint32_t> base_slots;
  uint64_t base_edges = 0;

  // Reserved memory: 16 per key, partner slot and other node, 4 per offset,
  // partner number and base slot, 8 per lsn, 1 per tombstone, the edge
  // type's capacity, the room of the facts, and 64.
  uint64_t charge_bytes() const;
};

// The edges of one key of an image: three parallel slices.
struct CsrSlice {
  std::span<const NodeId> partners;
  std::span<const uint64_t> lsns;
  std::span<const uint8_t> tombstones;
};

// The slices of `key`, or nothing when the image has no edge of it.
std::optional<CsrSlice> csr_find_key(const CsrAdjacency& image, const NodeId& key);

struct AdjacencyKey {
  uint64_t version = 0;
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::Out;
  friend bool operator==(const AdjacencyKey&, const AdjacencyKey&) = default;
};

struct AdjacencyStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> evictions{0};
};

// From this share of a type's keys on (one in this many), reading the
// edges of nodes of the type goes through its whole image or whole file.
constexpr uint64_t kImageShare = 8;
// Building an image costs about as much per edge as this many key
// comparisons of a lookup: nodes whose lookups would compare more keys
// than that per edge of the type are read through the image.
constexpr uint64_t kComparesPerEdge = 64;

class AdjacencyCache {
 public:
  // A budget of 0 is raised to 1.
  explicit AdjacencyCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes == 0 ? 1 : budget_bytes) {}
  AdjacencyCache(const AdjacencyCache&) = delete;
  AdjacencyCache& operator=(const AdjacencyCache&) = delete;

  std::shared_ptr<const CsrAdjacency> get(const AdjacencyKey& key);
  // Caches `image` under `key` unless another caller did first; returns the
  // image now cached. An image heavier than the budget goes in alone, for
  // the call that built it: settle lets it go.
  std::shared_ptr<const CsrAdjacency> insert(const AdjacencyKey& key, CsrAdjacency image);
  // The image of (the snapshot's version, edge type, direction), built on a
  // miss; a failed build caches nothing.
  StorageResult<std::shared_ptr<const CsrAdjacency>> get_or_build(const Snapshot& snapshot,
                                                                  const std::string& edge_type,
                                                                  EdgeDirection direction);
  // The same image with its nodes numbered; the numbered image replaces
  // the plain one in the cache, charged for what it adds.
  StorageResult<std::shared_ptr<const CsrAdjacency>> get_or_build_numbered(const Snapshot& snapshot,
                                                                           const std::string& edge_type,
                                                                           EdgeDirection direction);

  // The edges of (edge type, direction) as the snapshot sees them: the
  // image above (numbered if asked) while the memtable holds no record of
  // the type; else the files' image with the memtable's records merged over
  // it, numbered, without tombstones. That one is made once per memtable
  // copy and kept while the copy is the newest asked for, charged to the
  // budget like the images.
  StorageResult<std::shared_ptr<const CsrAdjacency>> get_or_build_overlaid(const Snapshot& snapshot,
                                                                           const std::string& edge_type,
                                                                           EdgeDirection direction, bool numbered);

  // The numbered image get_or_build_overlaid would give for (edge type,
  // direction) when it is made already; else null. Nothing is built, kept
  // or counted.
  std::shared_ptr<const CsrAdjacency> numbered_at_hand(const Snapshot& snapshot, const std::string& edge_type,
                                                       EdgeDirection direction) const;

  // Facts about the nodes of `image` (a numbered image that reads of the
  // snapshot take) that hold for the snapshot's memtable copy alone, as
  // those about labels the memtable holds nodes of do: a merged image's own
  // (it serves one copy); for a files' image, facts kept beside it for the
  // copy while the copy is the newest asked for, their room charged to the
  // budget. Null when they do not fit the budget.
  std::shared_ptr<ImageFacts> copy_facts(const Snapshot& snapshot, const CsrAdjacency& image);

  // The cells of `name` over the slots of the merged image `image`, when
  // kept with it; else null.
  std::shared_ptr<const EdgeColumn> overlay_column(const CsrAdjacency& image, const std::string& name) const;
  // Keeps `column` as those cells while `image` is the merged image kept,
  // charged to the budget when it fits there beside the images.
  void keep_overlay_column(const CsrAdjacency& image, const std::string& name,
                           std::shared_ptr<const EdgeColumn> column);

  // The image for reading the edges of `nodes` nodes of (edge type,
  // direction): the cached one (numbered if asked); else one built now when
  // the nodes are at least one in kImageShare of the keys of the type's
  // files in that direction, or their lookups would compare more keys than
  // kComparesPerEdge per edge of the type, as building reads every edge of
  // the type; else nothing, and the nodes are read from the files that may
  // hold them.
  StorageResult<std::shared_ptr<const CsrAdjacency>> get_for_nodes(const Snapshot& snapshot,
                                                                   const std::string& edge_type,
                                                                   EdgeDirection direction, uint64_t nodes,
                                                                   bool numbered = false);

  // Evicts, oldest versions first, until what the images hold is within the
  // budget. The owner calls it once a call is done, so that an image heavier
  // than the budget serves the call that built it and no later one.
  void settle();

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t used_bytes() const;
  size_t size() const;
  const AdjacencyStats& stats() const { return stats_; }

 private:
  struct KeyHash {
    size_t operator()(const AdjacencyKey& k) const;
  };
  // Caches `image` under `key`; an image cached there already stays unless
  // `replace` says whether it gives way (the lock is held).
  template <typename Replace>
  std::shared_ptr<const CsrAdjacency> put(const AdjacencyKey& key, CsrAdjacency image, Replace replace);
  // With mu_ held: evicts, oldest versions first, until an image of
  // `charge` more bytes fits the budget or the map is empty.
  void evict_for(uint64_t charge);

  const uint64_t budget_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<AdjacencyKey, std::shared_ptr<const CsrAdjacency>, KeyHash> map_;
  // Per (edge type, direction): the merged image of one memtable copy and
  // the columns kept over its slots, with the copy held so that its
  // identity is not reused meanwhile, and what they are charged.
  struct Overlay {
    MemtableEntries memtable;
    std::shared_ptr<const CsrAdjacency> image;
    std::map<std::string, std::shared_ptr<const EdgeColumn>, std::less<>> columns;
    uint64_t charge = 0;
  };
  std::map<std::pair<std::string, EdgeDirection>, Overlay> overlays_;
  // Per (edge type, direction): facts about the nodes of the files' image
  // of `version` that hold for one memtable copy, held likewise.
  struct CopyFacts {
    MemtableEntries memtable;
    uint64_t version = 0;
    std::shared_ptr<ImageFacts> facts;
    uint64_t charge = 0;
  };
  std::map<std::pair<std::string, EdgeDirection>, CopyFacts> copy_facts_;
  // With mu_ held: gives back what an entry of either map was charged.
  void refund(uint64_t charge);
  uint64_t used_bytes_ = 0;
  AdjacencyStats stats_;
};

namespace adjacency {
// Reads every edge file of (edge type, direction) in the snapshot and lays
// out their newest records per (key, partner).
StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snapshot, const std::string& edge_type,
                                            EdgeDirection direction);
// The live edges of `base` (the files' image of the snapshot's version)
// with the memtable's records of its edge type merged over them, per
// (key, partner) the newest record winning; not numbered.
StorageResult<CsrAdjacency> overlay_adjacency(const Snapshot& snapshot, const CsrAdjacency& base);
// Numbers the nodes of `image` (see CsrAdjacency).
void number_nodes(CsrAdjacency& image);
}  // namespace adjacency

}  // namespace zorbel
