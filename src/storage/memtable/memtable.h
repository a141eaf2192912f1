// Memtable: committed mutations not yet flushed, one entry per key (the
// latest committed mutation), in key order.
//
// The entries live in a PersistentMap, so a published read copy costs O(1)
// and the next insert copies only the O(log n) nodes it touches: a commit's
// cost depends on its batch, not on the size of the table. A large batch of
// keys the table does not hold yet (a load) is kept beside the tree as one
// sorted run instead (see LayeredEntries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/mem_key.h"
#include "storage/memtable/key_filter.h"
#include "storage/memtable/layered_entries.h"
#include "storage/memtable/persistent_map.h"

namespace zorbel {

// The value of one entry: the lsn of the mutation and the write-record JSON
// of an upsert, or nothing for a tombstone.
struct MemValue {
  uint64_t lsn = 0;
  std::optional<Bytes> payload;

  bool is_tombstone() const { return !payload.has_value(); }
  friend bool operator==(const MemValue&, const MemValue&) = default;
};

using MemtableEntries = LayeredEntries<MemKey, MemValue>;

// A staged memtable insert: the key, its lsn and the write-record JSON of an
// upsert (nothing for a tombstone).
struct PendingInsert {
  MemKey key;
  uint64_t lsn = 0;
  std::optional<Bytes> payload;
};

class Memtable {
 public:
  // Stores (lsn, payload) under `key`, replacing any entry there without
  // comparing lsns; returns the replaced value.
  std::optional<MemValue> insert(MemKey key, uint64_t lsn, std::optional<Bytes> payload);

  // This memtable with `inserts` applied in order, as one insert after the
  // other would leave it (the last insert of a key wins), entries and
  // approx_bytes alike. Builds a new memtable that shares the unchanged
  // entries; this one is not changed.
  Memtable with_inserts(std::span<const PendingInsert> inserts) const;

  // Applies `inserts` to this memtable in place, with the same result as
  // with_inserts. The nodes this memtable alone holds are edited where they
  // are; only those shared with a copy (a snapshot) are copied first.
  // Afterwards the inserts hold what the batch replaced (see
  // apply_reversibly).
  void apply(std::span<PendingInsert> inserts);

  // What apply_reversibly changed: enough to take the batch back out.
  class Applied {
   public:
    Applied() = default;

   private:
    friend class Memtable;
    // key_order of the batch, and for each of its positions whether the
    // key was new to the memtable.
    std::vector<size_t> order;
    std::vector<uint8_t> fresh;
    uint64_t approx_bytes_before = 0;
    // The batch went in as a run of its own.
    bool as_run = false;
  };

  // Applies `inserts` in place as apply does: the key of an insert that
  // adds an entry is copied into it (its payload moves), and an insert that
  // replaces an entry trades its lsn and payload for the replaced ones, so
  // that afterwards each applied insert holds what it replaced (nothing for
  // a new key) and inserts not applied (an earlier one of a key staged
  // twice) are unchanged. Returns what revert needs to take them back out.
  // `checked`, when given, is called once before anything goes in, with
  // whether the batch replaces anything: a key staged twice in it, or a key
  // the memtable holds.
  Applied apply_reversibly(std::span<PendingInsert> inserts,
                           const std::function<void(bool replaces)>& checked = nullptr);
  // Takes back a batch that apply_reversibly(inserts) applied, with no other
  // change to the memtable since: afterwards the memtable holds the entries
  // and approx_bytes it held before, and `inserts` their lsns and payloads
  // again.
  void revert(std::span<PendingInsert> inserts, Applied applied);

  // The positions of `inserts` in key order, one per key: the last one
  // staged. Reads the inserts only.
  static std::vector<size_t> key_order(std::span<const PendingInsert> inserts);

  // The entry of `key` in `entries` (the live map or a published copy).
  static const MemValue* get(const MemtableEntries& entries, const MemKey& key) {
    return entries.find(key);
  }
  const MemValue* get(const MemKey& key) const { return entries_.find(key); }

  const MemtableEntries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Running estimate of the memory the entries take: per entry the key size
  // (label + 16, or edge type + 32), the payload length and 24.
  uint64_t approx_bytes() const { return approx_bytes_; }

  static uint64_t key_size(const MemKey& key);

  // A batch of at least this many keys, none of them in the table and none
  // staged twice, goes in as a sorted run rather than into the tree.
  static constexpr size_t kRunItems = 4096;

 private:
  // Inserts items sorted by key, keys distinct, moving from them.
  void insert_items(std::vector<std::pair<MemKey, MemValue>>& items);
  // Whether some key of the batch at `order` (in key order, one per key),
  // whose filter hashes are `hashes`, is in the memtable.
  bool holds_any(std::span<const PendingInsert> inserts, const std::vector<size_t>& order,
                 const std::vector<uint64_t>& hashes) const;
  // Makes room in the tree for the keys at `order` (key order) of
  // `inserts`: when one of them lies in a run, every run moves into the
  // tree, so that the tree and the runs keep holding different keys.
  void clear_runs_of(std::span<const PendingInsert> inserts, const std::vector<size_t>& order,
                     const std::vector<uint64_t>& hashes);

  // Gives the key of each insert the table's shared text of its label or
  // edge type, so that the entries of one share one.
  template <typename Keys>
  void share_names(size_t count, Keys&& key_at);

  MemtableEntries entries_;
  uint64_t approx_bytes_ = 0;
  NameTable names_;
  // Every key of the entries (and maybe some taken out since): a batch of
  // keys it has never seen replaces nothing, which is known before the
  // batch goes in.
  KeyFilter filter_;
};

}  // namespace zorbel
