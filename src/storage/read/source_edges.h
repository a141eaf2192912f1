// The live edges of one edge type of many nodes at once: what
// Snapshot::edge_lookup_via_sst gives for each node, read with one pass
// over each edge file that holds many of the nodes, instead of one lookup
// per node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/read.h"

namespace zorbel {

// Which properties of the edges to read.
struct EdgePropertyReads {
  bool any = false;                  // none when false
  bool all = true;                   // every property, else `names`
  std::vector<std::string> names;    // ascending, distinct
  // Whether a reader that takes packed numbers asks for them (see
  // EdgePropertyCells).
  bool pack_numbers = false;
};

// The values of one property over a list of edges: (edge, value), the
// edges ascending. When numbers are packed, a list whose edges follow one
// another from `first` without a gap, each holding a float (or each an
// integer), holds them in `floats` (or `ints`) instead of `cells`, one per
// edge from `first` on.
struct EdgePropertyCells {
  std::string name;
  std::vector<std::pair<std::size_t, PropertyValue>> cells;
  std::size_t first = 0;
  std::vector<double> floats{};
  std::vector<int64_t> ints{};

  // The edges the packed numbers hold (0 when the list is not packed).
  std::size_t packed() const { return floats.size() + ints.size(); }
  // Moves packed numbers into `cells`.
  void unpack();

  friend bool operator==(const EdgePropertyCells&, const EdgePropertyCells&) = default;
};

struct CsrAdjacency;

// The id of each partner number, for edges read without their partners'
// ids.
struct PartnerIds {
  std::shared_ptr<const CsrAdjacency> image;  // numbers below its keys and other nodes
  std::vector<NodeId> extra;                  // the numbers after those, in order

  NodeId operator()(uint32_t number) const;
  // The ids of the numbers in three runs, one after another in number
  // order, each ascending: the image's keys, its other nodes, `extra`.
  std::array<std::span<const NodeId>, 3> runs() const;
};

// Each edge's partner number: held here, or a slice of a numbered image's
// own numbers, kept alive with the image (never written through).
class PartnerNumbers {
 public:
  PartnerNumbers() = default;
  PartnerNumbers(std::vector<uint32_t> held) : held_(std::move(held)) {}  // NOLINT implicit
  PartnerNumbers(std::shared_ptr<const CsrAdjacency> image, std::span<const uint32_t> slice)
      : image_(std::move(image)), slice_(slice) {}

  std::span<const uint32_t> values() const { return image_ ? slice_ : std::span<const uint32_t>(held_); }
  std::size_t size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const uint32_t* data() const { return values().data(); }
  uint32_t operator[](std::size_t i) const { return values()[i]; }
  auto begin() const { return values().begin(); }
  auto end() const { return values().end(); }
  // Whether the numbers are a slice of an image's.
  bool in_image() const { return image_ != nullptr; }

 private:
  std::vector<uint32_t> held_;
  std::shared_ptr<const CsrAdjacency> image_;
  std::span<const uint32_t> slice_;
};

// Each edge's partner id: held here, or an image's whole partner list,
// kept alive with the image (never written through).
class PartnerIdList {
 public:
  PartnerIdList() = default;
  PartnerIdList(std::vector<NodeId> held) : held_(std::move(held)) {}  // NOLINT implicit
  explicit PartnerIdList(std::shared_ptr<const std::vector<NodeId>> shared) : shared_(std::move(shared)) {}

  const std::vector<NodeId>& values() const { return shared_ ? *shared_ : held_; }
  std::size_t size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const NodeId& operator[](std::size_t i) const { return values()[i]; }
  auto begin() const { return values().begin(); }
  auto end() const { return values().end(); }
  // Whether the ids are an image's own list.
  bool in_image() const { return shared_ != nullptr; }
  // The ids as a list others may keep: the image's, or the held ones moved
  // into one (this list is left empty).
  std::shared_ptr<const std::vector<NodeId>> share() &&;

  friend bool operator==(const PartnerIdList& a, const PartnerIdList& b) { return a.values() == b.values(); }
  friend bool operator==(const PartnerIdList& a, const std::vector<NodeId>& b) { return a.values() == b; }

 private:
  std::vector<NodeId> held_;
  std::shared_ptr<const std::vector<NodeId>> shared_;
};

struct SourceEdgeLists {
  // The edges of source k: [begin[k], begin[k + 1]), ascending by partner.
  std::vector<uint32_t> begin;
  PartnerIdList partners;
  // When properties were read: each name read (every name found when all
  // are read) with its cells, in one list or in several whose edges follow
  // one another in the order of the lists.
  std::vector<EdgePropertyCells> properties;
  // Per edge, when properties were read: what its properties take held in
  // a property map (property_entry_bytes of each).
  std::vector<uint64_t> property_bytes;
  // When the edges came without properties from the numbered adjacency
  // image: each partner's dense number, one per distinct node, below
  // `numbers` (else empty).
  PartnerNumbers partner_numbers;
  uint32_t numbers = 0;
  // With the numbers from the image: each number's id (the only ids when
  // `partners` is empty).
  std::optional<PartnerIds> number_ids;
};

// Gathers the properties read of a list of edges, edge by edge, into the
// cells and per-edge bytes of a SourceEdgeLists.
class EdgePropertySink {
 public:
  explicit EdgePropertySink(const EdgePropertyReads& reads);

  // Room for `edges` edges, each with a cell (or a packed number) of every
  // name read by name.
  void reserve(std::size_t edges);
  // Whether `name` is read.
  bool reads(std::string_view name) const;
  // Starts the next edge; edges are numbered from 0 in the order started.
  void next_edge();
  // Puts `value` under `name` on the current edge, replacing what was put
  // under that name before on it; a name not read is dropped. With packed
  // numbers asked for, a name's numbers stay packed while each edge from
  // its first on puts one number of the first one's kind.
  void put(std::string_view name, PropertyValue value);
  // Moves the cells and the bytes gathered into `lists`.
  void finish(SourceEdgeLists& lists);

 private:
  EdgePropertyCells* cells_of(std::string_view name);
  // Appends `value` to the packed numbers of `list` at `edge`; false (and
  // nothing put) when that would not keep them packed.
  bool put_packed(EdgePropertyCells& list, std::size_t edge, const PropertyValue& value);

  bool all_;
  bool pack_;
  std::size_t reserved_ = 0;  // the edges room is asked for
  std::vector<EdgePropertyCells> properties_;
  std::vector<uint64_t> bytes_;
  std::size_t last_ = 0;  // the list found last, tried first
};

// The live edges of `edge_type` leaving (Out) or reaching (In) `node`:
// those Snapshot::edge_lookup_via_sst gives, in its order and with its
// errors, without an edge view each. Appends each edge's partner to
// `partners`, starts an edge in `sink` and puts the properties it reads
// there, and appends what all the edge's properties would hold in a
// property map (property_entry_bytes of each) to `property_bytes`.
StorageStatus node_edge_lists(const Snapshot& snapshot, const std::string& edge_type, const NodeId& node,
                              EdgeDirection direction, std::vector<NodeId>& partners, EdgePropertySink& sink,
                              std::vector<uint64_t>& property_bytes);

// The live edges of `edge_type` leaving (Out) or reaching (In) each of
// `sources` (ascending, distinct). Without `partner_ids`, edges answered by
// the numbered image without properties come with their partners' numbers
// only (`number_ids` tells the ids).
StorageResult<SourceEdgeLists> edges_of_sources(const Snapshot& snapshot, const std::string& edge_type,
                                                std::span<const NodeId> sources, EdgeDirection direction,
                                                const EdgePropertyReads& reads, bool partner_ids = true);

// Of pairs of nodes: per pair, whether a live edge joins them, and the
// live edges of its source.
struct EdgesBetween {
  std::vector<uint8_t> found;
  std::vector<uint32_t> degrees;
};

// Where each pair's source stands among distinct ids, ascending: sources[i]
// is ids[place[i]].
struct SourcePlaces {
  std::span<const NodeId> ids;
  std::span<const uint32_t> place;
};

// Per pair i, whether a live edge of `edge_type` leads from sources[i] to
// targets[i] (Out) or from targets[i] to sources[i] (In), and how many live
// edges of the type leave (Out) or reach (In) sources[i]; the newest record
// of an edge counts, the memtable's on equal lsns. Found by binary searches
// in the type's adjacency images with the memtable's records merged in.
// Nothing when the image is neither cached nor worth building for that
// many nodes, or the memtable holds many records of the type beside the
// pairs; the caller then reads the sources' edges. With `places` (one
// per pair, over not many more ids than pairs), the sources' keys are
// found once per id of theirs, in id order, rather than once per pair.
StorageResult<std::optional<EdgesBetween>> edges_between(const Snapshot& snapshot, const std::string& edge_type,
                                                         EdgeDirection direction, std::span<const NodeId> sources,
                                                         std::span<const NodeId> targets,
                                                         const SourcePlaces* places = nullptr);

}  // namespace zorbel
