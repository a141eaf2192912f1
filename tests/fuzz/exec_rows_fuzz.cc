// The row executor on any query that parses and lowers, over a small graph
// with a cycle: it ends in rows or an execution error, never a crash, and
// stays within a small memory budget per operator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/node_id.h"
#include "core/write_record.h"
#include "query/exec/walker.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"

namespace {

zorbel::NodeId id_of(uint8_t n) {
  zorbel::NodeId::Bytes b{};
  b[15] = n;
  return zorbel::NodeId(b);
}

// Three Person nodes in a KNOWS cycle, one City; opened once.
zorbel::WriterSession& graph() {
  static std::unique_ptr<zorbel::WriterSession> session = [] {
    zorbel::NamespaceStore ns{std::make_shared<zorbel::MemoryObjectStore>(), "", "fuzz"};
    auto opened = zorbel::WriterSession::open(ns, zorbel::SessionSettings{});
    if (!opened.ok()) __builtin_trap();
    std::unique_ptr<zorbel::WriterSession> s = std::move(opened).value();
    for (uint8_t n = 1; n <= 4; ++n) {
      zorbel::NodeWriteRecord r;
      r.properties.emplace("n", zorbel::PropertyValue::i64(n));
      r.properties.emplace("name", zorbel::PropertyValue::str(n == 4 ? "Oslo" : "p"));
      if (!s->upsert_node(n == 4 ? "City" : "Person", id_of(n), r).ok()) __builtin_trap();
    }
    const std::pair<uint8_t, uint8_t> edges[] = {{1, 2}, {2, 3}, {3, 1}, {1, 4}};
    for (auto [src, dst] : edges) {
      zorbel::EdgeWriteRecord r;
      r.properties.emplace("w", zorbel::PropertyValue::i64(src));
      if (!s->upsert_edge(dst == 4 ? "LIVES_IN" : "KNOWS", id_of(src), id_of(dst), r).ok()) __builtin_trap();
    }
    if (!s->commit_batch().ok()) __builtin_trap();
    return s;
  }();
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
