/*
 * Runs rule lines through parseRule and String() and checks both the parts and the text written
 * back. The table covers spacing, option order, missing targets and commas inside a payload;
 * SUB-RULE has a test of its own because its last part goes to another field.
 */
#include "core/config/parsed_rule.h"

#include <gtest/gtest.h>

namespace bk::core::config {
namespace {

TEST(ParsedRule, SplitsAndWritesBack) {
  struct Case {
    const char* line;
    const char* type;
    const char* payload;
    const char* target;
    bool hasTarget;
    const char* out;
  };
  // The two lines with both options differ in their order but give the same output, with src
  // first. The DOMAIN line shows no-resolve being taken off before the target is read, then
  // dropped on writing.
  const Case cases[] = {
      {"IP-CIDR, 10.0.0.0/8 , DIRECT ,no-resolve", "IP-CIDR", "10.0.0.0/8", "DIRECT", true,
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"IP-CIDR,1.2.3.0/24,DIRECT,no-resolve,src", "IP-CIDR", "1.2.3.0/24", "DIRECT", true,
       "IP-CIDR,1.2.3.0/24,DIRECT,src,no-resolve"},
      {"IP-CIDR,1.2.3.0/24,DIRECT,src,no-resolve", "IP-CIDR", "1.2.3.0/24", "DIRECT", true,
       "IP-CIDR,1.2.3.0/24,DIRECT,src,no-resolve"},
      {"DOMAIN,a.com,Proxy,no-resolve", "DOMAIN", "a.com", "Proxy", true, "DOMAIN,a.com,Proxy"},
      {"MATCH", "MATCH", "", "", false, "MATCH"},
      {"MATCH,Proxy", "MATCH", "", "Proxy", true, "MATCH,Proxy"},
      {"MATCH,DIRECT,no-resolve", "MATCH", "", "DIRECT", true, "MATCH,DIRECT"},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),REJECT", "AND", "((DOMAIN,a),(NETWORK,UDP))", "REJECT", true,
       "AND,((DOMAIN,a),(NETWORK,UDP)),REJECT"},
      {"GEOIP,CN", "GEOIP", "CN", "", false, "GEOIP,CN"},
  };
  for (const auto& c : cases) {
    // Adds the rule line to a failure message, since the checks in the loop are shared by all
    // rows.
    SCOPED_TRACE(c.line);
    parsedRule r = parseRule(c.line);
    EXPECT_EQ(r.ruleType, c.type);
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.hasTarget, c.hasTarget);
    EXPECT_EQ(r.String(), c.out);
  }
}

TEST(ParsedRule, SubRuleTargetIsNotATarget) {
  parsedRule r = parseRule("SUB-RULE,(NETWORK,tcp),sub1");
  // Code that rewrites targets tests hasTarget, so a sub-rule named like a group must not set it.
  EXPECT_FALSE(r.hasTarget);
  EXPECT_EQ(r.subRuleTarget, "sub1");
  EXPECT_EQ(r.payload, "(NETWORK,tcp)");
  EXPECT_EQ(r.String(), "SUB-RULE,(NETWORK,tcp),sub1");
}

}  // namespace
}  // namespace bk::core::config
