// The object keys of a namespace. Every object of a namespace lives below
// one root: the optional store prefix followed by the namespace name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "storage/store/object_path.h"
#include "storage/store/object_store.h"

namespace zorbel {

// The store handle of one namespace: the shared object store, the store
// prefix (empty for memory and local stores) and the namespace name.
struct NamespaceStore {
  std::shared_ptr<ObjectStore> store;
  std::string prefix;
  std::string namespace_name;
};

// The path of the prefix, the namespace and `parts` joined by "/", with
// empty pieces dropped and each piece encoded as a path segment. A part may
// hold "/" and then contributes several segments. No parts: the namespace
// root.
ObjectPath namespace_path(const NamespaceStore& ns, std::initializer_list<std::string_view> parts = {});

// "wal/<16 hex digits>.wal" below the namespace root.
ObjectPath wal_segment_key(const NamespaceStore& ns, uint64_t seq);
// "manifest/v<16 hex digits>.json" below the namespace root.
ObjectPath manifest_body_key(const NamespaceStore& ns, uint64_t version);
// "manifest/current.json" below the namespace root.
ObjectPath manifest_pointer_key(const NamespaceStore& ns);
// "memtable_snapshot.bin" below the namespace root.
ObjectPath memtable_snapshot_key(const NamespaceStore& ns);
// "wal" below the namespace root: where the log segments are listed.
ObjectPath wal_prefix(const NamespaceStore& ns);

// `n` as exactly 16 lowercase hexadecimal digits.
std::string hex16(uint64_t n);

}  // namespace zorbel
