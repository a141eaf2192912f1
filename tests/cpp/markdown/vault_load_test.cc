// Loading vaults into a namespace: nodes, edges, counters, placeholders,
// pruning and batched commits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "markdown/load.h"
#include "storage/session/ingest.h"
#include "storage/read/read.h"
#include "storage/session_fixture.h"

namespace zorbel::markdown {
namespace {

namespace fs = std::filesystem;
using testing::MemoryNamespace;

// Gives each test a directory on disk for the vault and an in-memory namespace for the graph, with
// one writer session that lasts the whole test. Repeated loads in a test therefore build on what
// the earlier ones stored.
class VaultLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("zorbel_vault_load_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an aborted run under the same name, whose notes would otherwise be
    // counted.
    fs::remove_all(root_);
    fs::create_directories(root_);
    session_ = ns_.open();
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the bytes unchanged, which the CRLF and ill-formed cases rely on. The
    // temporary stream closes at the end of the statement, so the file is complete before a load
    // reads it.
    std::ofstream(p, std::ios::binary) << text;
  }

  // Uses EXPECT because the ASSERT macros need a function that returns void. After a failed load
  // the test goes on with all-zero counters instead of reading a value that is not there.
  VaultLoadStats load(const VaultLoadOptions& options = {}) {
    auto r = load_vault(*session_, root_.string(), options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : VaultLoadStats{};
  }

  // nullopt stands for a node that does not exist. A failed lookup returns it too, but has already
  // marked the test as failed. The snapshot is taken anew on each call, so the helper can be used
  // again after a later load.
  std::optional<NodeView> node(const std::string& label, const NodeId& id) {
    auto r = session_->snapshot().lookup_node(label, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }
  std::vector<NodeView> nodes(const std::string& label) {
    auto r = session_->snapshot().scan_label(label);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<NodeView>{};
  }
  std::vector<EdgeView> edges(const std::string& type) {
    auto r = session_->snapshot().scan_edge_type(type);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<EdgeView>{};
  }

  fs::path root_;
  MemoryNamespace ns_;
  // Declared after ns_ and so destroyed before it, which keeps the namespace alive for as long as
  // the session opened from it.
  std::unique_ptr<WriterSession> session_;
};

// With nothing to write, the load must not produce a new manifest version.
TEST_F(VaultLoad, EmptyVaultCommitsNothing) {
  const uint64_t version = session_->manifest().manifest.version;
  EXPECT_EQ(load(), VaultLoadStats{});
  EXPECT_EQ(session_->manifest().manifest.version, version);
}

TEST_F(VaultLoad, NotesLinksEmbedsAndTags) {
  write("A.md", "---\ntitle: Alpha\n---\nSee [[B]] and [c](sub/C.md), ![[B]] #shared #only-a");
  write("B.md", "#shared back to [[A]]");
  write("sub/C.md", "");
  const VaultLoadStats s = load();
  // Counters not set here stay at their defaults, so the comparison also catches unexpected
  // dangling, pruned or collision counts. The links are a to b, a to c and b to a; the tags are
  // shared and only-a; the tag links are two from a and one from b.
  VaultLoadStats want;
  want.notes_loaded = 3;
  want.links_resolved = 3;
  want.embeds_resolved = 1;
  want.tags_loaded = 2;
  want.tag_links = 3;
  EXPECT_EQ(s, want);

  const NodeId a = note_id("a"), b = note_id("b"), c = note_id("c");
  const auto node_a = node("Note", a);
  ASSERT_TRUE(node_a);
  EXPECT_EQ(node_a->properties.at("title"), PropertyValue::str("Alpha"));
  EXPECT_EQ(node_a->properties.at("path"), PropertyValue::str("A.md"));
  EXPECT_EQ(node_a->schema_version, 1u);
  EXPECT_EQ(nodes("Note").size(), 3u);

  std::vector<std::pair<NodeId, NodeId>> links;
  for (const EdgeView& e : edges("LINKS_TO")) links.emplace_back(e.src, e.dst);
  // Ids are hashes, so the scan order says nothing about the notes. Both sides are sorted before
  // they are compared.
  std::sort(links.begin(), links.end());
  std::vector<std::pair<NodeId, NodeId>> want_links{{a, b}, {a, c}, {b, a}};
  std::sort(want_links.begin(), want_links.end());
  EXPECT_EQ(links, want_links);
  // Fatal on purpose: the next line indexes the first element.
  ASSERT_EQ(edges("EMBEDS").size(), 1u);
  EXPECT_EQ(edges("EMBEDS")[0].dst, b);

  const auto shared = node("Tag", tag_id("shared"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->properties, (PropertyMap{{"name", PropertyValue::str("shared")}}));
  EXPECT_EQ(edges("TAGGED").size(), 3u);
}

TEST_F(VaultLoad, TagIdHashesTheMarkedText) {
  Blake3Hasher h;
  // The nine bytes are NUL, "tag", NUL and "Work". The length has to be given because of the NULs.
  // A note id hashes the bare key, so the prefix gives a tag and a note of the same name different
  // hash input.
  h.update(std::string_view("\0tag\0Work", 9));
  EXPECT_EQ(tag_id("Work"), NodeId::from_bytes(h.finalize().data()));
  EXPECT_NE(tag_id("Work"), tag_id("work"));
}

// Both files have the key "note" and hence one id. Each is counted as loaded, but a single node
// remains, holding the content of the path that sorts last.
TEST_F(VaultLoad, NameCollisionsKeepTheLastPath) {
  write("a/Note.md", "first");
  write("b/note.md", "second");
  const VaultLoadStats s = load();
  EXPECT_EQ(s.name_collisions, 1u);
  EXPECT_EQ(s.notes_loaded, 2u);
  const auto n = node("Note", note_id("note"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->properties.at("path"), PropertyValue::str("b/note.md"));
  EXPECT_EQ(nodes("Note").size(), 1u);
}

TEST_F(VaultLoad, DanglingTargetsAndPlaceholders) {
  write("x.md", "[[Missing]] ![[diagram.png]]");
  write("y.md", "[[missing]]");
  VaultLoadOptions plain;
  VaultLoadStats s = load(plain);
  // Counts references, not targets: [[Missing]] and [[missing]] point to the same key and still
  // make two.
  EXPECT_EQ(s.links_dangling, 2u);
  EXPECT_EQ(s.links_resolved, 0u);
  EXPECT_EQ(s.embeds_dangling, 1u);
  EXPECT_EQ(s.placeholders_created, 0u);
  EXPECT_TRUE(edges("LINKS_TO").empty());
  EXPECT_FALSE(node("Note", note_id("missing")));

  VaultLoadOptions stubs;
  stubs.placeholders = true;
  s = load(stubs);
  // Placeholders do not turn dangling references into resolved ones: the counters stay as in the
  // plain load, although the edges are now written. Two stubs arise because they are counted per
  // distinct target, "missing" and "diagram.png".
  EXPECT_EQ(s.links_dangling, 2u);
  EXPECT_EQ(s.links_resolved, 0u);
  EXPECT_EQ(s.embeds_dangling, 1u);
  EXPECT_EQ(s.embeds_resolved, 0u);
  EXPECT_EQ(s.placeholders_created, 2u);
  const auto stub = node("Note", note_id("missing"));
  ASSERT_TRUE(stub);
  // The title is the slug, not the "Missing" typed in the link. The placeholder flag tells a stub
  // from a real note.
  EXPECT_EQ(stub->properties, (PropertyMap{{"key", PropertyValue::str("missing")},
                                           {"placeholder", PropertyValue::boolean(true)},
                                           {"title", PropertyValue::str("missing")}}));
  EXPECT_TRUE(node("Note", note_id("diagram.png")));
  EXPECT_EQ(edges("LINKS_TO").size(), 2u);
  EXPECT_EQ(edges("EMBEDS").size(), 1u);
}

TEST_F(VaultLoad, CommitEvery) {
  std::vector<ParsedNote> notes;
  // Empty notes have no links or tags, so each one stages a single node and staged_count can be
  // compared with the number of notes.
  for (int i = 0; i < 2500; ++i) notes.push_back(parse_note("n" + std::to_string(i) + ".md", ""));
  struct Case {
    uint64_t commit_every;
    size_t notes;
    uint64_t batches;
  };
  // A batch is committed for each full group of notes, and 0 turns batching off. The remainder is
  // left staged for the caller: 2500 notes at 1000 give 2 batches and 2500 - 2 * 1000 = 500
  // staged, while 2 notes at 3 give no batch and 2 staged.
  for (const Case c : {Case{0, 10, 0}, Case{1, 7, 7}, Case{1000, 2500, 2}, Case{3, 2, 0}}) {
    // A new namespace for each case, so that notes left staged by one do not count in the next.
    MemoryNamespace ns;
    auto session = ns.open();
    VaultLoadOptions options;
    options.commit_every = c.commit_every;
    const std::vector<ParsedNote> some(notes.begin(), notes.begin() + static_cast<long>(c.notes));
    auto r = load_graph(*session, some, options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().commit_batches, c.batches) << c.commit_every;
    EXPECT_EQ(session->staged_count(), c.notes - c.batches * c.commit_every) << c.commit_every;
  }
}

TEST_F(VaultLoad, PruneRemovesWhatTheVaultNoLongerHolds) {
  write("a.md", "[[b]] ![[b]] #keep #gone");
  write("b.md", "#keep");
  write("c.md", "[[a]]");
  VaultLoadOptions options;
  options.prune = true;
  load(options);
  // Loading the unchanged vault again must prune nothing. The counters are unsigned, so a sum of
  // zero means that each of them is zero.
  const VaultLoadStats again = load(options);
  EXPECT_EQ(again.notes_pruned + again.links_pruned + again.embeds_pruned + again.tags_pruned +
                again.tag_links_pruned,
            0u);

  // An unrelated node of the label goes too.
  ASSERT_TRUE(session_->upsert_node("Note", testing::id_of(1), testing::node_record(1)).ok());
  // Commits the stranger so that the next load finds it stored and not merely staged.
  ASSERT_TRUE(session_->commit_batch().ok());

  // What remains is b with #keep and c with [[a]]. The tag keep survives because b still uses it,
  // though its edge from a goes. The edge from c goes as well, even though c.md is unchanged,
  // because its target no longer has a node.
  fs::remove(root_ / "a.md");
  const VaultLoadStats s = load(options);
  EXPECT_EQ(s.notes_pruned, 2u);       // a (only c links to it, dangling now) and the stranger
  EXPECT_EQ(s.links_pruned, 2u);       // a->b and c->a
  EXPECT_EQ(s.embeds_pruned, 1u);      // a=>b
  EXPECT_EQ(s.tags_pruned, 1u);        // gone
  EXPECT_EQ(s.tag_links_pruned, 2u);   // a-keep, a-gone
  EXPECT_FALSE(node("Note", note_id("a")));
  EXPECT_TRUE(node("Note", note_id("b")));
  EXPECT_FALSE(node("Tag", tag_id("gone")));
  EXPECT_TRUE(node("Tag", tag_id("keep")));
  EXPECT_TRUE(edges("LINKS_TO").empty());

  // With placeholders the dangling target comes back as a stub, linked.
  options.placeholders = true;
  const VaultLoadStats p = load(options);
  // The stub for a counts as part of what the vault holds, so pruning in the same load must not
  // remove it.
  EXPECT_EQ(p.notes_pruned, 0u);
  EXPECT_EQ(p.placeholders_created, 1u);
  const auto stub = node("Note", note_id("a"));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->properties.at("placeholder"), PropertyValue::boolean(true));
  EXPECT_EQ(edges("LINKS_TO").size(), 1u);

  // Placeholders off again: the stub is pruned like any other node.
  options.placeholders = false;
  const VaultLoadStats q = load(options);
  EXPECT_EQ(q.notes_pruned, 1u);
  EXPECT_EQ(q.links_pruned, 1u);
}

TEST_F(VaultLoad, FailureMessages) {
  auto missing = load_vault(*session_, (root_ / "nope").string(), {});
  ASSERT_FALSE(missing.ok());
  // The text names the root and the step but not the reason. The unreadable file below gives the
  // same message, with no mention of bad.md.
  EXPECT_EQ(missing.error(), "vault load failed: walking vault at " + (root_ / "nope").string());

  write("bad.md", "\xFF");
  auto unreadable = load_vault(*session_, root_.string(), {});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "vault load failed: walking vault at " + root_.string());
  // Removed so that the next loads get past the walk and reach storage.
  fs::remove(root_ / "bad.md");

  write("n.md", "[[m]]");
  // From here on writes to the log fail, so the two loads below read the vault without trouble and
  // fail when they commit.
  ns_.faulty->fail_puts_containing("wal", 1000);
  auto final_commit = load_vault(*session_, root_.string(), {});
  ASSERT_FALSE(final_commit.ok());
  // This error keeps the storage prefix and gets no "vault load failed" in front of it.
  EXPECT_TRUE(final_commit.error().starts_with("zorbel storage error: ")) << final_commit.error();

  VaultLoadOptions every;
  // Commits after every note, so the failure now arises within the load. It then carries the vault
  // prefix, and the storage prefix must not be repeated behind it.
  every.commit_every = 1;
  auto batch_commit = load_vault(*session_, root_.string(), every);
  ASSERT_FALSE(batch_commit.ok());
  EXPECT_TRUE(batch_commit.error().starts_with("vault load failed: ")) << batch_commit.error();
  EXPECT_FALSE(batch_commit.error().starts_with("vault load failed: zorbel")) << batch_commit.error();
}

}  // namespace
}  // namespace zorbel::markdown
