// Front matter and note records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "markdown/parse.h"

namespace zorbel::markdown {
namespace {

using Strings = std::vector<std::string>;
using PV = PropertyValue;

// Takes a C string, so the text ends at the first NUL byte. That is why the "\x00" case below
// builds its value from std::string(1, '\0') instead.
PV S(const char* s) { return PV::str(s); }
PV L(PV::List items) { return PV::list(std::move(items)); }

// The opening fence has to be the very first bytes: a leading space, a byte order mark or a fourth
// dash means there is no front matter. The closing fence is looser at its end, where blanks and
// even U+3000 may follow it and the final newline may be absent, but it may not be indented. Where
// no block is recognised, the body is the whole input, opening fence included.
TEST(SplitFrontMatter, Cases) {
  struct Case {
    std::string text;
    // nullopt means no front matter was found, while "" means a block that is closed but empty.
    // Only the second removes the fences from the body.
    std::optional<std::string> yaml;
    std::string body;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"---\n---\n", "", ""},
      {"---\na: 1\n---\nbody", "a: 1\n", "body"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1\r\n", "body"},
      {"---\na: 1\n---  \t\nbody", "a: 1\n", "body"},
      {"---\na: 1\n---\xE3\x80\x80\nb", "a: 1\n", "b"},  // trailing U+3000
      {"---\na: 1\n ---\nbody", std::nullopt, "---\na: 1\n ---\nbody"},
      {"---\nnever closed\n", std::nullopt, "---\nnever closed\n"},
      {"---\n---", "", ""},
      {"\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt, "\xEF\xBB\xBF---\na: 1\n---\n"},
      {" ---\na\n---\n", std::nullopt, " ---\na\n---\n"},
      {"---\r\n", std::nullopt, "---\r\n"},
      {"---\r\n---\r\n", "", ""},
      {"----\n---\n", std::nullopt, "----\n---\n"},
  };
  for (const Case& c : cases) {
    const FrontMatterSplit s = split_front_matter(c.text);
    // The yaml part is copied into a std::string so that both branches of the conditional share
    // one optional type that compares with the expected value.
    EXPECT_EQ(s.yaml ? std::optional<std::string>(std::string(*s.yaml)) : std::nullopt, c.yaml) << c.text;
    EXPECT_EQ(s.body, c.body) << c.text;
  }
}

TEST(FrontMatterProperties, ScalarsAndCollections) {
  struct Case {
    std::string yaml;
    PropertyMap want;
  };
  const Case cases[] = {
      {"title: 42", {{"title", PV::i64(42)}}},
      {"a: -9223372036854775808\nb: 0x1F\nc: 0o17\nd: +5", {{"a", PV::i64(INT64_MIN)}, {"b", PV::i64(31)}, {"c", PV::i64(15)}, {"d", PV::i64(5)}}},
      {"f: 1.5\ng: -2e3\nh: .5\ni: 1.", {{"f", PV::f64(1.5)}, {"g", PV::f64(-2000)}, {"h", PV::f64(0.5)}, {"i", PV::f64(1.0)}}},
      {"big: 18446744073709551616", {{"big", PV::f64(18446744073709551616.0)}}},
      {"x:\ny: .inf\nz: ~\nw: null\nn: .nan", {}},
      {"t: true\nf: False\ns: yes", {{"f", PV::boolean(false)}, {"s", S("yes")}, {"t", PV::boolean(true)}}},
      {"q: '42'\nr: \"true\"\nb: |\n  two\n  lines\n", {{"b", S("two\nlines\n")}, {"q", S("42")}, {"r", S("true")}}},
      {"tags: [a, 7, ~, [b]]", {{"tags", L({S("a"), PV::i64(7), L({S("b")})})}}},
      {"m: {k: 1, 2: x, n: ~, k: 3}", {{"m", PV::map({{"k", PV::i64(3)}})}}},
      {"e: []\nem: {}", {{"e", L({})}, {"em", PV::map({})}}},
      {"lsn: 1\nkey: k\ntombstone: true\nkeep: 1", {{"keep", PV::i64(1)}}},
      {"1: one\ntrue: t\n? [a]\n: seq\nok: 1", {{"ok", PV::i64(1)}}},
      {"a: 1\na: 2", {{"a", PV::i64(2)}}},
      {"base: &x 5\nref: *x\n*x : 3", {{"base", PV::i64(5)}}},
      {"s: !!str 5\ni: !!int '7'\nf: !!float inf\nc: !custom v\nbad: !!int x", {{"f", PV::f64(INFINITY)}, {"i", PV::i64(7)}, {"s", S("5")}}},
      {"d: 2024-01-02", {{"d", S("2024-01-02")}}},
      {"- a\n- b", {}},
      {"just text", {}},
      {"a: 1\n---\nb: 2", {{"a", PV::i64(1)}}},
      {"a: [1\n", {}},
      {"a: 1\n  b: 2", {}},
      {"", {}},
      {"a: \"\\x00\"", {{"a", PV::str(std::string(1, '\0'))}}},
  };
  for (const Case& c : cases) EXPECT_EQ(front_matter_properties(c.yaml), c.want) << c.yaml;
}

TEST(FrontMatterProperties, NestingBeyondTheLimitIsInvalid) {
  // Builds depth lists around a single 1, so nested(2) is "a: [[1]]".
  auto nested = [](int depth) {
    return "a: " + std::string(static_cast<size_t>(depth), '[') + "1" + std::string(static_cast<size_t>(depth), ']');
  };
  // The limit is pinned from both sides: kMaxYamlDepth - 1 lists still give a property, and one
  // more empties the map just as malformed YAML does. The 100000 case has to end the same way
  // instead of exhausting the stack.
  EXPECT_FALSE(front_matter_properties(nested(kMaxYamlDepth - 1)).empty());
  EXPECT_TRUE(front_matter_properties(nested(kMaxYamlDepth)).empty());
  EXPECT_TRUE(front_matter_properties(nested(100000)).empty());
}

TEST(ParseNote, EmptyFile) {
  const ParsedNote n = parse_note("dir/Empty Note.md", "");
  EXPECT_EQ(n.stem, "Empty Note");
  EXPECT_EQ(n.key, "empty-note");
  EXPECT_EQ(n.path, "dir/Empty Note.md");
  // Even an empty file yields these four properties. The title falls back to the stem with its
  // spelling kept, the key is the stem's slug, and there is no tags entry, not even an empty list.
  EXPECT_EQ(n.properties, (PropertyMap{{"body", S("")}, {"key", S("empty-note")}, {"path", S("dir/Empty Note.md")},
                                       {"title", S("Empty Note")}}));
  EXPECT_TRUE(n.links.empty() && n.embeds.empty() && n.tags.empty());
}

// The id depends on the key alone. Both stems, "A" and "a", slug to "a", so folder, letter case
// and text make no difference and the two notes share one id. Changing how keys are hashed would
// therefore change the identity of stored notes.
TEST(ParseNote, IdIsTheHashPrefixOfTheKey) {
  const ParsedNote a = parse_note("notes/A.md", "x");
  const ParsedNote b = parse_note("other/a.md", "y");
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(a.id, b.id);
  const auto digest = blake3_hash(std::string_view("a"));
  EXPECT_EQ(a.id, NodeId::from_bytes(digest.data()));
  EXPECT_EQ(note_id("a"), a.id);
}

// One lowercase .md or .markdown suffix is removed, and once only: "a.md.md" keeps "a.md". An
// uppercase .MD is not recognised and stays in the stem, and ".md" leaves an empty stem.
TEST(ParseNote, Stems) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/Note.md", "Note"}, {"x.markdown", "x"}, {".md", ""}, {"a.md.md", "a.md"},
      {"Readme.MD", "Readme.MD"}, {"n.markdown.md", "n.markdown"}, {"plain", "plain"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(note_stem(path), stem) << path;
}

TEST(ParseNote, FrontMatterAndBodyProperties) {
  // The computed path, body and key win over front matter entries of the same name, but a front
  // matter title replaces the stem and keeps its type, here the integer 42.
  const ParsedNote n = parse_note("N.md", "---\ntitle: 42\npath: p\nbody: b\nkey: k\nextra: [1]\n---\ntext");
  EXPECT_EQ(n.properties, (PropertyMap{{"body", S("text")}, {"extra", L({PV::i64(1)})}, {"key", S("n")},
                                       {"path", S("N.md")}, {"title", PV::i64(42)}}));
  // Broken YAML costs the properties but not the split: the block is still cut from the body, and
  // the size of 4 shows that just body, key, path and title remain.
  const ParsedNote bad = parse_note("N.md", "---\n: : [\n---\nafter");
  EXPECT_EQ(bad.properties.at("body"), S("after"));
  EXPECT_EQ(bad.properties.size(), 4u);
  const ParsedNote fences = parse_note("N.md", "---\n---\n");
  EXPECT_EQ(fences.properties.at("body"), S(""));
  EXPECT_EQ(fences.properties.size(), 4u);
  // Without a closing fence nothing is cut, so the fence line itself is part of the body.
  const ParsedNote open = parse_note("N.md", "---\nnot closed");
  EXPECT_EQ(open.properties.at("body"), S("---\nnot closed"));
}

// The property and the record's tag list follow different rules. The property keeps front matter
// items as written, repeats and numbers included, and gains the body tags it does not hold yet;
// the record holds strings only, without repeats. So [a, a, 7] with "#a #c" gives a, a, 7, c and
// the record a, c. A lone string becomes a list when a body tag joins it, and stays a string
// otherwise. A map or a number is left alone and shuts body tags out of both.
TEST(ParseNote, TagMerging) {
  struct Case {
    std::string text;
    std::optional<PV> tags_property;
    Strings record_tags;
  };
  const Case cases[] = {
      {"#a #b", L({S("a"), S("b")}), {"a", "b"}},
      {"---\ntags: [a, 7]\n---\n#b", L({S("a"), PV::i64(7), S("b")}), {"a", "b"}},
      {"---\ntags: [a, a, 7]\n---\n#a #c", L({S("a"), S("a"), PV::i64(7), S("c")}), {"a", "c"}},
      {"---\ntags: {x: 1}\n---\n#b", PV::map({{"x", PV::i64(1)}}), {}},
      {"---\ntags: s\n---\n#s #t", L({S("s"), S("t")}), {"s", "t"}},
      {"---\ntags: \"a, b\"\n---\n", S("a, b"), {"a, b"}},
      {"---\ntags: ['#x']\n---\n", L({S("#x")}), {"#x"}},
      {"---\ntags: 5\n---\n#b", PV::i64(5), {}},
      {"no tags", std::nullopt, {}},
      {"`#code` #real", L({S("real")}), {"real"}},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("t.md", c.text);
    auto it = n.properties.find("tags");
    // A missing property maps to nullopt, so a note without tags is told apart from one whose tags
    // list is empty.
    EXPECT_EQ(it == n.properties.end() ? std::nullopt : std::optional<PV>(it->second), c.tags_property) << c.text;
    EXPECT_EQ(n.tags, c.record_tags) << c.text;
  }
}

TEST(ParseNote, LinksAndEmbeds) {
  // [[B]] and [[B|again]] share the slug "b" and count once, and the link in backticks is ignored.
  // The markdown link loses its .md on the way to "c", whereas the embed keeps .png.
  const ParsedNote n = parse_note("a.md", "---\nx: 1\n---\n[[B]] ![[pic.png]] [c](C.md) `[[no]]` [[B|again]]");
  EXPECT_EQ(n.links, (Strings{"b", "c"}));
  EXPECT_EQ(n.embeds, (Strings{"pic.png"}));
}

// Each stray byte here becomes U+FFFD, the bytes EF BF BD, in the path as well as in the text.
// That character ends a tag, which leaves "t", but is kept inside a link target.
TEST(ParseNote, IllFormedUtf8IsRepaired) {
  const ParsedNote n = parse_note("bad\xFF.md", "#t\xC3 [[x\xFF]]");
  EXPECT_EQ(n.stem, "bad\xEF\xBF\xBD");
  EXPECT_EQ(n.properties.at("body"), S("#t\xEF\xBF\xBD [[x\xEF\xBF\xBD]]"));
  EXPECT_EQ(n.tags, (Strings{"t"}));
  EXPECT_EQ(n.links, (Strings{"x\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace zorbel::markdown
