/*
 * Exercises the rule section parsers against fake outbounds. Single lines go through the Rules
 * helper, which supplies the lookup tables; sub-rules and providers start as YAML text and pass
 * through UnmarshalRawConfig, so those tests also depend on that step. Error messages are compared
 * in full, which pins label, index and wording.
 */
#include "engine/config/rules_section.h"

#include "engine/config/raw_config.h"
#include "engine/config/test_fakes.h"

#include <gtest/gtest.h>

namespace bk::config {
namespace {

using testing_fakes::FakeProxy;

// parseRules looks only at the names in this table, so each entry can be a Direct fake, even
// REJECT and GLOBAL.
ProxyTable Outbounds() {
  ProxyTable t;
  for (const char* n : {"DIRECT", "REJECT", "REJECT-DROP", "GLOBAL", "proxy"}) {
    t[n] = std::make_shared<FakeProxy>(n, constant::AdapterType::Direct);
  }
  return t;
}

// Declares one empty sub-rule, s1, and no rule providers: a SUB-RULE aimed at s1 passes, one aimed
// at s9 fails, and RULE-SET,ads fails too.
Result<std::vector<constant::RulePtr>> Rules(std::vector<std::string> lines, std::string_view label = "rules") {
  auto subs = std::make_shared<rules::common::SubRules>();
  (*subs)["s1"] = {};
  return parseRules(lines, Outbounds(), {}, subs, label);
}

TEST(RulesSectionTest, AcceptedLinesAndWrapping) {
  auto r = Rules({"MATCH,DIRECT", "DOMAIN-SUFFIX,example.com,REJECT-DROP", "DOMAIN,a.example,GLOBAL",
                  "SUB-RULE,(DOMAIN,x.example),s1"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0]->Adapter(), "DIRECT");
  EXPECT_EQ((*r)[0]->RuleType(), constant::RuleType::Match);
  // The cast gives null for a bare rule, which tells the wrapped top-level rule from the sub-rule
  // checked below.
  EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>((*r)[0]), nullptr);

  auto inner = Rules({"DOMAIN-SUFFIX,example.com,DIRECT"}, "sub-rules[s1]");
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>((*inner)[0]), nullptr);
}

// The faulty line comes second, after a valid one, so rules[1] shows that the index counts from
// zero. BOGUS,x,DIRECT names a known proxy and so gets past the target check to the parser's own
// message.
TEST(RulesSectionTest, LineErrors) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"MATCH", "rules[1] [MATCH] error: format invalid"},
      {"DOMAIN-SUFFIX,example.com", "rules[1] [DOMAIN-SUFFIX,example.com] error: format invalid"},
      {"DOMAIN,a.example,nowhere", "rules[1] [DOMAIN,a.example,nowhere] error: proxy [nowhere] not found"},
      {"SUB-RULE,(DOMAIN,x.example),s9", "rules[1] [SUB-RULE,(DOMAIN,x.example),s9] error: sub-rule [s9] not found"},
      {"RULE-SET,ads,REJECT", "rules[1] [RULE-SET,ads,REJECT] error: rule set [ads] not found"},
      {"BOGUS,x,DIRECT", "rules[1] [BOGUS,x,DIRECT] error: unsupported rule type: BOGUS"},
  };
  for (const auto& c : cases) {
    auto r = Rules({"MATCH,DIRECT", c.line});
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

// Two lists that point at each other and one that points at itself must both be refused.
TEST(RulesSectionTest, SubRuleLoops) {
  struct Case {
    const char* doc;
    std::vector<std::string> texts;  // any one, since the start depends on table order
  } cases[] = {
      {"sub-rules:\n  s1: [\"SUB-RULE,(DOMAIN,a.example),s2\"]\n  s2: [\"SUB-RULE,(DOMAIN,b.example),s1\"]\n",
       {"sub-rule error: circular references [s1->s2->s1]", "sub-rule error: circular references [s2->s1->s2]"}},
      {"sub-rules:\n  me: [\"SUB-RULE,(DOMAIN,a.example),me\"]\n", {"sub-rule error: circular references [me->me]"}},
  };
  for (const auto& c : cases) {
    auto raw = UnmarshalRawConfig(c.doc);
    ASSERT_TRUE(raw) << raw.error().Message();
    auto r = parseSubRules(*raw, Outbounds(), {});
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), r.error().Message()), c.texts.end()) << r.error().Message();
  }

  // A chain with no way back is accepted, and s1 may name s2 although s2 is written after it.
  auto ok = UnmarshalRawConfig(
      "sub-rules:\n  s1: [\"SUB-RULE,(DOMAIN,a.example),s2\", \"MATCH,DIRECT\"]\n  s2: [\"MATCH,proxy\"]\n");
  ASSERT_TRUE(ok);
  auto table = parseSubRules(*ok, Outbounds(), {});
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ((*table)->at("s1").size(), 2u);
  // The label already ends in a bracketed name, so the line index follows it as a second bracket:
  // sub-rules[s1][0].
  auto bad = UnmarshalRawConfig("sub-rules:\n  s1: [\"DOMAIN,a.example,nowhere\"]\n");
  ASSERT_TRUE(bad);
  auto e = parseSubRules(*bad, Outbounds(), {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "sub-rules[s1][0] [DOMAIN,a.example,nowhere] error: proxy [nowhere] not found");
}

TEST(RulesSectionTest, InlineRuleProviderIsBuiltAndFound) {
  auto raw = UnmarshalRawConfig(R"(
rule-providers:
  ads:
    type: inline
    behavior: domain
    payload: [ads.example]
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto providers = parseRuleProviders(*raw);
  ASSERT_TRUE(providers) << providers.error().Message();
  ASSERT_TRUE(providers->contains("ads"));
  // A null sub-rule table will do here because no line is a SUB-RULE.
  auto r = parseRules({"RULE-SET,ads,REJECT"}, Outbounds(), *providers, nullptr, "rules");
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace bk::config
