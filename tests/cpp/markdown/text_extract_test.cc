// Slugs, code masking, tags, wikilinks and markdown links of note bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/code_mask.h"
#include "markdown/extract.h"
#include "markdown/slug.h"

namespace zorbel::markdown {
namespace {

using Strings = std::vector<std::string>;

// Runs of whitespace, underscores and hyphens collapse into one hyphen and vanish at the ends, so
// "__a__b__" becomes "a-b" and "---" becomes empty. Other punctuation is kept, including the slash
// and the dot of "note.md". Lowering covers Unicode and can change the length, as with the dotted
// capital I.
TEST(Slugify, Cases) {
  // Some literals are split in two because a hex escape takes in all the hex digits after it:
  // "\x9C" followed directly by "be" would be read as one oversized escape.
  const std::pair<std::string, std::string> cases[] = {
      {"  My Note_2024 ", "my-note-2024"},
      {"\xC3\x9C" "ber -- Stra\xC3\x9F" "e", "\xC3\xBC" "ber-stra\xC3\x9F" "e"},  // Über -- Straße
      {"A+B / Notes", "a+b-/-notes"},
      {"Note.md", "note.md"},
      {"---", ""},
      {"", ""},
      {"__a__b__", "a-b"},
      {"\xE3\x80\x80Wide\xE3\x80\x80Space\xE3\x80\x80", "wide-space"},  // U+3000 around and inside
      {"a\xC2\xA0" "b", "a-b"},                                          // no-break space separates
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                           // İ lowers to i + U+0307
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"[x](y)#+", "[x](y)#+"},
      {"Ab-", "ab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

TEST(Slugify, IllFormedInputDoesNotBreak) {
  EXPECT_EQ(slugify("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
  // A three-byte sequence cut off after two bytes gives one replacement character, not one for
  // each byte.
  EXPECT_EQ(slugify("\xE2\x82"), "\xEF\xBF\xBD");
}

// body with each listed piece (found in order) overwritten by spaces.
std::string blanked(std::string body, const Strings& pieces) {
  // The search resumes behind the previous piece, so the pieces must be listed in body order and a
  // repeated piece matches its next occurrence.
  size_t from = 0;
  for (const std::string& p : pieces) {
    const size_t at = body.find(p, from);
    // ADD_FAILURE records the failure but does not leave the loop, hence the separate break.
    // Without it, replace would be called with npos and throw.
    if (at == std::string::npos) ADD_FAILURE() << "piece not in body: " << p;
    if (at == std::string::npos) break;
    body.replace(at, p.size(), std::string(p.size(), ' '));
    from = at + p.size();
  }
  return body;
}

// The expected output is the body with the listed pieces turned to spaces, delimiters and inner
// line breaks included. In the quoted fence the first "> " survives, but the markers on later
// lines fall inside the blanked range. An unclosed fence runs to the end of the text, whereas a
// backtick span cannot cross a blank line and an escaped backtick opens nothing. A closing fence
// may be longer than its opener but not shorter.
TEST(MaskCode, BlanksCodeKeepsEverythingElse) {
  struct Case {
    std::string body;
    Strings code;  // the pieces that come out blank
  };
  const Case cases[] = {
      {"plain #tag [[x]]\n", {}},
      {"a `#b` c", {"`#b`"}},
      {"a ``x ` y`` b", {"``x ` y``"}},
      {"```js #t\ncode #x\n```\nafter", {"```js #t\ncode #x\n```"}},
      {"~~~\n#x\n~~~~\n#y", {"~~~\n#x\n~~~~"}},
      {"    #indented\n\ntext #t", {"#indented"}},
      {"> ```\n> #q\n> ```\n#z", {"```\n> #q\n> ```"}},
      {"```\nunclosed #u", {"```\nunclosed #u"}},
      {"```\n```\n#after", {"```\n```"}},
      {"- item `#c`\n  more `d\n  e` #f", {"`#c`", "`d\n  e`"}},
      {"\\`#notcode` x", {}},
      {"``\n#a\n`` #b", {"``\n#a\n``"}},
      {"```\n\n\nx\n```\n#t", {"```\n\n\nx\n```"}},
      {"    a\n\n    b\nc #t", {"a\n\n    b"}},
      {"`` `x` `` #t", {"`` `x` ``"}},
      {"*`a`*#t", {"`a`"}},
      {"`a\n\nb` #t", {}},
      {"````\n```\n#in\n````\n#out", {"````\n```\n#in\n````"}},
      {"```\r\n#crlf\r\n```\r\n#t", {"```\r\n#crlf\r\n```"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_code(c.body), blanked(c.body, c.code)) << c.body;
}

// The equal length makes a byte offset in the masked text valid in the body as well.
TEST(MaskCode, UnchangedWithoutCodeAndAlwaysSameLength) {
  const std::string no_code = "# Title\n\n*em* [link](x.md) <b>html</b> #tag\n\n> quote\n- list\n";
  EXPECT_EQ(mask_code(no_code), no_code);
  // The length 4 is passed explicitly because the literal starts with a NUL byte, which would
  // otherwise end it at once.
  for (const std::string& body : Strings{"`", "``", "```", "`a", "a`b`", "````\n`\n", std::string("\0`x`", 4),
                                 std::string("\xC3\xA9`\xC3\xA9`\xC3\xA9")}) {
    EXPECT_EQ(mask_code(body).size(), body.size());
  }
  // Blanking counts bytes, not characters: the two backticks and the two-byte letter between them
  // become four spaces.
  EXPECT_EQ(mask_code("\xC3\xA9`\xC3\xA9`\xC3\xA9"), "\xC3\xA9    \xC3\xA9");
}

// A tag starts at the beginning of the text or after whitespace, so "a#b" and "##x" give nothing
// and "#a#b" gives just "a". It needs at least one character that is not a digit, and digits of
// other scripts count as digits: "#2024" fails but "#2024-q1" passes. Case is kept, unlike in
// slugs, so Work and work are two tags. Repeats are dropped in order of first appearance.
TEST(ExtractTags, Cases) {
  const std::pair<std::string, Strings> cases[] = {
      {"#project/alpha", {"project/alpha"}},
      {"#2024", {}},
      {"#2024-q1", {"2024-q1"}},
      {"a#b", {}},
      {"# Heading", {}},
      {"see #todo.", {"todo"}},
      {"#a #b #a", {"a", "b"}},
      {"x\n#next", {"next"}},
      {"x\xE3\x80\x80#wide", {"wide"}},  // after U+3000
      {"#\xC3\xA9t\xC3\xA9 #Caf\xC3\xA9", {"\xC3\xA9t\xC3\xA9", "Caf\xC3\xA9"}},
      {"#Work #work", {"Work", "work"}},
      {"#a#b", {"a"}},
      {"##x", {}},
      {"#_ #- #/", {"_", "-", "/"}},
      {"#\xD9\xA3\xD9\xA4", {}},  // Arabic-Indic digits only
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(extract_tags(body), want) << body;
}

TEST(ExtractWikilinks, Cases) {
  struct Case {
    std::string body;
    Strings links;
    Strings embeds;
  };
  const Case cases[] = {
      {"[[Projects/Alpha Plan#Goals|the plan]]", {"alpha-plan"}, {}},
      {"![[diagram.png]]", {}, {"diagram.png"}},
      {"[[#Only a heading]]", {}, {}},
      {"[[Note.md]]", {"note.md"}, {}},
      {"[[a]] and [[A]]", {"a"}, {}},
      {"[[a]] ![[a]]", {"a"}, {"a"}},
      {"[[a\nb]] [[c[d]] [[ok]]", {"ok"}, {}},
      {"[[  ]] [[|alias]] [[ / ]]", {}, {}},
      {"`[[code]]` [[real]]", {"real"}, {}},
      {"```\n[[fenced]]\n```\n    [[indented]]\n", {}, {}},
      {"[[[x]]]", {"x"}, {}},
      {"[[a]]]]", {"a"}, {}},
      {"[[x|y]] [[x#h]] [[X]]", {"x"}, {}},
  };
  for (const Case& c : cases) {
    const Wikilinks got = extract_wikilinks(c.body);
    EXPECT_EQ(got.links, c.links) << c.body;
    EXPECT_EQ(got.embeds, c.embeds) << c.body;
  }
}

// Covers wikilinks and markdown links together. A markdown target needs a name before .md or
// .markdown, in any letter case, once the query and fragment are cut off. Schemes, "//" hosts and
// drive letters rule it out, and so does an escape that decodes to a colon, slash or hash. A
// malformed escape such as %zz stays literal, and a backslash separates folders.
TEST(ExtractLinks, Cases) {
  // Wikilinks come first whatever their place in the text: "[x](b.md) [[a]] [[b]]" gives a, b,
  // with the markdown link to b dropped as a repeat.
  const std::pair<std::string, Strings> cases[] = {
      {"[x](Notes/My%20Note.md)", {"my-note"}},
      {"[x](./Other.MARKDOWN#part)", {"other"}},
      {"[x](a.txt) [y](.md)", {}},
      {"[x](https://h/a.md) [y](//h/a.md) [z](mailto:a.md) [w](C:\\a.md)", {}},
      {"![x](Other.md)", {}},
      {"[x](Other.md)", {"other"}},
      {"[x](file%3Aname.md) [y](a%2Fb.md) [z](a%23b.md)", {}},
      {"[[Other]] then [x](other.md)", {"other"}},
      {"[x](b.md) [[a]] [[b]]", {"a", "b"}},
      {"[ref][r]\n\n[r]: <My Ref.md>", {"my-ref"}},
      {"<http://x/y.md>", {}},
      {"`[x](code.md)`\n\n```\n[y](block.md)\n```", {}},
      {"[x](<a b.md> \"title\") [y](q.md?x=1)", {"a-b", "q"}},
      {"[x](a&amp;b.md) [y](&#65;.md)", {"a&b", "a"}},
      {"[x](%zz.md) [y](%C3%A9.md) [z](%FF.md)", {"%zz", "\xC3\xA9", "\xEF\xBF\xBD"}},
      {"[x](#local) [y]() [z]( )", {}},
      {"[x](dir\\Sub.md)", {"sub"}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(extract_links(body), want) << body;
}

}  // namespace
}  // namespace zorbel::markdown
