// Damaged manifest texts: every truncation and every single-bit flip of a
// rich manifest must end in a value or an error value, never a crash; a text
// that still reads must write back to a text that reads to the same value.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "core/manifest.h"

namespace zorbel {
namespace {

// Fills both a node and an edge file, a histogram, a bloom record, a unique index and several
// statistic types, so that damage to the text reaches many of the readers.
Manifest rich_manifest() {
  Manifest m;
  m.version = 41;
  m.epoch = 7;
  m.writer_id = *parse_node_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  m.created_at = UtcTimestamp::from_civil(2024, 5, 1, 12, 0, 0, 123'000);
  m.schema.version = 2;
  m.schema.labels["Person"] = LabelDef{"Person",
                                       {{"name", DataType::Kind::Utf8, false, true},
                                        {"v", DataType::float_vector(3), true, false}}};
  m.schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"w", DataType::Kind::Float64, true, false}}};

  SstDescriptor n;
  n.id = *parse_node_id("0190a1b2-0000-7000-8000-000000000001");
  n.scope = "Person";
  n.path = "sst/level0/a.parquet";
  n.size_bytes = 999;
  n.row_count = 10;
  n.created_at = m.created_at;
  n.max_key = *parse_node_id("ffffffff-ffff-ffff-ffff-ffffffffffff");
  // min and max carry their own type tags, so one column can hold two different ones, as prop_f
  // does with a float32 and a float64.
  n.property_stats = {{"prop_name", 1, StatScalar::utf8("al\u00e9"), StatScalar::utf8("zed"), std::vector<uint8_t>{1, 2, 3}},
                      {"prop_age", 0, StatScalar::int64(-3), StatScalar::int64(90), std::nullopt},
                      {"prop_f", 0, StatScalar::float32(0.5f), StatScalar::float64(2.5), std::nullopt},
                      {"prop_b", 0, StatScalar::binary({0, 9}), StatScalar::boolean(true), std::nullopt},
                      {"prop_d", 0, StatScalar::date32(-2), StatScalar::timestamp_micros_utc(77), std::nullopt}};
  n.kind_specific = KindSpecificStats::nodes(1);
  n.unique_property_indices = {{"name", "sst/level0/a.idx_name.bin", 64, 9, std::nullopt}};

  SstDescriptor e;
  e.id = *parse_node_id("0190a1b2-0000-7000-8000-000000000002");
  e.kind = SstKind::EdgesInv;
  e.scope = "KNOWS";
  e.path = "sst/level0/b.csr";
  e.created_at = m.created_at;
  DegreeHistogram h;
  h.counts[0] = 4;
  // One flipped bit can push this past u32: '2' with its lowest bit flipped is '3', and 4294967295
  // becomes 4394967295.
  h.counts[5] = std::numeric_limits<uint32_t>::max();
  h.max_degree = 33;
  // The sum does not match the counts, yet the undamaged text has to read, so these tests rely on
  // the reader not comparing the two.
  h.sum_degree = 70;
  e.kind_specific = KindSpecificStats::edges(5, 0, h);
  e.bloom = BloomDescriptor{"sst/level0/b.bloom", 128, 5, 10, 1, 12345};

  m.ssts = {n, e};
  m.wal_segments = {{3, "ns/wal/0000000000000003.wal", 55}};
  return m;
}

// Reads `text`; when it reads, its text must read back to the same value.
// True when it read.
bool check_stable(const std::string& text) {
  // Compares written texts, not the damaged input, which may hold spare white space or another
  // spelling of a value. The first write gives the settled form, and reading and writing that must
  // change nothing.
  auto first = Manifest::from_json(text);
  if (!first.ok()) {
    EXPECT_FALSE(first.error().message.empty());
    return false;
  }
  const std::string once = first->to_json();
  auto second = Manifest::from_json(once);
  EXPECT_TRUE(second.ok()) << second.error().to_string() << "\n" << once;
  if (second.ok()) {
    EXPECT_EQ(second->to_json(), once);
  }
  return true;
}

TEST(RecordsManifestFuzz, EveryTruncationIsAnError) {
  const std::string text = rich_manifest().to_json();
  // The text is one object closed by its last brace, so each prefix from length 0 to size - 1 is
  // incomplete. The full text is read at the end to show that the cuts cause the refusals.
  for (size_t len = 0; len < text.size(); ++len) {
    auto r = Manifest::from_json(std::string_view(text).substr(0, len));
    ASSERT_FALSE(r.ok()) << len;
  }
  ASSERT_TRUE(Manifest::from_json(text).ok());
}

TEST(RecordsManifestFuzz, EveryBitFlipEndsInAValueOrAnError) {
  const std::string text = rich_manifest().to_json();
  // Counts the texts that still read, so the test fails if the reader refuses everything and the
  // write-back half of check_stable goes unused.
  size_t still_read = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = text;
      // The XOR works on int, hence the cast back. Bit 0 turns '0' into '1', while bit 7 turns an
      // ASCII character into a byte outside ASCII.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      if (check_stable(damaged)) ++still_read;
    }
  }
  // Digits flipped into other digits and letters flipped inside texts still read.
  EXPECT_GT(still_read, 0u);
}

TEST(RecordsManifestFuzz, RandomSplicesEndInAValueOrAnError) {
  const std::string text = rich_manifest().to_json();
  std::mt19937_64 rng(20240501);
  const std::string alphabet = "{}[],:\"\\0123456789-+.eEtrufalsn \n";
  for (int round = 0; round < 4000; ++round) {
    std::string damaged = text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the text, and the modulo below needs a size above zero.
    for (int k = 0; k < edits && !damaged.empty(); ++k) {
      const size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged.erase(at, 1 + rng() % 8); break;
        case 1: damaged.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Copies a piece of the text into itself, which can repeat keys or nest records. substr
        // returns a new string, so the insert does not read from the buffer it is changing.
        default: damaged.insert(at, damaged.substr(rng() % damaged.size(), 1 + rng() % 16)); break;
      }
    }
    check_stable(damaged);
  }
}

TEST(RecordsManifestFuzz, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "{\"version\":0,\"unknown\":";
  for (int i = 0; i < 100000; ++i) deep += '[';
  // The brackets are never closed, yet the message must name the depth limit: the refusal has to
  // come while the unknown key's value is being skipped, before the text runs out.
  auto r = Manifest::from_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace zorbel
