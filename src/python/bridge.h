// The awaitable bridge: one process-wide set of worker threads, separate
// from every Client, on which awaitable queries run without the interpreter
// lock.
#pragma once

#include <functional>

namespace zorbel::py {

// Queues `job` on the bridge's threads (started on first use, never
// stopped). `job` must not throw.
void bridge_submit(std::function<void()> job);

// A job's work with Python objects (delivering its result) goes between
// these two calls. bridge_enter_python() is false once the bridge is
// closed: the interpreter is exiting and the job must not touch Python.
bool bridge_enter_python();
void bridge_leave_python();

// Closes the bridge to work with Python objects and waits until no job is
// doing any. Called without the interpreter lock when the interpreter
// begins to exit: a thread that took the lock after that point would be
// ended by the interpreter halfway through its work.
void bridge_close();

}  // namespace zorbel::py
