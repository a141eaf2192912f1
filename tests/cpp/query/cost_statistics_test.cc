// The statistics catalogue built from a manifest, and its sketch estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "query/cost/statistics.h"

namespace zorbel::plan {
namespace {

// Serialised sketch bytes of precision p with the given registers (the rest 0).
std::vector<uint8_t> sketch_bytes(uint8_t p, std::vector<uint8_t> registers = {}) {
  // The header is eight bytes, with the precision in the sixth; 2^p register bytes follow it.
  std::vector<uint8_t> out = {'H', 'L', 'L', '+', 1, p, 0, 0};
  // Short register lists are padded with zeros up to 2^p, so {1} at precision 4 means one set
  // register and fifteen empty ones. A longer list would be cut.
  registers.resize(size_t{1} << p, 0);
  out.insert(out.end(), registers.begin(), registers.end());
  return out;
}

PropertyColumnStats column(std::string name, uint64_t nulls, std::optional<StatScalar> min = {},
                           std::optional<StatScalar> max = {},
                           std::optional<std::vector<uint8_t>> sketch = {}) {
  return PropertyColumnStats{std::move(name), nulls, std::move(min), std::move(max), std::move(sketch)};
}

// Rows include the tombstones, so the live count expected from a file is rows less tombstones, and
// never below zero.
SstDescriptor node_file(std::string label, uint64_t rows, uint64_t tombstones,
                        std::vector<PropertyColumnStats> columns = {}) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(label);
  d.row_count = rows;
  d.kind_specific = KindSpecificStats::nodes(tombstones);
  d.property_stats = std::move(columns);
  return d;
}

// The average degree comes from the histogram's degree sum divided by the key count, not from the
// row count, so a test can vary the three independently.
SstDescriptor edge_file(SstKind kind, std::string type, uint64_t rows, uint64_t keys, uint64_t tombstones,
                        uint64_t max_degree, uint64_t sum_degree) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(type);
  d.row_count = rows;
  DegreeHistogram h;
  h.max_degree = max_degree;
  h.sum_degree = sum_degree;
  d.kind_specific = KindSpecificStats::edges(keys, tombstones, h);
  return d;
}

// The email property is declared twice on purpose, unique first and not unique second, so that a
// catalogue which let the later declaration win would be noticed.
Schema person_schema() {
  Schema s;
  LabelDef person{"Person", {}};
  person.properties.push_back(PropertyDef{"email", DataType::Kind::Utf8, false, true});
  person.properties.push_back(PropertyDef{"age", DataType::Kind::Int64, true, false});
  person.properties.push_back(PropertyDef{"email", DataType::Kind::Utf8, false, false});
  s.labels["Person"] = person;
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {}};
  return s;
}

TEST(Statistics, SchemaWithoutFiles) {
  Manifest m;
  m.schema = person_schema();
  const StatisticsCatalog c = StatisticsCatalog::from_manifest(m);
  ASSERT_EQ(c.labels.size(), 1u);
  const LabelStats& person = c.labels.at("Person");
  EXPECT_EQ(person.name, "Person");
  EXPECT_EQ(person.node_count, 0u);
  ASSERT_EQ(person.properties.size(), 2u);
  // The first declaration of a name wins.
  EXPECT_TRUE(person.properties.at("email").unique);
  EXPECT_EQ(person.properties.at("age"), PropertyStats{});
  const EdgeTypeStats& knows = c.edge_types.at("KNOWS");
  EXPECT_EQ(knows.src_label, std::optional<std::string>("Person"));
  EXPECT_EQ(knows.dst_label, std::optional<std::string>("Person"));
  EXPECT_EQ(knows.edge_count, 0u);
  EXPECT_EQ(knows.avg_out_degree, 0.0);
  EXPECT_EQ(c.total_nodes, 0u);
  EXPECT_EQ(c.total_edges, 0u);
}

// Nodes are live rows summed over the files: (10 - 2) + (5 - 0) = 13. Minimum and maximum widen
// over both files, from 20..40 and 10..30 to 10..40.
TEST(Statistics, NodeFilesAddCountsAndColumnStatistics) {
  Manifest m;
  m.schema = person_schema();
  // The prefix "prop_" is stripped from column names. A name without the whole prefix, such as
  // "prop", is kept as it is, and "prop_" itself leaves the empty name.
  m.ssts.push_back(node_file("Person", 10, 2,
                             {column("prop_age", 3, StatScalar::int64(20), StatScalar::int64(40)),
                              column("prop", 1), column("prop_", 0)}));
  m.ssts.push_back(node_file("Person", 5, 0, {column("prop_age", 1, StatScalar::int64(10), StatScalar::int64(30))}));
  m.ssts.push_back(node_file("Other", 3, 9, {column("prop_x", 0)}));
  const StatisticsCatalog c = StatisticsCatalog::from_manifest(m);
  const LabelStats& person = c.labels.at("Person");
  EXPECT_EQ(person.node_count, 13u);
  const PropertyStats& age = person.properties.at("age");
  EXPECT_EQ(age.null_count, 4u);
  // Non-null values are counted from live rows, file by file: (8 - 3) + (5 - 1) = 9. Counting from
  // all rows would give 11.
  EXPECT_EQ(age.non_null_count, 9u);
  EXPECT_EQ(age.min, StatScalar::int64(10));
  EXPECT_EQ(age.max, StatScalar::int64(40));
  EXPECT_FALSE(age.unique);
  EXPECT_EQ(person.properties.count("prop"), 1u);
  EXPECT_EQ(person.properties.count(""), 1u);
  // More tombstones than rows adds no node; an undeclared label is added.
  EXPECT_EQ(c.labels.at("Other").node_count, 0u);
  EXPECT_FALSE(c.labels.at("Other").properties.at("x").unique);
  EXPECT_EQ(c.total_nodes, 13u);
}

TEST(Statistics, MinimaAndMaximaAcrossKindsAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No schema is set, so the label and its property come from the files alone, merged in the order
  // given.
  auto merged = [](std::vector<SstDescriptor> files) {
    Manifest m;
    m.ssts = std::move(files);
    return StatisticsCatalog::from_manifest(m).labels.at("L").properties.at("x");
  };
  // Values of different kinds are still ordered: text sorts below int64 here, so the minimum is
  // the text and the maximum the number.
  PropertyStats s = merged({node_file("L", 1, 0, {column("prop_x", 0, StatScalar::int64(5), StatScalar::int64(5))}),
                            node_file("L", 1, 0, {column("prop_x", 0, StatScalar::utf8("a"), StatScalar::utf8("a"))})});
  EXPECT_EQ(s.min, StatScalar::utf8("a"));
  EXPECT_EQ(s.max, StatScalar::int64(5));
  // NaN compares with nothing, so the later file's value is taken whichever side holds the NaN.
  // The result depends on file order, which is why both orders are checked.
  s = merged({node_file("L", 1, 0, {column("prop_x", 0, StatScalar::float64(nan))}),
              node_file("L", 1, 0, {column("prop_x", 0, StatScalar::float64(1.0))})});
  EXPECT_EQ(s.min, StatScalar::float64(1.0));
  s = merged({node_file("L", 1, 0, {column("prop_x", 0, StatScalar::float64(1.0))}),
              node_file("L", 1, 0, {column("prop_x", 0, StatScalar::float64(nan))})});
  ASSERT_TRUE(s.min);
  EXPECT_TRUE(std::isnan(s.min->as_float64()));
  // An absent minimum neither replaces nor is taken over.
  s = merged({node_file("L", 1, 0, {column("prop_x", 0)}),
              node_file("L", 1, 0, {column("prop_x", 0, StatScalar::int64(3))}),
              node_file("L", 1, 0, {column("prop_x", 0)})});
  EXPECT_EQ(s.min, StatScalar::int64(3));
}

// Forward files supply the edge count and the out-degrees, inverse files only the in-degrees;
// counting both would count each edge twice. For KNOWS the edges are (10 - 2) + (6 - 0) = 14.
TEST(Statistics, EdgeFiles) {
  Manifest m;
  m.schema = person_schema();
  m.ssts.push_back(edge_file(SstKind::EdgesFwd, "KNOWS", 10, 4, 2, 5, 10));
  m.ssts.push_back(edge_file(SstKind::EdgesFwd, "KNOWS", 6, 2, 0, 3, 6));
  m.ssts.push_back(edge_file(SstKind::EdgesInv, "KNOWS", 16, 8, 7, 9, 16));
  m.ssts.push_back(edge_file(SstKind::EdgesFwd, "LIKES", 3, 0, 0, 0, 0));
  m.ssts.push_back(edge_file(SstKind::EdgesInv, "SEEN", 4, 2, 0, 2, 4));
  const StatisticsCatalog c = StatisticsCatalog::from_manifest(m);
  const EdgeTypeStats& knows = c.edge_types.at("KNOWS");
  EXPECT_EQ(knows.edge_count, 14u);  // inverse tombstones count nowhere
  // Sums are divided after merging, (10 + 6) / (4 + 2). Averaging the two files' own averages, 2.5
  // and 3, would give 2.75 instead.
  EXPECT_EQ(knows.avg_out_degree, 16.0 / 6.0);
  EXPECT_EQ(knows.max_out_degree, 5u);
  EXPECT_EQ(knows.avg_in_degree, 2.0);
  EXPECT_EQ(knows.max_in_degree, 9u);
  const EdgeTypeStats& likes = c.edge_types.at("LIKES");
  // A file with zero keys must give an average of 0 and not a division by zero.
  EXPECT_EQ(likes.avg_out_degree, 0.0);
  EXPECT_FALSE(likes.src_label);
  // An inverse file alone adds the type but no edges.
  EXPECT_EQ(c.edge_types.at("SEEN").edge_count, 0u);
  EXPECT_EQ(c.edge_types.at("SEEN").avg_in_degree, 2.0);
  // Only the forward files count here: 14 for KNOWS and 3 for LIKES.
  EXPECT_EQ(c.total_edges, 17u);
}

TEST(Statistics, SketchEstimates) {
  auto estimate = [](uint8_t p, std::vector<uint8_t> registers) {
    // The span views a temporary vector that lives until the end of this statement, so decoding
    // has to finish reading the bytes within it.
    auto s = HllSketch::decode(std::span<const uint8_t>(sketch_bytes(p, std::move(registers))));
    EXPECT_TRUE(s.ok());
    return sketch_distinct_count(*s);
  };
  EXPECT_EQ(estimate(4, {}), 0u);
  EXPECT_EQ(estimate(4, {1}), 1u);  // round(16 ln(16/15))
  EXPECT_EQ(estimate(10, {}), 0u);
  // Every register 1: Z = m / 2, E = 2 alpha m, no correction (V = 0).
  const double alpha = 0.7213 / (1 + 1.079 / 1024.0);
  // The estimate is about 1475.7 and rounds to 1476. That is below 2.5 * 1024 = 2560, where the
  // small-range correction would apply, but the correction needs at least one empty register.
  EXPECT_EQ(estimate(10, std::vector<uint8_t>(1024, 1)), static_cast<uint64_t>(std::llround(2 * alpha * 1024)));
}

// The count agrees with the raw estimator summed with ldexp, for registers
// of every value a stored sketch can hold (0 to 255), sparse or full.
TEST(Statistics, SketchEstimatesOverEveryRegisterValue) {
  auto reference = [](uint8_t p, const std::vector<uint8_t>& registers) {
    const double m = std::ldexp(1.0, p);
    const double alpha = p == 4 ? 0.673 : p == 5 ? 0.697 : p == 6 ? 0.709 : 0.7213 / (1.0 + 1.079 / m);
    double z = 0.0;
    uint64_t zeros = 0;
    for (uint8_t r : registers) {
      // Register values reach 255, so the power of two is made with ldexp; an integer shift by
      // that much would be undefined.
      z += std::ldexp(1.0, -static_cast<int>(r));
      if (r == 0) ++zeros;
    }
    double e = alpha * m * m / z;
    // Small estimates switch to linear counting over the empty registers. With no empty register
    // the logarithm would divide by zero, hence the second condition.
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    const double rounded = std::round(e);
    if (std::isnan(rounded) || rounded < 0.0) return uint64_t{0};
    // The constant is 2^64. Converting a double that large to uint64_t is undefined, so the result
    // saturates before the cast.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
  };
  struct Case {
    uint8_t p;
    std::vector<uint8_t> registers;
  };
  // The ramp puts each value from 0 to 255 in one register. In the high case nearly all registers
  // hold 60, which makes the estimate about 8.5e20, beyond 2^64, and so reaches the saturating
  // branch. The spread mixes the values 0 to 22 over 4096 registers.
  std::vector<uint8_t> ramp(256), high(1024, 60), spread(4096);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<uint8_t>((i * 37) % 23);
  high[0] = 255;
  const std::vector<Case> cases = {{4, {0, 3, 7, 1}}, {8, ramp}, {10, high}, {12, spread}, {12, {}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> registers = c.registers;
    registers.resize(size_t{1} << c.p, 0);
    auto s = HllSketch::decode(std::span<const uint8_t>(sketch_bytes(c.p, registers)));
    // Fatal on purpose: the next line dereferences the decoded sketch.
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(sketch_distinct_count(*s), reference(c.p, registers)) << "precision " << int(c.p);
  }
}

TEST(Statistics, SketchesMergeAcrossFilesOrGiveNoCount) {
  // Each entry becomes one file with one column; nullopt stands for a column stored without a
  // sketch.
  auto ndv = [](std::vector<std::optional<std::vector<uint8_t>>> sketches) {
    Manifest m;
    for (auto& s : sketches) m.ssts.push_back(node_file("L", 1, 0, {column("prop_x", 0, {}, {}, std::move(s))}));
    return StatisticsCatalog::from_manifest(m).labels.at("L").properties.at("x").ndv;
  };
  // Register-wise maximum: {1, 0, ...} and {0, 1, 0, ...} give two set registers.
  EXPECT_EQ(ndv({sketch_bytes(4, {1}), sketch_bytes(4, {0, 1})}), 2u);
  EXPECT_EQ(ndv({sketch_bytes(10, {1}), sketch_bytes(12, {1})}), std::nullopt);
  // A count from only some of the files would be too low, so one file without a sketch drops the
  // count for good. Here the first and third sketches agree, yet the third must not bring it back.
  EXPECT_EQ(ndv({sketch_bytes(4, {1}), std::nullopt, sketch_bytes(4, {1})}), std::nullopt);
  // The same holds when the first file is the one without a sketch: a later sketch must not start
  // a fresh count.
  EXPECT_EQ(ndv({std::nullopt, sketch_bytes(4, {1})}), std::nullopt);
  // Bytes that do not decode, whether cut short or with the wrong leading bytes, count as a
  // missing sketch and do not fail the whole catalogue.
  EXPECT_EQ(ndv({sketch_bytes(4, {1}), std::vector<uint8_t>{'H', 'L', 'L'}}), std::nullopt);
  EXPECT_EQ(ndv({std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}}), std::nullopt);
}

TEST(Statistics, MergeOfDifferentPrecisionsFails) {
  HllSketch a(10);
  const HllSketch b(12);
  auto r = merge_sketch(a, b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("HLL merge precision mismatch: 10 vs 12"), std::string::npos);
}

// Adding 5 to the largest value would wrap to 4 in plain unsigned arithmetic, so a huge label
// would look tiny to the planner. Both files hold only nulls, so the non-null count stays 0.
TEST(Statistics, CountsSaturate) {
  Manifest m;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  m.ssts.push_back(node_file("L", max, 0, {column("prop_x", max)}));
  m.ssts.push_back(node_file("L", 5, 0, {column("prop_x", 5)}));
  const StatisticsCatalog c = StatisticsCatalog::from_manifest(m);
  EXPECT_EQ(c.labels.at("L").node_count, max);
  EXPECT_EQ(c.labels.at("L").properties.at("x").null_count, max);
  EXPECT_EQ(c.labels.at("L").properties.at("x").non_null_count, 0u);
  EXPECT_EQ(c.total_nodes, max);
}

}  // namespace
}  // namespace zorbel::plan
