/*
 * These tests feed small texts through RulesParse and RulesParseInline and check which entries
 * survive and what they match. Parse builds a new strategy for each text, so no state passes from
 * one case to the next. Count and Has then look at the result from outside, through the entry
 * count and through Match.
 */
#include "engine/rules/provider/strategy.h"

#include "engine/rules/common/domain.h"

#include <gtest/gtest.h>

namespace bk::rules::provider {
namespace {

// The span only borrows the string, which must outlive the parse.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<RuleStrategyPtr> Parse(const std::string& content, RuleBehavior b, RuleFormat f) {
  common::ParseRuleFunc parse = [](const std::string& tp, const std::string& payload, const std::string& target,
                                   const std::vector<std::string>&, const common::SubRulesPtr&) -> Result<constant::RulePtr> {
    if (tp == "DOMAIN-SUFFIX") return constant::RulePtr(common::NewDomainSuffix(payload, target));
    return Failf("unsupported rule type: {}", tp);
  };
  return RulesParse(Bytes(content), NewStrategy(b, parse), f);
}

std::int64_t Count(const std::string& content, RuleBehavior b, RuleFormat f) {
  auto r = Parse(content, b, f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  // -1 is no possible count, so a failed parse cannot pass for an empty set.
  return r ? (*r)->Count() : -1;
}

bool Has(const RuleStrategyPtr& s, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  return s->Match(m, {});
}

TEST(RulesParse, TextAndYaml) {
  EXPECT_EQ(Count("# c\n// c\n\n   \n", RuleBehavior::Domain, RuleFormat::TextRule), 0);
  // The carriage return is trimmed with the blanks, so files with CRLF line ends work.
  EXPECT_EQ(Count(" a.com \r\n+.b.org\n//x\n", RuleBehavior::Domain, RuleFormat::TextRule), 2);
  EXPECT_EQ(Count("payload:\n  - a.com\n  - 'b.com'\n", RuleBehavior::Domain, RuleFormat::YamlRule), 2);
  // The comment above the head is passed over, the quoted item and the one with a note go through
  // the YAML parser, and ~ is null and dropped, which leaves 2.
  EXPECT_EQ(Count("# head\npayload:\n  - \"a.com\"\n  - b.com # note\n  - ~\n", RuleBehavior::Domain,
                  RuleFormat::YamlRule),
            2);
  EXPECT_EQ(Count("rules:\n  - a.com\n", RuleBehavior::Domain, RuleFormat::YamlRule), 1);
  // The one-line list form needs a line feed to end quietly.
  auto no_lf = Parse("payload: [a.com, b.com]", RuleBehavior::Domain, RuleFormat::YamlRule);
  ASSERT_FALSE(no_lf.has_value());
  EXPECT_EQ(no_lf.error().Message(), "file must have a `payload` field");
  EXPECT_EQ(Count("payload: [a.com, b.com]\n", RuleBehavior::Domain, RuleFormat::YamlRule), 0);
  // A quoted item broken over two lines is not one entry.
  auto broken = Parse("payload:\n  - 'a.\n  com'\n  - c.com\n", RuleBehavior::Domain, RuleFormat::YamlRule);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)->Count(), 1);
  EXPECT_TRUE(Has(*broken, "c.com"));
  // 9 is no named format, so the parse must refuse it before it looks at the content.
  EXPECT_EQ(Parse("a", RuleBehavior::Domain, static_cast<RuleFormat>(9)).error().Message(), "invalid format");
}

TEST(RulesParse, DomainEntries) {
  auto s = Parse("+.example.com\nbad/slash.com\n.sub.org\nexact.net\n*.one.io\n", RuleBehavior::Domain,
                 RuleFormat::TextRule);
  ASSERT_TRUE(s.has_value());
  // Five lines go in, and the one with a slash is refused.
  EXPECT_EQ((*s)->Count(), 4);
  EXPECT_TRUE(Has(*s, "example.com"));
  EXPECT_TRUE(Has(*s, "a.b.example.com"));
  // A leading dot covers names below sub.org but not sub.org itself, unlike "+." which covers
  // both.
  EXPECT_FALSE(Has(*s, "sub.org"));
  EXPECT_TRUE(Has(*s, "x.sub.org"));
  EXPECT_TRUE(Has(*s, "exact.net"));
  EXPECT_FALSE(Has(*s, "a.exact.net"));
  EXPECT_TRUE(Has(*s, "a.one.io"));
  // The star stands for exactly one label.
  EXPECT_FALSE(Has(*s, "a.b.one.io"));
  // The sniffed host wins.
  constant::Metadata m;
  m.Host = "nothing.test";
  m.SniffHost = "exact.net";
  EXPECT_TRUE((*s)->Match(m, {}));
}

TEST(RulesParse, IpcidrEntries) {
  auto s = Parse("10.0.0.0/8\nnot-an-ip\n2001:db8::/32\n", RuleBehavior::IPCIDR, RuleFormat::TextRule);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Count(), 2);
  constant::Metadata m;
  m.Host = "h";
  int resolves = 0;
  constant::RuleMatchHelper h;
  // Plays a resolver: the address it writes during Match is the one that is then compared.
  h.ResolveIP = [&] {
    ++resolves;
    m.DstIP = *net::IpAddr::Parse("10.9.9.9");
  };
  EXPECT_TRUE((*s)->Match(m, h));
  EXPECT_EQ(resolves, 1);
  constant::Metadata host_only;
  host_only.Host = "h";
  // Without a callback or an address there is nothing to compare, so the result is a miss.
  EXPECT_FALSE((*s)->Match(host_only, {}));
}

TEST(RulesParse, ClassicalEntries) {
  auto s = Parse("MATCH\nRULE-SET,x\nSUB-RULE,(DOMAIN,a),b\nDOMAIN-SUFFIX,example.com\nFOO,bar\n",
                 RuleBehavior::Classical, RuleFormat::TextRule);
  ASSERT_TRUE(s.has_value());
  // Only the DOMAIN-SUFFIX line is kept. MATCH, RULE-SET and SUB-RULE are refused before the
  // parser is asked, and FOO by the parser itself.
  EXPECT_EQ((*s)->Count(), 1);
  EXPECT_TRUE(Has(*s, "a.example.com"));
  EXPECT_FALSE(Has(*s, "example.org"));
}

TEST(RulesParseInline, SkipsEmpty) {
  // The null parser is fine here because domain entries never reach it.
  auto s = RulesParseInline({"a.com", "", "b.com"}, NewStrategy(RuleBehavior::Domain, nullptr));
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(Has(s, "b.com"));
}

}  // namespace
}  // namespace bk::rules::provider
