// The small graph the query fuzzers run on: three Person nodes in a KNOWS
// cycle and one City, in a session on a memory store.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/node_id.h"
#include "core/write_record.h"
#include "storage/session/flush.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"

namespace fuzz_graph {

inline zorbel::NodeId id_of(uint8_t n) {
  zorbel::NodeId::Bytes b{};
  b[15] = n;
  return zorbel::NodeId(b);
}

// The graph, committed; in flushed files too when asked.
inline std::unique_ptr<zorbel::WriterSession> open_small_graph(bool flushed) {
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

}  // namespace fuzz_graph
