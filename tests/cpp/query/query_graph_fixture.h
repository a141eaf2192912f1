// A small committed graph in a memory namespace for query tests, read from
// the memtable, after a flush and after reopening the namespace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "query_pipeline.h"
#include "storage/session/flush.h"
#include "storage/session_fixture.h"

namespace zorbel::query_testing {

// The number fills the last four bytes with its high byte first, so ids compare byte by byte in
// the order of their numbers: 258 puts 1 in byte 14 and 2 in byte 15.
inline NodeId graph_id(uint32_t n) {
  NodeId::Bytes b{};
  b[0] = 0x10;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

enum class Storage { Memtable, Flushed, Reopened };

inline std::string storage_name(Storage s) {
  switch (s) {
    case Storage::Memtable: return "memtable";
    case Storage::Flushed: return "flushed";
    case Storage::Reopened: return "reopened";
  }
  return "?";
}

// The namespace is declared before the session because the session's initialiser opens it, and
// because members are destroyed in reverse, which ends the session first.
struct StoredGraph {
  zorbel::testing::MemoryNamespace mem;
  std::unique_ptr<WriterSession> session = mem.open();

  void node(const std::string& label, uint32_t n, PropertyMap props = {}) {
    NodeWriteRecord r;
    r.properties = std::move(props);
    zorbel::testing::expect_ok(session->upsert_node(label, graph_id(n), r));
  }
  void edge(const std::string& type, uint32_t src, uint32_t dst, PropertyMap props = {}) {
    EdgeWriteRecord r;
    r.properties = std::move(props);
    zorbel::testing::expect_ok(session->upsert_edge(type, graph_id(src), graph_id(dst), r));
  }
  void commit() { zorbel::testing::expect_ok(session->commit_batch()); }
  void flush() { zorbel::testing::expect_ok(session->flush(session->manifest().manifest.schema)); }
  // The old session is destroyed before the next one opens, so the two never overlap on the
  // namespace. Pointers or references into the old session dangle afterwards.
  void reopen() {
    session.reset();
    session = mem.open();
  }

  // Takes a new snapshot on each call, so the same text can be run again after a flush or reopen.
  // A failure comes back in the outcome's error and does not fail the test by itself.
  Outcome run(std::string_view text, const Variant& variant = {}) const {
    return run_query(*session, text, variant);
  }

  // Commits what `build` staged, then calls `check` on the memtable, after a
  // flush and after reopening.
  void each_storage(const std::function<void(StoredGraph&)>& build,
                    const std::function<void(Storage)>& check) {
    build(*this);
    commit();
    check(Storage::Memtable);
    flush();
    check(Storage::Flushed);
    reopen();
    check(Storage::Reopened);
  }
};

// A key listed twice keeps its last value.
inline PropertyMap props(std::initializer_list<std::pair<const std::string, PropertyValue>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return m;
}

}  // namespace zorbel::query_testing
