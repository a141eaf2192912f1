// Queries from Python: cypher, acypher and scan_label_arrow.
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "core/free_memory.h"
#include "python/args.h"
#include "python/arrow_export.h"
#include "python/borrow.h"
#include "python/bridge.h"
#include "python/client_object.h"
#include "python/failure.h"
#include "python/gil.h"
#include "python/interruptible.h"
#include "python/query_result.h"
#include "python/to_runtime.h"

namespace zorbel::py {
namespace {

// A query's outcome as it leaves the engine: the result or how it failed.
struct Outcome {
  std::optional<QueryOutput> output;
  QueryFailure failure;
  bool out_of_memory = false;
  // The query took much fresh memory (FreshPages::large).
  bool large = false;
};

// Catches here rather than relying on the entry wrapper: an awaited query runs
// on a bridge thread, where an exception must become the future's failure.
Outcome run_query(QueryRunner& runner, const std::string& query, const Params& params,
                  const std::atomic<bool>* cancelled) {
  Outcome outcome;
  const FreshPages pages;
  try {
    Result<QueryOutput, QueryFailure> r = runner.run(query, params, cancelled);
    if (r.ok()) {
      outcome.output = std::move(r).value();
    } else {
      outcome.failure = std::move(r).error();
    }
  } catch (const std::bad_alloc&) {
    outcome.out_of_memory = true;
  } catch (const std::exception& e) {
    outcome.failure = QueryFailure{QueryFailure::Kind::Runtime, std::string("zorbel internal error: ") + e.what()};
  } catch (...) {
    outcome.failure = QueryFailure{QueryFailure::Kind::Runtime, "zorbel internal error: unknown exception"};
  }
  outcome.large = pages.large();
  return outcome;
}

PyObject* failure_class(const QueryFailure& f) {
  return f.kind == QueryFailure::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError;
}

// Raises the outcome's failure; nullptr.
PyObject* raise_outcome(const Outcome& o) {
  if (o.out_of_memory) return PyErr_NoMemory();
  PyRef msg = PyRef::steal(
      PyUnicode_DecodeUTF8(o.failure.message.data(), static_cast<Py_ssize_t>(o.failure.message.size()), "replace"));
  if (!msg) return nullptr;
  PyErr_SetObject(failure_class(o.failure), msg.get());
  return nullptr;
}

// The bound and converted arguments of cypher and acypher.
struct QueryArgs {
  std::string query;
  Params params;
};

std::optional<QueryArgs> bind_query_args(const char* call, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr const char* kNames[] = {"query", "params"};
  PyObject* a[2];
  if (!bind_fastcall({call, kNames, 1}, args, nargs, kwnames, a)) return std::nullopt;
  auto query = extract_text(a[0], "query");
  if (!query) return std::nullopt;
  QueryArgs out{std::move(*query), {}};
  if (a[1] != nullptr && a[1] != Py_None) {
    if (!check_dict_arg(a[1], "params")) return std::nullopt;
    auto params = py_dict_to_params(a[1]);
    if (!params) return std::nullopt;
    out.params = std::move(*params);
  }
  return out;
}

// ---- The awaitable query ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

constexpr const char kCancelCapsule[] = "zorbel.cancel_flag";

void release_cancel_capsule(PyObject* capsule) {
  delete static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// The future's done callback: a cancelled future stops the query.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  if (flag == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes == 1) (*flag)->store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef kDoneDef = {"_zorbel_query_done", entry<on_future_done>, METH_O, nullptr};

// The completion step, on the loop's thread: (future, failed, value).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completion takes three arguments");
    return nullptr;
  }
  PyObject* future = args[0];
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done == 1) Py_RETURN_NONE;  // cancelled meanwhile
  const char* method = PyObject_IsTrue(args[1]) == 1 ? "set_exception" : "set_result";
  PyRef r = PyRef::steal(PyObject_CallMethod(future, method, "O", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kCompleteDef = {"_zorbel_query_complete", reinterpret_cast<PyCFunction>(
                                                          reinterpret_cast<void (*)()>(entry<complete_future>)),
                            METH_FASTCALL, nullptr};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// What the query task keeps of Python: owned references, released with the
// interpreter lock held.
struct Delivery {
  PyObject* loop;
  PyObject* future;
  PyObject* context;
};

// Builds the result or exception and schedules the completion step.
void deliver(const Delivery& d, Outcome outcome) {
  // A cancelled future takes nothing: build no result for it.
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(d.future, "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Print();
    return;
  }
  if (PyObject_IsTrue(cancelled.get()) == 1) return;
  PyRef value;
  bool failed = false;
  if (outcome.output) {
    value = PyRef::steal(make_query_result(std::move(*outcome.output), outcome.large));
  } else {
    raise_outcome(outcome);
    failed = true;
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value = PyRef::steal(exc);
  }
  if (!value) {
    PyErr_Print();
    return;
  }
  PyRef complete = PyRef::steal(PyCFunction_New(&kCompleteDef, nullptr));
  PyRef schedule = PyRef::steal(PyObject_GetAttrString(d.loop, "call_soon_threadsafe"));
  PyRef call_args = PyRef::steal(Py_BuildValue("(OOOO)", complete.get(), d.future, failed ? Py_True : Py_False,
                                               value.get()));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "context", d.context));
  if (!complete || !schedule || !call_args || !kwargs) {
    PyErr_Print();
    return;
  }
  PyRef r = PyRef::steal(PyObject_Call(schedule.get(), call_args.get(), kwargs.get()));
  if (!r) PyErr_Print();
}

void query_task(std::shared_ptr<QueryRunner> runner, std::shared_ptr<QueryArgs> args, CancelFlag cancel,
                Delivery d) {
  Outcome outcome = run_query(*runner, args->query, args->params, cancel.get());
  // The session lock is free again; only now the interpreter lock.
  args.reset();
  runner.reset();
  // A cancelled query's rows go now, before the interpreter lock is taken.
  const bool wanted = !cancel->load(std::memory_order_acquire) &&
                      !(outcome.failure.kind == QueryFailure::Kind::Cancelled && !outcome.output);
  if (!wanted) outcome = Outcome{};
  // Once the interpreter exits, the job leaves Python alone (and its
  // references).
  if (interpreter_finalizing() || !bridge_enter_python()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  try {
    if (wanted) deliver(d, std::move(outcome));
  } catch (...) {
    PyErr_Clear();
  }
  Py_DECREF(d.loop);
  Py_DECREF(d.future);
  Py_DECREF(d.context);
  PyGILState_Release(gil);
  bridge_leave_python();
}

PyObject* call_function_of(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return nullptr;
  PyRef f = PyRef::steal(PyObject_GetAttrString(m.get(), name));
  if (!f) return nullptr;
  return PyObject_CallNoArgs(f.get());
}

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow borrow(as_client(self)->borrows);
  auto bound = bind_query_args("Client.cypher()", args, nargs, kwnames);
  if (!bound) return nullptr;
  std::shared_ptr<QueryRunner> runner = as_client(self)->record->query_runner();
  // Ctrl-C stops the query as cancelling an awaited one does: nothing it
  // staged stays behind.
  Outcome outcome;
  const bool finished = run_interruptibly([&](const std::atomic<bool>* stop) {
    outcome = run_query(*runner, bound->query, bound->params, stop);
  });
  if (!finished) {
    // Rows of a query that ended before it saw the stop go unread.
    without_gil([&] { outcome = Outcome{}; });
    return nullptr;
  }
  if (!outcome.output) return raise_outcome(outcome);
  return make_query_result(std::move(*outcome.output), outcome.large);
}

PyObject* client_acypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow borrow(as_client(self)->borrows);
  auto bound = bind_query_args("Client.acypher()", args, nargs, kwnames);
  if (!bound) return nullptr;
  auto query_args = std::make_shared<QueryArgs>(std::move(*bound));
  std::shared_ptr<QueryRunner> runner = as_client(self)->record->query_runner();

  PyRef loop = PyRef::steal(call_function_of("asyncio", "get_running_loop"));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(call_function_of("contextvars", "copy_context"));
  if (!context) return nullptr;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto* held = new CancelFlag(cancel);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kCancelCapsule, release_cancel_capsule));
  if (!capsule) {
    delete held;
    return nullptr;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&kDoneDef, capsule.get()));
  if (!callback) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  Delivery d{Py_NewRef(loop.get()), Py_NewRef(future.get()), Py_NewRef(context.get())};
  try {
    bridge_submit([runner = std::move(runner), query_args = std::move(query_args), cancel, d]() mutable {
      query_task(std::move(runner), std::move(query_args), std::move(cancel), d);
    });
  } catch (...) {
    Py_DECREF(d.loop);
    Py_DECREF(d.future);
    Py_DECREF(d.context);
    throw;
  }
  return future.release();
}

PyObject* client_scan_label_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label"};
  SharedBorrow borrow(as_client(self)->borrows);
  PyObject* a[1];
  if (!bind_fastcall({"Client.scan_label_arrow()", kNames, 1}, args, nargs, kwnames, a)) return nullptr;
  auto label = extract_text(a[0], "label");
  if (!label) return nullptr;
  ClientRecord* record = as_client(self)->record;
  // Laid out by column where the storage can; node by node otherwise.
  auto columns = without_gil([&] { return record->scan_label_columns(*label); });
  if (columns) return label_columns_to_arrow(*columns, *label);
  auto views = without_gil([&] { return record->scan_label(*label); });
  if (!views.ok()) return raise_failure(views.error());
  return node_views_to_arrow(views.value());
}

}  // namespace zorbel::py
