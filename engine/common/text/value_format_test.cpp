/*
 * Pins the exact text that FormatDuration, V and Sprint give for durations, scalars, errors, empty
 * values and lists. Each check compares a whole string, so a change in spacing, precision or
 * choice of unit fails it.
 */
#include "engine/common/text/value_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace bk::text {
namespace {

using namespace std::chrono_literals;

// The rows cover each unit from nanoseconds up to hours. LLONG_MIN has no positive int64
// counterpart, so a formatter that simply negates its input would overflow on that row.
TEST(Duration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1100us, "1.1ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4005ms, "2h3m4.005s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(LLONG_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(DefaultForm, Values) {
  EXPECT_EQ(V(std::string("text")), "text");
  EXPECT_EQ(V("lit"), "lit");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(-42), "-42");
  EXPECT_EQ(V(static_cast<unsigned char>(200)), "200");
  EXPECT_EQ(V(1e6), "1e+06");
  EXPECT_EQ(V(5s), "5s");
  EXPECT_EQ(V(Error("dial failed")), "dial failed");
  EXPECT_EQ(V(nullptr), "<nil>");
  EXPECT_EQ(V(std::optional<int>()), "<nil>");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
}

// A space needs a non-text value on both sides: 1 and 2 get one, while 2 and "b" do not.
TEST(DefaultForm, SprintSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
  EXPECT_EQ(Sprint("100%", " done"), "100% done");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace bk::text
