/*
 * Loads a vault of notes into the graph as note nodes, tag nodes and the edges between them.
 * load_vault walks the directory, parses the files and hands the records to load_graph, which
 * first works out the complete Plan in memory and then stages tombstones and upserts through one
 * Writer. The Writer commits full batches along the way, but load_graph leaves the remainder
 * uncommitted, so its caller must finish with commit_batch. An error stops the load at once, and
 * batches committed before it are not undone here.
 */
#include "markdown/load.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/blake3.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/session/ingest.h"
#include "storage/read/read.h"

namespace zorbel::markdown {
namespace {

using IdPair = std::pair<NodeId, NodeId>;

struct IdHash {
  size_t operator()(const NodeId& id) const { return xxh3_64(id.data(), NodeId::kSize); }
};
struct PairHash {
  size_t operator()(const IdPair& p) const {
    // Both ids are hashed as one block with the source first, so an edge and its reverse give
    // different hash inputs.
    uint8_t buf[2 * NodeId::kSize];
    std::memcpy(buf, p.first.data(), NodeId::kSize);
    std::memcpy(buf + NodeId::kSize, p.second.data(), NodeId::kSize);
    return xxh3_64(buf, sizeof buf);
  }
};
using IdSet = std::unordered_set<NodeId, IdHash>;
using PairSet = std::unordered_set<IdPair, PairHash>;

// What a load will write, worked out before anything is staged.
struct Plan {
  // With placeholders on, this also holds the pairs whose target has no note; load_graph takes
  // them off again when it counts resolved links.
  std::vector<IdPair> links;
  std::vector<IdPair> embeds;
  // Keyed by id, so a target missing from many notes gets one placeholder, shared by links and
  // embeds.
  std::map<NodeId, std::string> placeholders;  // target id -> slug
  std::map<NodeId, std::string> tags;          // tag id -> text
  std::vector<IdPair> tagged;
};

VaultError storage_failure(const StorageError& e) { return VaultError{e.to_string(), nullptr}; }

// Stages writes and commits whenever `commit_every` of them are pending.
class Writer {
 public:
  // Session, options and stats are kept by reference and must outlive the writer.
  Writer(WriterSession& session, const VaultLoadOptions& options, VaultLoadStats& stats)
      : session_(session), options_(options), stats_(stats) {}

  // Takes the result of a staging call that has already run. Tombstones and upserts count alike
  // towards the batch size, and a failed call is not counted.
  Status<VaultError> staged(const StorageResult<uint64_t>& r) {
    if (!r.ok()) return Err(storage_failure(r.error()));
    ++pending_;
    return maybe_commit();
  }

 private:
  Status<VaultError> maybe_commit() {
    // Zero switches off commits along the way. With commit_every at 100, 250 writes cause two
    // commits here and leave 50 pending for the caller.
    if (options_.commit_every == 0 || pending_ < options_.commit_every) return Ok();
    auto r = session_.commit_batch();
    if (!r.ok()) return Err(storage_failure(r.error()));
    ++stats_.commit_batches;
    pending_ = 0;
    return Ok();
  }

  WriterSession& session_;
  const VaultLoadOptions& options_;
  VaultLoadStats& stats_;
  uint64_t pending_ = 0;
};

void plan_targets(const std::vector<std::string>& slugs, const NodeId& source,
                  const std::unordered_set<std::string>& keys, bool placeholders,
                  std::vector<IdPair>& pairs, std::map<NodeId, std::string>& stubs, uint64_t& dangling) {
  for (const std::string& slug : slugs) {
    // The id is derived from the slug alone, so the edge meets an existing note only if that
    // note's id is note_id of its key.
    const NodeId target = note_id(slug);
    if (keys.contains(slug)) {
      pairs.emplace_back(source, target);
      continue;
    }
    // Counted once per slug and source, even when several notes miss the same target. If only "b"
    // is a key, a note linking to "b" and "c" gives one resolved pair and one dangling link, and
    // the pair for "c" is added only with placeholders on.
    ++dangling;
    if (placeholders) {
      pairs.emplace_back(source, target);
      stubs.try_emplace(target, slug);
    }
  }
}

Status<VaultError> prune(WriterSession& session, const std::vector<ParsedNote>& notes, const Plan& plan,
                         const VaultLoadOptions& options, Writer& writer, VaultLoadStats& stats) {
  // Whatever carries the scanned labels and edge types but is not in the plan gets a tombstone,
  // whoever wrote it; with no notes at all, nothing is kept.
  IdSet kept;
  for (const ParsedNote& n : notes) kept.insert(n.id);
  // With placeholders off this map is empty, so placeholder nodes from an earlier load are pruned,
  // along with their edges.
  for (const auto& [id, slug] : plan.placeholders) kept.insert(id);
  const PairSet link_pairs(plan.links.begin(), plan.links.end());
  const PairSet embed_pairs(plan.embeds.begin(), plan.embeds.end());
  IdSet tag_ids;
  for (const auto& [id, text] : plan.tags) tag_ids.insert(id);
  const PairSet tagged_pairs(plan.tagged.begin(), plan.tagged.end());

  std::vector<NodeView> notes_found, tags_found;
  std::vector<EdgeView> links_found, embeds_found, tagged_found;
  {
    // All five scans finish and the snapshot is released before the first tombstone is staged, so
    // a failed scan returns with nothing pruned.
    const Snapshot snapshot = session.snapshot();
    auto nodes = [&](const std::string& label, std::vector<NodeView>& out) -> Status<VaultError> {
      auto r = snapshot.scan_label(label);
      if (!r.ok()) return Err(VaultError{"scan " + label + " nodes: " + r.error().to_string(), nullptr});
      out = std::move(r).value();
      return Ok();
    };
    auto edges = [&](const std::string& type, std::vector<EdgeView>& out) -> Status<VaultError> {
      auto r = snapshot.scan_edge_type(type);
      if (!r.ok()) return Err(VaultError{"scan " + type + " edges: " + r.error().to_string(), nullptr});
      out = std::move(r).value();
      return Ok();
    };
    ZORBEL_TRY(nodes(options.label, notes_found));
    ZORBEL_TRY(edges(options.edge_type, links_found));
    ZORBEL_TRY(edges("EMBEDS", embeds_found));
    ZORBEL_TRY(nodes("Tag", tags_found));
    ZORBEL_TRY(edges("TAGGED", tagged_found));
  }

  for (const NodeView& n : notes_found) {
    if (kept.contains(n.id)) continue;
    ZORBEL_TRY(writer.staged(session.tombstone_node(options.label, n.id)));
    ++stats.notes_pruned;
  }
  for (const EdgeView& e : links_found) {
    if (link_pairs.contains({e.src, e.dst})) continue;
    ZORBEL_TRY(writer.staged(session.tombstone_edge(options.edge_type, e.src, e.dst)));
    ++stats.links_pruned;
  }
  for (const EdgeView& e : embeds_found) {
    if (embed_pairs.contains({e.src, e.dst})) continue;
    ZORBEL_TRY(writer.staged(session.tombstone_edge("EMBEDS", e.src, e.dst)));
    ++stats.embeds_pruned;
  }
  for (const NodeView& n : tags_found) {
    if (tag_ids.contains(n.id)) continue;
    ZORBEL_TRY(writer.staged(session.tombstone_node("Tag", n.id)));
    ++stats.tags_pruned;
  }
  for (const EdgeView& e : tagged_found) {
    if (tagged_pairs.contains({e.src, e.dst})) continue;
    ZORBEL_TRY(writer.staged(session.tombstone_edge("TAGGED", e.src, e.dst)));
    ++stats.tag_links_pruned;
  }
  return Ok();
}

}  // namespace

NodeId tag_id(std::string_view tag) {
  Blake3Hasher h;
  // The length is passed explicitly because the prefix starts with a zero byte, where a plain C
  // string would end. Changing the prefix would change every tag's id and detach the Tag nodes
  // already stored.
  h.update(std::string_view("\0tag\0", 5));
  h.update(tag);
  const auto digest = h.finalize();
  return NodeId::from_bytes(digest.data());
}

Result<VaultLoadStats, VaultError> load_graph(WriterSession& session, const std::vector<ParsedNote>& notes,
                                              const VaultLoadOptions& options) {
  VaultLoadStats stats;
  Plan plan;
  std::unordered_set<std::string> keys;
  // All keys must be known before any target is planned, or a link to a note later in the list
  // would count as dangling. A repeated key is only counted; both notes are still written.
  for (const ParsedNote& n : notes) {
    if (!keys.insert(n.key).second) ++stats.name_collisions;
  }
  for (const ParsedNote& n : notes) {
    plan_targets(n.links, n.id, keys, options.placeholders, plan.links, plan.placeholders, stats.links_dangling);
  }
  for (const ParsedNote& n : notes) {
    plan_targets(n.embeds, n.id, keys, options.placeholders, plan.embeds, plan.placeholders,
                 stats.embeds_dangling);
  }
  for (const ParsedNote& n : notes) {
    for (const std::string& tag : n.tags) {
      const NodeId id = tag_id(tag);
      // The node is planned once per distinct tag, while the edge below is planned for every note
      // that uses it.
      plan.tags.try_emplace(id, tag);
      plan.tagged.emplace_back(n.id, id);
    }
  }

  Writer writer(session, options, stats);
  // Pruning is staged ahead of this load's own upserts, but it needs the finished plan to know
  // what to keep.
  if (options.prune) ZORBEL_TRY(prune(session, notes, plan, options, writer, stats));

  for (const ParsedNote& n : notes) {
    ZORBEL_TRY(writer.staged(session.upsert_node(options.label, n.id, NodeWriteRecord{n.properties, 1})));
    ++stats.notes_loaded;
  }
  for (const auto& [id, slug] : plan.placeholders) {
    PropertyMap props{{"key", PropertyValue::str(slug)},
                      {"placeholder", PropertyValue::boolean(true)},
                      {"title", PropertyValue::str(slug)}};
    ZORBEL_TRY(writer.staged(session.upsert_node(options.label, id, NodeWriteRecord{std::move(props), 1})));
    ++stats.placeholders_created;
  }
  // Edges follow the nodes they join, so a commit in the middle of the load does not store a link
  // ahead of its ends.
  for (const auto& [src, dst] : plan.links) {
    ZORBEL_TRY(writer.staged(session.upsert_edge(options.edge_type, src, dst, EdgeWriteRecord{{}, 0})));
  }
  // Dangling pairs are in the list only when placeholders are on. With 10 links of which 3 dangle,
  // that is 10 - 3 with placeholders and 7 - 0 without.
  stats.links_resolved = plan.links.size() - (options.placeholders ? stats.links_dangling : 0);
  for (const auto& [src, dst] : plan.embeds) {
    ZORBEL_TRY(writer.staged(session.upsert_edge("EMBEDS", src, dst, EdgeWriteRecord{{}, 0})));
  }
  stats.embeds_resolved = plan.embeds.size() - (options.placeholders ? stats.embeds_dangling : 0);
  for (const auto& [id, text] : plan.tags) {
    PropertyMap props{{"name", PropertyValue::str(text)}};
    ZORBEL_TRY(writer.staged(session.upsert_node("Tag", id, NodeWriteRecord{std::move(props), 1})));
    ++stats.tags_loaded;
  }
  for (const auto& [note, tag] : plan.tagged) {
    ZORBEL_TRY(writer.staged(session.upsert_edge("TAGGED", note, tag, EdgeWriteRecord{{}, 0})));
  }
  stats.tag_links = plan.tagged.size();
  return stats;
}

Result<VaultLoadStats, std::string> load_vault(WriterSession& session, const std::string& path,
                                               const VaultLoadOptions& options) {
  std::vector<VaultFile> files;
  if (auto walked = walk_vault(path, path, files); !walked.ok()) {
    const VaultError e = VaultError::caused_by("walking vault at " + path, std::move(walked).error());
    return Err("vault load failed: " + e.message);
  }
  // Sorting by relative path makes the write order independent of the order in which the directory
  // was walked.
  std::stable_sort(files.begin(), files.end(),
                   [](const VaultFile& a, const VaultFile& b) { return a.rel_path < b.rel_path; });
  std::vector<ParsedNote> notes;
  notes.reserve(files.size());
  for (VaultFile& f : files) {
    notes.push_back(parse_note(f.rel_path, f.text));
    // Swapping with a temporary frees the buffer, where clear() could keep its capacity, so the
    // raw texts do not stay in memory during the load.
    std::string().swap(f.text);  // the record holds its own copy
  }
  auto loaded = load_graph(session, notes, options);
  if (!loaded.ok()) return Err("vault load failed: " + loaded.error().message);
  // Stores what is still pending after the last full batch, or the entire load when commit_every
  // is 0. This commit is not included in commit_batches.
  if (auto committed = session.commit_batch(); !committed.ok()) {
    return Err("zorbel storage error: " + committed.error().to_string());
  }
  return std::move(loaded).value();
}

}  // namespace zorbel::markdown
