/*
 * Groups file positions by kind and scope once, then answers lookups from those lists without
 * changing them. The lists hold positions, not descriptors, so a range lookup needs the same
 * descriptor list again.
 */
#include "storage/log/sst_index.h"

#include <algorithm>

namespace zorbel {

// The kind fills one leading byte, so the scope needs no separator.
std::string SstIndex::key_of(SstKind kind, std::string_view scope) {
  std::string key(1, static_cast<char>(kind));
  key += scope;
  return key;
}

std::shared_ptr<const SstIndex> SstIndex::build(std::span<const SstDescriptor> ssts) {
  auto index = std::make_shared<SstIndex>();
  for (size_t i = 0; i < ssts.size(); ++i) index->lists_[key_of(ssts[i].kind, ssts[i].scope)].push_back(i);
  for (auto& [key, positions] : index->lists_) {
    std::stable_sort(positions.begin(), positions.end(),
                     [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
  }
  return index;
}

std::span<const size_t> SstIndex::lookup(SstKind kind, std::string_view scope) const {
  auto it = lists_.find(key_of(kind, scope));
  if (it == lists_.end()) return {};
  // The span points into the index and is valid only while the index lives.
  return it->second;
}

std::vector<size_t> SstIndex::lookup_range(std::span<const SstDescriptor> ssts, SstKind kind,
                                           std::string_view scope, const NodeId& key) const {
  std::span<const size_t> positions = lookup(kind, scope);
  // The files whose min_key is at or below the key form a prefix of the list.
  auto end = std::partition_point(positions.begin(), positions.end(),
                                  [&](size_t p) { return ssts[p].min_key <= key; });
  std::vector<size_t> out;
  // max_key follows no order, so the whole prefix is tested. With ranges [1,9], [3,4], [6,8] and
  // key 7, this yields positions 2, then 0.
  for (auto it = end; it != positions.begin();) {
    --it;
    if (ssts[*it].max_key >= key) out.push_back(*it);
  }
  return out;
}

}  // namespace zorbel
