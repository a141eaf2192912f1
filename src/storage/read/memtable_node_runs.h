// The memtable's node versions of one label laid out by column for the label
// scan's merge with the node files. A published memtable copy never changes,
// so its layout is made once per copy and label and shared by every snapshot
// of that copy, instead of decoding every write record on every scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/read/label_columns.h"
#include "storage/read/scanned_columns.h"

namespace zorbel {

class MemtableNodeRuns {
 public:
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

  std::mutex mu_;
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
