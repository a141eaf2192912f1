/*
 * Keeps and finds facts in three maps, one for each kind, under a single mutex and a byte total
 * that all kinds share. Lookups go through find_in and insertions through keep_in. Nothing here
 * removes a fact, so room once used stays used.
 */
#include "storage/read/adjacency_facts.h"

namespace zorbel {

namespace {

template <typename T>
std::shared_ptr<const T> find_in(std::mutex& mu, const std::map<std::string, std::shared_ptr<const T>>& kept,
                                 const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  const auto found = kept.find(key);
  return found == kept.end() ? nullptr : found->second;
}

}  // namespace

template <typename T>
std::shared_ptr<const T> ImageFacts::keep_in(std::map<std::string, std::shared_ptr<const T>>& kept,
                                             const std::string& key, T value) {
  // Built and measured before the lock is taken, so that other threads wait only for the map work.
  auto shared = std::make_shared<const T>(std::move(value));
  const uint64_t bytes = shared->bytes();
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = kept.find(key);
  // The first value kept wins, and the later one is dropped uncharged.
  if (found != kept.end()) return found->second;
  // used_bytes_ never exceeds room_bytes_, so the subtraction cannot wrap: with 1200 bytes of room
  // and 1000 used, 200 more fit and 201 do not.
  if (bytes > room_bytes_ - used_bytes_) return shared;
  used_bytes_ += bytes;
  kept.emplace(key, shared);
  return shared;
}

std::shared_ptr<const NodeSetBits> ImageFacts::set_bits(const std::string& key) const {
  return find_in(mu_, set_bits_, key);
}

std::shared_ptr<const NodeCounts> ImageFacts::counts(const std::string& key) const {
  return find_in(mu_, counts_, key);
}

std::shared_ptr<const NodeMap> ImageFacts::map(const std::string& key) const { return find_in(mu_, maps_, key); }

std::shared_ptr<const NodeSetBits> ImageFacts::keep(const std::string& key, NodeSetBits value) {
  return keep_in(set_bits_, key, std::move(value));
}

std::shared_ptr<const NodeCounts> ImageFacts::keep(const std::string& key, NodeCounts value) {
  return keep_in(counts_, key, std::move(value));
}

std::shared_ptr<const NodeMap> ImageFacts::keep(const std::string& key, NodeMap value) {
  return keep_in(maps_, key, std::move(value));
}

uint64_t ImageFacts::used_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_bytes_;
}

}  // namespace zorbel
