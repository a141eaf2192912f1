// The memtable's node versions of one label laid out by column for the label
// scan's merge with the node files. A published memtable copy never changes,
// so its layout is made once per copy and label and shared by every snapshot
// of that copy, instead of decoding every write record on every scan.
//
// What is kept is charged to a byte budget shared with caches (CacheBudget);
// when the budget evicts it, everything kept goes at once, and what does not
// fit the budget is not kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_budget.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/label_columns.h"
#include "storage/read/scanned_columns.h"

namespace zorbel {

class MemtableNodeRuns final : private CacheBudget::Part {
 public:
  // Keeps what it keeps within `budget`.
  explicit MemtableNodeRuns(std::shared_ptr<CacheBudget> budget);
  ~MemtableNodeRuns() override;
  MemtableNodeRuns(const MemtableNodeRuns&) = delete;
  MemtableNodeRuns& operator=(const MemtableNodeRuns&) = delete;

  // Bytes kept now.
  uint64_t held_bytes() const;

  struct Source {
    // The key of every version of the label (tombstones included),
    // ascending by id.
    ScannedColumn keys;
    // The live versions with every property, their lsns and schema
    // versions, in id order.
    LabelColumns live;
  };
  // Makes the source of a label, or null when a version does not decode.
  using Build = std::function<std::shared_ptr<const Source>()>;

  // A row of the merge of the source with a label's node files: the run and
  // the row within it, the runs numbered as the scan laid them out.
  struct Pick {
    uint32_t run;
    uint32_t row;
  };
  // How the scan laid its runs out: per source (the memtable first), the
  // sizes of its runs in order.
  using Layout = std::vector<std::vector<std::size_t>>;

  // The source of `label` in `memtable`: kept from an earlier ask on the
  // same copy, else made by `build` and kept (a null one is not). Asking
  // with another copy drops what was kept for the previous one.
  std::shared_ptr<const Source> get(const MemtableEntries& memtable, const std::string& label, const Build& build);

  // The merge of `label`'s source with the node files of manifest
  // `version` laid out as `layout`, when kept for the same copy; else null.
  std::shared_ptr<const std::vector<Pick>> picks(const MemtableEntries& memtable, const std::string& label,
                                                 uint64_t version, const Layout& layout);
  // Keeps such a merge (one per label) while the copy is the one held.
  void keep_picks(const MemtableEntries& memtable, const std::string& label, uint64_t version, Layout layout,
                  std::shared_ptr<const std::vector<Pick>> picks);

  // Lets go of what is kept when it belongs to a copy other than
  // `memtable` (the scans call it whatever the memtable holds, so that a
  // copy replaced by a commit or emptied by a flush is not kept for long).
  void forget_unless(const MemtableEntries& memtable);
  // Lets go of everything kept (the copy it belongs to is being replaced).
  void forget();

  // The live ids of `label` over the copy and the node files of manifest
  // `version`, when kept for the same copy; else null.
  std::shared_ptr<const std::vector<NodeId>> live_ids(const MemtableEntries& memtable, const std::string& label,
                                                     uint64_t version);
  // Keeps them (one list per label) while the copy is the one held.
  void keep_live_ids(const MemtableEntries& memtable, const std::string& label, uint64_t version,
                     std::shared_ptr<const std::vector<NodeId>> ids);

 private:
  // With mu_ held: whether `memtable` is the copy held; holding it, which
  // drops what was kept for another.
  bool holds(const MemtableEntries& memtable) const;
  void hold(const MemtableEntries& memtable);
  // With mu_ held: lets go of everything kept, into `released` when given.
  void drop(CacheBudget::Released* released = nullptr);
  // With mu_ held: charges `bytes` for the entry `key` in place of what
  // its entry was charged, when they fit the budget (the caller keeps the
  // entry then, and settles the budget once mu_ is released); otherwise
  // the entry's charge is refunded (the caller drops the entry).
  bool charge(const std::string& key, uint64_t bytes);
  // With mu_ held: marks what is kept as used now.
  void touch();

  // As a part of the budget: everything kept is one entry.
  uint64_t next_victim() const override { return stamp_.load(std::memory_order_relaxed); }
  bool evict_next(CacheBudget::Released& released) override;

  const std::shared_ptr<CacheBudget> budget_;
  std::atomic<uint64_t> stamp_{0};  // 0 while nothing is kept
  mutable std::mutex mu_;
  // What each entry is charged, by "s/", "m/" or "i/" and the label (a
  // source, a merge, live ids), and their sum.
  std::map<std::string, uint64_t, std::less<>> charged_;
  uint64_t held_bytes_ = 0;
  // A copy of the memtable the sources were made from: it keeps that copy
  // alive, so that its identity is not taken by a later one.
  MemtableEntries memtable_;
  bool held_ = false;
  std::map<std::string, std::shared_ptr<const Source>, std::less<>> sources_;
  struct Merge {
    uint64_t version = 0;
    Layout layout;
    std::shared_ptr<const std::vector<Pick>> picks;
  };
  std::map<std::string, Merge, std::less<>> merges_;
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<const std::vector<NodeId>>>, std::less<>> live_ids_;
};

}  // namespace zorbel
