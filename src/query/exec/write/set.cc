// The SET, REMOVE and DELETE steps. Updates are whole-record upserts built
// on the current stored state of the node or relationship (what the query
// staged for it, else what is committed), never on the copy bound in the row,
// which a read may have bound with only some of its properties.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel_chunks.h"
#include "core/record_blocks.h"
#include "core/touch_pages.h"
#include "core/write_record.h"
#include "query/exec/batch/executor.h"
#include "query/exec/eval/expr.h"
#include "query/exec/row/graph_reads.h"
#include "storage/read/label_columns.h"
#include "storage/read/read_memtable.h"
#include "query/exec/row/read_keys.h"
#include "query/exec/write/set_record.h"
#include "query/exec/write/steps.h"

namespace zorbel::writer {

namespace {

using Kind = RuntimeValue::Kind;

// The complete current property map of a bound node or relationship. A
// node or relationship that no longer exists falls back to the bound copy.
ExecResult<PropertyMap> current_properties(const RuntimeValue& bound, WriteState& state) {
  std::optional<PropertyMap> found;
  const ValueMap* copy = nullptr;
  if (bound.is(Kind::Node)) {
    const NodeValue& n = bound.as_node();
    ZORBEL_ASSIGN_OR_RETURN(found, state.node_properties(n.label, n.id));
    copy = &n.properties;
  } else {
    const RelValue& r = bound.as_rel();
    ZORBEL_ASSIGN_OR_RETURN(found, state.edge_properties(r.edge_type, r.src, r.dst));
    copy = &r.properties;
  }
  if (found) return std::move(*found);
  Result<PropertyMap, std::string> stored = to_stored_properties(*copy);
  if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
  return std::move(*stored);
}

// Stages the new map and rebinds the value in the row with it.
ExecStatus write_back(RuntimeValue& bound, const PropertyMap& properties, WriteState& state) {
  if (bound.is(Kind::Node)) {
    NodeValue& n = bound.as_node_mut();
    ZORBEL_TRY(state.upsert_node(n.label, n.id, properties));
    n.properties = value_map_from_properties(properties);
  } else {
    RelValue& r = bound.as_rel_mut();
    ZORBEL_TRY(state.upsert_edge(r.edge_type, r.src, r.dst, properties));
    r.properties = value_map_from_properties(properties);
  }
  return Ok();
}

bool is_entity(const RuntimeValue& v) { return v.is(Kind::Node) || v.is(Kind::Rel); }

// Refuses to write a node or relationship that is deleted: the upsert would
// bring it back.
ExecStatus refuse_deleted(const RuntimeValue& bound, const WriteState& state, const char* clause,
                          const std::string& variable) {
  const bool deleted = bound.is(Kind::Node)
                           ? state.node_deleted(bound.as_node().label, bound.as_node().id)
                           : state.edge_deleted(bound.as_rel().edge_type, bound.as_rel().src, bound.as_rel().dst);
  if (!deleted) return Ok();
  return Err(ExecError::runtime(std::string(clause) + " target `" + variable + "` was deleted earlier in this query"));
}

// Whether the step builds on the row's copy of the bound value: a node
// bound whole (`whole`: see the callers) that this query has not written
// since it was read, so that the copy is the node's current record.
bool copy_is_current(const RuntimeValue& bound, bool whole, const WriteState& state) {
  return whole && bound.is(Kind::Node) && !state.node_written(bound.as_node().label, bound.as_node().id);
}

// The stored form of a copy's properties as a flat list in name order, with
// `key` set to `value`, or left out when there is no value.
ExecResult<std::vector<PropertyItem>> stored_items(const ValueMap& properties, const std::string& key,
                                                   std::optional<PropertyValue> value) {
  std::vector<PropertyItem> items;
  items.reserve(properties.size() + 1);
  for (const auto& [name, v] : properties) {
    if (value && key < name) {
      items.emplace_back(key, std::move(*value));
      value.reset();
    }
    if (name == key) continue;
    Result<PropertyValue, std::string> stored = stored_property(name, v);
    if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
    items.emplace_back(name, std::move(*stored));
  }
  if (value) items.emplace_back(key, std::move(*value));
  return items;
}

}  // namespace

ExecResult<Row> set_step(const plan::PlanSetItem& item, Row row, WriteState& state, const Params& params,
                         bool whole) {
  if (const auto* x = std::get_if<plan::SetReplaceProperties>(&item)) {
    return Err(ExecError::runtime("SET " + x->variable + " = {...} / += {...} land (use SET prop = value forms)"));
  }
  if (const auto* x = std::get_if<plan::SetMergeProperties>(&item)) {
    return Err(ExecError::runtime("SET " + x->variable + " = {...} / += {...} land (use SET prop = value forms)"));
  }
  if (const auto* x = std::get_if<plan::SetLabels>(&item)) {
    return Err(ExecError::runtime("SET " + x->variable + ":Label lands (manifest schema labelset mutation)"));
  }
  const plan::SetProperty& set = std::get<plan::SetProperty>(item);
  ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(set.value, row, params));
  Result<PropertyValue, std::string> stored = storable_value(value, set.value);
  if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
  auto it = row.find(set.variable);
  if (it == row.end()) return Err(ExecError::runtime("SET target `" + set.variable + "` is not bound"));
  if (!is_entity(it->second)) {
    return Err(ExecError::runtime("SET target `" + set.variable + "` must be a Node or Relationship, got " +
                                  std::string(it->second.type_name())));
  }
  ZORBEL_TRY(refuse_deleted(it->second, state, "SET", set.variable));
  if (copy_is_current(it->second, whole, state)) {
    // The copy stays whole with the one property changed below. The record
    // it was read from, when known, takes the new value in place.
    const NodeValue& n = it->second.as_node();
    ZORBEL_ASSIGN_OR_RETURN(const bool staged, state.upsert_read_record(n.label, n.id, set.key, *stored));
    if (!staged) {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<PropertyItem> items, stored_items(n.properties, set.key, std::move(*stored)));
      ZORBEL_TRY(state.upsert_node(n.label, n.id, PropertyList(items)));
    }
  } else {
    ZORBEL_ASSIGN_OR_RETURN(PropertyMap properties, current_properties(it->second, state));
    properties.insert_or_assign(set.key, std::move(*stored));
    ZORBEL_TRY(write_back(it->second, properties, state));
  }
  // The row keeps the evaluated value, not its stored form.
  ValueMap& own = it->second.is(Kind::Node) ? it->second.as_node_mut().properties : it->second.as_rel_mut().properties;
  own.insert_or_assign(set.key, std::move(value));
  return row;
}

namespace {

// The records of a run of rows, one per row and item in order, the
// position of each row in the input, and what stopped the run: the error of
// the next row and item, which used up a sequence number when its record
// failed to encode.
struct EncodedRun {
  std::vector<Bytes> records;
  std::vector<std::size_t> rows;
  std::optional<ExecError> error;
  bool encode_failed = false;
};

constexpr std::size_t kRowsPerRun = 2048;

// A filtered SET reads the nodes that pass by id while they are fewer than
// one in this many of the rows of the label's node files, else by scanning
// the label again.
constexpr std::size_t kWholeRescanShare = 4;

// Where a thread encodes a record (`text`), and the blocks it keeps the
// records in, which the staged records then share.
struct Encoder {
  std::string text;
  RecordBlocks blocks;
  // Where a node's stored record is read, kept from node to node.
  RecordMembers members;

  void keep(EncodedRun& run) { run.records.push_back(blocks.keep(text)); }
};

// Runs encode_row(position, encoder, spare_row, run) for the positions
// [0, count) in runs of kRowsPerRun taken by the threads in turn, with an
// encoder and a row of the thread's own. A run stops at its first
// error. No run is taken once one has failed, so every run before the
// failed one is taken, and runs to its end.
template <typename EncodeRow>
std::vector<EncodedRun> encode_runs(std::size_t count, EncodeRow&& encode_row) {
  const std::size_t run_count = (count + kRowsPerRun - 1) / kRowsPerRun;
  std::vector<EncodedRun> runs(run_count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  for_each_chunk(std::min(run_count, chunk_threads()), 1, [&](std::size_t, std::size_t) {
    Encoder encoder;
    Row spare;
    while (!failed.load()) {
      const std::size_t i = next++;
      if (i >= run_count) break;
      const std::size_t begin = i * kRowsPerRun, end = std::min(count, begin + kRowsPerRun);
      runs[i].records.reserve(end - begin);
      for (std::size_t row = begin; row < end && !runs[i].error; ++row) encode_row(row, encoder, spare, runs[i]);
      if (runs[i].error) failed.store(true);
    }
  });
  return runs;
}

// Stages the records of `runs` in order, node_at(position) naming the node
// of the row at that position, up to the first error, which it returns.
// `last`: the query reads and writes nothing after them.
template <typename NodeAt>
ExecStatus stage_runs(std::vector<EncodedRun>& runs, std::size_t items, bool last, WriteState& state,
                      NodeAt&& node_at) {
  std::size_t records = 0;
  for (const EncodedRun& run : runs) records += run.records.size();
  if (items == 1) {
    // One record per node, each written for the first time: staged a run
    // at a time, in order, then the error that stopped the runs. Each run
    // lets go of its lists once staged, and the session makes room for
    // every record at once, so that the batch is not held twice.
    if (last) {
      state.session().reserve_staged(records);
    } else {
      state.reserve_node_writes(records);
    }
    std::vector<NodeId> ids;
    std::vector<Bytes> payloads;
    const std::string* label = nullptr;
    auto stage = [&]() -> ExecStatus {
      ExecStatus staged = last ? state.upsert_last_node_records(*label, ids, std::move(payloads))
                               : state.upsert_new_node_records(*label, ids, std::move(payloads));
      ids.clear();
      payloads.clear();
      return staged;
    };
    for (EncodedRun& run : runs) {
      ids.reserve(run.records.size());
      payloads.reserve(run.records.size());
      for (std::size_t j = 0; j < run.records.size(); ++j) {
        const auto [node_label, id] = node_at(run.rows[j]);
        if (label != nullptr && *label != *node_label) ZORBEL_TRY(stage());
        label = node_label;
        ids.push_back(*id);
        payloads.push_back(std::move(run.records[j]));
      }
      if (!ids.empty()) ZORBEL_TRY(stage());
      std::vector<Bytes>().swap(run.records);
      std::vector<std::size_t>().swap(run.rows);
      if (run.error) {
        if (run.encode_failed) state.session().take_lsn();
        return Err(*run.error);
      }
    }
    return Ok();
  }
  state.reserve_node_writes(records);
  for (const EncodedRun& run : runs) {
    for (std::size_t j = 0; j < run.records.size(); ++j) {
      const auto [label, id] = node_at(run.rows[j / items]);
      const std::string_view record = run.records[j].view();
      // The first item of a row writes the node for the first time.
      if (j % items == 0) {
        ZORBEL_TRY(state.upsert_new_node_record(*label, *id, record));
      } else {
        ZORBEL_TRY(state.upsert_node_record(*label, *id, record));
      }
    }
    if (run.error) {
      if (run.encode_failed) state.session().take_lsn();
      return Err(*run.error);
    }
  }
  return Ok();
}

// An item's value as evaluated on a row, and as it is stored.
struct ItemValue {
  RuntimeValue value;
  PropertyValue stored;
};

ExecResult<ItemValue> item_value(const plan::SetProperty& set, const Row& row, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(set.value, row, params));
  Result<PropertyValue, std::string> stored = storable_value(value, set.value);
  if (!stored.ok()) return Err(ExecError::runtime(stored.error()));
  return ItemValue{std::move(value), std::move(stored).value()};
}

// What set_step does for one row up to staging: per item, evaluates the
// value, updates the row's copy and appends the record.
void encode_row(const std::vector<plan::PlanSetItem>& items, const std::string& variable, Row& row,
                const Params& params, Encoder& encoder, EncodedRun& out) {
  for (const plan::PlanSetItem& item : items) {
    const plan::SetProperty& set = std::get<plan::SetProperty>(item);
    ExecResult<ItemValue> computed = item_value(set, row, params);
    if (!computed.ok()) {
      out.error = std::move(computed).error();
      return;
    }
    NodeValue& n = row.find(variable)->second.as_node_mut();
    ExecResult<std::vector<PropertyItem>> list = stored_items(n.properties, set.key, std::move(computed->stored));
    if (!list.ok()) {
      out.error = std::move(list).error();
      return;
    }
    StorageStatus encoded = encode_write_record_into(PropertyList(*list), 1, encoder.text);
    if (!encoded.ok()) {
      out.error = ExecError(encoded.error());
      out.encode_failed = true;
      return;
    }
    encoder.keep(out);
    n.properties.insert_or_assign(set.key, std::move(computed->value));
  }
}

}  // namespace

ExecStatus set_distinct_nodes(const std::vector<plan::PlanSetItem>& items, const std::string& variable,
                              std::vector<Row>& rows, WriteState& state, const Params& params) {
  std::vector<EncodedRun> runs =
      encode_runs(rows.size(), [&](std::size_t row, Encoder& encoder, Row&, EncodedRun& run) {
        run.rows.push_back(row);
        encode_row(items, variable, rows[row], params, encoder, run);
      });
  return stage_runs(runs, items.size(), false, state, [&](std::size_t position) {
    const NodeValue& n = rows[position].find(variable)->second.as_node();
    return std::make_pair(&n.label, &n.id);
  });
}

namespace {

// How a node is bound for the expressions over it: with the properties they
// read (`keys`), or with all of them when they may read the node otherwise.
struct Binding {
  const std::string& alias;
  std::optional<std::vector<std::string>> keys;
};

// The binding for expressions `exprs` over `alias`.
Binding binding_for(const std::string& alias, const std::vector<const Expr*>& exprs) {
  std::set<std::string> keys;
  for (const Expr* e : exprs) {
    if (!property_keys_read(*e, alias, keys)) return Binding{alias, std::nullopt};
  }
  return Binding{alias, std::vector<std::string>(keys.begin(), keys.end())};
}

// Binds the variable in `row` to the node of `view` with the properties the
// binding names, each as value_of(name) gives it (nothing: the node has
// none of that name). A row that binds a node already has it rebound in
// place.
template <typename ValueOf>
void bind_keys(Row& row, const Binding& binding, const NodeView& view, ValueOf&& value_of) {
  auto it = row.find(binding.alias);
  if (it == row.end()) it = row.emplace(binding.alias, RuntimeValue::node(NodeValue{})).first;
  NodeValue& node = it->second.as_node_mut();
  node.id = view.id;
  if (node.label != view.label) node.label = view.label;
  for (const std::string& key : *binding.keys) {
    std::optional<RuntimeValue> value = value_of(key);
    if (value) {
      node.properties.insert_or_assign(key, std::move(*value));
    } else {
      node.properties.erase(key);
    }
  }
}

// Binds the variable in `row` to the node of `view`, with copies of the
// properties the binding names. A row that binds a node already has it
// rebound in place.
void bind_node(Row& row, const Binding& binding, const NodeView& view) {
  if (!binding.keys) {
    ValueMap properties;
    for (const auto& [name, value] : view.properties) {
      properties.emplace_hint(properties.end(), name, runtime_value_from_property(value));
    }
    row.insert_or_assign(binding.alias, RuntimeValue::node(NodeValue{view.id, view.label, std::move(properties)}));
    return;
  }
  bind_keys(row, binding, view, [&](const std::string& key) -> std::optional<RuntimeValue> {
    auto found = view.properties.find(key);
    if (found == view.properties.end()) return std::nullopt;
    return runtime_value_from_property(found->second);
  });
}

// bind_node for a node whose properties are those of its stored record,
// read in place (`members`); the binding names its properties.
void bind_members(Row& row, const Binding& binding, const NodeView& view, const RecordMembers& members) {
  bind_keys(row, binding, view, [&](const std::string& key) -> std::optional<RuntimeValue> {
    const CompactEntry* found = find_member(members, key);
    if (found == nullptr) return std::nullopt;
    return member_value(*found);
  });
}

// Whether the binding holds the property `key`.
bool binds_key(const Binding& binding, const std::string& key) {
  return !binding.keys || std::binary_search(binding.keys->begin(), binding.keys->end(), key);
}

// Keeps the nodes that pass every predicate, applied one after the other to
// all nodes still kept, as filters stacked on the scan would: the error of
// the first failing node of a predicate stops it. `records`, when not
// empty, holds one entry per node and keeps those of the kept nodes.
ExecStatus filter_nodes(std::vector<NodeView>& nodes, std::vector<const Bytes*>& records, const Binding& binding,
                        const std::vector<const Expr*>& filters, const Params& params) {
  if (filters.empty()) return Ok();
  std::vector<uint8_t> keep(nodes.size(), 1);
  for (const Expr* predicate : filters) {
    std::mutex mu;
    std::optional<std::pair<std::size_t, ExecError>> first;
    for_each_chunk(nodes.size(), kRowsPerRun, [&](std::size_t begin, std::size_t end) {
      Row row;
      for (std::size_t i = begin; i < end; ++i) {
        if (!keep[i]) continue;
        bind_node(row, binding, nodes[i]);
        EvalResult<bool> passes = evaluate_predicate(*predicate, row, params);
        if (!passes.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          if (!first || i < first->first) first.emplace(i, ExecError(std::move(passes).error()));
          return;
        }
        keep[i] = *passes ? 1 : 0;
      }
    });
    if (first) return Err(std::move(first->second));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (keep[i] && kept != i) {
      nodes[kept] = std::move(nodes[i]);
      if (!records.empty()) records[kept] = records[i];
    }
    kept += keep[i];
  }
  nodes.resize(kept);
  if (!records.empty()) records.resize(kept);
  return Ok();
}

// What set_step does for the node `view` up to staging, per item: evaluates
// the value on a row binding the node, and appends the node's record with
// the property set. With its stored record (`record`) the node holds only
// the bound properties, or none when `from_record` says to bind them from
// the record, and each item sets its value in the record before
// (set_in_record); otherwise, or once that declines, the record is encoded
// from the node's whole stored properties, which take each stored value in
// turn.
void encode_scanned(const std::vector<plan::PlanSetItem>& items, const Binding& binding, NodeView& view,
                    const Bytes* record, bool from_record, const Params& params, Encoder& encoder, Row& row,
                    EncodedRun& out) {
  // The record read once, for the binding and the first item.
  RecordMembers& members = encoder.members;
  bool read = false;
  if (record != nullptr && from_record) {
    read = read_record_members(record->view(), members);
    if (!read) {
      // Not in the form read in place: the node is bound from its whole
      // record instead.
      StorageResult<NodeWriteRecord> decoded = decode_node_write_record(record->view());
      if (!decoded.ok()) {
        out.error = ExecError(std::move(decoded).error());
        return;
      }
      view.properties = std::move(decoded->properties);
      record = nullptr;
    }
  }
  if (read) {
    bind_members(row, binding, view, members);
  } else {
    bind_node(row, binding, view);
  }
  std::string_view last = record != nullptr ? record->view() : std::string_view();
  for (const plan::PlanSetItem& item : items) {
    const plan::SetProperty& set = std::get<plan::SetProperty>(item);
    ExecResult<ItemValue> computed = item_value(set, row, params);
    if (!computed.ok()) {
      out.error = std::move(computed).error();
      return;
    }
    bool spliced = false;
    if (read) {
      spliced = set_in_members(members, set.key, computed->stored, encoder.text);
      read = false;
    } else {
      spliced = record != nullptr && set_in_record(last, set.key, computed->stored, encoder.text);
    }
    if (!spliced) {
      if (record != nullptr) {
        // The record so far, whole.
        StorageResult<NodeWriteRecord> decoded = decode_node_write_record(last);
        if (!decoded.ok()) {
          out.error = ExecError(std::move(decoded).error());
          return;
        }
        view.properties = std::move(decoded->properties);
        record = nullptr;
      }
      view.properties.insert_or_assign(set.key, std::move(computed->stored));
      NodeWriteRecord whole{std::move(view.properties), 1};
      StorageStatus encoded = encode_write_record_into(whole, encoder.text);
      view.properties = std::move(whole.properties);
      if (!encoded.ok()) {
        out.error = ExecError(encoded.error());
        out.encode_failed = true;
        return;
      }
    }
    encoder.keep(out);
    last = out.records.back().view();
    if (binds_key(binding, set.key)) {
      row.find(binding.alias)->second.as_node_mut().properties.insert_or_assign(set.key, std::move(computed->value));
    }
  }
}

// The live versions of the nodes of `label`, ascending by id, when every
// one of them is a memtable version newer than every record of the label's
// node files, so that the memtable alone answers the scan. Nothing when it
// does not answer alone (or the check fails): the scan reads the nodes then.
// Each version is the id and the value where the snapshot's memtable holds
// them, which stay put while the query runs.
using MemtableVersion = std::pair<const NodeId*, const MemValue*>;
using MemtableVersions = std::vector<MemtableVersion>;
StorageResult<std::optional<MemtableVersions>> memtable_versions(const Snapshot& snapshot, const std::string& label) {
  using Out = std::optional<MemtableVersions>;
  MemtableVersions versions;
  uint64_t oldest = UINT64_MAX;
  ZORBEL_TRY(read_detail::for_each_node_of_label(snapshot.memtable, label,
                                                 [&](const NodeId& id, const MemValue& value) -> StorageStatus {
                                                   versions.emplace_back(&id, &value);
                                                   oldest = std::min(oldest, value.lsn);
                                                   return Ok();
                                                 }));
  if (versions.empty()) return Out();
  const std::span<const size_t> files = snapshot.sst_index().lookup(SstKind::Nodes, label);
  for (size_t pos : files) {
    if (snapshot.ssts()[pos].max_lsn >= oldest) return Out();
  }
  if (!files.empty()) {
    // Every memtable version wins over the files; they add no live node
    // when each of their live rows has one.
    std::vector<NodeId> ids(versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i) ids[i] = *versions[i].first;
    StorageResult<std::optional<bool>> within = snapshot.node_files_within(label, ids);
    if (!within.ok() || !*within || !**within) return Out();
  }
  std::erase_if(versions, [](const auto& v) { return v.second->is_tombstone(); });
  return Out(std::move(versions));
}

// The nodes of `versions` (of `label`), each with the properties of `keys`
// and its stored record where the record is in the form set_in_record
// reads, else with all its properties and no record.
StorageResult<std::pair<std::vector<NodeView>, std::vector<const Bytes*>>> memtable_nodes(
    std::span<const MemtableVersion> versions, const std::string& label,
    const std::vector<std::string>& keys) {
  std::vector<NodeView> nodes;
  nodes.reserve(versions.size());
  // The many pages of the views are first written on a few threads.
  if (versions.size() * sizeof(NodeView) >= kTouchPagesFrom) touch_pages(nodes.data(), versions.size() * sizeof(NodeView));
  nodes.resize(versions.size());
  std::vector<const Bytes*> records(versions.size());
  std::mutex mu;
  std::optional<std::pair<std::size_t, StorageError>> first;
  for_each_chunk(versions.size(), kRowsPerRun, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Bytes& payload = *versions[i].second->payload;
      NodeView& node = nodes[i];
      node.label = label;
      node.id = *versions[i].first;
      node.lsn = versions[i].second->lsn;
      if (read_record_properties(payload.view(), keys, node.properties)) {
        records[i] = &payload;
        continue;
      }
      StorageResult<NodeWriteRecord> decoded = decode_node_write_record(payload.view());
      if (!decoded.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first || i < first->first) first.emplace(i, std::move(decoded).error());
        return;
      }
      node.properties = std::move(decoded->properties);
      node.schema_version = decoded->schema_version;
    }
  });
  if (first) return Err(std::move(first->second));
  return std::make_pair(std::move(nodes), std::move(records));
}

// The error of the first of records[from..] that cannot be read at all,
// neither in place nor whole, if any; many are read side by side.
std::optional<ExecError> check_records(const std::vector<const Bytes*>& records, std::size_t from) {
  std::mutex mu;
  std::optional<std::pair<std::size_t, StorageError>> first;
  for_each_chunk(records.size() - std::min(from, records.size()), kRowsPerRun, [&](std::size_t begin, std::size_t end) {
    RecordMembers members;
    for (std::size_t i = from + begin; i < from + end; ++i) {
      if (records[i] == nullptr || read_record_members(records[i]->view(), members)) continue;
      StorageResult<NodeWriteRecord> decoded = decode_node_write_record(records[i]->view());
      if (decoded.ok()) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (!first || i < first->first) first.emplace(i, std::move(decoded).error());
      return;
    }
  });
  if (!first) return std::nullopt;
  return ExecError(std::move(first->second));
}

// Lets go of the nodes (those that encoding did not reach still hold their
// properties), many side by side.
void release(std::vector<NodeView>& nodes) {
  for_each_chunk(nodes.size(), 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) PropertyMap().swap(nodes[i].properties);
  });
  nodes.clear();
}

// The nodes of the scan, by id, with only the properties `keys` (ascending)
// read, by column.
ExecResult<std::vector<NodeView>> projected_nodes(const Snapshot& snapshot, const plan::NodeScan& scan,
                                                  const std::vector<std::string>& keys) {
  std::set<std::string> names(keys.begin(), keys.end());
  for (const PropertyPredicate& p : scan.predicates) names.insert(p.property());
  StorageResult<std::vector<LabelColumns>> runs =
      snapshot.scan_label_projected(*scan.label, std::vector<std::string>(names.begin(), names.end()), true,
                                    scan.predicates);
  if (!runs.ok()) return Err(ExecError(std::move(runs).error()));
  std::vector<NodeView> nodes;
  for (const LabelColumns& run : *runs) {
    const std::size_t base = nodes.size();
    nodes.resize(base + run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      nodes[base + i].label = *scan.label;
      nodes[base + i].id = run.ids[i];
    }
    for (const std::string& name : run.names()) {
      if (!std::binary_search(keys.begin(), keys.end(), name)) continue;
      for (auto& [row, value] : run.cells(name)) nodes[base + row].properties.emplace(name, std::move(value));
    }
  }
  auto by_id = [](const NodeView& a, const NodeView& b) { return a.id < b.id; };
  if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) std::sort(nodes.begin(), nodes.end(), by_id);
  return nodes;
}

// The ids of the nodes that the filters over a label scan (`input`, which
// the batch executor runs) keep, ascending: the filters run by column on
// the properties the binding names.
ExecResult<std::vector<NodeId>> passing_nodes(const Snapshot& snapshot, const plan::LogicalPlan& input,
                                                const Binding& binding, const Params& params) {
  const VariableSet referenced{binding.alias};
  walker::WorkBudget work;
  walker::RunContext ctx{snapshot, params, nullptr, referenced};
  ctx.work = &work;
  batch::BindingReads reads;
  reads.emplace(binding.alias, batch::PropertyReads{false, std::set<std::string>(binding.keys->begin(),
                                                                                 binding.keys->end())});
  ZORBEL_ASSIGN_OR_RETURN(batch::Table kept, batch::execute_table(input, ctx, reads));
  std::vector<NodeId> ids;
  if (kept.rows == 0) return ids;
  const batch::NodeSlot& slot = std::get<batch::NodeSlot>(kept.slots.at(binding.alias));
  ids = slot.ids.values();
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// Rows of a whole-label SET encoded and staged at a time: only their nodes
// are held whole at once, beside the label's columns.
constexpr std::size_t kSliceRows = std::size_t{1} << 15;

// The cells of `cells` (row, value; ascending by row) on rows [begin, end),
// each put into the node of its row less `begin` in `nodes`.
void put_cells(const std::string& name, const std::vector<std::pair<size_t, PropertyValue>>& cells, std::size_t begin,
               std::size_t end, NodeView* nodes) {
  auto it = std::lower_bound(cells.begin(), cells.end(), begin,
                             [](const std::pair<size_t, PropertyValue>& cell, std::size_t row) { return cell.first < row; });
  for (; it != cells.end() && it->first < end; ++it) nodes[it->first - begin].properties.emplace(name, it->second);
}

void put_packed(const std::string& name, const PackedCells& cells, std::size_t begin, std::size_t end,
                NodeView* nodes) {
  for (std::size_t k = cells.lower_bound(begin); k < cells.size() && cells.row(k) < end; ++k) {
    nodes[cells.row(k) - begin].properties.emplace(name, cells.value(k));
  }
  auto null = std::lower_bound(cells.nulls.begin(), cells.nulls.end(), begin);
  for (; null != cells.nulls.end() && *null < end; ++null) {
    nodes[*null - begin].properties.emplace(name, PropertyValue::null());
  }
}

// The nodes of rows [begin, end) of a run, whole, into nodes[0, end - begin).
void fill_nodes(const LabelColumns& run, const std::string& label, std::size_t begin, std::size_t end,
                NodeView* nodes) {
  for (std::size_t row = begin; row < end; ++row) {
    NodeView& node = nodes[row - begin];
    node.label = label;
    node.id = run.ids[row];
    if (!run.lsns.empty()) node.lsn = run.lsns[row];
    if (!run.schema_versions.empty()) node.schema_version = run.schema_versions[row];
  }
  for (const auto& [name, cells] : run.properties) put_cells(name, cells, begin, end, nodes);
  for (const auto& [name, cells] : run.packed) put_packed(name, *cells, begin, end, nodes);
}

// The nodes of rows [begin, end) of a run, whole, laid out on a few threads.
void slice_nodes(const LabelColumns& run, const std::string& label, std::size_t begin, std::size_t end,
                 std::vector<NodeView>& nodes) {
  nodes.resize(end - begin);
  for_each_chunk(end - begin, 4096, [&](std::size_t from, std::size_t to) {
    fill_nodes(run, label, begin + from, begin + to, nodes.data() + from);
  });
}

// Where the nodes a SET keeps (by id) are made whole from as they are set
// (set_scanned_nodes): `places[i]` is the run and row of the i-th node in
// the label's columns `runs`, or {kRead, k} for a node read whole already
// (`read[k]`), or kNoPlace for a node that has its record (or all of them
// when `places` is empty). `last_use[r]` is the last node whose place is in
// run r, after which the run can go.
struct WholeLater {
  static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);
  static constexpr std::size_t kRead = kNoPlace - 1;
  std::vector<LabelColumns> runs;
  std::vector<std::pair<std::size_t, std::size_t>> places;
  std::vector<std::size_t> last_use;
  std::vector<NodeView> read;
};

// The ids of the nodes of the scan that pass `filters`, ascending, each
// with its stored record (records[i]) where the memtable holds its newest
// version, else with its place in `later` to be made whole from. The scan reads only the
// properties the binding names, by column, and the filters run on those;
// a node the files hold is then read whole, by id while they are a small
// part of the label's stored nodes, else by a second scan of the label,
// whose columns `later` keeps to make them whole from.
ExecStatus filtered_nodes(const Snapshot& snapshot, const plan::NodeScan& scan, const plan::LogicalPlan& input,
                          const Binding& binding, const std::vector<const Expr*>& filters, const Params& params,
                          std::vector<NodeId>& nodes, std::vector<const Bytes*>& records, WholeLater& later) {
  const bool by_column = batch::batch_supported(input);
  if (by_column) {
    ZORBEL_ASSIGN_OR_RETURN(nodes, passing_nodes(snapshot, input, binding, params));
  } else {
    ZORBEL_ASSIGN_OR_RETURN(std::vector<NodeView> projected, projected_nodes(snapshot, scan, *binding.keys));
    std::vector<const Bytes*> no_records;
    ZORBEL_TRY(filter_nodes(projected, no_records, binding, filters, params));
    nodes.reserve(projected.size());
    for (const NodeView& node : projected) nodes.push_back(node.id);
  }
  records.assign(nodes.size(), nullptr);
  if (nodes.empty()) return Ok();
  uint64_t stored = 0, newest_stored = 0;
  for (size_t pos : snapshot.sst_index().lookup(SstKind::Nodes, *scan.label)) {
    stored += snapshot.ssts()[pos].row_count;
    newest_stored = std::max(newest_stored, snapshot.ssts()[pos].max_lsn);
  }
  // The memtable's versions newer than every file (both walks ascend by id).
  std::size_t next = 0;
  ZORBEL_TRY(read_detail::for_each_node_of_label(snapshot.memtable, *scan.label,
                                                 [&](const NodeId& id, const MemValue& value) -> StorageStatus {
                                                   while (next < nodes.size() && nodes[next] < id) ++next;
                                                   if (next < nodes.size() && nodes[next] == id &&
                                                       !value.is_tombstone() && value.lsn > newest_stored) {
                                                     records[next] = &*value.payload;
                                                   }
                                                   return Ok();
                                                 }));
  // A node with its record is bound from it as it is encoded; a record
  // that cannot be read fails the scan before any row is set.
  if (std::optional<ExecError> unreadable = check_records(records, 0)) return Err(std::move(*unreadable));
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (records[i] == nullptr) ids.push_back(nodes[i]);
  }
  if (ids.empty()) return Ok();
  later.places.assign(nodes.size(), {WholeLater::kNoPlace, 0});
  // Keeps each whole node of `found` (ascending by id) that is one of the
  // nodes, and counts them.
  std::size_t taken = 0;
  auto take_whole = [&](auto& found) {
    std::size_t at = 0;
    for (auto& node : found) {
      NodeView* view = nullptr;
      if constexpr (std::is_same_v<std::decay_t<decltype(node)>, std::optional<NodeView>>) {
        if (node) view = &*node;
      } else {
        view = &node;
      }
      if (view == nullptr) continue;
      while (at < nodes.size() && nodes[at] < view->id) ++at;
      if (at == nodes.size()) break;
      if (nodes[at] == view->id && records[at] == nullptr) {
        later.places[at] = {WholeLater::kRead, later.read.size()};
        later.read.push_back(std::move(*view));
        ++taken;
      }
    }
  };
  if (ids.size() * kWholeRescanShare < stored) {
    StorageResult<std::vector<std::optional<NodeView>>> found = graph_reads::lookup_nodes(snapshot, *scan.label, ids);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    take_whole(*found);
  } else if (std::optional<std::vector<LabelColumns>> runs = snapshot.scan_label_columns(*scan.label)) {
    // The label read by column: only the nodes kept are made whole, each
    // from its row, once it is its turn to be set.
    later.last_use.assign(runs->size(), 0);
    for (std::size_t r = 0; r < runs->size(); ++r) {
      const LabelColumns& run = (*runs)[r];
      std::size_t at = 0;
      for (std::size_t row = 0; row < run.ids.size() && at < nodes.size(); ++row) {
        while (at < nodes.size() && nodes[at] < run.ids[row]) ++at;
        if (at < nodes.size() && nodes[at] == run.ids[row] && records[at] == nullptr) {
          later.places[at] = {r, row};
          later.last_use[r] = at;
          ++taken;
        }
      }
    }
    later.runs = std::move(*runs);
  } else {
    StorageResult<std::vector<NodeView>> all =
        graph_reads::scan_label(snapshot, *scan.label, scan.predicates, std::nullopt);
    if (!all.ok()) return Err(ExecError(std::move(all).error()));
    take_whole(*all);
  }
  // A node set from the properties the scan read alone would lose the rest.
  if (taken != ids.size()) {
    return Err(ExecError::runtime("SET could not read " + std::to_string(ids.size() - taken) + " of the nodes of `" +
                                  *scan.label + "` whole"));
  }
  return Ok();
}

// Sets every node of `label`, read by column (`runs`), a slice of rows at a
// time: each slice is bound, encoded and staged before the next is read
// whole, and each run is let go of once its rows are staged. Slices go in
// id order and stop at the first error, so the rows staged before it are
// those a single pass would have staged.
ExecStatus set_by_slices(std::vector<LabelColumns>& runs, const std::string& label,
                         const std::vector<plan::PlanSetItem>& items, const Binding& binding, WriteState& state,
                         const Params& params) {
  // Room for every record at once, instead of growing by steps that each
  // hold the old room and the new together.
  std::size_t rows = 0;
  for (const LabelColumns& run : runs) rows += run.size();
  state.session().reserve_staged(rows * items.size());
  std::vector<NodeView> nodes;
  for (LabelColumns& run : runs) {
    for (std::size_t begin = 0; begin < run.size(); begin += kSliceRows) {
      slice_nodes(run, label, begin, std::min(run.size(), begin + kSliceRows), nodes);
      std::vector<EncodedRun> encoded =
          encode_runs(nodes.size(), [&](std::size_t i, Encoder& encoder, Row& row, EncodedRun& out) {
            out.rows.push_back(i);
            encode_scanned(items, binding, nodes[i], nullptr, false, params, encoder, row, out);
            PropertyMap().swap(nodes[i].properties);
          });
      const ExecStatus staged = stage_runs(encoded, items.size(), true, state, [&](std::size_t position) {
        return std::make_pair(&nodes[position].label, &nodes[position].id);
      });
      release(nodes);
      ZORBEL_TRY(staged);
    }
    run = LabelColumns();
  }
  return Ok();
}

// The nodes of `versions` (of `label`, which the memtable holds alone)
// that pass `filters`, each with its stored record, encoded with the SET
// items: the runs stop at the first error. With no filters a node is bound
// from its record as it is encoded; with filters it is bound with the
// properties the binding names, and the filters run on those first.
struct EncodedNodes {
  std::vector<NodeView> nodes;
  std::vector<const Bytes*> records;
  std::vector<EncodedRun> runs;
};

ExecResult<EncodedNodes> encode_memtable_nodes(std::span<const MemtableVersion> versions,
                                               const std::string& label, const std::vector<plan::PlanSetItem>& items,
                                               const Binding& binding, const std::vector<const Expr*>& filters,
                                               const Params& params) {
  EncodedNodes out;
  if (filters.empty()) {
    out.nodes.resize(versions.size());
    out.records.resize(versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i) {
      NodeView& node = out.nodes[i];
      node.label = label;
      node.id = *versions[i].first;
      node.lsn = versions[i].second->lsn;
      out.records[i] = &*versions[i].second->payload;
    }
  } else {
    StorageResult<std::pair<std::vector<NodeView>, std::vector<const Bytes*>>> found =
        memtable_nodes(versions, label, *binding.keys);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    out.nodes = std::move(found->first);
    out.records = std::move(found->second);
    ZORBEL_TRY(filter_nodes(out.nodes, out.records, binding, filters, params));
  }
  const bool from_records = filters.empty();
  out.runs = encode_runs(out.nodes.size(), [&](std::size_t i, Encoder& encoder, Row& row, EncodedRun& run) {
    run.rows.push_back(i);
    encode_scanned(items, binding, out.nodes[i], out.records.empty() ? nullptr : out.records[i], from_records,
                   params, encoder, row, run);
    // Nothing reads the node's properties again: they go while in cache.
    PropertyMap().swap(out.nodes[i].properties);
  });
  return out;
}

// The run that stopped the encoding, if any.
const EncodedRun* failed_run(const std::vector<EncodedRun>& runs) {
  for (const EncodedRun& run : runs) {
    if (run.error) return &run;
  }
  return nullptr;
}

// Sets the nodes of `versions` in one pass: reads, filters and encodes them
// all, then stages their records up to the first error, which it returns.
// Every record can be read (see set_memtable_by_slices).
ExecStatus set_memtable_nodes(std::span<const MemtableVersion> versions, const std::string& label,
                              const std::vector<plan::PlanSetItem>& items, const Binding& binding,
                              const std::vector<const Expr*>& filters, WriteState& state, const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(EncodedNodes encoded,
                          encode_memtable_nodes(versions, label, items, binding, filters, params));
  // The query reads and writes nothing after this SET.
  const ExecStatus staged = stage_runs(encoded.runs, items.size(), true, state, [&](std::size_t position) {
    return std::make_pair(&encoded.nodes[position].label, &encoded.nodes[position].id);
  });
  release(encoded.nodes);
  return staged;
}

// Sets the nodes of `versions` (of `label`, which the memtable holds
// alone) that pass `filters`, a slice of rows at a time: each slice is
// read, filtered, encoded and staged before the next, so only the nodes and
// records of a slice are laid out at once beside what is staged. A record
// that cannot be read fails the scan before any row is set, as it fails a
// scan that reads every node first; a slice that meets another error
// leaves the rest of the nodes, from its first, to one pass over them all,
// which reports the error a single pass over every node would: the slices
// before it met none.
ExecStatus set_memtable_by_slices(const MemtableVersions& versions, const std::string& label,
                                  const std::vector<plan::PlanSetItem>& items, const Binding& binding,
                                  const std::vector<const Expr*>& filters, WriteState& state, const Params& params) {
  {
    std::vector<const Bytes*> records(versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i) records[i] = &*versions[i].second->payload;
    if (std::optional<ExecError> unreadable = check_records(records, 0)) return Err(std::move(*unreadable));
  }
  const std::span<const MemtableVersion> all(versions);
  // Room for every record at once when each node is written, instead of
  // growing by steps that each hold the old room and the new together.
  if (filters.empty()) state.session().reserve_staged(versions.size() * items.size());
  for (std::size_t begin = 0; begin < versions.size(); begin += kSliceRows) {
    const auto slice = all.subspan(begin, std::min(kSliceRows, versions.size() - begin));
    ExecResult<EncodedNodes> encoded = encode_memtable_nodes(slice, label, items, binding, filters, params);
    if (!encoded.ok() || failed_run(encoded->runs) != nullptr) {
      if (encoded.ok()) release(encoded->nodes);
      return set_memtable_nodes(all.subspan(begin), label, items, binding, filters, state, params);
    }
    const ExecStatus staged = stage_runs(encoded->runs, items.size(), true, state, [&](std::size_t position) {
      return std::make_pair(&encoded->nodes[position].label, &encoded->nodes[position].id);
    });
    release(encoded->nodes);
    ZORBEL_TRY(staged);
  }
  return Ok();
}

}  // namespace

ExecStatus set_scanned_nodes(const plan::NodeScan& scan, const plan::LogicalPlan& input,
                             const std::vector<const Expr*>& filters, const std::vector<plan::PlanSetItem>& items,
                             WriteState& state, const Params& params) {
  std::vector<const Expr*> read = filters;
  for (const plan::PlanSetItem& item : items) read.push_back(&std::get<plan::SetProperty>(item).value);
  const Binding binding = binding_for(scan.alias, read);
  std::vector<NodeId> ids;
  std::vector<const Bytes*> records;
  std::optional<MemtableVersions> from_memtable;
  if (binding.keys && scan.predicates.empty()) {
    StorageResult<std::optional<MemtableVersions>> found = memtable_versions(state.current(), *scan.label);
    if (!found.ok()) return Err(ExecError(std::move(found).error()));
    from_memtable = std::move(found).value();
  }
  if (from_memtable) return set_memtable_by_slices(*from_memtable, *scan.label, items, binding, filters, state, params);
  if (filters.empty() && scan.predicates.empty()) {
    // Every node of the label: with no filters to bind the nodes for, they
    // are bound from what holds them as they are set, a slice at a time.
    if (std::optional<std::vector<LabelColumns>> runs = state.current().scan_label_columns(*scan.label)) {
      return set_by_slices(*runs, *scan.label, items, binding, state, params);
    }
  }
  WholeLater later;
  if (binding.keys && !(filters.empty() && scan.predicates.empty())) {
    ZORBEL_TRY(filtered_nodes(state.current(), scan, input, binding, filters, params, ids, records, later));
  } else {
    StorageResult<std::vector<NodeView>> scanned =
        graph_reads::scan_label(state.current(), *scan.label, scan.predicates, scan.fetch);
    if (!scanned.ok()) return Err(ExecError(std::move(scanned).error()));
    later.read = std::move(scanned).value();
    ZORBEL_TRY(filter_nodes(later.read, records, binding, filters, params));
    ids.reserve(later.read.size());
    later.places.reserve(later.read.size());
    for (std::size_t k = 0; k < later.read.size(); ++k) {
      ids.push_back(later.read[k].id);
      later.places.emplace_back(WholeLater::kRead, k);
    }
  }
  // Made whole, encoded and staged a slice of nodes at a time, in order, up
  // to the first error: only the nodes of a slice are held whole at once.
  state.session().reserve_staged(ids.size() * items.size());
  std::vector<NodeView> nodes;
  for (std::size_t begin = 0; begin < ids.size(); begin += kSliceRows) {
    const std::size_t end = std::min(ids.size(), begin + kSliceRows);
    nodes.resize(end - begin);
    for_each_chunk(end - begin, 1024, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t i = begin + k;
        const auto [run, row] = later.places.empty() ? std::make_pair(WholeLater::kNoPlace, std::size_t{0})
                                                     : later.places[i];
        if (run == WholeLater::kRead) {
          nodes[k] = std::move(later.read[row]);
        } else if (run != WholeLater::kNoPlace) {
          fill_nodes(later.runs[run], *scan.label, row, row + 1, &nodes[k]);
        } else {
          nodes[k].label = *scan.label;
          nodes[k].id = ids[i];
        }
      }
    });
    for (std::size_t r = 0; r < later.runs.size(); ++r) {
      if (later.last_use[r] < end) later.runs[r] = LabelColumns();
    }
    std::vector<EncodedRun> runs =
        encode_runs(end - begin, [&](std::size_t k, Encoder& encoder, Row& row, EncodedRun& run) {
          const std::size_t i = begin + k;
          run.rows.push_back(i);
          // A node with its record is bound from it (the filters ran
          // already, on the properties they read).
          const Bytes* record = records.empty() ? nullptr : records[i];
          encode_scanned(items, binding, nodes[k], record, record != nullptr, params, encoder, row, run);
          // Nothing reads the node's properties again: they go while in cache.
          PropertyMap().swap(nodes[k].properties);
        });
    // The query reads and writes nothing after this SET.
    const ExecStatus staged = stage_runs(runs, items.size(), true, state, [&](std::size_t position) {
      return std::make_pair(&*scan.label, &ids[position]);
    });
    release(nodes);
    ZORBEL_TRY(staged);
  }
  return Ok();
}

ExecResult<Row> remove_step(const plan::PlanRemoveItem& item, Row row, WriteState& state, bool whole) {
  if (const auto* x = std::get_if<plan::RemoveLabels>(&item)) {
    return Err(ExecError::runtime("REMOVE " + x->variable + ":Label lands"));
  }
  const plan::RemoveProperty& remove = std::get<plan::RemoveProperty>(item);
  auto it = row.find(remove.variable);
  if (it == row.end() || !is_entity(it->second)) {
    return Err(ExecError::runtime("REMOVE target `" + remove.variable + "` must be a Node or Relationship, got " +
                                  optional_debug_text(it == row.end() ? nullptr : &it->second)));
  }
  ZORBEL_TRY(refuse_deleted(it->second, state, "REMOVE", remove.variable));
  if (copy_is_current(it->second, whole, state)) {
    NodeValue& n = it->second.as_node_mut();
    ZORBEL_ASSIGN_OR_RETURN(std::vector<PropertyItem> items, stored_items(n.properties, remove.key, std::nullopt));
    ZORBEL_TRY(state.upsert_node(n.label, n.id, PropertyList(items)));
    n.properties.erase(remove.key);
    return row;
  }
  ZORBEL_ASSIGN_OR_RETURN(PropertyMap properties, current_properties(it->second, state));
  properties.erase(remove.key);
  ZORBEL_TRY(write_back(it->second, properties, state));
  return row;
}

ExecStatus delete_step(const Expr& target, const Row& row, bool detach, WriteState& state,
                       const Params& params) {
  ZORBEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(target, row, params));
  switch (value.kind()) {
    case Kind::Null: return Ok();
    case Kind::Rel: {
      const RelValue& r = value.as_rel();
      return state.tombstone_edge(r.edge_type, r.src, r.dst);
    }
    case Kind::Node: {
      const NodeValue& n = value.as_node();
      if (!detach) {
        ZORBEL_TRY(state.tombstone_node(n.label, n.id));
        state.note_plain_delete(n.label, n.id);
        return Ok();
      }
      // Edges as the query sees them: committed ones and those it staged.
      for (const std::string& type : state.all_edge_types()) {
        std::vector<std::pair<NodeId, NodeId>> pairs;
        ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> out, state.current_edges(type, n.id, EdgeDirection::Out));
        for (const EdgeView& e : out) pairs.emplace_back(e.src, e.dst);
        ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeView> in, state.current_edges(type, n.id, EdgeDirection::In));
        for (const EdgeView& e : in) pairs.emplace_back(e.src, e.dst);
        for (const auto& [src, dst] : pairs) ZORBEL_TRY(state.tombstone_edge(type, src, dst));
      }
      return state.tombstone_node(n.label, n.id);
    }
    default:
      return Err(ExecError::runtime("DELETE target must be a Node, Relationship or NULL, got " +
                                    std::string(value.type_name())));
  }
}

ExecStatus prefetch_set_targets(const std::vector<Row>& rows, const std::vector<std::string>& variables,
                                WriteState& state) {
  if (rows.size() < 2 || variables.empty()) return Ok();
  std::map<std::string, std::vector<NodeId>> by_label;
  for (const Row& row : rows) {
    for (const std::string& v : variables) {
      auto it = row.find(v);
      if (it != row.end() && it->second.is(Kind::Node)) {
        by_label[it->second.as_node().label].push_back(it->second.as_node().id);
      }
    }
  }
  for (const auto& [label, ids] : by_label) ZORBEL_TRY(state.prefetch_nodes(label, ids));
  return Ok();
}

}  // namespace zorbel::writer
