#include "storage/sst/node_column_choice.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sst/node_file_test_util.h"

namespace zorbel {
namespace {

using testing::live_row;
using testing::nid;
using testing::tomb_row;
using K = DataType::Kind;
using PV = PropertyValue;

std::vector<std::pair<std::string, DataType>> columns(const std::vector<NodeSstRow>& rows) {
  std::vector<std::pair<std::string, DataType>> out;
  for (const PropertyDef& p : choose_node_columns(rows)) {
    EXPECT_TRUE(p.nullable);
    EXPECT_FALSE(p.unique);
    out.emplace_back(p.name, p.data_type);
  }
  return out;
}

// Each name takes the kind most of its values have, when those values are
// on one live row in 16 or more: integers and floats apart, texts, booleans,
// bytes and vectors (of their most common dimension). Nulls, dates, rare
// names and names a column may not carry stay out; so do tombstones.
TEST(NodeColumnChoice, MostCommonKindOfEachCarriedName) {
  std::vector<NodeSstRow> rows;
  for (uint64_t k = 0; k < 64; ++k) {
    PropertyMap p;
    p.emplace("i", k % 4 == 0 ? PV::f64(0.5) : PV::i64(static_cast<int64_t>(k)));
    p.emplace("f", k % 4 == 0 ? PV::i64(1) : PV::f64(1.5));
    p.emplace("s", k % 2 == 0 ? PV::str("plain") : PV::str("with \"escapes\""));
    p.emplace("b", PV::boolean(k % 3 == 0));
    p.emplace("n", PV::null());
    p.emplace("d", PV::date(3));
    if (k % 16 == 0) p.emplace("few", PV::i64(1));   // 4 of 64: one in 16
    if (k == 5) p.emplace("once", PV::str("x"));      // 1 of 64
    p.emplace("v", k % 3 == 0 ? PV::vec({1, 2, 3}) : PV::vec({1, 2}));
    if (k % 5 == 0) p.emplace("raw", PV::bytes({1, 2}));
    rows.push_back(live_row(nid(k + 1), p));
    rows.push_back(tomb_row(nid(k + 1, 1)));
  }
  EXPECT_EQ(columns(rows), (std::vector<std::pair<std::string, DataType>>{
                               {"b", K::Bool},
                               {"f", K::Float64},
                               {"few", K::Int64},
                               {"i", K::Int64},
                               {"raw", K::Binary},
                               {"s", K::Utf8},
                               {"v", DataType::float_vector(2)},
                           }));
}

TEST(NodeColumnChoice, NothingToChoose) {
  EXPECT_TRUE(columns({}).empty());
  EXPECT_TRUE(columns({tomb_row(nid(1)), tomb_row(nid(2))}).empty());
  EXPECT_TRUE(columns({live_row(nid(1), {}), live_row(nid(2), {{"n", PV::null()}})}).empty());
  // A record that does not decode counts as a row without properties.
  EXPECT_EQ(columns({NodeSstRow{Bytes::copy_of("{not json"), nid(1), 1}, live_row(nid(2), {{"a", PV::i64(1)}})}),
            (std::vector<std::pair<std::string, DataType>>{{"a", K::Int64}}));
}

// Many rows are sampled evenly; the most carried names win when there are
// more than a label may have.
TEST(NodeColumnChoice, ManyRowsAndManyNames) {
  std::vector<NodeSstRow> rows;
  for (uint64_t k = 0; k < 200000; ++k) {
    PropertyMap p;
    p.emplace("a", PV::i64(static_cast<int64_t>(k)));
    if (k % 2 == 0) p.emplace("half", PV::str("x"));
    if (k % 100 == 0) p.emplace("rare", PV::str("x"));
    rows.push_back(live_row(nid(k + 1), p));
  }
  EXPECT_EQ(columns(rows), (std::vector<std::pair<std::string, DataType>>{{"a", K::Int64}, {"half", K::Utf8}}));

  std::vector<NodeSstRow> wide;
  for (uint64_t k = 0; k < 4; ++k) {
    PropertyMap p;
    for (size_t n = 0; n < kColumnChoiceMax + 10; ++n) {
      // Names "p000" ... ; the last ten on fewer rows.
      char name[8];
      std::snprintf(name, sizeof name, "p%03zu", n);
      if (n < kColumnChoiceMax || k == 0) p.emplace(name, PV::i64(1));
    }
    wide.push_back(live_row(nid(k + 1), p));
  }
  const auto chosen = columns(wide);
  ASSERT_EQ(chosen.size(), kColumnChoiceMax);
  EXPECT_EQ(chosen.back().first, "p" + std::to_string(kColumnChoiceMax - 1));
}

}  // namespace
}  // namespace zorbel
