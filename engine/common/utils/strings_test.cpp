/*
 * Pins text and list helpers to exact results: bandwidth strings to a byte rate, JSON to string
 * lists, reversal by code point, and order-keeping Map and Filter. The tests share no state.
 * Refused bandwidth text gives 0, just as "" and "7bps" do, so that result alone doesn't tell a
 * caller what was wrong.
 */
#include "engine/common/utils/slices.h"
#include "engine/common/utils/strings.h"

#include <gtest/gtest.h>

namespace bk::utils {
namespace {

TEST(StringToBps, Table) {
  struct Case {
    const char* in;
    uint64_t want;
  };
  // Results are bytes per second with decimal prefixes: "1 Kbps" is 1000 / 8 = 125, and "7bps"
  // rounds down to 0.
  const Case cases[] = {
      {"", 0},
      {"100", 12500000},  // a bare number is Mbps
      {"100 Mbps", 12500000},
      {"+100", 12500000},
      {"1 GBps", 1000000000},
      {"10 kbps", 0},  // unit letters are upper-case only
      {"-5", 0},
      {"8bps", 1},
      {"7bps", 0},
      {"1 Kbps", 125},
      {"2TBps", 2000000000000},
      {"100 Mbps ", 0},
      {" 100 Mbps", 0},
      {"100\tMBps", 100000000},
      {"100 mbps", 0},
      {"100 Mbit", 0},
      {"Mbps", 0},
      {"18446744073709551615Bps", 18446744073709551615ULL},
      {"18446744073709551616Bps", 0},  // beyond 64 bits
      {"18446744073709552 TBps", 0},   // product overflows
      {"9223372036854775807", 0},
  };
  // The quotes make leading and trailing spaces visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.in), c.want) << '"' << c.in << '"';
}

TEST(ToStringSlice, ScalarsListsAndErrors) {
  using nlohmann::json;
  auto r = ToStringSlice(json::array({1, "a.example", true, -3, 1.5}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"1", "a.example", "true", "-3", "1.5"}));
  r = ToStringSlice(json("8.8.8.8"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"8.8.8.8"});
  r = ToStringSlice(json::array());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A bare number is refused here, although numbers inside an array are accepted above.
  for (const json& bad : {json::object({{"a", 1}}), json(nullptr), json(5)}) {
    r = ToStringSlice(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
}

TEST(Reverse, CodePointsAndInvalidBytes) {
  EXPECT_EQ(Reverse(""), "");
  EXPECT_EQ(Reverse("www.example.com"), "moc.elpmaxe.www");
  EXPECT_EQ(Reverse("a\u00e9\u4e2d\U0001F600b"), "b\U0001F600\u4e2d\u00e9a");
  // The literal is split because b is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(Reverse("a\xff" "b"), "b\uFFFD" "a");
  EXPECT_EQ(Reverse("\xe4\xb8"), "\uFFFD\uFFFD");  // truncated sequence: one mark per byte
}

TEST(Slices, MapAndFilterKeepOrder) {
  const std::vector<int> in{1, 2, 3, 4};
  EXPECT_EQ(Map(in, [](int v) { return std::to_string(v * 10); }),
            (std::vector<std::string>{"10", "20", "30", "40"}));
  EXPECT_EQ(Filter(in, [](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_TRUE(Filter(in, [](int) { return false; }).empty());
}

}  // namespace
}  // namespace bk::utils
