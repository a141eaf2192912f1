// Runtime values: text and debug forms, conversions from stored values and
// records, error texts, and the key texts of grouping and DISTINCT.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec_test_util.h"
#include "query/exec/values/compare.h"
#include "query/exec/values/value_key.h"
#include "storage/read/read.h"

namespace zorbel {
namespace {

using namespace exec_testing;

// The text form drops the kind of a scalar: the float 1.0 reads "1" exactly as the integer does,
// and null reads as the empty string. A list has no plain text of its own, so it falls back to its
// debug form, elements included.
TEST(ExecValue, TextForms) {
  struct Case {
    RuntimeValue value;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // These numbers sit where a simple conversion goes wrong. The smallest int64 has no positive
  // counterpart, so negating it to print the digits would overflow. 1e20 lies beyond int64, so a
  // whole float cannot be printed through an integer cast. Negative zero keeps its sign.
  std::vector<Case> cases = {
      {RuntimeValue::null(), ""},
      {RuntimeValue::boolean(true), "true"},
      {i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {RuntimeValue::floating(1.0), "1"},
      {RuntimeValue::floating(2.5), "2.5"},
      {RuntimeValue::floating(0.5), "0.5"},
      {RuntimeValue::floating(1e20), "100000000000000000000"},
      {RuntimeValue::floating(-0.0), "-0"},
      {RuntimeValue::floating(nan), "NaN"},
      {RuntimeValue::floating(-inf), "-inf"},
      {str("ab"), "ab"},
      {RuntimeValue::list({i64(1), i64(2)}), "List([Integer(1), Integer(2)])"},
  };
  // The failure message uses the debug form because the text form alone would not tell an integer
  // 1 from a float 1.0.
  for (const Case& c : cases) EXPECT_EQ(c.value.to_text(), c.text) << c.value.debug_text();
}

// The debug form names the kind, and whole floats keep a ".0", so values whose text forms coincide
// stay distinguishable. Tests that care about the kind of a result compare this form.
TEST(ExecValue, DebugForms) {
  struct Case {
    RuntimeValue value;
    std::string debug;
  };
  // The floats mark both ends of the plain notation: 0.0001 is written out while 0.00001 becomes
  // 1e-5, and 1e16 also takes an exponent. The map is given b before a yet prints a first, so
  // entries follow key order and not insertion order. In the escaped string, a backslash followed
  // by the letter n becomes two backslashes and n, while the real newline becomes a backslash and
  // n.
  std::vector<Case> cases = {
      {RuntimeValue::null(), "Null"},
      {i64(5), "Integer(5)"},
      {str("ab"), "String(\"ab\")"},
      {RuntimeValue::list({i64(1), RuntimeValue::null()}), "List([Integer(1), Null])"},
      {RuntimeValue::date(3), "Date(3)"},
      {RuntimeValue::datetime(-4), "DateTime(-4)"},
      {RuntimeValue::floating(1.0), "Float(1.0)"},
      {RuntimeValue::floating(1e16), "Float(1e16)"},
      {RuntimeValue::floating(0.00001), "Float(1e-5)"},
      {RuntimeValue::floating(0.0001), "Float(0.0001)"},
      {str("q\"b\\n\n"), "String(\"q\\\"b\\\\n\\n\")"},
      {RuntimeValue::bytes({0, 255}), "Bytes([0, 255])"},
      {RuntimeValue::vector({0.5f, 1.0f}), "Vector([0.5, 1.0])"},
      {RuntimeValue::map({}), "Map({})"},
      {RuntimeValue::map({{"b", i64(1)}, {"a", str("x")}}), "Map({\"a\": String(\"x\"), \"b\": Integer(1)})"},
      {RuntimeValue::path({node(1, "P")}),
       "Path([Node(NodeValue { id: NodeId(01000000-0000-0000-0000-000000000001), label: \"P\", "
       "properties: {} })])"},
      {rel("T", 1, 2, {{"w", i64(1)}}),
       "Rel(RelValue { edge_type: \"T\", src: NodeId(01000000-0000-0000-0000-000000000001), dst: "
       "NodeId(02000000-0000-0000-0000-000000000002), properties: {\"w\": Integer(1)} })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.debug_text(), c.debug);
  // The helper takes a pointer, hence the named variable; a null pointer stands for an absent
  // value and reads "None".
  RuntimeValue five = i64(5);
  EXPECT_EQ(optional_debug_text(nullptr), "None");
  EXPECT_EQ(optional_debug_text(&five), "Some(Integer(5))");
}

// Conversion has to descend through every level: the date sits in a list inside a map and must
// still come out as Date(0), not as a plain integer. Comparing debug texts checks the nested kinds
// as well as the numbers.
TEST(ExecValue, StoredValuesConvertRecursively) {
  PropertyMap inner;
  inner.emplace("z", PropertyValue::list({PropertyValue::i64(1), PropertyValue::date(0)}));
  inner.emplace("a", PropertyValue::vec({0.5f}));
  PropertyValue stored = PropertyValue::map(inner);
  RuntimeValue v = runtime_value_from_property(stored);
  EXPECT_EQ(v.debug_text(), "Map({\"a\": Vector([0.5]), \"z\": List([Integer(1), Date(0)])})");
  EXPECT_EQ(runtime_value_from_property(PropertyValue::datetime(7)).debug_text(), "DateTime(7)");
  EXPECT_EQ(runtime_value_from_property(PropertyValue::bytes({1})).debug_text(), "Bytes([1])");
}

// The two views differ only in lsn and schema_version, so equal results prove that neither field
// reaches the runtime value. Otherwise the same node read at two versions would compare as
// different.
TEST(ExecValue, RecordsDropLsnAndSchemaVersion) {
  NodeView a{"Person", node_id(1), {}, 5, 1};
  a.properties.emplace("name", PropertyValue::str("Ann"));
  NodeView b = a;
  b.lsn = 9;
  b.schema_version = 2;
  EXPECT_EQ(property_entries(a), property_entries(b));
  EdgeView e{"KNOWS", node_id(1), node_id(2), {}, 3};
  RelValue r = property_entries(e);
  EXPECT_EQ(r.edge_type, "KNOWS");
  EXPECT_EQ(r.dst, node_id(2));
}

// Copies of a node or relationship value never see a change made through
// another copy, in either direction.
TEST(ExecValue, CopiesOfNodesAndRelationshipsChangeAlone) {
  NodeValue n{node_id(1), "Person", {}};
  n.properties.emplace("age", RuntimeValue::integer(1));
  RuntimeValue original = RuntimeValue::node(n);
  RuntimeValue copy = original;
  // Writing through as_node_mut must first give this copy a payload of its own if it shares one; a
  // write to a shared payload would turn the 1 read through original into a 2.
  copy.as_node_mut().properties.insert_or_assign("age", RuntimeValue::integer(2));
  EXPECT_EQ(original.as_node().properties.at("age"), RuntimeValue::integer(1));
  EXPECT_EQ(copy.as_node().properties.at("age"), RuntimeValue::integer(2));
  // A payload that was already split off once is shared again here, and this time the older of the
  // two holders makes the change.
  RuntimeValue third = copy;
  copy.as_node_mut().properties.erase("age");
  EXPECT_EQ(third.as_node().properties.at("age"), RuntimeValue::integer(2));
  EXPECT_TRUE(copy.as_node().properties.empty());
  // Both values have the same id and label and differ only in properties, so operator== looks at
  // properties. The query equality tested through values_equal does not: there the id of a node
  // decides.
  EXPECT_FALSE(copy == third);
  EXPECT_TRUE(RuntimeValue(third) == third);

  RuntimeValue rel = RuntimeValue::rel(RelValue{"KNOWS", node_id(1), node_id(2), {}});
  RuntimeValue rel_copy = rel;
  rel_copy.as_rel_mut().properties.emplace("w", RuntimeValue::floating(0.5));
  EXPECT_TRUE(rel.as_rel().properties.empty());
  EXPECT_EQ(rel_copy.as_rel().properties.size(), 1u);
  // An unshared payload changes where it is.
  RuntimeValue alone = RuntimeValue::rel(RelValue{"KNOWS", node_id(3), node_id(4), {}});
  // The address is read through the const accessor before and after the write. Equal pointers show
  // that a sole owner pays for no copy.
  const RelValue* before = &alone.as_rel();
  alone.as_rel_mut().properties.emplace("w", RuntimeValue::integer(1));
  EXPECT_EQ(&alone.as_rel(), before);
}

// Spans are half-open byte ranges, printed as [7..12). Wrapping an EvalError in an ExecError
// leaves its text unchanged, while runtime and storage errors gain a prefix naming their source.
TEST(ExecValue, ErrorTexts) {
  EvalError e{"integer division by zero", Span{7, 12}};
  EXPECT_EQ(e.to_string(), "EvalError: integer division by zero at [7..12)");
  EXPECT_EQ(ExecError(e).to_string(), e.to_string());
  EXPECT_EQ(ExecError::runtime("UNWIND requires a list; got INTEGER").to_string(),
            "runtime: UNWIND requires a list; got INTEGER");
  StorageError fenced = StorageError::fenced(1, 2);
  EXPECT_EQ(ExecError(fenced).to_string(), "storage: " + fenced.to_string());
}

// A prefix per kind keeps the integer 1 (i:1) apart from the float 1.0 (f:1.0000000000), which is
// why DISTINCT keeps both. A node is keyed by its id alone, without its label. Map entries appear
// in key order, so two equal maps give one text however they were built.
TEST(ExecValue, KeyTexts) {
  struct Case {
    RuntimeValue value;
    std::string key;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {RuntimeValue::null(), "<null>"},
      {RuntimeValue::boolean(false), "false"},
      {i64(-3), "i:-3"},
      {RuntimeValue::floating(1.0), "f:1.0000000000"},
      {RuntimeValue::floating(-0.0), "f:-0.0000000000"},
      {RuntimeValue::floating(0.125), "f:0.1250000000"},
      {RuntimeValue::floating(nan), "f:NaN"},
      {str("a:b"), "s:a:b"},
      {RuntimeValue::list({i64(1), str("x")}), "[i:1,s:x]"},
      {RuntimeValue::map({{"b", i64(1)}, {"a", RuntimeValue::null()}}), "{a:<null>,b:i:1}"},
      {node(1, "P"), "n:01000000-0000-0000-0000-000000000001"},
      {rel("T", 1, 2),
       "r:T:01000000-0000-0000-0000-000000000001->02000000-0000-0000-0000-000000000002"},
      {RuntimeValue::date(4), "d:4"},
      {RuntimeValue::datetime(5), "dt:5"},
      {RuntimeValue::path({i64(1)}), "p:[i:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_key(c.value), c.key) << c.value.debug_text();
}

// Distinct values never share a key: floats that agree to ten decimals,
// byte strings and vectors of one length, and texts inside containers that
// spell the separators.
TEST(ExecValue, KeysOfDistinctValuesDiffer) {
  // The list pair shows why texts inside containers need escaping: joined raw, the two items a and
  // b give [s:a,s:b], and so does the single item "a,s:b". The map pair collides the same way,
  // with a text that spells out a second entry.
  std::vector<std::pair<RuntimeValue, RuntimeValue>> pairs = {
      {RuntimeValue::floating(1e-11), RuntimeValue::floating(2e-11)},
      {RuntimeValue::floating(0.1), RuntimeValue::floating(0.1 + 1e-12)},
      {RuntimeValue::bytes({1, 2}), RuntimeValue::bytes({1, 3})},
      {RuntimeValue::vector({1.0f}), RuntimeValue::vector({2.0f})},
      {RuntimeValue::list({str("a"), str("b")}), RuntimeValue::list({str("a,s:b")})},
      {RuntimeValue::map({{"a", str("b,c:i:1")}}), RuntimeValue::map({{"a", str("b")}, {"c", i64(1)}})},
  };
  for (const auto& [a, b] : pairs) EXPECT_NE(value_key(a), value_key(b)) << a.debug_text();
  // When ten decimals cannot hold the value, the shortest exact form follows after a tilde. A
  // value such as 0.125, which fits, gets no suffix.
  EXPECT_EQ(value_key(RuntimeValue::floating(1e-11)), "f:0.0000000000~1e-11");
  // Relationship types inside containers are escaped like texts.
  EXPECT_NE(value_key(RuntimeValue::list({rel("T", 1, 2), rel("U", 1, 2)})),
            value_key(RuntimeValue::list({rel("T:01000000-0000-0000-0000-000000000001->02000000-0000-0000-0000-"
                                              "000000000002,r:U",
                                              1, 2)})));
}

// Values that `=` finds equal share an equality key; values equal to nothing
// have none.
TEST(ExecValue, EqualityKeysFollowEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Unlike the grouping keys, these join integers with floats and both zeros. Nodes match by id
  // whatever their label, and relationships match whatever their properties.
  const std::vector<std::pair<RuntimeValue, RuntimeValue>> equal = {
      {i64(1), RuntimeValue::floating(1.0)},
      {RuntimeValue::floating(0.0), RuntimeValue::floating(-0.0)},
      {i64(0), RuntimeValue::floating(-0.0)},
      {RuntimeValue::list({RuntimeValue::floating(0.0)}), RuntimeValue::list({RuntimeValue::floating(-0.0)})},
      {str("a"), str("a")},
      {node(1, "P"), node(1, "Q")},
      {rel("T", 1, 2), rel("T", 1, 2, {{"w", i64(1)}})},
  };
  for (const auto& [a, b] : equal) {
    // The premise is checked first: a pair that values_equal does not accept would make the key
    // comparison below meaningless, so the test stops there.
    ASSERT_TRUE(values_equal(a, b)) << a.debug_text();
    EXPECT_EQ(equality_key(a), equality_key(b)) << a.debug_text() << " " << b.debug_text();
  }
  // The bare 1 and 1.0 are equal, but the lists [1] and [1.0] are not, so element keys must keep
  // the numeric kind.
  const std::vector<std::pair<RuntimeValue, RuntimeValue>> different = {
      {i64(1), RuntimeValue::floating(1.5)},
      {i64(1), str("1")},
      {RuntimeValue::list({i64(1)}), RuntimeValue::list({RuntimeValue::floating(1.0)})},
      {node(1, "P"), node(2, "P")},
  };
  for (const auto& [a, b] : different) {
    ASSERT_FALSE(values_equal(a, b)) << a.debug_text();
    EXPECT_NE(equality_key(a), equality_key(b)) << a.debug_text() << " " << b.debug_text();
  }
  // Each of these kinds does have a grouping key, so DISTINCT can still tell them apart; what they
  // lack is a key to be matched by.
  for (const RuntimeValue& none : {RuntimeValue::null(), RuntimeValue::floating(nan), RuntimeValue::bytes({1}),
                                   RuntimeValue::vector({1.0f}), RuntimeValue::path({i64(1)})}) {
    EXPECT_FALSE(equality_key(none).has_value()) << none.debug_text();
  }
}

}  // namespace
}  // namespace zorbel
