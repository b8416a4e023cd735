#include "core/dns_policy.h"

#include <gtest/gtest.h>

namespace bk::core {
namespace {

using J = nlohmann::ordered_json;

TEST(DnsPolicy, Expansion) {
  J p = {{"+.example.com", "A"}, {"*.cdn.example.com", "B"}};
  auto r = expandNameserverPolicy(p, {"a.example.com", "x.cdn.example.com", "other.org"});
  EXPECT_EQ(r, J({{"a.example.com", "A"}, {"x.cdn.example.com", "B"}}));
  EXPECT_EQ(domainPatternScore("+.example.com", "a.example.com"), 104);
  EXPECT_EQ(domainPatternScore("*.cdn.example.com", "x.cdn.example.com"), 107);
  EXPECT_EQ(domainPatternScore("+.example.com", "badexample.com"), -1);

  // Exact beats any pattern.
  EXPECT_EQ(expandNameserverPolicy(J{{"a.example.com", "A"}, {"+.example.com", "B"}}, {"a.example.com"}),
            J({{"a.example.com", "A"}}));
  // Qualified keys pass through; a combined key serves each domain.
  J q = {{"geosite:cn", J::array({"1.1.1.1"})}, {" +.Example.COM , +.example.org ", "C"}};
  auto e = expandNameserverPolicy(q, {"a.example.com", "example.org"});
  EXPECT_EQ(e, J({{"geosite:cn", J::array({"1.1.1.1"})}, {"a.example.com", "C"}, {"example.org", "C"}}));
  // A leading dot needs a label before it.
  EXPECT_EQ(expandNameserverPolicy(J{{".example.com", "D"}}, {"example.com", "a.example.com"}),
            J({{"a.example.com", "D"}}));
}

TEST(DnsPolicy, Simplification) {
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.com", "X"}, {"b.example.com", "X"}}), J({{"+.example.com", "X"}}));
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.com", "X"}, {"b.example.com", "Y"}}),
            J({{"a.example.com", "X"}, {"b.example.com", "Y"}}));
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.com", "X"}}), J({{"a.example.com", "X"}}));
  EXPECT_EQ(simplifyDomainPolicy(J{{"+.example.com", "Z"}, {"a.example.com", "X"}, {"b.example.com", "X"}}),
            J({{"+.example.com", "Z"}, {"a.example.com", "X"}, {"b.example.com", "X"}}));
  // Lists in another order are the same servers; a text is not a list.
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.com", J::array({"1", "2"})}, {"b.example.com", J::array({"2", "1"})}}),
            J({{"+.example.com", J::array({"1", "2"})}}));
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.com", "1"}, {"b.example.com", J::array({"1"})}}).size(), 2u);
  EXPECT_EQ(simplifyDomainPolicy(J{{"example.com", "X"}, {"example.org", "X"}}).size(), 2u);
  // Hosts under a multi-label public suffix fold to their own domain, never
  // to the suffix.
  EXPECT_EQ(simplifyDomainPolicy(J{{"a.example.co.uk", "X"}, {"b.example.co.uk", "X"}, {"shop.co.uk", "X"}}),
            J({{"shop.co.uk", "X"}, {"+.example.co.uk", "X"}}));
}

}  // namespace
}  // namespace bk::core
