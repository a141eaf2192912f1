/*
 * Checks property predicates at two levels: matches decides for one value, and may_match_stats
 * decides from a column's bounds and null count whether a match can be ruled out. The two treat
 * doubt in opposite ways. A comparison between kinds that do not pair, or with NaN, makes matches
 * false but makes may_match_stats true, since data may be skipped only when no row can match. Two
 * tables pin down the single cases, a cross-check ties both levels together, and the last tests
 * cover IN-list bounds and lists of predicates that must all hold.
 */
#include "storage/sst/predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorbel {
namespace {

using P = PropertyPredicate;
using S = StatScalar;
using V = PropertyValue;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the table for matches. An empty value and V::null() are separate inputs, a missing
// property and a stored null, and the table expects the same answers for both.
struct MatchCase {
  const char* name;
  P predicate;
  std::optional<V> value;  // nothing: the node lacks the property
  bool expected;
};

TEST(PropertyPredicate, Matches) {
  // Range includes both ends, so 1..5 takes 1 and 5 but not 6. An integer value pairs with Int32,
  // Int64, Date32 and timestamp constants but not with floats: 2 Eq 2.0 is false. In skips list
  // members of another kind, so {3, "a"} still matches 3 or "a". Text compares by unsigned bytes,
  // which puts the lead byte 0xC3 above 'z' (0x7A). Date and datetime values match no comparison
  // here, even with an equal constant of their own kind.
  const MatchCase cases[] = {
      {"absent IsNull", P::is_null("p"), std::nullopt, true},
      {"null IsNull", P::is_null("p"), V::null(), true},
      {"absent IsNotNull", P::is_not_null("p"), std::nullopt, false},
      {"null IsNotNull", P::is_not_null("p"), V::null(), false},
      {"value IsNotNull", P::is_not_null("p"), V::i64(0), true},
      {"value IsNull", P::is_null("p"), V::i64(0), false},
      {"absent Eq", P::eq("p", S::int64(1)), std::nullopt, false},
      {"null Ge", P::ge("p", S::int64(1)), V::null(), false},
      {"absent In", P::in("p", {S::int64(1)}), std::nullopt, false},
      {"range low end", P::range("p", S::int64(1), S::int64(5)), V::i64(1), true},
      {"range high end", P::range("p", S::int64(1), S::int64(5)), V::i64(5), true},
      {"range above", P::range("p", S::int64(1), S::int64(5)), V::i64(6), false},
      {"empty In", P::in("p", {}), V::i64(3), false},
      {"mixed In int", P::in("p", {S::int64(3), S::utf8("a")}), V::i64(3), true},
      {"mixed In text", P::in("p", {S::int64(3), S::utf8("a")}), V::str("a"), true},
      {"mixed In miss", P::in("p", {S::int64(3), S::utf8("a")}), V::str("b"), false},
      {"I64 Eq Int32", P::eq("p", S::int32(2)), V::i64(2), true},
      {"I64 Eq Int64", P::eq("p", S::int64(2)), V::i64(2), true},
      {"I64 Eq Float64", P::eq("p", S::float64(2.0)), V::i64(2), false},
      {"I64 Le Float64", P::le("p", S::float64(2.0)), V::i64(2), false},
      {"F64 Eq Int64", P::eq("p", S::int64(2)), V::f64(2.0), false},
      {"F64 Eq Float32", P::eq("p", S::float32(0.5f)), V::f64(0.5), true},
      {"F64 Lt Float64", P::lt("p", S::float64(1.0)), V::f64(0.5), true},
      // NaN is incomparable: no comparison holds, In included.
      {"NaN Eq", P::eq("p", S::float64(1.0)), V::f64(kNaN), false},
      {"NaN Eq NaN", P::eq("p", S::float64(kNaN)), V::f64(kNaN), false},
      {"NaN Eq Float32", P::eq("p", S::float32(1.0f)), V::f64(kNaN), false},
      {"NaN Lt", P::lt("p", S::float64(1.0)), V::f64(kNaN), false},
      {"NaN Gt", P::gt("p", S::float64(1.0)), V::f64(kNaN), false},
      {"NaN Le", P::le("p", S::float64(1.0)), V::f64(kNaN), false},
      {"NaN Ge", P::ge("p", S::float64(1.0)), V::f64(kNaN), false},
      {"NaN Range", P::range("p", S::float64(-1e300), S::float64(1e300)), V::f64(kNaN), false},
      {"NaN In", P::in("p", {S::float64(kNaN), S::float64(1.0)}), V::f64(kNaN), false},
      {"value vs NaN constant", P::le("p", S::float64(kNaN)), V::f64(1.0), false},
      {"IsNotNull NaN", P::is_not_null("p"), V::f64(kNaN), true},
      {"Str less", P::lt("p", S::utf8("abc")), V::str("ab"), true},
      {"Str greater", P::gt("p", S::utf8("aa")), V::str("ab"), true},
      {"Str Eq LargeUtf8", P::eq("p", S::large_utf8("ab")), V::str("ab"), true},
      {"Str unsigned bytes", P::gt("p", S::utf8("z")), V::str("\xc3\xa9"), true},
      {"Bytes Eq Binary", P::eq("p", S::binary({1, 2})), V::bytes({1, 2}), true},
      {"Bytes prefix less", P::lt("p", S::binary({1, 2})), V::bytes({1}), true},
      {"Bool order", P::lt("p", S::boolean(true)), V::boolean(false), true},
      {"Date never compares", P::eq("p", S::date32(5)), V::date(5), false},
      {"DateTime never compares", P::eq("p", S::timestamp_micros_utc(5)), V::datetime(5), false},
      {"I64 Eq Date32", P::eq("p", S::date32(5)), V::i64(5), true},
      {"I64 Eq Timestamp", P::eq("p", S::timestamp_micros_utc(-5)), V::i64(-5), true},
      {"Int32 sign-extended", P::lt("p", S::int32(-1)), V::i64(-2), true},
      {"List never compares", P::eq("p", S::int64(1)), V::list({V::i64(1)}), false},
  };
  for (const auto& c : cases) {
    // matches takes a pointer, and null stands for a missing property. The pointer refers into the
    // case itself, which outlives the call.
    const V* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(c.predicate.matches(v), c.expected) << c.name;
  }
}

// Builds statistics for one column and leaves the sketch unset. An empty min or max means the
// bound is unknown, not that the column has no values.
PropertyColumnStats stats(std::optional<S> min, std::optional<S> max, uint64_t nulls = 0, std::string name = "p") {
  PropertyColumnStats s;
  s.name = std::move(name);
  s.null_count = nulls;
  s.min = std::move(min);
  s.max = std::move(max);
  return s;
}

// One row of the pruning table. may_match false claims that no covered row can match; true only
// says that the statistics cannot rule it out.
struct PruneCase {
  const char* name;
  P predicate;
  PropertyColumnStats stats;
  bool may_match;
};

TEST(PropertyPredicate, MayMatchStats) {
  const auto ten_twenty = stats(S::int64(10), S::int64(20));
  // Bounds are inclusive: with 10..20, Lt 10 is pruned but Le 10 is kept. In {1, 30} is kept
  // although neither constant lies inside, because the list's own span 1..30 overlaps the bounds;
  // {30, 40} spans 30..40 and is pruned. Int32 bounds against an Int64 constant do not compare, so
  // even 25 is kept. One bound can be enough: Lt 0 is pruned by a minimum of 10 with the maximum
  // unknown, while Gt 99 without a maximum is kept.
  const PruneCase cases[] = {
      {"Eq 25", P::eq("p", S::int64(25)), ten_twenty, false},
      {"Lt 10", P::lt("p", S::int64(10)), ten_twenty, false},
      {"Gt 20", P::gt("p", S::int64(20)), ten_twenty, false},
      {"Ge 21", P::ge("p", S::int64(21)), ten_twenty, false},
      {"Le 9", P::le("p", S::int64(9)), ten_twenty, false},
      {"Range 21..30", P::range("p", S::int64(21), S::int64(30)), ten_twenty, false},
      {"Eq 10", P::eq("p", S::int64(10)), ten_twenty, true},
      {"Le 10", P::le("p", S::int64(10)), ten_twenty, true},
      {"Ge 20", P::ge("p", S::int64(20)), ten_twenty, true},
      {"Range 5..10", P::range("p", S::int64(5), S::int64(10)), ten_twenty, true},
      {"Range 1..5", P::range("p", S::int64(1), S::int64(5)), ten_twenty, false},
      {"In 1,30", P::in("p", {S::int64(1), S::int64(30)}), ten_twenty, true},
      {"In 30,40", P::in("p", {S::int64(40), S::int64(30)}), ten_twenty, false},
      {"In empty", P::in("p", {}), ten_twenty, false},
      {"In incomparable", P::in("p", {S::int64(30), S::utf8("a")}), ten_twenty, true},
      {"other property", P::eq("q", S::int64(25)), ten_twenty, true},
      {"Int32 stats, Int64 constant", P::eq("p", S::int64(25)), stats(S::int32(10), S::int32(20)), true},
      {"IsNull no nulls", P::is_null("p"), ten_twenty, false},
      {"IsNull with nulls", P::is_null("p"), stats(S::int64(10), S::int64(20), 3), true},
      {"IsNotNull", P::is_not_null("p"), stats(std::nullopt, std::nullopt, 5), true},
      {"Eq without min", P::eq("p", S::int64(25)), stats(std::nullopt, S::int64(20)), true},
      {"Lt without min", P::lt("p", S::int64(0)), stats(std::nullopt, S::int64(20)), true},
      {"Gt without max", P::gt("p", S::int64(99)), stats(S::int64(10), std::nullopt), true},
      {"Lt with max only known", P::lt("p", S::int64(0)), stats(S::int64(10), std::nullopt), false},
      // NaN constants and NaN bounds are incomparable: they never prune.
      {"Eq NaN", P::eq("p", S::float64(kNaN)), stats(S::float64(1), S::float64(2)), true},
      {"Lt NaN", P::lt("p", S::float64(kNaN)), stats(S::float64(1), S::float64(2)), true},
      {"Gt NaN", P::gt("p", S::float64(kNaN)), stats(S::float64(1), S::float64(2)), true},
      {"Le NaN", P::le("p", S::float64(kNaN)), stats(S::float64(1), S::float64(2)), true},
      {"Ge NaN", P::ge("p", S::float64(kNaN)), stats(S::float64(1), S::float64(2)), true},
      {"NaN max", P::gt("p", S::float64(5)), stats(S::float64(1), S::float64(kNaN)), true},
      {"In with NaN", P::in("p", {S::float64(9), S::float64(kNaN)}), stats(S::float64(1), S::float64(2)), true},
      {"float range prunes", P::gt("p", S::float64(5)), stats(S::float64(1), S::float64(2)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.predicate.may_match_stats(c.stats), c.may_match) << c.name;
}

// For every value, if a row matches, statistics covering it never prune.
TEST(PropertyPredicate, PruningNeverDropsAMatch) {
  // Holds both zeros because they compare equal: Eq 0.0 matches -0.0, so statistics made from -0.0
  // must not prune it.
  const std::vector<double> values = {-1.5, 0.0, -0.0, 2.0, 7.25, kNaN};
  std::vector<P> preds;
  // Each constant yields seven predicates, 35 in all, run against six values. 3.0 equals none of
  // the values, and NaN tests constants that cannot be ordered.
  for (double c : {-1.5, 0.0, 2.0, 3.0, kNaN}) {
    for (auto make : {P::eq, P::lt, P::le, P::gt, P::ge}) preds.push_back(make("p", S::float64(c)));
    preds.push_back(P::range("p", S::float64(c), S::float64(5.0)));
    preds.push_back(P::in("p", {S::float64(c), S::float64(7.25)}));
  }
  for (double v : values) {
    // Statistics leave NaN out, as Parquet writers do.
    const auto s = std::isnan(v) ? stats(S::float64(1.0), S::float64(1.0)) : stats(S::float64(v), S::float64(v));
    // Outside the NaN case, minimum and maximum both equal the value. That is the tightest range
    // covering it, and so the one where a wrong bound check would show first.
    for (const P& p : preds) {
      const V value = V::f64(v);
      // Only this direction is required. Statistics may let through a predicate that the value
      // fails, which costs a needless read, so that case is not checked.
      if (p.matches(&value)) {
        EXPECT_TRUE(p.may_match_stats(s)) << "value " << v;
      }
    }
  }
}

TEST(PropertyPredicate, InListBounds) {
  // The list is unsorted, so the bounds -1 and 9 must come from comparing all members, not from
  // the ends of the list.
  auto b = in_list_bounds(std::vector<S>{S::int64(3), S::int64(-1), S::int64(9), S::int64(4)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, S::int64(-1));
  EXPECT_EQ(b->second, S::int64(9));
  // No bounds are given when the members cannot all be ordered against each other, as with mixed
  // kinds or a NaN, nor for an empty list. A caller must handle the missing result before using
  // the pair.
  EXPECT_FALSE(in_list_bounds(std::vector<S>{S::int64(3), S::utf8("a")}));
  EXPECT_FALSE(in_list_bounds(std::vector<S>{}));
  EXPECT_FALSE(in_list_bounds(std::vector<S>{S::float64(1), S::float64(kNaN)}));
  // Two constants compare only when their kinds are the same, even if the contents agree. This is
  // stricter than matches, where a text value equals both a Utf8 and a LargeUtf8 constant.
  EXPECT_EQ(compare_stat_scalars(S::utf8("a"), S::large_utf8("a")), Ordering::Incomparable);
  EXPECT_EQ(compare_stat_scalars(S::int32(1), S::date32(1)), Ordering::Incomparable);
}

TEST(PropertyPredicate, Conjunctions) {
  PropertyMap props{{"age", V::i64(30)}, {"name", V::str("ann")}};
  const std::vector<P> both = {P::ge("age", S::int64(18)), P::eq("name", S::utf8("ann"))};
  EXPECT_TRUE(matches_all(both, props));
  // An empty list of predicates holds for any row, so a query without filters keeps everything.
  EXPECT_TRUE(matches_all({}, props));
  // The age test holds but email is absent, so the one failing predicate decides the result.
  const std::vector<P> missing = {P::ge("age", S::int64(18)), P::is_not_null("email")};
  EXPECT_FALSE(matches_all(missing, props));
  const std::vector<PropertyColumnStats> st = {stats(S::int64(40), S::int64(50), 0, "age")};
  // The lowest age is 40: no row can be below 40, so the data is ruled out, while a row of exactly
  // 40 would satisfy Lt 41 below.
  EXPECT_FALSE(may_match_all_stats(std::vector<P>{P::lt("age", S::int64(40))}, st));
  EXPECT_TRUE(may_match_all_stats(std::vector<P>{P::lt("age", S::int64(41))}, st));
}

}  // namespace
}  // namespace zorbel
