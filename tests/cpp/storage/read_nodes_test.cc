// Node lookups by id and by unique property over the memtable: the two
// cache levels, and answers that stay current across commits.
#include <gtest/gtest.h>

#include "core/profile.h"
#include "read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::id_of;
using testing::node_record;
using testing::ReadNamespace;

uint64_t events(std::string_view name) {
  auto e = profile::lookup(name);
  return e ? e->count : 0;
}

NodeWriteRecord named(std::string name) {
  NodeWriteRecord r;
  r.properties.emplace("name", PropertyValue::str(std::move(name)));
  return r;
}

TEST(NodeLookup, CacheLevels) {
  ReadNamespace ns;
  expect_ok(ns.s->upsert_node("Person", id_of(1), node_record(1)));
  ns.commit();
  const uint64_t l1 = events("Snapshot::lookup_node.l1_hit"), l2 = events("Snapshot::lookup_node.l2_hit");

  const Snapshot snap = ns.snapshot();
  for (const NodeId& id : {id_of(1), id_of(2)}) {  // a node and a missing id
    EXPECT_EQ(expect_ok(snap.lookup_node("Person", id)).has_value(), id == id_of(1));
    EXPECT_EQ(expect_ok(snap.lookup_node("Person", id)).has_value(), id == id_of(1));
  }
  EXPECT_EQ(events("Snapshot::lookup_node.l1_hit"), l1 + 2);
  EXPECT_EQ(events("Snapshot::lookup_node.l2_hit"), l2);

  // Another snapshot of the same version: the node cache answers.
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Person", id_of(2))).has_value());
  EXPECT_EQ(events("Snapshot::lookup_node.l2_hit"), l2 + 1);

  // After a commit the cached absence no longer applies.
  expect_ok(ns.s->upsert_node("Person", id_of(2), node_record(2)));
  ns.commit();
  auto found = expect_ok(ns.snapshot().lookup_node("Person", id_of(2)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->properties, node_record(2).properties);
  EXPECT_EQ(events("Snapshot::lookup_node.l2_hit"), l2 + 1);
  // The id under another label is another node.
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Robot", id_of(2))).has_value());
}

TEST(NodeLookup, WithoutNodeCache) {
  ReadNamespace ns(SessionSettings{.node_cache = false});
  expect_ok(ns.s->upsert_node("Person", id_of(1), node_record(1)));
  ns.commit();
  EXPECT_TRUE(expect_ok(ns.snapshot().lookup_node("Person", id_of(1))).has_value());
  expect_ok(ns.s->tombstone_node("Person", id_of(1)));
  ns.commit();
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node("Person", id_of(1))).has_value());
}

TEST(LookupByProperty, ScanPathCachesPerVersion) {
  ReadNamespace ns;
  expect_ok(ns.s->upsert_node("Person", id_of(1), named("ada")));
  expect_ok(ns.s->upsert_node("Person", id_of(2), named("bob")));
  NodeWriteRecord number;
  number.properties.emplace("name", PropertyValue::i64(7));
  expect_ok(ns.s->upsert_node("Person", id_of(3), number));
  ns.commit();

  auto ada = expect_ok(ns.snapshot().lookup_node_by_property("Person", "name", "ada"));
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->id, id_of(1));
  EXPECT_EQ(ns.s->unique_index_cache()->size(), 1u);
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node_by_property("Person", "name", "7")).has_value());
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node_by_property("Robot", "name", "ada")).has_value());

  // A commit moves the value to another node: the answer follows it.
  expect_ok(ns.s->upsert_node("Person", id_of(1), named("eve")));
  expect_ok(ns.s->upsert_node("Person", id_of(2), named("ada")));
  ns.commit();
  ada = expect_ok(ns.snapshot().lookup_node_by_property("Person", "name", "ada"));
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->id, id_of(2));
  expect_ok(ns.s->tombstone_node("Person", id_of(2)));
  ns.commit();
  EXPECT_FALSE(expect_ok(ns.snapshot().lookup_node_by_property("Person", "name", "ada")).has_value());
}

}  // namespace
}  // namespace zorbel
