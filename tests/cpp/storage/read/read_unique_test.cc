// Lookups by unique property: the scan path and its per-version cache, the
// side-car path over flushed files with the memtable, and answers that
// follow later commits.
#include <gtest/gtest.h>

#include "core/profile.h"
#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::ReadNamespace;

NodeWriteRecord with_email(std::optional<std::string> email) {
  NodeWriteRecord r;
  if (email) r.properties.emplace("email", PropertyValue::str(*email));
  return r;
}

std::optional<NodeId> found_id(StorageResult<std::optional<NodeView>> r) {
  std::optional<NodeView> v = expect_ok(std::move(r));
  if (!v) return std::nullopt;
  return v->id;
}

class UniqueLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ns.declare_label("Person", {PropertyDef{"email", DataType::Kind::Utf8, true, true}});
  }
  void put(uint8_t id, std::optional<std::string> email) {
    expect_ok(ns.s->upsert_node("Person", id_of(id), with_email(std::move(email))));
  }
  std::optional<NodeId> lookup(const std::string& value) {
    return found_id(ns.snapshot().lookup_node_by_property("Person", "email", value));
  }
  uint64_t sidecar_lookups() {
    auto e = profile::lookup("Snapshot::lookup_node_by_property.sidecar");
    return e ? e->count : 0;
  }
  bool cached_now() {
    auto entry = ns.s->unique_index_cache()->lookup("Person", "email");
    return entry && entry->version == ns.s->manifest().manifest.version;
  }
  ReadNamespace ns;
};

TEST_F(UniqueLookup, ScanPathFillsTheCacheOfItsVersion) {
  put(1, "ada");
  put(2, "bob");
  NodeWriteRecord number;
  number.properties.emplace("email", PropertyValue::i64(7));
  expect_ok(ns.s->upsert_node("Person", id_of(3), number));
  ns.commit();
  EXPECT_EQ(lookup("ada"), id_of(1));
  EXPECT_TRUE(cached_now());
  EXPECT_EQ(lookup("bob"), id_of(2));
  EXPECT_EQ(lookup("7"), std::nullopt);
  EXPECT_EQ(found_id(ns.snapshot().lookup_node_by_property("Robot", "email", "ada")), std::nullopt);

  // A commit moves the value to another node: the answer follows it.
  put(1, "eve");
  put(2, "ada");
  ns.commit();
  EXPECT_FALSE(cached_now());
  EXPECT_EQ(lookup("ada"), id_of(2));
  expect_ok(ns.s->tombstone_node("Person", id_of(2)));
  ns.commit();
  EXPECT_EQ(lookup("ada"), std::nullopt);
}

TEST_F(UniqueLookup, SideCarsWithTheMemtable) {
  profile::detail::set_enabled_for_testing(true);
  put(1, "ada");
  put(2, "bob");
  put(3, "cyd");
  ns.flush();
  put(4, "dan");
  put(2, "bo");      // bob's value changed after the flush
  put(5, "cyd");     // a second holder of cyd, newer
  expect_ok(ns.s->tombstone_node("Person", id_of(1)));
  ns.commit();
  const uint64_t before = sidecar_lookups();
  EXPECT_EQ(lookup("dan"), id_of(4));
  EXPECT_EQ(lookup("bo"), id_of(2));
  EXPECT_EQ(lookup("bob"), std::nullopt);  // the side-car still names node 2
  EXPECT_EQ(lookup("cyd"), id_of(5));
  EXPECT_EQ(lookup("ada"), std::nullopt);  // deleted after the flush
  EXPECT_EQ(lookup("zed"), std::nullopt);
  EXPECT_EQ(sidecar_lookups(), before + 6);
  EXPECT_FALSE(cached_now());
  profile::detail::set_enabled_for_testing(false);
}

TEST_F(UniqueLookup, NewestFileWinsAndAFlushClearsTheCache) {
  put(1, "ada");
  ns.flush();
  put(2, "ada");
  ns.flush();
  EXPECT_EQ(lookup("ada"), id_of(2));
  // A file without a side-car for the property sends the lookup to the scan.
  put(3, std::nullopt);
  ns.flush();
  EXPECT_EQ(lookup("ada"), id_of(2));
  EXPECT_TRUE(cached_now());
  put(4, "eve");
  ns.flush();
  EXPECT_EQ(ns.s->unique_index_cache()->size(), 0u);
  EXPECT_EQ(lookup("eve"), id_of(4));
}

TEST_F(UniqueLookup, MissingSideCarIsAnError) {
  put(1, "ada");
  ns.flush();
  const SstDescriptor& d = ns.s->manifest().manifest.ssts.back();
  ASSERT_EQ(d.unique_property_indices.size(), 1u);
  ASSERT_TRUE(ns.memory->delete_object(ns.snapshot().object_path(d.unique_property_indices[0].path)).ok());
  Snapshot snap = ns.snapshot();
  snap.sst_cache.reset();
  auto r = snap.lookup_node_by_property("Person", "email", "ada");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::ObjectStore);
  EXPECT_EQ(ns.s->unique_index_cache()->size(), 0u);
}

// A side-car whose bytes changed (a flipped bit in the id it names) is
// refused with its path rather than answering that nothing holds the value.
TEST_F(UniqueLookup, DamagedSideCarIsRefusedWithItsPath) {
  put(1, "ada");
  ns.flush();
  const SstDescriptor& d = ns.s->manifest().manifest.ssts.back();
  ASSERT_EQ(d.unique_property_indices.size(), 1u);
  const ObjectPath path = ns.snapshot().object_path(d.unique_property_indices[0].path);
  auto stored = ns.memory->get_immutable(path);
  ASSERT_TRUE(stored.ok());
  std::string bytes(stored->view());
  bytes.back() ^= 0x01;  // the last byte of the id
  ns.expect_put(path, Bytes::copy_of(bytes));
  Snapshot snap = ns.snapshot();
  snap.sst_cache.reset();
  auto r = snap.lookup_node_by_property("Person", "email", "ada");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_NE(r.error().to_string().find(path.text()), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace zorbel
