// BloomFilter: a split-block bloom filter over 16-byte ids, stored as a
// "QVBLOOM" side-car next to a sorted file. No false negatives: an id that was
// inserted is always reported as possibly present.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/sst_descriptor.h"
#include "core/bytes.h"
#include "storage/store/object_path.h"
#include "storage/store/paths.h"

namespace zorbel {

class BloomFilter {
 public:
  using Block = std::array<uint32_t, 8>;
  // The sizing the sorted-file writers use.
  static constexpr uint8_t kBitsPerKey = 10;
  // Fixed side-car bytes: 28 of header and 8 of trailer.
  static constexpr size_t kOverheadBytes = 36;

  // ceil(max(max(n, 1) * bits_per_key, 256) / 256) zeroed blocks.
  BloomFilter(uint64_t expected_keys, uint8_t bits_per_key);

  void insert(std::span<const uint8_t, 16> id);
  // True when all eight bits of the id are set. A filter without blocks
  // (only a decoded side-car can have none) knows nothing and answers true.
  bool may_contain(std::span<const uint8_t, 16> id) const;

  const std::vector<Block>& blocks() const { return blocks_; }
  uint64_t key_count() const { return key_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }

  // The side-car body: header, blocks, XXH3-64 trailer.
  std::string encode() const;
  // Refuses any violation with StorageError::Corrupted at `path`.
  static StorageResult<BloomFilter> decode(const std::string& path, std::span<const uint8_t> bytes);
  static StorageResult<BloomFilter> decode(const std::string& path, std::string_view bytes);

 private:
  BloomFilter(std::vector<Block> blocks, uint64_t key_count, uint8_t bits_per_key)
      : blocks_(std::move(blocks)), key_count_(key_count), bits_per_key_(bits_per_key) {}

  std::vector<Block> blocks_;
  uint64_t key_count_ = 0;
  uint8_t bits_per_key_ = kBitsPerKey;
};

// A side-car ready to upload: its descriptor (path relative to the
// namespace), its object path and its body.
struct BloomSidecar {
  BloomDescriptor descriptor;
  ObjectPath object_path;
  Bytes body;
};

// The side-car "{file id}-{kind word}-{scope}.bloom" at level 0 of a sorted
// file, or nothing when the writer handed over no filter.
StorageResult<std::optional<BloomSidecar>> bloom_sidecar(const NamespaceStore& ns, const NodeId& file_id,
                                                         std::string_view kind_word, std::string_view scope,
                                                         const std::optional<BloomFilter>& filter);

// Where an id lands: the block index and the bit number (0..31) set in each
// of the block's eight words.
struct BloomProbe {
  uint64_t block;
  std::array<uint8_t, 8> bits;
};
BloomProbe bloom_probe(std::span<const uint8_t, 16> id, uint64_t block_count);

}  // namespace zorbel
