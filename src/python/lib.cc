// The native module _lib.
#include <nanobind/nanobind.h>

#include "core/version.h"

namespace nb = nanobind;

NB_MODULE(_lib, m) {
  m.attr("__version__") = zorbel::kVersion;
}
