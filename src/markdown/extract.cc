/*
 * Turns a note body into lists of tags, wikilink slugs and local link slugs. Two routes feed them:
 * regular expressions run over text whose code mask_code has blanked, and an md4c parse of the
 * body as written, since that parser tells code from links itself. Link targets from both routes
 * are reduced with slugify and collected through UniqueList, so a note reached by wikilink and by
 * markdown link is listed once. Nothing is kept between calls.
 */
#include "markdown/extract.h"

#include <md4c.h>

#include <limits>
#include <string_view>
#include <unordered_set>

#include "markdown/code_mask.h"
#include "markdown/patterns.h"
#include "markdown/slug.h"
#include "markdown/unicode.h"

namespace zorbel::markdown {
namespace {

// A list of strings in order of first occurrence, without repeats.
class UniqueList {
 public:
  // Strings already in out count as seen, which lets extract_links start from the wikilink slugs
  // and append only new ones. The vector is held by reference and must outlive this object.
  explicit UniqueList(std::vector<std::string>& out) : out_(out) {
    for (const std::string& s : out_) seen_.insert(s);
  }
  void add(std::string s) {
    // insert copies s into the set, so s is still whole when it is moved into the vector.
    if (seen_.insert(s).second) out_.push_back(std::move(s));
  }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

// Calls f(groups...) for each match of re over text, left to right, without
// overlap. Every match of the two patterns is non-empty.
template <int N, typename F>
void for_each_match(const re2::RE2& re, std::string_view text, F&& f) {
  // Slot 0 is the whole match and slots 1 to N the capture groups. They point into text, so f must
  // copy what it wants to keep.
  re2::StringPiece groups[N + 1];
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, N + 1)) {
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    f(groups);
    if (end <= pos) break;  // cannot happen: matches are never empty
    pos = end;
  }
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// ---------------------------------------------------------------- markdown links

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether d names something with a URI scheme or a network location.
bool is_external(std::string_view d) {
  if (d.starts_with("//") || d.find("://") != std::string_view::npos) return true;
  // Without "//" a scheme must start with a letter and run unbroken to the first colon: "mailto:x"
  // is external, while "a/b:c.md" is not, because '/' cannot occur in a scheme.
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!is_ascii_alpha(d[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = d[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%.md" survives
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Validation waits until all bytes are decoded, because one character can span several escapes:
  // "%C3%A9" is a single letter only once both bytes are joined.
  return to_valid_utf8(out);
}

// The suffix must be given in lower case, since only s is folded.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

// The note slug a link destination names, or "" when it names none.
std::string link_slug(std::string_view destination) {
  std::string_view d = trim_white_space(destination);
  if (d.empty() || d[0] == '#' || is_external(d)) return {};
  // Query and fragment are cut before decoding, so an escaped "%23" is not mistaken for the start
  // of a fragment. "notes/My%20Note.md#intro" becomes "notes/My%20Note.md", then "My%20Note.md",
  // "My Note.md" and finally "My Note" for slugify.
  d = d.substr(0, d.find_first_of("?#"));
  const size_t sep = d.find_last_of("/\\");
  if (sep != std::string_view::npos) d = d.substr(sep + 1);
  std::string name = percent_decode(d);
  if (ends_with_ascii_ci(name, ".md")) {
    name.resize(name.size() - 3);
  } else if (ends_with_ascii_ci(name, ".markdown")) {
    name.resize(name.size() - 9);
  } else {
    return {};
  }
  // Decoding can bring separators back after the path was split: "a%2Fb.md" arrives here as "a/b"
  // and names no note.
  if (name.find_first_of("#/:?\\") != std::string::npos) return {};
  return slugify(name);
}

// The character an HTML entity ("&...;") stands for, as UTF-8; the entity
// itself when it is a named one outside the common few.
std::string decode_entity(std::string_view e) {
  std::string out;
  if (e.size() >= 4 && e[1] == '#') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    uint32_t value = 0;
    bool ok = true;
    // The bound i + 1 leaves out the closing ';'. For "&#x41;" the loop reads '4' and '1', giving
    // 4 * 16 + 1 = 65, the letter A.
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      const int v = hex ? hex_value(e[i]) : (is_ascii_digit(e[i]) ? e[i] - '0' : -1);
      if (v < 0) {
        ok = false;
        break;
      }
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      if (value > 0x10FFFF) value = 0x110000;  // stays invalid, never overflows
    }
    if (ok) {
      append_utf8(out, value == 0 ? kReplacementChar : static_cast<char32_t>(value));
      return out;
    }
    return std::string(e);
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
      {"&nbsp;", "\xC2\xA0"}};
  for (const auto& [name, text] : kNamed) {
    if (e == name) return std::string(text);
  }
  return std::string(e);
}

std::string attribute_text(const MD_ATTRIBUTE& a) {
  std::string out;
  if (a.text == nullptr || a.substr_offsets == nullptr) return out;
  // The offsets end with an extra entry equal to a.size, which stops the loop and makes i + 1
  // readable for the last piece. "a&amp;b.md" has offsets 0, 1, 6, 10 and yields "a&b.md".
  for (size_t i = 0; a.substr_offsets[i] < a.size; ++i) {
    const MD_OFFSET b = a.substr_offsets[i], e = a.substr_offsets[i + 1];
    const std::string_view piece(a.text + b, e - b);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decode_entity(piece); break;
      case MD_TEXT_NULLCHAR: append_utf8(out, kReplacementChar); break;
      default: out.append(piece); break;
    }
  }
  return out;
}

std::vector<std::string> markdown_link_destinations(std::string_view body) {
  std::vector<std::string> out;
  // md4c counts in MD_SIZE, so a body too long for that type gives no links instead of being
  // parsed with a truncated length.
  if (body.size() >= std::numeric_limits<MD_SIZE>::max()) return out;
  MD_PARSER parser{};
  parser.flags = 0;  // plain CommonMark
  parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  // The callbacks capture nothing, as md4c takes plain function pointers; the output vector
  // travels through the user data pointer. Returning 0 tells the parser to go on.
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* u) {
    if (type == MD_SPAN_A) {
      static_cast<std::vector<std::string>*>(u)->push_back(
          attribute_text(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href));
    }
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
  md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &out);
  return out;
}

}  // namespace

std::vector<std::string> extract_tags(std::string_view masked_body) {
  std::vector<std::string> tags;
  UniqueList unique(tags);
  for_each_match<1>(tag_pattern(), masked_body,
                    [&](const re2::StringPiece* g) { unique.add(std::string(view(g[1]))); });
  return tags;
}

Wikilinks extract_wikilinks(std::string_view body) { return extract_wikilinks_masked(mask_code(body)); }

Wikilinks extract_wikilinks_masked(std::string_view masked) {
  Wikilinks out;
  UniqueList links(out.links), embeds(out.embeds);
  for_each_match<2>(wikilink_pattern(), masked, [&](const re2::StringPiece* g) {
    std::string_view target = view(g[2]);
    // The alias goes first, then the heading, then the folders, so a '/' inside an alias or
    // heading has no effect: "dir/Note#Part|a/b" shrinks to "dir/Note#Part", "dir/Note" and
    // "Note".
    target = target.substr(0, target.find('|'));
    target = target.substr(0, target.find('#'));
    target = trim_white_space(target);
    if (target.empty()) return;
    const size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) target = target.substr(slash + 1);
    std::string slug = slugify(target);
    if (slug.empty()) return;
    (g[1].empty() ? links : embeds).add(std::move(slug));
  });
  return out;
}

std::vector<std::string> extract_links(std::string_view body) {
  return extract_links(body, extract_wikilinks(body).links);
}

std::vector<std::string> extract_links(std::string_view body, std::vector<std::string> links) {
  UniqueList unique(links);
  for (const std::string& destination : markdown_link_destinations(body)) {
    std::string slug = link_slug(destination);
    if (!slug.empty()) unique.add(std::move(slug));
  }
  return links;
}

}  // namespace zorbel::markdown
