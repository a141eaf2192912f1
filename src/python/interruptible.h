// Engine work that Ctrl-C can stop.
//
// Python takes a signal in its C handler, which only notes it; the handler
// written in Python runs later, on the main thread, when that thread runs
// Python code again. A call on the main thread that waits for the engine
// would therefore see Ctrl-C only once the work has ended. While such work
// runs, SIGINT first sets the work's stop flag and then goes on to Python's
// own handler; once the work has stopped, the call lets Python run the
// handler, whose KeyboardInterrupt is what the call raises.
//
// This is done only where Python itself would raise KeyboardInterrupt for
// SIGINT: on the main thread, with the default handler installed. A handler
// of the program's own runs after the work, as it always did.
#pragma once

#include <atomic>
#include <functional>

#include "python/py_ref.h"

namespace zorbel::py {

// Runs `work` without the interpreter lock; the caller holds it. `work` is
// given the flag that Ctrl-C sets, or nothing where Ctrl-C does not stop
// it. Returns true when Ctrl-C did not stop the work; otherwise the work has
// ended and KeyboardInterrupt is set (the caller discards what `work`
// produced and returns nullptr). `work` must not throw nor touch Python
// objects, and should end soon after the flag is set.
bool run_interruptibly(const std::function<void(const std::atomic<bool>* stop)>& work);

}  // namespace zorbel::py
