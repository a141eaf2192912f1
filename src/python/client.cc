// The Client type: constructor, release, method table and the inspection
// methods.
#include "python/client.h"

#include <memory>

#include "python/args.h"
#include "python/borrow.h"
#include "python/client_object.h"
#include "python/failure.h"
#include "python/gil.h"
#include "python/to_python.h"

namespace zorbel::py {
namespace {

// 64 MiB, since 64 * 1024 * 1024 = 67108864. Used when the caller leaves cache_bytes out or passes
// None.
constexpr uint64_t kDefaultCacheBytes = 67108864;

// Opens the namespace first and allocates the Python object second, so a bad argument or a failed
// open returns before any instance exists. Until the record is handed to the object, the
// unique_ptr owns it, and each early return has to leave it released.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"uri", "cache_bytes"};
  // The 1 is the number of required parameters: uri must be given, while cache_bytes may be
  // missing, which leaves bound[1] null.
  const ParamSpec spec{"Client.__new__()", kNames, 1};
  PyObject* bound[2];
  if (!bind_tuple(spec, args, kwargs, bound)) return nullptr;
  std::optional<std::string> uri = extract_text(bound[0], "uri");
  if (!uri) return nullptr;
  uint64_t cache_bytes = kDefaultCacheBytes;
  // An omitted argument (nullptr) and an explicit None both keep the default. A passed 0 is not
  // treated as missing: it goes to open as 0.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    std::optional<uint64_t> v = extract_u64(bound[1], "cache_bytes");
    if (!v) return nullptr;
    cache_bytes = *v;
  }
  // The lambda reads only uri and cache_bytes, which are C++ values already converted from the
  // arguments, so it touches no Python object while other Python threads run. The error is raised
  // after the call, once the lock is held again.
  auto opened = without_gil([&] { return ClientRecord::open(*uri, cache_bytes); });
  if (!opened.ok()) return raise_failure(opened.error());
  std::unique_ptr<ClientRecord> record = std::move(opened).value();

  // tp_alloc is fetched from the type with PyType_GetSlot and called with zero extra items, as
  // instances have a fixed size. For a type built from a spec, the allocation also takes a
  // reference to the type, which client_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // Resets the record here instead of leaving it to the unique_ptr's destructor, which would run
    // at the return with the interpreter lock held and keep it through the wait for the record's
    // worker threads. The allocator has already set the Python error.
    without_gil([&] { record.reset(); });
    return nullptr;
  }
  // Ownership passes from the unique_ptr to the object, and client_dealloc deletes the record from
  // then on. Nothing between the allocation and this line can fail, so no instance is released
  // with an unset record.
  as_client(self)->record = record.release();
  as_client(self)->borrows = 0;
  return self;
}

// Runs when the last reference goes. The order matters: detach and delete the record, free the
// instance, then drop the type.
void client_dealloc(PyObject* self) {
  ClientRecord* record = as_client(self)->record;
  // The field is cleared before the interpreter lock is let go, so the object never holds a
  // pointer to a record that is being deleted.
  as_client(self)->record = nullptr;
  // Shutting the record down waits for its worker threads; none of them
  // needs the interpreter lock.
  if (record != nullptr) without_gil([&] { delete record; });
  // Read before the instance is freed, because free_fn gives back the memory that Py_TYPE reads.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Balances the reference the allocation took on the type. It comes last because it may destroy
  // the type, whose slot supplied free_fn.
  Py_DECREF(type);
}

PyObject* client_cache_stats(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_client(self)->borrows);
  CacheStats s = as_client(self)->record->cache_stats();
  // Each K reads an unsigned long long from the variable arguments, where nothing converts the
  // values, so the casts must stay. The tuple order is the one the method's docstring promises.
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.hits),
                       static_cast<unsigned long long>(s.misses),
                       static_cast<unsigned long long>(s.inserts),
                       static_cast<unsigned long long>(s.usage_bytes));
}

PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_client(self)->borrows);
  // The borrow lasts until the function returns, so the call still counts as in progress while the
  // Python string is built.
  return text_to_py(as_client(self)->record->namespace_prefix());
}

PyObject* client_store_repr(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_client(self)->borrows);
  return text_to_py(as_client(self)->record->store_repr());
}

// With these flags the interpreter passes a C array of arguments, the count of positional ones and
// a tuple of keyword names, the signature client_merge_nodes has.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The method table stores the plain two-argument type, and the interpreter picks the real
// signature from the flags. An entry wrapped in fast() must therefore carry kFast; with
// METH_NOARGS it would be called with the wrong arguments. The step through void (*)() keeps
// compilers from warning about mismatched function types.
PyCFunction fast(FastMethod f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Docstrings carry the text signature in Python's internal form.
PyMethodDef kMethods[] = {
    {"upsert_node", fast(entry<client_upsert_node>), kFast,
     "upsert_node($self, label, id, properties)\n--\n\n"
     "Stage a node upsert into the current batch."},
    {"tombstone_node", fast(entry<client_tombstone_node>), kFast,
     "tombstone_node($self, label, id)\n--\n\n"
     "Stage a node tombstone into the current batch."},
    {"upsert_edge", fast(entry<client_upsert_edge>), kFast,
     "upsert_edge($self, edge_type, src, dst, properties)\n--\n\n"
     "Stage an edge upsert into the current batch."},
    {"tombstone_edge", fast(entry<client_tombstone_edge>), kFast,
     "tombstone_edge($self, edge_type, src, dst)\n--\n\n"
     "Stage an edge tombstone into the current batch."},
    {"commit", entry<client_commit>, METH_NOARGS,
     "commit($self)\n--\n\n"
     "Durably commit the current batch (WAL append + manifest CAS).\n"
     "Returns the last LSN persisted, or `None` when the batch was empty."},
    {"flush", entry<client_flush>, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush the memtable into L0 SSTs."},
    {"lookup_node", fast(entry<client_lookup_node>), kFast,
     "lookup_node($self, label, id)\n--\n\n"
     "Look up a single node by `(label, id)`."},
    {"out_edges", fast(entry<client_out_edges>), kFast,
     "out_edges($self, edge_type, src)\n--\n\n"
     "All outgoing edges of `(edge_type, src)`."},
    {"in_edges", fast(entry<client_in_edges>), kFast,
     "in_edges($self, edge_type, dst)\n--\n\n"
     "All incoming edges of `(edge_type, dst)`."},
    {"scan_label", fast(entry<client_scan_label>), kFast,
     "scan_label($self, label)\n--\n\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins)."},
    {"scan_edge_type", fast(entry<client_scan_edge_type>), kFast,
     "scan_edge_type($self, edge_type)\n--\n\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {"merge_nodes", fast(entry<client_merge_nodes>), kFast,
     "merge_nodes($self, label, rows)\n--\n\n"
     "Stage a batch of node upserts under a single hop onto the runtime and the\n"
     "session lock. Each row is a dict with str keys that must contain a string\n"
     "\"id\" (a UUID); its other keys become node properties. Returns the count of\n"
     "staged rows. Like `upsert_node`, the mutations are durable only after a\n"
     "subsequent `commit`."},
    {"merge_edges", fast(entry<client_merge_edges>), kFast,
     "merge_edges($self, edge_type, rows)\n--\n\n"
     "Stage a batch of edge upserts. Each row needs \"src\" and \"dst\" UUID strings;\n"
     "its remaining keys become edge properties. Returns the count of staged rows.\n"
     "Like `upsert_edge`, the mutations are durable only after a subsequent\n"
     "`commit`."},
    {"load_vault", fast(entry<client_load_vault>), kFast,
     "load_vault($self, path, label='Note', edge_type='LINKS_TO', commit_every=1000, "
     "prune=False, placeholders=False)\n--\n\n"
     "Load a vault of markdown notes that follows the wikilink convention into\n"
     "the namespace as a graph. Each `.md` note under `path` becomes a node\n"
     "(label `label`), each `[[wikilink]]` an edge (type `edge_type`), and YAML\n"
     "front matter becomes node properties; the raw note body is stored as the\n"
     "property `body`. Each note's string tags become shared `Tag` nodes linked\n"
     "by `TAGGED` edges. Unlike `upsert_node` and `upsert_edge`, the load is\n"
     "committed before the method returns, so the graph is durable on exit.\n\n"
     "With `prune=True` the load mirrors the vault: notes and links removed from\n"
     "`path` since a previous load are tombstoned, so the graph stays a faithful\n"
     "index; the default is additive. With `placeholders=True`, links and embeds\n"
     "whose target has no note get a stub note with `placeholder: true`.\n"
     "`commit_every` commits after that many pending writes (0: only the final\n"
     "commit).\n\n"
     "Returns a dict of counters: notes_loaded, links_resolved, links_dangling,\n"
     "embeds_resolved, embeds_dangling, name_collisions, notes_pruned,\n"
     "links_pruned, embeds_pruned, tags_loaded, tag_links, tags_pruned,\n"
     "tag_links_pruned, placeholders_created, commit_batches."},
    {"scan_label_arrow", fast(entry<client_scan_label_arrow>), kFast,
     "scan_label_arrow($self, label)\n--\n\n"
     "Scan every node under `label` and return a `pyarrow.Table` with the\n"
     "columns `id`, `label`, `lsn`, `schema_version`, then the union of the\n"
     "property keys of the scanned nodes; missing keys are filled with `None`."},
    {"cypher", fast(entry<client_cypher>), kFast,
     "cypher($self, query, params=None)\n--\n\n"
     "Run a Cypher query synchronously and return a `QueryResult`.\n"
     "`params` is an optional dict whose values (`None`, `bool`, `int`,\n"
     "`float`, `str`, `bytes`, `list`, `dict`, `datetime.date`,\n"
     "`datetime.datetime`; a list of floats for vectors) become query values.\n"
     "Writing queries are committed before the method returns; `flush` pushes\n"
     "the memtable into sorted files."},
    {"acypher", fast(entry<client_acypher>), kFast,
     "acypher($self, query, params=None)\n--\n\n"
     "The asynchronous sibling of `cypher`: returns an awaitable that resolves\n"
     "to a `QueryResult`."},
    {"cache_stats", entry<client_cache_stats>, METH_NOARGS,
     "cache_stats($self)\n--\n\n"
     "Return `(hits, misses, inserts, usage_bytes)` for the cache."},
    {"namespace_prefix", entry<client_namespace_prefix>, METH_NOARGS, "namespace_prefix($self)\n--\n\n"},
    {"store_repr", entry<client_store_repr>, METH_NOARGS,
     "store_repr($self)\n--\n\n"
     "Inspect the absolute URI form of the underlying store, for\n"
     "debugging."},
    {nullptr, nullptr, 0, nullptr},
};

// Python splits this at the "--" line: the part before it becomes __text_signature__, the rest
// __doc__. The split works only while the text starts with the type's own name and an opening
// parenthesis.
constexpr const char kClientDoc[] =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "Namespace handle: the object store, the writer session and the runtime\n"
    "that drives every storage call from synchronous Python.";

// The zero entry ends the list. kMethods must live as long as the type, which keeps pointers into
// the table instead of copying it; static storage ensures that.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {Py_tp_new, reinterpret_cast<void*>(entry<client_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__, so the class shows as Client in
// zorbel. Without Py_TPFLAGS_BASETYPE Python code cannot subclass it, and without
// Py_TPFLAGS_HAVE_GC instances are not tracked by the cycle collector, so client_dealloc has
// nothing to untrack.
PyType_Spec kSpec = {
    "zorbel.Client",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// Each call builds a separate heap type, so instances from two calls would not share a class.
PyObject* make_client_type() { return PyType_FromSpec(&kSpec); }

}  // namespace zorbel::py
