/*
 * Asks process_env() for the switch on each call, keeping no copy here.
 */
#include "storage/adjacency.h"

#include "storage/settings.h"

namespace zorbel {

bool adjacency_enabled() { return switch_is_on(process_env()("ZORBEL_ADJACENCY")); }

}  // namespace zorbel
