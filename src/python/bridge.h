// The awaitable bridge: one process-wide set of worker threads, separate
// from every Client, on which awaitable queries run without the interpreter
// lock.
#pragma once

#include <functional>

namespace zorbel::py {

// Queues `job` on the bridge's threads (started on first use, never
// stopped). `job` must not throw.
void bridge_submit(std::function<void()> job);

}  // namespace zorbel::py
