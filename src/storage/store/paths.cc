/*
 * Builds the object keys of a namespace. Each key function goes through namespace_path, so all
 * keys share one root and one encoding. Numbers are written at fixed width, so that sorting keys
 * as text also sorts them by number.
 */
#include "storage/store/paths.h"

namespace zorbel {

std::string hex16(uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, four bits a digit, and leaves leading zeros in place: 26 gives
  // "000000000000001a".
  for (int i = 15; i >= 0; --i, n >>= 4) out[i] = kHex[n & 0xf];
  return out;
}

ObjectPath namespace_path(const NamespaceStore& ns, std::initializer_list<std::string_view> parts) {
  std::string text;
  if (!ns.prefix.empty()) {
    text += ns.prefix;
    text += '/';
  }
  text += ns.namespace_name;
  for (std::string_view part : parts) {
    text += '/';
    text += part;
  }
  return ObjectPath::from_text(text);
}

ObjectPath wal_segment_key(const NamespaceStore& ns, uint64_t seq) {
  // The list holds a view of a temporary string, which lives until this full expression ends.
  return namespace_path(ns, {"wal", hex16(seq) + ".wal"});
}

ObjectPath manifest_body_key(const NamespaceStore& ns, uint64_t version) {
  return namespace_path(ns, {"manifest", "v" + hex16(version) + ".json"});
}

ObjectPath manifest_pointer_key(const NamespaceStore& ns) {
  return namespace_path(ns, {"manifest", "current.json"});
}

ObjectPath memtable_snapshot_key(const NamespaceStore& ns) {
  return namespace_path(ns, {"memtable_snapshot.bin"});
}

ObjectPath wal_prefix(const NamespaceStore& ns) { return namespace_path(ns, {"wal"}); }

}  // namespace zorbel
