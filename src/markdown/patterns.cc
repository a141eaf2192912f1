#include "markdown/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace zorbel::markdown {
namespace {

// The engine's \s is ASCII only; this is the Unicode White_Space set.
#define ZORBEL_WHITE_SPACE \
  "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

const re2::RE2& compile(const char* pattern, const char* what) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto* re = new re2::RE2(pattern, options);  // lives for the process
  if (!re->ok()) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return *re;
}

}  // namespace

const re2::RE2& wikilink_pattern() {
  static const re2::RE2& re = compile(R"((!?)\[\[([^\[\]\r\n]+?)\]\])", "valid wikilink regex");
  return re;
}

const re2::RE2& tag_pattern() {
  static const re2::RE2& re =
      compile("(?:^|" ZORBEL_WHITE_SPACE ")#([\\p{L}\\p{N}_/-]*[\\p{L}_/-][\\p{L}\\p{N}_/-]*)",
              "valid tag regex");
  return re;
}

}  // namespace zorbel::markdown
