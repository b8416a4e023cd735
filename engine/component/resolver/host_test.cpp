#include "engine/component/resolver/host.h"

#include <gtest/gtest.h>

namespace bk::resolver {
namespace {

TEST(HostValueTest, Forms) {
  auto one = NewHostValue({"::ffff:10.0.0.1"}).value();
  EXPECT_FALSE(one.IsDomain);
  EXPECT_EQ(one.IPs.at(0).String(), "10.0.0.1");
  auto alias = NewHostValue({".Target.example."}).value();
  EXPECT_TRUE(alias.IsDomain);
  EXPECT_EQ(alias.Domain, "Target.example");
  EXPECT_EQ(alias.RandIP().error().Message(), "value type is error");
  EXPECT_EQ(NewHostValue({}).error().Message(), "value is empty");
  EXPECT_EQ(NewHostValue({"nodots"}).error().Message(), "invalid domain");
  EXPECT_FALSE(NewHostValue({"1.1.1.1", "not-ip"}));
  EXPECT_EQ(NewHostValue({"1.1.1.1", "::1"}).value().IPs.size(), 2u);
}

TEST(HostsSearchTest, AliasesAndSystemFile) {
  Hosts h;
  ASSERT_TRUE(h.Insert("nas.lan", NewHostValue({"192.168.1.2"}).value()));
  ASSERT_TRUE(h.Insert("alias.lan", NewHostValue({"nas.lan"}).value()));
  ASSERT_TRUE(h.Insert("outside.lan", NewHostValue({"www.example.com"}).value()));
  ASSERT_TRUE(h.Insert("loop-a.lan", NewHostValue({"loop-b.lan"}).value()));
  ASSERT_TRUE(h.Insert("loop-b.lan", NewHostValue({"loop-a.lan"}).value()));

  auto a = h.Search("alias.lan", false, nullptr);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.value->IPs.at(0).String(), "192.168.1.2");
  auto c = h.Search("alias.lan", true, nullptr);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.value->Domain, "nas.lan");
  // An alias whose target is not in the table: the entry, but not found.
  auto o = h.Search("outside.lan", false, nullptr);
  EXPECT_FALSE(o.found);
  ASSERT_TRUE(o.value && o.value->IsDomain);
  // An address entry asked as alias is not found.
  EXPECT_FALSE(h.Search("nas.lan", true, nullptr).found);
  // Aliases pointing at each other end instead of spinning.
  EXPECT_FALSE(h.Search("loop-a.lan", false, nullptr).found);
  EXPECT_FALSE(h.Search("absent.lan", false, nullptr).value);
}

}  // namespace
}  // namespace bk::resolver
