// The two compiled patterns of note parsing, built once per process on first
// use and shared read-only.
#pragma once

#include <re2/re2.h>

namespace zorbel::markdown {

// (!?)\[\[([^\[\]\r\n]+?)\]\] : group 1 the embed marker, group 2 the inner
// text.
const re2::RE2& wikilink_pattern();

// (?:^|\s)#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*) with \s the Unicode
// white space: group 1 the tag.
const re2::RE2& tag_pattern();

}  // namespace zorbel::markdown
