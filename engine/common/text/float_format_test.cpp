/*
 * Checks both text forms against tables of expected strings, then feeds random values through them
 * and reads the text back. The tables fix the layout, above all next to the limits where plain
 * decimals change to exponents, and the random test covers the digits.
 */
#include "engine/common/text/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace bk::text {
namespace {

TEST(FloatFormat, DefaultPrintForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // 999999 and 1e6, like 0.0001 and 0.00001, lie on either side of a switch to exponent form.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5e-300, "2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

// Widened to double first, 0.1f would need many more digits than "0.1".
TEST(FloatFormat, Float32UsesItsOwnShortestDigits) {
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(FormatFloat32(3.4028235e38f), "3.4028235e+38");
}

TEST(FloatFormat, JSONForm) {
  // The plain range is wider here: 1e20 is written out in full and 1e21 is not, and 0.000001 is
  // the smallest power of ten kept plain.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.want;
}

// Whatever the layout, the text must read back to the same value.
TEST(FloatFormat, RoundTrips) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    // Random bit patterns spread over the whole exponent range, which random decimal values would
    // hardly do.
    std::memcpy(&v, &bits, sizeof v);
    // NaN never compares equal to itself, and the JSON form writes null for it and for infinities.
    if (!std::isfinite(v)) continue;
    EXPECT_EQ(std::strtod(FormatFloat(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatJSONFloat(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace bk::text
