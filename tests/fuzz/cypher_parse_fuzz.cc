// Feeds arbitrary bytes to the query parser. Every input must give a tree or
// exactly one diagnostic, without crashing, hanging or leaking; a tree must
// equal its copy and print.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query/parser/grammar.h"
#include "query/parser/printer.h"

namespace {

using namespace zorbel;

std::size_t print_all(const SingleQuery& q) {
  std::size_t n = 0;
  auto print = [&](const Expr& e) { n += expr_text(e).size(); };
  for (const Clause& c : q.clauses) {
    if (const auto* m = c.as<Clause::Match>()) {
      for (const Pattern& p : m->patterns) {
        std::string s;
        format_pattern_chain(s, p.chain);
        n += s.size();
      }
      if (m->where) print(*m->where);
    } else if (const auto* r = c.as<Clause::Return>()) {
      for (const ProjectionItem& item : r->items) print(item.expr);
      for (const SortItem& item : r->order_by) print(item.expr);
      if (r->skip) print(*r->skip);
      if (r->limit) print(*r->limit);
    } else if (const auto* w = c.as<Clause::With>()) {
      for (const ProjectionItem& item : w->items) print(item.expr);
      if (w->where) print(*w->where);
    } else if (const auto* u = c.as<Clause::Unwind>()) {
      print(u->expr);
    } else if (const auto* d = c.as<Clause::Delete>()) {
      for (const Expr& e : d->exprs) print(e);
    } else if (const auto* s = c.as<Clause::Set>()) {
      for (const SetItem& item : s->items) {
        std::visit(
            [&](const auto& k) {
              if constexpr (requires { k.value; }) print(k.value);
            },
            item.kind);
      }
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parse_query(text);
  if (!r.ok()) {
    if (r.error().size() != 1) __builtin_trap();
    const ParseError& e = r.error().front();
    if (e.span.start > e.span.end || e.span.end > size) __builtin_trap();
    if (parse_failure_text(r.error()).empty()) __builtin_trap();
    return 0;
  }
  const Query& q = *r;
  if (q.span.end > size) __builtin_trap();
  Query copy = q;
  if (!(copy == q)) __builtin_trap();
  std::size_t n = print_all(q.first);
  for (const UnionPart& part : q.unions) n += print_all(part.query);
  return n == SIZE_MAX ? 1 : 0;
}
