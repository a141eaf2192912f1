// The query driver on any text, over a small graph held once in the memtable
// and once in flushed files: every query ends in rows or a failure with a
// message, and a failed query leaves the session as it found it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/node_id.h"
#include "core/write_record.h"
#include "query/driver/run_cypher.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"

namespace {

zorbel::NodeId id_of(uint8_t n) {
  zorbel::NodeId::Bytes b{};
  b[15] = n;
  return zorbel::NodeId(b);
}

// Three Person nodes in a KNOWS cycle, one City; flushed when asked.
std::unique_ptr<zorbel::WriterSession> open_graph(bool flushed) {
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
  if (flushed && !s->flush(s->snapshot().manifest->manifest.schema).ok()) __builtin_trap();
  return s;
}

void run_on(zorbel::WriterSession& session, std::string_view text, const zorbel::Params& params) {
  const size_t staged = session.staged_count();
  zorbel::QueryControl control;
  control.operator_bytes = 8 << 20;
  auto out = zorbel::run_cypher(text, params, session, control);
  if (out.ok()) {
    // A query that wrote has committed everything.
    if (session.staged_count() != 0 && session.staged_count() != staged) __builtin_trap();
    return;
  }
  if (out.error().message.empty()) __builtin_trap();
  if (session.staged_count() != staged) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<zorbel::WriterSession> memtable = open_graph(false);
  static std::unique_ptr<zorbel::WriterSession> flushed = open_graph(true);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zorbel::Params params;
  params.emplace("p", zorbel::RuntimeValue::integer(1));
  params.emplace("id", zorbel::RuntimeValue::string(id_of(2).to_string()));
  run_on(*memtable, text, params);
  run_on(*flushed, text, params);
  return 0;
}
