/*
 * Checks the key texts built for a namespace and the percent-encoding of path segments. The key
 * functions run on a NamespaceStore over an in-memory store and their texts are compared with
 * literals; no object is read or written. The second test encodes segments directly, then parses
 * an encoded path back.
 */
#include "storage/store/paths.h"

#include <gtest/gtest.h>

#include "storage/store/memory_store.h"

namespace zorbel {
namespace {

NamespaceStore ns(std::string prefix, std::string name = "acme") {
  return NamespaceStore{std::make_shared<MemoryObjectStore>(), std::move(prefix), std::move(name)};
}

TEST(Paths, KeysOfANamespace) {
  // Numbers become 16 lower-case hex digits, so 26 gives 1a and text order equals numeric order.
  // Empty prefix segments are dropped, and a "%" is encoded again: "x%20y" becomes "x%2520y".
  struct Case {
    ObjectPath got;
    std::string want;
  } cases[] = {
      {wal_segment_key(ns(""), 1), "acme/wal/0000000000000001.wal"},
      {wal_segment_key(ns(""), 26), "acme/wal/000000000000001a.wal"},
      {manifest_pointer_key(ns("")), "acme/manifest/current.json"},
      {namespace_path(ns("")), "acme"},
      {manifest_body_key(ns("tenants"), 0), "tenants/acme/manifest/v0000000000000000.json"},
      {manifest_body_key(ns(""), UINT64_MAX), "acme/manifest/vffffffffffffffff.json"},
      {namespace_path(ns("a//b/")), "a/b/acme"},
      {namespace_path(ns(""), {"sst/level0", "f.parquet"}), "acme/sst/level0/f.parquet"},
      {namespace_path(ns(""), {".", ".."}), "acme/%2E/%2E%2E"},
      {namespace_path(ns("a b")), "a b/acme"},
      {namespace_path(ns("a#b")), "a%23b/acme"},
      {namespace_path(ns("x%20y")), "x%2520y/acme"},
      {memtable_snapshot_key(ns("")), "acme/memtable_snapshot.bin"},
      {wal_prefix(ns("")), "acme/wal"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got.text(), c.want);
}

TEST(Paths, SegmentEncoding) {
  EXPECT_EQ(ObjectPath::encode_segment("a\x01\x7f\xc3\xa9\"#%*<>?[\\]^`{|}~z"),
            "a%01%7F%C3%A9%22%23%25%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7Ez");
  EXPECT_EQ(ObjectPath::encode_segment("..."), "...");
  // Text that is already a path parses back to the same path.
  auto p = namespace_path(ns("x%20y"), {"manifest", "v0.json"});
  EXPECT_EQ(ObjectPath::parse(p.text()).value(), p);
  EXPECT_EQ(p.filename(), "v0.json");
  // from_text encodes its argument to "x%2520y", the first segment of p; prefixes match whole
  // segments only.
  EXPECT_TRUE(p.has_prefix(ObjectPath::from_text("x%20y")));
  EXPECT_FALSE(ObjectPath::from_text("acmeish/x").has_prefix(ObjectPath::from_text("acme")));
}

}  // namespace
}  // namespace zorbel
