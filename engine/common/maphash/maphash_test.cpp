#include "engine/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bk::maphash {
namespace {

TEST(MapHashTest, SeedsAndTexts) {
  Seed a = MakeSeed(), b = MakeSeed();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Equal values hash equally whatever their type; seeds and lengths matter.
  EXPECT_EQ(Comparable(a, std::string("conn-1")), Comparable(a, std::string_view("conn-1")));
  EXPECT_NE(Comparable(a, std::string("conn-1")), Comparable(b, std::string("conn-1")));
  std::set<uint64_t> seen;
  std::string s;
  for (int i = 0; i < 100; ++i) {
    seen.insert(Comparable(a, s));
    s.push_back('\0');
  }
  EXPECT_EQ(seen.size(), 100u);  // runs of zero bytes of every length differ
  seen.clear();
  for (int i = 0; i < 10000; ++i) seen.insert(Comparable(a, "key-" + std::to_string(i)) & 0xffff'ffff);
  EXPECT_GT(seen.size(), 9990u);
}

}  // namespace
}  // namespace bk::maphash
