// The native module _lib: the classes Client and QueryResult and the version.
#include <atomic>

#include "core/free_memory.h"
#include "core/version.h"
#include "python/bridge.h"
#include "python/client.h"
#include "python/failure.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "python/query_result.h"

namespace zorbel::py {
namespace {

constexpr const char kModuleDoc[] =
    "Native extension of zorbel: every public name of the engine is surfaced here.\n"
    "The wrapper at `python/zorbel/__init__.py` re-exports them as `zorbel.<name>`.";

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    kModuleDoc,
    0,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set by the first initialisation; the module holds process-wide engine
// state through its classes and is built once per process.
std::atomic<bool> g_initialised{false};

// Sets module.name = value (stealing `value`) and appends name to __all__.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef v = PyRef::steal(value);
  if (!v) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, v.get()) == 0;
}

// At exit, before the interpreter finalizes, no awaitable query's thread
// may be left delivering its result: the interpreter would end that thread
// where it next takes the interpreter lock, halfway through its work.
PyObject* close_bridge(PyObject*, PyObject*) {
  without_gil([] { bridge_close(); });
  Py_RETURN_NONE;
}

PyMethodDef kCloseBridgeDef = {"_zorbel_close_bridge", entry<close_bridge>, METH_NOARGS, nullptr};

bool close_bridge_at_exit() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&kCloseBridgeDef, nullptr));
  if (!hook) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

PyObject* init_module() {
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "zorbel._lib may only be initialized once per interpreter process");
    return nullptr;
  }
  configure_allocator();
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  if (!add_public(module.get(), "Client", make_client_type())) return nullptr;
  if (!add_public(module.get(), "QueryResult", make_query_result_type())) return nullptr;
  if (!add_public(module.get(), "__version__", PyUnicode_FromString(kVersion))) return nullptr;
  if (!close_bridge_at_exit()) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace zorbel::py

PyMODINIT_FUNC PyInit__lib() { return zorbel::py::entry<zorbel::py::init_module>(); }
