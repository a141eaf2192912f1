// Label scans that read properties only as whether they are set: the cells
// hold true where the value scan finds a value and the same stored Nulls,
// whether the values sit in typed columns (told from their pages' levels),
// in the overflow object or in the memtable, with predicates or without,
// from files held whole or read by ranges, cold and from the cache.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/read_fixture.h"

namespace zorbel {
namespace {

using testing::expect_ok;
using testing::ReadNamespace;
using testing::rows_of_runs;
using testing::ScannedRows;

NodeId node_id(int i) {
  std::array<uint8_t, NodeId::kSize> bytes{};
  bytes[0] = 0x20;
  for (int b = 0; b < 4; ++b) bytes[12 + b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
  return NodeId(bytes);
}

// A long text on most rows (a stored Null, an integer or nothing on the
// others), a boolean, a rare name of mixed kinds, and rows without any.
void write_nodes(ReadNamespace& ns, int from, int to, int shift) {
  for (int i = from; i < to; ++i) {
    const int v = i + shift;
    NodeWriteRecord r;
    switch (v % 6) {
      case 0: r.properties.emplace("bio", PropertyValue::null()); break;
      case 1: break;
      case 2: r.properties.emplace("bio", PropertyValue::i64(v)); break;
      default: r.properties.emplace("bio", PropertyValue::str(std::string(40 + v % 90, 'a' + v % 26))); break;
    }
    if (v % 4 != 3) r.properties.emplace("ok", PropertyValue::boolean(v % 3 == 0));
    if (v % 50 == 0) r.properties.emplace("rare", v % 100 == 0 ? PropertyValue::str("r") : PropertyValue::f64(0.5));
    if (v % 50 == 25) r.properties.emplace("rare", PropertyValue::null());
    if (i % 97 == 0) r.properties.clear();
    expect_ok(ns.s->upsert_node("P", node_id(i), r));
  }
  ns.commit();
}

// What a presence scan of `presence` should give for the value scan's rows.
ScannedRows presence_of(ScannedRows rows, const std::vector<std::string>& presence) {
  for (auto& [id, cells] : rows) {
    for (auto& [name, value] : cells) {
      if (std::find(presence.begin(), presence.end(), name) != presence.end() && !value.is_null()) {
        value = PropertyValue::boolean(true);
      }
    }
  }
  return rows;
}

void expect_presence_scans(const Snapshot& snap) {
  const std::vector<std::string> names = {"bio", "ok", "rare"};
  const std::vector<std::vector<PropertyPredicate>> filters = {
      {},
      {PropertyPredicate::is_null("bio")},
      {PropertyPredicate::is_not_null("bio"), PropertyPredicate::is_null("rare")},
      {PropertyPredicate::eq("ok", StatScalar::boolean(true)), PropertyPredicate::is_not_null("bio")},
  };
  const std::vector<std::vector<std::string>> presences = {{"bio"}, {"bio", "rare"}, {"bio", "ok", "rare"}};
  for (const std::vector<PropertyPredicate>& predicates : filters) {
    const ScannedRows values = rows_of_runs(expect_ok(snap.scan_label_projected("P", names, true, predicates)));
    ASSERT_FALSE(values.empty());
    for (const std::vector<std::string>& presence : presences) {
      SCOPED_TRACE(std::to_string(predicates.size()) + " predicates, " + std::to_string(presence.size()) +
                   " read for presence");
      // A predicate testing a value keeps its name's values.
      std::vector<std::string> expected_presence;
      for (const std::string& name : presence) {
        bool valued = false;
        for (const PropertyPredicate& p : predicates) {
          valued = valued || (p.property() == name && p.kind() != PropertyPredicate::Kind::IsNull &&
                              p.kind() != PropertyPredicate::Kind::IsNotNull);
        }
        if (!valued) expected_presence.push_back(name);
      }
      const ScannedRows want = presence_of(values, expected_presence);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(rows_of_runs(expect_ok(snap.scan_label_projected("P", names, true, predicates, presence))), want)
            << "round " << round;
      }
      Snapshot ranged = snap;
      ranged.sst_cache = SstCache::create(snap.sst_cache->capacity_bytes());
      ranged.node_fetch_policy = NodeFetchPolicy::Ranged;
      EXPECT_EQ(rows_of_runs(expect_ok(ranged.scan_label_projected("P", names, true, predicates, presence))), want);
    }
    // The values themselves, after presence scans filled the cache.
    EXPECT_EQ(rows_of_runs(expect_ok(snap.scan_label_projected("P", names, true, predicates))), values);
  }
}

TEST(LabelPresence, PresenceScansTellWhatValueScansHold) {
  constexpr int kNodes = 3000;
  ReadNamespace ns;
  write_nodes(ns, 0, kNodes, 0);
  {
    SCOPED_TRACE("memtable");
    expect_presence_scans(ns.snapshot());
  }
  ns.flush();
  {
    SCOPED_TRACE("flushed");
    expect_presence_scans(ns.snapshot());
  }
  // Newer versions of some nodes (a text where a Null was, and the other
  // way round), and a second file over the first.
  write_nodes(ns, 0, kNodes, 3);
  {
    SCOPED_TRACE("memtable over file");
    expect_presence_scans(ns.snapshot());
  }
  ns.flush();
  ns.s.reset();
  ns.s = ns.open();
  {
    SCOPED_TRACE("reopened, two files");
    expect_presence_scans(ns.snapshot());
  }
}

}  // namespace
}  // namespace zorbel
