#include <gtest/gtest.h>

#include <string>

#include "core/manifest.h"

namespace zorbel {
namespace {

Manifest genesis() {
  Manifest m;
  m.writer_id = *parse_node_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  m.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 250'000'000);
  return m;
}

std::string error_text(const JsonResult<Manifest>& r) { return r.ok() ? "ok" : r.error().to_string(); }

TEST(RecordsManifest, GenesisIsOneCompactLineThatReadsBackEqual) {
  const Manifest m = genesis();
  const std::string text = m.to_json();
  EXPECT_EQ(text,
            "{\"version\":0,\"epoch\":0,\"writer_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
            "\"created_at\":\"2024-05-01T12:00:00.250Z\","
            "\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{}},\"ssts\":[],\"wal_segments\":[]}");
  EXPECT_EQ(m.to_json(), text);
  auto back = Manifest::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->to_json(), text);
}

TEST(RecordsManifest, PointerAndSegmentsRoundTrip) {
  ManifestPointer p{7, 3, "ns/manifest/v0000000000000007.json"};
  EXPECT_EQ(p.to_json(), "{\"version\":7,\"epoch\":3,\"manifest_path\":\"ns/manifest/v0000000000000007.json\"}");
  auto back = ManifestPointer::from_json(p.to_json() + "\n\n");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  auto missing = ManifestPointer::from_json("{\"version\":1,\"epoch\":2}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing field `manifest_path` at line 1 column 23");

  Manifest m = genesis();
  m.wal_segments = {{1, "ns/wal/0000000000000001.wal", 10}, {2, "ns/wal/0000000000000002.wal", 12}};
  auto mb = Manifest::from_json(m.to_json());
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(mb->wal_segments, m.wal_segments);
}

TEST(RecordsManifest, MissingEpochAndTrailingValue) {
  auto r = Manifest::from_json(
      "{\"version\":0,\"writer_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
      "\"created_at\":\"2024-05-01T12:00:00Z\",\"schema\":{\"version\":0,\"labels\":{},\"edge_types\":{}}}");
  EXPECT_EQ(error_text(r).substr(0, 23), "missing field `epoch` a");
  const std::string text = genesis().to_json();
  EXPECT_EQ(error_text(Manifest::from_json(text + " {}")).substr(0, 19), "trailing characters");
}

}  // namespace
}  // namespace zorbel
