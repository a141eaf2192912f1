// The row executor on any query that parses and lowers, over a small graph
// with a cycle: it ends in rows or an execution error, never a crash, and
// stays within a small memory budget per operator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "query/exec/row/walker.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "small_graph.h"

namespace {

// Opened once.
zorbel::WriterSession& graph() {
  static std::unique_ptr<zorbel::WriterSession> session = fuzz_graph::open_small_graph(false);
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = zorbel::parse_query(text);
  if (!query.ok()) return 0;
  auto plan = zorbel::plan::lower_union_query(*query);
  if (!plan.ok()) return 0;
  zorbel::Snapshot snapshot = graph().snapshot();
  zorbel::Params params;
  params.emplace("p", zorbel::RuntimeValue::integer(1));
  zorbel::VariableSet referenced;
  zorbel::referenced_variables(*plan, referenced);
  zorbel::walker::RunContext ctx{snapshot, params, nullptr, referenced, 8 << 20};
  auto rows = zorbel::walker::execute_operator(*plan, ctx);
  if (!rows.ok() && rows.error().to_string().empty()) __builtin_trap();
  return 0;
}
