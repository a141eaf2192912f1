#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "query/exec/batch/executor_ops.h"
#include "query/exec/eval/functions.h"
#include "query/exec/batch/eval.h"
#include "query/exec/row/graph_reads.h"
#include "storage/sst/views.h"

namespace zorbel::batch {
namespace {

using Properties = std::map<std::string, Column, std::less<>>;

// Packed cells of one run as a column of `rows` cells; texts stay in the
// cells' buffer, which the column shares (a row without a value ends where
// the one before it does).
Column packed_column(const std::shared_ptr<const PackedCells>& held, std::size_t rows) {
  const PackedCells& cells = *held;
  const std::size_t n = cells.size();
  // Cells of stored Nulls alone have no kind of their own: as a column of
  // some kind they would make the runs' columns of another kind join value
  // by value.
  if (n == 0) return Column::nulls_of(rows);
  Column out;
  switch (cells.kind) {
    case PackedCells::Kind::I64:
    case PackedCells::Kind::Bool:
    case PackedCells::Kind::F64: {
      if (cells.rows.empty() && n == rows) {
        switch (cells.kind) {
          case PackedCells::Kind::I64: return Column::ints(cells.ints);
          case PackedCells::Kind::Bool: return Column::bools(cells.ints);
          default: return Column::floats(cells.floats);
        }
      }
      if (cells.kind != PackedCells::Kind::F64) {
        std::vector<int64_t> v(rows, 0);
        for (std::size_t k = 0; k < n; ++k) v[cells.row(k)] = cells.ints[k];
        out = cells.kind == PackedCells::Kind::I64 ? Column::ints(std::move(v)) : Column::bools(std::move(v));
      } else {
        std::vector<double> v(rows, 0.0);
        for (std::size_t k = 0; k < n; ++k) v[cells.row(k)] = cells.floats[k];
        out = Column::floats(std::move(v));
      }
      break;
    }
    case PackedCells::Kind::Str: {
      std::shared_ptr<const std::string> text(held, &cells.text);
      if (cells.rows.empty() && n == rows) {
        return Column::shared_strs(std::shared_ptr<const std::vector<uint32_t>>(held, &cells.ends), std::move(text));
      }
      std::vector<uint32_t> ends(rows, 0);
      std::size_t k = 0;
      uint32_t end = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        if (k < n && cells.row(k) == r) end = cells.ends[k++];
        ends[r] = end;
      }
      out = Column::shared_strs(std::make_shared<const std::vector<uint32_t>>(std::move(ends)), std::move(text));
      break;
    }
  }
  // Rows without a value are null.
  std::size_t k = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (k < n && cells.row(k) == r) {
      ++k;
    } else {
      out.set_null(r);
    }
  }
  return out;
}

// Marks row `row` of the slot as holding a stored Null under `name`.
void mark_stored_null(NodeSlot& slot, const std::string& name, std::size_t row) {
  std::vector<uint8_t>& marks = slot.stored_nulls[name];
  if (marks.size() <= row) marks.resize(row + 1, 0);
  marks[row] = 1;
}

// Gives every stored-null mark list the slot's length.
void pad_stored_nulls(NodeSlot& slot) {
  for (auto& [name, marks] : slot.stored_nulls) marks.resize(slot.ids.size(), 0);
}

// The column of one property over one run.
Column run_column(const LabelColumns& run, const std::string& name) {
  const std::size_t rows = run.size();
  if (auto p = run.packed.find(name); p != run.packed.end()) return packed_column(p->second, rows);
  if (auto v = run.properties.find(name); v != run.properties.end()) {
    return Column::from_property_cells(rows, v->second);
  }
  return Column::nulls_of(rows);
}

// The packed cells of `name` in every run (null where a run has no rows),
// when each run with rows holds it on all of them with one kind; empty
// otherwise.
std::vector<const PackedCells*> dense_runs(const std::vector<LabelColumns>& runs, const std::string& name) {
  std::vector<const PackedCells*> out(runs.size(), nullptr);
  const PackedCells* first = nullptr;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].size() == 0) continue;
    auto p = runs[i].packed.find(name);
    if (p == runs[i].packed.end()) return {};
    const PackedCells& cells = *p->second;
    if (!cells.rows.empty() || cells.size() != runs[i].size()) return {};
    if (first != nullptr && first->kind != cells.kind) return {};
    first = &cells;
    out[i] = &cells;
  }
  if (first == nullptr) return {};
  return out;
}

// The values `member` of the runs' cells, one run after another.
template <typename T>
std::vector<T> joined(const std::vector<const PackedCells*>& cells, std::size_t rows,
                      std::vector<T> PackedCells::*member) {
  std::vector<T> v;
  v.reserve(rows);
  for (const PackedCells* c : cells) {
    if (c) v.insert(v.end(), (c->*member).begin(), (c->*member).end());
  }
  return v;
}

// The packed cells of one run as a column sharing their buffers, when they
// sit on every row.
Column shared_column(const std::shared_ptr<const PackedCells>& cells) {
  switch (cells->kind) {
    case PackedCells::Kind::I64:
      return Column::shared_ints(std::shared_ptr<const std::vector<int64_t>>(cells, &cells->ints));
    case PackedCells::Kind::Bool:
      return Column::shared_bools(std::shared_ptr<const std::vector<int64_t>>(cells, &cells->ints));
    case PackedCells::Kind::F64:
      return Column::shared_floats(std::shared_ptr<const std::vector<double>>(cells, &cells->floats));
    case PackedCells::Kind::Str:
      return Column::shared_strs(std::shared_ptr<const std::vector<uint32_t>>(cells, &cells->ends),
                                 std::shared_ptr<const std::string>(cells, &cells->text));
  }
  return Column();
}

// The column of a name that every run holds packed on all of its rows
// (dense_runs): the cached cells themselves when one run has rows, else
// made in one copy.
std::optional<Column> dense_column(const std::vector<LabelColumns>& runs, const std::vector<const PackedCells*>& cells,
                                   const std::string& name) {
  if (std::count_if(cells.begin(), cells.end(), [](const PackedCells* c) { return c != nullptr; }) == 1) {
    for (const LabelColumns& run : runs) {
      if (run.size() > 0) return shared_column(run.packed.find(name)->second);
    }
  }
  std::size_t rows = 0, bytes = 0;
  PackedCells::Kind kind = PackedCells::Kind::I64;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    rows += runs[i].size();
    if (cells[i] == nullptr) continue;
    bytes += cells[i]->text.size();
    kind = cells[i]->kind;
  }
  switch (kind) {
    case PackedCells::Kind::I64: return Column::ints(joined(cells, rows, &PackedCells::ints));
    case PackedCells::Kind::Bool: return Column::bools(joined(cells, rows, &PackedCells::ints));
    case PackedCells::Kind::F64: return Column::floats(joined(cells, rows, &PackedCells::floats));
    case PackedCells::Kind::Str: {
      // The text's ends are 32-bit.
      if (bytes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      std::vector<uint32_t> ends;
      ends.reserve(rows);
      std::string text;
      text.reserve(bytes);
      for (const PackedCells* c : cells) {
        if (c == nullptr) continue;
        const auto base = static_cast<uint32_t>(text.size());
        for (uint32_t e : c->ends) ends.push_back(base + e);
        text += c->text;
      }
      return Column::strs(std::move(ends), std::move(text));
    }
  }
  return std::nullopt;
}

// Appends the runs to `slot`: their ids, and the columns of `names` (every
// name of the runs when absent).
void append_runs(NodeSlot& slot, const std::vector<LabelColumns>& runs,
                 const std::optional<std::vector<std::string>>& names) {
  const std::size_t before = slot.ids.size();
  std::set<std::string> wanted;
  if (names) {
    wanted.insert(names->begin(), names->end());
  } else {
    for (const LabelColumns& run : runs) {
      for (std::string& name : run.names()) wanted.insert(std::move(name));
    }
  }
  std::size_t added = 0;
  for (const LabelColumns& run : runs) added += run.size();
  // The ids of a single run are shared with it.
  const auto holding = std::count_if(runs.begin(), runs.end(), [](const LabelColumns& r) { return r.size() > 0; });
  const auto single = std::find_if(runs.begin(), runs.end(), [](const LabelColumns& r) { return r.size() > 0; });
  if (before == 0 && holding == 1 && single->ids.size() == single->size()) {
    slot.ids = NodeIds(single->ids.shared());
  } else {
    std::vector<NodeId>& ids = slot.ids.own();
    ids.reserve(before + added);
    for (const LabelColumns& run : runs) ids.insert(ids.end(), run.ids.begin(), run.ids.end());
  }
  for (const std::string& name : wanted) {
    // The first label's columns, held packed on every row, are made in one
    // copy.
    if (std::vector<const PackedCells*> cells; before == 0 && !(cells = dense_runs(runs, name)).empty()) {
      if (std::optional<Column> column = dense_column(runs, cells, name)) {
        slot.properties.insert_or_assign(name, std::move(*column));
        continue;
      }
    }
    Column column = Column::nulls_of(before);
    if (auto it = slot.properties.find(name); it != slot.properties.end()) column = std::move(it->second);
    std::size_t first = before;
    for (const LabelColumns& run : runs) {
      column.append(run_column(run, name));
      if (auto v = run.properties.find(name); v != run.properties.end()) {
        for (const auto& [row, value] : v->second) {
          if (value.is_null()) mark_stored_null(slot, name, first + row);
        }
      } else if (auto p = run.packed.find(name); p != run.packed.end()) {
        for (uint32_t row : p->second->nulls) mark_stored_null(slot, name, first + row);
      }
      first += run.size();
    }
    slot.properties.insert_or_assign(name, std::move(column));
  }
  // Names held before but absent from these runs.
  for (auto& [name, column] : slot.properties) {
    if (column.size() < before + added) column.append(Column::nulls_of(before + added - column.size()));
  }
}

// Appends scanned nodes to `slot` (every property they carry).
void append_views(NodeSlot& slot, std::vector<NodeView>& nodes) {
  const std::size_t before = slot.ids.size();
  const std::size_t n = nodes.size();
  std::map<std::string, std::vector<RuntimeValue>, std::less<>> cells;
  for (std::size_t i = 0; i < n; ++i) {
    slot.ids.push_back(nodes[i].id);
    for (auto& [name, value] : nodes[i].properties) {
      auto it = cells.find(name);
      if (it == cells.end()) it = cells.emplace(name, std::vector<RuntimeValue>(n)).first;
      if (value.is_null()) mark_stored_null(slot, name, before + i);
      it->second[i] = runtime_value_from_property(std::move(value));
    }
  }
  for (auto& [name, values] : cells) {
    Column column = Column::nulls_of(before);
    if (auto it = slot.properties.find(name); it != slot.properties.end()) column = std::move(it->second);
    column.append(Column::from_values(std::move(values)));
    slot.properties.insert_or_assign(name, std::move(column));
  }
  for (auto& [name, column] : slot.properties) {
    if (column.size() < before + n) column.append(Column::nulls_of(before + n - column.size()));
  }
}

// Sets the label of the rows from `first` on: the label's index in the slot.
void label_rows(NodeSlot& slot, std::size_t first, const std::string& label) {
  auto it = std::find(slot.labels.begin(), slot.labels.end(), label);
  const auto index = static_cast<uint16_t>(it - slot.labels.begin());
  if (it == slot.labels.end()) slot.labels.push_back(label);
  if (slot.labels.size() == 1) return;
  slot.row_labels.resize(first, 0);
  slot.row_labels.resize(slot.ids.size(), index);
}

// Cuts the slot's rows to `n`.
void truncate(NodeSlot& slot, std::size_t n) {
  if (slot.ids.size() <= n) return;
  std::vector<uint32_t> keep(n);
  for (std::size_t i = 0; i < n; ++i) keep[i] = static_cast<uint32_t>(i);
  Table t;
  t.rows = slot.ids.size();
  t.slots.emplace("", std::move(slot));
  Table cut = t.gather(keep);
  slot = std::move(std::get<NodeSlot>(cut.slots.begin()->second));
}

// A node found by a lookup, added as the slot's next row.
void append_found(NodeSlot& slot, NodeView node) {
  const std::size_t first = slot.ids.size();
  const std::string label = node.label;
  std::vector<NodeView> one;
  one.push_back(std::move(node));
  append_views(slot, one);
  label_rows(slot, first, label);
  pad_stored_nulls(slot);
}

// The input rows `found` with `alias` bound to the nodes of `slot`.
Table with_nodes(const Table& input, const std::vector<uint32_t>& found, const std::string& alias, NodeSlot slot) {
  Table out = found.size() == input.rows ? input : input.gather(found);
  out.rows = found.size();
  slot.all_properties = true;
  out.slots.insert_or_assign(alias, std::move(slot));
  return out;
}

}  // namespace

ExecResult<Table> scan_nodes(const plan::NodeScan& op, const walker::RunContext& ctx, std::optional<uint64_t> bound) {
  const std::vector<std::string> labels = graph_reads::label_or_all(ctx.snapshot, op.label);
  std::optional<std::vector<std::string>> names;
  if (op.fetch) {
    std::set<std::string> unique(op.fetch->begin(), op.fetch->end());
    names.emplace(unique.begin(), unique.end());
  }
  NodeSlot slot;
  slot.all_properties = !op.fetch.has_value();
  // The properties a scan of some of them reads: those fetched and those
  // the predicates test.
  std::optional<std::vector<std::string>> read;
  if (names) {
    std::set<std::string> unique(names->begin(), names->end());
    for (const PropertyPredicate& p : op.predicates) unique.insert(p.property());
    read.emplace(unique.begin(), unique.end());
  }
  for (const std::string& label : labels) {
    const std::size_t first = slot.ids.size();
    if (read) {
      // What the query reads only to tell whether it is set is read so.
      std::vector<std::string> presence = op.presence_only;
      std::sort(presence.begin(), presence.end());
      auto runs = ctx.snapshot.scan_label_projected(label, *read, true, op.predicates, presence);
      if (!runs.ok()) return Err(ExecError(std::move(runs).error()));
      append_runs(slot, *runs, names);
    } else if (std::optional<std::vector<LabelColumns>> runs =
                   ctx.snapshot.scan_label_columns(label, nullptr, true, op.predicates)) {
      // Every property of the nodes the predicates keep, tested by column
      // in the same scan.
      append_runs(slot, *runs, std::nullopt);
    } else {
      auto nodes = graph_reads::scan_label(ctx.snapshot, label, op.predicates, op.fetch);
      if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
      append_views(slot, *nodes);
    }
    label_rows(slot, first, label);
    pad_stored_nulls(slot);
    if (bound && slot.ids.size() >= *bound) {
      truncate(slot, static_cast<std::size_t>(*bound));
      break;
    }
    if (ctx.work != nullptr) ZORBEL_TRY(ctx.work->check_cancelled());
  }
  if (slot.labels.empty()) slot.labels.push_back(std::string());
  Table out;
  out.rows = slot.ids.size();
  out.slots.emplace(op.alias, std::move(slot));
  return out;
}

namespace {

// The input rows for which `lookup(r)` finds a node, with `alias` bound to
// it (every property read).
template <typename Lookup>
ExecResult<Table> bind_found(Table input, const std::string& label, const std::string& alias, Lookup lookup) {
  NodeSlot slot;
  std::vector<uint32_t> found;
  for (std::size_t r = 0; r < input.rows; ++r) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<NodeView> node, lookup(r));
    if (!node) continue;
    append_found(slot, std::move(*node));
    found.push_back(static_cast<uint32_t>(r));
  }
  if (slot.labels.empty()) slot.labels.push_back(label);
  return with_nodes(input, found, alias, std::move(slot));
}

// The node ids of the rows' values; nothing when a value is no id (the rows
// then look their nodes up one by one and fail in their order).
std::optional<std::vector<NodeId>> node_ids(const Column& values, std::size_t rows, const plan::NodeById& op) {
  std::vector<NodeId> ids;
  ids.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    auto id = node_id_from_value(values.value(r), op.id.span);
    if (!id.ok()) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

ExecResult<std::optional<NodeView>> found_or_failure(StorageResult<std::optional<NodeView>> node) {
  if (!node.ok()) return Err(ExecError(std::move(node).error()));
  return std::move(node).value();
}

}  // namespace

ExecResult<Table> nodes_by_id(const plan::NodeById& op, Table input, const walker::RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Column ids, evaluate_column(op.id, input, ctx.params));
  const std::string& label = *op.label;
  if (std::optional<std::vector<NodeId>> all = node_ids(ids, input.rows, op)) {
    // The rows' nodes are read together, with just the properties the plan
    // reads of them.
    auto nodes = graph_reads::lookup_nodes(ctx.snapshot, label, *all, walker::properties_read(ctx, op.alias));
    if (!nodes.ok()) return Err(ExecError(std::move(nodes).error()));
    return bind_found(std::move(input), label, op.alias, [&](std::size_t r) -> ExecResult<std::optional<NodeView>> {
      return std::move((*nodes)[r]);
    });
  }
  return bind_found(std::move(input), label, op.alias, [&](std::size_t r) -> ExecResult<std::optional<NodeView>> {
    auto id = node_id_from_value(ids.value(r), op.id.span);
    if (!id.ok()) return Err(ExecError(std::move(id).error()));
    return found_or_failure(graph_reads::lookup_node(ctx.snapshot, label, *id));
  });
}

ExecResult<Table> nodes_by_property(const plan::NodeByPropertyValue& op, Table input,
                                    const walker::RunContext& ctx) {
  ZORBEL_ASSIGN_OR_RETURN(Column values, evaluate_column(op.value, input, ctx.params));
  return bind_found(std::move(input), op.label, op.alias, [&](std::size_t r) {
    return found_or_failure(graph_reads::lookup_node_by_property(ctx.snapshot, op.label, op.property, values.value(r)));
  });
}

Slot slot_from_values(std::vector<RuntimeValue> values) {
  const std::size_t rows = values.size();
  bool nodes = true;
  for (const RuntimeValue& v : values) {
    if (!v.is_null() && !v.is(RuntimeValue::Kind::Node)) nodes = false;
  }
  if (!nodes || rows == 0) return Column::from_values(std::move(values));
  NodeSlot slot;
  std::vector<NodeId>& ids = slot.ids.own();
  ids.resize(rows);
  std::map<std::string, std::vector<RuntimeValue>, std::less<>> cells;
  bool any_null = false;
  for (std::size_t r = 0; r < rows; ++r) {
    if (values[r].is_null()) {
      if (!any_null) slot.present.assign(rows, 1);
      any_null = true;
      slot.present[r] = 0;
      continue;
    }
    const NodeValue& node = values[r].as_node();
    ids[r] = node.id;
    auto at = std::find(slot.labels.begin(), slot.labels.end(), node.label);
    if (at == slot.labels.end()) at = slot.labels.insert(slot.labels.end(), node.label);
    const auto index = static_cast<uint16_t>(at - slot.labels.begin());
    if (index > 0 && slot.row_labels.empty()) slot.row_labels.assign(rows, 0);
    if (!slot.row_labels.empty()) slot.row_labels[r] = index;
    for (const auto& [key, value] : node.properties) {
      if (value.is_null()) mark_stored_null(slot, key, r);
      auto c = cells.find(key);
      if (c == cells.end()) c = cells.emplace(key, std::vector<RuntimeValue>(rows)).first;
      c->second[r] = value;
    }
  }
  if (slot.labels.empty()) slot.labels.push_back(std::string());
  for (auto& [key, column] : cells) slot.properties.emplace(key, Column::from_values(std::move(column)));
  pad_stored_nulls(slot);
  return slot;
}

Table table_from_rows(const std::vector<Row>& rows) {
  std::set<std::string> names;
  for (const Row& row : rows) {
    for (const auto& [name, value] : row) names.insert(name);
  }
  Table out;
  out.rows = rows.size();
  for (const std::string& name : names) {
    std::vector<RuntimeValue> values(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto it = rows[r].find(name);
      if (it != rows[r].end()) values[r] = it->second;
    }
    out.slots.emplace(name, slot_from_values(std::move(values)));
  }
  return out;
}

}  // namespace zorbel::batch
