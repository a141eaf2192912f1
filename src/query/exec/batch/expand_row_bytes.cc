#include "query/exec/batch/expand_row_bytes.h"

#include "core/property_bytes.h"

namespace zorbel::batch {
namespace {

using Properties = std::map<std::string, Column, std::less<>>;

// The bytes of a cell that do not depend on its value: its packed slot and
// its null mask byte.
std::size_t fixed_cell_bytes(const Column& c) {
  const std::size_t mask = c.nulls().empty() ? 0 : 1;
  switch (c.kind()) {
    case Column::Kind::Null: return 0;
    case Column::Kind::Int:
    case Column::Kind::Bool: return sizeof(int64_t) + mask;
    case Column::Kind::Float: return sizeof(double) + mask;
    case Column::Kind::Str: return sizeof(uint32_t) + mask;
    case Column::Kind::Value: return 0;  // every cell's own size
  }
  return 0;
}

bool varies(const Column& c) { return c.kind() == Column::Kind::Str || c.kind() == Column::Kind::Value; }

// What a cell holds beyond its fixed bytes.
std::size_t varying_cell_bytes(const Column& c, std::size_t r) {
  if (c.kind() == Column::Kind::Str) return c.str_at(r).size();
  if (c.kind() == Column::Kind::Value) return approx_value_bytes(c.value_at(r));
  return 0;
}

// The bytes of a node or relationship row before its property cells.
std::size_t fixed_entity_bytes(const Slot& slot) {
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    return sizeof(NodeId) + (n->row_labels.empty() ? 0 : sizeof(uint16_t)) + (n->present.empty() ? 0 : 1) +
           n->stored_nulls.size();
  }
  const RelSlot& e = std::get<RelSlot>(slot);
  return 2 * sizeof(NodeId) + (e.row_types.empty() ? 0 : sizeof(uint16_t)) + (e.present.empty() ? 0 : 1) +
         e.stored_nulls.size();
}

const Properties& properties_of(const Slot& slot) {
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) return n->properties;
  return std::get<RelSlot>(slot).properties;
}

std::size_t rows_of(const Slot& slot) {
  if (const Column* c = std::get_if<Column>(&slot)) return c->size();
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) return n->size();
  return std::get<RelSlot>(slot).size();
}

// Calls f on every column of `slot` after adding the fixed bytes of the
// node or relationship itself through `entity`.
template <typename Entity, typename F>
void each_column(const Slot& slot, Entity entity, F f) {
  if (const Column* c = std::get_if<Column>(&slot)) {
    f(*c);
    return;
  }
  entity(fixed_entity_bytes(slot));
  for (const auto& [name, column] : properties_of(slot)) f(column);
}

}  // namespace

void RowBytes::add(const Slot& slot, std::size_t rows) {
  each_column(
      slot, [&](std::size_t bytes) { fixed += bytes; },
      [&](const Column& c) {
        fixed += fixed_cell_bytes(c);
        if (!varies(c)) return;
        varying.resize(rows, 0);
        if (c.kind() == Column::Kind::Str) {
          // A text's bytes run from the end of the one before it.
          const uint32_t* ends = c.str_ends();
          for (std::size_t r = 0; r < rows; ++r) varying[r] += ends[r] - (r == 0 ? 0 : ends[r - 1]);
          return;
        }
        for (std::size_t r = 0; r < rows; ++r) varying[r] += varying_cell_bytes(c, r);
      });
}

RowBytes row_bytes(const Slot& slot, std::size_t rows) {
  RowBytes out;
  out.add(slot, rows);
  return out;
}

RowBytes row_bytes(const Table& table) {
  RowBytes out;
  for (const auto& [name, slot] : table.slots) out.add(slot, table.rows);
  return out;
}

std::size_t null_row_bytes(const Slot& slot) {
  std::size_t n = 0;
  // A packed cell gains a null mask, a node or relationship a present mask.
  const auto cell = [&](const Column& c) {
    if (c.kind() == Column::Kind::Null) return;
    n += c.kind() == Column::Kind::Value ? sizeof(RuntimeValue) : fixed_cell_bytes(c) + (c.nulls().empty() ? 1 : 0);
  };
  each_column(slot, [&](std::size_t bytes) { n += bytes + 1; }, cell);
  return n;
}

std::size_t slot_bytes(const Slot& slot) {
  const std::size_t rows = rows_of(slot);
  std::size_t n = 0;
  each_column(
      slot, [&](std::size_t bytes) { n += bytes * rows; },
      [&](const Column& c) {
        n += fixed_cell_bytes(c) * rows;
        if (!varies(c)) return;
        if (c.kind() == Column::Kind::Str) {
          // The texts follow one another: together they end where the last does.
          n += rows == 0 ? 0 : c.str_ends()[rows - 1];
          return;
        }
        for (std::size_t r = 0; r < rows; ++r) n += varying_cell_bytes(c, r);
      });
  return n;
}

std::size_t source_edges_bytes(const SourceEdges& edges) {
  // The type of each edge counts when the edges are of one type too.
  const std::size_t types = edges.one_type ? edges.size() : edges.type.size();
  std::size_t n = edges.begin.size() * sizeof(uint32_t) +
                  (edges.size() + edges.src.size() + edges.dst.size()) * sizeof(NodeId) +
                  types * sizeof(uint16_t) + edges.held.size() * sizeof(std::size_t);
  for (const EdgePropertyCells& cells : edges.properties) {
    // Packed numbers count as the cells they stand for.
    n += sizeof(EdgePropertyCells) + text_heap_bytes(cells.name) +
         (cells.cells.size() + cells.packed()) * sizeof(cells.cells[0]);
    for (const auto& cell : cells.cells) n += property_heap_bytes(cell.second);
  }
  return n;
}

}  // namespace zorbel::batch
