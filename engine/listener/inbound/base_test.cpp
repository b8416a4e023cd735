/*
 * Checks Base::New against a table of listen and port texts, comparing RawAddress on success and
 * the error message on failure, and then tests the limit on the number of ranges from both sides.
 */
#include "engine/listener/inbound/base.h"

#include <gtest/gtest.h>

namespace bk::listener::inbound {
namespace {

TEST(InboundBase, PortListsAndAddresses) {
  struct Case {
    std::string listen, port;
    std::string raw;  // or the error
    bool ok = true;
  };
  // Builds "1000,1001,...,1027", exactly the 28 pieces allowed, and then a list with one more.
  std::string pieces28, pieces29;
  for (int i = 0; i < 28; ++i) pieces28 += (i ? "," : "") + std::to_string(1000 + i);
  pieces29 = pieces28 + ",2000";
  // A reversed range comes out in ascending order, empty pieces vanish, and an IPv6 host gets
  // brackets.
  const Case cases[] = {
      {"", "7890", "0.0.0.0:7890"},
      {"127.0.0.1", "7890,7892-7893", "127.0.0.1:7890,127.0.0.1:7892,127.0.0.1:7893"},
      {"127.0.0.1", " 7891-7890 ", "127.0.0.1:7890,127.0.0.1:7891"},
      {"127.0.0.1", "7890/ [7891] ,,", "127.0.0.1:7890,127.0.0.1:7891"},
      {"::", "7890", "[::]:7890"},
      {"::", "", "[::]:0"},
      {"127.0.0.1", "*", "127.0.0.1:0"},
      {"", "", "0.0.0.0:0"},
      {"localhost", "7890", "", false},
      {"127.0.0.1", "70000", "invalid range: 70000", false},
      {"127.0.0.1", "1-2-3", "invalid range: 1-2-3", false},
      {"127.0.0.1", "a", "invalid range: a", false},
      {"127.0.0.1", pieces29, "intRanges error, too many ranges to use, maximum support 28 ranges", false},
  };
  for (const auto& c : cases) {
    BaseOption o;
    o.NameStr = "in";
    o.Listen = c.listen;
    o.Port = c.port;
    auto b = Base::New(o);
    if (!c.ok) {
      ASSERT_FALSE(b) << c.listen << " " << c.port;
      // An empty raw in a failing case, as for "localhost", means that only the failure itself is
      // checked, not its text.
      if (!c.raw.empty()) {
        EXPECT_EQ(b.error().Message(), c.raw);
      }
      continue;
    }
    ASSERT_TRUE(b) << c.port << ": " << b.error().Message();
    EXPECT_EQ(b->RawAddress(), c.raw);
    if (c.listen.empty()) {
      EXPECT_EQ(o.Listen, "0.0.0.0");  // the record shows the default
    }
  }
  BaseOption o;
  o.Port = pieces28;
  auto b = Base::New(o);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Addresses().size(), 28u);
}

}  // namespace
}  // namespace bk::listener::inbound
