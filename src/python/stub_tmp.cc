#include "python/client_object.h"
namespace zorbel::py {
Result<std::unique_ptr<ClientRecord>, Failure> ClientRecord::open(const std::string& uri, uint64_t) {
  if (uri.starts_with("bogus")) return Err(Failure{Failure::Kind::Value, "unsupported URI scheme '" + uri + "'"});
  return std::unique_ptr<ClientRecord>(new ClientRecord());
}
ClientRecord::~ClientRecord() = default;
CacheStats ClientRecord::cache_stats() const { return {}; }
std::string ClientRecord::store_repr() const { return "x"; }
std::string ClientRecord::namespace_prefix() const { return "acme"; }
#define STUB(n) PyObject* n(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }
STUB(client_upsert_node) STUB(client_tombstone_node) STUB(client_upsert_edge) STUB(client_tombstone_edge)
STUB(client_merge_nodes) STUB(client_merge_edges) STUB(client_lookup_node) STUB(client_out_edges)
STUB(client_in_edges) STUB(client_scan_label) STUB(client_scan_edge_type)
PyObject* client_commit(PyObject*, PyObject*) { Py_RETURN_NONE; }
}
