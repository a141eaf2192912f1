/*
 * Keeps what a running query has written on top of the snapshot it began with, so that its later
 * steps read their own writes. Each write is encoded, staged in the session under a sequence
 * number, queued in unapplied_ and then noted in nodes_ or edges_. Point reads try those notes
 * first and fall back to committed_, while scans and edge walks go through current(), which folds
 * unapplied_ into overlay_ when needed. Noting a write drops the cached current_, so a staged
 * write must be noted before anything reads again. Indexes built for property lookups are kept in
 * step by note_written_node.
 */
#include "query/exec/write/state.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/write_record.h"
#include "query/exec/values/value_key.h"

namespace zorbel::writer {

namespace {

// Below this many expected lookups a MERGE reads per lookup; from it on it
// scans the label once and indexes it.
constexpr std::size_t kIndexFromRows = 8;

std::string node_text(const NodeId& id) { return id.to_string(); }

bool is_unique_property(const Snapshot& snapshot, const std::string& label, const std::string& property) {
  const LabelDef def = snapshot.label_def(label);
  for (const PropertyDef& p : def.properties) {
    if (p.name == property) return p.unique;
  }
  return false;
}

}  // namespace

std::string merge_key(const RuntimeValue& value) {
  if (!value.is(RuntimeValue::Kind::Float) && !value.is(RuntimeValue::Kind::Integer)) return value_key(value);
  // Numbers compare as doubles, so they key by their double: every integer
  // and every integral float within the 64-bit range keys as the integer the
  // double holds, so equal numbers share a key (integers that round to one
  // double share it too; the caller compares the values themselves).
  const double f =
      value.is(RuntimeValue::Kind::Integer) ? static_cast<double>(value.as_integer()) : value.as_float();
  // The upper bound is exclusive because 2^63 itself does not fit int64_t, and the range test must
  // come before the cast, which is undefined outside it. Integer 3 and float 3.0 both give "i:3",
  // while 2.5, infinities and NaN fall through to value_key.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isfinite(f) && f == std::trunc(f) && f >= -kTwoTo63 && f < kTwoTo63) {
    return "i:" + std::to_string(static_cast<int64_t>(f));
  }
  // Integers close to the 64-bit maximum round up to 2^63 and miss the range above. Keying them as
  // that double gives them the same key as the float 2^63.
  if (value.is(RuntimeValue::Kind::Integer)) return value_key(RuntimeValue::floating(f));
  return value_key(value);
}

// overlay_ is initialised from committed_, so the class must declare committed_ before it.
WriteState::WriteState(WriterSession& session)
    : session_(session), committed_(session.snapshot()), overlay_(committed_.memtable) {}

WriteState::~WriteState() = default;

// Takes over writes that were staged in the session earlier, so that they read like the query's
// own. Node payloads are passed on undecoded and decoded when needed, but edge records are decoded
// at once because edges_ holds only property maps. An edge without properties stands for a deleted
// one.
ExecStatus WriteState::take_staged_batch() {
  for (const PendingInsert& insert : session_.staged()) {
    unapplied_.emplace_back(insert.key, MemValue{insert.lsn, insert.payload});
    const bool live = insert.payload.has_value();
    if (insert.key.is_node()) {
      const NodeKey& key = insert.key.as_node();
      ZORBEL_TRY(note_written_node(key.label, key.id, live, std::nullopt, live ? *insert.payload : Bytes()));
      continue;
    }
    const EdgeKey& key = insert.key.as_edge();
    std::optional<PropertyMap> properties;
    if (live) {
      StorageResult<EdgeWriteRecord> record = decode_edge_write_record(insert.payload->view());
      if (!record.ok()) return Err(ExecError(record.error()));
      properties = std::move(record->properties);
    }
    staged_edge_types_.insert(key.edge_type);
    note_written_edge(key.edge_type, key.src, key.dst, std::move(properties));
  }
  return Ok();
}

// Gives the snapshot that includes the query's writes, building it on the first call after a
// write. The reference holds only until the next write is noted, which resets current_.
const Snapshot& WriteState::current() {
  if (!current_) {
    // Applied in staging order, so the last version of a key wins when it was written more than
    // once.
    for (auto& [key, value] : unapplied_) overlay_.insert_or_assign(std::move(key), std::move(value));
    unapplied_.clear();
    Snapshot s = session_.snapshot();
    // overlay_ grew from committed_.memtable, so it has to be paired with the manifest of that
    // same snapshot and not with the one the session has by now.
    s.manifest = committed_.manifest;
    s.memtable = overlay_;
    // The shared caches hold committed state only: a read of staged state
    // must neither be answered from them nor fill them.
    s.node_cache = nullptr;
    s.unique_index_cache = nullptr;
    current_ = std::move(s);
  }
  return *current_;
}

// Records the newest state of a node, live or deleted, and brings the label's staged indexes
// along. `properties` may be left out for a live node: the payload is then decoded here if an
// index needs it, or later by state_of. The caller must already have queued the write in
// unapplied_.
ExecStatus WriteState::note_written_node(const std::string& label, const NodeId& id, bool live,
                                         std::optional<PropertyMap> properties, Bytes payload) {
  bool indexed = false;
  for (const auto& [index_key, index] : staged_indexes_) indexed = indexed || index_key.first == label;
  // Decoded before nodes_ is touched, so a record that cannot be read leaves the notes as they
  // were.
  if (live && !properties && indexed) {
    StorageResult<NodeWriteRecord> record = decode_node_write_record(payload.view());
    if (!record.ok()) return Err(ExecError(record.error()));
    properties = std::move(record->properties);
  }
  auto of_label = nodes_.find(label);
  if (of_label == nodes_.end()) of_label = nodes_.emplace(label, NodeWrites()).first;
  NodeWrites& writes = of_label->second;
  // upsert_new_node_record appends without indexing. The index must catch up first, or an id added
  // that way would look new here and get a second entry.
  writes.index_all();
  const auto [position, inserted] = writes.index.insert(id, writes.writes.size());
  if (inserted) {
    writes.writes.emplace_back(id, NodeWrite());
    ++written_nodes_;
  }
  NodeWrite& write = writes.writes[position].second;
  // Keep the staged indexes of this label in step.
  for (auto& [index_key, index] : staged_indexes_) {
    if (index_key.first != label) continue;
    const std::string& property = index_key.second;
    // The old value has to leave its slot before the new state replaces it. If a name changes from
    // "a" to "b", the id is erased under "a" here and inserted under "b" below; a deleted node has
    // no properties and is only erased.
    if (!inserted && write.live) {
      ZORBEL_TRY(state_of(write));
      auto old = write.properties->find(property);
      if (old != write.properties->end()) {
        auto slot = index.find(merge_key(runtime_value_from_property(old->second)));
        if (slot != index.end()) slot->second.erase(id);
      }
    }
    if (properties) {
      auto now = properties->find(property);
      if (now != properties->end()) index[merge_key(runtime_value_from_property(now->second))].insert(id);
    }
  }
  write.live = live;
  write.payload = std::move(payload);
  // held means that `properties` is the final answer: a map for a live node, nothing for a deleted
  // one. When it is false, state_of must decode the payload first.
  write.held = !live || properties.has_value();
  write.properties = std::move(properties);
  // Let go of the map of the node written before, unless it is this one.
  if (held_last_ != nullptr && held_last_ != &write && held_last_->live) {
    held_last_->held = false;
    held_last_->properties.reset();
  }
  held_last_ = write.held ? &write : nullptr;
  current_.reset();
  return Ok();
}

// Replaces whatever was noted for this edge; std::nullopt marks it deleted. written_edges_ counts
// distinct edges, so writing one again does not raise it.
void WriteState::note_written_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                                   std::optional<PropertyMap> properties) {
  auto of_type = edges_.find(edge_type);
  if (of_type == edges_.end()) of_type = edges_.emplace(edge_type, EdgeWrites()).first;
  auto [it, inserted] = of_type->second.insert_or_assign(std::make_pair(src, dst), std::move(properties));
  (void)it;
  if (inserted) ++written_edges_;
  current_.reset();
}


// The first records of a query get an allocation each; the later ones share
// blocks (RecordBlocks).
Bytes WriteState::keep_record(std::string_view record) {
  // Of 40 records, the first 32 get their own copy and the last 8 go to blocks_.
  constexpr std::size_t kOwnAllocations = 32;
  if (records_kept_ < kOwnAllocations) {
    ++records_kept_;
    return Bytes::copy_of(record);
  }
  return blocks_.keep(record);
}

// Stages the record just encoded into scratch_ as the node's new state. A
// record that failed to encode still uses up its sequence number, as staging
// through the session would.
ExecResult<Bytes> WriteState::stage_node_record(const std::string& label, const NodeId& id,
                                                const StorageStatus& encoded) {
  if (!encoded.ok()) {
    session_.take_lsn();
    return Err(ExecError(encoded.error()));
  }
  return stage_node_record(label, id, std::string_view(scratch_));
}

// Gives the session and unapplied_ the same payload and sequence number, so both describe one
// version. It does not reset current_; the caller has to note the write for reads to see it.
Bytes WriteState::stage_node_record(const std::string& label, const NodeId& id, std::string_view record) {
  Bytes payload = keep_record(record);
  const uint64_t lsn = session_.upsert_node_encoded(label, id, payload);
  unapplied_.emplace_back(MemKey::node(label, id), MemValue{lsn, payload});
  return payload;
}

// The properties are encoded first and then moved into the note, which spares decoding them if
// this node is read next. `fresh` also enters the id in fresh_.
ExecStatus WriteState::upsert_node(const std::string& label, const NodeId& id, PropertyMap properties,
                                   bool fresh) {
  NodeWriteRecord record{std::move(properties), 1};
  ExecResult<Bytes> payload = stage_node_record(label, id, encode_write_record_into(record, scratch_));
  if (!payload.ok()) return Err(std::move(payload).error());
  if (fresh) fresh_.insert(id);
  return note_written_node(label, id, true, std::move(record.properties), std::move(payload).value());
}

ExecStatus WriteState::upsert_node(const std::string& label, const NodeId& id, PropertyList properties) {
  ExecResult<Bytes> payload = stage_node_record(label, id, encode_write_record_into(properties, 1, scratch_));
  if (!payload.ok()) return Err(std::move(payload).error());
  // No map is at hand here, so the note carries the payload alone and is decoded on demand.
  return note_written_node(label, id, true, std::nullopt, std::move(payload).value());
}

ExecStatus WriteState::upsert_node_record(const std::string& label, const NodeId& id, std::string_view record) {
  // `record` may be a view of scratch_, as it is when upsert_read_record calls. The payload kept
  // here is what the notes refer to afterwards, so scratch_ is free for the next record.
  Bytes payload = stage_node_record(label, id, record);
  return note_written_node(label, id, true, std::nullopt, std::move(payload));
}

void WriteState::NodeWrites::index_all() {
  // `indexed` counts the leading entries already passed to the index. With 5 writes and indexed at
  // 3, positions 3 and 4 are added. An entry that note_written_node inserted itself is offered
  // once more with the same id and position.
  for (; indexed < writes.size(); ++indexed) index.insert(writes[indexed].first, indexed);
}

// Appends a node without looking it up, which puts off the indexing until someone searches. The id
// must not have been written under this label before, or it would have two entries.
ExecStatus WriteState::upsert_new_node_record(const std::string& label, const NodeId& id,
                                              std::string_view record) {
  Bytes payload = stage_node_record(label, id, record);
  // The staged indexes of the label need the node's properties now.
  for (const auto& [index_key, index] : staged_indexes_) {
    if (index_key.first == label) return note_written_node(label, id, true, std::nullopt, std::move(payload));
  }
  auto of_label = nodes_.find(label);
  if (of_label == nodes_.end()) of_label = nodes_.emplace(label, NodeWrites()).first;
  NodeWrite write;
  write.live = true;
  write.payload = std::move(payload);
  of_label->second.writes.emplace_back(id, std::move(write));
  note_new_nodes_written(1);
  return Ok();
}

// Does the same for a batch, with payloads[i] belonging to ids[i]. If the label has a staged
// index, the nodes go one at a time so that each is decoded and indexed; an error then leaves the
// earlier ones staged.
ExecStatus WriteState::upsert_new_node_records(const std::string& label, std::span<const NodeId> ids,
                                               std::vector<Bytes> payloads) {
  for (const auto& [index_key, index] : staged_indexes_) {
    if (index_key.first != label) continue;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ZORBEL_TRY(upsert_new_node_record(label, ids[i], payloads[i].view()));
    }
    return Ok();
  }
  if (ids.empty()) return Ok();
  std::vector<uint64_t> lsns;
  reserve_node_writes(ids.size());
  session_.upsert_nodes_encoded(label, ids, payloads, lsns);
  auto of_label = nodes_.find(label);
  if (of_label == nodes_.end()) of_label = nodes_.emplace(label, NodeWrites()).first;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The payload is copied into unapplied_ before it is moved into the note, so this order must
    // stay.
    unapplied_.emplace_back(MemKey::node(label, ids[i]), MemValue{lsns[i], payloads[i]});
    NodeWrite write;
    write.live = true;
    write.payload = std::move(payloads[i]);
    of_label->second.writes.emplace_back(ids[i], std::move(write));
  }
  note_new_nodes_written(ids.size());
  return Ok();
}

// Stages nodes in the session alone when the label has no staged index. They enter neither
// unapplied_ nor nodes_, so later reads through this object do not find them; use it only when the
// query will not read them again. They still count in written_nodes_.
ExecStatus WriteState::upsert_last_node_records(const std::string& label, std::span<const NodeId> ids,
                                                std::vector<Bytes> payloads) {
  for (const auto& [index_key, index] : staged_indexes_) {
    if (index_key.first == label) return upsert_new_node_records(label, ids, std::move(payloads));
  }
  std::vector<uint64_t> lsns;
  session_.upsert_nodes_encoded(label, ids, payloads, lsns);
  note_new_nodes_written(ids.size());
  return Ok();
}

// Does the bookkeeping that note_written_node would do for nodes appended without it: the count,
// the release of the last held map and the reset of current_.
void WriteState::note_new_nodes_written(std::size_t count) {
  written_nodes_ += count;
  if (held_last_ != nullptr && held_last_->live) {
    held_last_->held = false;
    held_last_->properties.reset();
  }
  held_last_ = nullptr;
  current_.reset();
}

ExecStatus WriteState::upsert_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                                   PropertyMap properties) {
  EdgeWriteRecord record{std::move(properties), 1};
  StorageStatus encoded = encode_write_record_into(record, scratch_);
  if (!encoded.ok()) {
    // As with nodes, a failed encoding still uses up a sequence number.
    session_.take_lsn();
    return Err(ExecError(encoded.error()));
  }
  Bytes payload = keep_record(scratch_);
  const uint64_t lsn = session_.upsert_edge_encoded(edge_type, src, dst, payload);
  unapplied_.emplace_back(MemKey::edge(edge_type, src, dst), MemValue{lsn, std::move(payload)});
  staged_edge_types_.insert(edge_type);
  // The map is moved out only now, after the encoding has read it.
  note_written_edge(edge_type, src, dst, std::move(record.properties));
  return Ok();
}

// The session goes first, so if it refuses the delete, nothing is queued or noted. The missing
// payload in unapplied_ makes the version a tombstone that hides the committed node from
// current().
ExecStatus WriteState::tombstone_node(const std::string& label, const NodeId& id) {
  StorageResult<uint64_t> lsn = session_.tombstone_node(label, id);
  if (!lsn.ok()) return Err(ExecError(lsn.error()));
  unapplied_.emplace_back(MemKey::node(label, id), MemValue{*lsn, std::nullopt});
  return note_written_node(label, id, false, std::nullopt, Bytes());
}

ExecStatus WriteState::tombstone_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst) {
  StorageResult<uint64_t> lsn = session_.tombstone_edge(edge_type, src, dst);
  if (!lsn.ok()) return Err(ExecError(lsn.error()));
  unapplied_.emplace_back(MemKey::edge(edge_type, src, dst), MemValue{*lsn, std::nullopt});
  // The type is added for a delete too, so staged_edge_types_ may name a type with no edges left.
  staged_edge_types_.insert(edge_type);
  note_written_edge(edge_type, src, dst, std::nullopt);
  return Ok();
}

// Returns nullptr when the query has not written the node. A deleted node is found, with live
// false, so callers must tell the two apart.
WriteState::NodeWrite* WriteState::find_written(const std::string& label, const NodeId& id) {
  if (written_nodes_ == 0) return nullptr;
  auto of_label = nodes_.find(label);
  if (of_label == nodes_.end()) return nullptr;
  of_label->second.index_all();
  const std::size_t position = of_label->second.index.find(id);
  return position == IdIndex::npos ? nullptr : &of_label->second.writes[position].second;
}

const WriteState::NodeWrite* WriteState::find_written(const std::string& label, const NodeId& id) const {
  // The search may extend the id index, which is why the const is cast away; the recorded writes
  // themselves do not change.
  return const_cast<WriteState*>(this)->find_written(label, id);
}

// Decodes the payload at most once per write and keeps the map until it is released. The result
// points into `write`, so the next write of the node changes what it shows.
ExecResult<const std::optional<PropertyMap>*> WriteState::state_of(NodeWrite& write) {
  if (!write.held) {
    StorageResult<NodeWriteRecord> record = decode_node_write_record(write.payload.view());
    if (!record.ok()) return Err(ExecError(record.error()));
    write.properties = std::move(record->properties);
    write.held = true;
  }
  return &write.properties;
}

// Has three answers: a null pointer for a node the query has not written, a pointer to an empty
// optional for one it deleted, and a pointer to the map otherwise. Readers go on to committed
// state only for the first.
ExecResult<const std::optional<PropertyMap>*> WriteState::written_node(const std::string& label, const NodeId& id) {
  NodeWrite* write = find_written(label, id);
  if (write == nullptr) return static_cast<const std::optional<PropertyMap>*>(nullptr);
  return state_of(*write);
}

const std::optional<PropertyMap>* WriteState::written_edge(const std::string& edge_type, const NodeId& src,
                                                           const NodeId& dst) const {
  if (written_edges_ == 0) return nullptr;
  auto of_type = edges_.find(edge_type);
  if (of_type == edges_.end()) return nullptr;
  auto it = of_type->second.find(std::make_pair(src, dst));
  return it == of_type->second.end() ? nullptr : &it->second;
}

// The highest sequence number in the label's committed node files, or 0 if there are none. It is
// remembered per label, which holds as long as committed_ stays the same snapshot.
uint64_t WriteState::newest_file_lsn(const std::string& label) {
  auto known = newest_file_lsns_.find(label);
  if (known != newest_file_lsns_.end()) return known->second;
  uint64_t newest = 0;
  for (size_t pos : committed_.sst_index().lookup(SstKind::Nodes, label)) {
    newest = std::max(newest, committed_.ssts()[pos].max_lsn);
  }
  newest_file_lsns_.emplace(label, newest);
  return newest;
}

// Returns the memtable's version only if it is newer than anything in the label's files, so that
// no file needs reading. With files up to 40, a version at 57 is returned and one at 35 is not. A
// nullptr therefore does not mean that the node is missing; the full lookup has to decide.
const MemValue* WriteState::memtable_version(const std::string& label, const NodeId& id) {
  const MemValue* value = Memtable::get(committed_.memtable, MemKey::node(label, id));
  return value != nullptr && value->lsn > newest_file_lsn(label) ? value : nullptr;
}

// Looks at the query's own write, then the memtable, then the full lookup, and the first that
// knows the node decides. An empty optional means deleted or absent, and a tombstone must end the
// search, or an older version from the files would come back.
ExecResult<std::optional<PropertyMap>> WriteState::node_properties(const std::string& label, const NodeId& id) {
  ZORBEL_ASSIGN_OR_RETURN(const std::optional<PropertyMap>* w, written_node(label, id));
  if (w != nullptr) return *w;
  if (const MemValue* value = memtable_version(label, id)) {
    if (value->is_tombstone()) return std::optional<PropertyMap>();
    StorageResult<NodeWriteRecord> record = decode_node_write_record(value->payload->view());
    if (!record.ok()) return Err(ExecError(record.error()));
    return std::optional<PropertyMap>(std::move(record->properties));
  }
  StorageResult<std::optional<NodeView>> found = committed_.lookup_node(label, id);
  if (!found.ok()) return Err(ExecError(found.error()));
  if (!*found) return std::optional<PropertyMap>();
  return std::optional<PropertyMap>(std::move((*found)->properties));
}

ExecResult<std::optional<ValueMap>> WriteState::node_values(const std::string& label, const NodeId& id) {
  if (!node_written(label, id)) {
    if (const MemValue* value = memtable_version(label, id)) {
      if (value->is_tombstone()) return std::optional<ValueMap>();
      // A record not in compact form falls through to node_properties, which decodes it whole.
      if (read_record_members(value->payload->view(), members_)) {
        ValueMap out;
        for (std::size_t k = 0; k < members_.count; ++k) {
          const CompactEntry& member = members_.entries[k];
          // The names ascend, so each one belongs at the end and the hint is right.
          out.emplace_hint(out.end(), member.key, member_value(member));
        }
        auto of_label = read_records_.find(label);
        if (of_label == read_records_.end()) of_label = read_records_.emplace(label, ReadRecords()).first;
        // Remembered so that upsert_read_record can edit this very record if the query goes on to
        // set a property.
        of_label->second.insert_or_assign(id, *value->payload);
        return std::optional<ValueMap>(std::move(out));
      }
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(std::optional<PropertyMap> properties, node_properties(label, id));
  if (!properties) return std::optional<ValueMap>();
  return std::optional<ValueMap>(value_map_from_properties(std::move(*properties)));
}

// Sets a property by editing the record that node_values read. False means that nothing was staged
// and the caller must write the node the full way.
ExecResult<bool> WriteState::upsert_read_record(const std::string& label, const NodeId& id, const std::string& key,
                                                const PropertyValue& value) {
  auto of_label = read_records_.find(label);
  if (of_label == read_records_.end()) return false;
  auto found = of_label->second.find(id);
  if (found == of_label->second.end()) return false;
  // The record is moved out before the erase destroys its entry. It is used up even if the edit
  // fails, so a second call returns false unless node_values has read the node again.
  const Bytes record = std::move(found->second);
  of_label->second.erase(found);
  // A write since the read makes the remembered record stale, and editing it would undo that
  // write.
  if (node_written(label, id) || !set_in_record(record.view(), key, value, scratch_)) return false;
  ZORBEL_TRY(upsert_node_record(label, id, scratch_));
  return true;
}

ExecResult<std::optional<PropertyMap>> WriteState::edge_properties(const std::string& edge_type,
                                                                   const NodeId& src, const NodeId& dst) {
  if (const std::optional<PropertyMap>* w = written_edge(edge_type, src, dst)) return *w;
  // The edge files carry the properties; the adjacency image does not.
  StorageResult<std::vector<EdgeView>> out = committed_.edge_lookup_via_sst(edge_type, src, EdgeDirection::Out);
  // The lookup returns all outgoing edges of `src`, so the one to `dst` is picked out below.
  if (!out.ok()) return Err(ExecError(out.error()));
  for (EdgeView& e : *out) {
    if (e.dst == dst) return std::optional<PropertyMap>(std::move(e.properties));
  }
  return std::optional<PropertyMap>();
}

ExecStatus WriteState::prefetch_nodes(const std::string& label, const std::vector<NodeId>& ids) {
  std::vector<NodeId> wanted;
  wanted.reserve(ids.size());
  for (const NodeId& id : ids) {
    // Nodes that the notes or the memtable can answer need no file read and are left out.
    if (!node_written(label, id) && memtable_version(label, id) == nullptr) wanted.push_back(id);
  }
  if (wanted.size() < 2) return Ok();
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  StorageResult<std::vector<std::optional<NodeView>>> found = committed_.batch_lookup_nodes(label, wanted);
  // Only the error is used; node_properties still looks up each node itself.
  if (!found.ok()) return Err(ExecError(found.error()));
  return Ok();
}

ExecResult<std::vector<EdgeView>> WriteState::current_edges(const std::string& edge_type, const NodeId& node,
                                                            EdgeDirection direction) {
  StorageResult<std::vector<EdgeView>> found = current().edge_lookup_via_sst(edge_type, node, direction);
  if (!found.ok()) return Err(ExecError(found.error()));
  return std::move(*found);
}

std::vector<std::string> WriteState::all_edge_types() const {
  std::vector<std::string> types = session_.all_edge_types();
  // Types that only the query has written are merged in, then sorted so that unique removes the
  // duplicates.
  types.insert(types.end(), staged_edge_types_.begin(), staged_edge_types_.end());
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

// Finds or builds the map from merge key to the ids the query wrote with that value. The first
// call for a property decodes every write of the label; from then on note_written_node keeps the
// index current. It is stored only once complete, so a failed decode leaves no partial index.
ExecResult<WriteState::StagedIndex*> WriteState::staged_index(const std::string& label,
                                                              const std::string& property) {
  IndexKey key{label, property};
  auto it = staged_indexes_.find(key);
  if (it != staged_indexes_.end()) return &it->second;
  StagedIndex index;
  if (auto of_label = nodes_.find(label); of_label != nodes_.end()) {
    for (auto& [id, write] : of_label->second.writes) {
      ZORBEL_ASSIGN_OR_RETURN(const std::optional<PropertyMap>* properties, state_of(write));
      // Deleted nodes have no properties and do not belong in the index.
      if (!*properties) continue;
      auto p = (*properties)->find(property);
      if (p != (*properties)->end()) index[merge_key(runtime_value_from_property(p->second))].insert(id);
    }
  }
  return &staged_indexes_.emplace(std::move(key), std::move(index)).first->second;
}

// Returns the nodes whose value shares the merge key, sorted by id. Different large integers can
// share a key, so the caller must still compare values. Committed nodes come from an index, a
// unique lookup or a scan, and those the query wrote come from the staged index.
ExecResult<std::vector<NodeView>> WriteState::nodes_by_property(const std::string& label,
                                                                const std::string& property,
                                                                const RuntimeValue& value,
                                                                std::size_t rows_hint) {
  const std::string key = merge_key(value);
  std::vector<NodeView> out;
  // Committed nodes the query has not written since.
  auto keep_committed = [&](const NodeView& node) {
    // Tested at each lookup and not when the index is built, because a node may be written after
    // that. Its committed value no longer counts; the staged part below supplies the new one.
    if (!node_written(label, node.id)) out.push_back(node);
  };
  const IndexKey index_key{label, property};
  auto built = committed_indexes_.find(index_key);
  // A hint of 8 pays for one full scan and an index, while 7 does not. Once built, the index also
  // serves calls with a smaller hint.
  if (built == committed_indexes_.end() && rows_hint >= kIndexFromRows) {
    StorageResult<std::vector<NodeView>> scanned = committed_.scan_label(label);
    if (!scanned.ok()) return Err(ExecError(scanned.error()));
    CommittedIndex index;
    index.nodes = std::move(*scanned);
    for (std::size_t i = 0; i < index.nodes.size(); ++i) {
      auto p = index.nodes[i].properties.find(property);
      if (p == index.nodes[i].properties.end()) continue;
      index.by_key[merge_key(runtime_value_from_property(p->second))].push_back(i);
    }
    built = committed_indexes_.emplace(index_key, std::move(index)).first;
  }
  if (built != committed_indexes_.end()) {
    auto hit = built->second.by_key.find(key);
    if (hit != built->second.by_key.end()) {
      for (std::size_t i : hit->second) keep_committed(built->second.nodes[i]);
    }
  } else if (value.is(RuntimeValue::Kind::String) && is_unique_property(committed_, label, property)) {
    StorageResult<std::optional<NodeView>> found =
        committed_.lookup_node_by_property(label, property, value.as_string());
    if (!found.ok()) return Err(ExecError(found.error()));
    if (*found) keep_committed(**found);
  } else {
    // The predicates only narrow the scan, and the key test below decides. Numbers get none, since
    // integer 3 must also find a stored 3.0.
    std::vector<PropertyPredicate> predicates;
    if (value.is(RuntimeValue::Kind::String)) {
      predicates.push_back(PropertyPredicate::eq(property, StatScalar::utf8(value.as_string())));
    } else if (value.is(RuntimeValue::Kind::Bool)) {
      predicates.push_back(PropertyPredicate::eq(property, StatScalar::boolean(value.as_bool())));
    }
    StorageResult<std::vector<NodeView>> scanned = committed_.scan_label(label, predicates);
    if (!scanned.ok()) return Err(ExecError(scanned.error()));
    for (const NodeView& node : *scanned) {
      auto p = node.properties.find(property);
      if (p != node.properties.end() && merge_key(runtime_value_from_property(p->second)) == key) {
        keep_committed(node);
      }
    }
  }
  // Nodes the query wrote.
  if (any_node_written()) {
    ZORBEL_ASSIGN_OR_RETURN(StagedIndex * staged, staged_index(label, property));
    auto hit = staged->find(key);
    if (hit != staged->end()) {
      for (const NodeId& id : hit->second) {
        ZORBEL_ASSIGN_OR_RETURN(const std::optional<PropertyMap>* w, written_node(label, id));
        if (w != nullptr && *w) out.push_back(NodeView{label, id, **w, 0, 1});
      }
    }
  }
  // Sorting makes the order independent of which way the nodes were found.
  std::sort(out.begin(), out.end(), [](const NodeView& a, const NodeView& b) { return a.id < b.id; });
  return out;
}

ExecResult<std::vector<NodeView>> WriteState::all_nodes(const std::string& label) {
  StorageResult<std::vector<NodeView>> scanned = current().scan_label(label);
  if (!scanned.ok()) return Err(ExecError(scanned.error()));
  return std::move(*scanned);
}

// Only remembers the node, because the query may still delete its relationships later;
// check_plain_deletes tests it afterwards.
void WriteState::note_plain_delete(const std::string& label, const NodeId& id) {
  plain_deletes_.push_back(NodeKey{label, id});
}

// Must run after the query's writes, since it judges their end result. A node deleted before its
// last edge passes as long as that edge is gone by now.
ExecStatus WriteState::check_plain_deletes() {
  if (plain_deletes_.empty()) return Ok();
  const std::vector<std::string> types = all_edge_types();
  for (const NodeKey& key : plain_deletes_) {
    const NodeWrite* w = find_written(key.label, key.id);
    if (w == nullptr || w->live) continue;  // written again since
    for (const std::string& type : types) {
      // Both directions are needed: an edge that only points at the node also blocks the delete.
      for (EdgeDirection direction : {EdgeDirection::Out, EdgeDirection::In}) {
        StorageResult<std::vector<EdgeView>> found =
            direction == EdgeDirection::Out ? current().out_edges(type, key.id) : current().in_edges(type, key.id);
        if (!found.ok()) return Err(ExecError(found.error()));
        if (!found->empty()) {
          return Err(ExecError::runtime("cannot DELETE node " + node_text(key.id) + " (:" + key.label.str() +
                                        ") because it still has relationships; use DETACH DELETE to "
                                        "delete it together with its relationships"));
        }
      }
    }
  }
  return Ok();
}

// Rows hold copies of properties that go stale when the query writes. Nodes and relationships
// written since get their new properties; a deleted one has none to copy and keeps those it had.
ExecStatus WriteState::refresh_row(Row& row) {
  if (written_nodes_ == 0 && written_edges_ == 0) return Ok();
  for (auto& [name, value] : row) {
    if (value.is(RuntimeValue::Kind::Node)) {
      const NodeValue& node = value.as_node();
      ZORBEL_ASSIGN_OR_RETURN(const std::optional<PropertyMap>* w, written_node(node.label, node.id));
      if (w != nullptr && *w) value.as_node_mut().properties = value_map_from_properties(**w);
    } else if (value.is(RuntimeValue::Kind::Rel)) {
      const RelValue& rel = value.as_rel();
      const std::optional<PropertyMap>* w = written_edge(rel.edge_type, rel.src, rel.dst);
      if (w != nullptr && *w) value.as_rel_mut().properties = value_map_from_properties(**w);
    }
  }
  return Ok();
}

}  // namespace zorbel::writer
