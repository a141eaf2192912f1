// BLAKE3 hashing (unkeyed mode) with extendable output.
//
// Blake3Hasher accepts input in any number of pieces; finalize() may be asked
// for any number of output bytes (32 is the standard digest). blake3_hash is
// the one-shot 32-byte digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorbel {

inline constexpr size_t kBlake3OutLen = 32;

class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const uint8_t> input);
  void update(std::string_view input);

  // Writes out.size() bytes of output. The hasher is not changed, so more
  // input may follow and finalize may be called again.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kBlake3OutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t len() const { return 64 * size_t{blocks_compressed} + block_len; }
  };

  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  // One chaining value per level of the tree; 54 levels cover 2^64 bytes.
  std::array<std::array<uint32_t, 8>, 54> cv_stack_{};
  uint8_t cv_stack_len_ = 0;
};

std::array<uint8_t, kBlake3OutLen> blake3_hash(std::span<const uint8_t> input);
std::array<uint8_t, kBlake3OutLen> blake3_hash(std::string_view input);

}  // namespace zorbel
