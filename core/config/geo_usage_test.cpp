/*
 * Feeds rule lists and small YAML records to the two-argument checkActiveGeoUsage and compares the
 * three flags. Calling that overload directly keeps the test free of the running tunnel and of the
 * kept record.
 */
#include "core/config/geo_usage.h"

#include <gtest/gtest.h>

namespace bk::core::config {
namespace {

using RT = constant::RuleType;

// The check reads just the type and the payload of a rule, so those two are settable and the other
// overrides return fixed values to satisfy the interface.
class FakeRule : public constant::Rule {
 public:
  FakeRule(RT t, std::string payload) : type_(t), payload_(std::move(payload)) {}
  std::string Adapter() const override { return "DIRECT"; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  RT RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_;
};

constant::RulePtr R(RT t, const char* p) { return std::make_shared<FakeRule>(t, p); }

TEST(GeoUsage, RulesAndLogicPayloadsAndKeptSections) {
  struct Case {
    std::vector<constant::RulePtr> rules;
    const char* yaml;
    GeoUsage want;
  };
  // The spellings vary on purpose: "GeoIP" inside a payload and "GeoSite:cn" as a policy key must
  // match regardless of case. The row with DNS disabled lists a fallback server and still expects
  // no database.
  const Case cases[] = {
      {{R(RT::Domain, "a.com")}, "{}", {false, false, false}},
      {{R(RT::AND, "((GeoIP,CN),(NETWORK,TCP))")}, "{}", {true, false, false}},
      {{R(RT::SrcIPASN, "13335"), R(RT::GeoSite, "cn")}, "{}", {false, true, true}},
      {{R(RT::NOT, "((SRCGEOIP,CN))"), R(RT::OR, "((IPASN,1),(GEOSITE,x))")}, "{}", {true, true, true}},
      {{}, "dns: {enable: true, nameserver-policy: {'GeoSite:cn': 1.1.1.1}}", {false, true, false}},
      {{}, "dns: {enable: true, fallback: [8.8.8.8], fallback-filter: {geoip: true, geosite: [gfw]}}",
       {true, true, false}},
      {{}, "dns: {enable: false, fallback: [8.8.8.8]}", {false, false, false}},
      {{}, "sniffer: {enable: true, skip-domain: ['geosite:apple']}", {false, true, false}},
  };
  for (const auto& c : cases) {
    // Names the YAML of the failing row; rows that test rules all show "{}" and are told apart by
    // their flags.
    SCOPED_TRACE(c.yaml);
    auto raw = ::bk::config::UnmarshalRawConfig(c.yaml);
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    GeoUsage u = checkActiveGeoUsage(c.rules, &*raw);
    EXPECT_EQ(u.country, c.want.country);
    EXPECT_EQ(u.site, c.want.site);
    EXPECT_EQ(u.asn, c.want.asn);
  }
}

}  // namespace
}  // namespace bk::core::config
