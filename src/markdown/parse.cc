/*
 * Builds a ParsedNote from a relative path and raw text. parse_note repairs the encoding, splits
 * off the front matter, derives stem, key and id from the path, then fills the properties and the
 * link, embed and tag lists from the body. Body tags are merged into the tags property before
 * note.tags is read back from that property, so those two steps must keep their order. No state is
 * kept between calls.
 */
#include "markdown/parse.h"

#include <unordered_set>

#include "core/blake3.h"
#include "core/utf8.h"
#include "markdown/unicode.h"

namespace zorbel::markdown {
namespace {

// Merges the body tags into the `tags` property: appended to a list (after
// its items, unless a string item equals them) or to a single string;
// any other kind of `tags` is kept and the body tags dropped.
void merge_body_tags(PropertyMap& props, const std::vector<std::string>& body_tags) {
  if (body_tags.empty()) return;
  auto it = props.find("tags");
  if (it == props.end()) {
    PropertyValue::List list;
    for (const std::string& t : body_tags) list.push_back(PropertyValue::str(t));
    props.emplace("tags", PropertyValue::list(std::move(list)));
    return;
  }
  const PropertyValue& existing = it->second;
  if (existing.kind() == PropertyValue::Kind::Str) {
    const std::string s = existing.as_str();
    PropertyValue::List list{PropertyValue::str(s)};
    // With a front matter value of "a" and body tags a and b, the result is the list a, b: the
    // single string comes first and is not repeated.
    for (const std::string& t : body_tags) {
      if (t != s) list.push_back(PropertyValue::str(t));
    }
    it->second = PropertyValue::list(std::move(list));
  } else if (existing.kind() == PropertyValue::Kind::List) {
    PropertyValue::List list = existing.as_list();
    std::unordered_set<std::string> strings;
    for (const PropertyValue& item : list) {
      if (item.kind() == PropertyValue::Kind::Str) strings.insert(item.as_str());
    }
    // The set holds only the strings that were already in the list, so it does not catch repeats
    // within body_tags itself. record_tags drops repeats later, but only for note.tags, not for
    // the property.
    for (const std::string& t : body_tags) {
      if (!strings.contains(t)) list.push_back(PropertyValue::str(t));
    }
    it->second = PropertyValue::list(std::move(list));
  }
}

// The record's tags: the string items of a `tags` list, or a single string,
// each once.
std::vector<std::string> record_tags(const PropertyMap& props) {
  std::vector<std::string> tags;
  auto it = props.find("tags");
  if (it == props.end()) return tags;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& t) {
    if (seen.insert(t).second) tags.push_back(t);
  };
  if (it->second.kind() == PropertyValue::Kind::Str) {
    add(it->second.as_str());
  } else if (it->second.kind() == PropertyValue::Kind::List) {
    for (const PropertyValue& item : it->second.as_list()) {
      // Items of other kinds stay in the property but yield no tag.
      if (item.kind() == PropertyValue::Kind::Str) add(item.as_str());
    }
  }
  return tags;
}

}  // namespace

NodeId note_id(std::string_view key) {
  const auto digest = blake3_hash(key);
  return NodeId::from_bytes(digest.data());
}

std::string_view note_stem(std::string_view rel_path) {
  const size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // One extension at most is removed: "dir/a.md.md" gives "a.md", and a file named just ".md"
  // gives an empty stem.
  if (name.size() >= 3 && name.ends_with(".md")) return name.substr(0, name.size() - 3);
  if (name.size() >= 9 && name.ends_with(".markdown")) return name.substr(0, name.size() - 9);
  return name;
}

ParsedNote parse_note(std::string_view rel_path, std::string_view text) {
  // Everything below reads UTF-8; repair the rare text that is not.
  std::string repaired_text, repaired_path;
  if (!is_valid_utf8(text)) {
    // The views are redirected to the repaired copies, which is why both strings are declared
    // outside the ifs: they must live until the function returns.
    repaired_text = to_valid_utf8(text);
    text = repaired_text;
  }
  if (!is_valid_utf8(rel_path)) {
    repaired_path = to_valid_utf8(rel_path);
    rel_path = repaired_path;
  }

  ParsedNote note;
  const FrontMatterSplit split = split_front_matter(text);
  if (split.yaml) note.properties = front_matter_properties(*split.yaml);

  note.stem = std::string(note_stem(rel_path));
  // Folders play no part in the key, so "a/My Note.md" and "b/my_note.md" both get "my-note" and
  // therefore the same id.
  note.key = slugify(note.stem);
  note.path = std::string(rel_path);
  PropertyMap& props = note.properties;
  // A title from the front matter wins over the stem, whereas path, body and key replace front
  // matter entries of the same name.
  if (!props.contains("title")) props.emplace("title", PropertyValue::str(note.stem));
  props.insert_or_assign("path", PropertyValue::str(note.path));
  props.insert_or_assign("body", PropertyValue::str(std::string(split.body)));
  props.insert_or_assign("key", PropertyValue::str(note.key));

  const std::string masked = mask_code(split.body);
  merge_body_tags(props, extract_tags(masked));
  Wikilinks wiki = extract_wikilinks_masked(masked);
  note.links = extract_links(split.body, std::move(wiki.links));
  note.embeds = std::move(wiki.embeds);
  note.tags = record_tags(props);
  note.id = note_id(note.key);
  return note;
}

}  // namespace zorbel::markdown
