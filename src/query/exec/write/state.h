// WriteState: what one writing query knows about its own mutations.
//
// Every mutation goes through it to the writer session. It keeps the latest
// staged state of every node and relationship the query wrote (and of those
// the session staged before it), so that later rows and clauses build on it
// instead of on their own stale copies, and an image of the memtable with
// the staged mutations applied, so that reads inside the query see them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/mem_key.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/record_blocks.h"
#include "query/exec/values/errors.h"
#include "query/exec/values/value.h"
#include "query/exec/write/id_index.h"
#include "query/exec/write/set_record.h"
#include "storage/read/read.h"
#include "storage/session/ingest.h"

namespace zorbel::writer {

// The canonical key of a value for the equality MERGE uses: like value_key,
// except that a float of integral value keys as the equal integer.
std::string merge_key(const RuntimeValue& value);

class WriteState {
 public:
  explicit WriteState(WriterSession& session);
  ~WriteState();
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;

  WriterSession& session() { return session_; }

  // Takes what the session staged before the query as written by the query:
  // the query commits it, so its reads and checks must see it. Called once,
  // before the query's first read or write.
  ExecStatus take_staged_batch();

  // --- Staging ---
  // `fresh`: the id was just generated, so no stored node can have it.
  ExecStatus upsert_node(const std::string& label, const NodeId& id, PropertyMap properties,
                         bool fresh = false);
  // The same upsert from a flat property list in ascending name order, each
  // name once: no map is built.
  ExecStatus upsert_node(const std::string& label, const NodeId& id, PropertyList properties);
  // Makes room for `count` more node writes about to be staged.
  void reserve_node_writes(std::size_t count) {
    session_.reserve_staged(count);
    if (unapplied_.capacity() - unapplied_.size() < count) {
      unapplied_.reserve(std::max(unapplied_.size() + count, 2 * unapplied_.capacity()));
    }
  }
  // The same upsert from a whole record as encode_write_record_into writes
  // it, encoded without fault.
  ExecStatus upsert_node_record(const std::string& label, const NodeId& id, std::string_view record);
  // The same for a node this query has not written (the caller knows), which
  // is not looked up now.
  ExecStatus upsert_new_node_record(const std::string& label, const NodeId& id, std::string_view record);
  // upsert_new_node_record of the node ids[i] of `label` with records[i],
  // for every i in order, staged together. The records are kept as they
  // are, not copied.
  ExecStatus upsert_new_node_records(const std::string& label, std::span<const NodeId> ids,
                                     std::vector<Bytes> records);
  // The same for the last step of a query, after which it reads and writes
  // nothing: the records go into the open batch without the query keeping
  // its own account of them.
  ExecStatus upsert_last_node_records(const std::string& label, std::span<const NodeId> ids,
                                      std::vector<Bytes> records);
  ExecStatus upsert_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                         PropertyMap properties);
  ExecStatus tombstone_node(const std::string& label, const NodeId& id);
  ExecStatus tombstone_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst);

  // --- Reads ---
  // The last commit, with the session's caches; stable for the whole query.
  const Snapshot& committed() const { return committed_; }
  // The last commit with everything this query staged so far. Copies share
  // the snapshot's own lookup maps, so a copy taken before a prefetch keeps
  // its results. The staged mutations are applied to the memtable image
  // here, in one go, so a query that never reads after writing never
  // builds it.
  const Snapshot& current();

  // The latest state of a node or relationship this query wrote: nullptr
  // when it wrote none, an empty optional when it deleted it. The pointer
  // holds until the next mutation.
  ExecResult<const std::optional<PropertyMap>*> written_node(const std::string& label, const NodeId& id);
  const std::optional<PropertyMap>* written_edge(const std::string& edge_type, const NodeId& src,
                                                 const NodeId& dst) const;
  // Whether this query wrote (or deleted) the node.
  bool node_written(const std::string& label, const NodeId& id) const { return find_written(label, id) != nullptr; }
  // Whether the node or relationship is deleted in the query's view: the
  // query (or the session's batch before it) tombstoned it last.
  bool node_deleted(const std::string& label, const NodeId& id) const {
    const NodeWrite* w = find_written(label, id);
    return w != nullptr && !w->live;
  }
  bool edge_deleted(const std::string& edge_type, const NodeId& src, const NodeId& dst) const {
    const std::optional<PropertyMap>* w = written_edge(edge_type, src, dst);
    return w != nullptr && !w->has_value();
  }
  bool any_node_written() const { return written_nodes_ != 0; }
  bool any_edge_written() const { return written_edges_ != 0; }
  bool is_fresh(const NodeId& id) const { return fresh_.count(id) != 0; }

  // The current properties of a node or relationship (none when it does not
  // exist), always complete whatever a read bound in a row.
  ExecResult<std::optional<PropertyMap>> node_properties(const std::string& label, const NodeId& id);
  ExecResult<std::optional<PropertyMap>> edge_properties(const std::string& edge_type, const NodeId& src,
                                                         const NodeId& dst);
  // The same properties as values of the query (none when the node does
  // not exist). A committed record in the form the engine writes is read in
  // place instead of through a property map.
  ExecResult<std::optional<ValueMap>> node_values(const std::string& label, const NodeId& id);
  // Stages the record node_values read in place for the node, with `key`
  // set to `value`, while that record is still the node's state (the query
  // has not written the node) and set_in_record can set it; false when it
  // staged nothing.
  ExecResult<bool> upsert_read_record(const std::string& label, const NodeId& id, const std::string& key,
                                      const PropertyValue& value);
  // Reads the given nodes of `label` ahead, in one batch, for later
  // node_properties calls.
  ExecStatus prefetch_nodes(const std::string& label, const std::vector<NodeId>& ids);

  // The live edges of one type of a node as the query sees them now, with
  // their properties.
  ExecResult<std::vector<EdgeView>> current_edges(const std::string& edge_type, const NodeId& node,
                                                  EdgeDirection direction);
  // Every edge type of the namespace and of the query's own writes, ascending.
  std::vector<std::string> all_edge_types() const;

  // Node values of `label` whose property `property` may equal `value` under
  // merge_key, as the query sees them now; the caller checks every property.
  // `rows_hint` is the number of lookups expected: many lookups build an
  // index once instead of reading per lookup.
  ExecResult<std::vector<NodeView>> nodes_by_property(const std::string& label, const std::string& property,
                                                      const RuntimeValue& value, std::size_t rows_hint);
  // Every live node of `label` as the query sees it now.
  ExecResult<std::vector<NodeView>> all_nodes(const std::string& label);

  // A node deleted without DETACH: checked for remaining relationships when
  // the query's writes are done.
  void note_plain_delete(const std::string& label, const NodeId& id);
  ExecStatus check_plain_deletes();

  // The row with every node and relationship this query wrote replaced by
  // its latest state.
  ExecStatus refresh_row(Row& row);

 private:
  struct IdPairHash {
    std::size_t operator()(const std::pair<NodeId, NodeId>& ids) const {
      return NodeIdHash()(ids.first) * 31 + NodeIdHash()(ids.second);
    }
  };
  // The latest staged state of a written node: its encoded record, and its
  // property map while held. Only the node written last and nodes read back
  // hold their maps, so a query writing many nodes does not keep a map per
  // node for its whole run.
  struct NodeWrite {
    bool live = false;  // false: deleted
    Bytes payload;      // the staged record of a live node
    bool held = false;  // `properties` holds the state (always for a deleted node)
    std::optional<PropertyMap> properties;
  };
  // The written nodes of one label, in the order first written, and the
  // written relationships of one type with their latest staged state.
  struct NodeWrites {
    IdIndex index;
    std::deque<std::pair<NodeId, NodeWrite>> writes;
    // The index covers the first `indexed` writes; the others were added by
    // upsert_new_node_record and are indexed at the next lookup.
    std::size_t indexed = 0;
    void index_all();
  };
  using EdgeWrites = std::unordered_map<std::pair<NodeId, NodeId>, std::optional<PropertyMap>, IdPairHash>;
  struct CommittedIndex {
    std::vector<NodeView> nodes;
    std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  };
  using StagedIndex = std::unordered_map<std::string, std::unordered_set<NodeId, NodeIdHash>>;
  using IndexKey = std::pair<std::string, std::string>;  // (label, property)

  // A buffer of its own for an encoded record.
  Bytes keep_record(std::string_view record);
  // Counts `count` nodes written without being looked up: the write held
  // last lets go of its map, and the query's view is taken again.
  void note_new_nodes_written(std::size_t count);
  ExecResult<Bytes> stage_node_record(const std::string& label, const NodeId& id, const StorageStatus& encoded);
  Bytes stage_node_record(const std::string& label, const NodeId& id, std::string_view record);
  // `properties`: the new state of a live node when the caller has it as a
  // map; nothing for a deleted node, or to keep only the record.
  ExecStatus note_written_node(const std::string& label, const NodeId& id, bool live,
                               std::optional<PropertyMap> properties, Bytes payload);
  NodeWrite* find_written(const std::string& label, const NodeId& id);
  const NodeWrite* find_written(const std::string& label, const NodeId& id) const;
  // The state of a written node, decoded from its record when not held.
  ExecResult<const std::optional<PropertyMap>*> state_of(NodeWrite& write);
  void note_written_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                         std::optional<PropertyMap> properties);
  ExecResult<StagedIndex*> staged_index(const std::string& label, const std::string& property);
  // The highest lsn of the committed node files of `label` (0: none).
  uint64_t newest_file_lsn(const std::string& label);
  // The committed memtable's entry of a node when it is newer than every
  // record of the label's node files, so that it alone is the node's
  // committed state; else nullptr.
  const MemValue* memtable_version(const std::string& label, const NodeId& id);

  WriterSession& session_;
  Snapshot committed_;
  // The published memtable with this query's mutations applied, up to the
  // ones not applied yet, in staging order.
  MemtableEntries overlay_;
  std::vector<std::pair<MemKey, MemValue>> unapplied_;
  std::optional<Snapshot> current_;
  std::map<std::string, NodeWrites, std::less<>> nodes_;
  std::map<std::string, EdgeWrites, std::less<>> edges_;
  std::size_t written_nodes_ = 0;
  // The write whose map is held because it was written last.
  NodeWrite* held_last_ = nullptr;
  std::size_t written_edges_ = 0;
  std::unordered_set<NodeId, NodeIdHash> fresh_;
  std::set<std::string> staged_edge_types_;
  std::vector<NodeKey> plain_deletes_;
  // Where write records are encoded before they get a buffer of their own.
  std::string scratch_;
  // Where node_values reads a record in place, and the records it read so,
  // by label and id, until the query writes their nodes.
  RecordMembers members_;
  using ReadRecords = std::unordered_map<NodeId, Bytes, NodeIdHash>;
  std::map<std::string, ReadRecords, std::less<>> read_records_;
  // The blocks that the records of a query writing many are copied into;
  // see keep_record.
  RecordBlocks blocks_;
  std::size_t records_kept_ = 0;
  std::map<IndexKey, CommittedIndex> committed_indexes_;
  std::map<IndexKey, StagedIndex> staged_indexes_;
  std::map<std::string, uint64_t, std::less<>> newest_file_lsns_;
};

}  // namespace zorbel::writer
