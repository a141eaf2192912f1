// A set of 64-bit words in one flat array (open addressing), for keys that
// pack into a word: eight bytes a place, no per-key allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"

namespace zorbel::batch {

class WordSet {
 public:
  // Adds `word`; whether it was not there before.
  bool insert(uint64_t word) {
    if (word == kFree) return !std::exchange(holds_free_, true);
    if ((size_ + 1) * 4 > places_.size() * 3) grow();
    for (std::size_t at = place_of(word);; at = (at + 1) & mask_) {
      if (places_[at] == kFree) {
        places_[at] = word;
        ++size_;
        return true;
      }
      if (places_[at] == word) return false;
    }
  }
  // Starts loading the place `word` is looked up at, for a lookup soon.
  void prefetch(uint64_t word) const {
    if (!places_.empty()) __builtin_prefetch(&places_[place_of(word)]);
  }
  std::size_t size() const { return size_ + (holds_free_ ? 1 : 0); }

  // Calls fn(word) for every word held, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (holds_free_) fn(kFree);
    for (uint64_t word : places_) {
      if (word != kFree) fn(word);
    }
  }

 private:
  // The word marking a free place; held apart when it is added.
  static constexpr uint64_t kFree = UINT64_MAX;
  std::size_t place_of(uint64_t word) const { return static_cast<std::size_t>(mix64(word)) & mask_; }
  void grow();

  std::vector<uint64_t> places_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  bool holds_free_ = false;
};

}  // namespace zorbel::batch
