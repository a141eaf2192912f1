/*
 * Returns the version string compiled into the library itself.
 */
#include "core/version.h"

namespace zorbel {
const char* engine_version() { return kVersion; }
}  // namespace zorbel
