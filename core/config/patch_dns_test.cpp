#include "core/config/patch_dns.h"

#include "core/config/patch_groups.h"
#include "core/config/patch_test_util.h"
#include "engine/log/log.h"

namespace bk::core::config {
namespace {

using namespace testing;

std::vector<std::string> PolicyKeys(const std::optional<::bk::config::OrderedPolicy>& p) {
  std::vector<std::string> out;
  if (p) {
    for (const auto& e : p->entries) out.push_back(e.first);
  }
  return out;
}

const Value* Policy(const std::optional<::bk::config::OrderedPolicy>& p, const std::string& key) {
  if (!p) return nullptr;
  for (const auto& e : p->entries) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

TEST(PatchHosts, KeysSortedThenNewAndValuesOverwritten) {
  auto raw = Profile("hosts: {b: 1.1.1.1, a: 2.2.2.2}\n");
  auto patch = Patch(R"({"hosts": [{"key": "c", "value": "3.3.3.3"}, {"key": "a", "value": ["4.4.4.4", "5.5.5.5"]}]})");
  auto keys = patchHosts(raw, patch.hosts);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(raw.hosts.size(), 3u);
  EXPECT_EQ(raw.hosts[1].first, "a");
  EXPECT_EQ(raw.hosts[1].second, (std::vector<std::string>{"4.4.4.4", "5.5.5.5"}));
  EXPECT_EQ(raw.hosts[2].second, (std::vector<std::string>{"3.3.3.3"}));
}

TEST(DnsServerText, HostTagAndSuffix) {
  struct {
    const char* in;
    const char* host;
  } hosts[] = {{"tls://223.5.5.5:853", "223.5.5.5"},
               {" https://DNS.Example.com/dns-query#Proxy ", "dns.example.com"},
               {"[2400:3200::1]", "2400:3200::1"},
               {"8.8.8.8", "8.8.8.8"},
               {"udp://[::1]:53", "::1"}};
  for (const auto& c : hosts) EXPECT_EQ(dnsServerHost(c.in), c.host) << c.in;
  EXPECT_EQ(dnsServerWithTag("1.1.1.1#Proxy&h3=true", "DIRECT"), "1.1.1.1#DIRECT");
  EXPECT_EQ(dnsServerWithTag("1.1.1.1", "G"), "1.1.1.1#G");
  struct {
    const char* in;
    const char* out;
  } strips[] = {{"1.1.1.1#DIRECT", "1.1.1.1#DIRECT"},
                {"1.1.1.1#direct&h3=true", "1.1.1.1#direct&h3=true"},
                {"10.0.0.1 #My-Direct-Line", "10.0.0.1#DIRECT"},
                {"10.0.0.1#直连", "10.0.0.1#DIRECT"},
                {"https://doh.corp/q#Proxy Group", "https://doh.corp/q"},
                {"10.0.0.1", "10.0.0.1"}};
  for (const auto& c : strips) EXPECT_EQ(stripDnsSuffix(c.in), c.out) << c.in;
  EXPECT_EQ(redactDnsServer("https://user:token@doh.corp:8443/secret/path?x=1#DIRECT"), "https://doh.corp:8443/...#DIRECT");
  EXPECT_EQ(redactDnsServer("10.0.0.1"), "10.0.0.1");
}

TEST(DomainPattern, FormsAndSpecificity) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"+.d.com", "d.com", true},   {"+.d.com", "x.d.com", true},  {".d.com", "d.com", false},
               {".d.com", "x.d.com", true},  {"*.d.com", "x.d.com", true},  {"*.d.com", "d.com", false},
               {"*.d.com", "y.x.d.com", false}, {"+.D.COM", "x.d.com", true}, {"x.d.com", "x.d.com", true},
               {"+.*.com", "a.com", false}};
  for (const auto& c : cases) EXPECT_EQ(matchDomainPattern(c.pattern, {c.name}), c.match) << c.pattern << " " << c.name;
  EXPECT_EQ(hostSpecificity("a.b"), 3);
  EXPECT_EQ(hostSpecificity("+.b"), 2);
  EXPECT_EQ(hostSpecificity(".b"), 1);
  EXPECT_EQ(hostSpecificity("*.b"), 0);
}

TEST(ApplyHostsToProxies, SpecificityChainsAndLoops) {
  auto raw = Profile(R"(
hosts:
  "*.d.com": 10.0.0.1
  x.d.com: 10.0.0.2
  a: b
  b: a
  p: q
  q: r
  r: q
  l: ["", 10.0.0.3]
proxies:
  - {name: n1, type: socks5, server: x.d.com, port: 1}
  - {name: n2, type: socks5, server: a, port: 1}
  - {name: n3, type: socks5, server: p, port: 1}
  - {name: n4, type: socks5, server: l, port: 1}
  - {name: n5, type: socks5, server: y.d.com, port: 1}
)");
  std::vector<std::string> keys;
  for (const auto& h : raw.hosts) keys.push_back(h.first);
  std::sort(keys.begin(), keys.end());
  applyHostsToProxies(raw.proxies, raw.hosts_raw, keys);
  const char* want[] = {"10.0.0.2", "a", "q", "10.0.0.3", "10.0.0.1"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TextMember(raw.proxies[i], "server"), want[i]) << i;
}

TEST(PatchDns, OverrideKeepsPostureAndSanitizes) {
  auto raw = Profile(R"(
rule-providers:
  ads: {type: file, path: ./ads.yaml, behavior: domain}
proxies:
  - {name: vm, type: vmess, server: a.example, port: 1, uuid: 00000000-0000-0000-0000-000000000000}
proxy-groups:
  - {name: Direct Only, type: select, proxies: [DIRECT]}
  - {name: Proxy, type: select, proxies: [vm]}
dns:
  enable: true
  nameserver: [tls://8.8.8.8:853, 223.5.5.5, "1.1.1.1#DIRECT", system://, 127.0.0.1, dhcp://en0, "  "]
  fallback: [tls://1.0.0.1:853, "9.9.9.9#Proxy"]
  fallback-filter: {geosite: [gfw]}
  fake-ip-filter: ["rule-set:ads", "rule-set:missing", "+.lan"]
  nameserver-policy:
    "rule-set:ads,rule-set:gone": 1.1.1.1
    "+.corp": 10.0.0.53
)");
  raw.dns.default_nameserver.clear();
  ASSERT_TRUE(patchDns(raw, Patch("{}"), ::bk::config::DefaultRawConfig(), {}));
  const auto& d = raw.dns;
  EXPECT_EQ(d.nameserver, (std::vector<std::string>{"tls://8.8.8.8:853#Proxy", "223.5.5.5#Proxy", "1.1.1.1#DIRECT",
                                                     "system://", "127.0.0.1", "dhcp://en0", "  "}));
  EXPECT_EQ(*d.fallback, (std::vector<std::string>{"tls://1.0.0.1:853#Proxy", "9.9.9.9#Proxy"}));
  EXPECT_TRUE(d.fallback_filter.geosite.empty());
  EXPECT_EQ(d.fake_ip_filter, (std::vector<std::string>{"rule-set:ads", "+.lan"}));
  EXPECT_EQ(PolicyKeys(d.nameserver_policy), (std::vector<std::string>{"+.corp", "geosite:cn"}));
  const Value* cn = Policy(d.nameserver_policy, "geosite:cn");
  ASSERT_TRUE(cn && cn->IsList());
  ASSERT_EQ(cn->AsList().size(), 1u);
  EXPECT_EQ(cn->AsList()[0].AsString(), "223.5.5.5#DIRECT");
  EXPECT_EQ(*d.proxy_server_nameserver, directDohServers());
  EXPECT_EQ(d.default_nameserver, directDohServers());
  EXPECT_TRUE(d.respect_rules);
}

TEST(PatchDns, ExistingCnPolicyAndNoProxyGroup) {
  auto raw = Profile(R"(
proxy-groups:
  - {name: Proxy, type: select, proxies: [x]}
dns:
  enable: true
  nameserver: [8.8.8.8]
  nameserver-policy: {"geosite:private, GEOSITE:CN": 223.5.5.5}
)");
  ASSERT_TRUE(patchDns(raw, Patch("{}"), ::bk::config::DefaultRawConfig(), {}));
  EXPECT_EQ(PolicyKeys(raw.dns.nameserver_policy), (std::vector<std::string>{"geosite:private, GEOSITE:CN"}));

  auto none = Profile(R"(
proxy-groups:
  - {name: D, type: select, proxies: [DIRECT]}
dns: {enable: true, nameserver: [8.8.8.8]}
)");
  ASSERT_TRUE(patchDns(none, Patch("{}"), ::bk::config::DefaultRawConfig(), {}));
  EXPECT_EQ(none.dns.nameserver, (std::vector<std::string>{"8.8.8.8"}));
  EXPECT_FALSE(none.dns.respect_rules);
  EXPECT_FALSE(none.dns.nameserver_policy);

  // A disabled first group passes the posture on to the next one.
  auto skip = Profile(R"(
proxy-groups:
  - {name: A, type: select, proxies: [x]}
  - {name: B, type: select, proxies: [y]}
dns: {enable: true, nameserver: [8.8.8.8]}
)");
  ASSERT_TRUE(patchDns(skip, Patch(R"({"disabled-groups": ["A"]})"), ::bk::config::DefaultRawConfig(), {}));
  EXPECT_EQ(skip.dns.nameserver, (std::vector<std::string>{"8.8.8.8#B"}));
  auto cn = Policy(skip.dns.nameserver_policy, "geosite:cn");
  ASSERT_TRUE(cn && cn->IsList());
  EXPECT_EQ(cn->AsList().size(), 2u);  // the direct DoH pair
}

TEST(PatchDns, DisabledProfileDnsTakesDefaultsAndPatch) {
  auto raw = Profile("dns: {enable: false, nameserver: [10.0.0.1]}\n");
  auto patch = Patch(R"({"dns": {"enable": true, "nameserver": ["9.9.9.9"], "listen": ":1053"}})");
  ASSERT_TRUE(patchDns(raw, patch, ::bk::config::DefaultRawConfig(), {}));
  EXPECT_TRUE(raw.dns.enable);
  EXPECT_EQ(raw.dns.nameserver, (std::vector<std::string>{"9.9.9.9", "system://"}));
  EXPECT_EQ(raw.dns.listen, ":1053");

  auto bad = Profile("dns: {enable: true}\n");
  auto st = patchDns(bad, Patch(R"({"override-dns": true, "dns": {"nameserver": {"a": 1}}})"),
                     ::bk::config::DefaultRawConfig(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("patch dns: ")) << st.error().Message();
}

TEST(DnsNodeOverride, CarriesPrivateServersPoliciesAndFilters) {
  auto raw = Profile(R"(
proxies:
  - {name: n1, type: socks5, server: node.corp.example, port: 1}
  - {name: n2, type: socks5, server: other.example, port: 1}
proxy-groups:
  - {name: G, type: select, proxies: [n1]}
dns:
  enable: true
  nameserver: [223.5.5.5, tls://1.1.1.1:853, "https://user:tok@doh.corp.example/secret#G"]
  fake-ip-filter: ["+.corp.example", "+.unrelated"]
  nameserver-policy:
    "+.corp.example": ["10.0.0.53#G", "10.0.0.54#direct-ish"]
    "+.nomatch": 10.0.0.1
  proxy-server-nameserver-policy:
    "other.example": "10.0.0.9#G"
    "+.other.example": ["#G"]
)");
  auto st = patchDns(raw, Patch(R"({"override-dns": true, "dns-node-override": true, "dns": {"enable": true, "nameserver": ["9.9.9.9"]}})"),
                     ::bk::config::DefaultRawConfig(), {});
  ASSERT_TRUE(st);
  const auto& d = raw.dns;
  EXPECT_EQ(*d.proxy_server_nameserver, (std::vector<std::string>{"https://user:tok@doh.corp.example/secret"}));
  EXPECT_EQ(PolicyKeys(d.proxy_server_nameserver_policy), (std::vector<std::string>{"+.corp.example", "other.example"}));
  const Value* corp = Policy(d.proxy_server_nameserver_policy, "+.corp.example");
  ASSERT_TRUE(corp && corp->IsList());
  EXPECT_EQ(corp->AsList()[0].AsString(), "10.0.0.53");
  EXPECT_EQ(corp->AsList()[1].AsString(), "10.0.0.54#DIRECT");
  EXPECT_EQ(Str(Policy(d.proxy_server_nameserver_policy, "other.example")), "10.0.0.9");
  ASSERT_FALSE(d.fake_ip_filter.empty());
  EXPECT_EQ(d.fake_ip_filter.back(), "+.corp.example");  // after the new section's own entries
  EXPECT_EQ(std::count(d.fake_ip_filter.begin(), d.fake_ip_filter.end(), "+.unrelated"), 0);
}

TEST(DnsNodeOverride, PrivateDnsModeAppliesHosts) {
  auto raw = Profile(R"(
hosts: {node.lan: 192.168.1.5}
proxies:
  - {name: n1, type: socks5, server: node.lan, port: 1}
dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver: [10.0.0.1]
  proxy-server-nameserver: [127.0.0.1:1053]
)");
  auto keys = patchHosts(raw, {});
  ASSERT_TRUE(patchDns(raw, Patch(R"({"override-dns": true, "dns-node-override": true})"),
                       ::bk::config::DefaultRawConfig(), keys));
  EXPECT_EQ(TextMember(raw.proxies[0], "server"), "192.168.1.5");
  EXPECT_EQ(*raw.dns.proxy_server_nameserver, (std::vector<std::string>{"10.0.0.1"}));
}

}  // namespace
}  // namespace bk::core::config
