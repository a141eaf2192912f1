// UniquePropertyIndexCache: for a label and one of its properties, which
// node holds each text value, so that repeated lookups by a unique property
// do not scan the label again. Shared by the writer session and its
// snapshots; every flush clears it.
//
// Each entry records the manifest version whose state it was built from:
// a lookup answers from an entry only in that version, because commits
// change the memtable that the entry was built from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/node_id.h"

namespace zorbel {

// Text value to node id; never changed once cached.
using UniqueValueMap = std::map<std::string, NodeId, std::less<>>;

struct UniqueIndexEntry {
  uint64_t version = 0;
  std::shared_ptr<const UniqueValueMap> values;
};

class UniquePropertyIndexCache {
 public:
  std::optional<UniqueIndexEntry> lookup(const std::string& label, const std::string& property) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = entries_.find({label, property});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void insert(const std::string& label, const std::string& property, UniqueIndexEntry entry) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    entries_.insert_or_assign({label, property}, std::move(entry));
  }

  void clear() {
    std::unique_lock<std::shared_mutex> lock(mu_);
    entries_.clear();
  }

  size_t size() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, UniqueIndexEntry> entries_;
};

}  // namespace zorbel
