/*
 * Pins down the value rules of override expressions, including the exact error texts. A table
 * drives EvaluateOverrideBinary through its operators, and smaller tests cover what the table
 * cannot express or what has its own function: NaN and infinity, deep against shallow combination,
 * sort order, unique keys, containment and flattening.
 */
#include "engine/adapter/provider/override/override_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bk::provider {
namespace {

using V = OverrideValue;

V L(std::initializer_list<V> items) { return V::MakeList(items); }

struct BinCase {
  const char* op;
  V left;
  V right;
  V want;              // used when err is empty
  // Empty means the row must succeed and is checked against want. Otherwise the row must fail with
  // exactly this message, and want is ignored.
  const char* err = "";
};

TEST(OverrideValueTest, BinaryOperatorTable) {
  // The literal decides the kind: V(1) is an integer, V(1.0) a real and V() null. Several rows
  // depend on it, such as "ab" * 2.0 being refused although 2.0 is whole, and [1] - [1.0] removing
  // nothing.
  const std::vector<BinCase> cases = {
      {"+", V(1), V(2), V(3)},
      {"+", V(1), V(2.5), V(3.5)},
      {"/", V(7), V(2), V(3.5)},
      {"%", V(7), V(2), V(1)},
      {"%", V(-7), V(2), V(-1)},
      {"%", V(7), V(-1), V(0)},
      {"%", V(7), V(0), V(), "cannot modulo by zero"},
      {"*", V("ab"), V(3), V("ababab")},
      {"*", V(3), V("ab"), V("ababab")},
      {"*", V("ab"), V(0), V("")},
      {"*", V("ab"), V(2.0), V(), "string multiplier must be a non-negative integer"},
      {"*", V("ab"), V(-1), V(), "string multiplier must be a non-negative integer"},
      {"*", V("ab"), V(10000001), V(), "string multiplier cannot exceed 10 million"},
      {"+", V("a"), V(1), V("a1")},
      {"+", V(true), V("x"), V("truex")},
      {"+", V("a"), V(), V("a")},
      {"+", V("a"), L({}), V(), "cannot add string and !!seq"},
      {"+", V(true), V(false), V(), "operator + cannot be used with !!bool and !!bool"},
      {"+", V(), L({V(1)}), L({V(1)})},
      {"+", L({V(1)}), V(2), L({V(1), V(2)})},
      {"+", L({V(1)}), L({V(2), V(3)}), L({V(1), V(2), V(3)})},
      {"+", L({V(1)}), V(), L({V(1)})},
      {"+", V::MakeMap({{"a", V(1)}}), V(1), V(), "cannot add mapping and !!int"},
      {"-", L({V(1), V(2), V(2), V(3)}), L({V(2)}), L({V(1), V(3)})},
      {"-", L({V(1)}), V(1), V(), "!!int cannot be subtracted from !!seq"},
      {"-", L({V(1)}), L({V(1.0)}), L({V(1)})},
      {"-", V(), V(5), V(5)},
      {"*", V::MakeMap({{"a", V(1)}}), V("x"), V(), "cannot multiply mapping and !!str"},
      {"*", L({V(1)}), L({V(2)}), L({V(2)})},
      {"*", V(4), V(), V(4)},
      {"/", V("a,b"), V(","), L({V("a"), V("b")})},
      {"/", V(""), V(","), L({})},
      {"/", V("ab"), V(""), L({V("a"), V("b")})},
      {"/", V("ab"), V(1), V(), "operator / cannot be used with !!str and !!int"},
      {"==", V(1), V(1.0), V(false)},
      {"==", V("1"), V(1), V(true)},
      {"==", V("true"), V(true), V(true)},
      {"==", L({}), L({}), V(false)},
      {"==", V(), V(), V(true)},
      {"!=", V(), V(1), V(true)},
      {"<=", V(), V(), V(true)},
      {"<", V(), V(), V(false)},
      {"<", V(), V(1), V(false)},
      {">", V("b"), V("a"), V(true)},
      {"<", V(1), V(2.5), V(true)},
      {"<", V("a"), V(1), V(), "cannot compare !!str and !!int"},
      {"<", V(1), V("a"), V(), "cannot compare number and !!str"},
      {"<", V(true), V(false), V(), "cannot compare !!bool and !!bool"},
      {"<", L({}), V(1), V(), "cannot compare !!seq and !!int"},
      {"//", V(false), V("r"), V("r")},
      {"//", V(0), V("r"), V(0)},
      {"and", V(1), V(), V(false)},
      {"or", V(false), V(""), V(true)},
      {"^", V(1), V(1), V(), "unsupported operator \"^\""},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what identifies a failing one.
    SCOPED_TRACE(fmt::format("{} {} {}", OverrideYamlText(c.left), c.op, OverrideYamlText(c.right)));
    auto got = EvaluateOverrideBinary(c.op, c.left, c.right);
    if (*c.err != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // OverrideEqual is used because it looks inside lists and tells 3 from 3.0. OverrideYQEqual
    // would reject any list result and accept "1" for 1.
    EXPECT_TRUE(OverrideEqual(*got, c.want)) << OverrideYamlText(*got);
  }
}

// NaN is not equal to itself, so the table's equality check could not confirm it. The left operand
// 7.5 makes this a real modulo, where an integer one would report an error.
TEST(OverrideValueTest, RealEdgeCases) {
  auto nan = EvaluateOverrideBinary("%", V(7.5), V(0));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
  auto inf = EvaluateOverrideBinary("/", V(1), V(0));
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->AsFloat()));
  // Exactly 10 million repeats is still accepted; the table holds the first refused count,
  // 10000001.
  auto big = EvaluateOverrideBinary("*", V("a"), V(10000000));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->AsString().size(), 10000000u);
  // The two values sit on either side of the point where the printed form switches to an exponent.
  EXPECT_EQ(OverridePrintedForm(V(1e6)), "1e+06");
  EXPECT_EQ(OverridePrintedForm(V(100000.0)), "100000");
}

// Both operators get the same inputs, so the results differ just by how the shared key o is
// combined.
TEST(OverrideValueTest, MergeIsDeepAddIsShallow) {
  V a = V::MakeMap({{"o", V::MakeMap({{"x", V(1)}, {"y", V(2)}})}});
  V b = V::MakeMap({{"o", V::MakeMap({{"y", V(3)}})}});
  auto merged = EvaluateOverrideBinary("*", a, b);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(OverrideEqual(*merged, V::MakeMap({{"o", V::MakeMap({{"x", V(1)}, {"y", V(3)}})}})));
  auto added = EvaluateOverrideBinary("+", a, b);
  ASSERT_TRUE(added.has_value());
  // The whole inner map was replaced, so x is gone and the sum equals b.
  EXPECT_TRUE(OverrideEqual(*added, b));
}

TEST(OverrideValueTest, SortOrderAndUniqueKeys) {
  // One value from each scalar rank, in ascending order. Checking neighbours covers each step from
  // one rank to the next.
  const std::vector<V> ordered = {V(), V(true), V(3), V("a")};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto c = CompareOverrideSortValues(ordered[i], ordered[i + 1]);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, -1);
  }
  // Two maps share a rank, which is what triggers the error; a map against a scalar would simply
  // be ordered.
  auto bad = CompareOverrideSortValues(V::MakeMap({}), V::MakeMap({}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "sort only supports scalar array values in override-expr");
  // Text, integer and real meet on the same key, because the key is the printed form without its
  // kind.
  EXPECT_EQ(*OverrideUniqueKey(V("1")), "1");
  EXPECT_EQ(*OverrideUniqueKey(V(1)), "1");
  EXPECT_EQ(*OverrideUniqueKey(V(1.0)), "1");
  EXPECT_EQ(*OverrideUniqueKey(V()), "null");
}

TEST(OverrideValueTest, ContainsAndFlatten) {
  V seq = L({V("foobar"), V("baz")});
  // "bar" is found as part of "foobar", since list elements may contain the wanted text rather
  // than equal it.
  EXPECT_TRUE(OverrideContains(seq, L({V("bar"), V("baz")})));
  EXPECT_FALSE(OverrideContains(seq, L({V("qux")})));
  V m = V::MakeMap({{"a", V::MakeMap({{"b", V("hello")}})}, {"c", V(1)}});
  EXPECT_TRUE(OverrideContains(m, V::MakeMap({{"a", V::MakeMap({{"b", V("ell")}})}})));
  // The key exists, but the integer 1 does not equal the real 1.0, and a number contains nothing.
  EXPECT_FALSE(OverrideContains(m, V::MakeMap({{"c", V(1.0)}})));
  V nested = L({V(1), L({V(2), L({V(3)})})});
  // The same nested list is flattened without limit, by one level and not at all.
  EXPECT_TRUE(OverrideEqual(FlattenOverrideArray(nested.AsList(), -1), L({V(1), V(2), V(3)})));
  EXPECT_TRUE(OverrideEqual(FlattenOverrideArray(nested.AsList(), 1), L({V(1), V(2), L({V(3)})})));
  EXPECT_TRUE(OverrideEqual(FlattenOverrideArray(nested.AsList(), 0), nested));
}

}  // namespace
}  // namespace bk::provider
