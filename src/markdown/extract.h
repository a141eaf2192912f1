// Hash tags, wikilinks, embeds and local markdown links of a note body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorbel::markdown {

// The tags of a body whose code is masked (see mask_code): '#' at the start
// of the text or after white space, then letters, number characters, '_',
// '/' and '-', at least one of them not a number. Tags are taken as written,
// without the '#', in order of first occurrence, without repeats.
std::vector<std::string> extract_tags(std::string_view masked_body);

struct Wikilinks {
  std::vector<std::string> links;   // slugs of [[target]]
  std::vector<std::string> embeds;  // slugs of ![[target]]
};

// The wikilinks and embeds outside code. The target is the inner text before
// any '|' (alias) and '#' (heading), trimmed, after its last '/', slugified;
// empty targets are skipped. Each list holds a slug once.
Wikilinks extract_wikilinks(std::string_view body);

// extract_wikilinks of a body that is already masked.
Wikilinks extract_wikilinks_masked(std::string_view masked_body);

// The link slugs of a body: its wikilinks, then the markdown links (inline,
// reference and autolinks, not images) whose destination names a local
// ".md" or ".markdown" file; a slug that came earlier is skipped.
std::vector<std::string> extract_links(std::string_view body);
// The same with the body's wikilink slugs already at hand.
std::vector<std::string> extract_links(std::string_view body, std::vector<std::string> wikilinks);

}  // namespace zorbel::markdown
