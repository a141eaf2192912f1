/*
 * Grows the word set's flat table, doubling it from 64 places so the mask works, and rehashes
 * every held word.
 */
#include "query/exec/batch/word_set.h"

#include <algorithm>

namespace zorbel::batch {

// After the swap `places` holds the old table. Doubling from 64 keeps the length a power of two,
// which `mask_` needs.
void WordSet::grow() {
  std::vector<uint64_t> places(std::max<std::size_t>(64, places_.size() * 2), kFree);
  places.swap(places_);
  mask_ = places_.size() - 1;
  for (uint64_t word : places) {
    if (word == kFree) continue;
    std::size_t at = place_of(word);
    while (places_[at] != kFree) at = (at + 1) & mask_;
    places_[at] = word;
  }
}

}  // namespace zorbel::batch
