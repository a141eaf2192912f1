/*
 * Builds, queries and serialises a split-block bloom filter, and packs it as an uploadable
 * side-car. Insert and lookup share bloom_probe, which sends an id to one block and one bit in
 * each of its eight words, so they agree as long as the block count is unchanged. encode writes
 * header, blocks and a hash trailer at fixed places; decode checks them before it builds a filter.
 * bloom_sidecar encodes a filter and fills its descriptor from the resulting bytes.
 */
#include "storage/sst/bloom.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/xxh3.h"
#include "storage/sst/flushed_names.h"
#include "storage/sst/le.h"

namespace zorbel {

namespace {
constexpr char kMagic[8] = {'Q', 'V', 'B', 'L', 'O', 'O', 'M', '\0'};
constexpr uint8_t kFormatMajor = 1;
// Header layout, by offset: magic 0, version 8, bits per key 12, zeros 13 to 15, block count 16,
// key count 20. encode, decode and bloom_sidecar all rely on these places.
constexpr size_t kHeaderLen = 28;
constexpr size_t kBlockBytes = 32;
// decode copies the stored words straight over the blocks, which needs them free of padding.
static_assert(sizeof(BloomFilter::Block) == kBlockBytes);

// The salts of the split-block bloom filter, in their published order.
constexpr std::array<uint32_t, 8> kSalt = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                           0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

// Without the cap, a huge key count could wrap to a small product and give a far too small filter.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}
}  // namespace

BloomProbe bloom_probe(std::span<const uint8_t, 16> id, uint64_t block_count) {
  const uint64_t h = xxh3_64(id.data(), id.size());
  BloomProbe p;
  // Scales the hash's upper 32 bits to 0..block_count-1 without a division: an upper half of
  // 0x80000000 with 10 blocks gives block 5. The 128-bit product cannot overflow.
  p.block = static_cast<uint64_t>((static_cast<unsigned __int128>(h >> 32) * block_count) >> 32);
  const uint32_t k = static_cast<uint32_t>(h);
  // The product wraps at 32 bits and its top five bits are the bit number, 0 to 31. It uses the
  // lower half of the hash, the half that did not choose the block.
  for (size_t i = 0; i < 8; ++i) p.bits[i] = static_cast<uint8_t>((k * kSalt[i]) >> 27);
  return p;
}

BloomFilter::BloomFilter(uint64_t expected_keys, uint8_t bits_per_key) : bits_per_key_(bits_per_key) {
  uint64_t bits = saturating_mul(std::max<uint64_t>(expected_keys, 1), bits_per_key);
  bits = std::max<uint64_t>(bits, 256);
  // Rounds up without adding 255 first, which would wrap for a saturated `bits`. 100 keys at 10
  // bits are 1000 bits, so 4 blocks.
  const uint64_t n = bits / 256 + (bits % 256 != 0 ? 1 : 0);
  blocks_.assign(n, Block{});
}

void BloomFilter::insert(std::span<const uint8_t, 16> id) {
  if (!blocks_.empty()) {
    const BloomProbe p = bloom_probe(id, blocks_.size());
    Block& b = blocks_[p.block];
    for (size_t i = 0; i < 8; ++i) b[i] |= uint32_t{1} << p.bits[i];
  }
  // Counts calls, not distinct ids: inserting an id twice adds two. It stops at the maximum
  // instead of wrapping to 0.
  if (key_count_ != std::numeric_limits<uint64_t>::max()) ++key_count_;
}

bool BloomFilter::may_contain(std::span<const uint8_t, 16> id) const {
  if (blocks_.empty()) return true;
  const BloomProbe p = bloom_probe(id, blocks_.size());
  const Block& b = blocks_[p.block];
  for (size_t i = 0; i < 8; ++i) {
    // One clear bit proves the id was never inserted, since insert only sets bits.
    if ((b[i] & (uint32_t{1} << p.bits[i])) == 0) return false;
  }
  return true;
}

std::string BloomFilter::encode() const {
  std::string out;
  out.reserve(kOverheadBytes + kBlockBytes * blocks_.size());
  out.append(kMagic, 8);
  sst::append_u32(out, kFormatMajor);
  out.push_back(static_cast<char>(bits_per_key_));
  out.push_back('\0');
  sst::append_u16(out, 0);
  sst::append_u32(out, static_cast<uint32_t>(blocks_.size()));
  sst::append_u64(out, key_count_);
  for (const Block& b : blocks_) {
    for (uint32_t w : b) sst::append_u32(out, w);
  }
  // The hash covers everything before the trailer, so it must be the last thing appended.
  sst::append_u64(out, xxh3_64(out));
  return out;
}

StorageResult<BloomFilter> BloomFilter::decode(const std::string& path, std::string_view bytes) {
  return decode(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

StorageResult<BloomFilter> BloomFilter::decode(const std::string& path, std::span<const uint8_t> bytes) {
  const size_t s = bytes.size();
  auto corrupted = [&](std::string detail) { return Err(StorageError::corrupted(path, std::move(detail))); };
  // This check comes first because the fixed-offset reads below need a full header and trailer.
  if (s < kOverheadBytes) return corrupted("bloom body too small (" + std::to_string(s) + " bytes)");
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, 8) != 0) return corrupted("bloom magic mismatch");
  if (p[8] != kFormatMajor) return corrupted("unsupported bloom format_major=" + std::to_string(p[8]));
  const uint64_t block_count = sst::load_u32(p + 16);
  // Cannot overflow, as the count is a 32-bit value; 4 blocks make 164 bytes. Matching it to the
  // real size before the vector is allocated keeps a damaged count from asking for a huge one.
  const uint64_t expected = kOverheadBytes + kBlockBytes * block_count;
  if (s != expected) {
    return corrupted("bloom size mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(s));
  }
  if (xxh3_64(p, s - 8) != sst::load_u64(p + s - 8)) return corrupted("bloom trailer xxhash mismatch");
  std::vector<Block> blocks(block_count);
  const uint8_t* q = p + kHeaderLen;
  if constexpr (std::endian::native == std::endian::little) {
    // The words are stored little-endian, as this host holds them.
    if (block_count > 0) std::memcpy(blocks.data(), q, kBlockBytes * block_count);
  } else {
    for (Block& b : blocks) {
      for (uint32_t& w : b) {
        w = sst::load_u32(q);
        q += 4;
      }
    }
  }
  return BloomFilter(std::move(blocks), sst::load_u64(p + 20), p[12]);
}

StorageResult<std::optional<BloomSidecar>> bloom_sidecar(const NamespaceStore& ns, const NodeId& file_id,
                                                         std::string_view kind_word, std::string_view scope,
                                                         const std::optional<BloomFilter>& filter) {
  // No filter is a success with an empty optional, not an error.
  if (!filter) return std::optional<BloomSidecar>();
  const std::string name = bloom_object_name(file_id.to_string(), kind_word, scope);
  std::string body = filter->encode();

  // The descriptor is read back from the encoded header, as a reader sees it.
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint64_t block_count = sst::load_u32(p + 16);
  const uint64_t expected = BloomFilter::kOverheadBytes + kBlockBytes * block_count;
  if (std::memcmp(p, kMagic, 8) != 0 || p[8] != kFormatMajor) {
    return Err(StorageError::invariant("bloom magic mismatch"));
  }
  // The header holds the block count in 32 bits; a larger one would be cut there and show up as a
  // size mismatch here.
  if (body.size() != expected) {
    return Err(StorageError::invariant("bloom size mismatch: header says " + std::to_string(expected) +
                                       " bytes, got " + std::to_string(body.size())));
  }
  // The descriptor stores the size in 32 bits.
  if (body.size() > UINT32_MAX) {
    return Err(StorageError::invariant("bloom side-car of " + std::to_string(body.size()) + " bytes exceeds u32"));
  }
  BloomSidecar out;
  out.descriptor.path = sst_descriptor_path(kFlushLevel, name);
  out.descriptor.size_bytes = static_cast<uint32_t>(body.size());
  out.descriptor.key_count = sst::load_u64(p + 20);
  out.descriptor.bits_per_key = p[12];
  out.descriptor.block_count = static_cast<uint32_t>(block_count);
  out.descriptor.xxhash3_64 = sst::load_u64(p + body.size() - 8);
  out.object_path = sst_object_path(ns, kFlushLevel, name);
  // The move comes last: `p` points into `body`, and the fields above read both.
  out.body = Bytes(std::move(body));
  return std::optional<BloomSidecar>(std::move(out));
}

}  // namespace zorbel
