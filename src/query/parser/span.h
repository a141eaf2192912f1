// Span: a half-open byte range [start, end) of the query text, counted in
// bytes of its UTF-8 encoding. Every token, expression, pattern, clause and
// query carries one; diagnostics point at one.
#pragma once

#include <cstddef>
#include <string>

namespace zorbel {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  // The smallest span covering both.
  static Span cover(Span a, Span b) {
    return {a.start < b.start ? a.start : b.start, a.end > b.end ? a.end : b.end};
  }
  // "[start..end)", e.g. "[7..12)".
  std::string to_string() const {
    return "[" + std::to_string(start) + ".." + std::to_string(end) + ")";
  }
  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace zorbel
