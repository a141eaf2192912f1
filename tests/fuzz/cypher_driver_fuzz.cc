// The query driver on any text, over a small graph held once in the memtable
// and once in flushed files: every query ends in rows (or columns that read
// back as rows) or a failure with a message, and a failed query leaves the
// session as it found it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "query/driver/run_cypher.h"
#include "small_graph.h"

namespace {

void run_on(zorbel::WriterSession& session, std::string_view text, const zorbel::Params& params) {
  const size_t staged = session.staged_count();
  zorbel::QueryControl control;
  control.operator_bytes = 8 << 20;
  // Results by column where the plan allows, read back as rows.
  control.columnar = true;
  auto out = zorbel::run_cypher(text, params, session, control);
  if (out.ok() && out->columnar) {
    if (out->columnar->to_rows(out->columns).size() != out->size()) __builtin_trap();
  }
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
  static std::unique_ptr<zorbel::WriterSession> memtable = fuzz_graph::open_small_graph(false);
  static std::unique_ptr<zorbel::WriterSession> flushed = fuzz_graph::open_small_graph(true);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zorbel::Params params;
  params.emplace("p", zorbel::RuntimeValue::integer(1));
  params.emplace("id", zorbel::RuntimeValue::string(fuzz_graph::id_of(2).to_string()));
  run_on(*memtable, text, params);
  run_on(*flushed, text, params);
  return 0;
}
