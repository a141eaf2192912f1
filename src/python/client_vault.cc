// Client.load_vault: loading a folder of markdown notes as a graph.
#include <optional>
#include <string>
#include <utility>

#include "markdown/load.h"
#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/gil.h"

namespace zorbel::py {
namespace {

// True or False; any other object (an int 1 included) is the argument
// TypeError.
std::optional<bool> extract_bool(PyObject* obj, const char* arg) {
  // There are just two bool objects and bool cannot be subclassed, so comparing the pointer with
  // Py_True gives the value.
  if (PyBool_Check(obj)) return obj == Py_True;
  auto msg = wrong_kind_message(obj, "bool");
  // With no msg, no TypeError is set here, yet the caller still returns nullptr, so a Python error
  // must already be pending by then.
  if (msg) PyErr_SetString(PyExc_TypeError, (std::string("argument '") + arg + "': " + *msg).c_str());
  return std::nullopt;
}

// The counters in the order the result dict lists them.
struct Counter {
  const char* name;
  // The member pointer lets one loop read every counter; a field that is not a uint64_t does not
  // compile in the table.
  uint64_t markdown::VaultLoadStats::* field;
};

constexpr Counter kCounters[] = {
    {"notes_loaded", &markdown::VaultLoadStats::notes_loaded},
    {"links_resolved", &markdown::VaultLoadStats::links_resolved},
    {"links_dangling", &markdown::VaultLoadStats::links_dangling},
    {"embeds_resolved", &markdown::VaultLoadStats::embeds_resolved},
    {"embeds_dangling", &markdown::VaultLoadStats::embeds_dangling},
    {"name_collisions", &markdown::VaultLoadStats::name_collisions},
    {"notes_pruned", &markdown::VaultLoadStats::notes_pruned},
    {"links_pruned", &markdown::VaultLoadStats::links_pruned},
    {"embeds_pruned", &markdown::VaultLoadStats::embeds_pruned},
    {"placeholders_created", &markdown::VaultLoadStats::placeholders_created},
    {"tags_loaded", &markdown::VaultLoadStats::tags_loaded},
    {"tag_links", &markdown::VaultLoadStats::tag_links},
    {"tags_pruned", &markdown::VaultLoadStats::tags_pruned},
    {"tag_links_pruned", &markdown::VaultLoadStats::tag_links_pruned},
    {"commit_batches", &markdown::VaultLoadStats::commit_batches},
};

// Returns a new reference, or nullptr with the Python error set; on a failure midway the PyRef
// drops the partly filled dict.
PyObject* stats_to_dict(const markdown::VaultLoadStats& stats) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const Counter& c : kCounters) {
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(stats.*c.field));
    // PyDict_SetItemString takes its own reference, so the one in `value` has to be dropped on
    // each pass, which PyRef does.
    if (!value || PyDict_SetItemString(dict.get(), c.name, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* client_load_vault(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"path",         "label", "edge_type",
                                           "commit_every", "prune", "placeholders"};
  PyObject* a[6];
  // The 1 makes `path` alone required. An optional argument not given is null in `a` and keeps its
  // default from VaultLoadOptions: load_vault("notes", prune=True) fills a[0] and a[4] and leaves
  // the other four null.
  if (!bind_fastcall({"Client.load_vault()", kNames, 1}, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(as_client(self)->borrows);
  auto path = extract_text(a[0], "path");
  if (!path) return nullptr;
  markdown::VaultLoadOptions options;
  if (a[1] != nullptr) {
    auto label = extract_text(a[1], "label");
    if (!label) return nullptr;
    options.label = std::move(*label);
  }
  if (a[2] != nullptr) {
    auto edge_type = extract_text(a[2], "edge_type");
    if (!edge_type) return nullptr;
    options.edge_type = std::move(*edge_type);
  }
  if (a[3] != nullptr) {
    auto commit_every = extract_u64(a[3], "commit_every");
    if (!commit_every) return nullptr;
    // No range is checked here: any value that extract_u64 accepts, 0 included, goes on to the
    // loader.
    options.commit_every = *commit_every;
  }
  if (a[4] != nullptr) {
    auto prune = extract_bool(a[4], "prune");
    if (!prune) return nullptr;
    options.prune = *prune;
  }
  if (a[5] != nullptr) {
    auto placeholders = extract_bool(a[5], "placeholders");
    if (!placeholders) return nullptr;
    options.placeholders = *placeholders;
  }
  // The walk, the parsing, the writes and the commits run without the
  // interpreter lock.
  ClientRecord* record = as_client(self)->record;
  // The lambda reads only C++ values converted above. Capturing them by reference is sound because
  // without_gil returns only after the load has ended.
  auto loaded = without_gil([&] { return record->load_vault(*path, options); });
  // The lock is held again here, as raising the failure and building the dict both need it.
  if (!loaded.ok()) return raise_failure(loaded.error());
  return stats_to_dict(loaded.value());
}

}  // namespace zorbel::py
