/*
 * Pins the display texts, byte codes and accepted words of the provider kinds, along with the
 * exact error messages of the two parsers. Values cast from outside the enumerators cover the
 * fallbacks.
 */
#include "engine/constant/provider/provider.h"
#include "engine/constant/provider/provider_kinds.h"

#include <gtest/gtest.h>

namespace bk::constant::provider {
namespace {

TEST(ProviderKindsTest, Texts) {
  // Holding views is fine here, since String returns views of literals, which outlive the loop.
  struct Case {
    std::string_view got, want;
  };
  for (auto c : {
           // The casts probe both ends of the range check: 4 and 2 are the first numbers past
           // their enums, and -1 lies below zero.
           Case{String(VehicleType::File), "File"},
           Case{String(VehicleType::HTTP), "HTTP"},
           Case{String(VehicleType::Compatible), "Compatible"},
           Case{String(VehicleType::Inline), "Inline"},
           Case{String(static_cast<VehicleType>(4)), "Unknown"},
           Case{String(ProviderType::Proxy), "Proxy"},
           Case{String(ProviderType::Rule), "Rule"},
           Case{String(static_cast<ProviderType>(2)), "Unknown"},
           Case{String(RuleBehavior::Domain), "Domain"},
           Case{String(RuleBehavior::IPCIDR), "IPCIDR"},
           Case{String(RuleBehavior::Classical), "Classical"},
           Case{String(static_cast<RuleBehavior>(7)), "Unknown"},
           Case{String(RuleFormat::YamlRule), "YamlRule"},
           Case{String(RuleFormat::TextRule), "TextRule"},
           Case{String(RuleFormat::KrsRule), "KrsRule"},
           Case{String(static_cast<RuleFormat>(-1)), "Unknown"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ProviderKindsTest, BehaviorByteAndParse) {
  EXPECT_EQ(Byte(RuleBehavior::Domain), 0);
  EXPECT_EQ(Byte(RuleBehavior::IPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(7)), 255);

  EXPECT_EQ(ParseBehavior("domain").value(), RuleBehavior::Domain);
  EXPECT_EQ(ParseBehavior("ipcidr").value(), RuleBehavior::IPCIDR);
  EXPECT_EQ(ParseBehavior("classical").value(), RuleBehavior::Classical);
  // "Domain" and "IPCIDR" are texts String returns, so this also fixes that display text is not
  // valid input. The empty text fails here, though ParseRuleFormat accepts it.
  for (const char* bad : {"Domain", "IPCIDR", "", "ip-cidr"}) {
    auto r = ParseBehavior(bad);
    // ASSERT ends the test at this point, so error() is not called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("unsupported behavior type: ") + bad);
  }
}

TEST(ProviderKindsTest, ParseRuleFormat) {
  EXPECT_EQ(ParseRuleFormat("").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("yaml").value(), RuleFormat::YamlRule);
  EXPECT_EQ(ParseRuleFormat("text").value(), RuleFormat::TextRule);
  EXPECT_EQ(ParseRuleFormat("krs").value(), RuleFormat::KrsRule);
  // The leading space in " yaml" shows that input is not trimmed.
  for (const char* bad : {"YAML", "mrs", " yaml"}) {
    auto r = ParseRuleFormat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("unsupported format type: ") + bad);
  }
}

}  // namespace
}  // namespace bk::constant::provider
