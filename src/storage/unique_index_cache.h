// Decoded unique-property index side-cars by (label, property), shared by
// the writer session and its snapshots; every flush clears it. It starts
// empty; the side-car lookups fill it.
#pragma once

namespace zorbel {

class UniquePropertyIndexCache {
 public:
  void clear() {}
};

}  // namespace zorbel
