#include "query/exec/batch/expand_row_bytes.h"

#include <string>

namespace zorbel::batch {
namespace {

// A map entry's tree links and colour, and its key, as value.cc counts them.
constexpr std::size_t kEntryOverhead = 48;

std::size_t entry_bytes(std::string_view name) { return kEntryOverhead + sizeof(std::string) + name.size(); }

std::size_t column_cell_bytes(const Column& c, std::size_t r) {
  if (c.is_null(r)) return sizeof(RuntimeValue);
  switch (c.kind()) {
    case Column::Kind::Str: return sizeof(RuntimeValue) + c.str_at(r).size();
    case Column::Kind::Value: return approx_value_bytes(c.value_at(r));
    default: return sizeof(RuntimeValue);
  }
}

std::size_t properties_bytes(const std::map<std::string, Column, std::less<>>& properties,
                             const std::map<std::string, std::vector<uint8_t>, std::less<>>& stored_nulls,
                             std::size_t r) {
  std::size_t n = 0;
  for (const auto& [name, column] : properties) {
    if (!column.is_null(r)) {
      n += entry_bytes(name) + column_cell_bytes(column, r);
    } else if (auto it = stored_nulls.find(name); it != stored_nulls.end() && it->second[r] != 0) {
      n += entry_bytes(name) + sizeof(RuntimeValue);
    }
  }
  return n;
}

}  // namespace

std::size_t cell_bytes(const Slot& slot, std::size_t r) {
  if (const Column* c = std::get_if<Column>(&slot)) return column_cell_bytes(*c, r);
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    if (n->is_null(r)) return sizeof(RuntimeValue);
    return sizeof(RuntimeValue) + sizeof(NodeValue) + n->label(r).size() + properties_bytes(n->properties, n->stored_nulls, r);
  }
  const RelSlot& e = std::get<RelSlot>(slot);
  if (e.is_null(r)) return sizeof(RuntimeValue);
  return sizeof(RuntimeValue) + sizeof(RelValue) + e.type(r).size() + properties_bytes(e.properties, e.stored_nulls, r);
}

std::size_t binding_bytes(std::string_view name, const Slot& slot, std::size_t r) {
  return entry_bytes(name) + cell_bytes(slot, r);
}

std::vector<std::size_t> table_row_bytes(const Table& table) {
  std::vector<std::size_t> out(table.rows, sizeof(Row));
  for (const auto& [name, slot] : table.slots) {
    for (std::size_t r = 0; r < table.rows; ++r) out[r] += binding_bytes(name, slot, r);
  }
  return out;
}

}  // namespace zorbel::batch
