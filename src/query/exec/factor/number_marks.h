// Sets of node numbers as bits, and the marks of a partner list that stays
// the same while inner levels bind many candidates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbel::walker::multiway_detail {

// A set of node numbers as bits.
class Bits {
 public:
  void reserve(std::size_t numbers) {
    if (words_.size() * 64 < numbers) words_.resize((numbers + 63) / 64, 0);
  }
  void set(uint32_t n) {
    const std::size_t w = n >> 6;
    if (w >= words_.size()) words_.resize(std::max(w + 1, words_.size() * 2), 0);
    words_[w] |= uint64_t{1} << (n & 63);
  }
  // Clears the word of `n` (and so its neighbours' bits).
  void clear_word(uint32_t n) {
    const std::size_t w = n >> 6;
    if (w < words_.size()) words_[w] = 0;
  }
  bool test(uint32_t n) const {
    const std::size_t w = n >> 6;
    return w < words_.size() && ((words_[w] >> (n & 63)) & 1) != 0;
  }
  bool empty() const { return words_.empty(); }

 private:
  std::vector<uint64_t> words_;
};

// The nodes of one partner list marked by number, for a list that stays the
// same while inner levels bind many candidates: a candidate is then sought
// in the list by one look instead of a search.
struct Marks {
  Bits bits;
  // The numbers marked, to clear them by.
  std::vector<uint32_t> marked;
  // The binding of the partner variable whose list is marked (0: none).
  uint64_t binding = 0;

  void mark(std::span<const uint32_t> numbers, std::size_t size) {
    for (uint32_t n : marked) bits.clear_word(n);
    bits.reserve(size);
    marked.assign(numbers.begin(), numbers.end());
    for (uint32_t n : numbers) bits.set(n);
  }
};

}  // namespace zorbel::walker::multiway_detail
