// Parsing one note: front matter, title, path, body, tags, links and embeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "markdown/code_mask.h"
#include "markdown/extract.h"
#include "markdown/front_matter.h"
#include "markdown/slug.h"

namespace zorbel::markdown {

// The record of one parsed note. It owns all its text.
struct ParsedNote {
  std::string key;                  // slugify(stem): the name links find the note by
  std::string stem;                 // file name without ".md" / ".markdown"
  std::string path;                 // the path relative to the vault root
  std::vector<std::string> links;   // link slugs (extract_links)
  std::vector<std::string> embeds;  // embed slugs (extract_wikilinks)
  std::vector<std::string> tags;    // tag texts, without repeats
  NodeId id;                        // note_id(key)
  PropertyMap properties;           // the node's properties
};

// The first 16 bytes of the BLAKE3 hash of a key: a note's id, and the id
// of a link target with that slug. No UUID version bits are set.
NodeId note_id(std::string_view key);

// The file name of rel_path without a final ".md" or ".markdown" (exact
// case); the whole name when it has neither.
std::string_view note_stem(std::string_view rel_path);

// Parses a note file given its path relative to the vault root ('/'
// separated) and its text. Never fails: malformed front matter is ignored
// and unconvertible values are left out. A text that is not well-formed
// UTF-8 is read with U+FFFD in place of every ill-formed sequence.
ParsedNote parse_note(std::string_view rel_path, std::string_view text);

}  // namespace zorbel::markdown
