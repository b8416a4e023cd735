/*
 * Pins down how rule lines are classified, reordered and retargeted, first function by function
 * and then through the whole pipeline. The single tests parse a small YAML profile, call one step
 * directly and compare complete rule lists, so a change in order fails as clearly as a change in
 * target. The last test installs the default steps and checks the combined result, where the
 * outcome of one step is the input of the next. Steps are installed globally, so that test sets
 * them itself before it applies a patch.
 */
#include "core/config/patch_rules.h"

#include "core/config/patch_steps.h"
#include "core/config/patch_test_util.h"

namespace bk::core::config {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

TEST(ExplicitRuleCategory, Table) {
  struct {
    const char* line;
    const char* cat;
  } cases[] = {
      {"GEOIP,private,DIRECT", "lan-ip"},
      {"GEOIP,CN", "china-ip"},
      {"DOMAIN,lan,DIRECT", ""},
      {"DOMAIN-SUFFIX,LAN,DIRECT", "lan-domain"},
      {"GEOSITE,category-ads-all,REJECT", "ads"},
      {"IP-CIDR,223.5.5.5/32", ""},
      {"IP-CIDR,223.5.5.5/32,DIRECT,no-resolve", "china-public-dns-ip"},
      {"IP-CIDR,223.5.5.5,DIRECT", ""},
      {"IP-CIDR6,fe80::/10,DIRECT", "lan-ip"},
      {"AND,((NETWORK, UDP),(DST-PORT, 5353)),REJECT", "privacy-discovery"},
      {"and,((network,udp),(dst-port,19302-19305)),Proxy", "webrtc-common-ports"},
      {"DOMAIN-KEYWORD,stun,REJECT", "webrtc-domain"},
      {"MATCH,DIRECT", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(explicitRuleCategory(c.line), c.cat) << c.line;
}

// The profile's GEOIP,private line gives way to the user's line of the same category. The
// profile's own ads REJECT is kept and moves to the very front, ahead of the user's rules, so a
// block from the profile still matches first. Rules without a category follow in their old order.
TEST(ExplicitRuleCategories, ReplaceKeepsBlocksFirst) {
  Lines profile{"DOMAIN,a.com,Proxy", "GEOIP,private,Proxy", "GEOSITE,category-ads-all,REJECT", "MATCH,Proxy"};
  Lines user{"GEOIP,private,DIRECT", "GEOSITE,category-ads-all,REJECT-DROP"};
  EXPECT_EQ(replaceExplicitRuleCategories(profile, user),
            (Lines{"GEOSITE,category-ads-all,REJECT", "GEOIP,private,DIRECT", "GEOSITE,category-ads-all,REJECT-DROP",
                   "DOMAIN,a.com,Proxy", "MATCH,Proxy"}));
  EXPECT_EQ(removeGeneratedExplicitRuleCategories({"GEOIP,private,REJECT", "DOMAIN,x,DIRECT"}, user),
            (Lines{"DOMAIN,x,DIRECT"}));
  EXPECT_EQ(removeGeneratedExplicitRuleCategories({"GEOIP,private,REJECT"}, {}), (Lines{"GEOIP,private,REJECT"}));
}

TEST(PatchProxies, FingerprintAndShortId) {
  auto raw = Profile(R"(
global-client-fingerprint: chrome
proxies:
  - {name: a, type: vless, tls: true}
  - {name: b, type: VLESS, tls: false}
  - {name: c, type: trojan}
  - {name: d, type: trojan, client-fingerprint: firefox}
  - {name: e, type: vless, reality-opts: {short-id: 1234, public-key: k}}
)");
  patchProxies(raw);
  EXPECT_EQ(TextMember(raw.proxies[0], "client-fingerprint"), "chrome");
  EXPECT_EQ(Member(raw.proxies[1], "client-fingerprint"), nullptr);
  EXPECT_EQ(TextMember(raw.proxies[2], "client-fingerprint"), "chrome");
  EXPECT_EQ(TextMember(raw.proxies[3], "client-fingerprint"), "firefox");
  EXPECT_EQ(Str(Member(*Member(raw.proxies[4], "reality-opts"), "short-id")), "1234");
}

// Each group stands for one way of resolving: DIRECT alone, a real proxy next to DIRECT, no
// members, and no members with a REJECT fallback. Proxy is the only group here that lists a proxy,
// so it is the expected new target.
const char* kRouting = R"(
mode: rule
proxies:
  - {name: vm, type: vmess, server: a, port: 1}
  - {name: dir, type: direct}
proxy-groups:
  - {name: DirectOnly, type: select, proxies: [DIRECT]}
  - {name: Proxy, type: select, proxies: [vm, DIRECT]}
  - {name: Empty, type: select}
  - {name: EmptyReject, type: select, empty-fallback: REJECT}
)";

TEST(RetargetDirectRules, MovesDirectRulesOntoFirstProxyGroup) {
  auto raw = Profile(kRouting);
  Lines rules{"DOMAIN-SUFFIX,example.org,DIRECT",
              "GEOIP,CN,DIRECT",
              "DOMAIN-SUFFIX,cn,DIRECT",
              "DOMAIN,dns.alidns.com,DIRECT",
              "IP-CIDR,192.168.0.0/16,DIRECT",
              "IP-CIDR,8.8.8.8/32,DIRECT,no-resolve",
              "RULE-SET,bilibili,DIRECT",
              "RULE-SET,my-cn-list,DIRECT",
              "DOMAIN,a.org,DirectOnly",
              "DOMAIN,b.org,Empty",
              "DOMAIN,c.org,EmptyReject",
              "DOMAIN,d.org,dir",
              "DOMAIN,e.org,REJECT",
              "SUB-RULE,(NETWORK,tcp),sub1",
              "AND,((GEOIP,CN),(NETWORK,UDP)),DIRECT",
              "MATCH,DIRECT"};
  EXPECT_EQ(retargetDirectRules(rules, raw, {}), 5u);
  EXPECT_EQ(rules, (Lines{"DOMAIN-SUFFIX,example.org,Proxy", "GEOIP,CN,DIRECT", "DOMAIN-SUFFIX,cn,DIRECT",
                          "DOMAIN,dns.alidns.com,DIRECT", "IP-CIDR,192.168.0.0/16,DIRECT",
                          "IP-CIDR,8.8.8.8/32,Proxy,no-resolve", "RULE-SET,bilibili,DIRECT",
                          "RULE-SET,my-cn-list,DIRECT", "DOMAIN,a.org,Proxy", "DOMAIN,b.org,Proxy",
                          "DOMAIN,c.org,EmptyReject", "DOMAIN,d.org,Proxy", "DOMAIN,e.org,REJECT",
                          "SUB-RULE,(NETWORK,tcp),sub1", "AND,((GEOIP,CN),(NETWORK,UDP)),DIRECT", "MATCH,DIRECT"}));

  auto global = Profile(std::string(kRouting) + "\n");
  // In global mode the rules are left alone, so the count is 0 and the line is unchanged.
  global.mode.value = ::bk::config::TunnelMode::Global;
  Lines keep{"DOMAIN,x.org,DIRECT"};
  EXPECT_EQ(retargetDirectRules(keep, global, {}), 0u);
  EXPECT_EQ(keep[0], "DOMAIN,x.org,DIRECT");
  // With the only proxy group disabled nothing reaches a proxy.
  EXPECT_EQ(retargetDirectRules(keep, raw, {"Proxy"}), 0u);
}

TEST(CidrIsPrivate, AddressAsWritten) {
  struct {
    const char* in;
    bool priv;
  } cases[] = {{"0.0.0.0/0", true}, {"8.8.8.8/32", false}, {"10.1.2.3", true}, {"172.31.0.1/16", true},
               {"172.32.0.1", false}, {"224.0.0.251", true}, {"ff02::fb", true}, {"fd00::1/8", true},
               {"::", true}, {"2001:db8::1", false}, {"nonsense", false}, {"10.0.0.0/x", false}};
  for (const auto& c : cases) EXPECT_EQ(cidrIsPrivate(c.in), c.priv) << c.in;
}

TEST(RoutingTail, MatchTailAndGuard) {
  auto raw = Profile(kRouting);
  EXPECT_EQ(enforceChinaRoutingTail({"DOMAIN,a,DIRECT", "MATCH,DIRECT"}, raw, {}), (Lines{"DOMAIN,a,DIRECT", "MATCH,Proxy"}));
  // The first MATCH decides: it already leads to a proxy, so the later MATCH,DIRECT is left as it
  // is. In the next cases a missing MATCH is appended, and a target the profile does not know is
  // kept.
  EXPECT_EQ(enforceChinaRoutingTail({"MATCH,Proxy", "MATCH,DIRECT"}, raw, {}), (Lines{"MATCH,Proxy", "MATCH,DIRECT"}));
  EXPECT_EQ(enforceChinaRoutingTail({"DOMAIN,a,DIRECT"}, raw, {}), (Lines{"DOMAIN,a,DIRECT", "MATCH,Proxy"}));
  EXPECT_EQ(enforceChinaRoutingTail({"MATCH,SomethingElse"}, raw, {}), (Lines{"MATCH,SomethingElse"}));
  EXPECT_EQ(enforceChinaRoutingTail({"MATCH,DirectOnly"}, raw, {}), (Lines{"MATCH,Proxy"}));
  EXPECT_EQ(enforceChinaRoutingTail({"MATCH,dir"}, raw, {}), (Lines{"MATCH,Proxy"}));
  EXPECT_TRUE(tailGuardArmed(raw, {"GEOIP,private,DIRECT"}));
  EXPECT_FALSE(tailGuardArmed(raw, {"MATCH,DIRECT"}));
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  // GLOBAL counts as carrying a proxy although the profile defines no group of that name. A
  // disabled group does not count, even with a proxy among its members.
  EXPECT_TRUE(matchTargetCarriesProxy("GLOBAL", idx, {}));
  EXPECT_FALSE(matchTargetCarriesProxy("Proxy", idx, {"Proxy"}));
}

TEST(SelectGlobalTarget, FirstGroupElseMatchTarget) {
  auto raw = Profile(R"(
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [a]}
  - {name: Proxy, type: select, proxies: [a]}
  - {name: Auto, type: url-test, proxies: [a]}
)");
  EXPECT_EQ(selectGlobalTarget(raw.proxy_groups, {}), "Proxy");
  // The name 42 is a plain YAML number, not text, and GLOBAL itself is not a valid pick. The
  // answer therefore comes from the rules, where MATCH,DIRECT is passed over in favour of
  // MATCH,42.
  auto only = Profile(R"(
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [a]}
  - {name: 42, type: select, proxies: [a]}
)");
  EXPECT_EQ(selectGlobalTarget(only.proxy_groups, {"MATCH,DIRECT", "MATCH,42"}), "42");
  EXPECT_EQ(selectGlobalTarget({}, {"MATCH,Proxy"}), "");
}

// The whole pipeline with the wired steps: disabled groups become PASS,
// direct rules move, the tail is enforced and the GLOBAL pick reported.
TEST(PatchPipeline, RuleStepsEndToEnd) {
  SetPatchSteps(DefaultPatchSteps());
  auto raw = Profile(R"(
mode: rule
proxies:
  - {name: vm, type: vmess, server: a, port: 1}
proxy-groups:
  - {name: Streaming, type: select, proxies: [Media]}
  - {name: Media, type: select, proxies: [vm]}
  - {name: Proxy, type: select, proxies: [vm, DIRECT]}
  - {name: GLOBAL, type: select, proxies: [vm]}
rules:
  - DOMAIN,media.example,Media
  - DOMAIN,stream.example,Streaming
  - GEOIP,private,Proxy
  - DOMAIN-SUFFIX,example.org,DIRECT
  - MATCH,DIRECT
)");
  // Disabling Media also takes out Streaming, whose only member it is, so both rules end in PASS.
  // The generated GEOIP,private,REJECT is dropped because the user has an explicit rule of that
  // category. The count of 2 covers p.example and example.org; the MATCH line is changed by the
  // tail step and is not included.
  auto patch = Patch(R"({"disabled-groups": ["Media"], "select-global": true,
    "system-explicit-rules": ["GEOIP,private,DIRECT"], "prepend-rules": ["GEOIP,private,REJECT", "DOMAIN,p.example,DIRECT"]})");
  auto out = applyPatchWithReport(raw, patch);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(raw.rules, (Lines{"DOMAIN,p.example,Proxy", "GEOIP,private,DIRECT", "DOMAIN,media.example,PASS",
                              "DOMAIN,stream.example,PASS", "DOMAIN-SUFFIX,example.org,Proxy", "MATCH,Proxy"}));
  EXPECT_EQ(out->report.directRulesRetargeted, 2);
  EXPECT_EQ(out->global, "Proxy");
  ASSERT_EQ(raw.proxy_groups.size(), 1u);
  EXPECT_EQ(TextMember(raw.proxy_groups[0], "name"), "Proxy");
  SetPatchSteps(DefaultPatchSteps());
}

}  // namespace
}  // namespace bk::core::config
