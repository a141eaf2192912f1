// The memtable's edges of one type by destination. Memtable keys sort by
// source, so the incoming edges of a node are spread over its type's whole
// run; a walk over many nodes' incoming edges would read that run once per
// node. This index sorts the run by destination once for a memtable copy,
// on the second ask, so that one lookup alone still costs one pass.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/mem_key.h"
#include "storage/memtable/memtable.h"

namespace zorbel {

class MemtableInEdges {
 public:
  // The entries of one edge type, ascending by (destination, source).
  struct Run {
    std::vector<std::pair<const EdgeKey*, const MemValue*>> entries;
  };

  // The run of `edge_type` in `memtable`, or nullptr on the first ask for
  // that type and memtable copy (the caller walks the memtable then). The
  // run's pointers stay valid while the returned pointer is held.
  std::shared_ptr<const Run> run(const MemtableEntries& memtable, const std::string& edge_type);

 private:
  struct Held {
    // A copy of the indexed memtable: it keeps the entries alive and their
    // tree unedited.
    MemtableEntries memtable;
    Run run;
  };
  std::mutex mu_;
  const void* identity_ = nullptr;
  std::map<std::string, int, std::less<>> asked_;
  std::map<std::string, std::shared_ptr<const Held>, std::less<>> built_;
};

}  // namespace zorbel
