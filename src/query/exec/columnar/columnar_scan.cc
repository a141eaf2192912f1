/*
 * Recognises plans that are a plain projection of one label scan and runs them by column.
 * columnar_scan_of turns such a plan into a ColumnarScan or declines it; execute_columnar_scan
 * reads the named properties from the snapshot and sets the window of result rows; to_rows turns
 * that window into row maps when they are wanted.
 */
#include "query/exec/columnar/columnar_scan.h"

#include <set>
#include <utility>

namespace zorbel {

std::optional<ColumnarScan> columnar_scan_of(const plan::LogicalPlan& root) {
  const auto* project = root.as<plan::Project>();
  if (project == nullptr || project->distinct || !project->fresh_row || project->items.empty()) return std::nullopt;
  ColumnarScan out;
  const plan::LogicalPlan* input = &*project->input;
  if (const auto* top = input->as<plan::TopN>()) {
    // Sort keys would change the order of the rows, which the scan gives ascending by id; without
    // them TopN is only a window.
    if (!top->keys.empty()) return std::nullopt;
    out.skip = top->skip;
    out.limit = top->limit;
    input = &*top->input;
  }
  const auto* scan = input->as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || !scan->predicates.empty()) return std::nullopt;
  out.label = *scan->label;
  std::set<std::string, std::less<>> aliases;
  for (const plan::NamedExpr& item : project->items) {
    // A repeated alias binds its last value in a row map.
    if (!aliases.insert(item.alias).second) return std::nullopt;
    const auto* property = std::get_if<expr::Property>(&item.expr.kind);
    if (property == nullptr) return std::nullopt;
    const auto* variable = std::get_if<expr::Variable>(&property->access->object.kind);
    if (variable == nullptr || variable->name.name != scan->alias) return std::nullopt;
    const std::string& key = property->access->key.name;
    // `_id` is the node's own id, not a stored property, so it is asked for apart from the
    // property names.
    out.sources.push_back(key == "_id" ? ColumnSource{true, {}} : ColumnSource{false, key});
  }
  return out;
}

RuntimeValue ColumnarRows::runtime_value(const ColumnCell& cell) {
  switch (cell.kind) {
    case ColumnCell::Kind::Absent: return RuntimeValue::null();
    case ColumnCell::Kind::Id: return RuntimeValue::string(cell.id->to_string());
    case ColumnCell::Kind::Int: return RuntimeValue::integer(cell.i);
    case ColumnCell::Kind::Float: return RuntimeValue::floating(cell.f);
    case ColumnCell::Kind::Bool: return RuntimeValue::boolean(cell.i != 0);
    case ColumnCell::Kind::Text: return RuntimeValue::string(std::string(cell.text));
    case ColumnCell::Kind::Value: return runtime_value_from_property(*cell.value);
  }
  return RuntimeValue::null();
}

std::vector<Row> ColumnarRows::to_rows(const std::vector<std::string>& names) const {
  std::vector<Row> rows(count);
  // Absent cells are visited too, so each row binds the name, to Null where the node lacks the
  // property.
  for (size_t c = 0; c < sources.size() && c < names.size(); ++c) {
    visit_column(c, 0, count, [&](uint64_t r, const ColumnCell& cell) {
      rows[r].insert_or_assign(names[c], runtime_value(cell));
    });
  }
  return rows;
}

ExecResult<ColumnarRows> execute_columnar_scan(const ColumnarScan& scan, const Snapshot& snapshot) {
  // The set asks storage for a property once even when several columns read it.
  std::set<std::string> names;
  bool ids = false;
  for (const ColumnSource& s : scan.sources) {
    if (s.id) {
      ids = true;
    } else {
      names.insert(s.property);
    }
  }
  auto chunks =
      snapshot.scan_label_projected(scan.label, std::vector<std::string>(names.begin(), names.end()), ids);
  if (!chunks.ok()) return Err(ExecError(std::move(chunks).error()));
  ColumnarRows out;
  out.sources = scan.sources;
  out.chunks = std::move(chunks).value();
  uint64_t total = 0;
  for (const LabelColumns& c : out.chunks) total += c.size();
  // Clamping skip first keeps the unsigned subtraction from wrapping: of 10 nodes, skip 8 and
  // limit 5 give 2 rows, and skip 20 becomes 10 and gives none.
  out.skip = std::min(scan.skip, total);
  out.count = std::min(scan.limit, total - out.skip);
  return out;
}

}  // namespace zorbel
