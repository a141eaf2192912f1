/*
 * Hashes memtable keys and records the hashes in a layered Bloom filter. Adding and looking up
 * derive the block from a hash's high half and the bits from its low half through the same two
 * helpers; if they differed, an added key could be missed.
 */
#include "storage/memtable/key_filter.h"

#include <cstring>

#include "core/xxh3.h"

namespace zorbel {
namespace {

// Keys per 64-byte block: 16 bits a key, which with eight bits set per key
// answers "maybe" for about one absent key in a thousand.
constexpr size_t kKeysPerBlock = 32;

// Odd multipliers that spread the low half of a hash over each word's bits.
constexpr uint32_t kSalt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                               0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

uint64_t id_word(const NodeId& id, size_t at) {
  uint64_t v;
  std::memcpy(&v, id.bytes().data() + at, sizeof v);
  return v;
}

}  // namespace

uint64_t KeyFilter::hash(const MemKey& key) {
  uint64_t h = xxh3_64(key.name().view()) + static_cast<uint64_t>(key.kind());
  if (key.is_node()) {
    const NodeId& id = key.as_node().id;
    h = mix64(h ^ id_word(id, 0));
    return mix64(h ^ id_word(id, 8));
  }
  const EdgeKey& edge = key.as_edge();
  // Each id half is mixed in turn, so the order counts: an edge and its reverse get different
  // hashes in general.
  h = mix64(h ^ id_word(edge.src, 0));
  h = mix64(h ^ id_word(edge.src, 8));
  h = mix64(h ^ id_word(edge.dst, 0));
  return mix64(h ^ id_word(edge.dst, 8));
}

size_t KeyFilter::block_of(const Layer& layer, uint64_t hash) {
  // Scales the high half to a block index without a division: with the first layer's 2048 blocks,
  // 0x80000000 gives block 1024.
  return static_cast<size_t>(((hash >> 32) * layer.blocks.size()) >> 32);
}

uint64_t KeyFilter::bit_in(size_t word, uint64_t hash) {
  // The product wraps at 32 bits, and its top six bits pick a bit from 0 to 63.
  return uint64_t{1} << ((static_cast<uint32_t>(hash) * kSalt[word]) >> 26);
}

void KeyFilter::add(uint64_t hash) {
  // A full layer is never resized, as that would move its hashes to other blocks; after 65536
  // additions a layer for 131072 follows. Adding a hash twice counts twice.
  if (layers_.empty() || layers_.back().count >= layers_.back().capacity) {
    Layer layer;
    layer.capacity = layers_.empty() ? kFirstCapacity : 2 * layers_.back().capacity;
    layer.blocks.assign(layer.capacity / kKeysPerBlock, Block{});
    layers_.push_back(std::move(layer));
  }
  Layer& layer = layers_.back();
  Block& block = layer.blocks[block_of(layer, hash)];
  for (size_t w = 0; w < 8; ++w) block.words[w] |= bit_in(w, hash);
  ++layer.count;
  ++count_;
}

bool KeyFilter::may_contain(uint64_t hash) const {
  for (const Layer& layer : layers_) {
    const Block& block = layer.blocks[block_of(layer, hash)];
    bool all = true;
    for (size_t w = 0; w < 8 && all; ++w) all = (block.words[w] & bit_in(w, hash)) != 0;
    if (all) return true;
  }
  return false;
}

size_t KeyFilter::bytes() const {
  size_t n = 0;
  for (const Layer& layer : layers_) n += layer.blocks.size() * sizeof(Block);
  return n;
}

}  // namespace zorbel
