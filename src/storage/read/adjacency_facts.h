// Facts that counts over a numbered adjacency image learn about its nodes
// from the node files of the image's manifest version (which nodes are live
// under a set of labels, how many live partners each node has), kept beside
// the image so that later queries of the same version read them instead of
// learning them again. The image's manifest version fixes the node files;
// facts the memtable could change are for the caller not to keep. Their
// room is bounded and charged with the image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorbel {

// Which numbered nodes are live under a set of labels.
struct NodeSetBits {
  std::vector<uint64_t> words;  // one bit per node number
  // The live nodes of the set that the image does not number, when known.
  std::optional<uint64_t> live_unnumbered;

  bool live(uint32_t number) const { return (words[number >> 6] >> (number & 63)) & 1; }
  uint64_t bytes() const { return 8 * words.capacity(); }
};

// A count per node number, in two bytes where it fits, so that many
// questions in a row stay in the nearer caches.
struct NodeCounts {
  static constexpr uint16_t kLarge = UINT16_MAX;
  std::vector<uint16_t> low;  // the count, or kLarge
  // The nodes whose count is kLarge or more, ascending, with their counts.
  std::vector<std::pair<uint32_t, uint32_t>> large;

  uint32_t at(uint32_t number) const {
    const uint16_t c = low[number];
    if (c != kLarge) return c;
    return std::lower_bound(large.begin(), large.end(), std::pair<uint32_t, uint32_t>(number, 0))->second;
  }
  uint64_t bytes() const { return 2 * low.capacity() + 8 * large.capacity(); }
};

// Per node number: the number of the same node among the keys of another
// image of the same manifest version, or kNone when it is no key there.
struct NodeMap {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> to;
  uint64_t bytes() const { return 4 * to.capacity(); }
};

class ImageFacts {
 public:
  // Room in bytes per numbered node.
  static constexpr uint64_t kBytesPerNode = 12;

  explicit ImageFacts(uint64_t room_bytes) : room_bytes_(room_bytes) {}
  ImageFacts(const ImageFacts&) = delete;
  ImageFacts& operator=(const ImageFacts&) = delete;

  // The facts kept under `key`, or null.
  std::shared_ptr<const NodeSetBits> set_bits(const std::string& key) const;
  std::shared_ptr<const NodeCounts> counts(const std::string& key) const;
  std::shared_ptr<const NodeMap> map(const std::string& key) const;
  // Keeps `value` under `key` when there is room and nothing is kept there
  // yet; returns what is kept there now, or `value` when it found no room.
  std::shared_ptr<const NodeSetBits> keep(const std::string& key, NodeSetBits value);
  std::shared_ptr<const NodeCounts> keep(const std::string& key, NodeCounts value);
  std::shared_ptr<const NodeMap> keep(const std::string& key, NodeMap value);

  uint64_t room_bytes() const { return room_bytes_; }
  uint64_t used_bytes() const;

 private:
  template <typename T>
  std::shared_ptr<const T> keep_in(std::map<std::string, std::shared_ptr<const T>>& kept, const std::string& key,
                                   T value);

  const uint64_t room_bytes_;
  mutable std::mutex mu_;
  uint64_t used_bytes_ = 0;
  std::map<std::string, std::shared_ptr<const NodeSetBits>> set_bits_;
  std::map<std::string, std::shared_ptr<const NodeCounts>> counts_;
  std::map<std::string, std::shared_ptr<const NodeMap>> maps_;
};

}  // namespace zorbel
