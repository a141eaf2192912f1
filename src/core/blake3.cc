/*
 * Computes BLAKE3 hashes over input fed in pieces of any size. Bytes gather in 64-byte blocks,
 * blocks are chained into 1024-byte chunks, and closed chunks are merged pairwise into a binary
 * tree whose pending left subtrees wait on a stack. The newest block and chunk stay open until
 * more input comes, because the last ones need flags of their own. Finalizing works on copies, so
 * the hasher can take more input afterwards.
 */
#include "core/blake3.h"

#include <algorithm>
#include <cstring>

namespace zorbel {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kMsgPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                     1, 11, 12, 5,  9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// Separate bits, since one compression can carry several: a lone chunk of at most 64 bytes is
// start, end and root at once.
enum : uint32_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
};

// `n` must be 1 to 31; at 0 the left shift would be by the full width, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::array<uint32_t, 16>& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Four calls mix the columns of the 4x4 state, then four mix its diagonals. Each message word is
// used once per round.
inline void round_fn(std::array<uint32_t, 16>& s, const std::array<uint32_t, 16>& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& block_words, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                cv[4],  cv[5],  cv[6],  cv[7],
                                kIv[0], kIv[1], kIv[2], kIv[3],
                                static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                                block_len, flags};
  std::array<uint32_t, 16> m = block_words;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // The message is reordered only between rounds; after the seventh there is none left to use
    // it.
    if (r == 6) break;
    std::array<uint32_t, 16> permuted;
    for (size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    m = permuted;
  }
  for (size_t i = 0; i < 8; ++i) {
    // This must precede the next line, which overwrites s[i + 8]. The first eight words become the
    // chaining value; the other eight serve only root output.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

std::array<uint32_t, 16> words_from_block(const uint8_t* block) {
  std::array<uint32_t, 16> w;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    // Assembles little-endian words byte by byte, so the hash does not depend on the host's byte
    // order or on alignment.
    w[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  return w;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& s) {
  std::array<uint32_t, 8> out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

// The inputs of the last compression of a node, kept so that the root node
// can produce any amount of output.
struct Output {
  std::array<uint32_t, 8> input_cv;
  std::array<uint32_t, 16> block_words;
  // The chunk's index for a chunk, zero for a parent. Root output replaces it with its own block
  // count.
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> chaining_value() const {
    return first8(compress(input_cv, block_words, counter, block_len, flags));
  }

  // Each compression yields 64 bytes and only the counter changes between them, so a shorter
  // output is a prefix of a longer one. A 32-byte hash takes one compression.
  void root_bytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      auto words = compress(input_cv, block_words, block_counter, block_len, flags | kRoot);
      for (size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) {
          out[pos++] = static_cast<uint8_t>(words[i] >> (8 * b));
        }
      }
      ++block_counter;
    }
  }
};

// The order of the children matters: the left one fills the first half of the block, and swapping
// them changes the hash.
Output parent_output(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  Output o;
  o.input_cv = kIv;
  std::copy(left.begin(), left.end(), o.block_words.begin());
  std::copy(right.begin(), right.end(), o.block_words.begin() + 8);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = kParent;
  return o;
}

}  // namespace

Blake3Hasher::Blake3Hasher() { chunk_.cv = kIv; }

// `total_chunks` counts the chunk being pushed and must not be zero, or the loop would not end. At
// 4 (binary 100) the stack holds the pair 0-1 and chunk 2: the new value joins chunk 2, then the
// pair, leaving one entry.
void Blake3Hasher::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: each trailing zero bit of the chunk count
  // closes one pair.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.len() == kChunkLen) {
      // A full chunk is only closed once more input arrives: the last chunk
      // must stay open for the root flag.
      Output o{chunk_.cv, words_from_block(chunk_.block.data()), chunk_.chunk_counter,
               chunk_.block_len, kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(o.chaining_value(), total);
      ChunkState next;
      next.cv = kIv;
      next.chunk_counter = total;
      chunk_ = next;
    }
    // Stops at the chunk boundary, so the outer loop can close the chunk before taking the rest.
    size_t want = std::min(kChunkLen - chunk_.len(), input.size());
    while (want > 0) {
      // A full block is likewise compressed only when more bytes follow, as the chunk's last block
      // needs kChunkEnd.
      if (chunk_.block_len == kBlockLen) {
        uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
        chunk_.cv = first8(compress(chunk_.cv, words_from_block(chunk_.block.data()),
                                    chunk_.chunk_counter, kBlockLen, flags));
        ++chunk_.blocks_compressed;
        // Compression reads all 64 bytes, so a short final block must be followed by zeros, not by
        // remains of the previous block.
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      size_t take = std::min(kBlockLen - chunk_.block_len, want);
      std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
      chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
      input = input.subspan(take);
      want -= take;
    }
  }
}

void Blake3Hasher::finalize(std::span<uint8_t> out) const {
  Output o{chunk_.cv, words_from_block(chunk_.block.data()), chunk_.chunk_counter,
           chunk_.block_len, kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
  // Folds from the top of the stack, the most recent subtree, down to the oldest, each as a left
  // child. For 3000 bytes the stack holds the pair 0-1, which becomes the left sibling of the open
  // third chunk. With an empty stack the open chunk itself is the root.
  for (size_t i = cv_stack_len_; i > 0; --i) {
    o = parent_output(cv_stack_[i - 1], o.chaining_value());
  }
  o.root_bytes(out);
}

std::array<uint8_t, kBlake3OutLen> Blake3Hasher::finalize() const {
  std::array<uint8_t, kBlake3OutLen> out;
  finalize(std::span<uint8_t>(out));
  return out;
}

std::array<uint8_t, kBlake3OutLen> blake3_hash(std::span<const uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::array<uint8_t, kBlake3OutLen> blake3_hash(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

}  // namespace zorbel
