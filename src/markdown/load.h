// Loading a vault of markdown notes into a namespace: one node per note, an
// edge per link and per embed, one node per distinct tag with an edge from
// each note carrying it, optional placeholder nodes for missing link
// targets, optional pruning of what the vault no longer holds, and commits
// every so many writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "markdown/parse.h"
#include "markdown/walk.h"

namespace zorbel {
class WriterSession;
}

namespace zorbel::markdown {

struct VaultLoadOptions {
  std::string label = "Note";         // label of note and placeholder nodes
  std::string edge_type = "LINKS_TO";  // edge type of links
  uint64_t commit_every = 1000;        // commit at this many staged writes; 0: final commit only
  bool prune = false;                  // tombstone what this load does not write
  bool placeholders = false;           // stub nodes for link and embed targets without a note
};

// The counters of one load, in their reporting order.
struct VaultLoadStats {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t commit_batches = 0;
  friend bool operator==(const VaultLoadStats&, const VaultLoadStats&) = default;
};

// The id of a tag: the first 16 bytes of BLAKE3 over 0x00 "tag" 0x00 and the
// tag text as written.
NodeId tag_id(std::string_view tag);

// Writes parsed notes (in path order) into the session: plans, prunes when
// asked, upserts, and commits whenever `commit_every` writes are pending.
// Nothing of it is withdrawn on failure; the message says what failed.
Result<VaultLoadStats, VaultError> load_graph(WriterSession& session, const std::vector<ParsedNote>& notes,
                                              const VaultLoadOptions& options);

// Walks the vault at `path`, parses its notes in path order, loads them
// with load_graph and commits the rest. The caller holds the session
// exclusively for the whole call. A failure is the text to raise:
// "vault load failed: " and the outermost message, or, for the final
// commit, "zorbel storage error: " and the storage error.
Result<VaultLoadStats, std::string> load_vault(WriterSession& session, const std::string& path,
                                               const VaultLoadOptions& options);

}  // namespace zorbel::markdown
