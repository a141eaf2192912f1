// KeyFilter: which keys a memtable may hold, answered without walking its
// tree.
//
// A split-block Bloom filter over 64-bit key hashes: each hash sets one bit
// in each of the eight words of one 64-byte block. The filter grows in
// layers, each twice the capacity of the one before, so that it never has
// to be rebuilt from the keys; a hash is looked for in every layer. It only
// ever answers "maybe" for a key added to it (keys are never taken out: a
// key removed from the memtable may still answer "maybe").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mem_key.h"

namespace zorbel {

class KeyFilter {
 public:
  // The hash the filter works on.
  static uint64_t hash(const MemKey& key);

  void add(uint64_t hash);
  // False only when `hash` was never added.
  bool may_contain(uint64_t hash) const;

  size_t count() const { return count_; }
  // Bytes of filter held.
  size_t bytes() const;

  // Keys the first layer takes; each later one takes twice the one before.
  static constexpr size_t kFirstCapacity = size_t{1} << 16;

 private:
  struct Block {
    uint64_t words[8];
  };
  struct Layer {
    std::vector<Block> blocks;
    size_t capacity = 0;
    size_t count = 0;
  };
  static size_t block_of(const Layer& layer, uint64_t hash);
  static uint64_t bit_in(size_t word, uint64_t hash);

  std::vector<Layer> layers_;
  size_t count_ = 0;
};

}  // namespace zorbel
