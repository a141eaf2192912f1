// SstIndex: for one manifest version, which sorted files belong to a label or
// an edge type, and which of them can hold a given key. Built once per
// manifest version and shared read-only by everything that reads it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/sst_descriptor.h"

namespace zorbel {

class SstIndex {
 public:
  // Indexes `ssts` by (kind, scope); each list holds positions into `ssts`
  // ordered by min_key, equal keys in manifest order.
  static std::shared_ptr<const SstIndex> build(std::span<const SstDescriptor> ssts);

  // The positions of the files of (kind, scope) in min_key order; empty
  // when there are none.
  std::span<const size_t> lookup(SstKind kind, std::string_view scope) const;

  // The positions of the files of (kind, scope) whose key range holds `key`,
  // from the largest min_key to the smallest. `ssts` must be the list the
  // index was built from.
  std::vector<size_t> lookup_range(std::span<const SstDescriptor> ssts, SstKind kind, std::string_view scope,
                                   const NodeId& key) const;

 private:
  static std::string key_of(SstKind kind, std::string_view scope);
  std::unordered_map<std::string, std::vector<size_t>> lists_;
};

}  // namespace zorbel
