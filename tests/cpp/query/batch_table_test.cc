// Columns and node ids shared with a cache are read in place and copied
// before any change, so the cache's buffers never change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "query/exec/batch/fresh_vector.h"
#include "query/exec/batch/table.h"
#include "query/exec/values/compare.h"

namespace zorbel::batch {
namespace {

// Fresh buffers hold their fill at every size: below the hint, hinted, and
// touched on threads (whose pages are written before the cells are).
TEST(BatchTable, FreshBuffersHoldTheirFillAtEverySize) {
  for (std::size_t bytes : {std::size_t{40}, kFreshHintFrom + 8, kFreshTouchFrom + 4096 * 3 + 8}) {
    SCOPED_TRACE(bytes);
    const std::size_t n = bytes / sizeof(int64_t);
    const std::vector<int64_t> v = fresh_vector<int64_t>(n, -7);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(std::count(v.begin(), v.end(), -7), static_cast<std::ptrdiff_t>(n));
    const std::string text = fresh_text(bytes + 1);
    ASSERT_EQ(text.size(), bytes + 1);
    EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
  }
}

// Picked cells are copied into unfilled room at every size, in the rows'
// order, repeats and all; gathers of ids do the same on both sides of the
// size from which their room is touched and written on threads.
TEST(BatchTable, PickedCellsFollowTheRowsAtEverySize) {
  const auto id_of = [](uint32_t k) {
    std::array<uint8_t, NodeId::kSize> bytes{};
    for (std::size_t b = 0; b < 4; ++b) bytes[b] = static_cast<uint8_t>(k >> (8 * b));
    bytes[15] = 1;
    return NodeId(bytes);
  };
  const std::size_t id_touch = kFreshTouchFrom / sizeof(NodeId);
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kFreshHintFrom / sizeof(int64_t) + 3,
                        kFreshTouchFrom / sizeof(int64_t) + 1, id_touch - 1, id_touch + 7}) {
    SCOPED_TRACE(n);
    // Backwards, with every seventh row taken twice.
    std::vector<uint32_t> rows;
    for (std::size_t i = n; i-- > 0;) {
      rows.push_back(static_cast<uint32_t>(i));
      if (i % 7 == 0) rows.push_back(static_cast<uint32_t>(i));
    }
    std::vector<int64_t> ints(n);
    for (std::size_t i = 0; i < n; ++i) ints[i] = static_cast<int64_t>(i) * 3 - 1;
    const std::vector<int64_t> picked = picked_vector(ints.data(), rows);
    ASSERT_EQ(picked.size(), rows.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) wrong += picked[i] != ints[rows[i]];
    EXPECT_EQ(wrong, 0u);

    NodeSlot nodes;
    nodes.labels = {"L"};
    std::vector<NodeId>& ids = nodes.ids.own();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(id_of(static_cast<uint32_t>(i)));
    const Slot gathered = gather_slot(Slot(nodes), rows);
    const NodeIds& got = std::get<NodeSlot>(gathered).ids;
    ASSERT_EQ(got.size(), rows.size());
    wrong = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) wrong += !(got[i] == id_of(rows[i]));
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(BatchTable, SharedBuffersAreReadInPlaceAndCopiedBeforeAChange) {
  auto ints = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{1, 2, 3});
  Column c = Column::shared_ints(ints);
  EXPECT_EQ(c.int_data(), ints->data());
  EXPECT_EQ(c.value(2), RuntimeValue::integer(3));
  c.append(Column::ints({4}));
  c.set_null(0);
  EXPECT_EQ(*ints, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(c.size(), 4u);
  EXPECT_TRUE(c.is_null(0));
  EXPECT_EQ(c.value(3), RuntimeValue::integer(4));

  auto ends = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{1, 3});
  auto text = std::make_shared<const std::string>("abc");
  Column s = Column::shared_strs(ends, text);
  EXPECT_EQ(s.str_at(1), "bc");
  s.append(Column::strs({1}, "d"));
  EXPECT_EQ(s.str_at(2), "d");
  EXPECT_EQ(*text, "abc");
  EXPECT_EQ(*ends, (std::vector<uint32_t>{1, 3}));

  auto floats = std::make_shared<const std::vector<double>>(std::vector<double>{0.5});
  Column f = Column::shared_floats(floats);
  const Column copy = f;
  f.append(Column::floats({1.5}));
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(*floats, std::vector<double>{0.5});
  EXPECT_EQ(f.float_at(1), 1.5);

  std::array<uint8_t, NodeId::kSize> bytes{};
  bytes[0] = 7;
  auto ids = std::make_shared<const std::vector<NodeId>>(std::vector<NodeId>{NodeId(bytes)});
  NodeIds shared(ids);
  EXPECT_EQ(&shared[0], ids->data());
  shared.push_back(NodeId());
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_EQ(shared.size(), 2u);
  // A vector made here is changed in place while nothing else holds it.
  NodeIds own(std::vector<NodeId>{NodeId()});
  const NodeId* at = &own[0];
  own.own()[0] = NodeId(bytes);
  EXPECT_EQ(&own[0], at);
}

// A gather of every row in order shares the buffers of what it gathers,
// which a change to either copies first; any other gather copies the cells
// picked; with names, only their slots are gathered.
TEST(BatchTable, GathersOfEveryRowInOrderShareTheBuffers) {
  Table t;
  t.rows = 3;
  t.slots.emplace("i", Column::ints({1, 2, 3}));
  t.slots.emplace("s", Column::strs({1, 3, 6}, "abcdef"));
  NodeSlot nodes;
  std::array<uint8_t, NodeId::kSize> bytes{};
  for (uint8_t k = 0; k < 3; ++k) {
    bytes[0] = k;
    nodes.ids.push_back(NodeId(bytes));
  }
  nodes.labels = {"L"};
  nodes.properties.emplace("p", Column::floats({0.5, 1.5, 2.5}));
  t.slots.emplace("n", nodes);
  const auto ints_of = [](const Table& table) { return std::get<Column>(table.slots.at("i")).int_data(); };
  const auto ids_of = [](const Table& table) { return std::get<NodeSlot>(table.slots.at("n")).ids.values().data(); };

  const std::vector<uint32_t> every{0, 1, 2};
  Table same = t.gather(every);
  EXPECT_EQ(ints_of(same), ints_of(t));
  EXPECT_EQ(ids_of(same), ids_of(t));
  EXPECT_EQ(same.to_rows(), t.to_rows());
  std::get<Column>(same.slots.at("i")).set_null(0);
  std::get<NodeSlot>(same.slots.at("n")).ids.own()[2] = NodeId();
  EXPECT_FALSE(std::get<Column>(t.slots.at("i")).is_null(0));
  EXPECT_EQ(std::get<NodeSlot>(t.slots.at("n")).ids[2], NodeId(bytes));
  EXPECT_EQ(std::get<Column>(t.slots.at("s")).gather(every).str_bytes().data(),
            std::get<Column>(t.slots.at("s")).str_bytes().data());

  struct Case {
    std::vector<uint32_t> rows;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {{{2, 1, 0}, {2, 1, 0}}, {{0, 1}, {0, 1}}, {{0, 0, 1, 2}, {0, 0, 1, 2}}, {{}, {}}};
  const std::vector<Row> whole = t.to_rows();
  for (const Case& c : cases) {
    const Table picked = t.gather(c.rows);
    ASSERT_EQ(picked.rows, c.rows.size());
    if (!c.rows.empty()) {
      EXPECT_NE(ints_of(picked), ints_of(t));
    }
    for (std::size_t r = 0; r < c.expected.size(); ++r) EXPECT_EQ(picked.row(r), whole[c.expected[r]]);
  }

  const VariableSet only{"s", "absent"};
  for (const std::vector<uint32_t>& rows : {every, std::vector<uint32_t>{1}}) {
    const Table named = t.gather(rows, nullptr, &only);
    EXPECT_EQ(named.rows, rows.size());
    ASSERT_EQ(named.slots.size(), 1u);
    EXPECT_EQ(std::get<Column>(named.slots.at("s")).str_at(0), rows[0] == 0 ? "a" : "bc");
  }
}

// Appending keeps packed columns packed beside columns of Nulls, and node
// slots node slots across labels and properties held on one side only; the
// rows are those of both tables in turn.
// A gather of node ids whose places are known keeps them: each picked
// row's place still names its id, in any order and with rows repeated.
TEST(BatchTable, GathersOfNodeIdsKeepTheirPlaces) {
  const auto id = [](uint8_t n) {
    NodeId::Bytes b{};
    b[0] = n;
    return NodeId(b);
  };
  auto distinct = std::make_shared<const std::vector<NodeId>>(std::vector<NodeId>{id(1), id(3), id(5), id(7)});
  NodeSlot nodes;
  nodes.ids = std::vector<NodeId>{id(5), id(1), id(7), id(5), id(3)};
  nodes.ids.set_places(std::make_shared<const IdPlaces>(IdPlaces{distinct, {2, 0, 3, 2, 1}}));
  Table t;
  t.rows = 5;
  t.slots.emplace("n", nodes);
  const std::vector<std::vector<uint32_t>> picks = {{4, 0}, {3, 3, 1}, {2}, {}, {0, 1, 2, 3, 4}};
  for (const std::vector<uint32_t>& rows : picks) {
    SCOPED_TRACE(rows.size());
    const Table gathered = t.gather(rows);
    const NodeSlot& got = std::get<NodeSlot>(gathered.slots.at("n"));
    ASSERT_EQ(got.ids.size(), rows.size());
    const IdPlaces* places = got.ids.places();
    ASSERT_NE(places, nullptr);
    EXPECT_EQ(places->ids, distinct);
    ASSERT_EQ(places->place.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ((*places->ids)[places->place[r]], got.ids[r]);
  }
  // Ids without places gather none.
  NodeSlot plain;
  plain.ids = std::vector<NodeId>{id(2), id(4)};
  Table u;
  u.rows = 2;
  u.slots.emplace("n", plain);
  const Table gathered = u.gather(std::vector<uint32_t>{1});
  EXPECT_EQ(std::get<NodeSlot>(gathered.slots.at("n")).ids.places(), nullptr);
}

TEST(BatchTable, AppendedTablesHoldTheRowsOfBoth) {
  const auto node = [](uint8_t n) {
    NodeId::Bytes b{};
    b[15] = n;
    return NodeId(b);
  };
  Table first;
  first.rows = 2;
  first.slots.emplace("i", Column::ints({1, 2}));
  first.slots.emplace("s", Column::nulls_of(2));
  NodeSlot a;
  a.ids = std::vector<NodeId>{node(1), node(2)};
  a.labels = {"A"};
  a.properties.emplace("x", Column::ints({5, 6}));
  first.slots.emplace("n", a);
  Table second;
  second.rows = 3;
  second.slots.emplace("i", Column::nulls_of(3));
  second.slots.emplace("s", Column::strs({1, 1, 3}, "abc"));
  NodeSlot b;
  b.ids = std::vector<NodeId>{node(3), node(1), node(4)};
  b.labels = {"B", "A"};
  b.row_labels = {0, 1, 0};
  b.present = {1, 1, 0};
  b.properties.emplace("y", Column::strs({1, 2, 2}, "pq"));
  second.slots.emplace("n", b);
  second.slots.emplace("only", Column::ints({7, 8, 9}));

  std::vector<Row> want = first.to_rows();
  for (Row& row : want) row.emplace("only", RuntimeValue::null());
  for (Row& row : second.to_rows()) want.push_back(std::move(row));
  Table both = first;
  append_table(both, second);
  EXPECT_EQ(both.rows, 5u);
  EXPECT_EQ(std::get<Column>(both.slots.at("i")).kind(), Column::Kind::Int);
  EXPECT_EQ(std::get<Column>(both.slots.at("s")).kind(), Column::Kind::Str);
  EXPECT_TRUE(std::holds_alternative<NodeSlot>(both.slots.at("n")));
  const std::vector<Row> got = both.to_rows();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < got.size(); ++r) {
    EXPECT_EQ(got[r].size(), want[r].size()) << r;
    for (const auto& [name, value] : want[r]) EXPECT_TRUE(values_identical(got[r].at(name), value)) << r << name;
  }
}

}  // namespace
}  // namespace zorbel::batch
