#include "query/exec/batch/distinct_values.h"

#include <optional>
#include <string>
#include <utility>

#include "query/exec/batch/eval.h"

namespace zorbel::batch {
namespace {

// The slot of `item` as `part` holds it, where reading it cannot fail: a
// bound variable, the node slot of `v._id` (ids and their texts are told
// apart alike), or a property column held in place.
std::optional<Slot> held_slot(const Expr& item, const Table& part) {
  if (const auto* v = item.as<expr::Variable>()) {
    auto it = part.slots.find(v->name.name);
    if (it != part.slots.end()) return it->second;
    return std::nullopt;
  }
  if (const auto* p = item.as<expr::Property>(); p != nullptr && p->access->key.name == "_id") {
    const auto* v = p->access->object.as<expr::Variable>();
    if (v == nullptr) return std::nullopt;
    auto it = part.slots.find(v->name.name);
    if (it == part.slots.end()) return std::nullopt;
    if (const NodeSlot* nodes = std::get_if<NodeSlot>(&it->second)) {
      NodeSlot ids;
      ids.ids = nodes->ids;
      ids.labels = nodes->labels;
      ids.row_labels = nodes->row_labels;
      ids.present = nodes->present;
      return Slot(std::move(ids));
    }
    return std::nullopt;
  }
  if (const Column* c = column_in_place(item, part)) return Slot(*c);
  return std::nullopt;
}

}  // namespace

ExecResult<DistinctValues> distinct_values(const Expr& argument, const Table& part, const Params& params) {
  DistinctValues out;
  out.table.rows = part.rows;
  const auto* list = argument.as<expr::List>();
  if (list != nullptr && !list->items.empty()) {
    // Without rows every item is an empty column, kept item by item alike.
    std::vector<std::optional<Slot>> held;
    std::size_t others = 0;
    for (const Expr& item : list->items) {
      held.push_back(part.rows == 0 ? std::nullopt : held_slot(item, part));
      if (!held.back() && part.rows > 0) ++others;
    }
    // With one item read otherwise, its failure is the first the rows
    // meet, as the whole list's would be.
    if (others <= 1) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        std::string name = std::to_string(i);
        if (held[i]) {
          out.table.slots.emplace(name, std::move(*held[i]));
        } else {
          ZORBEL_ASSIGN_OR_RETURN(Column column, evaluate_column(list->items[i], part, params));
          out.table.slots.emplace(name, std::move(column));
        }
        out.names.push_back(std::move(name));
      }
      out.nullable = false;
      return out;
    }
  }
  out.names.push_back("value");
  if (const auto* v = argument.as<expr::Variable>()) {
    if (auto it = part.slots.find(v->name.name); it != part.slots.end()) {
      out.table.slots.emplace(out.names[0], it->second);
      return out;
    }
  }
  ZORBEL_ASSIGN_OR_RETURN(Column column, evaluate_column(argument, part, params));
  out.table.slots.emplace(out.names[0], std::move(column));
  return out;
}

}  // namespace zorbel::batch
