// Node lookups by id over the memtable: the two cache levels.
#include <gtest/gtest.h>

#include "core/profile.h"
#include "storage/read_fixture.h"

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

}  // namespace
}  // namespace zorbel
