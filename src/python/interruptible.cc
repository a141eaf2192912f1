#include "python/interruptible.h"

#include <signal.h>

#include "python/gil.h"

namespace zorbel::py {
namespace {

// What SIGINT reaches while the main thread's work runs. A signal handler
// can reach nothing else, so these are process-wide and live as long as the
// process: a handler still running on another thread when a call ends
// finds them there. Only the main thread sets them, inside a call.
std::atomic<bool> g_sigint_stop{false};
std::atomic<void (*)(int)> g_next_handler{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<void (*)(int)>::is_always_lock_free);

extern "C" void stop_then_pass_on(int signal_number) {
  g_sigint_stop.store(true, std::memory_order_release);
  if (void (*next)(int) = g_next_handler.load(std::memory_order_acquire)) next(signal_number);
}

// The names looked up below, interned once and kept for the life of the
// process; nothing when they cannot be made.
struct Names {
  PyObject* threading;
  PyObject* main_thread;
  PyObject* ident;
  // "_signal": the signal module's own functions, without the wrappers in
  // Python that turn handlers into enum members at a cost above this whole
  // check's.
  PyObject* signal;
  PyObject* getsignal;
  PyObject* default_int_handler;
};

const Names* names() {
  static const Names* made = [] {
    const Names n{PyUnicode_InternFromString("threading"), PyUnicode_InternFromString("main_thread"),
                  PyUnicode_InternFromString("ident"),     PyUnicode_InternFromString("_signal"),
                  PyUnicode_InternFromString("getsignal"), PyUnicode_InternFromString("default_int_handler")};
    if (n.threading && n.main_thread && n.ident && n.signal && n.getsignal && n.default_int_handler) {
      return new Names(n);
    }
    PyErr_Clear();
    return static_cast<Names*>(nullptr);
  }();
  return made;
}

// The module, looked up among the imported ones first: it nearly always is,
// and the import machinery costs more than this whole check.
PyRef module_named(PyObject* name) {
  PyRef m = PyRef::steal(PyImport_GetModule(name));
  if (!m && PyErr_Occurred() == nullptr) m = PyRef::steal(PyImport_Import(name));
  return m;
}

// Whether Python would raise KeyboardInterrupt on this thread for SIGINT:
// it is the main thread and the default handler is installed. Anything
// unknown counts as no.
bool sigint_raises_here() {
  const Names* n = names();
  if (n == nullptr) return false;
  PyRef threading = module_named(n->threading);
  PyRef main = threading ? PyRef::steal(PyObject_CallMethodNoArgs(threading.get(), n->main_thread)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttr(main.get(), n->ident)) : PyRef();
  const bool on_main = ident && PyLong_AsUnsignedLong(ident.get()) == PyThread_get_thread_ident();
  if (!on_main) {
    PyErr_Clear();
    return false;
  }
  PyRef signal = module_named(n->signal);
  PyRef sigint = PyRef::steal(PyLong_FromLong(SIGINT));
  PyRef handler =
      signal && sigint ? PyRef::steal(PyObject_CallMethodOneArg(signal.get(), n->getsignal, sigint.get())) : PyRef();
  PyRef default_handler = signal ? PyRef::steal(PyObject_GetAttr(signal.get(), n->default_int_handler)) : PyRef();
  if (!handler || !default_handler) {
    PyErr_Clear();
    return false;
  }
  return handler.get() == default_handler.get();
}

// For the life of the object SIGINT sets g_sigint_stop, where it would
// raise KeyboardInterrupt; once the object is gone it is handled as before.
class StopOnSigint {
 public:
  StopOnSigint() {
    if (!sigint_raises_here()) return;
    if (sigaction(SIGINT, nullptr, &previous_) != 0) return;
    // Python's handler is a plain function; anything else is left alone.
    if ((previous_.sa_flags & SA_SIGINFO) != 0 || previous_.sa_handler == SIG_DFL ||
        previous_.sa_handler == SIG_IGN || previous_.sa_handler == stop_then_pass_on) {
      return;
    }
    g_sigint_stop.store(false, std::memory_order_release);
    g_next_handler.store(previous_.sa_handler, std::memory_order_release);
    struct sigaction chained = previous_;
    chained.sa_handler = stop_then_pass_on;
    installed_ = sigaction(SIGINT, &chained, nullptr) == 0;
  }
  ~StopOnSigint() {
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  StopOnSigint(const StopOnSigint&) = delete;
  StopOnSigint& operator=(const StopOnSigint&) = delete;

  // The flag that SIGINT sets, or nothing when it sets none.
  const std::atomic<bool>* stop() const { return installed_ ? &g_sigint_stop : nullptr; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

bool run_interruptibly(const std::function<void(const std::atomic<bool>* stop)>& work) {
  // Ctrl-C may have come while the caller was still taking its arguments
  // (a long parameter list), before the stop flag was there to see it:
  // Python's handler has it noted, and the work does not start.
  if (PyErr_CheckSignals() != 0) return false;
  bool stopped = false;
  {
    StopOnSigint sigint;
    const std::atomic<bool>* stop = sigint.stop();
    without_gil([&] { work(stop); });
    stopped = stop != nullptr && stop->load(std::memory_order_acquire);
  }
  if (!stopped) return true;
  // Python's handler has noted the signal: running it raises
  // KeyboardInterrupt.
  if (PyErr_CheckSignals() != 0) return false;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return false;
}

}  // namespace zorbel::py
