/*
 * Exercises the pipeline frame itself: the sections it applies, the restrictions it enforces even
 * for an empty patch, the order of the steps and the wording of errors. Most tests parse a YAML
 * profile, decode a JSON patch, apply it and inspect the config, which is changed in place. The
 * fixture runs with no steps installed, so what these tests see comes from the frame unless a test
 * installs steps of its own. The last tests cover helper functions and the patch encoding without
 * a fixture.
 */
#include "core/config/patch.h"

#include "core/config/route_exclude.h"

#include <gtest/gtest.h>

namespace bk::core::config {
namespace {

using structure::Value;

engcfg::RawConfig Profile(const std::string& yaml) {
  auto raw = engcfg::UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().Message());
  return raw ? *raw : engcfg::DefaultRawConfig();
}

PatchParams Patch(const char* json) {
  auto p = DecodePatchParams(nlohmann::json::parse(json));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : PatchParams{};
}

std::string Str(const Value* v) { return v && v->IsString() ? v->AsString() : "<none>"; }

// An empty PatchSteps leaves every slot unset, and the pipeline has to accept that. Clearing again
// in TearDown keeps a test's own closures from being run by whichever test comes next.
class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPatchSteps({}); }
  void TearDown() override { SetPatchSteps({}); }
};

TEST_F(PatchTest, EmptyPatchStillRestrictsAndDropsGlobal) {
  auto raw = Profile(R"(
external-controller-unix: /tmp/ctl.sock
external-doh-server: /dns-query
ss-config: ss://x
tuic-server: {enable: true, listen: "0.0.0.0:443"}
listeners:
  - {name: t, type: TUN}
  - {name: m, type: mixed, port: 7891, listen: 0.0.0.0}
  - {name: n, port: 7892}
tunnels: ["tcp/udp,0.0.0.0:5353,1.1.1.1:53"]
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [DIRECT]}
  - {name: Keep, type: select, proxies: [DIRECT]}
proxy-providers:
  a: {type: http, url: "https://example.com/sub", path: ./mine.yaml}
  b: {type: file, path: ./local.yaml}
)");
  auto out = applyPatchWithReport(raw, PatchParams{});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(raw.external_controller_unix, "");
  EXPECT_EQ(raw.external_doh_server, "");
  EXPECT_EQ(raw.ss_config, "");
  EXPECT_FALSE(raw.tuic_server.enable);
  ASSERT_EQ(raw.listeners.size(), 2u);
  EXPECT_EQ(Str(raw.listeners[0].Find("name")), "m");
  EXPECT_EQ(Str(raw.listeners[0].Find("listen")), "127.0.0.1");
  EXPECT_EQ(Str(raw.listeners[1].Find("listen")), "127.0.0.1");
  ASSERT_EQ(raw.tunnels.size(), 1u);
  EXPECT_EQ(raw.tunnels[0].address, "127.0.0.1:5353");
  ASSERT_EQ(raw.proxy_groups.size(), 1u);
  EXPECT_EQ(Str(raw.proxy_groups[0].Find("name")), "Keep");
  EXPECT_EQ(Str(raw.proxy_providers["a"].Find("path")), "proxies/" + Md5Hex("https://example.com/sub"));
  EXPECT_EQ(Str(raw.proxy_providers["b"].Find("path")), "./local.yaml");
  // The patch does not ask for a GLOBAL pick, so the name stays empty.
  EXPECT_EQ(out->global, "");
  EXPECT_EQ(out->report.directRulesRetargeted, 0);
}

// Three ways of combining are checked side by side. The ntp section starts over from defaults, so
// the profile's server and port 1234 are gone although the patch sets only enable. Tunnels are
// appended, 1 + 2 = 3, in string or object form. Rules with override false go in front of the
// profile's own.
TEST_F(PatchTest, SectionsResetMergeOrAppend) {
  auto raw = Profile(R"(
ntp: {enable: false, server: ntp.example.com, port: 1234}
tunnels: ["tcp,127.0.0.1:1,1.1.1.1:1"]
global-ua: custom/1
rules: [C, D]
dns: {listen: "0.0.0.0:1053"}
)");
  auto patch = Patch(R"({
    "general": {"mixed-port": 7890, "allow-lan": false},
    "ntp": {"enable": true},
    "tunnels": ["tcp,127.0.0.1:2,1.1.1.1:2", {"network": ["udp"], "address": "127.0.0.1:3", "target": "1.1.1.1:3"}],
    "override-rules": {"override": false, "rules": ["A", "B"]},
    "dns": null
  })");
  // An explicit null counts as absent, just like a missing key.
  EXPECT_FALSE(RawPresent(patch.dns));
  ASSERT_TRUE(applyPatchWithReport(raw, patch).has_value());
  EXPECT_EQ(raw.mixed_port, 7890);
  EXPECT_TRUE(raw.ntp.enable);
  EXPECT_EQ(raw.ntp.server, "time.apple.com");
  EXPECT_EQ(raw.ntp.port, 123);
  ASSERT_EQ(raw.tunnels.size(), 3u);
  EXPECT_EQ(raw.tunnels[0].address, "127.0.0.1:1");
  EXPECT_EQ(raw.tunnels[2].network, std::vector<std::string>{"udp"});
  EXPECT_EQ(raw.rules, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(raw.global_ua, engcfg::DefaultRawConfig().global_ua);
  EXPECT_EQ(raw.dns.listen, "127.0.0.1:1053");
}

TEST_F(PatchTest, DisabledGroupsTargetPass) {
  auto raw = Profile(R"(
rules:
  - DOMAIN,a.com,G
  - IP-CIDR, 10.0.0.0/8 , G ,no-resolve
  - DOMAIN , b.com , Other
  - MATCH,G
)");
  auto patch = Patch(R"({"disabled-groups": ["G"], "override-rules": {"override": true, "rules": []}})");
  // Removes the decoded override section, so the profile's own four rules are the ones that get
  // rewritten.
  patch.override_rules.reset();
  ASSERT_TRUE(applyPatchWithReport(raw, patch).has_value());
  EXPECT_EQ(raw.rules, (std::vector<std::string>{"DOMAIN,a.com,PASS", "IP-CIDR,10.0.0.0/8,PASS,no-resolve",
                                                 "DOMAIN , b.com , Other", "MATCH,PASS"}));
}

TEST_F(PatchTest, StepsRunInOrderAndErrorsAreWrapped) {
  std::vector<std::string> seen;
  PatchSteps steps;
  // The closures keep a reference to seen, so they must not run after this test body ends;
  // TearDown replaces them. The name is copied as a pointer, which is enough for string literals.
  auto note = [&](const char* name) {
    return [&seen, name](PatchContext&) -> Status {
      seen.push_back(name);
      return Ok();
    };
  };
  steps.hosts_and_dns = note("dns");
  steps.proxy_groups = note("groups");
  steps.nodes = note("nodes");
  steps.chain_policy = note("chain");
  steps.proxies = note("proxies");
  steps.retarget_direct = [&](PatchContext& c) -> Status {
    seen.push_back("retarget");
    c.report.directRulesRetargeted = 3;
    return Ok();
  };
  steps.select_global = [&](PatchContext& c) -> Status {
    c.global = "Proxy A";
    return Ok();
  };
  SetPatchSteps(steps);
  auto raw = Profile("rules: [MATCH,DIRECT]\n");
  auto out = applyPatchWithReport(raw, Patch(R"({"select-global": true})"));
  ASSERT_TRUE(out.has_value());
  // Slots left unset, such as prepend_rules, are skipped without breaking the order of the others.
  EXPECT_EQ(seen, (std::vector<std::string>{"dns", "groups", "nodes", "chain", "proxies", "retarget"}));
  EXPECT_EQ(out->global, "Proxy A");
  EXPECT_EQ(out->report.directRulesRetargeted, 3);

  // The step returns a bare message; the pipeline puts "patch chain: " in front of it.
  steps.chain_policy = [](PatchContext&) -> Status { return Fail("no landing proxy"); };
  SetPatchSteps(steps);
  auto raw2 = Profile("{}\n");
  auto bad = applyPatchWithReport(raw2, PatchParams{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "patch chain: no landing proxy");
}

TEST_F(PatchTest, SectionErrorTexts) {
  struct Case {
    const char* patch;
    const char* prefix;
  };
  // Each value has a type or form its section cannot decode, and the prefix has to name that
  // section as it is spelled in the patch.
  const Case cases[] = {
      {R"({"general": {"mixed-port": "x"}})", "patch general: "},
      {R"({"geox-url": ["a"]})", "patch geox-url: "},
      {R"({"ntp": {"port": "abc"}})", "patch ntp: "},
      {R"({"sniffer": {"enable": [1]}})", "patch sniffer: "},
      {R"({"tunnels": ["bad"]})", "patch tunnels: "},
      {R"({"experimental": {"quic-disable-gso": {"a": 1}}})", "patch experimental: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto raw = Profile("{}\n");
    auto out = applyPatchWithReport(raw, Patch(c.patch));
    ASSERT_FALSE(out.has_value());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(out.error().Message().rfind(c.prefix, 0), 0u) << out.error().Message();
  }
}

// With auto-redirect on, the excluded addresses move into an inline ipcidr provider, and the tun
// section refers to it by name. The old list has to be empty afterwards. A profile that sets a
// routing-mark keeps its address list and gets no provider.
TEST_F(PatchTest, TunRouteExcludeBecomesRuleSet) {
  auto raw = Profile(R"(
tun: {auto-redirect: true, route-exclude-address: [192.168.0.0/16, "fd00::/8"]}
)");
  ASSERT_TRUE(applyPatchWithReport(raw, PatchParams{}).has_value());
  ASSERT_TRUE(raw.rule_providers.count("tolvane-route-exclude"));
  const auto& set = raw.rule_providers["tolvane-route-exclude"];
  EXPECT_EQ(Str(set.Find("type")), "inline");
  EXPECT_EQ(Str(set.Find("behavior")), "ipcidr");
  ASSERT_TRUE(set.Find("payload")->IsList());
  EXPECT_EQ(set.Find("payload")->AsList(), (Value::List{Value("192.168.0.0/16"), Value("fd00::/8")}));
  EXPECT_TRUE(raw.tun.route_exclude_address.empty());
  EXPECT_EQ(raw.tun.route_exclude_address_set, std::vector<std::string>{"tolvane-route-exclude"});

  auto marked = Profile(R"(
routing-mark: 6666
tun: {auto-redirect: true, route-exclude-address: [192.168.0.0/16]}
)");
  ASSERT_TRUE(applyPatchWithReport(marked, PatchParams{}).has_value());
  EXPECT_EQ(marked.tun.route_exclude_address.size(), 1u);
  EXPECT_FALSE(marked.rule_providers.count("tolvane-route-exclude"));
}

// Only the host part of a wildcard address changes, to the loopback of the same family, so [::]:53
// becomes [::1]:53. Text without a port is returned as it is. An MD5 digest is 16 bytes, hence 32
// hex digits.
TEST(ProviderPath, HashedUnderDirectory) {
  std::string p = providerFilePath("/data/providers", "proxies", "https://example.com/a");
  EXPECT_EQ(p, "/data/providers/proxies/" + Md5Hex("https://example.com/a"));
  EXPECT_EQ(Md5Hex("https://example.com/a").size(), 32u);
  EXPECT_EQ(loopbackAddress("0.0.0.0:5353"), "127.0.0.1:5353");
  EXPECT_EQ(loopbackAddress("[::]:53"), "[::1]:53");
  EXPECT_EQ(loopbackAddress("no-port"), "no-port");
}

// Two patches that differ just in the order of their JSON keys must encode alike, or equal patches
// would compare as different. The last check covers decoding, which refuses text where a boolean
// is expected.
TEST(PatchParamsCodec, KeyIsDeterministic) {
  auto a = Patch(R"({"ntp": {"server": "x", "enable": true}, "disabled-groups": ["G"]})");
  auto b = Patch(R"({"disabled-groups": ["G"], "ntp": {"enable": true, "server": "x"}})");
  EXPECT_EQ(EncodePatchParams(a), EncodePatchParams(b));
  EXPECT_NE(EncodePatchParams(a), EncodePatchParams(PatchParams{}));
  EXPECT_FALSE(DecodePatchParams(nlohmann::json::parse(R"({"select-global": "yes"})")).has_value());
}

}  // namespace
}  // namespace bk::core::config
