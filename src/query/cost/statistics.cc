/*
 * Turns a manifest into the planner's statistics in steps that must keep their order. The schema
 * is entered first, so declared labels, properties and edge types exist even when no file mentions
 * them. Then each file descriptor is folded in, counts going straight into the catalogue while
 * degree sums, key sums and decoded sketches gather in a Working record. Last come the figures
 * that need complete totals: averages, non-null counts and distinct counts.
 */
#include "query/cost/statistics.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace zorbel::plan {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Testing a against kMax - b cannot wrap, whereas testing a + b could: with a = kMax - 1 and b = 3
// the test compares kMax - 1 with kMax - 3 and returns kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The column name of a declared property is "prop_" and the property name.
std::string property_name_of_column(const std::string& column) {
  // 5 is the length of the prefix: "prop_age" gives "age", while "age" or "pro" comes back
  // unchanged.
  if (column.size() >= 5 && column.compare(0, 5, "prop_") == 0) return column.substr(5);
  return column;
}

LabelStats& find_or_add_label(StatisticsCatalog& c, const std::string& name) {
  auto it = c.labels.find(name);
  if (it == c.labels.end()) it = c.labels.emplace(name, LabelStats{name, 0, {}}).first;
  return it->second;
}

EdgeTypeStats& find_or_add_edge_type(StatisticsCatalog& c, const std::string& name) {
  auto it = c.edge_types.find(name);
  if (it == c.edge_types.end()) {
    EdgeTypeStats s;
    s.name = name;
    it = c.edge_types.emplace(name, std::move(s)).first;
  }
  return it->second;
}

std::optional<HllSketch> decode_sketch(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  auto decoded = HllSketch::decode(std::span<const uint8_t>(bytes->data(), bytes->size()));
  if (!decoded.ok()) return std::nullopt;
  return std::move(*decoded);
}

// Working state of one build: degree and key sums per edge type, and one
// sketch slot per (label, property); an empty slot never fills again.
struct Working {
  std::map<std::string, uint64_t> fwd_degree, fwd_keys, inv_degree, inv_keys;
  std::map<std::pair<std::string, std::string>, std::optional<HllSketch>> sketches;
};

// The first file seen for a pair fills the slot, even with nothing. After that, one missing,
// undecodable or mismatched sketch empties it, because a union lacking one file's values could
// count too few: for sketches A, none, C the slot goes A, empty, empty, and the distinct count
// stays absent.
void update_sketch_slot(Working& w, const std::string& label, const std::string& property,
                        const std::optional<std::vector<uint8_t>>& bytes) {
  auto key = std::make_pair(label, property);
  auto it = w.sketches.find(key);
  if (it == w.sketches.end()) {
    w.sketches.emplace(std::move(key), decode_sketch(bytes));
    return;
  }
  std::optional<HllSketch>& slot = it->second;
  if (!slot) return;
  std::optional<HllSketch> other = decode_sketch(bytes);
  if (!other || !merge_sketch(*slot, *other).ok()) slot.reset();
}

void add_node_file(StatisticsCatalog& c, Working& w, const SstDescriptor& d) {
  const auto* nodes = d.kind_specific.as_nodes();
  // Tombstones are taken off the row count: 100 rows with 8 tombstones add 92 nodes. A descriptor
  // without node details counts all its rows.
  const uint64_t live = floor_sub(d.row_count, nodes ? nodes->tombstone_count : 0);
  LabelStats& label = find_or_add_label(c, d.scope);
  label.node_count = saturating_add(label.node_count, live);
  c.total_nodes = saturating_add(c.total_nodes, live);
  for (const PropertyColumnStats& col : d.property_stats) {
    const std::string name = property_name_of_column(col.name);
    PropertyStats& p = label.properties[name];
    p.null_count = saturating_add(p.null_count, col.null_count);
    // A bound missing from this file leaves the one held so far; a first bound is taken as it is.
    if (!p.min) {
      p.min = col.min;
    } else if (col.min && !StatScalar::less_than(*p.min, *col.min)) {
      p.min = col.min;
    }
    if (!p.max) {
      p.max = col.max;
    } else if (col.max && StatScalar::less_than(*p.max, *col.max)) {
      p.max = col.max;
    }
    update_sketch_slot(w, d.scope, name, col.ndv_estimate);
  }
}

// Forward files supply the edge counts and out-degree figures, inverse files only the in-degree
// ones, so an edge listed in both kinds counts once.
void add_edge_file(StatisticsCatalog& c, Working& w, const SstDescriptor& d, const Schema& schema) {
  const auto* edges = d.kind_specific.as_edges();
  const uint64_t keys = edges ? edges->key_count : 0;
  const uint64_t tombstones = edges ? edges->tombstone_count : 0;
  const uint64_t max_degree = edges ? edges->degree_histogram.max_degree : 0;
  const uint64_t sum_degree = edges ? edges->degree_histogram.sum_degree : 0;
  EdgeTypeStats& s = find_or_add_edge_type(c, d.scope);
  if (d.kind == SstKind::EdgesFwd) {
    const uint64_t live = floor_sub(d.row_count, tombstones);
    s.edge_count = saturating_add(s.edge_count, live);
    if (auto def = schema.edge_types.find(d.scope); def != schema.edge_types.end()) {
      s.src_label = def->second.src_label;
      s.dst_label = def->second.dst_label;
    }
    if (max_degree > s.max_out_degree) s.max_out_degree = max_degree;
    w.fwd_degree[d.scope] += sum_degree;
    w.fwd_keys[d.scope] += keys;
    c.total_edges = saturating_add(c.total_edges, live);
  } else {
    if (max_degree > s.max_in_degree) s.max_in_degree = max_degree;
    w.inv_degree[d.scope] += sum_degree;
    w.inv_keys[d.scope] += keys;
  }
}

// One function serves both directions through the pointer to member. A degree sum of 12 over 4
// keys gives 3.0; with no keys the division is skipped and the field keeps its initial 0.0.
void set_averages(StatisticsCatalog& c, const std::map<std::string, uint64_t>& degrees,
                  const std::map<std::string, uint64_t>& keys, double EdgeTypeStats::*field) {
  for (const auto& [name, degree_sum] : degrees) {
    auto k = keys.find(name);
    const uint64_t key_sum = k == keys.end() ? 0 : k->second;
    if (key_sum == 0) continue;
    find_or_add_edge_type(c, name).*field =
        static_cast<double>(degree_sum) / static_cast<double>(key_sum);
  }
}

}  // namespace

Status<StorageError> merge_sketch(HllSketch& target, const HllSketch& other) {
  if (target.precision() != other.precision()) {
    return Err(StorageError::invariant("HLL merge precision mismatch: " +
                                       std::to_string(target.precision()) + " vs " +
                                       std::to_string(other.precision())));
  }
  target.merge(other);
  return Ok();
}

namespace {

// 2^-r for every register value r: exact powers of two, so a sum over them
// equals one of ldexp(1.0, -r) term by term.
constexpr std::array<double, 256> kInversePowers = [] {
  std::array<double, 256> t{};
  double v = 1.0;
  for (double& x : t) {
    // Entries run 1, 0.5, 0.25 and so on down to 2^-255, far above the smallest normal double, so
    // no halving rounds.
    x = v;
    v *= 0.5;
  }
  return t;
}();

}  // namespace

uint64_t sketch_distinct_count(const HllSketch& sketch) {
  const uint8_t p = sketch.precision();
  const double m = std::ldexp(1.0, p);
  double alpha;
  switch (p) {
    case 4: alpha = 0.673; break;
    case 5: alpha = 0.697; break;
    case 6: alpha = 0.709; break;
    default: alpha = 0.7213 / (1.0 + 1.079 / m); break;
  }
  double z = 0.0;
  uint64_t zeros = 0;
  for (uint8_t r : sketch.registers()) {
    z += kInversePowers[r];
    if (r == 0) ++zeros;
  }
  double e = alpha * m * m / z;
  // At small counts many registers are still 0, and their share tells more than the raw estimate.
  // With p = 4, m is 16 and the limit 40: if 8 registers are 0, e becomes 16 * ln 2, about 11.09,
  // and the result is 11; if all 16 are 0, ln 1 gives exactly 0.
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  const double rounded = std::round(e);
  if (std::isnan(rounded) || rounded < 0.0) return 0;
  // The literal is 2^64, one more than kMax. Converting a double that large to uint64_t is
  // undefined, so it is caught before the cast.
  if (rounded >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(rounded);
}

StatisticsCatalog StatisticsCatalog::from_manifest(const Manifest& manifest) {
  StatisticsCatalog c;
  Working w;
  const Schema& schema = manifest.schema;

  for (const auto& [name, def] : schema.labels) {
    LabelStats& label = find_or_add_label(c, name);
    for (const PropertyDef& prop : def.properties) {
      // A property declared twice under one label keeps its first definition, unique flag
      // included.
      if (label.properties.count(prop.name) != 0) continue;
      PropertyStats s;
      s.unique = prop.unique;
      label.properties.emplace(prop.name, std::move(s));
    }
  }
  for (const auto& [name, def] : schema.edge_types) {
    auto [it, added] = c.edge_types.try_emplace(name);
    if (!added) continue;
    it->second.name = name;
    it->second.src_label = def.src_label;
    it->second.dst_label = def.dst_label;
  }

  for (const SstDescriptor& d : manifest.ssts) {
    switch (d.kind) {
      case SstKind::Nodes: add_node_file(c, w, d); break;
      case SstKind::EdgesFwd:
      case SstKind::EdgesInv: add_edge_file(c, w, d, schema); break;
    }
  }

  set_averages(c, w.fwd_degree, w.fwd_keys, &EdgeTypeStats::avg_out_degree);
  set_averages(c, w.inv_degree, w.inv_keys, &EdgeTypeStats::avg_in_degree);

  // Node counts are final only now that the files are all in; subtracting inside the file loop
  // would use partial totals.
  for (auto& [name, label] : c.labels) {
    for (auto& [prop, s] : label.properties) s.non_null_count = floor_sub(label.node_count, s.null_count);
  }

  for (const auto& [key, slot] : w.sketches) {
    if (!slot) continue;
    auto label = c.labels.find(key.first);
    if (label == c.labels.end()) continue;
    auto prop = label->second.properties.find(key.second);
    if (prop == label->second.properties.end()) continue;
    prop->second.ndv = sketch_distinct_count(*slot);
  }
  return c;
}

}  // namespace zorbel::plan
