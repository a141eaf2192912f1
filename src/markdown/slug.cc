/*
 * Builds the slug in one pass, decoding whole code points because lower-casing can change a
 * character's byte length.
 */
#include "markdown/slug.h"

#include "markdown/unicode.h"

namespace zorbel::markdown {

std::string slugify(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  std::string out;
  out.reserve(s.size());
  bool last_dash = false;
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = decode_utf8(s, pos);
    if (is_white_space(c) || c == '-' || c == '_') {
      // Separators before the first kept character add nothing, so "_-A b" gives "a-b".
      if (!out.empty() && !last_dash) {
        out += '-';
        last_dash = true;
      }
      continue;
    }
    append_lower(out, c);
    last_dash = false;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace zorbel::markdown
